/*
 * Turns a chosen voice target into one plan and makes it the running voice. The plan is prepared
 * first, from the preset library, the saved combinations and the config, with its effect chain
 * already built. It then takes one of three ways: through the RVC activation, through the fast
 * voice activation, or straight to a commit when there is no AI voice to load. The voice switch
 * lease is taken before preparing and handed over with the plan, so the change holds the slot
 * throughout. Saving the effect choice, starting deferred audio and emitting the event come only
 * after that succeeded.
 */
#include "app/live/voice_controls/voice_apply.h"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "app/base/config/app_config.h"
#include "app/base/config/setting_values.h"
#include "app/inference/core_models/download_sources.h"
#include "app/live/hyperlite/hyperlite_commands.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_activation/voice_activation_commands.h"
#include "app/live/voice_controls/control_action.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/live/voice_controls/engine_switch_commands.h"
#include "app/live/voice_session/live_chains.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_compatibility.h"
#include "kivo-base/log.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/preset_values.h"

namespace kivo::app {
namespace {

using ApplyFailure = std::unexpected<std::string>;

ApplyFailure apply_refusal(std::string_view text) { return ApplyFailure(std::string(text)); }

// Runs after the voice is committed, so a throwing sink is logged and not reported as a failed
// change.
void emit_apply_done(const EventSink& events) {
  if (!events) return;
  try {
    events("control-state-changed", base::json::Value(nullptr));
  } catch (...) {
    base::logger("app.voice_apply")->warn("Failed to emit control-state-changed event");
  }
}

// A preset with a graph is judged by the graph's compatibility, any other by its document's. The
// result refers into the entry, so the entry must outlive it.
const dsp::DspPresetCompatibility& preset_compatibility_of(const DspPresetEntry& entry) {
  return entry.graph ? entry.graph->compatibility : entry.document.compatibility;
}

// The saved values of a preset: under its id, else under its name.
std::optional<dsp::PresetValues> preset_calibration(const platform::Paths& paths, const DspPresetEntry& entry) {
  const AppConfig config = read_app_config_locked(paths);
  // The id is tried first, so values saved under the id win when both keys exist.
  for (const std::string& key : {entry.id, entry.name}) {
    const auto found = config.voice.dsp_calibration.find(key);
    if (found != config.voice.dsp_calibration.end()) {
      // Copied out, because the config read here ends with this function.
      return dsp::PresetValues(found->second.begin(), found->second.end());
    }
  }
  return std::nullopt;
}

// Every effect of `preset` can be made and takes its parameters; the test effects are dropped.
std::expected<void, std::string> check_preset_effects(const dsp::VoicePreset& preset) {
  for (const dsp::EffectConfig& config : preset.effects) {
    // A trial run: the effect is created and given its parameters only to see whether both work,
    // which tells an unavailable effect from invalid settings before any chain is built.
    std::unique_ptr<dsp::Effect> effect = dsp::create_effect(config.type);
    if (!effect) return apply_refusal(kControlEffectUnavailableText);
    if (!effect->set_params(config.params)) return apply_refusal(kControlEffectInvalidText);
  }
  return {};
}

// The effect layer's preset `preset_id`, prepared: from the combination's snapshot when it has one,
// else from the library with its calibration.
std::expected<PublishedDsp, std::string> prepare_selected_preset(const platform::Paths& paths, const std::string& preset_id,
                                                        const std::optional<SavedDsp>& snapshot) {
  base::Result<DspPresetDirs> dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return ApplyFailure(dirs.error().text());
  std::optional<DspPresetEntry> entry = find_dsp_preset(*dirs, preset_id);
  // The library is searched even when the combination has a snapshot, so a combination whose
  // preset was removed is refused and not played from its snapshot.
  if (!entry) return apply_refusal(kControlVoiceMissingText);
  if (auto compatible = check_preset_app_compatibility(preset_compatibility_of(*entry), dsp_preset_app_version());
      !compatible) {
    return ApplyFailure(std::move(compatible.error()));
  }
  // Puts the user's calibration on top of the library values. With a snapshot this result serves
  // only as the source of instance ids below.
  auto library = dsp::apply_v1_preset_values(entry->document, preset_calibration(paths, *entry));
  if (!library) return ApplyFailure(std::move(library.error()));

  if (snapshot) {
    dsp::VoicePreset chosen = snapshot->preset;
    // One effect without an instance id is enough to need the library's chain for reference.
    const bool missing_ids = std::ranges::any_of(
        chosen.effects, [](const dsp::EffectConfig& effect) { return !effect.effect_instance_id.has_value(); });
    if (missing_ids) {
      // This chain is built only to read the instance ids its effects receive, then dropped; the
      // one returned is built from the snapshot's effects.
      auto classic = instantiate_dsp_preset(*library);
      if (!classic) return ApplyFailure(std::move(classic.error()));
      const dsp::VoicePreset built = dsp::snapshot_effects(classic->effects(), library->name);
      dsp::carry_over_instance_ids(chosen.effects, built.effects);
    }
    if (auto checked = check_preset_effects(chosen); !checked) return ApplyFailure(std::move(checked.error()));
    auto chain = instantiate_dsp_preset(chosen);
    if (!chain) return ApplyFailure(std::move(chain.error()));
    // The effects, stereo values and name all come from the snapshot, so later edits to the
    // library preset do not alter the saved combination. Only the id is the library's.
    return PublishedDsp{preset_id, std::move(*chain),
                        StereoSettings{snapshot->stereo_delay_ms, snapshot->stereo_width, snapshot->stereo_enabled},
                        chosen.name};
  }

  if (auto checked = check_preset_effects(*library); !checked) return ApplyFailure(std::move(checked.error()));
  auto chain = prepare_daze_dsp_chain(paths, *entry, *library);
  if (!chain) return ApplyFailure(std::move(chain.error()));
  // A graph preset gets the default stereo settings; for any other they are derived from the
  // widener among its effects.
  const StereoSettings stereo = entry->graph ? StereoSettings{} : stereo_widener_settings(library->effects);
  return PublishedDsp{preset_id, std::move(*chain), stereo, library->name};
}

}  // namespace

// Gathers what a change needs from the application's managed state. The clock and the live voice
// stay null when they are not managed, and apply_dsp_chain_state dereferences both, so its callers
// need them registered.
VoiceApplyContext voice_apply_context(const commands::AppHandle& handle) {
  VoiceApplyContext context;
  context.clock = handle.try_state<const base::Clock>();
  if (LiveVoice* live = handle.try_state<LiveVoice>()) {
    // A shared_ptr built on an empty owner points at the object without counting or deleting it.
    // The application's LiveVoice must therefore outlive the context and its copies.
    context.live = std::shared_ptr<LiveVoice>(std::shared_ptr<LiveVoice>(), live);
  }
  if (const platform::Paths* paths = handle.try_state<platform::Paths>()) context.paths = *paths;
  if (auto* runtime = handle.try_state<RuntimeMutationCoordinator>()) {
    context.runtime = std::shared_ptr<RuntimeMutationCoordinator>(std::shared_ptr<void>(), runtime);
  }
  context.events = session_events(handle);
  if (const auto* activation = handle.try_state<VoiceActivationServices>()) {
    context.load_services = activation->services;
  } else {
    // Needs the paths, so it has to come after they are filled in above.
    context.load_services = default_voice_load_services(context.paths);
  }
  const auto* fast = handle.try_state<HyperliteServices>();
  // A managed host wins only when it is set; otherwise the build's own host is used.
  const std::string host = fast != nullptr && fast->cdn_host ? *fast->cdn_host : download_sources_from_build().cdn_host;
  context.fast_voice_download_origin = catalogue_download_origin(host);
  if (fast != nullptr) context.fast_voice_loader = fast->loader;
  return context;
}

std::expected<PreparedVoiceChange, std::string> prepare_voice_change(const VoiceApplyContext& context,
                                                                     const VoiceTarget& target) {
  // The cheap refusal comes first, before any file is read or any chain built.
  if (context.live->state().studio_conversion_active->load() || context.live->is_lab_preview_running()) {
    return apply_refusal(kVoiceChangeBusyText);
  }

  PreparedVoiceChange change;
  VoiceCombination selection;
  std::optional<SavedCombination> combination;
  switch (target.kind) {
    case VoiceTarget::Kind::kDsp:
      selection.dsp = {LayerMode::kSelect, target.id};
      break;
    case VoiceTarget::Kind::kRvc:
      selection.ai = {LayerMode::kSelect, AiVoice{AiVoice::Engine::kRvc, target.id}};
      break;
    case VoiceTarget::Kind::kHyperlite:
      selection.ai = {LayerMode::kSelect, AiVoice{AiVoice::Engine::kHyperlite, target.id}};
      break;
    case VoiceTarget::Kind::kCombination: {
      auto document = with_voice_controls(context.paths);
      if (!document) return ApplyFailure(std::move(document.error()));
      const auto found = document->combinations.find(target.id);
      if (found == document->combinations.end()) return apply_refusal(kControlCombinationMissingText);
      // Copied, because the document it was found in ends with this case while the plan below
      // still needs the snapshot and tuning.
      combination = found->second;
      selection = combination->selection;
      break;
    }
  }

  const bool all_keep = selection.ai.mode == LayerMode::kKeep && selection.dsp.mode == LayerMode::kKeep;
  if (!all_keep) {
    // A saved combination can select a layer yet lack a target, so the target is tested before it
    // is dereferenced. The id must also be a valid saved name before it is used for a lookup.
    if (selection.ai.mode == LayerMode::kSelect && (!selection.ai.target || !is_valid_saved_name(selection.ai.target->id))) {
      return apply_refusal(kControlTargetInvalidText);
    }
    if (selection.dsp.mode == LayerMode::kSelect && (!selection.dsp.target || !is_valid_saved_name(*selection.dsp.target))) {
      return apply_refusal(kControlTargetInvalidText);
    }
  }

  if (combination && combination->tuning) {
    // The range comes from config.json. With a range of 12, a tuning of -12 passes and 13 is
    // refused rather than clamped, so a combination is not played at another pitch than it was
    // saved with.
    const std::int32_t range = effective_pitch_range(read_app_config_locked(context.paths).voice.pitch_range_max);
    // Widened to 64 bits first, since the absolute value of the smallest 32-bit integer does not
    // fit in 32 bits.
    if (std::abs(static_cast<std::int64_t>(combination->tuning->pitch_shift)) > range) {
      return apply_refusal(kCombinationPitchRangeText);
    }
  }

  VoiceApplyPlan& plan = change.plan;
  plan.effect_layer = selection.dsp.mode;
  if (selection.dsp.mode == LayerMode::kSelect) {
    auto prepared = prepare_selected_preset(context.paths, *selection.dsp.target,
                                   combination ? combination->dsp_snapshot : std::nullopt);
    if (!prepared) return ApplyFailure(std::move(prepared.error()));
    // Has to read the id and name before the next line moves the prepared preset into the plan.
    change.effect_choice = EffectSelection::set(prepared->preset_id, prepared->preset_name);
    plan.dsp = std::move(*prepared);
  } else if (selection.dsp.mode == LayerMode::kOff) {
    change.effect_choice = EffectSelection::clear();
  }
  if (combination) {
    plan.combination = combination->id;
    plan.tuning = combination->tuning;
  }
  plan.ai_off = selection.ai.mode == LayerMode::kOff;
  // The AI voice travels beside the plan, not in it: the caller must load it before the plan can
  // be published.
  if (selection.ai.mode == LayerMode::kSelect) change.ai_voice = selection.ai.target;
  return change;
}

std::expected<void, std::string> apply_dsp_chain_state(const VoiceApplyContext& context, const VoiceTarget& target,
                                                       std::optional<VoiceSwitchLease> lease, bool from_control_action) {
  const base::Clock& clock = *context.clock;
  // A control action's selection arrives with the lease of its activation guard, which also holds
  // the voice-loading flag for the whole selection; any other caller claims the flag here.
  const bool loading_flag_held = from_control_action && lease.has_value();
  // Taken before preparing, so the slot is already held during the slow work. The lease is owned
  // by this call, and an early return releases it.
  if (!lease) {
    auto acquired = VoiceSwitchLease::acquire(context.live->state().switching->voice_switch_slot);
    if (!acquired) return apply_refusal(voice_switch_refusal_text(acquired.error()));
    lease.emplace(std::move(*acquired));
  }
  auto prepared = prepare_voice_change(context, target);
  if (!prepared) return ApplyFailure(std::move(prepared.error()));
  VoiceApplyPlan plan = std::move(prepared->plan);

  if (prepared->ai_voice && prepared->ai_voice->engine == AiVoice::Engine::kRvc) {
    // Clears the loading flag on every way out of this branch, exceptions included. The pointer
    // stays null until the flag is claimed here, so a flag held by the caller's activation guard
    // is left for that guard to clear.
    struct ClearMark {
      std::atomic<bool>* flag = nullptr;
      ~ClearMark() {
        if (flag != nullptr) flag->store(false);
      }
    } clear_mark;
    if (!loading_flag_held) {
      bool idle = false;
      // Goes from false to true in one atomic step, so of two callers arriving together one
      // proceeds and the other is refused.
      if (!context.live->state().switching->voice_activation_busy.compare_exchange_strong(idle, true)) return apply_refusal(kVoiceActivationBusyText);
      clear_mark.flag = &context.live->state().switching->voice_activation_busy;
    }
    std::optional<RuntimeUseGuard> use;
    if (context.runtime) {
      // Registers the load as a use of the runtime; an empty result means that maintenance has it,
      // and the change is refused before the lease is moved.
      use = RuntimeMutationCoordinator::try_begin_use(context.runtime);
      if (!use) return apply_refusal(kRuntimeMaintenanceRefusalText);
    }
    // From here the lease belongs to the plan, and the local one must not be used again.
    plan.lease = std::move(lease);
    const VoiceLoadContext load{context.events, context.paths, context.load_services};
    auto activated = activate_selected_rvc_voice(*context.live, clock, load, prepared->ai_voice->id, std::move(plan));
    // Given back whether the load succeeded or not, and before the AI layer is switched on.
    if (use) release_runtime_use(std::move(*use));
    if (!activated) return ApplyFailure(std::move(activated.error()));
    // The loaded voice converts only with the AI layer on: the voice chosen is the voice heard, as
    // when the window activates one, also when the AI layer was off before.
    auto on = switch_ai_layer(ControlContext{context.clock, context.live, context.paths, context.events, nullptr}, true,
                              CombinationOnSwitch::kKeep);
    if (!on) return ApplyFailure(std::move(on.error()));
  } else if (prepared->ai_voice) {
    const HyperliteContext fast{context.paths, context.fast_voice_download_origin, context.events,
                                native_graph_pins(), context.fast_voice_loader, {}};
    // The lambda is not mutable, so a plan captured by value could not be moved out of it; through
    // the shared pointer it can. The move empties the plan, so the callback is good for a single
    // call.
    auto shared = std::make_shared<VoiceApplyPlan>(std::move(plan));
    // Unlike the RVC way, the lease goes to the activation as its own argument and the plan
    // carries none.
    auto activated = run_hyperlite_activation(*context.live, fast, prepared->ai_voice->id, std::move(lease),
                                              [shared, live = context.live]() {
                                                auto lease_left = publish_active_voice(*live, std::move(*shared));
                                                (void)lease_left;  // the activation holds the lease itself
                                              });
    if (!activated) return ApplyFailure(std::move(activated.error()));
  } else {
    // No model to load: an effect preset alone, or an AI layer that is kept or turned off. The
    // commit can still refuse, in which case nothing below runs.
    auto committed = commit_pending_voice_activation(*context.live, std::move(*lease), std::move(plan));
    if (!committed) return apply_refusal(voice_switch_refusal_text(committed.error()));
  }

  // A choice of kKeep means the change did not touch the effect layer, so the saved selection
  // stays as it is.
  if (from_control_action && prepared->effect_choice.kind != EffectSelection::Kind::kKeep) {
    save_controller_effect_selection(context.paths, prepared->effect_choice);
  }
  // A caller can supply its own engine start; when it is empty the regular one runs with the clock
  // and events.
  if (context.start_audio) {
    start_deferred_audio(*context.live, context.start_audio);
  } else {
    start_deferred_audio(*context.live, clock, context.events);
  }
  emit_apply_done(context.events);
  return {};
}

}  // namespace kivo::app
