#pragma once
// AudioRouting: the audio routes' shared state, one per application run, which the application
// builder makes and manages. The commands that start, stop or re-route the engine, list or open
// devices, record or play sounds bind to it; the live voice is handed it at set-up and keeps it for
// the audio-passthrough thread it starts.
//
//   auto routing = kivo::app::AudioRouting::create(clock);   // the PulseAudio host
//   std::lock_guard command(routing->audio_command_lock);
//   auto gate = routing->audio_route_gate->try_begin(AudioRouteOperation::kSetDevices);
//
// Each lock guards only its own member; the command lock is taken before the route gate. Members
// are never replaced as a whole.

#include <memory>
#include <mutex>
#include <optional>

#include "app/voice_setup/audio_routes/audio_route_gate.h"
#include "app/voice_setup/audio_routes/live_capture.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

struct AudioRouting {
  // `clock` (which must outlive the routing) times the route gate; `audio_host` is where devices
  // are listed and opened (null: the PulseAudio host).
  static std::shared_ptr<AudioRouting> create(const base::Clock& clock,
                                              std::shared_ptr<base::audio::AudioHost> audio_host = nullptr);

  AudioRouting(const base::Clock& clock, std::shared_ptr<base::audio::AudioHost> audio_host);
  AudioRouting(const AudioRouting&) = delete;
  AudioRouting& operator=(const AudioRouting&) = delete;

  // Serialises the commands that start, stop or re-route the engine; taken before the route gate.
  std::mutex audio_command_lock;
  std::shared_ptr<AudioRouteGate> audio_route_gate;
  base::PoisonMutex<std::shared_ptr<base::audio::AudioHost>> audio_host;
  // The microphone the live session's capture has open; none while no live capture runs.
  LiveCaptureCell live_capture = std::make_shared<base::PoisonMutex<std::optional<LiveCapture>>>();
};

}  // namespace kivo::app
