/*
 * Decides which monitor route is wanted, gets it into force and turns failures into sentences for
 * the user. A request passes the audio route gate, is resolved to a concrete output and then takes
 * one of three ways: nothing to change, a staged change the audio thread must settle, or a plain
 * save and request while audio is stopped. The route state is the meeting point with the audio
 * thread: its mutex is taken for short reads and for staging, and released before any wait. Raw
 * error texts carry a bracketed code until the very end, where they are logged and then mapped.
 */
#include "app/live/voice_session/monitor_transition.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "app/base/config/settings_file.h"
#include "app/devices/device_routes/audio_devices.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/audio_session.h"
#include "app/voice_setup/audio_routes/audio_route_gate.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {
namespace {

std::shared_ptr<spdlog::logger> monitor_transition_log() { return base::logger("app.commands"); }

// The code is kept with its brackets, so a search for "[MONITOR_TIMEOUT]" can't match inside a
// longer code or a bare mention of the word.
struct MonitorFailureSentence {
  std::string_view code;
  std::string_view sentence;
};

// Table order decides when a text holds several codes, not their position in the text. A code
// without an entry, such as MONITOR_DEVICE_NOT_FOUND, reaches the user as the raw text. The array
// size is written out, so adding an entry means raising the 7.
constexpr std::array<MonitorFailureSentence, 7> kMonitorFailureSentences{{
    {"[MONITOR_AUDIO_START_FAILED]", kMonitorAudioStartFailedText},
    {"[MONITOR_OPEN_FAILED]",
     "[MONITOR_OPEN_FAILED] Kivo Daze could not open those headphones. Your previous Hear Yourself setup is "
     "unchanged."},
    {"[MONITOR_START_TIMEOUT]",
     "[MONITOR_START_TIMEOUT] Those headphones didn't start playing. If they are wireless, make sure they are on "
     "and connected, then try Hear Yourself again."},
    {"[MONITOR_TIMEOUT]",
     "[MONITOR_TIMEOUT] Those headphones took too long to respond. Your previous Hear Yourself setup is "
     "unchanged."},
    {"[MONITOR_SAVE_FAILED]",
     "[MONITOR_SAVE_FAILED] Kivo Daze could not save that Hear Yourself setup. Your previous setup was restored."},
    {"[MONITOR_RECOVERY_FAILED]",
     "[MONITOR_RECOVERY_FAILED] Kivo Daze could not restore the previous Hear Yourself setup. Turn Hear Yourself "
     "off, refresh devices, and try again."},
    {"[MONITOR_AUDIO_STOPPED]",
     "[MONITOR_AUDIO_STOPPED] Audio restarted before the headphone change finished. Try again."},
}};

// Runs after the outcome is settled, so a throwing sink is swallowed: it must not turn a finished
// change into an exception for the caller. An empty sink is skipped.
void emit_monitor_change(const VoiceEventSink& events) {
  if (!events) return;
  try {
    events("control-state-changed", base::json::Value());
  } catch (...) {
    // The route changed (or not) all the same.
  }
}

// The lock lives only for this call. The caller waits on the ticket's generation afterwards with
// the mutex free, which the audio thread needs in order to settle the transition.
MonitorRouteTicket stage_monitor_transition(MonitorRouteState& route, const MonitorRouteRequest& request) {
  std::unique_lock lock(route.mutex());
  return route.begin_transition(lock, request);
}

// Steps 8.2 to 8.5 of one change with the audio running: staged, waited for, saved or restored.
std::expected<MonitorRouteStatus, std::string> run_live_monitor_transition(LiveVoice& live, const base::Clock& clock,
                                                                           const platform::Paths& paths,
                                                                           const MonitorRouteRequest& target,
                                                                           const MonitorRouteRequest& previous,
                                                                           const std::atomic<bool>* client_revoked) {
  MonitorRouteState& route = *live.state().monitor_route;
  // Fixed once before the loop, so both attempts share the same 15 s. A first attempt that fails
  // after 10 s leaves the second about 4.25 s once the 750 ms pause is over.
  const auto deadline = clock.now_monotonic() + kMonitorTransitionTimeout;
  bool retried = false;
  for (;;) {
    const MonitorRouteTicket ticket = stage_monitor_transition(route, target);
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock.now_monotonic());
    // Clamped at zero, so a deadline that passed while staging gives an empty wait instead of a
    // negative duration.
    std::optional<MonitorRouteStatus> outcome = route.wait_for_outcome(ticket.generation, std::max(left, {}));
    if (!outcome) {
      // Giving up is also recorded on the route state, under this ticket's generation, so the
      // abandoned transition isn't left pending there.
      route.fail_transition(ticket.generation, "MONITOR_TIMEOUT");
      return std::unexpected(std::string("[MONITOR_TIMEOUT] Monitor setup timed out"));
    }
    // A settled outcome is not yet a success: it has to match what was asked for. The settings
    // file is written only after that, so a route that failed to open is not saved by this path.
    if (satisfies(*outcome, target)) {
      auto saved = persist_monitor_device(client_revoked, config_path(paths), target);
      if (saved) return std::move(*outcome);
      // The new route is already playing but couldn't be saved, so the old one is staged like any
      // other transition. It gets a fresh 15 s of its own, which means the whole call can last
      // well beyond the first deadline.
      const MonitorRouteTicket restore = stage_monitor_transition(route, previous);
      std::optional<MonitorRouteStatus> restored = route.wait_for_outcome(restore.generation, kMonitorTransitionTimeout);
      if (restored && satisfies(*restored, previous)) {
        return std::unexpected("[MONITOR_SAVE_FAILED] " + saved.error() + "; previous monitor route was restored");
      }
      route.fail_transition(restore.generation, "MONITOR_RECOVERY_FAILED");
      return std::unexpected("[MONITOR_RECOVERY_FAILED] " + saved.error() +
                             "; previous monitor route could not be restored");
    }
    // A failure without a code counts as MONITOR_OPEN_FAILED, which also makes it eligible for the
    // retry.
    const std::string code = outcome->failure_code.value_or("MONITOR_OPEN_FAILED");
    std::string failed = "[" + code + "] Monitor candidate was not activated";
    const bool retryable = code == "MONITOR_START_TIMEOUT" || code == "MONITOR_OPEN_FAILED";
    // Only switching on is retried, and only once. The minimum of 3750 ms covers the 750 ms pause
    // and leaves about 3 s for the second start: a failure at 11 s (4 s left) is retried, one at
    // 12 s (3 s left) is not.
    if (retried || !target.enabled || !retryable || deadline - clock.now_monotonic() < kMonitorRetryMinimumLeft) {
      return std::unexpected(std::move(failed));
    }
    retried = true;
    base::sleep_until(clock, clock.now_monotonic() + kMonitorRetryPause);
    // The configured route may have changed during the pause. Staging the old target again would
    // override that newer choice, so the first failure is returned instead.
    const MonitorRouteRequest configured = route.configured_request();
    if (!configured.enabled || configured.device != target.device || configured.device_id != target.device_id) {
      return std::unexpected(std::move(failed));
    }
  }
}

}  // namespace

std::string monitor_failure_sentence(const std::string& error) {
  for (const MonitorFailureSentence& entry : kMonitorFailureSentences) {
    if (error.find(entry.code) != std::string::npos) return std::string(entry.sentence);
  }
  return error;
}

std::expected<MonitorRouteStatus, std::string> transition_monitor_route(DeviceCatalogue& devices, LiveVoice& live,
                                                                        const base::Clock& clock, const platform::Paths& paths,
                                                                        const VoiceEventSink& events,
                                                                        const std::optional<MonitorDeviceChoice>& choice,
                                                                        MonitorSwitchMode mode,
                                                                        const std::atomic<bool>* client_revoked) {
  // The gate object must stay alive until the function returns: it keeps other audio route
  // operations out during discovery, the audio start, the wait and the save.
  auto gate = live.state().routing->audio_route_gate->try_begin(AudioRouteOperation::kMonitorChange);
  if (!gate) return std::unexpected(std::move(gate.error()));
  if (client_revoked != nullptr && client_revoked->load()) return std::unexpected(std::string(kControlRevokedText));
  MonitorRouteState& route = *live.state().monitor_route;

  MonitorRouteRequest target;
  if (choice) {
    target = MonitorRouteRequest{choice->device, choice->device_id, choice->enabled};
  } else {
    std::unique_lock lock(route.mutex());
    const MonitorRouteStatus status = route.snapshot(lock);
    target.device = status.configured_device;
    target.device_id = status.configured_device_id;
    // Toggle looks at what is active, not at what is configured: if Hear Yourself is configured on
    // but its output isn't active, a toggle switches it on.
    target.enabled = mode == MonitorSwitchMode::kToggle ? !status.active_enabled : mode == MonitorSwitchMode::kOn;
  }

  // Switching off skips the forced discovery, so it isn't held up or refused by a failing device
  // scan and resolves against the list already held.
  if (target.enabled) {
    if (auto found = discover_audio_devices(devices, *live.state().pipeline, *live.state().routing, DiscoveryMode::kForced); !found) {
      return std::unexpected(std::move(found.error()));
    }
  }
  // Copies the list, so the catalogue's lock is released at the end of this statement and not held
  // while resolving.
  const std::vector<AudioDeviceInfo> outputs = *hold(devices.output_devices);
  auto resolved = resolve_monitor_device_selection(target.device, target.device_id, target.enabled, outputs);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // From here on the target carries the resolved name and id. The comparison, the staged request
  // and the saved setting all use these, not the caller's spelling.
  target = MonitorRouteRequest{resolved->name, resolved->id, resolved->enabled};

  bool audio_running = live.state().audio_running->load();
  // Only switching on needs running audio. Switching off with audio stopped takes the
  // save-and-request way below and starts nothing.
  if (target.enabled && !audio_running) {
    const bool studio_busy = live.is_studio_busy();
    if (studio_busy || !start_audio_engine_thread(live, clock, events, &paths)) {
      return std::unexpected(std::string(kMonitorAudioStartFailedText));
    }
    // A successful start counts as running for the choice below, without reading the shared flag
    // again.
    audio_running = true;
  }

  MonitorRouteRequest previous;
  bool nothing_to_do = false;
  std::optional<MonitorRouteStatus> unchanged;
  {
    std::unique_lock lock(route.mutex());
    const MonitorRouteStatus status = route.snapshot(lock);
    // The route to fall back on comes from the verified fields, not the configured ones, since the
    // configured one may never have opened. It is read before the new transition is staged.
    previous = MonitorRouteRequest{status.verified_device, status.verified_device_id, status.verified_enabled};
    // A staged transition always shows the opening phase, so a disabled phase has none pending.
    nothing_to_do = !target.enabled && status.phase == MonitorRoutePhase::kDisabled &&
                    !status.active_enabled && status.configured_device == target.device &&
                    status.configured_device_id == target.device_id && !status.requested_enabled &&
                    previous == target;
    if (nothing_to_do) unchanged = status;
  }

  std::expected<MonitorRouteStatus, std::string> result = std::unexpected(std::string());
  if (nothing_to_do) {
    result = std::move(*unchanged);
  } else if (audio_running) {
    result = run_live_monitor_transition(live, clock, paths, target, previous, client_revoked);
  } else if (auto saved = persist_monitor_device(client_revoked, config_path(paths), target); !saved) {
    result = std::unexpected("[MONITOR_SAVE_FAILED] " + saved.error());
  } else {
    result = request_monitor_route(route, target);
  }

  if (!result) {
    // Logged before the mapping, because the sentence drops details such as the save error's own
    // text.
    monitor_transition_log()->warn("Monitor route transition failed: {}", result.error());
    result = std::unexpected(monitor_failure_sentence(result.error()));
  }
  emit_monitor_change(events);
  return result;
}

}  // namespace kivo::app
