# Helpers that keep every directory's CMakeLists.txt short.
#
#   hx_library(NAME SOURCES ... [LIBS ...] [PRIVATE_LIBS ...])
#     one static library per source directory; includes are rooted at the
#     repository root ("engine/log/nuvixLog.h").
#   hx_test(NAME SOURCES ... LIBS ... [LABELS unit|netns] [ENVIRONMENT VAR=VALUE] [TIMEOUT SECONDS] [NO_PCH])
#     one GoogleTest executable, discovered into CTest with its labels, a
#     CTest test per suite for unit tests and per test for the others (and
#     one environment variable its tests run with, and a time limit of its own
#     for a long run; scripts/test gives the others 300 s). NO_PCH for tests built
#     with other code-generation flags than the shared header (Qt's -fPIC).
#   hx_fuzzer(NAME SOURCES ... LIBS ...)
#     a libFuzzer target (only with HX_FUZZ).
#   hx_bench(NAME SOURCES ... LIBS ...)
#     a Google Benchmark program (only with HX_BUILD_BENCH).

set(HX_WARNINGS -Wall -Wextra
  # RapidJSON 1.1's member iterators compare through a conversion, which
  # C++20's reversed operators make ambiguous in clang's eyes (not in fact).
  $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wno-ambiguous-reversed-operator>)
# Test sources build unoptimised: their own code runs little, so the suite
# takes no longer, and under the sanitizers -O0 builds them in half the time.
# The libraries and peers they run keep the tree's level.
set(HX_TEST_OPTIMIZE $<$<CONFIG:Debug>:-O0>)
# Test files compiled together in one translation unit (1 compiles each alone).
set(HX_TEST_UNITY_BATCH 6 CACHE STRING "Test sources per unity batch")
# Our library sources compiled together in one translation unit (1 compiles
# each alone): most of them instantiate the same Asio, Beast, OpenSSL and
# nlohmann templates, which a batch pays for once.
set(HX_LIBRARY_UNITY_BATCH 8 CACHE STRING "Library sources per unity batch")

# Unity batches of our own: CMake's include their sources by absolute path,
# so a clone in another directory missed ccache on every batch. Ours include
# them by their path from the source root. The batches are written once the
# directory is read, so that sources added or kept out
# (SKIP_UNITY_BUILD_INCLUSION) after the target is made count too. Sources
# with flags of their own, or outside the source tree, compile alone.
function(hx_unity_batches target size)
  # A deferred call reads its arguments when it runs: pass their values.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_CURRENT_SOURCE_DIR}]] CALL hx_write_unity_batches [[${target}]] [[${size}]])")
  # GCC takes a batched file's types for header types: one holding a member
  # of a file-local type would warn.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

function(hx_write_unity_batches target size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(directory ${target} SOURCE_DIR)
  set(batchable)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(cpp|cc)$")
      continue()
    endif()
    set(alone FALSE)
    foreach(property SKIP_UNITY_BUILD_INCLUSION HEADER_FILE_ONLY COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                     INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(alone TRUE)
      endif()
    endforeach()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${directory} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE inside)
    if(NOT alone AND inside)
      list(APPEND batchable ${source})
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  math(EXPR last "${count} - 1")
  set(batch 0)
  set(batched)
  set(files)
  foreach(first RANGE 0 ${last} ${size})
    list(SUBLIST batchable ${first} ${size} members)
    list(LENGTH members length)
    # A last source left alone compiles as itself.
    if(length LESS 2)
      break()
    endif()
    set(content "")
    foreach(member IN LISTS members)
      cmake_path(ABSOLUTE_PATH member BASE_DIRECTORY ${directory} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      string(APPEND content "#include \"${path}\"\n")
    endforeach()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}.unity/batch${batch}.cpp)
    # Rewritten only when it changes, so a configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${file} CONTENT "${content}")
    list(APPEND batched ${members})
    list(APPEND files ${file})
    math(EXPR batch "${batch} + 1")
  endforeach()
  # Taken out of this target only: a source property is the whole
  # directory's, and another target of it may compile the same file alone.
  list(REMOVE_ITEM sources ${batched})
  set_property(TARGET ${target} PROPERTY SOURCES ${sources} ${files})
endfunction()

# Third-party headers most test files parse again and again (Asio, nlohmann,
# RapidJSON). Only third-party ones: an edit to our own headers must not
# rebuild the precompiled header. The libraries have none: a small file then
# pays for instantiating Asio's statics, more than a large one saves.
set(HX_PCH_HEADERS
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/read.hpp> <boost/asio/write.hpp>
  <boost/asio/executor_work_guard.hpp> <boost/asio/buffer.hpp> <boost/make_shared.hpp>
  <boost/shared_ptr.hpp> <nlohmann/json.hpp> <rapidjson/document.h>)

# A precompiled header is only valid where the macros it saw are defined the
# same way: every user gets the definitions of the header-only libraries in it.
function(hx_pch_definitions target)
  target_compile_definitions(${target} PRIVATE
    $<TARGET_PROPERTY:hx_asio,INTERFACE_COMPILE_DEFINITIONS>
    $<TARGET_PROPERTY:hx_rapidjson,INTERFACE_COMPILE_DEFINITIONS>)
endfunction()

function(hx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${HX_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  if(HX_LIBRARY_UNITY_BATCH GREATER 1)
    hx_unity_batches(${name} ${HX_LIBRARY_UNITY_BATCH})
  endif()
endfunction()

# GCC's precompiled headers reach ccache only through -fpch-preprocess.
function(hx_pch_ccache target)
  if(CCACHE_PROGRAM)
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fpch-preprocess>)
  endif()
endfunction()

# GoogleTest and GoogleMock are the heaviest headers every test file parses:
# one precompiled header with them and the shared third-party ones, built once
# and shared by every test target (a PCH per target cost more to build than it
# saved).
function(hx_test_pch)
  if(TARGET hx_test_pch)
    return()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/generated/hxTestPch.cpp CONTENT "// precompiled header carrier\n")
  add_library(hx_test_pch OBJECT ${PROJECT_BINARY_DIR}/generated/hxTestPch.cpp)
  # Compiled as the test executables are (PIE, not PIC), else GCC rejects the header.
  set_target_properties(hx_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(hx_test_pch PRIVATE ${HX_WARNINGS} ${HX_TEST_OPTIMIZE} -fPIE)
  target_link_libraries(hx_test_pch PRIVATE GTest::gtest GTest::gmock hx_asio hx_rapidjson nlohmann_json::nlohmann_json)
  hx_pch_definitions(hx_test_pch)
  target_precompile_headers(hx_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${HX_PCH_HEADERS})
  # ccache caches a clang header's users only when the header has no time stamp.
  target_compile_options(hx_test_pch PRIVATE $<$<CXX_COMPILER_ID:Clang>:-Xclang -fno-pch-timestamp>)
  hx_pch_ccache(hx_test_pch)
endfunction()

# The status of a test program whose tests were skipped and none failed
# (tests/support/gtestMain.cpp); CTest counts it as skipped.
set(HX_TEST_SKIPPED_STATUS 77)

function(hx_test name)
  cmake_parse_arguments(A "NO_PCH" "ENVIRONMENT;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${HX_WARNINGS} ${HX_TEST_OPTIMIZE})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock hx_gtest_main)
  # Code generation of the templates every file instantiates (GoogleTest,
  # Asio) dominates a test file's build: a batch compiles them once.
  if(HX_TEST_UNITY_BATCH GREATER 1)
    hx_unity_batches(${name} ${HX_TEST_UNITY_BATCH})
  endif()
  if(NOT A_NO_PCH)
    hx_test_pch()
    target_precompile_headers(${name} REUSE_FROM hx_test_pch)
    hx_pch_definitions(${name})
    hx_pch_ccache(${name})
  endif()
  set(properties LABELS "${A_LABELS}" SKIP_RETURN_CODE ${HX_TEST_SKIPPED_STATUS})
  if(A_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  if(A_TIMEOUT)
    list(APPEND properties TIMEOUT "${A_TIMEOUT}")
  endif()
  if(A_LABELS STREQUAL "unit")
    hx_test_suites(${name} "${properties}")
  else()
    gtest_discover_tests(${name}
      PROPERTIES ${properties}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# A unit test's process spends nearly all its time starting and ending (the
# sanitizers' set-up and leak scan), so unit tests run a suite per process:
# one CTest test per GoogleTest suite, listed after each build. Tests that
# start programs or namespaces keep a process each.
function(hx_test_suites name properties)
  set(suitesFile "${CMAKE_CURRENT_BINARY_DIR}/${name}[suites].cmake")
  set(includeFile "${CMAKE_CURRENT_BINARY_DIR}/${name}[include].cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "EXE=$<TARGET_FILE:${name}>" -D "OUT=${suitesFile}"
            -P "${PROJECT_SOURCE_DIR}/cmake/HxSuiteDiscovery.cmake"
    BYPRODUCTS "${suitesFile}"
    VERBATIM)
  set(props "")
  foreach(p IN LISTS properties)
    string(APPEND props " [==[${p}]==]")
  endforeach()
  file(GENERATE OUTPUT "${includeFile}" CONTENT
"if(EXISTS [==[${suitesFile}]==])
  include([==[${suitesFile}]==])
  foreach(suite IN LISTS hx_suites)
    add_test(\"\${suite}\" [==[$<TARGET_FILE:${name}>]==] \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"\${suite}\" PROPERTIES WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]${props})
  endforeach()
else()
  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${includeFile}")
endfunction()

function(hx_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

function(hx_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()
