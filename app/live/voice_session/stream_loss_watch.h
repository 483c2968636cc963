#pragma once
// What ends a run of the live session from outside besides a stop: the sound server going away
// (a restart, a crash, an update).
//
//   StreamLossWatch watch(host);          // before the streams open: a loss meanwhile counts
//   ... open the streams ...
//   if (auto end = watch.poll()) ...      // every loop iteration: one atomic load
//
// A stream's own error is not watched: a playback stream reported one while the session replaced
// its streams, with its device still there. The streams never follow a lost device elsewhere (the
// host keeps them on their device), so a removed cable takes the voice to no other device.
//
// Threads: the audio-passthrough thread; nothing here locks, allocates or waits after construction.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/live/voice_session/audio_session.h"
#include "platform/audio_device.h"

namespace kivo::app {

class StreamLossWatch {
 public:
  explicit StreamLossWatch(const std::shared_ptr<platform::audio::AudioHost>& host);

  // kServerLost once the host's server dropped a connection after this watch began; otherwise
  // none.
  std::optional<LoopEnd> poll() const noexcept;

 private:
  std::shared_ptr<const std::atomic<std::uint64_t>> losses_;
  std::uint64_t losses_at_start_ = 0;
};

}  // namespace kivo::app
