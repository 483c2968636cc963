# Configures, builds and tests the project in this folder (cmake -P) and fails unless CTest reports
# each of its suites as the table below says and the run as failed. The suites run through the
# registration every test program of the project uses, so a failure here means that a failing suite
# can pass unseen there.
#
# Variables: KIVO_SOURCE_DIR (the checkout), WORK_DIR (emptied and used for the build),
# KIVO_FIXTURE_PYTHON, CXX (the C++ compiler), LAUNCHER (a compiler launcher, may be empty).
cmake_minimum_required(VERSION 3.25)

# suite -> what CTest must report for it
set(expected
  OneFailingCase         Failed
  OneSkippedCase         Skipped
  FailingAndSkippedCases Failed
  FailsThenSkips         Failed
  PassingAndSkippedCases Passed
  OnePassingCase         Passed)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(build "${WORK_DIR}/build")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}")
  endif()
endfunction()

run("Configuring the test-registration project"
  "${CMAKE_COMMAND}" -S "${KIVO_SOURCE_DIR}/tests/test_registration" -B "${build}" -G Ninja
  -D "CMAKE_BUILD_TYPE=Debug" -D "CMAKE_CXX_COMPILER=${CXX}" -D "CMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}"
  -D "KIVO_SOURCE_DIR=${KIVO_SOURCE_DIR}" -D "KIVO_FIXTURE_PYTHON=${KIVO_FIXTURE_PYTHON}")
run("Building the test-registration project" "${CMAKE_COMMAND}" --build "${build}" -j 1)

execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${build}" --output-on-failure
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(faults "")
if(result EQUAL 0)
  string(APPEND faults "ctest passed a run in which suites failed\n")
endif()
while(expected)
  list(POP_FRONT expected suite want)
  # "  1/6 Test #1: suite_outcomes_tests.OneFailingCase .....***Failed    0.01 sec"
  if(NOT out MATCHES "Test +#[0-9]+: suite_outcomes_tests\\.${suite} \\.*(\\*\\*\\*)? *([A-Za-z]+)")
    string(APPEND faults "ctest did not report suite ${suite}\n")
  elseif(NOT CMAKE_MATCH_2 STREQUAL want)
    string(APPEND faults "ctest reported suite ${suite} as ${CMAKE_MATCH_2}, not ${want}\n")
  endif()
endwhile()
if(faults)
  message(FATAL_ERROR "${faults}\nThe run:\n${out}")
endif()
message("Every suite's outcome is reported as expected, and the run as failed.")
