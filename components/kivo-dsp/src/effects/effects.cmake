# The first-generation effects and the FFT they share. The component's CMakeLists
# includes this file, so paths are spelled from this file's own folder.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)

target_sources(kivo_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../fft/real_fft.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../fft/polar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gain/gain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/limiter/limiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agc/agc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/noise_gate/noise_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/formant_shift/formant_shift.cpp
)
target_link_libraries(kivo_dsp PRIVATE PkgConfig::KISSFFT)
# The polar conversions vectorise only when a comparison may not trap and sqrt need not set errno;
# neither changes a result (the library never reads floating-point flags or errno).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../fft/polar.cpp
  TARGET_DIRECTORY kivo_dsp PROPERTIES COMPILE_OPTIONS "-fno-trapping-math;-fno-math-errno")

set(_kivo_effect_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests/effects)
list(APPEND KIVO_DSP_EFFECT_TESTS
  ${_kivo_effect_tests}/real_fft_test.cpp
  ${_kivo_effect_tests}/polar_test.cpp
  ${_kivo_effect_tests}/effect_params_test.cpp
  ${_kivo_effect_tests}/gain_test.cpp
  ${_kivo_effect_tests}/limiter_test.cpp
  ${_kivo_effect_tests}/agc_test.cpp
  ${_kivo_effect_tests}/input_level_agc_test.cpp
  ${_kivo_effect_tests}/noise_gate_test.cpp
  ${_kivo_effect_tests}/formant_shift_test.cpp
  ${_kivo_effect_tests}/effect_conformance_test.cpp
)
unset(_kivo_effect_tests)
include(${CMAKE_CURRENT_LIST_DIR}/modulation_delay.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/dynamics_filters.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/pitch_shifters.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/pitch_correction.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/space_voice.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../factory_params.cmake)
