# Small helpers so that every folder declares its library, tests, benchmarks
# and fuzz targets the same way. Include paths are rooted at src/, so code
# includes "shared/genout.h", "shared/os/os_thread.h" and so on.

set(DBS_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

# dbs_library(name SOURCES a.cpp b.cpp DEPS lib1 lib2)
function(dbs_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${DBS_SRC_ROOT} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# dbs_test(name SOURCES x_test.cpp DEPS lib) -- one GoogleTest executable,
# registered with CTest as one test.
function(dbs_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${DBS_SRC_ROOT})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# dbs_benchmark(name SOURCES b.cpp DEPS lib)
function(dbs_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# dbs_fuzzer(name SOURCES f.cpp DEPS lib) -- a libFuzzer target; its seed
# corpus lives in fuzz/corpus/<name>/.
function(dbs_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY DBS_FUZZERS ${name})
endfunction()
