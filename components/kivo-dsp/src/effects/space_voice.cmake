# The reverbs, the vocoder, the robotifier, the whisper and the granular freeze; included from
# effects.cmake.
target_sources(kivo_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/reverb/reverb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reverb_fdn/reverb_fdn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reverb_ir/reverb_ir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vocoder/vocoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/robotifier/robotifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/whisper/whisper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/granular/granular.cpp
)

set(_kivo_space_voice_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests/effects)
list(APPEND KIVO_DSP_EFFECT_TESTS
  ${_kivo_space_voice_tests}/reverb_test.cpp
  ${_kivo_space_voice_tests}/reverb_fdn_test.cpp
  ${_kivo_space_voice_tests}/reverb_ir_test.cpp
  ${_kivo_space_voice_tests}/vocoder_test.cpp
  ${_kivo_space_voice_tests}/robotifier_test.cpp
  ${_kivo_space_voice_tests}/whisper_test.cpp
  ${_kivo_space_voice_tests}/granular_test.cpp
)
unset(_kivo_space_voice_tests)
