#include "app/labs/lab/lab_edits.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "app/labs/lab/lab_draft.h"
#include "app/labs/lab/lab_preview.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/live/voice_session/live_chains.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/chain_edit_queue.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::app {
namespace {

struct EditedEntry {
  std::string view;
  std::string name;
  bool enabled = false;
};

// The running effect each effect of `next` keeps in its place: the one `layout` lists with the same
// instance id (or none on both) and type, each at most once, unless a writer outside the lab set
// its parameters since (they may no longer be `next`'s); none for the effect `fresh_instance_id`.
// One entry per effect of `next`.
std::vector<const dsp::Effect*> kept_effects(const RunningChainLayout& layout, const dsp::EffectChain& next,
                                             std::optional<std::string_view> fresh_instance_id) {
  std::vector<bool> used(layout.effects.size(), false);
  std::vector<const dsp::Effect*> kept;
  kept.reserve(next.effects().size());
  for (const std::unique_ptr<dsp::Effect>& effect : next.effects()) {
    const std::optional<std::string_view> id = effect->instance_id();
    const dsp::Effect* running = nullptr;
    if (!(fresh_instance_id && id && *id == *fresh_instance_id)) {
      for (std::size_t i = 0; i < layout.effects.size() && running == nullptr; ++i) {
        const RunningEffect& candidate = layout.effects[i];
        if (used[i] || candidate.has_outside_params || candidate.type_id != effect->type_id()) continue;
        if (candidate.instance_id.has_value() != id.has_value() || (id && *candidate.instance_id != *id)) continue;
        used[i] = true;
        running = candidate.effect;
      }
    }
    kept.push_back(running);
  }
  return kept;
}

enum class CarryForm : std::uint8_t {
  // The new chain takes the running effects it keeps in place of its own.
  kReusing,
  // The new chain replaces the running one whole, which plays on for the new one's latency and then
  // fades into it (`EffectChain::swap_chain`): what an effect without typed edits needs so that a
  // new copy of it, set up from its parameters, is not heard filling its buffers.
  kSmoothSwap,
};

// Rebuilds the running preview from the draft. The chain is built and prepared here and queued to
// the live slot whole, for the engine to install at its next block. `kReusing` keeps the running
// state of every unchanged effect (all but `fresh_instance_id`, when given): the running effects it
// keeps are named by the lab's layout; without a layout of the running chain the chain replaces
// whatever runs, keeping nothing. The caller holds the lab lock.
std::expected<void, std::string> carry_rebuild(LabWorkspace& lab, LiveVoice& live, const LabDraft& draft,
                                               std::optional<std::string_view> fresh_instance_id,
                                               CarryForm form = CarryForm::kReusing) {
  if (live.is_studio_converting()) return std::unexpected(std::string(kLabStudioBusyText));
  const dsp::VoicePreset preset = lab_draft_to_runtime_preset(draft);
  auto built = instantiate_dsp_preset(preset);
  if (!built) return std::unexpected(std::move(built.error()));
  const StereoSettings stereo = stereo_widener_settings(preset.effects);
  audio::ChainSlot& slot = live.live_slot();
  auto change = std::make_unique<dsp::ChainReplacement>();
  change->chain = ready_for_live_slot(live, std::move(*built));
  // The rate the running chain runs at, so that installing prepares nothing.
  if (const std::uint32_t rate = slot.reading().rebuild_checked_rate; rate != 0 && change->chain.prepared_rate() != rate) {
    change->chain.prepare(rate);
  }
  RunningChainLayout layout = running_layout_of(change->chain);
  if (form == CarryForm::kSmoothSwap) {
    // The handoff's scratch fits blocks up to its least size; a longer block's rest is the new
    // chain's alone.
    const dsp::SwapReading reading{.rate = change->chain.prepared_rate(), .largest_block = 0, .is_sounding = true};
    change->swap = dsp::EffectChain::prepare_swap(std::move(change->chain), reading, live.is_effect_layer_on());
  }
  {
    auto preview = lab.hold_preview();
    const std::optional<RunningChainLayout>* running = preview->has_value() ? &(*preview)->running : nullptr;
    const bool described = running != nullptr && running->has_value() && slot.expected_id() == (*running)->chain_id;
    if (described) change->expected_chain_id = (*running)->chain_id;
    if (described && !change->swap) {
      change->kept = kept_effects(**running, change->chain, fresh_instance_id);
      for (std::size_t position = 0; position < change->kept.size(); ++position) {
        if (change->kept[position] != nullptr) layout.effects[position].effect = change->kept[position];
      }
    }
    slot.queue_replacement(std::move(change));
    if (preview->has_value()) (*preview)->running = std::move(layout);
  }
  publish_lab_stereo(lab, live, stereo);
  return {};
}

// An effect holding the entry's new parameters, for the running effect to take them from
// (`Effect::take_params_from`), when its type takes them so from the parameters `before`; none
// otherwise. `previous` (holding `before`, as the running effect does) is used up as the probe.
std::unique_ptr<dsp::Effect> params_donor(const LabDraftEntry& entry, dsp::Effect& previous,
                                          const base::json::Value& before) {
  std::unique_ptr<dsp::Effect> donor = dsp::create_effect(entry.effect->type_id());
  if (!donor) return nullptr;
  // A typed copy where the type takes one from its defaults, else through the effect's reader.
  if (!donor->take_params_from(*entry.effect) && !donor->set_params(entry.effect->params())) return nullptr;
  if (previous.params() != before && !previous.set_params(before)) return nullptr;
  if (!previous.take_params_from(*donor)) return nullptr;
  return donor;
}

// The setting the running effect holds: `before`, the lab's, unless a writer outside the lab set
// its parameters since; then the slot's outline, which follows every change it queued.
base::json::Value running_setting(const audio::ChainSlot& slot, const RunningEffect& target,
                                  const base::json::Value& before) {
  if (!target.has_outside_params) return before;
  const audio::ChainSlot::Outline outline = slot.outline();
  for (const audio::ChainSlot::OutlineEffect& effect : outline.effects) {
    if (effect.effect == target.effect) return effect.params;
  }
  return before;
}

// Sets the entry's parameters on its effect in the running preview; `previous` (holding `before`)
// is the effect the entry held before this edit and may be used up as a probe. A change that keeps
// the effect's place in the chain reaches the running effect through the live slot's queue and
// keeps its signal state: as typed values when only descriptor numbers change, else as the whole
// new setting for an effect that takes one live (`Effect::take_params_from`) from the setting it
// runs with. Any other change swaps in a chain built with the new parameters, the running one
// fading into it. A preview whose
// running chain the lab's layout no longer describes has changed. The caller holds the lab lock.
std::expected<void, std::string> carry_params(LabWorkspace& lab, LiveVoice& live, const LabDraft& draft,
                                              const LabDraftEntry& entry, dsp::Effect& previous,
                                              const base::json::Value& before) {
  bool is_in_live_chain = entry.effect->is_enabled();
  if (!is_in_live_chain && draft.source_document) {
    for (const dsp::DspEffectDocument& stored : draft.source_document->chain) {
      if (stored.effect_instance_id == entry.instance_id) is_in_live_chain = true;
    }
  }
  if (!is_in_live_chain) return {};
  audio::ChainSlot& slot = live.live_slot();
  bool sent = false;
  {
    auto preview = lab.hold_preview();
    if (!preview->has_value()) return std::unexpected(std::string(kLabPreviewChangedText));
    std::optional<RunningChainLayout>& layout = (*preview)->running;
    // Writers outside the lab may replace the preview's chain, and every replacement has an id of
    // its own: the id the slot will hold once what is queued is taken tells, without waiting for
    // the engine's block, whether the layout still describes the running chain.
    if (!layout || slot.expected_id() != layout->chain_id) {
      layout.reset();
      return std::unexpected(std::string(kLabPreviewChangedText));
    }
    const auto target = std::find_if(layout->effects.begin(), layout->effects.end(), [&entry](const RunningEffect& e) {
      return e.instance_id == entry.instance_id;
    });
    if (target == layout->effects.end()) return std::unexpected(std::string(kLabPreviewChangedText));
    const bool keeps_place =
        !target->has_bindings && dsp::chain_sort_key(previous) == dsp::chain_sort_key(*entry.effect);
    // Where the effect stood when the layout was taken; the engine checks it against the effect's
    // identity.
    const auto position = static_cast<std::uint32_t>(target - layout->effects.begin());
    std::optional<dsp::ChainEdit> edit;
    if (keeps_place) edit = dsp::typed_param_edit(previous, before, entry.effect->params(), entry.effect->params());
    if (edit) {
      edit->chain_id = layout->chain_id;
      edit->effect = target->effect;
      edit->effect_index = position;
      slot.queue_edit(*edit);
      sent = true;
    } else if (std::unique_ptr<dsp::Effect> donor =
                   keeps_place ? params_donor(entry, previous, running_setting(slot, *target, before)) : nullptr) {
      auto change = std::make_unique<dsp::ChainReplacement>();
      change->expected_chain_id = layout->chain_id;
      change->donor = std::move(donor);
      change->target = target->effect;
      change->target_index = position;
      slot.queue_replacement(std::move(change));
      sent = true;
    }
  }
  if (!sent) return carry_rebuild(lab, live, draft, entry.instance_id, CarryForm::kSmoothSwap);
  publish_lab_stereo(lab, live, stereo_widener_settings(lab_draft_to_runtime_preset(draft).effects));
  return {};
}

std::expected<EditedEntry, std::string> edit_entry(LabWorkspace& lab, LiveVoice& live, std::uint64_t index, LabEffectEdit edit) {
  auto change = VoiceSwitchSlot::begin_exclusive_change(*live.voice_switching().voice_switch_slot);
  if (!change) return std::unexpected(std::string(voice_switch_refusal_text(change.error())));
  if (lab.is_preview_running() && live.is_studio_converting()) {
    return std::unexpected(std::string(kLabStudioBusyText));
  }
  auto draft = hold(lab.draft);
  if (index >= draft->effects.size()) return std::unexpected(fmt::format("Effect not found at index {}", index));
  LabDraftEntry& entry = draft->effects[index];
  std::unique_ptr<dsp::Effect> fresh = dsp::create_effect(entry.effect->type_id());
  if (!fresh) return std::unexpected(fmt::format("Unknown effect type: {}", entry.effect->type_id()));
  fresh->set_enabled(entry.effect->is_enabled());

  const bool is_reset = std::holds_alternative<LabEffectEdit::Reset>(edit.change);
  // The effect's reader takes a whole parameter object, so a parameter edit is read once, into the
  // fresh effect; a switch keeps the current parameters.
  const base::json::Value before = entry.effect->params();
  if (auto* params = std::get_if<LabEffectEdit::Params>(&edit.change)) {
    if (auto applied = fresh->set_params(std::move(params->value)); !applied) {
      return std::unexpected(applied.error().text());
    }
  } else if (auto* enabled = std::get_if<LabEffectEdit::Enabled>(&edit.change)) {
    if (auto current = fresh->set_params(before); !current) return std::unexpected(current.error().text());
    fresh->set_enabled(enabled->on);
  }

  std::unique_ptr<dsp::Effect> previous = std::exchange(entry.effect, std::move(fresh));
  if (lab.is_preview_running()) {
    std::expected<void, std::string> carried;
    if (std::holds_alternative<LabEffectEdit::Params>(edit.change)) {
      carried = carry_params(lab, live, *draft, entry, *previous, before);
    } else {
      carried = carry_rebuild(lab, live, *draft,
                              is_reset ? std::optional<std::string_view>(entry.instance_id) : std::nullopt);
    }
    if (!carried) {
      // A parameter edit may have used the previous effect as its probe.
      if (previous->params() != before) static_cast<void>(previous->set_params(before));
      entry.effect = std::move(previous);
      return std::unexpected(std::move(carried.error()));
    }
  }
  draft->has_unsaved_changes = true;
  base::json::TextWriter out(base::json::Layout::kCompact);
  write_lab_effect_view(out, entry);
  return EditedEntry{out.take(), std::string(entry.effect->display_name()), entry.effect->is_enabled()};
}

}  // namespace

std::expected<std::string, std::string> edit_lab_effect(LabWorkspace& lab, LiveVoice& live, std::uint64_t index, LabEffectEdit edit) {
  auto edited = edit_entry(lab, live, index, std::move(edit));
  if (!edited) return std::unexpected(std::move(edited.error()));
  return std::move(edited->view);
}

std::expected<std::string, std::string> set_lab_effect_enabled(LabWorkspace& lab, LiveVoice& live, std::uint64_t index, bool enabled) {
  auto edited = edit_entry(lab, live, index, LabEffectEdit{LabEffectEdit::Enabled{enabled}});
  if (!edited) return std::unexpected(std::move(edited.error()));
  return fmt::format("{} {}", edited->name, edited->enabled ? "ON" : "OFF");
}

}  // namespace kivo::app
