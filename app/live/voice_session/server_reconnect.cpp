#include "app/live/voice_session/server_reconnect.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/devices/device_routes/audio_route.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

auto reconnect_log() { return base::logger("app.voice_session"); }

constexpr std::chrono::milliseconds kServerPoll{200};
constexpr std::chrono::seconds kDeviceWait{10};

void emit_event(const EventSink& events, std::string name, base::json::Value payload) {
  if (events) events(std::move(name), std::move(payload));
}

bool is_stopping(const SessionHandles& handles, std::stop_token stop) {
  return stop.stop_requested() || handles.stop_requested->load();
}

// The devices the session names are listed (a device it leaves to the server counts as there).
bool lists_session_devices(const std::vector<base::audio::AudioDevice>& devices, const SessionSettings& settings) {
  const bool wants_cable = settings.output_device && settings.virtual_cable_provider;
  bool input = !settings.input_device;
  bool output = !wants_cable;
  for (const base::audio::AudioDevice& device : devices) {
    auto name = device.name();
    if (!name) continue;
    if (device.is_capture() && settings.input_device && *name == *settings.input_device) input = true;
    if (!device.is_capture() && wants_cable && *name == *settings.output_device) output = true;
  }
  return input && output;
}

// Waits until the server answers and lists the session's devices (or kDeviceWait has passed since
// it answered); false when a stop came first.
bool wait_for_server(const SessionHandles& handles, const SessionSettings& settings, const base::Clock& clock,
                     std::stop_token stop) {
  std::optional<base::Clock::MonotonicTime> answered_at;
  while (!is_stopping(handles, stop)) {
    const auto now = clock.now_monotonic();
    if (auto devices = handles.host->devices()) {
      if (!answered_at) {
        answered_at = now;
        reconnect_log()->info("The sound server answers again; waiting for the session's devices");
      }
      if (lists_session_devices(*devices, settings) || now - *answered_at >= kDeviceWait) return true;
    }
    if (!base::sleep_until(clock, now + kServerPoll, stop)) return false;
  }
  return false;
}

void end_session(const SessionHandles& handles, const EventSink& events) {
  handles.primary_output_degraded->store(false, std::memory_order_relaxed);
  handles.audio_running->exchange(false);
  emit_event(events, "control-state-changed", base::json::Value());
}

// The server's word on a primary output whose device left: kServerLost when the server does not
// answer (it went, and took the device with it), kPrimaryOutputBack when it lists the device again
// (gone and back before this asked), kPrimaryOutputLost otherwise.
LoopEnd confirm_primary_lost(const SessionHandles& handles, const SessionSettings& settings) {
  if (!handles.host) return LoopEnd::kPrimaryOutputLost;
  auto devices = handles.host->devices();
  if (!devices) return LoopEnd::kServerLost;
  for (const base::audio::AudioDevice& device : *devices) {
    if (device.is_capture() || !settings.output_device) continue;
    if (auto name = device.name(); name && *name == *settings.output_device) return LoopEnd::kPrimaryOutputBack;
  }
  return LoopEnd::kPrimaryOutputLost;
}

}  // namespace

void continue_after_loss(LoopEnd end, const SessionHandles& handles, const SessionSettings& settings,
                         const EventSink& events, const base::Clock& clock, std::stop_token stop) {
  while (end == LoopEnd::kServerLost || end == LoopEnd::kPrimaryOutputLost || end == LoopEnd::kPrimaryOutputBack) {
    // Every loss is told, whatever the server says next; a device that is back is not.
    if (end != LoopEnd::kPrimaryOutputBack) {
      emit_event(events, "control-action-error", base::json::Value(std::string(kPrimaryOutputDegradedStartText)));
    }
    if (end == LoopEnd::kPrimaryOutputLost) end = confirm_primary_lost(handles, settings);
    SessionSettings next = settings;
    // The device the session waits for while it runs without it; followed before the reopen, so
    // that a device back meanwhile counts.
    std::unique_ptr<base::audio::DevicePresence> awaited;
    if (end == LoopEnd::kServerLost) {
      reconnect_log()->warn("The sound server went away; the audio streams open again once it answers");
      if (!handles.host || !wait_for_server(handles, settings, clock, stop)) {
        end_session(handles, events);
        return;
      }
    } else if (end == LoopEnd::kPrimaryOutputLost) {
      reconnect_log()->warn("The primary output went away; capture and monitoring go on without it until it is back");
      if (handles.host && settings.output_device) awaited = handles.host->watch_render_device(*settings.output_device);
      next.output_device.reset();
      next.virtual_cable_provider.reset();
      next.virtual_cable_output_id.reset();
    } else {
      reconnect_log()->info("The primary output is back; the audio streams open on it again");
    }
    if (is_stopping(handles, stop)) {
      end_session(handles, events);
      return;
    }
    AudioSession session(handles, std::move(next), events, clock, stop);
    auto opened = session.open();
    if (!opened) {
      session.log_receiver().drain_to_loggers();
      emit_event(events, "control-action-error", base::json::Value(opened.error()));
      end_session(handles, events);
      return;
    }
    // Opened without the primary output on purpose: the route is still the degraded one.
    if (end == LoopEnd::kPrimaryOutputLost) handles.primary_output_degraded->store(true, std::memory_order_relaxed);
    reconnect_log()->info("Audio passthrough started again after the loss");
    emit_event(events, "audio-started", base::json::Value());
    emit_event(events, "control-state-changed", base::json::Value());
    session.start_helpers();
    while (true) {
      if (auto ended = session.iterate()) {
        end = *ended;
        break;
      }
      // One atomic load a pass: the server announced the device again.
      if (awaited && awaited->present()) {
        end = LoopEnd::kPrimaryOutputBack;
        break;
      }
    }
    session.teardown(end);
  }
}

}  // namespace kivo::app
