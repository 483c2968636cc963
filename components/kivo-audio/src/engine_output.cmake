# Resampling, the output stage, output latency targets, the jitter buffer and drift correction.
target_sources(kivo_audio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/resample/rational_resampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resample/resample.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resample/sinc_resampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/output_stage/output_stage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jitter/drift.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jitter/output_jitter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jitter/output_latency.cpp
)

target_sources(kivo_audio_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../tests/resampler_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/output_stage_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../tests/drift_test.cpp
)
