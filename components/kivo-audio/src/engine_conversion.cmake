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
