/*
 * Swaps the draft's effect chain into the live voice and can bring the earlier voice back. A draft
 * becomes a preset, the preset a chain, and the chain is readied and queued on the live slot. A
 * record kept in the lab holds the name, flags and stereo settings needed to undo that. Applying
 * writes the record and ending consumes it, so both run under the voice switch slot. The layouts
 * describe a chain by effect position, which lets later edits address the effects that are
 * running.
 */
#include "app/labs/lab/lab_preview.h"

#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>

#include "app/labs/lab/lab_draft.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/live/voice_controls/voice_layers.h"
#include "app/live/voice_controls/voice_publication.h"
#include "app/live/voice_session/live_chains.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-audio/chain_slot.h"

namespace kivo::app {
namespace {

// How long a running engine may take to hand back the chain the preview's replaced: ten of its
// blocks, at each of which it takes what is queued for the slot it plays.
constexpr std::chrono::milliseconds kHandedBackWithin{100};

}  // namespace

dsp::VoicePreset lab_draft_to_runtime_preset(const LabDraft& draft) {
  dsp::VoicePreset preset;
  preset.name = draft.source_document ? draft.source_document->metadata.name : std::string(kLabDraftPresetName);
  preset.icon = "custom";
  preset.category = "custom";
  preset.cpu_tier = "medium";
  for (const LabDraftEntry* entry : lab_runtime_effects(draft)) {
    preset.effects.push_back(dsp::EffectConfig{entry->instance_id, std::string(entry->effect->type_id()),
                                               entry->effect->is_enabled(), entry->effect->params()});
  }
  return preset;
}

RunningChainLayout running_layout_of(const dsp::EffectChain& chain) {
  RunningChainLayout layout{.chain_id = chain.id(), .effects = {}, .branch_bindings = {}, .blend_bindings = {}};
  const dsp::EffectList effects = chain.effects();
  layout.effects.reserve(effects.size());
  const dsp::GraphPlan* plan = chain.plan();
  for (std::size_t position = 0; position < effects.size(); ++position) {
    RunningEffect entry;
    if (const auto id = effects[position]->instance_id()) entry.instance_id = std::string(*id);
    entry.type_id = effects[position]->type_id();
    // A bare pointer used as identity: the chain keeps ownership, so it is meaningful just as long
    // as the effect itself lives.
    entry.effect = effects[position].get();
    // Plan and controls may each be absent, and then no effect counts as bound. With EffectParam
    // bindings at index 0 for gain_db and index 2 for mix, effect 0 lists gain_db, effect 2 lists
    // mix, and effect 1 keeps has_bindings false.
    if (plan != nullptr && plan->controls) {
      for (const dsp::ControlBinding& binding : plan->controls->bindings) {
        if (binding.route != dsp::ControlRoute::EffectParam || binding.index != position) continue;
        entry.has_bindings = true;
        entry.bound_param_keys.push_back(binding.param_key);
      }
    }
    layout.effects.push_back(std::move(entry));
  }
  if (plan != nullptr) {
    layout.branch_bindings = plan->branch_bindings;
    layout.blend_bindings = plan->blend_bindings;
  }
  return layout;
}

RunningChainLayout running_layout_of(const audio::ChainSlot::Outline& outline) {
  RunningChainLayout layout{.chain_id = outline.chain_id,
                            .effects = {},
                            .branch_bindings = outline.branch_bindings,
                            .blend_bindings = outline.blend_bindings};
  layout.effects.reserve(outline.effects.size());
  for (const audio::ChainSlot::OutlineEffect& effect : outline.effects) {
    layout.effects.push_back(RunningEffect{.instance_id = effect.instance_id,
                                           .type_id = effect.type_id,
                                           .effect = effect.effect,
                                           .has_bindings = !effect.bound_param_keys.empty(),
                                           .bound_param_keys = effect.bound_param_keys,
                                           .has_outside_params = false});
  }
  return layout;
}

bool take_effect_identities(RunningChainLayout& layout, const dsp::EffectChain& chain) noexcept {
  const dsp::EffectList effects = chain.effects();
  // Checked before anything is written, so a mismatch such as 3 effects against 2 leaves the
  // layout untouched. On a match the chain id and effect pointers are renewed, while instance ids,
  // types and bindings stay as they were.
  if (effects.size() != layout.effects.size()) return false;
  layout.chain_id = chain.id();
  for (std::size_t position = 0; position < effects.size(); ++position) {
    layout.effects[position].effect = effects[position].get();
  }
  return true;
}

dsp::EffectChain ready_for_live_slot(LiveVoice& live, dsp::EffectChain chain) {
  dsp::EffectChain ready = apply_stereo_output_settings(live.live_parameter_slot(), std::move(chain));
  const std::uint32_t rate = daze_dsp_rate().load();
  // An unusable rate skips preparing, and so does a chain already prepared at this one: at 48000,
  // a chain prepared at 44100 is prepared again and one at 48000 is left alone.
  if (is_usable_dsp_rate(rate) && ready.prepared_rate() != rate) ready.prepare(rate);
  return ready;
}

void publish_lab_stereo(LabWorkspace& lab, LiveVoice& live, const StereoSettings& stereo) {
  if (!lab.set_preview_stereo_settings(stereo)) live.set_live_slot_stereo_settings(stereo);
  refresh_stereo_output(live);
}

std::expected<std::string, std::string> apply_lab_draft_to_engine(LabWorkspace& lab, LiveVoice& live, bool preview) {
  // Held until the function returns. The refusals and build errors below all return before the
  // first change to the live voice, so a failed call leaves it as it was.
  auto change = VoiceSwitchSlot::begin_direct_change(*live.voice_switching().voice_switch_slot);
  if (!change) return std::unexpected(std::string(voice_switch_refusal_text(change.error())));
  if (live.is_studio_converting()) return std::unexpected(std::string(kLabStudioBusyText));

  // The lab lock is a temporary that ends with this statement, so the slow work of building and
  // preparing the chain runs without it.
  const dsp::VoicePreset preset = lab_draft_to_runtime_preset(*hold(lab.draft));
  auto built = instantiate_dsp_preset(preset);
  if (!built) return std::unexpected(std::move(built.error()));
  const StereoSettings stereo = stereo_widener_settings(preset.effects);
  dsp::EffectChain ready = ready_for_live_slot(live, std::move(*built));
  // Read here because the chain is moved into the queue further down.
  RunningChainLayout layout = running_layout_of(ready);
  live.active_library_voice().clear_combination();
  if (!preview) live.set_live_preset_id(std::nullopt);

  // The draft's chain takes the running one's place through the slot's queue; the chain a new
  // preview replaces comes back from the slot when the preview ends, what another one displaces
  // is dropped on a control thread. A preview forgotten is dropped after the lock is released.
  std::optional<LabPreview> forgotten;
  {
    auto kept = lab.hold_preview();
    // True for the first preview alone. A second preview finds a record already kept, so the voice
    // to return to stays the one from before the first, not the earlier draft.
    const bool keeps_replaced = preview && !kept->has_value();
    live.live_slot().queue_exchange(std::move(ready), keeps_replaced);
    // These values must be read before the setters below overwrite them with the draft's. The
    // saved chain starts empty, since the replaced one is still in the slot; ending the preview
    // fetches it.
    if (keeps_replaced) {
      *kept = LabPreview{dsp::EffectChain(),
                         live.effect_preset_name(),
                         live.live_slot_stereo_settings(),
                         live.is_effect_layer_on(),
                         live.is_passthrough_active(),
                         std::move(layout)};
    } else {
      if (kept->has_value()) (*kept)->running = std::move(layout);
      if (!preview) forgotten = std::exchange(*kept, std::nullopt);
    }
  }
  // Comes after the record is in place: a first preview stores its settings there, and the live
  // voice's own settings stay unchanged for the return.
  if (!lab.set_preview_stereo_settings(stereo)) live.set_live_slot_stereo_settings(stereo);
  live.set_effect_preset_name(std::string(kLabDraftPresetName));
  live.set_effect_layer_on(true);
  live.set_passthrough_active(false);
  refresh_stereo_output(live);
  return preset.name;
}

bool end_lab_preview(LabWorkspace& lab, LiveVoice& live) {
  // Taking the record out empties it, so a second call finds nothing and returns false.
  std::optional<LabPreview> kept = lab.take_preview();
  if (!kept) return false;
  audio::ChainSlot& slot = live.live_slot();
  // Asked first, because a chain handed back proves the preview's chain was taken and leaves
  // nothing to withdraw.
  std::optional<dsp::EffectChain> replaced = slot.take_replaced();
  // Nobody took the preview's chain: withdrawn, it never runs, and the voice from before runs on as
  // it was.
  const bool withdrawn = !replaced && slot.withdraw_kept_exchange();
  if (!withdrawn) {
    // Taken, or a change waits behind it: a running engine takes what is queued at its next block
    // and hands the chain it replaced back; a slot nobody runs is held here to take it.
    for (auto waited = std::chrono::milliseconds(0);
         !replaced && waited < kHandedBackWithin && (live.is_audio_running() || live.is_listening());
         waited += std::chrono::milliseconds(1)) {
      // Counts sleeps of 1 ms, at most 100 of them, and stops early once the chain arrives or
      // neither audio nor listening runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      replaced = slot.take_replaced();
    }
    if (!replaced) {
      slot.lock();
      replaced = slot.take_replaced();
    }
    // If nothing came back even now, the saved chain is still the empty one it was recorded with,
    // and that is what goes in.
    if (replaced) kept->saved_chain = std::move(*replaced);
    kept->saved_chain.reset();
    replace_daze_graph(live, std::move(kept->saved_chain));
  }
  // Needed after a withdrawal too: applying changed the name, flags and stereo settings at once,
  // whether or not the engine had taken the chain.
  live.set_live_slot_stereo_settings(kept->saved_stereo);
  live.set_effect_layer_on(kept->saved_effects_enabled);
  live.set_passthrough_active(kept->saved_bypass);
  live.set_effect_preset_name(std::move(kept->saved_effect_name));
  refresh_stereo_output(live);
  return true;
}

bool stop_lab_preview(LabWorkspace& lab, LiveVoice& live) {
  // Ending a preview requires the caller to hold this slot, so it stays held through the call
  // below.
  auto change = VoiceSwitchSlot::begin_direct_change(*live.voice_switching().voice_switch_slot);
  if (!change) return false;
  return end_lab_preview(lab, live);
}

}  // namespace kivo::app
