# Builds a small tree of two libraries, low and high, with the project's
# build rules (cmake/dbs.cmake) once per case below, and checks that the
# build succeeds, or fails with the expected refusal.
#   cmake -DDBS_SOURCE=<project> -DDBS_WORK=<dir> -DDBS_GENERATOR=<generator> -DDBS_CXX=<compiler>
#         -P build_rules_test.cmake
cmake_minimum_required(VERSION 3.25)
set(tree ${DBS_WORK}/tree)
set(build ${DBS_WORK}/build)
set(failures 0)

# The base case: high (layer core) links low (layer gen) and uses it.
macro(base)
  set(low_layer gen)
  set(high_layer core)
  set(low_deps "")
  set(high_deps low)
  set(low_h "enum class [[nodiscard]] answer { none, failure };\nanswer low_step();\ninline int low_inline() { return 1; }")
  set(low_cpp "answer low_step() { return answer::none; }")
  set(high_h "int high_step();")
  set(high_cpp "#include \"low/low.h\"\nint high_step() { return low_inline(); }")
  set(expected "")
endmacro()

# Writes the tree of the variables above, configures and builds it; a
# failure is expected when `expected` (a regular expression that the
# output must match) is not empty.
function(check name)
  file(REMOVE_RECURSE ${tree} ${build})
  file(WRITE ${tree}/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\nproject(rules CXX)\nset(CMAKE_CXX_STANDARD 20)\n"
    "list(APPEND CMAKE_MODULE_PATH ${DBS_SOURCE}/cmake)\ninclude(dbs)\n"
    "add_subdirectory(src/low)\nadd_subdirectory(src/high)\n")
  foreach(lib low high)
    file(WRITE ${tree}/src/${lib}/CMakeLists.txt
      "dbs_library(${lib} LAYER ${${lib}_layer} SOURCES ${lib}.cpp DEPS ${${lib}_deps})\n")
    file(WRITE ${tree}/src/${lib}/${lib}.h "#pragma once\n${${lib}_h}\n")
    file(WRITE ${tree}/src/${lib}/${lib}.cpp "#include \"${lib}/${lib}.h\"\n${${lib}_cpp}\n")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${build} -G ${DBS_GENERATOR} -DCMAKE_CXX_COMPILER=${DBS_CXX}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${build}
      RESULT_VARIABLE status OUTPUT_VARIABLE built ERROR_VARIABLE built)
    string(APPEND output "${built}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " flat "${output}")
  set(failed TRUE)
  if(expected STREQUAL "" AND NOT status EQUAL 0)
    message(SEND_ERROR "${name}: the build failed:\n${output}")
  elseif(NOT expected STREQUAL "" AND status EQUAL 0)
    message(SEND_ERROR "${name}: the build succeeded; expected a refusal matching: ${expected}")
  elseif(NOT expected STREQUAL "" AND NOT flat MATCHES "${expected}")
    message(SEND_ERROR "${name}: the build failed, but not with a refusal matching: ${expected}\n${output}")
  else()
    set(failed FALSE)
  endif()
  if(failed)
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

base()
check("a library that includes a header of one it links")

base()
set(low_cpp "#include \"high/high.h\"\n${low_cpp}")
set(expected "low\\.cpp: low \\(layer gen\\) includes \"high/high\\.h\" of high \\(layer core\\), a layer above it")
check("an upward include in a source")

base()
set(low_h "#include \"high/high.h\"\ninline int low_inline() { return high_step(); }")
set(low_cpp "")
set(expected "low\\.h: low \\(layer gen\\) includes \"high/high\\.h\" of high \\(layer core\\), a layer above it")
check("an upward include in a header, for inline code")

base()
set(low_layer core)
set(high_deps "")
set(expected "high\\.cpp: high \\(layer core\\) includes \"low/low\\.h\" of low \\(layer core\\), which it does not link")
check("an include of a library of the same layer that is not linked")

base()
set(low_layer core)
set(low_deps high)
set(expected "libraries link each other in a cycle: (low -> high -> low|high -> low -> high)")
check("two libraries of one layer that link each other")

base()
set(high_layer gen)
set(low_layer core)
set(expected "high \\(layer gen\\) links low \\(layer core\\), a layer above it")
check("an upward link")

base()
set(high_cpp "#include \"low/low.h\"\nint high_step() { low_step(); return 0; }")
set(expected "unused-result")
check("a dropped [[nodiscard]] result")

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} cases failed")
endif()
