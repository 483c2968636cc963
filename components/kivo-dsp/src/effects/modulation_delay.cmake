# The modulation, delay and stereo-settings effects and the pieces they share (LFO, fractional
# delay read, live-edit tables, echo tap); included from effects.cmake.
target_sources(kivo_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/chorus/chorus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flanger/flanger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/phaser/phaser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tremolo/tremolo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stereo_widener/stereo_widener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delay/delay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ducking_echo/ducking_echo.cpp
)

set(_kivo_modulation_delay_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests/effects)
list(APPEND KIVO_DSP_EFFECT_TESTS
  ${_kivo_modulation_delay_tests}/modulation_test.cpp
  ${_kivo_modulation_delay_tests}/chorus_test.cpp
  ${_kivo_modulation_delay_tests}/flanger_test.cpp
  ${_kivo_modulation_delay_tests}/phaser_test.cpp
  ${_kivo_modulation_delay_tests}/tremolo_test.cpp
  ${_kivo_modulation_delay_tests}/stereo_widener_test.cpp
  ${_kivo_modulation_delay_tests}/delay_test.cpp
  ${_kivo_modulation_delay_tests}/ducking_echo_test.cpp
)
unset(_kivo_modulation_delay_tests)
