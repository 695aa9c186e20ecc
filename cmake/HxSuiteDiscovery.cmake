# Writes the GoogleTest suites of one test program as a CMake list, for the
# CTest include file that runs each suite in a process of its own.
#   cmake -D EXE=PROGRAM -D OUT=FILE -P HxSuiteDiscovery.cmake
execute_process(COMMAND "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${out}${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(suites)
foreach(line IN LISTS lines)
  # A suite's line is its name and a dot, then perhaps "  # TypeParam = ...";
  # the tests under it are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.(  #.*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${EXE} lists no tests")
endif()
file(WRITE "${OUT}" "set(hx_suites [==[${suites}]==])\n")
