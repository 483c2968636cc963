# The conversion path: conversion windows, the SOLA crossfade, the RVC and fast-voice block routes,
# the silence gate and the engine's view of the worker, the bridge and the fast-voice slot.
target_sources(kivo_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/conversion/conversion_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversion/conversion_window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversion/crossfade.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversion/silence_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversion/rvc_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversion/fast_voice_block.cpp
)

target_sources(kivo_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../tests/conversion_window_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/crossfade_test.cpp
)
target_sources(kivo_audio_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/rvc_block_test.cpp)

# The RVC voice end to end on the private PulseAudio server, with a worker converting in process
# through ONNX Runtime (its own program, so that the runtime's leak suppression stays with it).
add_executable(kivo_audio_conversion_pulse_tests
  ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_conversion_test.cpp)
target_link_libraries(kivo_audio_conversion_pulse_tests PRIVATE kivo::audio_test_driver kivo::core
  kivo::core_test_models GTest::gtest_main GTest::gmock)
kivo_discover_tests(kivo_audio_conversion_pulse_tests DISCOVERY_TIMEOUT 60
  PROPERTIES FIXTURES_REQUIRED kivo_pulse
  ENVIRONMENT "PULSE_SERVER=unix:${KIVO_PULSE_TEST_DIR}/native")

# A fast voice end to end on the private PulseAudio server, with a generated Beatrice bundle.
add_executable(kivo_audio_fast_voice_pulse_tests
  ${CMAKE_CURRENT_LIST_DIR}/../tests/pulse_fast_voice_test.cpp)
target_link_libraries(kivo_audio_fast_voice_pulse_tests PRIVATE kivo::audio_test_driver kivo::beatrice
  kivo::beatrice_test_models GTest::gtest_main GTest::gmock)
kivo_discover_tests(kivo_audio_fast_voice_pulse_tests DISCOVERY_TIMEOUT 60
  PROPERTIES FIXTURES_REQUIRED kivo_pulse
  ENVIRONMENT "PULSE_SERVER=unix:${KIVO_PULSE_TEST_DIR}/native")
