#pragma once
// What ends a run of the live session from outside besides a stop: the sound server going away
// (a restart, a crash, an update) and the primary output (the virtual cable) being removed.
//
//   StreamLossWatch watch(host);          // before the streams open: a loss meanwhile counts
//   ... open the streams ...
//   watch.watch_primary(engine);          // the primary output's error cell, when one opened
//   if (auto end = watch.poll()) ...      // every loop iteration: two atomic loads
//
// The streams never follow a lost device elsewhere (the host keeps them on their device), so a
// lost primary output is a route lost, not a move. A server loss wins over the errors it causes.
//
// Threads: the audio-passthrough thread; nothing here locks, allocates or waits after construction.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/live/voice_session/audio_session.h"
#include "platform/audio_device.h"
#include "rvc-audio/realtime_state.h"

namespace kivo::app {

class StreamLossWatch {
 public:
  explicit StreamLossWatch(const std::shared_ptr<platform::audio::AudioHost>& host);

  // Takes the primary output's error cell; none opened: only the server is watched.
  void watch_primary(audio::RealtimeState& engine);

  // kServerLost once the host's server dropped a connection after this watch began;
  // kPrimaryOutputLost once the running primary output failed; otherwise none.
  std::optional<LoopEnd> poll() const noexcept;

 private:
  std::shared_ptr<const std::atomic<std::uint64_t>> losses_;
  std::uint64_t losses_at_start_ = 0;
  std::shared_ptr<std::atomic<bool>> primary_error_;
};

}  // namespace kivo::app
