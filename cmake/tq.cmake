# Helpers that keep each directory's CMakeLists.txt down to its sources.

# tq_library(<target> SOURCES ... [DEPS ...]): a static library whose headers
# are included as "<dir>/<file>.h" relative to the repository root.
function(tq_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# tq_test(<target> SOURCES ... [DEPS ...]): one GoogleTest executable,
# registered with ctest under its own name.
function(tq_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
