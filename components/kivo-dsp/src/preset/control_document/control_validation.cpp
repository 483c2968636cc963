/*
 * Checks control targets, their bounds and modulator settings, and stops at the first failure with
 * a PresetValidationError. A target first passes validate_control_targets, which checks the names
 * and resolves it; validate_target_bound then takes that resolved target and tests one bound
 * against its range and, for effect parameters, against a newly built effect. Modulators are sent
 * by variant to a check of their own, and the kinds that have a rate share
 * validate_modulator_rate. A separate walk over the graph tells whether a node leads to a source
 * that counts as reading the analysis bus.
 */
#include "kivo-dsp/control_validation.h"

#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "preset/graph_document/graph_checks.h"
#include "kivo-dsp/control_target.h"
#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/preset_validation.h"

namespace kivo::dsp {
namespace {

using Check = std::expected<void, PresetValidationError>;
using document::plain_number;
using document::refuse;
using document::within;

constexpr std::size_t kMaxSteps = 16;
// The text in check_time_ms spells this limit out as 10000, so both have to change together.
constexpr double kMaxTimeMs = 10000.0;

// Bounded, then inside [min, max]; `message` when outside.
Check check_limited(std::string_view label, double value, double min, double max, std::string_view message) {
  // The general bound is tested first, so its error takes precedence and the caller's message is
  // used only for values that passed it.
  if (auto ok = bounded_value_error(label, value); !ok) return ok;
  if (!within(value, min, max)) return refuse(PresetErrorKind::InvalidParams, std::string(message));
  return {};
}

// "{label} must be between 0 and 10000".
Check check_time_ms(std::string_view label, double value) {
  return check_limited(label, value, 0.0, kMaxTimeMs, fmt::format("{} must be between 0 and 10000", label));
}

Check check_lfo(const control::Modulator::Lfo& lfo) {
  if (auto ok = validate_modulator_rate(lfo.rate_hz, lfo.beats); !ok) return ok;
  return check_limited("lfo phase", lfo.phase, 0.0, 1.0, "lfo phase must be between 0 and 1");
}

Check check_envelope(const control::Modulator::Envelope& envelope) {
  if (auto ok = check_time_ms("envelope attack_ms", envelope.attack_ms); !ok) return ok;
  if (auto ok = check_time_ms("envelope release_ms", envelope.release_ms); !ok) return ok;
  if (auto ok = bounded_value_error("envelope floor_db", envelope.floor_db); !ok) return ok;
  if (auto ok = bounded_value_error("envelope ceiling_db", envelope.ceiling_db); !ok) return ok;
  // One message covers three conditions. The comparison is strict, so a floor and ceiling both at
  // -20 are refused, while -50 and -10 pass. Each value alone may be as low as -100 or as high as
  // 0.
  if (!within(envelope.floor_db, -100.0, 0.0) || !within(envelope.ceiling_db, -100.0, 0.0) ||
      !(envelope.floor_db < envelope.ceiling_db)) {
    return refuse(PresetErrorKind::InvalidParams, "envelope floor_db < ceiling_db, both between -100 and 0");
  }
  return {};
}

// The trigger is not consulted: rate_hz and beats have to be in range even for a modulator that is
// triggered by onsets. The same holds for check_step.
Check check_sample_hold(const control::Modulator::SampleHold& sample_hold) {
  if (auto ok = validate_modulator_rate(sample_hold.rate_hz, sample_hold.beats); !ok) return ok;
  return check_time_ms("sample_hold smooth_ms", sample_hold.smooth_ms);
}

Check check_step(const control::Modulator::Step& step) {
  if (auto ok = validate_modulator_rate(step.rate_hz, step.beats); !ok) return ok;
  if (auto ok = check_time_ms("step glide_ms", step.glide_ms); !ok) return ok;
  // The count is tested before the values, so an empty list is refused here and does not slip
  // through a loop that never runs.
  if (step.steps.empty() || step.steps.size() > kMaxSteps) {
    return refuse(PresetErrorKind::InvalidParams, fmt::format("a step sequencer has 1 to {} steps", kMaxSteps));
  }
  for (const double value : step.steps) {
    if (auto ok = check_limited("step value", value, -1.0, 1.0, "step values must be between -1 and 1"); !ok) {
      return ok;
    }
  }
  return {};
}

Check check_analysis(const control::Modulator::Analysis& analysis) {
  if (auto ok = check_time_ms("analysis attack_ms", analysis.attack_ms); !ok) return ok;
  return check_time_ms("analysis release_ms", analysis.release_ms);
}

// depth_left bounds the recursion, so child links that form a cycle end with false. A path without
// repeats visits at most as many nodes as the graph holds: in a chain of three the calls get 3, 2
// and 1, so the last node is still examined. An id that names no node also counts as false.
bool reads_analysis_bus(std::span<const GraphNode> nodes, std::string_view id, std::size_t depth_left) {
  const GraphNode* node = document::find_graph_node(nodes, id);
  if (!node || depth_left == 0) return false;
  // A source settles the answer by its type; its children are not followed.
  if (const auto* source = std::get_if<GraphNode::Source>(&node->node)) {
    return source->type == "song" || source->type == "loop_player";
  }
  for (const std::string_view child : node->child_ids()) {
    if (reads_analysis_bus(nodes, child, depth_left - 1)) return true;
  }
  return false;
}

}  // namespace

std::expected<ResolvedControlTarget, PresetValidationError> validate_control_targets(
    const DspPresetDocumentV2& document, std::string_view node, const std::optional<std::string>& branch,
    std::string_view param) {
  // Only these two reserved names skip the identifier check; any other name that starts with @
  // still goes through it.
  if (node != "@output" && node != "@clarity") {
    if (auto ok = validate_identifier("control target node", node); !ok) return std::unexpected(std::move(ok.error()));
  }
  if (branch) {
    if (auto ok = validate_identifier("control target branch", *branch); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  if (auto ok = validate_identifier("control target param", param); !ok) return std::unexpected(std::move(ok.error()));
  // Resolving comes last, so a badly formed name is reported as such and not as a target that does
  // not exist.
  return resolve_control_target(document, node, branch, param);
}

std::expected<void, PresetValidationError> validate_target_bound(std::span<const GraphNode> nodes,
                                                                 const ResolvedControlTarget& target,
                                                                 double value, std::string_view label) {
  if (auto ok = bounded_value_error(label, value); !ok) return ok;
  // For @output, whose range is -60 to 24, a bound of -70 is refused here, and the message gives
  // the value, the path and both limits.
  if (!within(value, target.min, target.max)) {
    return refuse(PresetErrorKind::InvalidParams,
                  fmt::format("{} {} on '{}' is outside {}..{}", label, plain_number(value),
                              format_param_target_path(target), plain_number(target.min), plain_number(target.max)));
  }
  // For the other kinds the range is the whole rule. An effect parameter goes on to the effect
  // itself, which may refuse a value that lies within the descriptor's range.
  if (target.kind != ControlTargetKind::EffectParam) return {};
  // The target was resolved from these nodes, so the node is there and builds; a target from
  // another document is reported as not existing.
  const GraphNode* node = document::find_graph_node(nodes, target.node);
  std::optional<NodeEffect> built = node ? build_node_effect(*node) : std::nullopt;
  if (!built) {
    return refuse(PresetErrorKind::InvalidParams,
                  fmt::format("control target '{}' does not exist or cannot be controlled live",
                              format_param_target_path(target)));
  }
  // The value is tried on an instance built for this call, so a refused or accepted bound leaves
  // the document's own params as they were. It is narrowed to float, the form in which the effect
  // receives it.
  if (built->effect->set_param(target.param, static_cast<float>(value))) return {};
  return refuse(PresetErrorKind::InvalidParams,
                fmt::format("{} {} is not a valid '{}' for '{}' ({})", label, plain_number(value), target.param,
                            target.node, built->type));
}

std::expected<void, PresetValidationError> validate_modulator_rate(double rate_hz, std::optional<double> beats) {
  // The rate is checked even when beats is given, so a document cannot pair valid beats with a
  // rate outside 0.01 to 40.
  if (auto ok = check_limited("modulator rate_hz", rate_hz, 0.01, 40.0, "modulator rate_hz must be between 0.01 and 40");
      !ok) {
    return ok;
  }
  // Absent beats are valid. When present, the lower limit of 0.0625 is the 1/16 that the message
  // names.
  if (!beats) return {};
  return check_limited("modulator beats", *beats, 0.0625, 64.0, "modulator beats must be between 1/16 and 64");
}

std::expected<void, PresetValidationError> validate_modulators(const control::Modulator& modulator) {
  // The lambda is compiled once for each alternative and keeps only the matching return. A new
  // kind of modulator needs a line of its own here, or its instance would end without returning a
  // value.
  return std::visit(
      [](const auto& m) -> Check {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, control::Modulator::Lfo>) return check_lfo(m);
        if constexpr (std::is_same_v<M, control::Modulator::Envelope>) return check_envelope(m);
        if constexpr (std::is_same_v<M, control::Modulator::SampleHold>) return check_sample_hold(m);
        if constexpr (std::is_same_v<M, control::Modulator::Step>) return check_step(m);
        if constexpr (std::is_same_v<M, control::Modulator::Analysis>) return check_analysis(m);
      },
      modulator.modulator);
}

bool node_reads_analysis_bus(const DspPresetDocumentV2& document, std::string_view id) {
  // The node count is the depth budget: no path without a repeated node can be longer.
  return reads_analysis_bus(document.graph.nodes, id, document.graph.nodes.size());
}

PresetValidationError graph_root_missing_error() { return preset_validation_error("graph root is missing"); }

}  // namespace kivo::dsp
