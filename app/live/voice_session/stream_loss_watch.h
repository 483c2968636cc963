#pragma once
// What ends a run of the live session from outside besides a stop: the sound server going away
// (a restart, a crash, an update), and the primary output's device (the virtual cable) leaving the
// server.
//
//   StreamLossWatch watch(host);          // before the streams open: a loss meanwhile counts
//   ... open the streams ...
//   watch.watch_primary(engine);          // follows the primary output's device, when one opened
//   if (auto end = watch.poll()) ...      // every loop iteration: a few atomic loads
//
// The cable's loss is the server's own word that the device left (platform::audio::DevicePresence), never a
// stream's error: a playback stream reported one while the session replaced its streams, with its
// device still there. The streams never follow a lost device elsewhere (the host keeps them on
// their device), so a removed cable takes the voice to no other device.
//
// Threads: the audio-passthrough thread; `poll` locks, allocates and waits for nothing.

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

  // Follows the device of the primary output, when one opened; asks the server once (not for
  // the loop).
  void watch_primary(audio::RealtimeState& engine);

  // kServerLost once the host's server dropped a connection after this watch began (a server
  // loss wins over the device departures it may cause); kPrimaryOutputLost once the followed
  // device has left the server or is no longer listed; otherwise none.
  std::optional<LoopEnd> poll() const noexcept;

 private:
  std::shared_ptr<platform::audio::AudioHost> host_;
  std::shared_ptr<const std::atomic<std::uint64_t>> losses_;
  std::uint64_t losses_at_start_ = 0;
  std::unique_ptr<platform::audio::DevicePresence> primary_;
};

}  // namespace kivo::app
