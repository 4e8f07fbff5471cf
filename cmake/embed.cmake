# lq_embed(OUT_VAR HEADER FUNCTION DIR FILE...): compiles the files of DIR into
# a table that FUNCTION (a qualified name declared in HEADER, returning
# std::span<const lq::http::EmbeddedFile>) returns, so the program never reads
# its pages from disk. The module that owns the pages declares FUNCTION and
# compiles OUT_VAR's source.
set(LQ_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_run.cmake)

function(lq_embed out_var header function dir)
  set(files ${ARGN})
  string(REPLACE "::" "_" symbol "${function}")
  set(out ${CMAKE_BINARY_DIR}/embedded/${symbol}.cpp)
  set(deps)
  foreach(f IN LISTS files)
    list(APPEND deps ${dir}/${f})
  endforeach()
  string(REPLACE ";" "|" file_arg "${files}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DHEADER=${header} -DFUNCTION=${function} -DDIR=${dir}
            "-DFILES=${file_arg}" -P ${LQ_EMBED_SCRIPT}
    DEPENDS ${deps} ${LQ_EMBED_SCRIPT}
    COMMENT "Embedding ${function}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
