#pragma once
// The one executor of control actions: every action from a global shortcut, the window's
// `control_execute` and a paired client ends here and is applied to the live voice and the
// soundboard.
//
//   ControlActionServices services = control_action_services(handle);
//   auto done = perform_control_action(services, action, std::move(lease));   // lease: select_voice
//   if (!done) report(done.error());           // "[CONTROL_ACTION_INVALID] ...", the operation's text
//
// A successful action emits "control-state-changed" (null) and asks for the changed volumes to be
// saved later; a failed one emits nothing and saves nothing, but keeps what its operation changed
// before failing. A lease handed in is taken over by a voice selection and released before
// returning by every other action. The volume adjustments are compare-and-swap loops on the live
// cells, so concurrent steps from several callers are never lost and stay within their limits.
//
// Threads: whichever thread the caller uses (the shortcut worker, a control thread, the blocking
// pool); blocks on the disk, on a voice load and on a monitor route change. Never the audio thread.
// The executor takes no lock of its own.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/commands/command_binding.h"
#include "app/live/voice_controls/control_action.h"
#include "app/live/voice_controls/control_context.h"
#include "app/live/voice_controls/controller_persistence.h"
#include "app/live/voice_controls/voice_monitor_control.h"
#include "app/live/voice_session/deferred_start.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct AudioRouting;
struct VoiceSwitching;
struct SoundboardState;
struct SituationState;

inline constexpr std::uint32_t kVoiceVolumeLimitPercent = 400;
inline constexpr std::uint32_t kMonitorVolumeMaxPercent = 200;
inline constexpr std::string_view kControlFailedText = "[CONTROL_FAILED] This action could not finish.";

using ControlOutcome = std::expected<void, std::string>;
// Completes a control server operation with an action's outcome.
using ControlReporter = std::function<void(const ControlOutcome& outcome)>;

// The monitor route change of a control action: Hear Yourself on, off or toggled, with the
// requesting client's removal flag (null: none). The failure's text.
using MonitorRouteChange = std::function<ControlOutcome(MonitorRequest request, const std::atomic<bool>* revoked)>;
// Stores a volume percentage (already within its limit) into the live cell and announces it; the
// stored value.
using VolumeApplier = std::function<std::uint32_t(std::uint32_t percent)>;
// The select-voice applier with the control-origin flag set; takes over the lease.
using VoiceSelection = std::function<ControlOutcome(const VoiceTarget& target, std::optional<VoiceSwitchLease> lease)>;

// Everything the executor reaches; `control_action_services` fills it for the application.
struct ControlActionServices {
  ControlContext control;                     // clock, live voice, folders, events, persistence
  SoundboardState* soundboard = nullptr;      // null: sound actions fail
  AudioRouting* routing = nullptr;            // null: sound actions fail
  SituationState* situations = nullptr;       // null: situation actions fail
  VoiceSelection select_voice;                // empty: select_voice fails
  MonitorRouteChange monitor_route;           // empty: monitor actions fail
  VolumeApplier apply_output_volume;          // empty: the cell is stored directly
  VolumeApplier apply_monitor_volume;         // empty: the cell is stored directly
  AudioEngineStart start_audio;               // empty: the engine start itself
};

// The process-wide parts of control actions the application keeps: the threads of shortcut
// actions, the one monitor-job flag and the controller persistence.
struct ControlActionRuntime {
  ControlActionRuntime(std::shared_ptr<LiveParameterSlot> live_parameters, std::shared_ptr<VoiceSwitching> switching,
                       const platform::Paths& paths, const base::Clock& clock);

  std::shared_ptr<std::atomic<bool>> monitor_job = std::make_shared<std::atomic<bool>>(false);
  ControllerPersistence persistence;
  ControlThreads threads;  // last: joined before the rest goes away
};

// The services of the application `handle`: its managed states, the window's events, the
// managed ControlActionRuntime's persistence (none when it is not managed) and the live monitor
// route and volume appliers.
ControlActionServices control_action_services(const commands::AppHandle& handle);

// Validates, carries out, announces and persists one action (see above).
ControlOutcome perform_control_action(const ControlActionServices& services, const ControlAction& action,
                                      std::optional<VoiceSwitchLease> lease = std::nullopt);

// The bypass, voice layer, pitch, formant and macro actions with a client's flag (none: not a
// client's run); every other action fails with kControlActionInvalidText. Does not validate.
ControlOutcome perform_control_adjustment(const ControlActionServices& services, const ControlAction& action,
                                          const SwitchValidity& client = {});

// The starts of audio deferred at launch that the bypass actions make.
void resume_deferred_audio(const ControlActionServices& services);

// One monitor route change started for a control action.
struct MonitorControlJob {
  MonitorRequest request = MonitorRequest::kToggle;
  std::shared_ptr<std::atomic<bool>> revoked;         // the client's removal flag; null: none
  std::shared_ptr<std::atomic<bool>> monitor_job;     // set by the starter; cleared here at the end
};

// The body of a "monitor-control" thread: the route change, its failure emitted as
// "control-action-error" with the text, then the monitor-job flag cleared.
void run_monitor_control_job(const ControlActionServices& services, const MonitorControlJob& job);

// The body of the control server's "external-voice-control" thread for `select_voice`.
struct ControlVoiceTask {
  ControlAction action;
  VoiceActivationGuard guard;
  ControlReporter report;
};
void control_perform_action_task(const ControlActionServices& services, ControlVoiceTask task);

// The body of the control server's "control-audio-start" thread after a bypass change: the
// deferred audio start (its failure is only logged), success reported, the change announced.
void control_resume_audio_task(const ControlActionServices& services, const ControlReporter& report);

// A press of a control binding: monitor actions on a "monitor-control" thread (one at a time),
// `select_voice` on a "voice-control" thread, everything else inline. The refusal or failure text
// to report as the shortcut's error.
ControlOutcome run_shortcut_control_action(const ControlActionServices& services, ControlActionRuntime& runtime,
                                           const ControlAction& action);

// The controls document's bindings as the shortcuts list them: binding id -> shortcut text.
base::Result<std::map<std::string, std::string>> control_binding_shortcuts(const platform::Paths& paths);

// Connects the global shortcuts to the executor: sound bindings and the controls document's
// bindings both run their action here. Main thread, at start-up.
void install_control_shortcut_executor(platform::shell::App& app);

// A sound binding's press: the `play_sound` action of the sound through the executor.
base::Result<void> play_sound_by_control_action(platform::shell::App& app, std::string_view sound_id);

}  // namespace kivo::app
