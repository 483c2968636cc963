#include "app/labs/lab/key_params.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_controls/voice_tuning.h"
#include "app/live/voice_session/live_chains.h"
#include "app/live/voice_session/runtime_switches.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/preset_commands.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "kivo-audio/chain_slot.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/chain_edit_queue.h"
#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/param_descriptors.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/identified_effect.h"

namespace kivo::app {
namespace {

using base::json::Value;

std::string updated_text(const EffectParamUpdate& update) {
  return fmt::format("Updated {}.{}", update.effect_type, update.param_name);
}

void clear_combination(LiveVoice& live) { live.active_library_voice().clear_combination(); }

// The record the ring carries, when every condition of the lock-free way holds.
std::optional<dsp::DazeEdit> ring_edit(const EffectParamUpdate& update) {
  if (!dsp_daze_edits_switch().load()) return std::nullopt;
  if (!update.activation_id || update.activation_id->empty()) return std::nullopt;
  if (!dsp::daze_edits_accepting()) return std::nullopt;
  const std::optional<std::uint64_t> activation = read_activation_id(*update.activation_id);
  if (!activation || !std::isfinite(update.value)) return std::nullopt;
  const dsp::ParamDescriptor* descriptor = nullptr;
  for (const dsp::ParamDescriptor& candidate : dsp::effect_param_descriptors(update.effect_type)) {
    if (candidate.key == update.param_name) {
      descriptor = &candidate;
      break;
    }
  }
  if (descriptor == nullptr) return std::nullopt;
  const auto value = static_cast<float>(update.value);
  if (!std::isfinite(value) || value < descriptor->min || value > descriptor->max) return std::nullopt;
  const std::optional<dsp::InlineStr96> type = dsp::InlineStr96::from(update.effect_type);
  if (!type) return std::nullopt;
  dsp::DazeEdit edit{.param_key = descriptor->key,
                     .activation_id = *activation,
                     .value = value,
                     .match = dsp::DazeEditMatch::ByType,
                     .effect_type = *type};
  if (update.effect_instance_id) {
    const std::optional<dsp::InlineStr96> instance = dsp::InlineStr96::from(*update.effect_instance_id);
    if (!instance) return std::nullopt;
    edit.match = dsp::DazeEditMatch::ByTypeAndInstance;
    edit.instance_id = *instance;
  }
  return edit;
}

// Shows a value sent through the live edit channel in the slot's outline, on the effect the
// engine gives it: the first of its type (and instance id, when it names one) in the chain it was
// made against.
void mirror_ring_edit(audio::ChainSlot& slot, const dsp::DazeEdit& edit) {
  const audio::ChainSlot::Outline outline = slot.outline();
  if (outline.chain_id != edit.activation_id) return;
  for (const audio::ChainSlot::OutlineEffect& effect : outline.effects) {
    if (effect.type_id != edit.effect_type.view()) continue;
    if (edit.match == dsp::DazeEditMatch::ByTypeAndInstance && effect.instance_id != edit.instance_id.view()) continue;
    slot.mirror_effect_param(effect.effect, edit.param_key, edit.value);
    return;
  }
}

// `params` with the update's parameter at its value, as the parameter's reader takes it; the text
// of a refusal (an unknown key, a value of another kind).
std::expected<Value, std::string> with_update(Value params, const EffectParamUpdate& update) {
  if (!params.is_object() || !params.contains(update.param_name)) {
    return std::unexpected(std::string("Unknown effect parameter"));
  }
  auto converted = dsp::coerce_param_number(params[update.param_name], update.value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  params[update.param_name] = std::move(*converted);
  return params;
}

// The typed record that sets the update's parameter on the running effect through the live slot's
// queue, when the parameter is a descriptor number that `set_param` takes as the effect's reader
// does and that leaves the effect's place in the chain; none otherwise. Checked on effects of the
// type at their defaults, which hold the parameter as the running one does. The text of a refusal
// (an unknown key, a value the effect's reader refuses) as the effect gives it.
std::expected<std::optional<dsp::ChainEdit>, std::string> queued_edit(const audio::ChainSlot::Outline& outline,
                                                                      const audio::ChainSlot::OutlineEffect& target,
                                                                      std::uint32_t position,
                                                                      const EffectParamUpdate& update) {
  std::unique_ptr<dsp::Effect> read = dsp::create_any_effect(update.effect_type);
  std::unique_ptr<dsp::Effect> typed = dsp::create_any_effect(update.effect_type);
  if (!read || !typed) return std::optional<dsp::ChainEdit>();
  auto updated = with_update(read->params(), update);
  if (!updated) return std::unexpected(std::move(updated.error()));
  Value& params = *updated;
  const std::uint8_t place = dsp::chain_sort_key(*read);
  if (auto applied = read->set_params(params); !applied) return std::unexpected(applied.error().text());
  const std::span<const dsp::ParamDescriptor> descriptors = typed->param_descriptors();
  const auto descriptor = std::find_if(descriptors.begin(), descriptors.end(), [&](const dsp::ParamDescriptor& d) {
    return d.key == update.param_name;
  });
  if (descriptor == descriptors.end() || dsp::chain_sort_key(*read) != place) return std::optional<dsp::ChainEdit>();
  const Value& wanted = params[update.param_name];
  if (!wanted.is_number()) return std::optional<dsp::ChainEdit>();
  const float value = wanted.get<float>();
  if (!typed->set_param(descriptor->key, value) || typed->params() != read->params()) return std::optional<dsp::ChainEdit>();
  dsp::ChainEdit edit{.chain_id = outline.chain_id,
                      .effect_index = position,
                      .effect = target.effect,
                      .target = dsp::ChainEdit::Target::kEffect,
                      .rebases_bindings = outline.has_plan && target.instance_id.has_value()};
  edit.add(static_cast<std::uint16_t>(descriptor - descriptors.begin()), value);
  return std::optional<dsp::ChainEdit>(edit);
}

// The whole setting that sets the update's parameter on the running effect through the live slot's
// queue (`Effect::take_params_from`), for a parameter only the effect's reader takes: when the
// effect's type takes a setting so, the change leaves the effect's place in the chain and the
// plan's controls bind none of its parameters. None otherwise; the text of a refusal as the
// effect's reader gives it.
std::expected<std::unique_ptr<dsp::ChainReplacement>, std::string> queued_setting(
    const audio::ChainSlot::Outline& outline, const audio::ChainSlot::OutlineEffect& target, std::uint32_t position,
    const EffectParamUpdate& update) {
  auto updated = with_update(target.params, update);
  if (!updated) return std::unexpected(std::move(updated.error()));
  Value& params = *updated;
  std::unique_ptr<dsp::Effect> donor = dsp::create_any_effect(update.effect_type);
  std::unique_ptr<dsp::Effect> probe = dsp::create_any_effect(update.effect_type);
  if (!donor || !probe || !target.bound_param_keys.empty()) return nullptr;
  if (auto applied = donor->set_params(params); !applied) return std::unexpected(applied.error().text());
  // A probe holding the running effect's setting tells whether the running effect takes the new
  // one in its place.
  if (!probe->set_params(target.params) || dsp::chain_sort_key(*probe) != dsp::chain_sort_key(*donor) ||
      !probe->take_params_from(*donor)) {
    return nullptr;
  }
  auto change = std::make_unique<dsp::ChainReplacement>();
  change->expected_chain_id = outline.chain_id;
  change->donor = std::move(donor);
  change->target = target.effect;
  change->target_index = position;
  return change;
}

// An effect of the update's type holding the running effect's setting with the update's parameter,
// to take the running one's place whole through the live slot's queue: for a setting the running
// effect cannot take live (it needs memory laid out anew). It holds what the slot says the running
// effect holds (the values the plan's controls wrote included), and is laid out off the audio
// thread for the rate and the stereo the running chain gives its place. The text of a refusal as
// the effect's reader gives it.
std::expected<std::unique_ptr<dsp::ChainReplacement>, std::string> queued_whole_effect(
    const audio::ChainSlot& slot, const audio::ChainSlot::Outline& outline,
    const audio::ChainSlot::OutlineEffect& target, std::uint32_t position, const EffectParamUpdate& update) {
  const dsp::VoicePreset running = slot.effect_settings("running");
  const Value& held = position < running.effects.size() ? running.effects[position].params : target.params;
  auto params = with_update(held, update);
  if (!params) return std::unexpected(std::move(params.error()));
  std::unique_ptr<dsp::Effect> effect = dsp::create_any_effect(update.effect_type);
  if (!effect) return std::unexpected(fmt::format("Effect '{}' not found in pipeline", update.effect_type));
  if (auto applied = effect->set_params(std::move(*params)); !applied) return std::unexpected(applied.error().text());
  effect->set_enabled(target.is_enabled);
  if (const std::uint32_t rate = slot.reading().rebuild_checked_rate; rate != 0) effect->set_sample_rate(rate);
  if (target.runs_stereo) effect->set_stereo(true);
  auto change = std::make_unique<dsp::ChainReplacement>();
  change->expected_chain_id = outline.chain_id;
  change->donor = target.instance_id ? std::make_unique<dsp::IdentifiedEffect>(*target.instance_id, std::move(effect))
                                     : std::move(effect);
  change->target = target.effect;
  change->target_index = position;
  change->takes_place = true;
  return change;
}

// Sets the update's parameter on the running effect through the live slot's queue: as a typed
// record (`queued_edit`) or a whole setting (`queued_setting`) where either carries it, else as a
// whole effect in its place (`queued_whole_effect`), whose identity goes to `replaced_by`.
std::expected<std::string, std::string> update_running(LiveVoice& live, const EffectParamUpdate& update,
                                                       const dsp::Effect*& replaced_by) {
  audio::ChainSlot& slot = live.live_slot();
  const audio::ChainSlot::Outline outline = slot.outline();
  if (update.activation_id && *update.activation_id != std::to_string(outline.chain_id)) {
    return std::unexpected(std::string(kSelectedVoiceChangedText));
  }
  const auto target = std::find_if(outline.effects.begin(), outline.effects.end(), [&](const auto& effect) {
    if (effect.type_id != update.effect_type) return false;
    return !update.effect_instance_id || effect.instance_id == *update.effect_instance_id;
  });
  if (target == outline.effects.end()) {
    return std::unexpected(fmt::format("Effect '{}' not found in pipeline", update.effect_type));
  }
  const auto position = static_cast<std::uint32_t>(target - outline.effects.begin());
  auto edit = queued_edit(outline, *target, position, update);
  if (!edit) return std::unexpected(std::move(edit.error()));
  if (*edit) {
    slot.queue_edit(**edit);
  } else {
    auto setting = queued_setting(outline, *target, position, update);
    if (!setting) return std::unexpected(std::move(setting.error()));
    if (!*setting) {
      setting = queued_whole_effect(slot, outline, *target, position, update);
      if (!setting) return std::unexpected(std::move(setting.error()));
      replaced_by = (*setting)->donor.get();
    }
    slot.queue_replacement(std::move(*setting));
  }
  clear_combination(live);
  return updated_text(update);
}

// Tells a running lab preview that its effect of the update's type (with its instance id, when
// given) has parameters the lab did not give it: the effect the engine edits, the first such in the
// chain's order, which `replaced_by` (when given) now stands in for.
void mark_outside_params(LabWorkspace& lab, const EffectParamUpdate& update, const dsp::Effect* replaced_by = nullptr) {
  auto preview = lab.hold_preview();
  if (!preview->has_value() || !(*preview)->running) return;
  for (RunningEffect& effect : (*preview)->running->effects) {
    if (effect.type_id != update.effect_type) continue;
    if (update.effect_instance_id && effect.instance_id != *update.effect_instance_id) continue;
    effect.has_outside_params = true;
    if (replaced_by != nullptr) effect.effect = replaced_by;
    return;
  }
}

std::expected<std::string, std::string> update_macro(LiveVoice& live, const EffectParamUpdate& update) {
  // The id the slot holds once what is queued is taken: a live edit never changes it, so the check
  // needs neither the chain's lock nor a drain of queued edits.
  if (update.activation_id && *update.activation_id != std::to_string(live.live_slot().expected_id())) {
    return std::unexpected(std::string(kSelectedVoiceChangedText));
  }
  auto set = set_voice_macro_position(live, update.param_name, update.value);
  if (!set) return std::unexpected(std::move(set.error()));
  clear_combination(live);
  return "Updated macro " + update.param_name;
}

// One entry of the list.
struct KeyParam {
  std::string effect_instance_id;
  std::string effect;
  std::string param;
  std::string label;
  float min = 0.0f;
  float max = 0.0f;
  float step = 0.0f;
  std::optional<float> current_value;
};

struct Target {
  std::string id;
  std::string type;
};

}  // namespace

std::optional<std::uint64_t> read_activation_id(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::string, std::string> update_effect_param(LabWorkspace& lab, LiveVoice& live,
                                                            const EffectParamUpdate& update) {
  auto change = VoiceSwitchSlot::begin_exclusive_change(*live.voice_switching().voice_switch_slot);
  if (!change) return std::unexpected(std::string(voice_switch_refusal_text(change.error())));
  if (update.effect_type == "macro") return update_macro(live, update);
  if (const std::optional<dsp::DazeEdit> edit = ring_edit(update)) {
    if (dsp::push_daze_edit(*edit) && dsp::daze_edits_accepting()) {
      mirror_ring_edit(live.live_slot(), *edit);
      mark_outside_params(lab, update);
      clear_combination(live);
      return updated_text(update);
    }
  }
  const dsp::Effect* replaced_by = nullptr;
  auto updated = update_running(live, update, replaced_by);
  if (updated) mark_outside_params(lab, update, replaced_by);
  return updated;
}

std::string collect_preset_key_params(LiveVoice& live, const DspPresetEntry& record) {
  bool graph_running = false;
  if (record.graph) graph_running = chain_kind(live.live_slot().outline()) == ChainKind::graph_preset;
  const std::vector<dsp::DspPresetControl>& controls =
      graph_running ? record.graph->metadata.controls : record.document.metadata.controls;
  std::vector<Target> targets;
  if (graph_running) {
    for (const dsp::GraphNode& node : record.graph->graph.nodes) {
      if (const auto* effect = std::get_if<dsp::GraphNodeEffect>(&node.node))
        targets.push_back({effect->id, effect->type});
    }
  } else {
    for (const dsp::DspEffectDocument& effect : record.document.chain) {
      targets.push_back({effect.effect_instance_id, effect.type});
    }
  }
  std::vector<KeyParam> entries;
  for (const dsp::DspPresetControl& control : controls) {
    for (const Target& target : targets) {
      if (target.id != control.effect_instance_id) continue;
      entries.push_back(KeyParam{control.effect_instance_id, target.type, control.param, control.label,
                                 static_cast<float>(control.min), static_cast<float>(control.max),
                                 static_cast<float>(control.step), std::nullopt});
      break;
    }
  }

  // What the slot holds once what is queued is taken, read without the chain's lock.
  audio::ChainSlot& slot = live.live_slot();
  const audio::ChainSlot::Outline outline = slot.outline();
  if (graph_running && outline.has_plan) {
    std::vector<KeyParam> macros;
    for (const dsp::ControlTraceEntry& macro : slot.macros()) {
      macros.push_back(KeyParam{"@macro", "macro", macro.id, macro.label, 0.0f, 1.0f, 0.01f, macro.value});
    }
    entries.insert(entries.begin(), std::make_move_iterator(macros.begin()), std::make_move_iterator(macros.end()));
  }
  const std::string activation = std::to_string(outline.chain_id);
  const dsp::VoicePreset running = slot.effect_settings({});
  for (KeyParam& entry : entries) {
    if (entry.effect == "macro") continue;
    for (const dsp::EffectConfig& effect : running.effects) {
      if (effect.effect_instance_id != entry.effect_instance_id) continue;
      const Value& params = effect.params;
      if (params.is_object() && params.contains(entry.param) && params[entry.param].is_number()) {
        entry.current_value = params[entry.param].get<float>();
      }
      break;
    }
  }
  std::erase_if(entries, [](const KeyParam& entry) { return !entry.current_value.has_value(); });

  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_array();
  for (const KeyParam& entry : entries) {
    out.begin_object();
    out.key("effectInstanceId");
    out.string(entry.effect_instance_id);
    out.key("activationId");
    out.string(activation);
    out.key("effect");
    out.string(entry.effect);
    out.key("param");
    out.string(entry.param);
    out.key("label");
    out.string(entry.label);
    out.key("min");
    out.f32(entry.min);
    out.key("max");
    out.f32(entry.max);
    out.key("step");
    out.f32(entry.step);
    out.key("currentValue");
    out.f32(*entry.current_value);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

std::expected<std::string, std::string> get_dsp_preset_key_params(LiveVoice& live, const platform::Paths& paths,
                                                                  const std::string& id) {
  auto held = live.voice_switching().voice_switch_slot->lock();
  if (!held) return std::unexpected(std::string(kVoiceControlUnavailableText));
  if (live.live_preset_id() != id) return std::unexpected(std::string(kSelectedVoiceChangedText));
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().text());
  std::optional<DspPresetEntry> record = find_dsp_preset(*dirs, id);
  if (!record) return std::unexpected("DSP preset not found: " + id);
  return collect_preset_key_params(live, *record);
}

std::expected<std::string, std::string> get_preset_key_params(LiveVoice& live, const platform::Paths& paths,
                                                              const std::string& preset_name) {
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().text());
  std::optional<DspPresetEntry> record = find_preset_with_legacy_alias(*dirs, preset_name);
  if (!record) return std::unexpected("DSP preset not found: " + preset_name);
  return collect_preset_key_params(live, *record);
}

}  // namespace kivo::app
