# The face detector files (runtime and model) built into the program, so that
# the phone page can mask faces from the first start without internet.
# scripts/install-deps prepares them from their npm packages; here they are
# checked against the SHA-256 in src/vision/detector-files.json (at configure
# time and again whenever one changes) and compiled in by the assembler's
# .incbin, which costs seconds where a byte-array source would cost minutes.
set(LQ_DETECTOR_MANIFEST ${CMAKE_SOURCE_DIR}/src/vision/detector-files.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LQ_DETECTOR_MANIFEST})
file(READ ${LQ_DETECTOR_MANIFEST} lq_manifest)
string(JSON lq_folder GET "${lq_manifest}" folder)
if(DEFINED ENV{LQ_DETECTOR_CACHE} AND NOT "$ENV{LQ_DETECTOR_CACHE}" STREQUAL "")
  set(lq_detector_root "$ENV{LQ_DETECTOR_CACHE}")
else()
  set(lq_detector_root /var/cache/lanternquill)
endif()
set(LQ_DETECTOR_DIR "${lq_detector_root}/${lq_folder}" CACHE PATH
  "Folder with the face detector files (made by scripts/detector/fetch.mjs)")

string(JSON lq_count LENGTH "${lq_manifest}" files)
math(EXPR lq_last "${lq_count} - 1")
set(LQ_DETECTOR_FILES)
foreach(i RANGE ${lq_last})
  string(JSON name GET "${lq_manifest}" files ${i} name)
  list(APPEND LQ_DETECTOR_FILES ${LQ_DETECTOR_DIR}/${name})
endforeach()

set(LQ_DETECTOR_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/detector_run.cmake)
set(LQ_DETECTOR_OUT ${CMAKE_BINARY_DIR}/embedded/lq_detector_files.cpp)
if(WIN32)
  set(LQ_DETECTOR_SECTION [[.rdata,"dr"]])
else()
  set(LQ_DETECTOR_SECTION .rodata)
endif()

# Checked now, so a missing or wrong file stops the configure step with the
# way out; checked again by the build step below when a file changes.
set(MANIFEST ${LQ_DETECTOR_MANIFEST})
set(DIR ${LQ_DETECTOR_DIR})
set(OUT ${LQ_DETECTOR_OUT})
set(SECTION ${LQ_DETECTOR_SECTION})
include(${LQ_DETECTOR_SCRIPT})

add_custom_command(OUTPUT ${LQ_DETECTOR_OUT}
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${LQ_DETECTOR_MANIFEST} -DDIR=${LQ_DETECTOR_DIR}
          -DOUT=${LQ_DETECTOR_OUT} "-DSECTION=${LQ_DETECTOR_SECTION}" -P ${LQ_DETECTOR_SCRIPT}
  DEPENDS ${LQ_DETECTOR_MANIFEST} ${LQ_DETECTOR_FILES} ${LQ_DETECTOR_SCRIPT}
  COMMENT "Checking and embedding the face detector files"
  VERBATIM)
