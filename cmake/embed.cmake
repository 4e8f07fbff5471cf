# lq_embed(OUT_VAR SYMBOL DIR FILE...): compiles the files of DIR into a table
# `const lq::http::EmbeddedFile SYMBOL[]` (+ SYMBOL_count) at build time, so the
# program never reads its pages from disk.
set(LQ_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_run.cmake)

function(lq_embed out_var symbol dir)
  set(files ${ARGN})
  set(out ${CMAKE_BINARY_DIR}/embedded/${symbol}.cpp)
  set(deps)
  foreach(f IN LISTS files)
    list(APPEND deps ${dir}/${f})
  endforeach()
  string(REPLACE ";" "|" file_arg "${files}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSYMBOL=${symbol} -DDIR=${dir}
            "-DFILES=${file_arg}" -P ${LQ_EMBED_SCRIPT}
    DEPENDS ${deps} ${LQ_EMBED_SCRIPT}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
