# Shared helpers for the project's targets.

# Warnings for our own code only; Boost and system headers come in as SYSTEM.
# The clang fuzz build (RAVO_FUZZ) warns differently from the g++ builds that gate on them,
# so there warnings are not errors.
function(ravo_warnings target)
  if(RAVO_FUZZ)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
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

# Fuzz targets. Each one is a single LLVMFuzzerTestOneInput; its seed corpus, the inputs of
# past findings and a dictionary live in fuzz/<name>/ (corpus/, regressions/, <name>.dict).
#
# RAVO_FUZZ=ON (clang only; see scripts/fuzz) instruments every library of the tree for
# coverage and the sanitizers, ravo_base included, and links each target with libFuzzer.
# Otherwise each target is linked with a replay main that runs every seed and regression
# input once, registered with CTest, so the normal and the sanitizer build replay them.
option(RAVO_FUZZ "Build the fuzz targets with libFuzzer (needs clang)" OFF)
if(RAVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "RAVO_FUZZ needs clang: -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  # clang 14 cannot emit the function-type check's prologue data for coroutine parts
  # ("Cannot represent a difference across sections"), so that one check is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# ravo_fuzz(name SOURCES ... DEPS ... [CORPUS dir]): CORPUS replaces fuzz/<name>/corpus as
# the seeds the replay test runs (fuzz/<name>/regressions is always run too).
function(ravo_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  ravo_warnings(${name})
  if(RAVO_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS ${PROJECT_SOURCE_DIR}/fuzz/${name}/corpus)
  endif()
  add_test(NAME fuzz_replay.${name} COMMAND ${name} ${ARG_CORPUS} ${PROJECT_SOURCE_DIR}/fuzz/${name}/regressions)
  set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS "unit;fuzz")
endfunction()
