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
