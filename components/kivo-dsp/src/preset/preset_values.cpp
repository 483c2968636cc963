/*
 * Writes chosen control values and macro positions into presets. For graph documents,
 * apply_graph_preset_values clones the input, sets the control parameters, passes macro positions
 * to bake_macro_values, then clears the hash and validates the result. apply_v1_preset_values
 * converts the document to a runtime preset and sets control values there. Both leave their input
 * document untouched, while bake_macro_values edits its argument in place. carry_over_instance_ids
 * stands apart and hands the ids of an earlier effect list to a new one.
 */
#include "kivo-dsp/preset_values.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "kivo-dsp/control_target.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_preset_validation.h"
#include "kivo-dsp/param_descriptors.h"
#include "kivo-dsp/preset_runtime.h"

namespace kivo::dsp {
namespace {

// Marks a key in the values map as a macro position. The rest of the key is the macro id, so
// "@macro.drive" addresses the macro "drive".
constexpr std::string_view kMacroPrefix = "@macro.";

// Joins both parts with a dot, so "eq1" and "gain" are looked up as "eq1.gain".
std::string value_key(std::string_view id, std::string_view param) {
  std::string key(id);
  key += '.';
  key += param;
  return key;
}

double clamp_to_range(double value, double min, double max) {
  // NaN is handed on for coerce_param_number to judge. std::clamp needs min to be no greater than
  // max, so callers must pass an ordered range.
  if (std::isnan(value)) return value;
  return std::clamp(value, min, max);
}

// Returns a pointer into the node itself, so writing through it changes the document. Nodes other
// than effects and sources give null, which callers must test for.
base::json::Value* node_params(GraphNode& node) {
  if (auto* effect = std::get_if<GraphNode::Effect>(&node.node)) return &effect->params;
  if (auto* source = std::get_if<GraphNode::Source>(&node.node)) return &source->params;
  return nullptr;
}

// One resolved target's accumulated macro offset.
struct PendingChange {
  ResolvedControlTarget target;
  // Read before any write, so every macro that moves this target is measured from the same
  // starting value.
  double authored = 0.0;
  double offset = 0.0;
};

// Compares where the targets are and leaves their resolved values out, so that two macros aimed at
// one parameter share a PendingChange.
bool same_place(const ResolvedControlTarget& a, const ResolvedControlTarget& b) {
  return a.kind == b.kind && a.node == b.node && a.branch == b.branch && a.effect_type == b.effect_type &&
         a.param == b.param;
}

double smoothstep(double u) { return u * u * (3.0 - 2.0 * u); }

// The exponential curve raises a ratio of the two ends to a power, which needs both to be nonzero
// and of the same sign. Otherwise macro_value falls through to the linear formula, as for a span
// from -6 to 0.
bool exp_applies(double from, double to) { return from != 0.0 && to != 0.0 && (from > 0.0) == (to > 0.0); }

// The value a target reaches with the macro at `position` when its authored value `authored` sits
// at the macro's default `home`.
double macro_value(const control::MacroTarget& target, double authored, double position, double home) {
  // Gives the authored value back exactly, without rounding from the curve formulas.
  if (position == home) return authored;
  if (position < home) {
    // Below home the value runs from target.min at position 0 to authored at home. With home 0.5
    // and position 0.25, u is 0.5: linear from 0 to 10 gives 5, and exponential from 1 to 100
    // gives 10.
    const double u = std::clamp(home > 0.0 ? position / home : 1.0, 0.0, 1.0);
    const double lo = target.min;
    if (target.curve == control::TargetCurve::Smooth) return lo + (authored - lo) * smoothstep(u);
    if (target.curve == control::TargetCurve::Exp && exp_applies(authored, lo)) return lo * std::pow(authored / lo, u);
    return lo + (authored - lo) * u;
  }
  // Above home the value runs from authored to target.max at position 1. With home 0.5 and
  // position 0.75, u is 0.5: linear from 10 to 20 gives 15, and exponential from 10 to 40 gives
  // 20. The test on home avoids a division by zero.
  const double u = std::clamp(home < 1.0 ? (position - home) / (1.0 - home) : 0.0, 0.0, 1.0);
  const double hi = target.max;
  if (target.curve == control::TargetCurve::Smooth) return authored + (hi - authored) * smoothstep(u);
  if (target.curve == control::TargetCurve::Exp && exp_applies(authored, hi)) return authored * std::pow(hi / authored, u);
  return authored + (hi - authored) * u;
}

// A target that cannot be found leaves the document as it is, without an error. bake_macro_values
// has already resolved each target against the same document, and reports failures there.
void write_target(DspPresetDocumentV2& document, const ResolvedControlTarget& target, double value) {
  auto& nodes = document.graph.nodes;
  const auto by_id = [&](const GraphNode& node) { return node.id() == target.node; };
  switch (target.kind) {
    // Covers effect and source nodes through node_params. A result that is not finite is stored as
    // null, because JSON has no number for NaN or infinity.
    case ControlTargetKind::EffectParam: {
      const auto node = std::find_if(nodes.begin(), nodes.end(), by_id);
      if (node == nodes.end()) return;
      base::json::Value* params = node_params(*node);
      if (params == nullptr || !params->is_object()) return;
      (*params)[target.param] = std::isfinite(value) ? base::json::Value(value) : base::json::Value(nullptr);
      return;
    }
    case ControlTargetKind::BlendMix:
      for (GraphNode& node : nodes) {
        if (auto* blend = std::get_if<GraphNode::Blend>(&node.node); blend && blend->id == target.node) {
          // Summed offsets can leave the mix range: two macros adding 0.4 each to 0.5 give 1.3,
          // which is stored as 1.
          blend->mix = std::clamp(value, 0.0, 1.0);
          return;
        }
      }
      return;
    case ControlTargetKind::BranchGain:
      for (GraphNode& node : nodes) {
        if (auto* parallel = std::get_if<GraphNode::Parallel>(&node.node); parallel && parallel->id == target.node) {
          for (ParallelBranch& branch : parallel->branches) {
            if (branch.node == target.branch) {
              branch.gain_db = value;
              return;
            }
          }
          return;
        }
      }
      return;
    case ControlTargetKind::OutputGain:
      document.output.gain_db = value;
      return;
    case ControlTargetKind::ClarityLevel:
      if (document.output.clarity) document.output.clarity->level_db = value;
      return;
  }
}

}  // namespace

// Works in four passes: sum the offsets, write the targets, move the macro defaults, widen the
// target ranges. An error can only come from the first pass, so a failed call leaves the document
// unchanged. Positions whose id matches no macro are ignored.
std::expected<void, PresetValidationError> bake_macro_values(DspPresetDocumentV2& document,
                                                             const std::map<std::string, double, std::less<>>& positions) {
  if (!document.control) return {};
  std::vector<PendingChange> changes;
  for (const control::Macro& macro : document.control->macros) {
    const auto found = positions.find(macro.id);
    // A position that is not a number has no place on the knob; the macro keeps its own.
    if (found == positions.end() || !std::isfinite(found->second)) continue;
    const double position = std::clamp(found->second, 0.0, 1.0);
    for (const control::MacroTarget& target : macro.targets) {
      auto resolved = resolve_control_target(document, target.node, target.branch, target.param);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      const double authored = resolved->value;
      // Macros sharing a target add their distances from the authored value. If it is 10 and two
      // macros alone would reach 14 and 7, the offsets +4 and -3 give 11.
      const double offset = macro_value(target, authored, position, macro.default_value) - authored;
      const auto pending = std::find_if(changes.begin(), changes.end(),
                                        [&](const PendingChange& c) { return same_place(c.target, *resolved); });
      if (pending != changes.end()) {
        pending->offset += offset;
      } else {
        changes.push_back(PendingChange{std::move(*resolved), authored, offset});
      }
    }
  }

  for (const PendingChange& change : changes) {
    double value = change.authored + change.offset;
    // Rounding waits until the offsets are summed. Two offsets of 0.4 on a value of 2 make 2.8 and
    // round to 3, whereas rounding each one alone would lose both.
    if (change.target.whole_step) value = std::round(value);
    write_target(document, change.target, value);
  }
  // The written values now belong to the new position, so it becomes the macro's home, where
  // macro_value returns the authored value. This must follow the first pass, which still needs the
  // old default.
  for (control::Macro& macro : document.control->macros) {
    const auto found = positions.find(macro.id);
    if (found != positions.end() && std::isfinite(found->second)) macro.default_value = std::clamp(found->second, 0.0, 1.0);
  }

  // Cloned after the writes, so the ranges below are fitted to the values as stored, including any
  // clamping or rounding.
  const DspPresetDocumentV2 updated = document.clone();
  for (control::Macro& macro : document.control->macros) {
    for (control::MacroTarget& target : macro.targets) {
      const auto resolved = resolve_control_target(updated, target.node, target.branch, target.param);
      if (!resolved || std::isnan(resolved->value)) continue;
      const double value = resolved->value;
      // Stretches the range to include the stored value and keeps its direction. With 12 stored, a
      // range of 0 to 10 becomes 0 to 12, and a reversed one of 10 to 0 becomes 12 to 0.
      if (target.max >= target.min) {
        target.min = std::min(target.min, value);
        target.max = std::max(target.max, value);
      } else {
        target.min = std::max(target.min, value);
        target.max = std::min(target.max, value);
      }
    }
  }
  return {};
}

std::expected<DspPresetDocumentV2, std::string> apply_graph_preset_values(const DspPresetDocumentV2& document,
                                                                          const std::optional<PresetValues>& values) {
  DspPresetDocumentV2 copy = document.clone();
  // Without values the clone goes back as it is, with its content hash kept and no validation run.
  if (!values) return copy;

  for (const DspPresetControl& control : copy.metadata.controls) {
    const auto found = values->find(value_key(control.effect_instance_id, control.param));
    if (found == values->end()) continue;
    const double value = clamp_to_range(found->second, control.min, control.max);
    for (GraphNode& node : copy.graph.nodes) {
      if (node.id() != control.effect_instance_id) continue;
      base::json::Value* params = node_params(node);
      if (params == nullptr || !params->is_object()) continue;
      const auto entry = params->find(control.param);
      // Only parameters already written in the node are changed. The version 1 path differs: there
      // a missing entry is added.
      if (entry == params->end()) continue;
      auto coerced = coerce_param_number(*entry, value);
      if (!coerced) return std::unexpected(std::move(coerced.error()));
      *entry = std::move(*coerced);
    }
  }

  std::map<std::string, double, std::less<>> positions;
  for (const auto& [key, value] : *values) {
    if (key.starts_with(kMacroPrefix) && std::isfinite(value)) positions.emplace(key.substr(kMacroPrefix.size()), value);
  }
  // Runs after the control loop, so the macro offsets build on the control values just written.
  if (!positions.empty()) {
    if (auto baked = bake_macro_values(copy, positions); !baked) return std::unexpected(std::move(baked.error().message));
  }

  // The stored digest described the content before these edits, so it is dropped before the copy
  // is validated.
  copy.content_hash.reset();
  if (auto valid = validate_dsp_preset_v2(copy); !valid) return std::unexpected(std::move(valid.error().message));
  return copy;
}

std::expected<VoicePreset, std::string> apply_v1_preset_values(const DspPresetDocumentV1& document,
                                                               const std::optional<PresetValues>& values) {
  auto preset = v1_document_to_runtime_preset(document);
  if (!preset) return std::unexpected(std::move(preset.error().message));
  if (!values) return std::move(*preset);

  // Loads each effect with its params and reads them back, so the controls below edit the
  // parameters as the effect itself reports them. This step is skipped when no values are given.
  for (EffectConfig& config : preset->effects) {
    std::unique_ptr<Effect> effect = create_effect(config.type);
    if (!effect) return std::unexpected(std::string("Unknown effect"));
    if (auto applied = effect->set_params(config.params); !applied) return std::unexpected(applied.error().text());
    config.params = effect->params();
  }

  auto& effects = preset->effects;
  for (const DspPresetControl& control : document.metadata.controls) {
    const auto target = std::find_if(effects.begin(), effects.end(), [&](const EffectConfig& effect) {
      return effect.effect_instance_id && *effect.effect_instance_id == control.effect_instance_id;
    });
    if (target == effects.end()) continue;
    auto found = values->find(value_key(control.effect_instance_id, control.param));
    if (found == values->end()) {
      // A key by effect type is the fallback when the instance key is missing, and it reaches only
      // the first effect of that type. With two "eq" effects, "eq.gain" sets the first and leaves
      // the second alone.
      const auto first_of_type = std::find_if(effects.begin(), effects.end(),
                                              [&](const EffectConfig& effect) { return effect.type == target->type; });
      if (first_of_type == target) found = values->find(value_key(target->type, control.param));
    }
    if (found == values->end()) continue;
    const double value = clamp_to_range(found->second, control.min, control.max);
    const auto entry = target->params.find(control.param);
    // A parameter the effect did not report is passed on as null, and the assignment below then
    // creates its entry.
    const base::json::Value existing = entry != target->params.end() ? *entry : base::json::Value(nullptr);
    auto coerced = coerce_param_number(existing, value);
    if (!coerced) return std::unexpected(std::move(coerced.error()));
    target->params[control.param] = std::move(*coerced);
  }
  return std::move(*preset);
}

void carry_over_instance_ids(std::vector<EffectConfig>& effects, std::span<const EffectConfig> previous) {
  std::set<std::string, std::less<>> taken;
  // Ids already present are collected in a separate pass first, so that an earlier effect cannot
  // be given an id that a later one holds.
  for (const EffectConfig& effect : effects) {
    if (effect.effect_instance_id) taken.insert(*effect.effect_instance_id);
  }
  for (EffectConfig& effect : effects) {
    if (effect.effect_instance_id) continue;
    for (const EffectConfig& candidate : previous) {
      if (candidate.type != effect.type || !candidate.effect_instance_id) continue;
      // Tests and reserves in one step, so an old id is handed out at most once. If "a" is in use
      // and the previous gains were "a" and "b", a new gain without an id gets "b". An effect with
      // no free match stays without an id.
      if (!taken.insert(*candidate.effect_instance_id).second) continue;
      effect.effect_instance_id = *candidate.effect_instance_id;
      break;
    }
  }
}

}  // namespace kivo::dsp
