/*
 * Compiles a preset document into an effect list and the plan that runs it. The public entry
 * validates the document, registers its songs and then builds the plan. The build settles the
 * analysis needs and the clarity register first, then compiles the nodes, with the taps placed
 * among them, and binds the controls to what the nodes created. Ops are appended in running order,
 * so the moment a tap is pushed decides what it hears. Only at the end does the builder's state
 * move into the plan, which is why steps that read the builder come before that.
 */
#include "kivo-dsp/graph_compile.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "graph/clarity.h"
#include "graph_runtime/graph_builder.h"
#include "kivo-base/log.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_preset_validation.h"
#include "kivo-dsp/song_library.h"

namespace kivo::dsp {
namespace {

using runtime::GraphBuilder;

bool is_container(const GraphNode& node) {
  return std::holds_alternative<GraphNode::Serial>(node.node) || std::holds_alternative<GraphNode::Parallel>(node.node) ||
         std::holds_alternative<GraphNode::Blend>(node.node);
}

// A song library entry of the same id and an equal document is taken as it is, so compiling the
// same graph again registers nothing new.
void register_embedded_songs(const DspPresetDocumentV2& document) {
  for (const SongDocument& song : document.songs) {
    const SongDocument copy = song;
    // A song that can't be registered is logged and skipped; the remaining songs and the compile
    // go on.
    if (auto added = SongLibrary::instance().add_song(copy); !added) {
      base::logger("dsp.graph")->warn("embedded song '{}' not registered: {}", song.id, added.error());
    }
  }
}

// A number above 0 under "sustain" or "hold_ms".
bool holds_notes(const base::json::Value& params) {
  // Parameters that aren't an object, and entries that are missing, not numbers or 0, all count as
  // not holding. One positive entry is enough.
  if (!params.is_object()) return false;
  for (const char* key : {"sustain", "hold_ms"}) {
    const auto entry = params.find(key);
    if (entry != params.end() && entry->is_number() && entry->get<double>() > 0.0) return true;
  }
  return false;
}

bool is_song_source(const GraphNode& node) {
  const auto* source = std::get_if<GraphNode::Source>(&node.node);
  return source && source->type == "song";
}

bool is_cross_synth(const GraphNode& node) {
  const auto* effect = std::get_if<GraphNode::Effect>(&node.node);
  return effect && effect->type == "cross_synth";
}

struct AnalysisNeeds {
  bool needed = false;
  bool pitch = false;
};

// Settled before any node is built: the node compiler places context feeds by it.
AnalysisNeeds analysis_needs(const DspPresetDocumentV2& document, const GraphBuilder& builder) {
  // Pitch is only requested together with analysis itself. A document without a control section
  // needs neither, even when it has a song source.
  AnalysisNeeds needs;
  if (!document.control) return needs;
  const control::ControlSection& section = *document.control;
  for (const GraphNode& node : document.graph.nodes) {
    const auto* source = std::get_if<GraphNode::Source>(&node.node);
    if (source && (source->type == "song" || source->type == "loop_player")) needs.needed = true;
  }
  for (const control::Modulator& modulator : section.modulators) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, control::Modulator::Envelope> ||
                        std::is_same_v<M, control::Modulator::Analysis>) {
            needs.needed = true;
          } else if constexpr (std::is_same_v<M, control::Modulator::SampleHold> ||
                               std::is_same_v<M, control::Modulator::Step>) {
            // These two need analysis only when onsets trigger them.
            if (m.trigger == ModTrigger::Onset) needs.needed = true;
          }
        },
        modulator.modulator);
  }
  // A held cross_synth doesn't bring in analysis by itself; it only adds pitch once something
  // above has asked for analysis.
  if (!needs.needed) return needs;

  for (const GraphNode& node : document.graph.nodes) {
    if (is_song_source(node)) needs.pitch |= holds_notes(std::get<GraphNode::Source>(node.node).params);
    if (is_cross_synth(node)) needs.pitch |= holds_notes(std::get<GraphNode::Effect>(node.node).params);
  }
  for (const control::Macro& macro : section.macros) {
    for (const control::MacroTarget& target : macro.targets) {
      // A macro can raise these from 0 while running, so the values in the document alone don't
      // settle whether notes will be held. Targets that name an unknown node are ignored.
      if (target.param != "sustain" && target.param != "hold_ms") continue;
      const GraphNode* node = builder.find_node(target.node);
      if (node && (is_song_source(*node) || is_cross_synth(*node))) needs.pitch = true;
    }
  }
  for (const control::Modulator& modulator : section.modulators) {
    const auto* analysis = std::get_if<control::Modulator::Analysis>(&modulator.modulator);
    if (analysis && analysis->signal == AnalysisSignal::Pitch) needs.pitch = true;
  }
  return needs;
}

std::unique_ptr<Effect> output_limiter(LimiterKind kind) {
  return kind == LimiterKind::TruePeak ? create_v2_effect("true_peak_limiter") : create_effect("limiter");
}

base::json::Value finite_or_null(double value) {
  // JSON has no notation for NaN or infinity, so such a number is passed on as null.
  return std::isfinite(value) ? base::json::Value(value) : base::json::Value(nullptr);
}

}  // namespace

// Doesn't validate the document itself; compile_preset_graph does that beforehand. On an error the
// partly filled builder and plan are simply dropped.
std::expected<CompiledGraph, PresetValidationError> build_graph_plan(const DspPresetDocumentV2& document) {
  GraphBuilder b(document.graph.nodes);
  GraphPlan plan;
  b.control_present = document.control.has_value();
  const AnalysisNeeds needs = analysis_needs(document, b);
  b.analysis_needed = needs.needed;
  const std::optional<std::string> analysis_tap_after =
      document.control && document.control->analysis ? document.control->analysis->tap_after : std::nullopt;

  // The clarity register is taken before any node, so it is register 1.
  std::optional<std::uint8_t> clarity_reg;
  std::optional<std::string> clarity_tap_after;
  const std::optional<ClarityPath>& clarity = document.output.clarity;
  if (clarity && clarity->enabled) {
    // Not given back in this function, so no node can reuse it while the graph runs; the nodes'
    // own registers then start at 2.
    clarity_reg = b.take_register();
    clarity_tap_after = clarity->tap_after;
  }

  const GraphNode* root = b.find_node(document.graph.root);
  if (!root) return runtime::missing_node(document.graph.root);

  std::optional<std::uint16_t> clarity_tap_node;
  std::optional<std::uint16_t> analysis_tap_node;
  // Pushes the op at the current place in the list, and a plan node describing what runs before
  // it. A default PlanNode stands for the bare graph input.
  const auto place_clarity_tap = [&](PlanNode before) {
    b.ops.push_back(plan_op::ClarityTap{0});
    clarity_tap_node = b.push_plan_node(std::move(before));
  };
  const auto place_analysis_tap = [&](PlanNode before) {
    b.ops.push_back(plan_op::AnalysisTap{0});
    analysis_tap_node = b.push_plan_node(std::move(before));
  };

  const auto* root_serial = std::get_if<GraphNode::Serial>(&root->node);
  if (!root_serial || root_serial->bypass) {
    // Both taps sit at the graph's input.
    if (clarity_reg) place_clarity_tap(PlanNode{});
    if (needs.needed) place_analysis_tap(PlanNode{});
    const runtime::Compiled compiled = runtime::compile_graph_node(b, root->id(), 0);
    if (!compiled) return std::unexpected(compiled.error());
    plan.root_node = *compiled;
    // Relies on a leaf having just appended its effect: with three effects built, the leaf's is
    // index 2.
    if (!is_container(*root)) plan.tail_effects.push_back(static_cast<std::uint16_t>(b.effects.size() - 1));
    plan.limiter_forced_by_container = is_container(*root);
  } else {
    // The root's children are laid out here, so that taps can sit between them.
    if (clarity_reg && !clarity_tap_after) place_clarity_tap(PlanNode{});
    if (needs.needed && !analysis_tap_after) place_analysis_tap(PlanNode{});
    PlanNode serial{PlanNodeKind::Serial, 0, {}};
    for (const std::string& child_id : root_serial->children) {
      // All children work on register 0 in turn, so each one receives its predecessor's output.
      const runtime::Compiled compiled = runtime::compile_graph_node(b, child_id, 0);
      if (!compiled) return std::unexpected(compiled.error());
      serial.children.push_back(*compiled);
      // Added after the child is compiled, so a child doesn't count as its own upstream, while
      // later ones see it.
      b.upstream.push_back(*compiled);
      // An empty tap_after equals no id, so a tap already placed at the input isn't placed again
      // here. The child list is copied because it goes on growing: a tap after the second child
      // keeps just those two.
      if (needs.needed && analysis_tap_after == child_id) {
        place_analysis_tap(PlanNode{PlanNodeKind::Serial, 0, serial.children});
      }
      const GraphNode* child = b.find_node(child_id);
      if (!child) return runtime::missing_node(child_id);
      // The flag follows the last child that matters: a container followed by an effect ends
      // false, an effect followed by a container ends true. A bypassed container leaves the flag
      // as it was.
      if (is_container(*child)) {
        if (!child->bypass()) plan.limiter_forced_by_container = true;
      } else {
        plan.tail_effects.push_back(static_cast<std::uint16_t>(b.effects.size() - 1));
        plan.limiter_forced_by_container = false;
      }
      if (clarity_reg && clarity_tap_after == child_id) {
        place_clarity_tap(PlanNode{PlanNodeKind::Serial, 0, serial.children});
      }
    }
    plan.root_node = b.push_plan_node(std::move(serial));
  }

  // If tap_after matched none of the root's children there is no tap node, and the plan gets no
  // clarity state.
  if (clarity_reg && clarity_tap_node) {
    ClarityState state;
    state.low_hz = clarity->low_hz;
    state.high_hz = clarity->high_hz;
    state.level_db = clarity->level_db;
    state.enabled = clarity->enabled;
    state.fixed_level = clarity->level_mode == ClarityLevelMode::Fixed;
    state.tap_node = *clarity_tap_node;
    state.register_index = *clarity_reg;
    // Decibels to amplitude: -6 dB gives about 0.501. In the other level modes the gain starts at
    // 0.
    state.gain = state.fixed_level ? static_cast<float>(std::pow(10.0, clarity->level_db / 20.0)) : 0.0f;
    plan.clarity = std::move(state);
  }

  const OutputLimiter& limiter = document.output.limiter;
  plan.output_limiter = output_limiter(limiter.kind);
  const base::json::Value limiter_params{{"ceiling_db", finite_or_null(limiter.ceiling_db)},
                                         {"release_ms", finite_or_null(limiter.release_ms)}};
  if (auto applied = plan.output_limiter->set_params(limiter_params); !applied) {
    return std::unexpected(PresetValidationError{PresetErrorKind::InvalidParams, applied.error().text()});
  }
  plan.limiter_always = limiter.mode == LimiterMode::Always;

  // Without a placed tap an empty node takes its place, so analysis_tap_node is a valid index in
  // any case.
  if (!analysis_tap_node) analysis_tap_node = b.push_plan_node(PlanNode{});
  plan.analysis_tap_node = *analysis_tap_node;

  const control::ControlSection* section = document.control ? &*document.control : nullptr;
  if (section && (!section->macros.empty() || !section->modulators.empty())) {
    // Has to follow the node compile, whose root and binding records it reads, and precede the
    // moves below that empty those records.
    auto controls = runtime::compile_control_section(document, b, plan.root_node);
    if (!controls) return std::unexpected(std::move(controls.error()));
    plan.limiter_forced_by_control = controls->drives_output_gain;
    plan.modulator_offsets.assign(controls->runtime.modulators.size(), 0);
    plan.controls = std::move(controls->runtime);
  }

  if (needs.needed) plan.analysis.emplace(needs.pitch);

  // The count is final only now that all nodes are compiled. Register 0 is the caller's block and
  // gets no buffer.
  plan.registers.assign(b.register_count, std::vector<float>(kRegisterSamples, 0.0f));

  const float gain = document.output.gain_db == 0.0 ? 1.0f
                                                    : static_cast<float>(std::pow(10.0, document.output.gain_db / 20.0));
  // Current and target gain are equal, so playback starts without a ramp. An output gain of 6 dB
  // gives about 1.995.
  plan.output_gain = RampedGain{gain, gain, 0.0f, 0};

  plan.ops = std::move(b.ops);
  plan.nodes = std::move(b.plan_nodes);
  plan.node_latency.assign(plan.nodes.size(), 0);
  plan.delay_lines = std::move(b.delay_lines);
  plan.branch_gains = std::move(b.branch_gains);
  plan.pans = std::move(b.pans);
  plan.blends = std::move(b.blends);
  plan.context_nodes = std::move(b.context_nodes);
  plan.node_bindings = std::move(b.node_bindings);
  plan.branch_bindings = std::move(b.branch_bindings);
  plan.blend_bindings = std::move(b.blend_bindings);
  plan.context = GraphContext{};
  plan.auto_ordered = document.graph.ordering == GraphOrdering::V1Stages;
  // Reads the plan's own delay lines, so it must come after they have been moved in.
  plan.track_latency = plan.analysis || plan.controls || plan.clarity || !plan.delay_lines.empty();

  if (document.stereo) {
    plan.stereo_section = *document.stereo;
    // Only effect and source nodes can run in mono; other ids are left to validation.
    for (const auto& [node, mode] : document.stereo->channels) {
      if (mode != StereoChannelMode::kMono) continue;
      for (const NodeBinding& binding : plan.node_bindings) {
        if (binding.node == node) {
          // The stereo planner treats the effects listed here as mono only, whatever they support.
          plan.mono_effects.push_back(binding.effect);
          break;
        }
      }
    }
  }

  // Needs the filled plan and the effects, so it runs after the moves above and before the effects
  // leave the builder.
  plan.protect = plan_needs_protection(plan, b.effects);
  if (plan.clarity) reset_clarity(*plan.clarity);
  return CompiledGraph{std::move(b.effects), std::move(plan)};
}

std::expected<EffectChain, PresetValidationError> compile_preset_graph(const DspPresetDocumentV2& document) {
  // Comes first so that an invalid document registers no songs. Songs registered below stay
  // registered even if the build then fails.
  if (auto valid = validate_dsp_preset_v2(document); !valid) return std::unexpected(std::move(valid.error()));
  register_embedded_songs(document);
  auto built = build_graph_plan(document);
  if (!built) return std::unexpected(std::move(built.error()));
  return EffectChain(std::move(built->effects), std::move(built->plan));
}

}  // namespace kivo::dsp
