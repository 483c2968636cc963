# What keeps a cold build and test run cheap, applied to every target of ours once all folders are
# read, so a target added anywhere gets it without a line of its own:
#  - test programs (names ending in _tests) are unity-built: their test sources are compiled in
#    batches of KIVO_TEST_UNITY_BATCH_SIZE, one translation unit per batch, so GoogleTest, the JSON layer
#    and the headers under test are parsed and instantiated once per batch instead of once per file.
#    Each test source keeps all its contents inside the namespace named after the file, which
#    scripts/check-test-namespaces checks as a build step before any test program compiles;
#  - our static libraries are unity-built too, in batches of sources from one family: app/<family>,
#    components/<component>/src/<area> or platform/src/<area>, whose sub-folders are its modules.
#    Batched per module, the many small folders would leave many units part-filled: kivo_dsp, one
#    folder per effect, would compile as 97 objects, each taking 2.5 s of CPU for the headers
#    alone; by family it compiles as 57, and the components' libraries take 13 % less CPU in the
#    release tree and 17 % less in the sanitizer tree's part. A source that defines the same
#    file-local name as a neighbour in its family is listed in KIVO_UNITY_ALONE, and the compiler
#    names any other clash as a redefinition;
#  - test programs compile at -O0 in the release tree, and those of the sanitizer tree's part (see
#    below) that hold no window or real-device test at -O0 in that tree; the libraries they test
#    keep -O2 and -O1;
#  - every target carries line tables only (-g1): failures, backtraces, crash reports and sanitizer
#    reports still name function, file and line, but a debugger shows no local variables (configure
#    with KIVO_BUILD_COST_MEASURES=OFF for full debug information). -g1 took 9 to 17 % off the CPU
#    time of a library source's compile under the sanitizers and 27 % off the heaviest one in the
#    release tree;
#  - everything links with lld on one thread (see below);
#  - kivo_discover_tests() registers each test suite as one CTest test instead of each case.
# No precompiled headers: under ccache, which hashes the whole precompiled header (125 to 150 MB
# with debug information) for every compile that uses it, a library source compiled in 5.1 s of CPU
# with one and 4.5 s without (3.4 s in ccache's depend mode, which the Makefile sets), a test batch
# took as long either way, and building the headers cost about 20 s of CPU per target and tree.
# KIVO_BUILD_COST_MEASURES=OFF builds and registers the tree as before these measures (one unit per
# source, full debug information, the default linker, one test per case), for comparing the two
# with scripts/build-cost.
#
# The batches are written here rather than by CMake's UNITY_BUILD: CMake 3.25 names the sources in
# its unity files by absolute path, so every batch would differ between two clones and the compiler
# cache could never carry a test compile from one checkout to the next. Ours include each source by
# its path relative to the batch, which is the same in every clone. A source that must not share a
# unit is listed in KIVO_UNITY_ALONE or marked with the source property SKIP_UNITY_BUILD_INCLUSION
# (with a comment why) and is compiled on its own, as is a source with compile settings of its own.
#
# Absolute paths of a checkout (fixtures, helper programs, the ONNX Runtime library) reach the tests
# through kivo_test_paths() below, never through compile definitions on a whole target: a definition
# is part of every compile's hash, so a fresh clone would miss the cache for the whole target.

option(KIVO_BUILD_COST_MEASURES "Unity builds, line tables only, lld, one CTest test per test suite" ON)
# Measured on kivo_dsp_tests (release, no compiler cache, CPU time): batches of 4, 8 and 16 cost
# about 479 s, 349 s and 294 s; 8 keeps enough units for many jobs to share.
set(KIVO_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity-build unit")
# Test sources keep to a namespace of their own, so their batches can be larger than the
# libraries' without clashes; the Makefile asks for 16 on a machine of four cores or fewer.
set(KIVO_TEST_UNITY_BATCH_SIZE "${KIVO_UNITY_BATCH_SIZE}" CACHE STRING "Test sources per unity-build unit")
# Sources that compile on their own: library sources that define a file-local name that a neighbour
# in their folder (under app/, their family) defines too (a constant, a helper, with another value
# or body or the same one twice), a few that a unit compiles worse with (each says why), and the
# test sources listed last.
set(KIVO_UNITY_ALONE
  components/kivo-audio/src/conversion/rvc_block.cpp          # kWindowRate
  components/kivo-audio/src/realtime/output_block.cpp         # kFastVoiceRate (24 kHz, not 16 kHz)
  components/kivo-audio/src/resample/sinc_resampler.cpp       # kCutoff, sinc()
  components/kivo-dsp/src/pitch/stft_shifter.cpp  # kTwoPi, kMagnitudeFloor
  components/kivo-dsp/src/pitch/scales.cpp  # kScaleNames, which music_scales.cpp has too
  components/kivo-dsp/src/preset/graph_preset_validation.cpp  # refuse(), which graph_checks.h has too
  components/kivo-dsp/src/sources/assets/carrier_sections.cpp  # kMaxCarrierSamples
  platform/src/shell/shell_operations.cpp                    # log()
  app/inference/gpu/gpu_environment.cpp                                # kLogTarget
  app/inference/inference_worker/worker_handlers.cpp                   # fail()
  app/inference/inference_worker/worker_load.cpp                       # kLogTarget
  app/base/logging/file_logging.cpp                               # size_by_path()
  app/shell/window_lifecycle/main_window_events.cpp                # kLogTarget
  app/shell/startup_recovery/process_failure.cpp                   # kLogTarget
  app/shell/window_lifecycle/first_window.cpp                      # kLogTarget
  app/inference/diagnostics/install_receipt.cpp                    # kOpenFailure
  app/live/hyperlite/hyperlite_activation.cpp                      # optional_text()
  app/live/voice_session/cable_selection.cpp                       # kRefreshStoppedText
  app/presets/preset_library/dsp_preset_library.cpp                       # name_key()
  app/shell/startup_recovery/relaunch.cpp                          # kLogTarget
  app/shell/startup_recovery/safe_mode_commands.cpp                # log()
  app/soundboard/situation_source/source_audio_address.cpp         # is_hex_digit()
  app/soundboard/soundboard_shortcuts/shortcut_commands.cpp        # paths_of()
  # Effects that define at file scope a name that another effect of their family defines too:
  # their parameter table (P, kFields), kTwoPi, kControlPeriod, delay-line lengths and limits.
  components/kivo-dsp/src/effects/clipper/clipper.cpp
  components/kivo-dsp/src/effects/compressor/compressor.cpp
  components/kivo-dsp/src/effects/delay/delay.cpp
  components/kivo-dsp/src/effects/ducking_echo/ducking_echo.cpp
  components/kivo-dsp/src/effects/equalizer/equalizer.cpp
  components/kivo-dsp/src/effects/flanger/flanger.cpp
  components/kivo-dsp/src/effects/gain/gain.cpp
  components/kivo-dsp/src/effects/pitch_shift_g/pitch_shift_g.cpp
  components/kivo-dsp/src/effects/pitch_shift_psola/pitch_shift_psola.cpp
  components/kivo-dsp/src/effects/reverb/reverb.cpp
  components/kivo-dsp/src/effects/reverb_fdn/reverb_fdn.cpp
  components/kivo-dsp/src/effects/robotifier/robotifier.cpp
  components/kivo-dsp/src/effects/tremolo/tremolo.cpp
  components/kivo-dsp/src/effects_v2/cross_synth/cross_synth.cpp
  components/kivo-dsp/src/effects_v2/deesser_v2/deesser_v2.cpp
  components/kivo-dsp/src/effects_v2/gate_v2/gate_v2.cpp
  components/kivo-dsp/src/effects_v2/granular_v2/granular_v2.cpp
  components/kivo-dsp/src/effects_v2/leveler/leveler.cpp
  components/kivo-dsp/src/effects_v2/loudness_normalizer/loudness_normalizer.cpp
  components/kivo-dsp/src/effects_v2/parametric_eq/parametric_eq.cpp
  components/kivo-dsp/src/effects_v2/pitch_v2/pitch_v2.cpp
  components/kivo-dsp/src/effects_v2/reverb_ir_v2/reverb_ir_v2.cpp
  components/kivo-dsp/src/effects_v2/robot_v2/robot_v2.cpp
  components/kivo-dsp/src/effects_v2/saturator/saturator.cpp
  components/kivo-dsp/src/effects_v2/true_peak_limiter/true_peak_limiter.cpp
  components/kivo-dsp/src/effects_v2/vocoder_v2/vocoder_v2.cpp
  components/kivo-dsp/src/effects_v2/whisper_v2/whisper_v2.cpp
  components/kivo-dsp/src/effects/resonator/resonator.cpp
  components/kivo-dsp/src/effects_v2/opto_compressor/opto_compressor.cpp
  components/kivo-dsp/src/effects_v2/vocoder_v2/vocoder_bands.cpp
  # The control server's Beast sessions and Asio coroutines take some 75 s of one processor to
  # compile in the release tree, three times any unit; in a unit with its seven neighbours it takes
  # 100 s and is the last compile of a cold build of the application, the other processors idle.
  app/control/control_server/transport/control_server.cpp
  # In a unit of the inference family GCC 12 inlines its diagnostics job's reply further and takes
  # the moved std::expected<json> for may-be-uninitialized.
  app/inference/diagnostics/support_bundle.cpp
  # These replace the global operator new and delete; inside a larger test unit GCC inlines them
  # into the tests' bodies and takes the pairs for mismatched.
  components/kivo-audio/tests/support/callback_alloc_guard.cpp
  components/kivo-dsp/tests/support/alloc_counter.cpp
)
# GNU ld took 12.5 s of CPU to link a release test program and 38.6 s under the sanitizers; lld on
# one thread 2.0 s and 8.7 s (more threads add CPU time, and ninja already links side by side).
# Linked programs keep their debug sections zlib-compressed: a release test program shrank from
# 221 MB to 65 MB, and the test programs of both trees no longer outgrow the machine's disk.
if(KIVO_BUILD_COST_MEASURES)
  add_link_options(-fuse-ld=lld LINKER:--threads=1 LINKER:--compress-debug-sections=zlib)
endif()

# This file's folder and the runner of one test suite, found from here so that a project other than
# this one can include the file (tests/test_registration does).
set(KIVO_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")
cmake_path(GET KIVO_CMAKE_DIR PARENT_PATH KIVO_RUN_GTEST_SUITE)
set(KIVO_RUN_GTEST_SUITE "${KIVO_RUN_GTEST_SUITE}/scripts/run-gtest-suite")
# The program that watches the machine's real-time deadlines beside a real-device suite
# (tests/CMakeLists.txt builds it there); a run without it watches nothing.
set(KIVO_STALL_WITNESS "${CMAKE_BINARY_DIR}/tests/kivo_stall_witness")

# Where test sources live; each keeps its contents inside the namespace named after it.
set(KIVO_TEST_SOURCE_REGEX "^/(components/[^/]+/tests|platform/tests|app/tests|app/base/context/tests|tests)/.+\\.cpp$")

set(KIVO_TEST_PATHS_DIR "${CMAKE_BINARY_DIR}/kivo_test_paths")

# kivo_test_paths(<target> <NAME> <value> [<NAME> <value>]...)
# Gives the sources of <target> (and, for a library, of what links it) the path <value> as
# `NAME`, a macro of "kivo_test_paths.h" naming a `const char[]`. The values (generator expressions
# allowed) are defined in one generated source of <target>, the only compile that sees them.
function(kivo_test_paths target)
  set(pairs ${ARGN})
  set(definitions "")
  while(pairs)
    list(POP_FRONT pairs name value)
    string(APPEND definitions "extern const char ${name}[] = \"${value}\";\n")
    set_property(GLOBAL APPEND PROPERTY KIVO_TEST_PATH_NAMES ${name})
  endwhile()
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp")
  file(GENERATE OUTPUT "${source}" CONTENT
"// Generated by cmake/build_cost.cmake: the paths of this build that ${target} uses, as
// \"kivo_test_paths.h\" declares them (not included here: its macros spell the qualified names).
namespace kivo::test_paths {

${definitions}
}  // namespace kivo::test_paths
")
  target_sources(${target} PRIVATE "${source}")
  set_source_files_properties("${source}" PROPERTIES
    GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE "${KIVO_TEST_PATHS_DIR}")
  else()
    target_include_directories(${target} PUBLIC "${KIVO_TEST_PATHS_DIR}")
  endif()
endfunction()

# The header that declares every path kivo_test_paths() was given anywhere: names only, so it is
# the same in every clone.
function(kivo_write_test_paths_header)
  get_property(names GLOBAL PROPERTY KIVO_TEST_PATH_NAMES)
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(declarations "")
  set(macros "")
  foreach(name IN LISTS names)
    string(APPEND declarations "extern const char ${name}[];\n")
    string(APPEND macros "#define ${name} ::kivo::test_paths::${name}\n")
  endforeach()
  file(GENERATE OUTPUT "${KIVO_TEST_PATHS_DIR}/kivo_test_paths.h" CONTENT
"// Generated by cmake/build_cost.cmake: paths of this build for the tests and benchmarks, defined
// in a generated source of the target that uses them (see kivo_test_paths()).
#pragma once

namespace kivo::test_paths {

${declarations}
}  // namespace kivo::test_paths

${macros}")
endfunction()

# Test labels, which `make test` selects by (ctest -L / -LE):
#  - the top folder of the test's program: components, platform, app, fuzz, tests (or the folder
#    that KIVO_TEST_FOLDER_LABEL names: tests/engine keeps the engine's, components);
#  - window: the test needs an X display (fixture kivo_xvfb);
#  - real_device: the test needs a private sound server (fixture kivo_pulse or kivo_pipewire).
# The part of the sanitizer tree that a small machine runs is the components, platform and fuzz
# tests that are neither window nor real_device tests (KIVO_PART_TEST_LABELS, excluding
# KIVO_PART_EXCLUDED_LABELS); the target kivo_part_tests builds exactly their programs.
set(KIVO_PART_TEST_LABELS "^(components|platform|fuzz)$")
set(KIVO_PART_EXCLUDED_LABELS "^(window|real_device)$")

# kivo_test_labels(<out> [FIXTURES <fixture>...])
# The labels of a test registered in the current folder that requires the fixtures given.
function(kivo_test_labels out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FIXTURES")
  if(KIVO_TEST_FOLDER_LABEL)
    set(labels ${KIVO_TEST_FOLDER_LABEL})
  else()
    file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REGEX REPLACE "/.*" "" labels "${relative}")
  endif()
  if("kivo_xvfb" IN_LIST arg_FIXTURES)
    list(APPEND labels window)
  endif()
  if("kivo_pulse" IN_LIST arg_FIXTURES OR "kivo_pipewire" IN_LIST arg_FIXTURES)
    list(APPEND labels real_device)
  endif()
  set(${out} ${labels} PARENT_SCOPE)
endfunction()

# kivo_scheduling_properties(<out> [FIXTURES <fixture>...])
# The CTest properties that schedule a test requiring these fixtures, empty for the others: a
# real-device test takes a slot of `realtime` (cmake/sound_servers.cmake), and it and a window test
# get a cost, since CTest starts the costlier tests first. Without one a cold run (no measured costs
# yet) starts them in the order they were registered, the application's window and real-device
# tests last, and those are the longest (up to 160 s under the sanitizers) and take turns in the
# slots of `realtime`: the run ended with a few of them alone on an idle machine.
function(kivo_scheduling_properties out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "FIXTURES")
  set(properties "")
  if(arg_FIXTURES MATCHES "kivo_(pulse|pipewire)")
    set(properties RESOURCE_GROUPS realtime:1 COST 100)
  elseif("kivo_xvfb" IN_LIST arg_FIXTURES)
    set(properties COST 50)
  endif()
  set(${out} "${properties}" PARENT_SCOPE)
endfunction()

# kivo_part_test_program(<target> <label>...)
# Counts <target> among the programs that kivo_part_tests builds when its tests' labels fall in the
# part of the sanitizer tree that a small machine runs.
function(kivo_part_test_program target)
  set(in_part OFF)
  foreach(label IN LISTS ARGN)
    if(label MATCHES "${KIVO_PART_EXCLUDED_LABELS}")
      set_property(GLOBAL APPEND PROPERTY KIVO_WINDOW_OR_DEVICE_TEST_PROGRAMS ${target})
      return()
    endif()
    if(label MATCHES "${KIVO_PART_TEST_LABELS}")
      set(in_part ON)
    endif()
  endforeach()
  if(in_part)
    set_property(GLOBAL APPEND PROPERTY KIVO_PART_TEST_PROGRAMS ${target})
  endif()
endfunction()

# The launcher of the test suites that run niced (kivo_discover_tests).
find_program(KIVO_NICE nice REQUIRED)

# kivo_discover_tests(<target> [DISCOVERY_TIMEOUT <seconds>] [NAME_SUFFIX <suffix>]
#                     [PROPERTIES <name> <value>...])
# Registers the GoogleTest cases of <target> with CTest. With the build-cost measures each test
# suite is one CTest test, "<target>.<suite>", running the suite's cases in one process (a
# sanitized program's start and leak check cost more than most cases); without them each case is
# its own test, as gtest_discover_tests makes it. PROPERTIES reach every test; a value may be a
# list (ENVIRONMENT "A=1;B=2"). Every test also gets the labels kivo_test_labels() gives it.
# NAME_SUFFIX ends every test's name (a second registration of the same target with other
# properties, as for a second sound server: "<target>.<suite><suffix>").
set(KIVO_TEST_PROPERTY_NAMES COST ENVIRONMENT FIXTURES_REQUIRED LABELS RESOURCE_GROUPS RESOURCE_LOCK RUN_SERIAL TIMEOUT)
function(kivo_discover_tests target)
  cmake_parse_arguments(arg "" "DISCOVERY_TIMEOUT;NAME_SUFFIX" "PROPERTIES" ${ARGN})
  # The project's test programs join the process's job threads after their last test.
  if(TARGET kivo_test_process_end)
    target_link_libraries(${target} PRIVATE kivo_test_process_end)
  endif()
  # The fixtures required and the labels given, wherever they stand among PROPERTIES.
  set(fixtures "")
  set(given_labels "")
  set(name "")
  foreach(word IN LISTS arg_PROPERTIES)
    if(word IN_LIST KIVO_TEST_PROPERTY_NAMES)
      set(name "${word}")
    elseif(name STREQUAL "FIXTURES_REQUIRED")
      list(APPEND fixtures "${word}")
    elseif(name STREQUAL "LABELS")
      list(APPEND given_labels "${word}")
    endif()
  endforeach()
  # A real-device test runs on a sound server of its own (cmake/sound_servers.cmake); each of its
  # suites starts through scripts/pulse-test-daemon's `own`. A suite with neither a sound server
  # nor a display keeps no clock's pace and runs niced, so that the real-device and window tests
  # beside it get a processor when they need one. On two pinned processors the release tree's
  # tests took 659 s with two real-device suites failing (a change heard late, a level 0.6 dB
  # off), and 650 s with every test passing when niced.
  set(launcher "")
  set(witness "")
  if(fixtures MATCHES "kivo_(pulse|pipewire)")
    set(launcher "[==[${PROJECT_SOURCE_DIR}/scripts/pulse-test-daemon]==] own ")
    set(witness "--stall-witness [==[${KIVO_STALL_WITNESS}]==] ")
  elseif(NOT "kivo_xvfb" IN_LIST fixtures)
    set(launcher "[==[${KIVO_NICE}]==] -n 10 ")
  endif()
  kivo_scheduling_properties(scheduling FIXTURES ${fixtures})
  list(APPEND arg_PROPERTIES ${scheduling})
  kivo_test_labels(labels FIXTURES ${fixtures})
  list(APPEND labels ${given_labels})
  kivo_part_test_program(${target} ${labels})
  # Set last, the full list replaces any LABELS given before.
  list(APPEND arg_PROPERTIES LABELS ${labels})
  if(NOT KIVO_BUILD_COST_MEASURES)
    set(forwarded "")
    if(arg_DISCOVERY_TIMEOUT)
      list(APPEND forwarded DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
    endif()
    if(arg_NAME_SUFFIX)
      list(APPEND forwarded TEST_SUFFIX ${arg_NAME_SUFFIX})
    endif()
    gtest_discover_tests(${target} ${forwarded} PROPERTIES ${arg_PROPERTIES})
    return()
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 5)
  endif()
  # The values of one property run up to the next property name.
  set(properties "")
  set(values "")
  set(name "")
  foreach(word IN LISTS arg_PROPERTIES ITEMS "")
    if(word IN_LIST KIVO_TEST_PROPERTY_NAMES OR word STREQUAL "")
      if(name)
        string(APPEND properties " ${name} [==[${values}]==]")
      endif()
      set(name "${word}")
      set(values "")
    elseif(NOT name)
      message(FATAL_ERROR "kivo_discover_tests(${target}): \"${word}\" is not a test property this function knows")
    else()
      list(APPEND values "${word}")
    endif()
  endforeach()

  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups")
  # One suite list per target, however often it is registered.
  get_property(listed TARGET ${target} PROPERTY KIVO_SUITES_LISTED)
  if(NOT listed)
    set_property(TARGET ${target} PROPERTY KIVO_SUITES_LISTED TRUE)
    add_custom_command(
      TARGET ${target} POST_BUILD
      BYPRODUCTS "${base}.suites"
      COMMAND "${CMAKE_COMMAND}"
              -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
              -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
              -D "TEST_DISCOVERY_TIMEOUT=${arg_DISCOVERY_TIMEOUT}"
              -D "SUITES_FILE=${base}.suites"
              -P "${KIVO_CMAKE_DIR}/test_groups.cmake"
      VERBATIM)
  endif()
  string(MAKE_C_IDENTIFIER "${arg_NAME_SUFFIX}" suffix_id)
  set(include_file "${base}${suffix_id}.cmake")
  set(suffix "${arg_NAME_SUFFIX}")
  # A program not built (yet) shows as one failing test with the program's labels, so a run that
  # selects by label cannot pass without it.
  # scripts/run-gtest-suite runs a suite and decides its outcome from GoogleTest's result file: the
  # suite is skipped (exit 77) only when every case ran into GTEST_SKIP and none failed, and any
  # failed case fails it.
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS [==[${base}.suites]==])
  file(STRINGS [==[${base}.suites]==] suites)
  set(results [==[${base}.results${suffix_id}]==])
  foreach(suite IN LISTS suites)
    add_test(\"${target}.\${suite}${suffix}\" ${launcher}[==[${KIVO_FIXTURE_PYTHON}]==] [==[${KIVO_RUN_GTEST_SUITE}]==]
             ${witness}\"\${results}/\${suite}.json\" [==[$<TARGET_FILE:${target}>]==] \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"${target}.\${suite}${suffix}\" PROPERTIES
      WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      SKIP_RETURN_CODE 77${properties})
  endforeach()
else()
  add_test(${target}${suffix}_NOT_BUILT ${target}_NOT_BUILT)
  set_tests_properties(${target}${suffix}_NOT_BUILT PROPERTIES LABELS [==[${labels}]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

function(kivo_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kivo_collect_targets("${sub}" sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The C++ sources of <target> in this checkout as absolute paths; with ONLY_TESTS, its test sources.
function(kivo_own_sources target out)
  cmake_parse_arguments(PARSE_ARGV 2 arg "ONLY_TESTS" "" "")
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(found "")
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
    string(FIND "${path}" "${PROJECT_SOURCE_DIR}/" at)
    if(NOT at EQUAL 0)
      continue()
    endif()
    string(LENGTH "${PROJECT_SOURCE_DIR}" root_length)
    string(SUBSTRING "${path}" ${root_length} -1 relative)
    # A stand-in tree below a fixtures folder is compiled for a check's own test (the layer check's
    # kivo_layers_hidden_fixture), never unity-built with the tests.
    if(NOT arg_ONLY_TESTS OR (relative MATCHES "${KIVO_TEST_SOURCE_REGEX}" AND NOT relative MATCHES "/fixtures/"))
      list(APPEND found "${path}")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A family: the folder below the checkout that the first group of this expression names.
set(KIVO_UNITY_FAMILY_REGEX "^(app/[^/]+|components/[^/]+/src/[^/]+|platform/src/[^/]+)/.*")

# Compiles the sources of <target> in batches of SIZE: each batch is a
# generated source that includes its members by relative path; the members stay in the target as
# headers, so they still show in IDEs and a change to one rebuilds its batch. With BY_FAMILY the
# folders are taken in path order, each folder's sources in the order the target lists them, and a
# new batch starts at the next family (KIVO_UNITY_FAMILY_REGEX names it), so that a family's small
# modules share units however the source lists interleave them.
function(kivo_unity_batches target sources)
  cmake_parse_arguments(PARSE_ARGV 2 arg "BY_FAMILY" "SIZE" "")
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_dir "${binary_dir}/${target}_unity")
  set(members "")
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative_source "${PROJECT_SOURCE_DIR}" "${source}")
    set(alone OFF)
    if(relative_source IN_LIST KIVO_UNITY_ALONE)
      set(alone ON)
    endif()
    # A source with compile settings of its own would lose them inside a batch.
    foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
      get_source_file_property(value "${source}" TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(alone ON)
      endif()
    endforeach()
    if(NOT alone)
      list(APPEND members "${source}")
    endif()
  endforeach()
  if(NOT members)
    return()
  endif()
  if(arg_BY_FAMILY)
    set(folders "")
    foreach(member IN LISTS members)
      get_filename_component(member_folder "${member}" DIRECTORY)
      list(APPEND folders "${member_folder}")
    endforeach()
    list(REMOVE_DUPLICATES folders)
    list(SORT folders)
    set(listed "${members}")
    set(members "")
    foreach(folder IN LISTS folders)
      foreach(member IN LISTS listed)
        get_filename_component(member_folder "${member}" DIRECTORY)
        if(member_folder STREQUAL folder)
          list(APPEND members "${member}")
        endif()
      endforeach()
    endforeach()
  endif()
  set(batches "")
  set(content "")
  set(in_batch 0)
  set(folder "")
  foreach(member IN LISTS members ITEMS "")
    get_filename_component(member_folder "${member}" DIRECTORY)
    if(arg_BY_FAMILY AND NOT member STREQUAL "")
      file(RELATIVE_PATH member_folder "${PROJECT_SOURCE_DIR}" "${member_folder}")
      string(REGEX REPLACE "${KIVO_UNITY_FAMILY_REGEX}" "\\1" member_folder "${member_folder}")
    endif()
    if(in_batch GREATER 0 AND (member STREQUAL "" OR in_batch EQUAL arg_SIZE
                               OR (arg_BY_FAMILY AND NOT member_folder STREQUAL folder)))
      list(LENGTH batches index)
      set(batch "${batch_dir}/unity_${index}.cpp")
      file(GENERATE OUTPUT "${batch}" CONTENT
        "// Generated by cmake/build_cost.cmake: one unity-build unit of ${target}.\n${content}")
      list(APPEND batches "${batch}")
      set(content "")
      set(in_batch 0)
    endif()
    if(member STREQUAL "")
      break()
    endif()
    file(RELATIVE_PATH relative "${batch_dir}" "${member}")
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    set(folder "${member_folder}")
  endforeach()
  set_source_files_properties(${members} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  set_source_files_properties(${batches} TARGET_DIRECTORY ${target} PROPERTIES GENERATED ON)
  target_sources(${target} PRIVATE ${batches})
endfunction()

function(kivo_apply_build_cost_settings)
  kivo_write_test_paths_header()
  kivo_collect_targets("${PROJECT_SOURCE_DIR}" targets)

  # The namespace check runs before anything that compiles a test source.
  set(checked "")
  set(checked_targets "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      kivo_own_sources(${target} sources ONLY_TESTS)
      if(sources)
        list(APPEND checked ${sources})
        list(APPEND checked_targets ${target})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES checked)
  list(SORT checked)
  set(list_file "${CMAKE_BINARY_DIR}/test_namespaces.list")
  set(stamp "${CMAKE_BINARY_DIR}/test_namespaces.stamp")
  list(JOIN checked "\n" listing)
  file(GENERATE OUTPUT "${list_file}" CONTENT "${listing}\n")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${KIVO_FIXTURE_PYTHON}" "${PROJECT_SOURCE_DIR}/scripts/check-test-namespaces"
            --list "${list_file}" --stamp "${stamp}"
    DEPENDS "${PROJECT_SOURCE_DIR}/scripts/check-test-namespaces" "${list_file}" ${checked}
    COMMENT "Checking that every test source keeps to the namespace named after it"
    VERBATIM)
  add_custom_target(kivo_test_namespaces DEPENDS "${stamp}")
  foreach(target IN LISTS checked_targets)
    add_dependencies(${target} kivo_test_namespaces)
  endforeach()

  # The programs of the sanitizer tree's part that a small machine runs (see KIVO_PART_TEST_LABELS).
  get_property(part_programs GLOBAL PROPERTY KIVO_PART_TEST_PROGRAMS)
  add_custom_target(kivo_part_tests)
  if(part_programs)
    add_dependencies(kivo_part_tests ${part_programs})
  endif()
  # Under the sanitizers those of them that hold no window or real-device test compile their own
  # code at -O0 (kivo_build_flags reads the property): a test batch took 55 % less CPU than at
  # -O1, most of the part's build on a small machine, and their tests have no deadline to keep.
  if(KIVO_BUILD_COST_MEASURES AND part_programs)
    get_property(window_or_device GLOBAL PROPERTY KIVO_WINDOW_OR_DEVICE_TEST_PROGRAMS)
    list(REMOVE_DUPLICATES part_programs)
    if(window_or_device)
      list(REMOVE_ITEM part_programs ${window_or_device})
    endif()
    set_property(TARGET ${part_programs} PROPERTY KIVO_UNOPTIMISED_TEST_CODE ON)
  endif()

  # A test program that CTest runs directly (add_test(... COMMAND <program>)) starts through
  # scripts/xvfb-test-display's `own`: when the test's environment names a test display file
  # (KIVO_TEST_DISPLAY_FILE), as every window and page test's does, the program gets an X display
  # and window manager of its own for its run, so window tests need not take turns on one display;
  # and then through scripts/pulse-test-daemon's `own`, which does the same with a sound server
  # when the environment names one of the fixtures' (PULSE_SERVER).
  # CMake 3.25 prefixes add_test's commands with a target's CROSSCOMPILING_EMULATOR whether or not
  # it cross-compiles; that is its only launcher for tests.
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$")
      set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
        "${PROJECT_SOURCE_DIR}/scripts/xvfb-test-display;own;${PROJECT_SOURCE_DIR}/scripts/pulse-test-daemon;own")
    endif()
  endforeach()

  if(NOT KIVO_BUILD_COST_MEASURES)
    return()
  endif()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
    if(target MATCHES "_tests$")
      # A test program's own code is not optimised: the libraries under test keep -O2 (an inline
      # function that a test instantiates too may come from either; -O0 and -O2 compute the same
      # floats, as neither reorders them nor contracts them on the baseline processor), and a test
      # batch compiled at -O0 took 22 to 30 % less CPU than at -O1 (26 to 29 % less at -O1 than at
      # -O2). The real-device tests keep their deadlines: the sanitizer tree runs them with all
      # of their code instrumented, which is slower still. GCC 12 leaves may-be-uninitialized off
      # here as under the sanitizers; the libraries keep the warning.
      target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-O0;-Wno-maybe-uninitialized>")
      kivo_own_sources(${target} test_sources ONLY_TESTS)
      kivo_unity_batches(${target} "${test_sources}" SIZE ${KIVO_TEST_UNITY_BATCH_SIZE})
    elseif(type STREQUAL "STATIC_LIBRARY")
      kivo_own_sources(${target} library_sources)
      kivo_unity_batches(${target} "${library_sources}" BY_FAMILY SIZE ${KIVO_UNITY_BATCH_SIZE})
    endif()
  endforeach()
endfunction()
