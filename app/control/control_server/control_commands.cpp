/*
 * Carries out the window's control requests and turns their results into replies. Each bind
 * function unpacks arguments and application state, then calls a plain function whose error text
 * becomes the failed reply. Saving a combination reads the live voice under the loading flag and
 * the switch slot. Deleting one and setting a binding hold the shortcut registration lock over
 * both the document write and the resync, so no other holder of that lock comes between them.
 * Selecting a voice takes its guard before the work is queued, and the guard then travels with the
 * job to the blocking pool.
 */
#include "app/control/control_server/control_commands.h"

#include <exception>
#include <memory>
#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/control/control_server/control_catalog.h"
#include "app/control/control_server/control_state.h"
#include "app/labs/lab_workspace/lab_workspace.h"
#include "app/live/hyperlite/hyperlite_activation.h"
#include "app/live/live_voice/live_voice.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/soundboard/soundboard_shortcuts/shortcut_registrations.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/voice_setup/session_events/session_events.h"
#include "kivo-base/clock.h"
#include "kivo-base/log.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "kivo-dsp/effect_chain.h"

namespace kivo::app {
namespace control_commands_detail {

using base::json::Value;
using commands::Outcome;
using commands::TaskReply;

// Does nothing without a sink, and logs a standard exception instead of passing it on. Callers
// announce work that is already done, so a listener that fails must not turn a finished change
// into a failed command.
void emit_null(const VoiceEventSink& events, std::string name) {
  if (!events) return;
  try {
    events(std::move(name), Value());
  } catch (const std::exception& error) {
    base::logger("app.control")->warn("Failed to emit a control event: {}", error.what());
  }
}

// The voice-loading flag, only tried; held while the command runs.
class LoadingFlagHold {
 public:
  // Tries once and never waits. flag_ is set only when this object changed the flag from false to
  // true, so the destructor cannot clear a flag that another holder set.
  explicit LoadingFlagHold(std::atomic<bool>& flag) {
    bool expected = false;
    if (flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) flag_ = &flag;
  }
  // A copy would clear the flag a second time, possibly while a later holder relies on it.
  LoadingFlagHold(const LoadingFlagHold&) = delete;
  LoadingFlagHold& operator=(const LoadingFlagHold&) = delete;
  ~LoadingFlagHold() {
    if (flag_ != nullptr) flag_->store(false, std::memory_order_release);
  }
  bool held() const noexcept { return flag_ != nullptr; }

 private:
  std::atomic<bool>* flag_ = nullptr;
};

// Copies the pointer out under a lock that ends with the return statement, so the caller can use
// the facility without holding it. The result can be null, which set_control_binding checks.
std::shared_ptr<platform::shortcuts::ShortcutFacility> facility_of(SoundboardShortcuts& shortcuts) {
  return *hold(shortcuts.facility);
}

// The registration passed in is the object behind the shortcuts' registration lock, so the caller
// must already hold that lock and keep it until this returns.
void resync(const platform::Paths& paths, SoundboardShortcuts& shortcuts, ShortcutRegistration& registration) {
  shortcuts.sync_registrations(paths, registration);
}

}  // namespace control_commands_detail

// Accepts both shapes by pointing shortcut and action into the given value, then checks them in
// one shared tail. Unknown fields are refused while the members are walked, before missing ones
// are looked for: {"shortcut":"F1","x":1} reports `x`, not the absent `action`.
std::expected<ControlBindingArgument, std::string> ControlBindingArgument::deserialize(const base::json::Value& value) {
  const base::json::Value* shortcut = nullptr;
  const base::json::Value* action = nullptr;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key == "shortcut") {
        shortcut = &member;
      } else if (key == "action") {
        action = &member;
      } else {
        return std::unexpected("unknown field `" + key + "`, expected `shortcut` or `action`");
      }
    }
    if (shortcut == nullptr) return std::unexpected(std::string("missing field `shortcut`"));
    if (action == nullptr) return std::unexpected(std::string("missing field `action`"));
  } else if (value.is_array()) {
    // Position carries the meaning here, so the length must be exactly two: the shortcut first,
    // the action second.
    if (value.size() != 2) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 2 elements in sequence");
    }
    shortcut = &value.at(0);
    action = &value.at(1);
  } else {
    return std::unexpected(base::json::invalid_type(value, "struct ShortcutBinding"));
  }
  // The shortcut's type is checked before the action is read, so when both are wrong the error
  // speaks of the shortcut. Whether the text is a usable shortcut is not decided here but at
  // reservation.
  if (!shortcut->is_string()) return std::unexpected(base::json::invalid_type(*shortcut, "a string"));
  auto read = ControlAction::deserialize(*action);
  if (!read) return std::unexpected(std::move(read.error()));
  return ControlBindingArgument{shortcut->get<std::string>(), std::move(*read)};
}

std::expected<SavedCombination, std::string> save_voice_combination_now(const ControlContext& context,
                                                                         LabWorkspace& lab, const std::string& name,
                                                                         const std::optional<std::string>& id) {
  // Both the flag and the slot below stay held until the function returns, so a voice change that
  // needs either one cannot slip in between the many separate reads of the live voice. The flag is
  // declared first and therefore released last.
  const control_commands_detail::LoadingFlagHold loading(context.live->voice_switching().voice_activation_busy);
  if (!loading.held()) return std::unexpected(std::string(kCombinationLoadingText));
  auto slot = VoiceSwitchSlot::begin_direct_change(*context.live->voice_switching().voice_switch_slot);
  if (!slot) return std::unexpected(std::string(kVoiceControlUnavailableText));

  // A combination refers to voices by id, so sound that exists only in a preview or an unsaved
  // draft could not be found again later. The draft's lock lasts only for this test.
  if (context.live->is_lab_preview_running() || hold(lab.draft)->has_unsaved_changes) {
    return std::unexpected(std::string(kLabUnsavedText));
  }
  // The second slot is refused for the same reason: the state snapshot also gives it a name but no
  // preset id.
  if (context.live->is_slot_b_selected()) {
    return std::unexpected(std::string(kAbSecondSlotText));
  }

  SavedCombination combination;
  // A layer that is off is stored as off, even if a voice is still chosen in it. When it is on,
  // the fast voice is asked before the library voice and wins if both answer, the same order that
  // build_control_state uses.
  if (!context.live->is_ai_layer_on()) {
    combination.selection.ai.mode = LayerMode::kOff;
  } else if (auto fast = active_fast_voice_id(*context.live)) {
    combination.selection.ai = Layer<AiVoice>{LayerMode::kSelect, AiVoice{AiVoice::Engine::kHyperlite, *fast}};
  } else if (auto rvc = context.live->active_library_voice().id()) {
    combination.selection.ai = Layer<AiVoice>{LayerMode::kSelect, AiVoice{AiVoice::Engine::kRvc, *rvc}};
  } else {
    return std::unexpected(std::string(kNoSavedAiVoiceText));
  }

  if (!context.live->is_effect_layer_on()) {
    combination.selection.dsp.mode = LayerMode::kOff;
  } else {
    // An effect layer that is on but has no preset id ends the save here, before anything is
    // written.
    auto preset_id = context.live->live_preset_id();
    if (!preset_id) return std::unexpected(std::string(kNoSavedDspVoiceText));
    combination.selection.dsp = Layer<std::string>{LayerMode::kSelect, *preset_id};
    const std::string preset_name = context.live->effect_preset_name().value_or(std::string());
    // The running effects as the slot follows them, read without the chain's lock.
    std::optional<dsp::VoicePreset> captured;
    // The settings are copied only when the running slot has no plan. With a plan, or when the
    // slot returns no settings, the combination keeps the preset id alone and dsp_snapshot stays
    // empty.
    if (!context.live->live_slot().outline().has_plan) {
      captured = context.live->live_slot().effect_settings(preset_name);
    }
    if (captured) {
      SavedDsp snapshot;
      snapshot.preset = std::move(*captured);
      // Read once into a local so that the three stereo values come from the same published
      // setting.
      const StereoSettings published = context.live->published_stereo_output();
      snapshot.stereo_enabled = published.enabled;
      snapshot.stereo_delay_ms = published.delay_ms;
      snapshot.stereo_width = published.width;
      combination.dsp_snapshot = std::move(snapshot);
    }
  }
  // Formant is kept as an integer in hundredths, so 150 stands for 1.5, the form in which the
  // state snapshot reports it.
  combination.tuning = VoiceTuning{context.live->live_parameter_slot().current().pitch_semitones,
                                   context.live->live_parameter_slot().current().formant_hundredths};
  combination.name = std::string(base::unicode::trim_white_space(name));
  // Passing the id of a stored combination replaces it through insert_or_assign below; without an
  // id a new entry is made under a fresh UUID.
  combination.id = id ? *id : base::uuid_v4();

  auto saved = save_voice_controls(context.paths, [&combination](ControlsDocument& document) {
    document.combinations.insert_or_assign(combination.id, combination);
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  control_commands_detail::emit_null(context.events, "control-catalog-dirty");
  return combination;
}

std::expected<void, std::string> delete_voice_combination(const ControlContext& context, SoundboardShortcuts& shortcuts,
                                                          const std::string& id) {
  // Declared outside the block so the result outlives the registration lock. That lock is released
  // before the switch slot is taken further down, so the two are never held together here.
  std::expected<void, std::string> saved;
  {
    auto registration = hold(shortcuts.registration);
    saved = save_voice_controls(context.paths, [&id](ControlsDocument& document) {
      document.combinations.erase(id);
      // Bindings go in the same edit as the combination, so the saved document never holds a
      // shortcut to a combination removed here. The kind is compared as well as the id, because
      // another kind of voice target could carry the same id text.
      std::erase_if(document.bindings, [&id](const auto& entry) {
        const auto* select = std::get_if<ControlAction::SelectVoice>(&entry.second.action.value);
        return select != nullptr && select->target.kind == VoiceTarget::Kind::kCombination && select->target.id == id;
      });
    });
    // Runs even if the save failed, and still under the lock, so the registered shortcuts follow
    // whatever the document now holds.
    control_commands_detail::resync(context.paths, shortcuts, *registration);
  }
  // After a failed write the combination still exists, so the live voice keeps it as active and
  // nothing is announced.
  if (!saved) return saved;
  {
    auto slot = VoiceSwitchSlot::begin_direct_change(*context.live->voice_switching().voice_switch_slot);
    if (!slot) return std::unexpected(std::string(kVoiceControlUnavailableText));
    context.live->active_library_voice().clear_combination_if(id);
  }
  control_commands_detail::emit_null(context.events, "control-state-changed");
  control_commands_detail::emit_null(context.events, "control-catalog-dirty");
  return {};
}

std::expected<void, std::string> set_control_binding(const platform::Paths& paths, SoundboardShortcuts& shortcuts,
                                                     const std::string& id,
                                                     const std::optional<ControlBindingArgument>& binding) {
  // Checked before any lock is taken or file is read, so a malformed id costs nothing and cannot
  // become a key in the document.
  if (!base::is_uuid_text(id)) return std::unexpected(std::string(kInvalidShortcutIdText));
  auto registration = hold(shortcuts.registration);
  // Collected under the registration lock, so the set that the new shortcut is compared with
  // cannot be changed by another holder before the save.
  auto bindings = collect_shortcut_bindings(paths, shortcuts);
  if (!bindings) return std::unexpected(bindings.error().text());
  std::expected<void, std::string> done;
  if (binding) {
    if (!binding->action.validate()) return std::unexpected(std::string(kInvalidShortcutActionText));
    // Only binding needs the facility. Unbinding skips this branch, so a stored shortcut can be
    // removed even in a session without global shortcuts.
    const auto facility = control_commands_detail::facility_of(shortcuts);
    if (!facility) return std::unexpected(std::string(kControlShortcutsUnavailableText));
    // Reserving comes before saving, so a shortcut that is refused never reaches the document. The
    // "voice:" prefix is part of the owner's key only; the document stores the bare id.
    auto reserved = reserve_binding_shortcut(*facility, *registration, "voice:" + id, binding->shortcut, *bindings);
    if (!reserved) return std::unexpected(reserved.error().text());
    done = save_voice_controls(paths, [&](ControlsDocument& document) {
      document.bindings.insert_or_assign(id, ShortcutBinding{binding->shortcut, binding->action});
    });
  } else {
    done = save_voice_controls(paths, [&id](ControlsDocument& document) { document.bindings.erase(id); });
  }
  // After a failed save this brings the registrations back in line with the document, undoing the
  // reservation just made. The save's own result is still what the caller gets.
  control_commands_detail::resync(paths, shortcuts, *registration);
  return done;
}

namespace control_commands_detail {

Outcome null_or_text(const std::expected<void, std::string>& done) {
  if (!done) return commands::fail(done.error());
  return commands::Reply();
}

ControlContext command_context(const commands::AppHandle& handle, const base::Clock& clock, const platform::Paths& paths) {
  ControlContext context;
  context.clock = &clock;
  if (LiveVoice* live = handle.try_state<LiveVoice>()) {
    // Shares the pointer without owning it: the owner is an empty shared_ptr, so destroying the
    // context never deletes the LiveVoice. The application state must therefore outlive every
    // context built here.
    context.live = std::shared_ptr<LiveVoice>(std::shared_ptr<LiveVoice>(), live);
  }
  context.paths = paths;
  context.events = session_events(handle);
  return context;
}

// The blocking part of control_execute; the guard goes with it, so a job dropped unrun still
// releases the selection.
struct ExecuteJob {
  ControlActionServices services;
  ControlAction action;
  std::optional<VoiceActivationGuard> guard;

  ControlOutcome operator()() {
    std::optional<VoiceSwitchLease> lease;
    // Moves the lease out and leaves the guard's copy empty, so the action alone decides when the
    // lease ends, while the guard keeps the rest of the gate until the action returns.
    if (guard) lease = std::exchange(guard->lease(), std::nullopt);
    ControlOutcome done = perform_control_action(services, action, std::move(lease));
    // Released before the announcement, because a listener may answer by reading the state at once
    // and would otherwise still see this selection as loading.
    guard.reset();
    emit_null(services.control.events, "control-state-changed");
    return done;
  }
};

void bind_control_execute(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_task(
      "control_execute", context, std::move(call),
      [](TaskReply reply, const commands::AppHandle& handle, ControlAction action) {
        ControlActionServices services = control_action_services(handle);
        if (!services.control.clock || !services.control.live) return reply(commands::fail(kControlFailedText));
        std::optional<VoiceActivationGuard> guard;
        // Only voice selections are gated, and the gate is taken before the job is queued. A
        // second selection is thus refused straight away instead of waiting behind the first;
        // other actions go through with an empty guard.
        if (const auto* select = std::get_if<ControlAction::SelectVoice>(&action.value)) {
          auto taken = begin_voice_selection(*services.control.live, services.control.events,
                                             select->target);
          if (!taken) return reply(commands::fail(taken.error().text()));
          guard.emplace(std::move(*taken));
        }
        // The guard can only be moved, so the job sits behind a unique_ptr and moving the closure
        // moves just that pointer. `select` points into the action moved here and must not be used
        // after this line.
        auto job = std::make_unique<ExecuteJob>(ExecuteJob{std::move(services), std::move(action), std::move(guard)});
        reply.runtime().spawn_blocking(
            [job = std::move(job)]() mutable { return (*job)(); },
            [reply](std::expected<ControlOutcome, base::JobEnded> ended) {
              // This is the case where the job ended without an outcome. An action that ran and
              // failed arrives as an outcome and keeps its own text.
              if (!ended) return reply(commands::fail(kControlFailedText));
              reply(null_or_text(*ended));
            });
      },
      commands::Handle{}, commands::Arg<ControlAction>{"action"});
}

void bind_control_get_state(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "control_get_state", context, std::move(call),
      [](LiveVoice& live, SoundboardState& soundboard) -> Outcome {
        auto snapshot = build_control_state(live, soundboard);
        if (!snapshot) return commands::fail(snapshot.error());
        // The snapshot is already JSON text, so it is handed over as it is instead of being built
        // into a value first.
        return commands::Reply::text(snapshot->to_json());
      },
      commands::State<LiveVoice>{"live"},
      commands::State<SoundboardState>{"soundboard"});
}

void bind_control_get_catalog(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "control_get_catalog", context, std::move(call),
      [](LiveVoice& live, SituationState& situations, platform::Paths& paths) -> Outcome {
        auto catalog = build_control_catalog(live, situations, paths);
        if (!catalog) return commands::fail(catalog.error());
        return commands::Reply::text(catalog->to_json());
      },
      commands::State<LiveVoice>{"live"}, commands::State<SituationState>{"situations"},
      commands::State<platform::Paths>{"app"});
}

void bind_control_save_combination(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "control_save_combination", context, std::move(call),
      [](const commands::AppHandle& handle, const base::Clock& clock, LabWorkspace& lab, platform::Paths& paths,
         std::string name, std::optional<std::string> id) -> Outcome {
        auto saved = save_voice_combination_now(command_context(handle, clock, paths), lab, name, id);
        if (!saved) return commands::fail(saved.error());
        base::json::TextWriter out(base::json::Layout::kCompact);
        saved->serialize(out);
        return commands::Reply::text(out.take());
      },
      commands::Handle{}, commands::State<const base::Clock>{"clock"}, commands::State<LabWorkspace>{"lab"},
      commands::State<platform::Paths>{"app"}, commands::Arg<std::string>{"name"},
      commands::OptionalArg<std::string>{"id"});
}

void bind_control_delete_combination(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "control_delete_combination", context, std::move(call),
      [](const commands::AppHandle& handle, SoundboardShortcuts& shortcuts, const base::Clock& clock, platform::Paths& paths,
         std::string id) -> Outcome {
        return null_or_text(delete_voice_combination(command_context(handle, clock, paths), shortcuts, id));
      },
      commands::Handle{}, commands::State<SoundboardShortcuts>{"shortcuts"}, commands::State<const base::Clock>{"clock"},
      commands::State<platform::Paths>{"app"}, commands::Arg<std::string>{"id"});
}

void bind_control_set_binding(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "control_set_binding", context, std::move(call),
      [](SoundboardShortcuts& shortcuts, platform::Paths& paths, std::string id,
         std::optional<ControlBindingArgument> binding) -> Outcome {
        // Without a binding argument the optional is empty, and set_control_binding takes its
        // erasing path.
        return null_or_text(set_control_binding(paths, shortcuts, id, binding));
      },
      commands::State<SoundboardShortcuts>{"shortcuts"}, commands::State<platform::Paths>{"app"},
      commands::Arg<std::string>{"id"}, commands::OptionalArg<ControlBindingArgument>{"binding"});
}

}  // namespace control_commands_detail

// Each name is written again inside its bind function, so renaming a command means changing both
// places.
void register_control_action_commands(commands::CommandRegistry& registry) {
  registry.bind("control_execute", &control_commands_detail::bind_control_execute);
  registry.bind("control_get_catalog", &control_commands_detail::bind_control_get_catalog);
  registry.bind("control_get_state", &control_commands_detail::bind_control_get_state);
  registry.bind("control_save_combination", &control_commands_detail::bind_control_save_combination);
  registry.bind("control_delete_combination", &control_commands_detail::bind_control_delete_combination);
  registry.bind("control_set_binding", &control_commands_detail::bind_control_set_binding);
}

}  // namespace kivo::app
