# The effect parameter checks, normalisation and descriptors, the legacy preset controls and the
# loudness measurement; included from effects/effects.cmake.
target_sources(kivo_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/params/param_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/params/param_descriptors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preset/legacy_controls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loudness/loudness.cpp
)

set(_kivo_factory_params_tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
list(APPEND KIVO_DSP_EFFECT_TESTS
  ${_kivo_factory_params_tests}/param_check_test.cpp
  ${_kivo_factory_params_tests}/param_descriptors_test.cpp
  ${_kivo_factory_params_tests}/legacy_controls_test.cpp
  ${_kivo_factory_params_tests}/loudness_test.cpp
  ${_kivo_factory_params_tests}/effect_factory_test.cpp
)
unset(_kivo_factory_params_tests)

# libebur128 serves the loudness tests as an oracle only; the library itself does not use it.
pkg_check_modules(KIVO_EBUR128 REQUIRED IMPORTED_TARGET libebur128)
# The test executable is declared after this file runs, so the link waits for the end of the folder.
cmake_language(DEFER CALL target_link_libraries kivo_dsp_tests PRIVATE PkgConfig::KIVO_EBUR128)
