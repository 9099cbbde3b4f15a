# Shared helpers for the project's targets.

# Warnings for our own code only; Boost and system headers come in as SYSTEM.
function(ravo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# ravo_library(name SOURCES ... DEPS ...): a static library for one module.
# The include root is the repository's src/ (and engine/'s parent), so headers are
# included as "base/error.hpp", "ravodb/conn.hpp", "engine/sql/parser.hpp".
function(ravo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  ravo_warnings(${name})
endfunction()

# ravo_test(name SOURCES ... DEPS ... [LABELS ...]): one GoogleTest binary, its cases
# registered with CTest. Unit tests get the label "unit" unless told otherwise.
function(ravo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  ravo_warnings(${name})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "RAVO_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
