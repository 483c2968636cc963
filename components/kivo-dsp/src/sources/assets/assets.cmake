# Carrier recordings: registry, WAV reader, resampler, manifest and loop-section check; included
# from the component's CMakeLists, so paths are spelled from this file's own folder.
target_sources(kivo_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/carrier_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wav_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/carrier_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/carrier_sections.cpp
)

set(_kivo_assets_tests ${CMAKE_CURRENT_LIST_DIR}/../../../tests/sources)
list(APPEND KIVO_DSP_EFFECT_TESTS
  ${_kivo_assets_tests}/carrier_assets_test.cpp
  ${_kivo_assets_tests}/carrier_manifest_test.cpp
)
unset(_kivo_assets_tests)

# A preset library root with two carriers, written by python at build time for the end-to-end test.
set(KIVO_DSP_PRESET_LIBRARY "${CMAKE_CURRENT_BINARY_DIR}/fixtures/preset-library")
set(_kivo_library_script "${CMAKE_CURRENT_LIST_DIR}/../../../tests/fixtures/make_preset_library.py")
add_custom_command(
  OUTPUT "${KIVO_DSP_PRESET_LIBRARY}/assets/carriers/manifest.json"
  COMMAND "${KIVO_FIXTURE_PYTHON}" "${_kivo_library_script}" "${KIVO_DSP_PRESET_LIBRARY}"
  DEPENDS "${_kivo_library_script}"
  COMMENT "Generating the preset library root of the carrier tests"
  VERBATIM)
add_custom_target(kivo_dsp_preset_library DEPENDS "${KIVO_DSP_PRESET_LIBRARY}/assets/carriers/manifest.json")
unset(_kivo_library_script)
list(APPEND KIVO_DSP_EFFECT_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../../tests/sources/carrier_library_test.cpp)
# The test executable is declared after this file runs, so this waits for the end of the folder;
# the component's CMakeLists hands the tests KIVO_DSP_PRESET_LIBRARY.
cmake_language(DEFER CALL add_dependencies kivo_dsp_tests kivo_dsp_preset_library)
