# Carrier recordings: registry, WAV reader, resampler and manifest; included from the component's
# CMakeLists, so paths are spelled from this file's own folder.
target_sources(kivo_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/carrier_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wav_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/carrier_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
)

set(_kivo_assets_tests ${CMAKE_CURRENT_LIST_DIR}/../../../tests/sources)
list(APPEND KIVO_DSP_EFFECT_TESTS
  ${_kivo_assets_tests}/carrier_assets_test.cpp
  ${_kivo_assets_tests}/carrier_manifest_test.cpp
)
unset(_kivo_assets_tests)
