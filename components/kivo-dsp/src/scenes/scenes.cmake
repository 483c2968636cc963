# Background scenes: the built-in catalogue, the renderer and the procedural beds; included from
# the component's CMakeLists, so paths are spelled from this file's own folder.
target_sources(kivo_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/procedural_beds.cpp
)

set(_kivo_scenes_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests/scenes)
list(APPEND KIVO_DSP_EFFECT_TESTS
  ${_kivo_scenes_tests}/scene_catalogue_test.cpp
  ${_kivo_scenes_tests}/scene_renderer_test.cpp
  ${_kivo_scenes_tests}/procedural_beds_test.cpp
)
unset(_kivo_scenes_tests)
