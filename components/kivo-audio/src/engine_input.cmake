# Input preprocessing and the real-time processing state.
pkg_check_modules(WEBRTC_APM REQUIRED IMPORTED_TARGET webrtc-audio-processing)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)

target_sources(kivo_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/preprocess/preprocessing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preprocess/speex_stages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preprocess/webrtc_noise_suppression.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/realtime_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/chain_slot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/realtime_state.cpp
)
target_link_libraries(kivo_audio PUBLIC kivo::dsp PRIVATE PkgConfig::WEBRTC_APM PkgConfig::SPEEXDSP)

target_sources(kivo_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../tests/chain_slot_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/preprocessing_test.cpp
)
