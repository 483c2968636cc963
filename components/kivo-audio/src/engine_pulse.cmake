# The effects voice end to end: a stand-in for the live session's audio-passthrough loop, signal
# players and recorders for real devices, the tests that drive them (on the virtual host and on the
# private PulseAudio server of scripts/pulse-test-daemon) and, for the benchmarks, the same pieces.
add_library(kivo_audio_test_driver STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../tests/support/passthrough_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/support/signal_io.cpp
)
add_library(kivo::audio_test_driver ALIAS kivo_audio_test_driver)
target_include_directories(kivo_audio_test_driver PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../tests)
target_link_libraries(kivo_audio_test_driver PUBLIC kivo::audio kivo::platform PRIVATE kivo::build_flags)

target_sources(kivo_audio_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/passthrough_driver_test.cpp)
target_link_libraries(kivo_audio_tests PRIVATE kivo::audio_test_driver)

target_sources(kivo_audio_pulse_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_engine_test.cpp)
# The loop when its microphone goes away on the same server: it gives up, never recording the virtual microphone.
target_sources(kivo_audio_pulse_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_lost_microphone_test.cpp)
target_link_libraries(kivo_audio_pulse_tests PRIVATE kivo::audio_test_driver)

# A live chain of second-generation effects on the same server; libebur128 measures its true peak.
pkg_check_modules(KIVO_AUDIO_EBUR128 REQUIRED IMPORTED_TARGET libebur128)
target_sources(kivo_audio_pulse_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_v2_chain_test.cpp)
target_link_libraries(kivo_audio_pulse_tests PRIVATE PkgConfig::KIVO_AUDIO_EBUR128)

# Both vocoders with their built-in carrier on the same server.
target_sources(kivo_audio_pulse_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_vocoders_test.cpp)
target_sources(kivo_audio_pulse_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_pitch_v2_test.cpp)
# The zero-latency convolution reverb on the same server; its tail is measured as the reverb
# tests of the effects measure theirs.
target_sources(kivo_audio_pulse_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_space_reverb_test.cpp)
target_include_directories(kivo_audio_pulse_tests PRIVATE ${PROJECT_SOURCE_DIR}/components/kivo-dsp/tests)
# Stereo output through a live chain's stereo stage, both channels of the cable recorded.
target_sources(kivo_audio_pulse_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_stereo_stage_test.cpp)
# An ambient scene installed on the primary output through its command ring, ducked by the voice.
target_sources(kivo_audio_pulse_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_scene_test.cpp)
# The sound sources (song, loop player) as live chains on the same server.
target_sources(kivo_audio_pulse_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_sources_test.cpp)
# A graph preset file compiled and swapped into the live chain on the same server.
target_sources(kivo_audio_pulse_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_graph_compile_test.cpp)
kivo_test_paths(kivo_audio_pulse_tests KIVO_GRAPH_FIXTURE_DIR "${PROJECT_SOURCE_DIR}/tests/fixtures/graphs")
# Live edits pushed while a compiled graph plays through the passthrough driver, on the same server.
target_sources(kivo_audio_pulse_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_daze_edits_test.cpp)
