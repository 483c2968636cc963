# The engine's streams, capture liveness, the output writers, the per-block output step, the
# monitor route and the statistics snapshot.
target_sources(kivo_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/realtime/realtime_streams.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/capture_liveness.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/output_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/voice_handover.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/realtime_stereo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/output_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/monitor_opener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/realtime/audio_stats.cpp
)

target_sources(kivo_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../tests/realtime_streams_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/capture_liveness_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/output_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/output_block_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/monitor_opener_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/audio_stats_test.cpp
)
