# Windows build settings, included from the top CMakeLists.txt inside
# if(WIN32) before the program is declared.

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN UNICODE _UNICODE)

# Options given so far are meant for the C and C++ compilers; windres (the
# resource compiler) rejects them.
get_directory_property(_lq_options COMPILE_OPTIONS)
set(_lq_c_options)
foreach(_opt IN LISTS _lq_options)
  list(APPEND _lq_c_options "$<$<COMPILE_LANGUAGE:C,CXX>:${_opt}>")
endforeach()
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_lq_c_options}")

# GCC 12's libstdc++ trips its own -Wrestrict check inside std::string at -O2
# and above on this target (a known false positive).
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
# Objects with many template instantiations exceed COFF's section limit.
add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-Wa,-mbig-obj>)
# One .exe that needs only system DLLs (no libwinpthread, libstdc++ or libgcc
# beside it).
add_link_options(-static)

# Header-only libraries come through a folder that holds only them: the
# machine's /usr/include would bring glibc's headers.
if(LQ_MINGW_PREFIX AND IS_DIRECTORY ${LQ_MINGW_PREFIX}/header-only)
  include_directories(SYSTEM ${LQ_MINGW_PREFIX}/header-only)
endif()

# Resources: the icon, drawn at build time from the project's own design, and
# the version block.
enable_language(RC)
find_program(LQ_IMAGEMAGICK NAMES convert-im6.q16 convert PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_file(LQ_ICON_FONT DejaVuSans-Bold.ttf PATHS /usr/share/fonts/truetype/dejavu
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(_lq_icon_dir ${CMAKE_SOURCE_DIR}/src/host/windows)
set(LQ_ICON_FILE ${CMAKE_BINARY_DIR}/lanternquill.ico)
add_custom_command(OUTPUT ${LQ_ICON_FILE}
  COMMAND sh ${_lq_icon_dir}/make-icon.sh ${LQ_IMAGEMAGICK} ${LQ_ICON_FONT} ${LQ_ICON_FILE}
  DEPENDS ${_lq_icon_dir}/make-icon.sh ${_lq_icon_dir}/emblem.mvg
  COMMENT "Drawing the application icon"
  VERBATIM)
if(PROJECT_VERSION_MINOR STREQUAL "")
  set(LQ_VERSION_MINOR 0)
else()
  set(LQ_VERSION_MINOR ${PROJECT_VERSION_MINOR})
endif()
configure_file(${_lq_icon_dir}/lanternquill.rc.in ${CMAKE_BINARY_DIR}/lanternquill.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/lanternquill.rc PROPERTIES OBJECT_DEPENDS ${LQ_ICON_FILE})
set(LQ_WINDOWS_RESOURCES ${CMAKE_BINARY_DIR}/lanternquill.rc)

# Tests of the Windows adapters, run under wine (the toolchain file sets the
# emulator). Added once the rest of the tree is declared, so that lqcore exists.
if(LQ_BUILD_TESTS)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
    CALL include ${CMAKE_SOURCE_DIR}/tests/windows/tests.cmake)
endif()
