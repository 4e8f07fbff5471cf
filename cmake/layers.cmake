# One static library per folder of src/ (lq_<folder>), linked only to the
# folders its row of docs/architecture.md allows. Each library also sees only
# those folders: its include path is a folder in the build tree holding links
# to them alone, so `#include "certs/certs.h"` inside http/ is a compile error
# ("No such file"), not a convention. Tests, fuzz targets and benchmarks use
# lqcore, which links every module and sees all of src/.
set(LQ_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# lq_module(NAME USES folder... [SOURCES extra...] [LIBS external...])
function(lq_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;SOURCES;LIBS")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/src/host/main.cpp)
  add_library(lq_${name} STATIC ${sources} ${arg_SOURCES})

  set(view ${LQ_LAYER_ROOT}/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(folder IN ITEMS ${name} ${arg_USES})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${view}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(lq_${name} PRIVATE ${view})

  foreach(folder IN LISTS arg_USES)
    target_link_libraries(lq_${name} PUBLIC lq_${folder})
  endforeach()
  if(arg_LIBS)
    target_link_libraries(lq_${name} PUBLIC ${arg_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY LQ_MODULES lq_${name})
endfunction()

# A quoted or angled include that climbs out of its folder ("../x/y.h")
# would pass by the include paths above; the build refuses it.
set(LQ_INCLUDE_CHECK ${CMAKE_CURRENT_LIST_DIR}/include_check.cmake)
file(GLOB_RECURSE lq_checked_files CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/include_check.stamp
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/src -DSTAMP=${CMAKE_BINARY_DIR}/include_check.stamp
          -P ${LQ_INCLUDE_CHECK}
  DEPENDS ${lq_checked_files} ${LQ_INCLUDE_CHECK}
  COMMENT "Checking that no include climbs out of its folder"
  VERBATIM)
add_custom_target(lq_include_check ALL DEPENDS ${CMAKE_BINARY_DIR}/include_check.stamp)
