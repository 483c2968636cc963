#pragma once
// Switching Hear Yourself on, off or to other headphones from outside the audio thread: the
// window's `set_monitor_route`, the control actions and the start-up steps come here.
//
//   auto status = transition_monitor_route(devices, live, clock, paths, events,
//                                          MonitorDeviceChoice{"Headphones", std::nullopt, true});
//   // the MonitorRouteStatus in force, or a sentence such as "[MONITOR_OPEN_FAILED] Kivo Daze ..."
//
// The change holds the audio route gate for its whole run. It resolves the device against the
// last discovery, starts the audio when Hear Yourself is switched on while audio is stopped,
// stages a transition on the route state and waits (15 s) for the audio thread to commit or fail
// it, retries once 750 ms after a slow or failed start, saves the verified route in the settings
// file and puts the previous route back when that save fails.
//
// Threads: blocking; a worker of the asynchronous runtime or a control thread, never the window's
// event loop nor the audio thread. Every wait runs on the state's clock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/voice_setup/audio_routes/monitor_route.h"
#include "app/voice_setup/audio_routes/monitor_route_status.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "platform/paths.h"
#include "kivo-base/clock.h"

namespace kivo::app {

class DeviceCatalogue;
struct LiveVoice;

// A chosen monitor output: its name, its stable endpoint id, and whether Hear Yourself is on.
struct MonitorDeviceChoice {
  std::optional<std::string> device;
  std::optional<std::string> device_id;
  bool enabled = false;
};

// Without a device choice: the configured device switched off (0), on (1) or the opposite of what
// plays now (2).
enum class MonitorSwitchMode : std::uint8_t { kOff = 0, kOn = 1, kToggle = 2 };

inline constexpr std::chrono::seconds kMonitorTransitionTimeout{15};
inline constexpr std::chrono::milliseconds kMonitorRetryPause{750};
inline constexpr std::chrono::milliseconds kMonitorRetryMinimumLeft{3750};

inline constexpr std::string_view kMonitorAudioStartFailedText =
    "[MONITOR_AUDIO_START_FAILED] Kivo Daze couldn't start your microphone. Open Audio settings, refresh your "
    "devices, and try again.";
inline constexpr std::string_view kControlRevokedText = "[CONTROL_REVOKED] This connection was removed.";

// The sentence the user sees for a failed transition's error text: the first failure code the
// text contains, tried in a fixed order; any other text unchanged.
std::string monitor_failure_sentence(const std::string& error);

// Changes the monitor route. With `choice` the chosen device; without, the configured device and
// `mode`. `client_revoked` (null: none) is the requesting control client's removal flag.
// Errors of the gate, a revoked client, discovery, resolution and the audio start return at once
// and emit nothing; the rest are logged, mapped to their sentence and followed, like a success,
// by "control-state-changed".
std::expected<MonitorRouteStatus, std::string> transition_monitor_route(
    DeviceCatalogue& devices, LiveVoice& live, const base::Clock& clock, const platform::Paths& paths,
    const VoiceEventSink& events,
    const std::optional<MonitorDeviceChoice>& choice, MonitorSwitchMode mode = MonitorSwitchMode::kOn,
    const std::atomic<bool>* client_revoked = nullptr);

}  // namespace kivo::app
