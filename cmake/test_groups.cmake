# Run after a test program is linked (cmake -P, see kivo_discover_tests in build_cost.cmake): lists
# the program's GoogleTest suites, one name per line, in SUITES_FILE. The program's CTest include
# file (written at configure time) turns each into one test that runs the suite's cases in one
# process.
#
# Variables: TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_DISCOVERY_TIMEOUT (seconds), SUITES_FILE.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT ${TEST_DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${SUITES_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

# Suite lines start in the first column and end with "." (a typed or parameterized suite may carry a
# "# TypeParam = ..." comment); case lines are indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( +#.*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)
list(JOIN suites "\n" text)
file(WRITE "${SUITES_FILE}" "${text}\n")
