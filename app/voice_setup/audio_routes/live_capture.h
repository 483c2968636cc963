#pragma once
// The microphone the live voice captures, as the live session publishes it, for whoever must take
// the same microphone while the voice is paused: a Studio recording, and the session started again
// after one.
//
//   if (auto live = *hold(*state.live_capture)) open(live->device);   // none: no live capture runs
//
// The session writes the record when its capture stream opens, reopens and ends, never per block;
// any other thread reads it under its lock. The stored route may name another device by then
// (`set_audio_devices` and `update_settings` store a route without reopening a running capture).

#include <memory>
#include <optional>
#include <string>

#include "kivo-base/audio_device.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

struct LiveCapture {
  // The route input the session was started with: none for the system's default input.
  std::optional<std::string> requested;
  // The device its capture stream opened.
  base::audio::AudioDevice device;
};

using LiveCaptureCell = std::shared_ptr<base::PoisonMutex<std::optional<LiveCapture>>>;

}  // namespace kivo::app
