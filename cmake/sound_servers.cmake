# The real-device tests run on both sound servers the program meets on Linux: PulseAudio and
# PipeWire's PulseAudio service. scripts/pulse-test-daemon starts a private one of each, in its own
# folder, by the fixtures `kivo_pulse` (${CMAKE_BINARY_DIR}/pulse-test) and `kivo_pipewire`
# (${CMAKE_BINARY_DIR}/pipewire-test); both serve the protocol at <folder>/native with the same
# null sinks. A PipeWire run bears the name of the PulseAudio one with "@pipewire" at its end.
#
# A PipeWire run finds KIVO_TEST_SOUND_SERVER=pipewire in its environment (a PulseAudio run none).
# The fixture skips the PipeWire runs (exit 77, said in its output) on a machine with fewer than 8
# processors.
set(KIVO_PULSE_TEST_DIR "${CMAKE_BINARY_DIR}/pulse-test")
set(KIVO_PIPEWIRE_TEST_DIR "${CMAKE_BINARY_DIR}/pipewire-test")
set(KIVO_PIPEWIRE_TEST_SUFFIX "@pipewire")

# Every real-device test program runs on a server of its own: the programs start through
# scripts/pulse-test-daemon's `own` (the CTest launcher of the test programs, and the runner of
# every discovered suite), which starts a private server of the fixture's kind in a fresh folder
# for each run. So they need not take turns on the fixtures' servers or run alone; as real-time
# tests they share instead the slots of the resource `realtime` (RESOURCE_GROUPS realtime:1, given
# by kivo_scheduling_properties()), which `make test` sizes to the machine
# (the resource file that the Makefile hands CTest), so that not so many run at once that their
# audio drops.

# kivo_own_server_tests()
# Gives every test added with add_test() in the current folder that requires a sound server or
# the display fixture what kivo_scheduling_properties() gives it (a slot of `realtime`, a cost).
# Called at the end of each folder that adds such tests; their commands are test programs, which
# start through the launcher.
function(kivo_own_server_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    get_test_property(${test} FIXTURES_REQUIRED fixtures)
    kivo_scheduling_properties(scheduling FIXTURES ${fixtures})
    if(scheduling)
      set_tests_properties(${test} PROPERTIES ${scheduling})
    endif()
  endforeach()
endfunction()

# The properties of a PulseAudio run turned into those of its PipeWire run.
function(kivo_pipewire_properties out)
  set(result "")
  set(skip_next FALSE)
  set(has_environment FALSE)
  foreach(word IN LISTS ARGN)
    if(skip_next)
      set(skip_next FALSE)
      continue()
    endif()
    if(word STREQUAL "RUN_SERIAL")
      set(skip_next TRUE)
      continue()
    endif()
    string(REPLACE "${KIVO_PULSE_TEST_DIR}" "${KIVO_PIPEWIRE_TEST_DIR}" word "${word}")
    string(REPLACE "kivo_pulse" "kivo_pipewire" word "${word}")
    list(APPEND result "${word}")
    if(word STREQUAL "ENVIRONMENT")
      list(APPEND result KIVO_TEST_SOUND_SERVER=pipewire)
      set(has_environment TRUE)
    endif()
  endforeach()
  if(NOT has_environment)
    list(APPEND result ENVIRONMENT KIVO_TEST_SOUND_SERVER=pipewire)
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# kivo_real_device_tests(<target> [DISCOVERY_TIMEOUT <seconds>] PROPERTIES <name> <value>...)
# kivo_discover_tests() for the PulseAudio run (PROPERTIES as given: FIXTURES_REQUIRED kivo_pulse,
# PULSE_SERVER under ${KIVO_PULSE_TEST_DIR}) and again for the PipeWire run.
function(kivo_real_device_tests target)
  cmake_parse_arguments(arg "" "DISCOVERY_TIMEOUT" "PROPERTIES" ${ARGN})
  set(timeout "")
  if(arg_DISCOVERY_TIMEOUT)
    set(timeout DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
  endif()
  kivo_discover_tests(${target} ${timeout} PROPERTIES ${arg_PROPERTIES})
  kivo_pipewire_properties(pipewire ${arg_PROPERTIES})
  kivo_discover_tests(${target} ${timeout} NAME_SUFFIX "${KIVO_PIPEWIRE_TEST_SUFFIX}" PROPERTIES ${pipewire})
endfunction()

# kivo_real_device_test_on_pipewire(<test> COMMAND <command>...)
# The PipeWire run of a test added with add_test() and given its properties already.
function(kivo_real_device_test_on_pipewire test)
  cmake_parse_arguments(arg "" "" "COMMAND" ${ARGN})
  add_test(NAME "${test}${KIVO_PIPEWIRE_TEST_SUFFIX}" COMMAND ${arg_COMMAND})
  set(properties "")
  foreach(name FIXTURES_REQUIRED RESOURCE_LOCK RUN_SERIAL TIMEOUT ENVIRONMENT LABELS SKIP_RETURN_CODE)
    get_test_property(${test} ${name} value)
    if(NOT value STREQUAL "NOTFOUND")
      list(APPEND properties ${name} "${value}")
    endif()
  endforeach()
  # One property a call: a value may be a list.
  kivo_pipewire_properties(converted ${properties})
  set(name "")
  set(values "")
  foreach(word IN LISTS converted ITEMS "")
    if(word MATCHES "^(FIXTURES_REQUIRED|RESOURCE_LOCK|TIMEOUT|ENVIRONMENT|LABELS|SKIP_RETURN_CODE)$" OR word STREQUAL "")
      if(name)
        set_property(TEST "${test}${KIVO_PIPEWIRE_TEST_SUFFIX}" APPEND PROPERTY ${name} ${values})
      endif()
      set(name "${word}")
      set(values "")
    else()
      list(APPEND values "${word}")
    endif()
  endforeach()
endfunction()
