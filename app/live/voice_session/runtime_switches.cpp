/*
 * Turns a resolved settings record into stored flags and, where a flag changes what an effect
 * chain must be, into replacement chains for the two slots. Every such flag is written with an
 * exchange, and the old value it returns decides whether the costly follow-up runs, so applying an
 * unchanged record swaps no chain and emits no event. Slot work follows one pattern: read the
 * slot, build a replacement outside it, fit the stereo setting, then swap with the id that was
 * read. A build that fails normally leaves the slot as it was.
 */
#include "app/live/voice_session/runtime_switches.h"

#include <optional>
#include <string>
#include <utility>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/live_chains.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "kivo-base/log.h"
#include "platform/thread_priority.h"
#include "kivo-dsp/input_level_agc.h"

namespace kivo::app {
namespace {

auto switches_log() { return base::logger("app.voice_session.effects"); }

// An empty sink is accepted: the event is then dropped.
void emit_null(const EventSink& events, std::string name) {
  if (events) events(std::move(name), base::json::Value());
}

// What a slot holds once what is queued is taken, read from its outline without the chain's
// lock: its chain's identity and kind, and the effects' settings when the caller wants to rebuild
// from them.
struct SlotReading {
  std::uint64_t id = 0;
  ChainKind kind = ChainKind::classic;
  bool has_effects = false;
  dsp::VoicePreset snapshot;
};

// The snapshot stays default-constructed when the slot has no effects, so callers check
// has_effects before building from it.
SlotReading read_slot(const audio::ChainSlot& slot, bool want_snapshot) {
  const audio::ChainSlot::Outline outline = slot.outline();
  SlotReading reading;
  reading.id = outline.chain_id;
  reading.kind = chain_kind(outline);
  reading.has_effects = !outline.effects.empty();
  if (want_snapshot && reading.has_effects) reading.snapshot = slot.effect_settings("daze");
  return reading;
}

// The build error is dropped here; the caller sees only nullopt and keeps the slot's present
// chain.
std::optional<dsp::EffectChain> build_classic(const dsp::VoicePreset& snapshot) {
  base::Result<dsp::EffectChain> chain = dsp::build_input_level_agc(snapshot.effects);
  if (!chain) return std::nullopt;
  return std::move(*chain);
}

std::optional<dsp::EffectChain> build_flat_graph(const dsp::VoicePreset& snapshot) {
  auto chain = build_runtime_preset_graph(snapshot);
  if (!chain) return std::nullopt;
  return std::move(*chain);
}

// The id is copied out while the temporary from hold still lives, so callers work on their own
// copy and do not keep the voice id held during a slow chain build.
std::optional<std::string> copy_live_voice_id(LiveVoice& live) { return *hold(*live.state().live_voice_id); }

// Selector 0 means the live slot and any other value slot B. With the selector at 1, slot_b = true
// gives true == true, so B is active, and slot_b = false gives false.
bool is_active_slot(LiveVoice& live, bool slot_b) { return (live.state().engine.effect_chain_selector->load() != 0) == slot_b; }

// Moves one slot to the engine now chosen. True when the slot's chain was swapped.
bool move_slot_to_engine(LiveVoice& live, const platform::Paths& paths, bool slot_b, bool graph) {
  audio::ChainSlot& slot = slot_b ? *live.state().alternate_effect_chain : *live.state().live_effect_chain;
  // Slot B gets no id here, so it can only be converted from its snapshot, never rebuilt from the
  // preset library.
  const std::optional<std::string> live_id = slot_b ? std::nullopt : copy_live_voice_id(live);
  const SlotReading reading = read_slot(slot, true);

  // Conversion is for chains whose kind does not match the new engine: classic to flat graph, or
  // flat graph to classic. A graph preset has no conversion and is handled below.
  std::optional<dsp::EffectChain> converted;
  if (reading.has_effects) {
    if (graph && reading.kind == ChainKind::classic) converted = build_flat_graph(reading.snapshot);
    if (!graph && reading.kind == ChainKind::flat_graph) converted = build_classic(reading.snapshot);
  }
  std::optional<dsp::EffectChain> rebuilt;
  if (live_id) rebuilt = rebuild_daze_dsp(paths, *live_id, reading.kind == ChainKind::graph_preset);

  // A chain rebuilt from the selected voice wins over one converted from the slot's settings; the
  // conversion is the fallback when there is no voice id or the rebuild fails.
  std::optional<dsp::EffectChain> replacement = rebuilt ? std::move(rebuilt) : std::move(converted);
  if (!replacement) {
    // A graph preset cannot stay when the graph engine is switched off, so an empty chain takes
    // its place. In the other cases nothing needs to move or nothing could be built, and the slot
    // keeps its chain.
    if (reading.kind != ChainKind::graph_preset || graph) return false;
    replacement.emplace();
  }
  dsp::EffectChain ready = apply_stereo_output_settings(*live.state().live_parameters, std::move(*replacement));
  // Taken before the swap, because ready is moved from on the next line.
  const bool empty = ready.effects().empty();
  const bool swapped = swap_into_slot(slot, std::move(ready), live.state().dsp_effects_enabled->load(), reading.id);
  // Only the live slot owns the selected voice, so emptying slot B leaves these flags alone.
  // Passthrough becomes active only if AI processing is off too: with AI on, the store writes
  // false.
  if (swapped && !slot_b && empty) {
    hold(*live.state().live_voice_id)->reset();
    live.state().dsp_effects_enabled->store(false);
    live.state().passthrough_active->store(!live.state().ai_processing_enabled->load());
    switches_log()->warn("Voice effects engine: the selected voice needs the New engine; voice effects stopped");
  }
  return swapped;
}

// Unlike a move between engines, the kind read from the slot picks the builder, so the result has
// the same kind. Classic and flat chains come from the slot's own settings; a graph preset must be
// loaded again by its id.
void rebuild_slot_in_place(LiveVoice& live, const platform::Paths& paths, bool slot_b) {
  audio::ChainSlot& slot = slot_b ? *live.state().alternate_effect_chain : *live.state().live_effect_chain;
  const SlotReading reading = read_slot(slot, true);
  std::optional<dsp::EffectChain> rebuilt;
  switch (reading.kind) {
    case ChainKind::classic:
      if (reading.has_effects) rebuilt = build_classic(reading.snapshot);
      break;
    case ChainKind::flat_graph:
      if (reading.has_effects) rebuilt = build_flat_graph(reading.snapshot);
      break;
    case ChainKind::graph_preset:
      if (!slot_b) {
        if (const std::optional<std::string> live_id = copy_live_voice_id(live)) {
          rebuilt = rebuild_daze_dsp(paths, *live_id, true);
        }
      } else {
        const std::string slot_b_id = *hold(*live.state().alternate_effect_preset_id);
        // An empty id means slot B has no preset to load; rebuilt then stays unset and the chain
        // remains.
        if (!slot_b_id.empty()) {
          if (auto loaded = load_daze_dsp_preset(paths, slot_b_id)) {
            if (auto chain = prepare_daze_dsp_chain(paths, loaded->entry, loaded->preset)) rebuilt = std::move(*chain);
          }
        }
      }
      break;
  }
  if (!rebuilt) return;
  // Smoothing is asked for only when the slot is the selected one and effects are on.
  const bool smooth = live.state().dsp_effects_enabled->load() && is_active_slot(live, slot_b);
  swap_into_slot(slot, apply_stereo_output_settings(*live.state().live_parameters, std::move(*rebuilt)), smooth, reading.id);
}

}  // namespace

std::atomic<bool>& hyperlite_worker_switch() noexcept {
  static std::atomic<bool> value{true};
  return value;
}
std::atomic<bool>& rvc_bridge_switch() noexcept {
  static std::atomic<bool> value{true};
  return value;
}
std::atomic<bool>& rvc_f32_link_switch() noexcept {
  static std::atomic<bool> value{true};
  return value;
}
std::atomic<bool>& monitor_opener_switch() noexcept {
  static std::atomic<bool> value{true};
  return value;
}
std::atomic<bool>& dsp_daze_edits_switch() noexcept {
  static std::atomic<bool> value{true};
  return value;
}
// The only switch defined here that starts false: the improved path is off until a resolved record
// selects it.
std::atomic<bool>& dsp_mixed_path_switch() noexcept {
  static std::atomic<bool> value{false};
  return value;
}
std::atomic<bool>& scenes_enabled_switch() noexcept {
  static std::atomic<bool> value{true};
  return value;
}

// Plain stores, with no chain work and no events. A later apply that resolves to the same values
// finds them already in place and so rebuilds nothing.
void publish_runtime_switches(LiveVoice& live, const RuntimeExperimentSettings& settings) {
  dsp_graph_engine_switch().store(settings.dspEngine == DspEngine::graph);
  dsp_mixed_path_switch().store(settings.dspMixedPath == DspMixedPath::improved);
  live.state().live_parameters->set(&LiveParameters::stereo_output, settings.outputChannels == OutputChannels::Stereo);
  scenes_enabled_switch().store(!settings.scenesPaused);
  if (live.state().scene_state) live.state().scene_state->scenes_enabled.store(!settings.scenesPaused);
  dsp_voice_updates_switch().store(settings.voiceUpdates == VoiceUpdatesMode::latest);
}

RuntimeExperimentSettings apply_audio_runtime_switches(LiveVoice& live, const platform::Paths& paths,
                                                       const EventSink& events, const EnvReader& env) {
  // The remote flags are copied out before the config file is read, which keeps their two locks
  // from being held together.
  const RemoteAudioFlags remote = copy_remote_audio_flags(live);
  const RuntimeExperimentSettings s = load_runtime_experiment_env(remote, read_app_config_locked(paths), env);

  // The plain holders.
  live.state().engine.jitter_mode->store(static_cast<std::uint32_t>(s.jitterMode));
  live.state().engine.jitter_mode_source->store(static_cast<std::uint32_t>(s.jitterModeSource));
  live.state().auto_block_step_up.store(s.autoBlockStepUp ? 1 : 0);
  live.state().auto_block_mode.store(static_cast<std::uint8_t>(s.autoBlockMode));
  live.state().engine.monitor_drift_compensation->store(s.monitorDriftCompensation);
  platform::set_audio_thread_priority_switch(s.threadPriority);
  hyperlite_worker_switch().store(s.hyperliteWorker);
  rvc_bridge_switch().store(s.rvcBridge);
  rvc_f32_link_switch().store(s.rvcF32Link);
  monitor_opener_switch().store(s.monitorOpener);
  dsp_daze_edits_switch().store(s.dspDazeEdits);
  live.state().live_parameters->set(&LiveParameters::output_volume_mode, static_cast<std::uint32_t>(s.outputVolumeMode));

  // DSP engine.
  const bool graph = s.dspEngine == DspEngine::graph;
  // The exchange stores the new engine and returns the old one in one step, so the slots move only
  // on a real change.
  if (dsp_graph_engine_switch().exchange(graph) != graph) {
    bool any_swapped = false;
    // The call stands left of the || on purpose: with the operands the other way round, a swap in
    // the live slot would short-circuit and slot B would never be moved.
    for (const bool slot_b : {false, true}) any_swapped = move_slot_to_engine(live, paths, slot_b, graph) || any_swapped;
    if (any_swapped) {
      switches_log()->info("Voice effects engine: live voice moved to {}", dsp_engine_word(s.dspEngine));
      emit_null(events, "control-state-changed");
    }
    // Sent on every engine change, even when neither slot was swapped.
    emit_null(events, "control-catalog-dirty");
  }

  const bool improved = s.dspMixedPath == DspMixedPath::improved;
  if (dsp_mixed_path_switch().exchange(improved) != improved) {
    switches_log()->info("AI + effects processing: {} ({})", dsp_mixed_path_word(s.dspMixedPath),
                         serialize_setting_source(s.dspMixedPathSource));
  }

  // The scene worker reads the state's own flag: paused, every selection plays as no scene.
  scenes_enabled_switch().store(!s.scenesPaused);
  // The worker is woken only if its flag really changed. The null test comes first, so a live
  // state without scenes skips both the exchange and the wake.
  if (live.state().scene_state && live.state().scene_state->scenes_enabled.exchange(!s.scenesPaused) != !s.scenesPaused) {
    wake_scene_worker(*live.state().scene_state);
  }

  const bool stereo = s.outputChannels == OutputChannels::Stereo;
  // The new value must be in live_parameters before the rebuild, since the rebuilt chains take
  // their stereo settings from there. Chains moved by the engine step above were still fitted with
  // the old value; this rebuild corrects them.
  if (live.state().live_parameters->exchange(&LiveParameters::stereo_output, stereo) != stereo) {
    switches_log()->info("Output: {} ({})", output_channels_word(s.outputChannels),
                         serialize_setting_source(s.outputChannelsSource));
    switch_daze_dsp_engine(live, paths);
  }

  // The preset library reads this switch as "the latest voices are used".
  const bool latest_voices = s.voiceUpdates == VoiceUpdatesMode::latest;
  // Stored before the rebuild so that presets loaded during it already follow the new choice. If
  // the output channels changed in the same call, the slots are rebuilt a second time.
  if (dsp_voice_updates_switch().exchange(latest_voices) != latest_voices) {
    switches_log()->info("Voice updates: {} ({})", voice_updates_word(s.voiceUpdates),
                         serialize_setting_source(s.voiceUpdatesSource));
    switch_daze_dsp_engine(live, paths);
    emit_null(events, "control-catalog-dirty");
  }
  return s;
}

void switch_daze_dsp_engine(LiveVoice& live, const platform::Paths& paths) {
  rebuild_slot_in_place(live, paths, false);
  rebuild_slot_in_place(live, paths, true);
}

}  // namespace kivo::app
