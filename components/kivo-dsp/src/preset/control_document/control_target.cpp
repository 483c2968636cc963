/*
 * Turns the node, branch and param of a control target into its kind, current value and permitted
 * range, or into an error that says why it cannot be controlled. The names @clarity and @output
 * are matched first and read the document's output settings; any other name is looked up in the
 * graph, where the kind of node decides which param is accepted. For effects and sources a
 * temporary instance is built from the node's params, because the range and the current value are
 * read from that instance. The document itself is only read.
 */
#include "kivo-dsp/control_target.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "preset/graph_document/graph_checks.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/source_factory.h"

namespace kivo::dsp {
namespace {

using Resolved = std::expected<ResolvedControlTarget, PresetValidationError>;
using document::refuse;

struct WholeStepParam {
  std::string_view type;
  std::string_view key;
};

// Parameters that move in whole steps: keys, scales, interval degrees and song choices.
constexpr std::array<WholeStepParam, 12> kWholeStepParams{{
    {"pitch_v2", "key"},
    {"pitch_v2", "degrees"},
    {"pitch_v2", "scale"},
    {"autotune_v2", "key"},
    {"autotune_v2", "scale"},
    {"synth", "key"},
    {"synth", "scale"},
    {"song", "song"},
    {"song", "variation"},
    {"song", "transpose"},
    {"song", "octave"},
    {"song", "advance"},
}};

// Type and key have to match as a pair: `key` counts for "synth", but the same key on a type that
// is not listed does not.
bool moves_in_whole_steps(std::string_view type, std::string_view key) {
  return std::ranges::any_of(kWholeStepParams,
                             [&](const WholeStepParam& p) { return p.type == type && p.key == key; });
}

// Names the place as node/branch.param. Node "mix", branch "dry" and param "gain_db" give
// 'mix/dry.gain_db'; without a branch it is 'mix.gain_db'.
std::unexpected<PresetValidationError> not_controllable(std::string_view node, const std::optional<std::string>& branch,
                                                        std::string_view param) {
  return refuse(PresetErrorKind::InvalidParams,
                fmt::format("control target '{}{}.{}' does not exist or cannot be controlled live", node,
                            branch ? "/" + *branch : std::string(), param));
}

// Fills only what all kinds share. Callers add the branch, or the param, step flag and effect
// type, where their kind has them.
ResolvedControlTarget target_of(ControlTargetKind kind, std::string_view node, double value, double min, double max) {
  ResolvedControlTarget target;
  target.kind = kind;
  target.node = std::string(node);
  target.value = value;
  target.min = min;
  target.max = max;
  return target;
}

// Accepts a param only if the node builds, the effect has a descriptor for it and its present
// value is a number. A branch is refused first, before anything is built.
Resolved resolve_effect_param(const GraphNode& node, const std::optional<std::string>& branch, std::string_view param) {
  if (branch) return not_controllable(node.id(), branch, param);
  std::optional<NodeEffect> built = build_node_effect(node);
  if (!built) return not_controllable(node.id(), branch, param);
  const std::span<const ParamDescriptor> descriptors = built->effect->param_descriptors();
  const auto descriptor = std::ranges::find(descriptors, param, &ParamDescriptor::key);
  if (descriptor == descriptors.end()) {
    // The node exists and builds at this point, so this message can name its type and blame the
    // parameter alone.
    return refuse(PresetErrorKind::InvalidParams,
                  fmt::format("parameter '{}' of '{}' ({}) cannot be a control target: it cannot change live", param,
                              node.id(), built->type));
  }
  // The value is read back from the built effect, not from the node's own params, so a parameter
  // the document leaves out still resolves when the effect reports a value for it.
  const base::json::Value params = built->effect->params();
  // end() also stands for params that are not an object, so one test covers that case, a missing
  // key and a value that is not a number.
  const auto entry = params.is_object() ? params.find(std::string(param)) : params.end();
  if (entry == params.end() || !entry->is_number()) return not_controllable(node.id(), branch, param);
  ResolvedControlTarget target = target_of(ControlTargetKind::EffectParam, node.id(), entry->get<double>(),
                                           static_cast<double>(descriptor->min),
                                           static_cast<double>(descriptor->max));
  target.param = std::string(param);
  target.whole_step = moves_in_whole_steps(built->type, param);
  // The type is moved out last, because the whole-step lookup just above still reads it.
  target.effect_type = std::move(built->type);
  return target;
}

}  // namespace

// Gives an empty result when the node is neither an effect nor a source, when no factory makes its
// type, or when the effect refuses the params. Each call builds a new instance that the caller
// owns, so trying values on it does not touch the document.
std::optional<NodeEffect> build_node_effect(const GraphNode& node) {
  NodeEffect built;
  const base::json::Value* params = nullptr;
  if (const auto* effect = std::get_if<GraphNode::Effect>(&node.node)) {
    built.effect = create_effect(effect->type);
    // The second factory is asked only when the first returns nothing, so a type known to both
    // comes from create_effect.
    if (!built.effect) built.effect = create_v2_effect(effect->type);
    built.type = effect->type;
    params = &effect->params;
  } else if (const auto* source = std::get_if<GraphNode::Source>(&node.node)) {
    built.effect = create_source(source->type);
    built.type = source->type;
    params = &source->params;
  }
  // The effect and params are set in the same branches, so this test also ensures that params is
  // not null where it is dereferenced next.
  if (!built.effect) return std::nullopt;
  if (!built.effect->set_params(*params)) return std::nullopt;
  return built;
}

std::expected<ResolvedControlTarget, PresetValidationError> resolve_control_target(
    const DspPresetDocumentV2& document, std::string_view node, const std::optional<std::string>& branch,
    std::string_view param) {
  if (node == "@clarity") {
    const std::optional<ClarityPath>& clarity = document.output.clarity;
    // Comes before the param check, so a missing or disabled clarity path is reported as such even
    // when the param is wrong too.
    if (!clarity || !clarity->enabled) {
      return refuse(PresetErrorKind::InvalidParams, "control target '@clarity' needs an enabled clarity path");
    }
    if (branch || param != "level_db") return not_controllable(node, branch, param);
    // The upper limit depends on the mode: a bound of 3 dB lies within the range in Fixed mode and
    // above it in any other.
    const double max = clarity->level_mode == ClarityLevelMode::Fixed ? 6.0 : 0.0;
    return target_of(ControlTargetKind::ClarityLevel, node, clarity->level_db, -48.0, max);
  }
  if (node == "@output") {
    if (branch || param != "gain_db") return not_controllable(node, branch, param);
    return target_of(ControlTargetKind::OutputGain, node, document.output.gain_db, -60.0, 24.0);
  }
  const GraphNode* found = document::find_graph_node(document.graph.nodes, node);
  if (!found) return not_controllable(node, branch, param);
  if (const auto* parallel = std::get_if<GraphNode::Parallel>(&found->node)) {
    // A parallel node is the one kind that needs a branch; its gain belongs to a branch, not to
    // the node. The branch is matched by the node name it holds.
    if (!branch || param != "gain_db") return not_controllable(node, branch, param);
    const auto match = std::ranges::find(parallel->branches, *branch, &ParallelBranch::node);
    if (match == parallel->branches.end()) return not_controllable(node, branch, param);
    ResolvedControlTarget target = target_of(ControlTargetKind::BranchGain, node, match->gain_db, -60.0, 12.0);
    target.branch = *branch;
    return target;
  }
  if (const auto* blend = std::get_if<GraphNode::Blend>(&found->node)) {
    if (branch || param != "mix") return not_controllable(node, branch, param);
    return target_of(ControlTargetKind::BlendMix, node, blend->mix, 0.0, 1.0);
  }
  if (std::holds_alternative<GraphNode::Serial>(found->node)) return not_controllable(node, branch, param);
  return resolve_effect_param(*found, branch, param);
}

}  // namespace kivo::dsp
