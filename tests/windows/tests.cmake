# Unit tests of the Windows adapters, built only for Windows and run under
# wine through CMAKE_CROSSCOMPILING_EMULATOR. Label: windows.
find_package(GTest REQUIRED)
include(GoogleTest)

# A small child program that the process tests start: it reports its
# arguments and can write to stderr, exit with a code, or create a file.
add_executable(lq_child ${CMAKE_CURRENT_LIST_DIR}/child.cpp)
target_link_options(lq_child PRIVATE -municode)
target_link_libraries(lq_child PRIVATE shell32)

file(GLOB LQ_WINDOWS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
foreach(src IN LISTS LQ_WINDOWS_TESTS)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE lqcore GTest::gtest GTest::gtest_main)
  add_dependencies(${name} lq_child)
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    PROPERTIES LABELS windows
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
endforeach()
