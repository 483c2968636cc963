/*
 * Carries out control actions on voice, bypass, monitor, volumes, noise suppression, tuning and
 * soundboard. control_action_services collects what they need from the application's managed
 * states, leaving absent pieces empty. perform_control_action validates an action, has carry_out
 * dispatch on its type, announces the change and passes volume changes on for saving; tuning and
 * layer actions go through perform_control_adjustment. The task functions add exception handling,
 * reports and events, while shortcuts hand monitor and voice changes to the runtime's threads and
 * run the rest at once. A voice switch lease travels with the action and is released before the
 * save.
 */
#include "app/control/control_server/action_executor.h"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/control/control_server/control_appliers.h"
#include "app/control/control_server/soundboard_actions.h"
#include "app/devices/device_catalogue/device_catalogue.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/live/voice_controls/passthrough_mode.h"
#include "app/live/voice_controls/voice_apply.h"
#include "app/live/voice_controls/voice_layers.h"
#include "app/live/voice_controls/voice_tuning.h"
#include "app/live/voice_session/deferred_start.h"
#include "app/live/voice_session/monitor_transition.h"
#include "app/live/voice_session/preprocessing_commands.h"
#include "app/live/voice_session/volume_appliers.h"
#include "app/soundboard/situation_pool/situation_play.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/json.h"
#include "kivo-base/log.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {
namespace executor_detail {

auto executor_log() { return base::logger("app.control"); }

// Joins lambdas into one visitor for std::visit. A lambda that names an alternative is preferred
// over one taking auto, which thus catches the rest. A new kind of action therefore compiles
// without an arm of its own and ends in the catch-all.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16 builds the fuzz tree).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T>
ControlOutcome outcome_of(const std::expected<T, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return {};
}

template <class T>
ControlOutcome outcome_of(const base::Result<T>& done) {
  if (!done) return std::unexpected(done.error().text());
  return {};
}

// Does nothing without a sink. A std::exception from the sink is logged and swallowed, because the
// outcome is settled by then and a lost event must not change it.
void emit_event(const ControlContext& context, std::string name, base::json::Value payload) {
  if (!context.events) return;
  try {
    context.events(std::move(name), std::move(payload));
  } catch (const std::exception& error) {
    executor_log()->warn("Failed to emit a control event: {}", error.what());
  }
}

void persist(const ControlActionServices& services, std::uint32_t bits) {
  if (services.control.persistence != nullptr) services.control.persistence->spawn_control_action_thread(bits);
}

// One read-modify-write of a volume cell: current + delta held within 0 ... limit.
using VolumeField = std::uint32_t LiveParameters::*;

std::uint32_t adjust_volume(LiveParameterSlot& live, VolumeField field, std::int32_t delta, std::uint32_t limit) {
  return live.update([&](LiveParameters& values) {
    // Worked out in 64 bits, since adding a negative delta to an unsigned 32-bit value would wrap.
    // With a limit of 200, 10 with delta -25 gives -15 and is held at 0, and 190 with +25 gives
    // 215 and is held at 200.
    const std::int64_t wanted = static_cast<std::int64_t>(values.*field) + delta;
    values.*field = static_cast<std::uint32_t>(std::clamp<std::int64_t>(wanted, 0, limit));
    return values.*field;
  });
}

// The percent is unsigned, so only the upper bound needs holding. An applier, where there is one,
// takes over the storing and its result is returned; otherwise the cell is written directly.
std::uint32_t store_volume(const VolumeApplier& applier, LiveParameterSlot& live, VolumeField field,
                           std::uint32_t percent, std::uint32_t limit) {
  const std::uint32_t held = std::min(percent, limit);
  if (applier) return applier(held);
  live.set(field, held);
  return held;
}

// The route is empty when the application has no device catalogue, live voice or clock, and the
// request then fails with the general text. revoked is passed on as it is and may be null.
ControlOutcome change_monitor(const ControlActionServices& services, MonitorRequest request,
                              const std::atomic<bool>* revoked) {
  if (!services.monitor_route) return std::unexpected(std::string(kControlFailedText));
  return services.monitor_route(request, revoked);
}

// Carries out a valid action (table of the executor); persistence bits on success in `bits`.
ControlOutcome carry_out(const ControlActionServices& services, const ControlAction& action,
                         std::optional<VoiceSwitchLease>& lease, std::uint32_t& bits) {
  const platform::Paths& paths = services.control.paths;
  const EventSink& events = services.control.events;
  using A = ControlAction;
  // Tuning, layer and other kinds without an arm of their own fall to the last one and
  // perform_control_adjustment. The volume arms set bits to ask for a save, which
  // perform_control_action requests later; the rest leave it at 0.
  return std::visit(
      Overloaded{
          [&](const A::PlaySound& play) -> ControlOutcome {
            // Managed states are optional, so each soundboard arm tests the ones it dereferences:
            // stopping sounds still works without audio routing.
            if (services.soundboard == nullptr || services.routing == nullptr) {
              return std::unexpected(std::string(kControlFailedText));
            }
            return outcome_of(
                run_play_sound_action(paths, events, play.id, *services.soundboard,
                                      services.control.live->pipeline_settings(), *services.routing));
          },
          [&](const A::PlaySituation& play) -> ControlOutcome {
            if (services.soundboard == nullptr || services.situations == nullptr || services.routing == nullptr) {
              return std::unexpected(std::string(kControlFailedText));
            }
            return outcome_of(run_play_situation_action(paths, events, play.id,
                                                        services.control.live->pipeline_settings(), *services.routing,
                                                        *services.situations, *services.soundboard));
          },
          [&](const A::StopSituation& stop) -> ControlOutcome {
            if (services.soundboard == nullptr || services.situations == nullptr) {
              return std::unexpected(std::string(kControlFailedText));
            }
            return outcome_of(stop_situation(paths, *services.soundboard, *services.situations, stop.id));
          },
          [&](const A::StopSounds&) -> ControlOutcome {
            if (services.soundboard == nullptr) return std::unexpected(std::string(kControlFailedText));
            (void)stop_all_sound_sessions(*services.soundboard);
            return {};
          },
          [&](const A::StopSound& stop) -> ControlOutcome {
            if (services.soundboard == nullptr) return std::unexpected(std::string(kControlFailedText));
            (void)stop_playing_sound(*services.soundboard->sessions, stop.id);
            return {};
          },
          [&](const A::SelectVoice& select) -> ControlOutcome {
            if (!services.select_voice) return std::unexpected(std::string(kControlFailedText));
            // The exchange leaves the caller's optional empty, so from here the lease belongs to
            // select_voice alone. A plain std::move would leave the optional engaged with a
            // moved-from lease.
            return services.select_voice(select.target, std::exchange(lease, std::nullopt));
          },
          [&](const A::SetBypass& bypass) -> ControlOutcome {
            auto applied = apply_passthrough_mode(services.control, bypass.enabled ? PassthroughMode::kOn
                                                                                     : PassthroughMode::kOff);
            // Deferred audio is started once bypass has been switched off successfully, not when
            // it was switched on.
            if (applied && !bypass.enabled) resume_deferred_audio(services);
            return outcome_of(applied);
          },
          [&](const A::ToggleBypass&) -> ControlOutcome {
            auto applied = apply_passthrough_mode(services.control, PassthroughMode::kToggle);
            // Runs after each successful toggle, whichever way it went, as this arm does not look
            // at the new state.
            if (applied) resume_deferred_audio(services);
            return outcome_of(applied);
          },
          [&](const A::SetMonitor& monitor) -> ControlOutcome {
            return change_monitor(services, monitor.enabled ? MonitorRequest::kOn : MonitorRequest::kOff, nullptr);
          },
          [&](const A::ToggleMonitor&) -> ControlOutcome {
            return change_monitor(services, MonitorRequest::kToggle, nullptr);
          },
          [&](const A::SetVoiceVolume& volume) -> ControlOutcome {
            (void)store_volume(services.apply_output_volume, services.control.live->live_parameter_slot(),
                               &LiveParameters::output_volume_percent, volume.percent,
                               kVoiceVolumeLimitPercent);
            bits = kPersistVoiceVolume;
            return {};
          },
          [&](const A::AdjustVoiceVolume& adjust) -> ControlOutcome {
            (void)adjust_volume(services.control.live->live_parameter_slot(), &LiveParameters::output_volume_percent,
                                adjust.delta, kVoiceVolumeLimitPercent);
            bits = kPersistVoiceVolume;
            return {};
          },
          [&](const A::SetMonitorVolume& volume) -> ControlOutcome {
            (void)store_volume(services.apply_monitor_volume, services.control.live->live_parameter_slot(),
                               &LiveParameters::monitor_volume_percent, volume.percent,
                               kMonitorVolumeMaxPercent);
            bits = kPersistMonitorVolume;
            return {};
          },
          [&](const A::AdjustMonitorVolume& adjust) -> ControlOutcome {
            (void)adjust_volume(services.control.live->live_parameter_slot(), &LiveParameters::monitor_volume_percent,
                                adjust.delta, kMonitorVolumeMaxPercent);
            bits = kPersistMonitorVolume;
            return {};
          },
          [&](const A::SetNoiseSuppression& noise) -> ControlOutcome {
            // bits stays 0 here: the setting goes through save_neural_denoise_setting, which is
            // given the paths, and not through persist.
            return save_neural_denoise_setting(services.control.live->live_parameter_slot(),
                                               services.control.live->pipeline_settings(), paths, noise.enabled);
          },
          [&](const A::ToggleNoiseSuppression&) -> ControlOutcome {
            const bool now = services.control.live->live_parameter_slot().current().noise_suppression;
            return save_neural_denoise_setting(services.control.live->live_parameter_slot(),
                                               services.control.live->pipeline_settings(), paths, !now);
          },
          [&](const auto&) -> ControlOutcome { return perform_control_adjustment(services, action); },
      },
      action.value);
}

}  // namespace executor_detail

using executor_detail::emit_event;

ControlActionRuntime::ControlActionRuntime(std::shared_ptr<LiveParameterSlot> live_parameters, std::shared_ptr<VoiceSwitching> switching,
                                           const platform::Paths& paths, const base::Clock& clock)
    : persistence(std::move(live_parameters), std::move(switching), paths, clock) {}

// Reports no failure itself: a state the application does not hold leaves a null pointer or an
// empty function, and an action that cannot do without it fails when it runs. start_audio is not
// set here, so it is for the caller to supply.
ControlActionServices control_action_services(const commands::AppHandle& handle) {
  ControlActionServices services;
  const VoiceApplyContext voice = voice_apply_context(handle);
  services.control.clock = voice.clock;
  services.control.live = voice.live;
  services.control.paths = voice.paths;
  services.control.events = voice.events;
  services.select_voice = [voice](const VoiceTarget& target, std::optional<VoiceSwitchLease> lease) {
    return apply_dsp_chain_state(voice, target, std::move(lease), true);
  };
  if (auto* runtime = handle.try_state<ControlActionRuntime>()) services.control.persistence = &runtime->persistence;
  DeviceCatalogue* devices = handle.try_state<DeviceCatalogue>();
  // Without a clock neither the volume appliers nor the monitor route are set: volumes are then
  // written straight to the live parameters, and monitor requests fail.
  if (const base::Clock* clock = services.control.clock) {
    // The functions below share ownership of the live voice through this copy, whereas devices and
    // clock are plain pointers that must outlive them.
    const std::shared_ptr<LiveVoice> live = services.control.live;
    const EventSink events = services.control.events;
    const platform::Paths paths = services.control.paths;
    if (live != nullptr) {
      services.apply_output_volume = [live, events](std::uint32_t percent) {
        return apply_output_volume(live->live_parameter_slot(), events, percent);
      };
      services.apply_monitor_volume = [live, events](std::uint32_t percent) {
        return apply_monitor_volume(live->live_parameter_slot(), events, percent);
      };
    }
    if (devices != nullptr && live != nullptr) {
      services.monitor_route = [devices, live, clock, events, paths](
                                   MonitorRequest request, const std::atomic<bool>* revoked) -> ControlOutcome {
        const MonitorSwitchMode mode = request == MonitorRequest::kOn    ? MonitorSwitchMode::kOn
                                       : request == MonitorRequest::kOff ? MonitorSwitchMode::kOff
                                                                         : MonitorSwitchMode::kToggle;
        auto changed = transition_monitor_route(*devices, *live, *clock, paths, events, std::nullopt, mode, revoked);
        if (!changed) return std::unexpected(std::move(changed.error()));
        return {};
      };
    }
  }
  services.soundboard = handle.try_state<SoundboardState>();
  services.routing = handle.try_state<AudioRouting>();
  services.situations = handle.try_state<SituationState>();
  return services;
}

// live and clock must be set even when start_audio is given, because the clock is dereferenced
// first. start_audio replaces the start made from clock and events.
void resume_deferred_audio(const ControlActionServices& services) {
  const base::Clock& clock = *services.control.clock;
  if (services.start_audio) {
    start_deferred_audio(*services.control.live, services.start_audio);
  } else {
    start_deferred_audio(*services.control.live, clock, services.control.events);
  }
}

// Takes the actions that need only the control context. carry_out handles bypass itself, so the
// bypass arms here serve direct callers and, unlike those in carry_out, start no deferred audio
// afterwards.
ControlOutcome perform_control_adjustment(const ControlActionServices& services, const ControlAction& action,
                                          const SwitchValidity& client) {
  using A = ControlAction;
  const ControlContext& context = services.control;
  return std::visit(
      executor_detail::Overloaded{
          [&](const A::SetBypass& bypass) -> ControlOutcome {
            return executor_detail::outcome_of(apply_passthrough_mode(
                context, bypass.enabled ? PassthroughMode::kOn : PassthroughMode::kOff, client));
          },
          [&](const A::ToggleBypass&) -> ControlOutcome {
            return executor_detail::outcome_of(apply_passthrough_mode(context, PassthroughMode::kToggle, client));
          },
          [&](const A::AiOff& off) -> ControlOutcome {
            // The first two flags pick the layer to switch off: true, false for the AI here, and
            // false, true for the effects, where the memory flag is fixed at false.
            return control_voice_layer_off(context, true, false, off.free_memory, client);
          },
          [&](const A::EffectsOff&) -> ControlOutcome {
            return control_voice_layer_off(context, false, true, false, client);
          },
          [&](const auto& tuning) -> ControlOutcome {
            using T = std::decay_t<decltype(tuning)>;
            // A tuning type has to be in this list to be carried out. One that is left out still
            // compiles but is answered with the invalid-action text, as PlaySound would be if
            // passed straight in.
            if constexpr (std::is_same_v<T, A::SetPitchShift> || std::is_same_v<T, A::AdjustPitchShift> ||
                          std::is_same_v<T, A::SetFormantShift> || std::is_same_v<T, A::AdjustFormantShift> ||
                          std::is_same_v<T, A::SetMacro> || std::is_same_v<T, A::AdjustMacro>) {
              return perform_tuning_action(context, action, client);
            } else {
              return std::unexpected(std::string(kControlActionInvalidText));
            }
          },
      },
      action.value);
}

// The order matters: validate before anything changes, act, announce, release the lease, then
// save. A failed action ends before the event and the save. Exceptions pass through to the caller.
ControlOutcome perform_control_action(const ControlActionServices& services, const ControlAction& action,
                                      std::optional<VoiceSwitchLease> lease) {
  if (!action.validate()) {
    lease.reset();
    return std::unexpected(std::string(kControlActionInvalidText));
  }
  std::uint32_t bits = 0;
  // lease goes by reference: selecting a voice empties it, and the resets below then have nothing
  // to release.
  ControlOutcome done = executor_detail::carry_out(services, action, lease, bits);
  if (!done) {
    lease.reset();
    return done;
  }
  // Sent while a remaining lease is still held, and with an empty value, so listeners must fetch
  // the new state themselves.
  emit_event(services.control, "control-state-changed", base::json::Value());
  lease.reset();
  // At most one save request per action. SetVoiceVolume arrives here with kPersistVoiceVolume;
  // PlaySound arrives with 0 and requests nothing.
  if (bits != 0) executor_detail::persist(services, bits);
  return {};
}

// Returns nothing, so a failure is told through the control-action-error event; success sends no
// event from this function.
void run_monitor_control_job(const ControlActionServices& services, const MonitorControlJob& job) {
  ControlOutcome done;
  try {
    done = executor_detail::change_monitor(services, job.request, job.revoked.get());
  } catch (const std::exception& error) {
    done = std::unexpected(std::string(kControlFailedText));
    executor_detail::executor_log()->error("The monitor request ended early: {}", error.what());
  }
  if (!done) emit_event(services.control, "control-action-error", base::json::Value(done.error()));
  // Comes last, so the flag is still set while the event goes out. emit_event catches a
  // std::exception from the sink, which could otherwise skip this line and leave the flag set.
  // Release order makes the finished work visible to a thread that reads false with acquire.
  if (job.monitor_job) job.monitor_job->store(false, std::memory_order_release);
}

void control_perform_action_task(const ControlActionServices& services, ControlVoiceTask task) {
  // Takes the lease out of the guard, so that the action decides when it ends and the guard no
  // longer holds it.
  std::optional<VoiceSwitchLease> lease = std::exchange(task.guard.lease(), std::nullopt);
  ControlOutcome done;
  try {
    done = perform_control_action(services, task.action, std::move(lease));
  } catch (const std::exception& error) {
    executor_detail::executor_log()->error("A control action ended early: {}", error.what());
    done = std::unexpected(std::string(kControlFailedText));
  }
  {
    // The guard moves into this block and ends with it, before the report, so whoever is told the
    // outcome finds it already released.
    const VoiceActivationGuard released(std::move(task.guard));
  }
  if (task.report) task.report(done);
  // Sent whatever the outcome. After a success it is the second such event: perform_control_action
  // sent the first while the guard was still held.
  emit_event(services.control, "control-state-changed", base::json::Value());
}

void control_resume_audio_task(const ControlActionServices& services, const ControlReporter& report) {
  resume_deferred_audio(services);
  if (report) report(ControlOutcome{});
  emit_event(services.control, "control-state-changed", base::json::Value());
}

// For monitor and voice actions the outcome says only whether the work was started; a later
// monitor failure arrives as an event. Other actions are carried out before this returns.
ControlOutcome run_shortcut_control_action(const ControlActionServices& services, ControlActionRuntime& runtime,
                                           const ControlAction& action) {
  using A = ControlAction;
  const auto monitor = [&](MonitorRequest request) -> ControlOutcome {
    auto started = start_monitor_control(runtime.threads, runtime.monitor_job, request,
                                         [services](MonitorRequest wanted) {
                                           // Copies the services, because the work can outlast
                                           // this call. Both pointers are null: a shortcut's
                                           // request carries no revocation flag, and
                                           // run_monitor_control_job has no flag to clear.
                                           run_monitor_control_job(services, MonitorControlJob{wanted, nullptr, nullptr});
                                         });
    return executor_detail::outcome_of(started);
  };
  if (const auto* set = std::get_if<A::SetMonitor>(&action.value)) {
    return monitor(set->enabled ? MonitorRequest::kOn : MonitorRequest::kOff);
  }
  if (std::holds_alternative<A::ToggleMonitor>(action.value)) return monitor(MonitorRequest::kToggle);
  if (const auto* select = std::get_if<A::SelectVoice>(&action.value)) {
    // Checked before the start so that the caller hears of an invalid action; the check in
    // perform_control_action comes only once the work is under way.
    if (!action.validate()) return std::unexpected(std::string(kControlActionInvalidText));
    auto started = start_voice_control(
        runtime.threads, *services.control.live, services.control.events, select->target,
        [services, action](const VoiceTarget&, std::optional<VoiceSwitchLease> lease) -> base::Result<void> {
          auto done = perform_control_action(services, action, std::move(lease));
          if (!done) return base::fail(done.error());
          return {};
        });
    return executor_detail::outcome_of(started);
  }
  return perform_control_action(services, action);
}

// Maps each binding's id to its shortcut text. A document that cannot be had comes back as an
// error and not as an empty map, so it cannot be taken for having no bindings.
base::Result<std::map<std::string, std::string>> control_binding_shortcuts(const platform::Paths& paths) {
  auto document = with_voice_controls(paths);
  if (!document) return base::fail(document.error());
  std::map<std::string, std::string> members;
  for (const auto& [id, binding] : document->bindings) members.emplace(id, binding.shortcut);
  return members;
}

// Needs both managed states at the time of the call; without them nothing is installed and nothing
// is reported. The installed source keeps a reference to app, which must outlive it, and its own
// copy of the paths.
void install_control_shortcut_executor(platform::shell::App& app) {
  auto* shortcuts = app.try_state<SoundboardShortcuts>();
  auto* paths = app.try_state<platform::Paths>();
  if (shortcuts == nullptr || paths == nullptr) return;
  const platform::Paths folders = *paths;
  ControlShortcutSource source;
  source.bindings = [folders] { return control_binding_shortcuts(folders); };
  source.run = [&app, folders](std::string_view member) -> base::Result<void> {
    // Asked for again at each press, so the binding's present action runs and not the one it had
    // at installation; a binding deleted meanwhile gives the error below.
    auto document = with_voice_controls(folders);
    if (!document) return base::fail(document.error());
    const auto found = document->bindings.find(std::string(member));
    if (found == document->bindings.end()) return base::fail("This shortcut was removed.");
    auto* runtime = app.try_state<ControlActionRuntime>();
    if (runtime == nullptr) return base::fail("This shortcut is unavailable.");
    const commands::AppHandle handle(&app, nullptr);
    auto done = run_shortcut_control_action(control_action_services(handle), *runtime, found->second.action);
    if (!done) return base::fail(done.error());
    return {};
  };
  *hold(shortcuts->controls) = std::move(source);
}

// Takes the same path as other actions, so the action is validated first and a success sends
// control-state-changed. Runs on the calling thread and passes no lease.
base::Result<void> play_sound_by_control_action(platform::shell::App& app, std::string_view sound_id) {
  const commands::AppHandle handle(&app, nullptr);
  auto done = perform_control_action(control_action_services(handle),
                                     ControlAction{ControlAction::PlaySound{std::string(sound_id)}});
  if (!done) return base::fail(done.error());
  return {};
}

}  // namespace kivo::app
