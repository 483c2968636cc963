#include "app/labs/lab/lab_edits.h"

#include <fmt/format.h>

#include <memory>
#include <set>
#include <utility>

#include "app/labs/lab/lab_draft.h"
#include "app/labs/lab/lab_preview.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/live/voice_session/live_chains.h"
#include "app/state/app_state/voice_switch.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::app {
namespace {

struct EditedEntry {
  std::string view;
  std::string name;
  bool enabled = false;
};

// Rebuilds the running preview from the draft, keeping the running state of
// every unchanged effect (all but `fresh_instance_id`, when given). The caller
// holds the lab lock.
std::expected<void, std::string> carry_rebuild(AppState& state, const LabDraft& draft,
                                               std::optional<std::string_view> fresh_instance_id) {
  if (state.studio_conversion_active.load()) return std::unexpected(std::string(kLabStudioBusyText));
  const dsp::VoicePreset preset = lab_draft_to_runtime_preset(draft);
  auto built = instantiate_dsp_preset(preset);
  if (!built) return std::unexpected(std::move(built.error()));
  const StereoSettings stereo = stereo_widener_settings(preset.effects);
  dsp::EffectChain ready = ready_for_live_slot(state, std::move(*built));
  {
    auto running = state.live_effect_chain->lock();
    dsp::apply_pending_daze_edits(*running);
    running->replace_reusing_effects(std::move(ready), fresh_instance_id);
  }
  publish_lab_stereo(state, stereo);
  return {};
}

// Sets the entry's parameters on its effect in the running preview. The caller
// holds the lab lock.
std::expected<void, std::string> carry_params(AppState& state, const LabDraft& draft, const LabDraftEntry& entry) {
  bool live = entry.effect->is_enabled();
  if (!live && draft.source_document) {
    for (const dsp::DspEffectDocument& stored : draft.source_document->chain) {
      if (stored.effect_instance_id == entry.instance_id) live = true;
    }
  }
  if (!live) return {};
  const StereoSettings stereo = stereo_widener_settings(lab_draft_to_runtime_preset(draft).effects);
  const base::json::Value params = entry.effect->params();
  std::expected<bool, std::string> applied;
  {
    auto running = state.live_effect_chain->lock();
    dsp::apply_pending_daze_edits(*running);
    applied = running->apply_params_by_instance_id(entry.instance_id, params);
  }
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied) return std::unexpected(std::string(kLabPreviewChangedText));
  publish_lab_stereo(state, stereo);
  return {};
}

std::expected<EditedEntry, std::string> edit_entry(AppState& state, std::uint64_t index, LabEffectEdit edit) {
  auto change = VoiceSwitchSlot::begin_exclusive_change(*state.voice_switch_slot);
  if (!change) return std::unexpected(std::string(voice_switch_refusal_text(change.error())));
  if (hold(state.lab_preview)->has_value() && state.studio_conversion_active.load()) {
    return std::unexpected(std::string(kLabStudioBusyText));
  }
  auto draft = hold(state.lab_draft);
  if (index >= draft->effects.size()) return std::unexpected(fmt::format("Effect not found at index {}", index));
  LabDraftEntry& entry = draft->effects[index];
  std::unique_ptr<dsp::Effect> fresh = dsp::create_effect(entry.effect->type_id());
  if (!fresh) return std::unexpected(fmt::format("Unknown effect type: {}", entry.effect->type_id()));
  fresh->set_enabled(entry.effect->is_enabled());

  const bool is_reset = std::holds_alternative<LabEffectEdit::Reset>(edit.change);
  if (!is_reset) {
    if (auto current = fresh->set_params(entry.effect->params()); !current) {
      return std::unexpected(current.error().text());
    }
  }
  if (auto* params = std::get_if<LabEffectEdit::Params>(&edit.change)) {
    if (auto applied = fresh->set_params(std::move(params->value)); !applied) {
      return std::unexpected(applied.error().text());
    }
  } else if (auto* enabled = std::get_if<LabEffectEdit::Enabled>(&edit.change)) {
    fresh->set_enabled(enabled->on);
  }

  std::unique_ptr<dsp::Effect> previous = std::exchange(entry.effect, std::move(fresh));
  if (hold(state.lab_preview)->has_value()) {
    std::expected<void, std::string> carried;
    if (std::holds_alternative<LabEffectEdit::Params>(edit.change)) {
      carried = carry_params(state, *draft, entry);
    } else {
      carried =
          carry_rebuild(state, *draft, is_reset ? std::optional<std::string_view>(entry.instance_id) : std::nullopt);
    }
    if (!carried) {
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

std::expected<std::string, std::string> edit_lab_effect(AppState& state, std::uint64_t index, LabEffectEdit edit) {
  auto edited = edit_entry(state, index, std::move(edit));
  if (!edited) return std::unexpected(std::move(edited.error()));
  return std::move(edited->view);
}

std::expected<std::string, std::string> set_lab_effect_enabled(AppState& state, std::uint64_t index, bool enabled) {
  auto edited = edit_entry(state, index, LabEffectEdit{LabEffectEdit::Enabled{enabled}});
  if (!edited) return std::unexpected(std::move(edited.error()));
  return fmt::format("{} {}", edited->name, edited->enabled ? "ON" : "OFF");
}

}  // namespace kivo::app
