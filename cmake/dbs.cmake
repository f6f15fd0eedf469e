# Small helpers so that every folder declares its library, tests, benchmarks
# and fuzz targets the same way. Include paths are rooted at src/, so code
# includes "shared/genout.h", "shared/os/os_thread.h" and so on.

set(DBS_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

# A result the code declares [[nodiscard]] (dberr, dbreq_result, ...) is
# never dropped unseen: dropping one is an error in every build. Every
# other warning of -Wall -Wextra is at zero with gcc and clang too, and CI
# keeps it there: with DBS_WERROR each of them fails the build.
add_compile_options(-Wall -Wextra -Werror=unused-result)
option(DBS_WERROR "Make every compiler warning an error (CI builds)" OFF)
if(DBS_WERROR)
  add_compile_options(-Werror)
endif()

# The layers of the program, from the bottom up. A library links only
# libraries of its own layer or of the layers below it, and none that links
# it back; it includes only headers of the libraries it links. The configure
# step refuses a link that runs upward or in a cycle, the build an include
# past the links (see dbs_check_layers below).
#   os         the operating-system layer (src/shared/os)
#   gen        the general utility library (gen_*, processor mapping)
#   util       utility classes, event loop, configuration, JSON, per-thread
#              logs, the script interpreter
#   stp        STP messaging
#   protocols  the protocol classes and the entity model they carry
#   core       the server framework and what it is built on (register
#              values, the process record, program loading, the server's
#              script commands, which start-up registers directly)
#   runctl     the run control of several cores (freeze mode, individual
#              run control, groups), which the core reaches through an
#              observer it registers
#   services   the server's services: trace, service router client, probe
#              proxy
#   backend    the target back ends and their architecture knowledge
#   hostlink   the host link to the front end
#   program    the programs' main()s
#   test       test support and the stand-in peers (tests/, tools/): may
#              link anything; nothing of the product may link them
set(DBS_LAYERS os gen util stp protocols core runctl services backend hostlink program test)

# dbs_library(name LAYER layer SOURCES a.cpp b.cpp DEPS lib1 lib2)
# LAYER is one of DBS_LAYERS; under tests/ and tools/ it may be left out
# (layer test). Without SOURCES the library is an interface library that
# only passes its DEPS on.
function(dbs_library name)
  cmake_parse_arguments(ARG "" "LAYER" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LAYER)
    dbs_folder_layer(ARG_LAYER ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT ARG_LAYER)
    list(JOIN DBS_LAYERS " " layers)
    message(FATAL_ERROR "dbs_library(${name}): say which layer the library is in, "
      "LAYER followed by one of (bottom up): ${layers}")
  endif()
  if(NOT ARG_LAYER IN_LIST DBS_LAYERS)
    list(JOIN DBS_LAYERS " " layers)
    message(FATAL_ERROR "dbs_library(${name}): unknown LAYER ${ARG_LAYER}; the layers (bottom up): ${layers}")
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${DBS_SRC_ROOT} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_target_properties(${name} PROPERTIES DBS_LAYER ${ARG_LAYER})
endfunction()

# The layer a target gets from its folder when it does not say one: test
# under tests/, tools/, bench/ and fuzz/, nothing elsewhere.
function(dbs_folder_layer out dir)
  set(layer "")
  foreach(top tests tools bench fuzz)
    string(FIND "${dir}/" "${PROJECT_SOURCE_DIR}/${top}/" at)
    if(at EQUAL 0)
      set(layer test)
    endif()
  endforeach()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# The layer of a target of this project: the one it declared, else the one
# of its folder, else program for a program under src/. Empty for a library
# under src/ made without dbs_library.
function(dbs_target_layer out target)
  get_target_property(layer ${target} DBS_LAYER)
  if(NOT layer)
    get_target_property(dir ${target} SOURCE_DIR)
    dbs_folder_layer(layer ${dir})
    get_target_property(type ${target} TYPE)
    if(NOT layer AND type STREQUAL "EXECUTABLE")
      set(layer program)
    endif()
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# Refuses every link of a target of this project to a library of a higher
# layer, every link to a library under src/ that declares no layer, and
# every cycle of links between libraries; then has the build refuse an
# include that reaches past the links (dbs_check_includes). Runs once, after
# every folder has been read.
function(dbs_check_layers)
  set(dirs ${PROJECT_SOURCE_DIR})
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    get_property(here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${sub})
    list(APPEND targets ${here})
  endwhile()
  list(JOIN DBS_LAYERS " < " order)
  set(checked "")
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    dbs_target_layer(layer ${target})
    if(NOT layer)
      # Reported where something links it.
      continue()
    endif()
    list(APPEND checked ${target})
    set(links_${target} "")
    list(FIND DBS_LAYERS ${layer} rank)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${target} LINK_LIBRARIES)
    endif()
    if(NOT deps)
      continue()
    endif()
    foreach(dep ${deps})
      if(dep MATCHES "^\\$<LINK_ONLY:(.+)>$")
        set(dep ${CMAKE_MATCH_1})
      endif()
      if(NOT TARGET ${dep})
        continue()
      endif()
      get_target_property(aliased ${dep} ALIASED_TARGET)
      if(aliased)
        set(dep ${aliased})
      endif()
      get_target_property(imported ${dep} IMPORTED)
      if(imported)
        continue()
      endif()
      dbs_target_layer(dep_layer ${dep})
      if(NOT dep_layer)
        message(SEND_ERROR "${target} links ${dep}, which declares no layer: "
          "make ${dep} with dbs_library(${dep} LAYER ...)")
        continue()
      endif()
      list(APPEND links_${target} ${dep})
      list(FIND DBS_LAYERS ${dep_layer} dep_rank)
      if(dep_rank GREATER rank)
        message(SEND_ERROR "${target} (layer ${layer}) links ${dep} (layer ${dep_layer}), "
          "a layer above it; a library links only its own layer and those below: ${order}")
      endif()
    endforeach()
  endforeach()

  # What each target reaches through its links, and the cycles: a target
  # that reaches itself. Each cycle is reported once, from its first member.
  set(cycles "")
  foreach(target ${checked})
    set(reached "")
    set(queue ${links_${target}})
    foreach(dep ${queue})
      set(via_${dep} ${target})
    endforeach()
    while(queue)
      list(POP_FRONT queue dep)
      if(dep IN_LIST reached)
        continue()
      endif()
      list(APPEND reached ${dep})
      foreach(next ${links_${dep}})
        if(NOT next IN_LIST reached AND NOT DEFINED via_${next})
          set(via_${next} ${dep})
          list(APPEND queue ${next})
        endif()
      endforeach()
    endwhile()
    set(reaches_${target} ${reached})
    if(target IN_LIST reached)
      # The way back from the target to itself, found by its last steps.
      set(path ${target})
      set(step ${via_${target}})
      while(NOT step STREQUAL target)
        list(PREPEND path ${step})
        set(step ${via_${step}})
      endwhile()
      list(PREPEND path ${target})
      set(members ${path})
      list(REMOVE_DUPLICATES members)
      list(SORT members)
      list(JOIN members "," key)
      if(NOT key IN_LIST cycles)
        list(APPEND cycles ${key})
        list(JOIN path " -> " shown)
        message(SEND_ERROR "libraries link each other in a cycle: ${shown}; "
          "a library links only libraries that do not link it back")
      endif()
    endif()
    foreach(dep ${reached} ${links_${target}})
      unset(via_${dep})
    endforeach()
  endforeach()

  dbs_check_includes("${checked}")
endfunction()

# The build refuses a source or header of a library of the program (or of a
# program) that includes a header of a library it does not link, directly
# or through the libraries it links; the message names the layers when the
# header's library is above. A header belongs to the library that lists it
# or a source of the same name; the other headers of a folder belong to
# every library of the folder. Each library's check runs as the first step
# of its build, again whenever one of its files changes.
function(dbs_check_includes checked)
  set(roots ${DBS_SRC_ROOT} ${PROJECT_BINARY_DIR}/generated)
  set(data_dir ${PROJECT_BINARY_DIR}/dbs_layers)
  set(product "")
  foreach(target ${checked})
    dbs_target_layer(layer ${target})
    get_target_property(type ${target} TYPE)
    get_target_property(dir ${target} SOURCE_DIR)
    if(layer STREQUAL "test" OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    list(APPEND product ${target})
    set(layer_${target} ${layer})
    set(dir_${target} ${dir})
    list(APPEND in_dir_${dir} ${target})
    list(APPEND dirs ${dir})
  endforeach()
  list(REMOVE_DUPLICATES dirs)

  # The files of each library, and who owns each header.
  set(owners "")
  foreach(target ${product})
    get_target_property(sources ${target} SOURCES)
    set(files_${target} "")
    foreach(source ${sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir_${target}} NORMALIZE)
      # Generated code is its generator's: only its headers' owners count.
      if(NOT source MATCHES "\\.(c|cc|cpp|h|hpp)$" OR source MATCHES "^${PROJECT_BINARY_DIR}/")
        continue()
      endif()
      cmake_path(REPLACE_EXTENSION source LAST_ONLY .h OUTPUT_VARIABLE header)
      foreach(file ${source} ${header})
        if(EXISTS ${file} AND NOT file IN_LIST files_${target})
          list(APPEND files_${target} ${file})
          if(file MATCHES "\\.h$")
            list(APPEND owner_${file} ${target})
            list(APPEND owners ${file})
          endif()
        endif()
      endforeach()
    endforeach()
  endforeach()
  foreach(dir ${dirs})
    file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
    foreach(header ${headers})
      if(NOT DEFINED owner_${header})
        set(owner_${header} ${in_dir_${dir}})
        list(APPEND owners ${header})
        foreach(target ${in_dir_${dir}})
          list(APPEND files_${target} ${header})
        endforeach()
      endif()
    endforeach()
  endforeach()
  # A generated header is owned by the library that lists it.
  foreach(target ${product})
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      if(source MATCHES "^${PROJECT_BINARY_DIR}/generated/.*\\.h$" AND NOT target IN_LIST owner_${source})
        list(APPEND owner_${source} ${target})
        list(APPEND owners ${source})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES owners)

  set(text "# Written by the configure step: who owns each header, by its include path.\n")
  foreach(target ${product})
    string(APPEND text "set(dbs_layer_${target} ${layer_${target}})\n")
  endforeach()
  foreach(header ${owners})
    foreach(root ${roots})
      cmake_path(IS_PREFIX root ${header} NORMALIZE under)
      if(under)
        cmake_path(RELATIVE_PATH header BASE_DIRECTORY ${root} OUTPUT_VARIABLE key)
        string(APPEND text "set(\"dbs_owner_${key}\" \"${owner_${header}}\")\n")
      endif()
    endforeach()
  endforeach()
  file(CONFIGURE OUTPUT ${data_dir}/owners.cmake CONTENT "${text}" @ONLY)

  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/dbs_check_includes.cmake)
  foreach(target ${product})
    set(allowed ${target} ${reaches_${target}})
    set(data ${data_dir}/${target}.cmake)
    set(text "set(target ${target})\nset(layer ${layer_${target}})\nset(allowed \"${allowed}\")\n")
    string(APPEND text "set(layers \"${DBS_LAYERS}\")\nset(roots \"${roots}\")\nset(files \"${files_${target}}\")\n")
    file(CONFIGURE OUTPUT ${data} CONTENT "${text}" @ONLY)
    set(stamp ${data_dir}/${target}.stamp)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DDBS_OWNERS=${data_dir}/owners.cmake -DDBS_TARGET=${data} -DDBS_STAMP=${stamp}
              -P ${script}
      DEPENDS ${script} ${data_dir}/owners.cmake ${data} ${files_${target}}
      COMMENT "Checking the includes of ${target}"
      VERBATIM)
    add_custom_target(${target}_includes DEPENDS ${stamp})
    add_dependencies(${target} ${target}_includes)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL dbs_check_layers)

# The precompiled test framework headers that every test program reuses:
# parsing them is most of the compile time of a small test file. Made by
# the first test program.
function(dbs_test_pch)
  if(TARGET dbs_test_pch)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/dbs_test_pch.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Holds the precompiled test framework headers.\n")
  endif()
  add_library(dbs_test_pch OBJECT ${source})
  target_link_libraries(dbs_test_pch PRIVATE GTest::gmock)
  target_precompile_headers(dbs_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  if(DBS_TEST_OPT)
    target_compile_options(dbs_test_pch PRIVATE ${DBS_TEST_OPT})
  endif()
  # As the test sources that use it (dbs_test_target).
  if(DBS_FUZZ)
    target_compile_options(dbs_test_pch PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  set_target_properties(dbs_test_pch PROPERTIES DBS_LAYER test)
endfunction()

# What every target of test sources shares: the test headers and the
# sources' roots on the include path, the precompiled framework headers,
# and the test optimisation level. scope is PRIVATE for a program, PUBLIC
# for objects that programs link.
function(dbs_test_target name scope)
  find_package(GTest REQUIRED)
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/tests ${DBS_SRC_ROOT})
  if(DBS_PCH)
    dbs_test_pch()
    target_precompile_headers(${name} REUSE_FROM dbs_test_pch)
  endif()
  if(DBS_TEST_OPT)
    # Comes after the build type's flags, so it wins for the test sources.
    target_compile_options(${name} PRIVATE ${DBS_TEST_OPT})
  endif()
  if(DBS_FUZZ)
    # The fuzzers' coverage instrumentation serves the code the fuzz
    # targets reach; the tests' own sources compile faster without it, and
    # the sanitizers still check them.
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# Most of a test file's compile time goes to the test framework's headers
# and the headers of the code under test, which every file of a program
# repeats: a program's test files are compiled a few at a time as one unit.
# A name a test file keeps in its unnamed namespace therefore differs from
# those of the other files of its program (a helper they share goes into a
# header of theirs).
set(DBS_TEST_UNITY_BATCH 8 CACHE STRING
  "Test files of a program compiled together as one unit (0: all of them; 1: each alone)")
function(dbs_test_unity name)
  if(NOT DBS_TEST_UNITY_BATCH EQUAL 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${DBS_TEST_UNITY_BATCH})
    # gcc takes a file's fixture in an unnamed namespace for one from a
    # header once the file is included into a unit: in a test program that
    # is only the file's own, as it is when compiled alone.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# dbs_test(name SOURCES x_test.cpp DEPS lib) -- one GoogleTest executable,
# registered with CTest as one test. COST: rough seconds of a long program
# (tests/e2e/CMakeLists.txt says why).
function(dbs_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  dbs_test_target(${name} PRIVATE)
  dbs_test_unity(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  # The limit only ends a program that hangs (every wait inside the tests
  # has its own bound): the end-to-end programs take minutes on a loaded
  # two-core machine, and several times that under the sanitizers.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 1500)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_COST)
    set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
  endif()
endfunction()

# dbs_test_objects(name SOURCES a.cpp DEPS lib) -- test support compiled once
# for several test programs, which link it as object files: unlike a
# static library, every file reaches the program, also one that only
# registers something when the program starts.
function(dbs_test_objects name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  dbs_test_target(${name} PUBLIC)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} GTest::gmock)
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
