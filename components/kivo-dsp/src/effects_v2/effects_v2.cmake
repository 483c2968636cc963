# The second-generation effects;
# included from the component's CMakeLists, so paths are spelled from this file's own folder.
target_sources(kivo_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/true_peak_limiter/true_peak_limiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opto_compressor/opto_compressor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gate_v2/gate_v2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deesser_v2/deesser_v2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parametric_eq/parametric_eq.cpp
  ${CMAKE_CURRENT_LIST_DIR}/leveler/leveler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loudness_normalizer/loudness_normalizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vocoder_v2/vocoder_bands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vocoder_v2/vocoder_v2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cross_synth/cross_synth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cross_synth/cross_synth_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reverb_ir_v2/zero_latency_convolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reverb_ir_v2/impulse_response.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reverb_ir_v2/reverb_ir_v2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/saturator/saturator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/granular_v2/granular_v2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/whisper_v2/whisper_v2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pitch_v2/pitch_v2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autotune_v2/autotune_v2.cpp
  ${CMAKE_CURRENT_LIST_DIR}/robot_v2/robot_v2.cpp
)

set(_kivo_v2_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests/effects_v2)
list(APPEND KIVO_DSP_EFFECT_TESTS
  ${_kivo_v2_tests}/v2_family_test.cpp
  ${_kivo_v2_tests}/f0_tracker_test.cpp
  ${_kivo_v2_tests}/true_peak_limiter_test.cpp
  ${_kivo_v2_tests}/dynamics_v2_test.cpp
  ${_kivo_v2_tests}/tone_v2_test.cpp
  ${_kivo_v2_tests}/vocoder_v2_test.cpp
  ${_kivo_v2_tests}/cross_synth_test.cpp
  ${_kivo_v2_tests}/reverb_ir_v2_test.cpp
  ${_kivo_v2_tests}/texture_v2_test.cpp
  ${_kivo_v2_tests}/music_notes_test.cpp
  ${_kivo_v2_tests}/psola_shifter_test.cpp
  ${_kivo_v2_tests}/pitch_v2_test.cpp
  ${_kivo_v2_tests}/autotune_v2_test.cpp
  ${_kivo_v2_tests}/robot_v2_test.cpp
)
unset(_kivo_v2_tests)
