#pragma once
// What ends a run of the live session from outside besides a stop: the sound server going away
// (a restart, a crash, an update), and the primary output's device (the virtual cable) leaving the
// server.
//
//   StreamLossWatch watch(host);          // before the streams open: a loss meanwhile counts
//   watch.watch_primary(name);            // the primary output's device, before its stream opens
//   ... open the streams ...              // (forget_primary when the session opened without it)
//   if (auto end = watch.poll()) ...      // every loop iteration: a few atomic loads
//
// The cable's loss is the server's own word that the device left (base::audio::DevicePresence),
// never a stream's error: a playback stream reported one while the session replaced its streams,
// with its device still there. The streams never follow a lost device elsewhere (the host keeps them on
// their device), so a removed cable takes the voice to no other device.
//
// Threads: the audio-passthrough thread; `poll` locks, allocates and waits for nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/live/voice_session/audio_session.h"
#include "kivo-base/audio_device.h"

namespace kivo::app {

class StreamLossWatch {
 public:
  explicit StreamLossWatch(const std::shared_ptr<base::audio::AudioHost>& host);

  // Follows the render devices named `name` (the primary output's); waits for the server's
  // first answer, so not for the loop. A host that announces no devices follows none.
  void watch_primary(const std::string& name);
  // The session runs without its primary output after all: nothing of it is followed.
  void forget_primary() noexcept;

  // kServerLost once the host's server dropped a connection after this watch began (a server
  // loss wins over the device departures it may cause); kPrimaryOutputLost once the followed
  // device has left the server or is no longer listed; otherwise none.
  std::optional<LoopEnd> poll() const noexcept;

 private:
  std::shared_ptr<base::audio::AudioHost> host_;
  std::shared_ptr<const std::atomic<std::uint64_t>> losses_;
  std::uint64_t losses_at_start_ = 0;
  std::unique_ptr<base::audio::DevicePresence> primary_;
};

}  // namespace kivo::app
