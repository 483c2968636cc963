/*
 * Accepts or refuses the control data of a preset document against the graph it steers, stopping
 * at the first failure and returning it as a PresetValidationError. validate_control_references
 * covers the required effect list and the metadata controls; validate_control_section covers the
 * optional section with tempo, macros, modulators and analysis tap. Macro and modulator targets
 * are first resolved to a parameter, and that result then serves to test their bounds. The views
 * and pointers taken along the way refer into the document.
 */
#include "kivo-dsp/graph_validation.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "preset/graph_document/graph_checks.h"
#include "kivo-dsp/control_validation.h"
#include "kivo-dsp/preset_validation.h"

namespace kivo::dsp {
namespace {

using Check = std::expected<void, PresetValidationError>;
using document::refuse;

// The refusal text in validate_control_section spells this version out as 3, so the two have to
// change together.
constexpr std::uint32_t kFirstSchemaWithControls = 3;
constexpr std::size_t kMaxMacros = 8;
constexpr std::size_t kMaxModulators = 8;
constexpr std::size_t kMaxTargets = 8;
constexpr std::size_t kMaxMacroLabelChars = 32;

// Parameters a preset control must not move because a change rebuilds the node.
struct RebuildRow {
  std::string_view type;
  std::array<std::string_view, 4> params;
  std::string_view reason;
};

// A row has room for four names, and shorter lists leave the rest as empty views. The reason ends
// the error text, as in: control on 'x' cannot target 'bands': it rebuilds the node.
constexpr std::array<RebuildRow, 4> kRebuildTable{{
    {"reverb_ir_v2", {"ir_preset", "decay_scale", "damping", "predelay_ms"}, "it rebuilds the impulse response"},
    {"vocoder_v2", {"bands", "low_hz", "high_hz"}, "it rebuilds the node"},
    {"loop_player", {"asset", "section"}, "it rebuilds the node"},
    {"song", {"songs", "layer", "timbre"}, "it rebuilds the node"},
}};

// The type and params of an effect or source node.
struct ProcessingNode {
  std::string_view type;
  const base::json::Value* params;
};

// Any other node kind gives nullopt. The result points into the node and must not outlive it.
std::optional<ProcessingNode> processing_node(const GraphNode& node) {
  if (const auto* effect = std::get_if<GraphNode::Effect>(&node.node)) return ProcessingNode{effect->type, &effect->params};
  if (const auto* source = std::get_if<GraphNode::Source>(&node.node)) return ProcessingNode{source->type, &source->params};
  return std::nullopt;
}

Check check_preset_control(const DspPresetDocumentV2& document, const DspPresetControl& control) {
  const GraphNode* node = document::find_graph_node(document.graph.nodes, control.effect_instance_id);
  // A missing id and an id that names a container both leave target empty, so both get the missing
  // effect node error below.
  const std::optional<ProcessingNode> target = node ? processing_node(*node) : std::nullopt;
  if (target) {
    // Looked up before the test that the parameter exists, so 'damping' on a reverb_ir_v2 node
    // gets the rebuild message even when its params do not list it.
    const auto row = std::ranges::find(kRebuildTable, target->type, &RebuildRow::type);
    if (row != kRebuildTable.end() &&
        std::ranges::find(row->params, control.param) != row->params.end()) {
      return refuse(PresetErrorKind::InvalidParams,
                    fmt::format("control on '{}' cannot target '{}': {}", control.effect_instance_id, control.param,
                                row->reason));
    }
  }
  if (!target) {
    return refuse(fmt::format("control references missing effect node '{}'", control.effect_instance_id));
  }
  // Only parameters written out in the node's params can be controlled; one that was left out
  // counts as unknown.
  if (!target->params->is_object() || !target->params->contains(control.param)) {
    return refuse(fmt::format("control references unknown parameter '{}' on '{}'", control.param,
                              control.effect_instance_id));
  }
  return {};
}

// Macros and modulators share one set of ids: a macro and a modulator both called 'wobble' are
// refused as duplicates. seen stores views, so the strings passed to check must outlive the whole
// run.
Check check_control_ids(const control::ControlSection& section) {
  std::set<std::string_view> seen;
  const auto check = [&](const std::string& id) -> Check {
    if (auto ok = validate_identifier("control id", id); !ok) return ok;
    if (!seen.insert(id).second) {
      return refuse(PresetErrorKind::InvalidParams, fmt::format("duplicate control id '{}'", id));
    }
    return {};
  };
  for (const control::Macro& macro : section.macros) {
    if (auto ok = check(macro.id); !ok) return ok;
  }
  for (const control::Modulator& modulator : section.modulators) {
    if (auto ok = check(modulator.id()); !ok) return ok;
  }
  return {};
}

// Zero fails as well: (200, 2000, 440) and (-24, -6, -12) pass, (0, 1, 0.5) does not.
bool one_sign(double a, double b, double c) { return (a > 0.0 && b > 0.0 && c > 0.0) || (a < 0.0 && b < 0.0 && c < 0.0); }

Check check_macro(const DspPresetDocumentV2& document, const control::Macro& macro) {
  if (auto ok = validate_text_field("macro label", macro.label, 1, kMaxMacroLabelChars); !ok) return ok;
  if (auto ok = bounded_value_error("macro default", macro.default_value); !ok) return ok;
  // Both comparisons are false for NaN, so this test cannot refuse one, and bounded_value_error
  // has to run before it.
  if (macro.default_value < 0.0 || macro.default_value > 1.0) {
    return refuse(PresetErrorKind::InvalidParams, fmt::format("macro '{}' default must be between 0 and 1", macro.id));
  }
  if (macro.smoothing_ms) {
    if (auto ok = bounded_value_error("macro smoothing_ms", *macro.smoothing_ms); !ok) return ok;
    if (*macro.smoothing_ms < 0.0 || *macro.smoothing_ms > 2000.0) {
      return refuse(PresetErrorKind::InvalidParams, "macro smoothing_ms must be between 0 and 2000");
    }
  }
  if (macro.targets.empty() || macro.targets.size() > kMaxTargets) {
    return refuse(PresetErrorKind::InvalidParams, fmt::format("macro '{}' needs 1 to {} targets", macro.id, kMaxTargets));
  }
  // Resolving comes first because the bound checks and the curve test need the resolved target.
  // min and max are tested one at a time and not against each other, so a macro, unlike a
  // modulator, may have min above max.
  for (const control::MacroTarget& t : macro.targets) {
    auto target = validate_control_targets(document, t.node, t.branch, t.param);
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto ok = validate_target_bound(document.graph.nodes, *target, t.min, "macro target min"); !ok) return ok;
    if (auto ok = validate_target_bound(document.graph.nodes, *target, t.max, "macro target max"); !ok) return ok;
    if (t.curve == control::TargetCurve::Exp && !one_sign(t.min, t.max, target->value)) {
      return refuse(PresetErrorKind::InvalidParams,
                    fmt::format("macro '{}': an exp curve needs min, max and the authored value of one sign, none zero",
                                macro.id));
    }
  }
  return {};
}

// With several mistakes, the one reported follows this order: target count, validate_modulators,
// then each target in turn.
Check check_modulator(const DspPresetDocumentV2& document, const control::Modulator& modulator) {
  const std::vector<control::ModTarget>& targets = modulator.targets();
  if (targets.empty() || targets.size() > kMaxTargets) {
    return refuse(PresetErrorKind::InvalidParams,
                  fmt::format("modulator '{}' needs 1 to {} targets", modulator.id(), kMaxTargets));
  }
  if (auto ok = validate_modulators(modulator); !ok) return ok;
  for (const control::ModTarget& t : targets) {
    auto target = validate_control_targets(document, t.node, t.branch, t.param);
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto ok = bounded_value_error("modulator depth", t.depth); !ok) return ok;
    if (auto ok = validate_target_bound(document.graph.nodes, *target, t.min, "modulator target min"); !ok) return ok;
    if (auto ok = validate_target_bound(document.graph.nodes, *target, t.max, "modulator target max"); !ok) return ok;
    if (t.min > t.max) {
      return refuse(PresetErrorKind::InvalidParams, fmt::format("modulator '{}': min must not exceed max", modulator.id()));
    }
  }
  return {};
}

// No node at or before the analysis tap may read the analysis bus, which the tap feeds.
Check check_analysis_tap(const DspPresetDocumentV2& document, const std::string& tap_after) {
  const GraphNode* root = document::find_graph_node(document.graph.nodes, document.graph.root);
  if (!root) return std::unexpected(graph_root_missing_error());
  const auto* serial = std::get_if<GraphNode::Serial>(&root->node);
  if (!serial) return refuse("analysis tap_after needs a serial root");
  const auto tap = std::ranges::find(serial->children, tap_after);
  if (tap == serial->children.end()) {
    return refuse(fmt::format("analysis tap_after '{}' must be a direct child of the root", tap_after));
  }
  // The end is one past the tap so that the tap itself is tested; tap is known not to be end(),
  // which makes std::next valid. With children a, b, c and a tap after b, a and b are tested and c
  // may read the bus.
  for (auto child = serial->children.begin(); child != std::next(tap); ++child) {
    if (node_reads_analysis_bus(document, *child)) {
      return refuse(
          fmt::format("'{}' reads the analysis bus but sits before the analysis tap '{}'", *child, tap_after));
    }
  }
  return {};
}

}  // namespace

// Sets drop repeats, so two vocoder_v2 nodes need one entry in required_effects. The match runs
// both ways: an unlisted type and a listed type that no effect node uses are both refused. Source
// nodes do not count.
std::expected<void, PresetValidationError> validate_control_references(const DspPresetDocumentV2& document) {
  std::set<std::string_view> effect_types;
  for (const GraphNode& node : document.graph.nodes) {
    if (const auto* effect = std::get_if<GraphNode::Effect>(&node.node)) effect_types.insert(effect->type);
  }
  const std::set<std::string_view> required(document.compatibility.required_effects.begin(),
                                            document.compatibility.required_effects.end());
  if (effect_types != required) return refuse("required_effects must exactly match the effect types in the graph");
  for (const DspPresetControl& control : document.metadata.controls) {
    if (auto ok = check_preset_control(document, control); !ok) return ok;
  }
  return {};
}

// A document without the section passes whatever its schema version. Ids are checked before the
// macros and modulators, whose messages quote them.
std::expected<void, PresetValidationError> validate_control_section(const DspPresetDocumentV2& document) {
  if (!document.control) return {};
  const control::ControlSection& section = *document.control;
  if (document.schema_version < kFirstSchemaWithControls) {
    return refuse("a control section (macros, modulators) needs schema_version 3");
  }
  if (auto ok = bounded_value_error("control tempo_bpm", section.tempo_bpm); !ok) return ok;
  if (section.tempo_bpm < 20.0 || section.tempo_bpm > 300.0) {
    return refuse(PresetErrorKind::InvalidParams, "control tempo_bpm must be between 20 and 300");
  }
  if (section.macros.size() > kMaxMacros || section.modulators.size() > kMaxModulators) {
    return refuse(PresetErrorKind::InvalidParams,
                  fmt::format("a voice has at most {} macros and {} modulators", kMaxMacros, kMaxModulators));
  }
  if (auto ok = check_control_ids(section); !ok) return ok;
  for (const control::Macro& macro : section.macros) {
    if (auto ok = check_macro(document, macro); !ok) return ok;
  }
  for (const control::Modulator& modulator : section.modulators) {
    if (auto ok = check_modulator(document, modulator); !ok) return ok;
  }
  // Leaving out the analysis entry or just its tap_after is valid.
  if (!section.analysis || !section.analysis->tap_after) return {};
  return check_analysis_tap(document, *section.analysis->tap_after);
}

}  // namespace kivo::dsp
