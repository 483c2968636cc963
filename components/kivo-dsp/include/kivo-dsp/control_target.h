#pragma once
// What a macro or modulator target of a graph preset moves, resolved against the document: the
// control validation checks every target with it, the graph compiler binds targets with it and the
// macro bake reads the values it moves.
//
//   auto target = resolve_control_target(document, "eq", std::nullopt, "bell1_db");
//   if (!target) return std::unexpected(target.error());   // kind `InvalidParams`
//   target->min, target->max;                               // -24, 24 (the descriptor's range)
//
// Only values that can change while audio runs resolve: an effect or source parameter with a live
// descriptor whose document value is a number, a blend's "mix", a parallel branch's "gain_db",
// "@output" "gain_db" and, while the clarity path is enabled, "@clarity" "level_db". Failures:
//   "control target '@clarity' needs an enabled clarity path"
//   "parameter '{param}' of '{node}' ({type}) cannot be a control target: it cannot change live"
//   "control target '{node}{/branch}.{param}' does not exist or cannot be controlled live"
//
// Resolving an effect parameter builds the node's effect once (`build_node_effect`) and drops it.
// Pure functions; any thread but the audio thread (they allocate).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/effect.h"
#include "kivo-dsp/preset_error.h"
#include "kivo-dsp/voice_graph.h"

namespace kivo::dsp {

struct DspPresetDocumentV2;

// A fresh effect for a graph node, with the node's parameters applied, and the node's type id.
struct NodeEffect {
  std::unique_ptr<Effect> effect;
  std::string type;
};

// Effect nodes from `create_effect`, else `create_v2_effect`; source nodes from `create_source`;
// the node's `params` applied with `Effect::set_params`. None for a serial, parallel or blend node,
// a type no factory knows, and parameters the effect refuses (the reason is dropped).
std::optional<NodeEffect> build_node_effect(const GraphNode& node);

// Kind, place, document value, accepted range (an effect parameter's descriptor bounds widened to
// double) and whether the value moves in whole steps (keys, scales, degrees, song choices).
std::expected<ResolvedControlTarget, PresetValidationError> resolve_control_target(
    const DspPresetDocumentV2& document, std::string_view node, const std::optional<std::string>& branch,
    std::string_view param);

}  // namespace kivo::dsp
