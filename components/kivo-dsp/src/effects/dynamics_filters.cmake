# The level, filter and distortion effects and the filter sections they share; included from
# effects.cmake.
target_sources(kivo_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/compressor/compressor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clipper/clipper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/biquad/biquad.cpp
  ${CMAKE_CURRENT_LIST_DIR}/equalizer/equalizer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/telephone/telephone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deesser/deesser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wah_wah/wah_wah.cpp
  ${CMAKE_CURRENT_LIST_DIR}/distortion/distortion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bitcrusher/bitcrusher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resonator/resonator.cpp
)

set(_kivo_dynamics_filters_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests/effects)
list(APPEND KIVO_DSP_EFFECT_TESTS
  ${_kivo_dynamics_filters_tests}/dynamics_filters_contracts_test.cpp
  ${_kivo_dynamics_filters_tests}/compressor_test.cpp
  ${_kivo_dynamics_filters_tests}/clipper_test.cpp
  ${_kivo_dynamics_filters_tests}/biquad_test.cpp
  ${_kivo_dynamics_filters_tests}/equalizer_test.cpp
  ${_kivo_dynamics_filters_tests}/telephone_test.cpp
  ${_kivo_dynamics_filters_tests}/deesser_test.cpp
  ${_kivo_dynamics_filters_tests}/wah_wah_test.cpp
  ${_kivo_dynamics_filters_tests}/distortion_test.cpp
  ${_kivo_dynamics_filters_tests}/bitcrusher_test.cpp
  ${_kivo_dynamics_filters_tests}/resonator_test.cpp
)
unset(_kivo_dynamics_filters_tests)

# The component's own headers, for in-tree benchmarks that construct these effects directly.
add_library(kivo_dsp_private_headers INTERFACE)
add_library(kivo::dsp_private_headers ALIAS kivo_dsp_private_headers)
target_include_directories(kivo_dsp_private_headers INTERFACE ${CMAKE_CURRENT_LIST_DIR}/..)
