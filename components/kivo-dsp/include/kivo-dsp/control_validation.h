#pragma once
// The checks of meaning of a graph preset's control section, which `validate_control_section`
// (graph_validation.h) runs in a fixed order: each target names something the graph can move live
// and the span it drives lies inside what that target accepts, each modulator's own numbers lie
// within their limits, and which nodes read the analysis bus.
//
//   auto target = validate_control_targets(document, t.node, t.branch, t.param);
//   if (!target) return std::unexpected(target.error());
//   if (auto ok = validate_target_bound(document.graph.nodes, *target, t.max, "macro target max"); !ok) ...
//     // "macro target max 24.5 on '@output.gain_db' is outside -60..24"
//
// Numbers in messages are the shortest decimal that reads back as the same double, never in
// exponent form, whole numbers without ".0". Every number is first held to the bounded-number rule
// ("{label} is not a bounded finite number", `Invalid`: finite, magnitude at most 1000000); limit
// failures are `InvalidParams`.
//
// A bound on an effect parameter is compared with the parameter descriptor's 32-bit range widened
// to double, so a bound written as the decimal the descriptor was declared with is refused when
// that decimal has no exact 32-bit form (a delay's feedback max 0.9 is outside 0..0.8999999761581421).
// Graph presets are shared between installations; every installation must judge one alike.
//
// Pure functions; any thread but the audio thread (they build throwaway effects).

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/control_section.h"
#include "kivo-dsp/preset_error.h"
#include "kivo-dsp/voice_graph.h"

namespace kivo::dsp {

struct DspPresetDocumentV2;

// The node text (unless exactly "@output" or "@clarity"), the branch when given and the param: each
// 1 to 64 visible characters ("control target {node|branch|param} must contain 1 to 64 visible
// characters") of A-Z a-z 0-9 - . / : _ ("... contains unsupported characters"), both `Invalid`;
// then `resolve_control_target` (control_target.h).
std::expected<ResolvedControlTarget, PresetValidationError> validate_control_targets(
    const DspPresetDocumentV2& document, std::string_view node, const std::optional<std::string>& branch,
    std::string_view param);

// One end of a target's span: bounded, inside the target's range ("{label} {value} on '{path}' is
// outside {min}..{max}"), and for an effect parameter taken live by a fresh instance of its node
// ("{label} {value} is not a valid '{param}' for '{node}' ({type})"). `label` is "macro target
// min", "macro target max", "modulator target min" or "modulator target max".
std::expected<void, PresetValidationError> validate_target_bound(std::span<const GraphNode> nodes,
                                                                 const ResolvedControlTarget& target,
                                                                 double value, std::string_view label);

// `rate_hz` 0.01 to 40 whether or not `beats` is given; `beats` 1/16 to 64.
std::expected<void, PresetValidationError> validate_modulator_rate(double rate_hz, std::optional<double> beats);

// A modulator's own numbers by kind: LFO rate and phase 0..1; envelope times 0..10000 ms and
// -100 <= floor < ceiling <= 0 dB; sample-and-hold rate and smoothing; step rate, glide, 1 to 16
// steps each -1..1; analysis times. Targets are not looked at.
std::expected<void, PresetValidationError> validate_modulators(const control::Modulator& modulator);

// True when node `id` is a "song" or "loop_player" source or refers, at any depth, to one; false
// for an id that names no node. Expects an acyclic graph (stops descending once deeper than the
// graph has nodes).
bool node_reads_analysis_bus(const DspPresetDocumentV2& document, std::string_view id);

// "graph root is missing", `Invalid`.
PresetValidationError graph_root_missing_error();

}  // namespace kivo::dsp
