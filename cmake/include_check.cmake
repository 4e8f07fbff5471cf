# Fails when a file under ROOT includes a path with "..": every include names
# a module folder ("http/message.h"), which the module's include path admits
# or refuses (cmake/layers.cmake). Touches STAMP when all pass.
file(GLOB_RECURSE files ${ROOT}/*.cpp ${ROOT}/*.h)
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH rel ${ROOT} ${f})
    string(APPEND bad "\n  src/${rel}: ${line}")
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "Includes must name a module folder, never climb with \"..\" "
    "(the layers are in docs/architecture.md):${bad}")
endif()
file(TOUCH ${STAMP})
