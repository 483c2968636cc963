# The sound sources of voice graphs: the factory, the synth, the loop player and the song source;
# included from the component's CMakeLists, so paths are spelled from this file's own folder.
target_sources(kivo_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/source_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/synth/synth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop_player/loop_player.cpp
  ${CMAKE_CURRENT_LIST_DIR}/song/source/song_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/song/source/song_voices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/song/source/song_performance.cpp
)

set(_kivo_source_tests ${CMAKE_CURRENT_LIST_DIR}/../../tests/sources)
list(APPEND KIVO_DSP_EFFECT_TESTS
  ${_kivo_source_tests}/source_factory_test.cpp
  ${_kivo_source_tests}/synth_source_test.cpp
  ${_kivo_source_tests}/loop_player_test.cpp
  ${_kivo_source_tests}/song_source_test.cpp
  ${_kivo_source_tests}/song_voices_test.cpp
)
unset(_kivo_source_tests)
