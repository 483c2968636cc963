/*
 * Shuts down audio by dropping the pending monitor, then releasing capture before stopping both
 * outputs; each lock is freed before the next is taken, and empty slots are skipped.
 */
#include "rvc-audio/realtime_streams.h"

namespace kivo::audio {

void stop_audio_streams(RealtimeState& state) {
  state.pending_monitor.reset();
  {
    auto capture = state.capture.lock();
    if (capture->has_value()) release_capture_stream(**capture);
  }
  {
    auto primary = state.primary_output.lock();
    if (primary->has_value()) stop_playback_output(**primary);
  }
  {
    auto monitor = state.monitor_output.lock();
    if (monitor->has_value()) stop_playback_output(**monitor);
  }
  state.log.log(spdlog::level::info, "Audio streams stopped");
}

}  // namespace kivo::audio
