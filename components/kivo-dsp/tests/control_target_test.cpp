/*
 * Pins down how a control path (node, optional branch, parameter) becomes a live target in the
 * shared control graph fixture, and how a node's effect is built. The tables run each path through
 * `resolve` and compare either the complete resolved target and its formatted path, or the exact
 * refusal text. Later tests change their own copy of the document first, to switch the clarity
 * path off or to break an effect, and the last one calls the effect builder directly on fixture
 * nodes picked by position.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/control_target.h"
#include "kivo-dsp/preset_document_v2.h"
#include "support/control_graph.h"

namespace kivo::dsp::control_target_test {
namespace {

using base::json::Value;
using testing::control_graph_document;

// Spelling the branch as an optional string lets the tests pass `std::nullopt` or a plain name and
// have it converted here.
std::expected<ResolvedControlTarget, PresetValidationError> resolve(const DspPresetDocumentV2& document,
                                                                    std::string_view node,
                                                                    std::optional<std::string> branch,
                                                                    std::string_view param) {
  return resolve_control_target(document, node, branch, param);
}

// Takes the path already joined, so a branch appears after a slash: `par/wet2.gain_db`.
std::string not_live(std::string_view target) {
  return "control target '" + std::string(target) + "' does not exist or cannot be controlled live";
}

TEST(ResolveControlTarget, ResolvesEachKind) {
  struct Case {
    std::string name;
    std::string node;
    std::optional<std::string> branch;
    std::string param;
    ResolvedControlTarget want;
  };
  // Leaves branch, effect type, parameter and `whole_step` at their defaults. The whole struct is
  // compared later, so a target that is no effect parameter must come back with those fields
  // untouched.
  const auto target = [](ControlTargetKind kind, std::string node, double value, double min, double max) {
    ResolvedControlTarget t;
    t.kind = kind;
    t.node = std::move(node);
    t.value = value;
    t.min = min;
    t.max = max;
    return t;
  };
  ResolvedControlTarget bell = target(ControlTargetKind::EffectParam, "eq", 3, -24, 24);
  bell.effect_type = "parametric_eq";
  bell.param = "bell1_db";
  // `key` and `semitones` sit on the same node and share the value 0, but `key` spans 0 to 11 in
  // whole steps while `semitones` spans -24 to 24 without them.
  ResolvedControlTarget key = target(ControlTargetKind::EffectParam, "pv", 0, 0, 11);
  key.effect_type = "pitch_v2";
  key.param = "key";
  key.whole_step = true;
  ResolvedControlTarget semitones = target(ControlTargetKind::EffectParam, "pv", 0, -24, 24);
  semitones.effect_type = "pitch_v2";
  semitones.param = "semitones";
  ResolvedControlTarget song = target(ControlTargetKind::EffectParam, "tune", 0, 0, 15);
  song.effect_type = "song";
  song.param = "song";
  song.whole_step = true;
  // The comparison is exact, so value and bound are written as 32-bit floats widened to double:
  // 0.3f becomes 0.30000001192092896, and 0.9f becomes slightly less than 0.9.
  ResolvedControlTarget feedback = target(ControlTargetKind::EffectParam, "d", 0.30000001192092896,
                                          0, static_cast<double>(0.9f));
  feedback.effect_type = "delay";
  feedback.param = "feedback";
  ResolvedControlTarget branch = target(ControlTargetKind::BranchGain, "par", -6, -60, 12);
  branch.branch = "dry";

  const std::vector<Case> cases{
      {"output gain", "@output", std::nullopt, "gain_db", target(ControlTargetKind::OutputGain, "@output", -2, -60, 24)},
      {"clarity level, relative", "@clarity", std::nullopt, "level_db",
       target(ControlTargetKind::ClarityLevel, "@clarity", -12, -48, 0)},
      {"branch gain", "par", "dry", "gain_db", branch},
      {"blend mix", "bl", std::nullopt, "mix", target(ControlTargetKind::BlendMix, "bl", 0.25, 0, 1)},
      {"equaliser bell", "eq", std::nullopt, "bell1_db", bell},
      {"pitch key moves in whole steps", "pv", std::nullopt, "key", key},
      {"pitch semitones do not", "pv", std::nullopt, "semitones", semitones},
      {"song choice of a source", "tune", std::nullopt, "song", song},
      {"delay feedback keeps its 32-bit bound", "d", std::nullopt, "feedback", feedback},
  };
  const DspPresetDocumentV2 document = control_graph_document();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve(document, c.node, c.branch, c.param);
    // Reading the value of a failed result is undefined, so a failure ends the test here and
    // prints the refusal.
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    EXPECT_EQ(*resolved, c.want);
    // An effect parameter's path follows from the case's own node and parameter. The other kinds
    // have one case each, so their paths are written out; only a branch gain has a slash.
    EXPECT_EQ(format_param_target_path(*resolved),
              c.want.kind == ControlTargetKind::EffectParam ? c.node + "." + c.param
              : c.want.kind == ControlTargetKind::BranchGain ? "par/dry.gain_db"
              : c.want.kind == ControlTargetKind::BlendMix   ? "bl.mix"
              : c.want.kind == ControlTargetKind::OutputGain ? "@output.gain_db"
                                                             : "@clarity.level_db");
  }
}

TEST(ResolveControlTarget, RefusesWhatCannotMoveLive) {
  struct Case {
    std::string name;
    std::string node;
    std::optional<std::string> branch;
    std::string param;
    std::string want;
  };
  // The two refusal texts mark different stages. Paths that lead to no live target get the general
  // text, while an effect parameter without live control is named together with its node and
  // effect type.
  const std::vector<Case> cases{
      {"output mix", "@output", std::nullopt, "mix", not_live("@output.mix")},
      {"output with a branch", "@output", "x", "gain_db", not_live("@output/x.gain_db")},
      {"clarity gain", "@clarity", std::nullopt, "gain_db", not_live("@clarity.gain_db")},
      {"a parallel without a branch", "par", std::nullopt, "gain_db", not_live("par.gain_db")},
      {"a branch that is not there", "par", "wet2", "gain_db", not_live("par/wet2.gain_db")},
      {"a branch pan", "par", "dry", "pan", not_live("par/dry.pan")},
      {"a blend with a branch", "bl", "verb", "mix", not_live("bl/verb.mix")},
      {"a blend curve", "bl", std::nullopt, "curve", not_live("bl.curve")},
      {"a serial", "main", std::nullopt, "mix", not_live("main.mix")},
      {"no such node", "nope", std::nullopt, "mix", not_live("nope.mix")},
      {"an effect with a branch", "eq", "x", "bell1_db", not_live("eq/x.bell1_db")},
      {"an equaliser parameter without a descriptor", "eq", std::nullopt, "low_shelf_hz",
       "parameter 'low_shelf_hz' of 'eq' (parametric_eq) cannot be a control target: it cannot change live"},
      {"a first-generation effect without descriptors", "comp", std::nullopt, "ratio",
       "parameter 'ratio' of 'comp' (compressor) cannot be a control target: it cannot change live"},
      {"a rebuilding reverb parameter", "verb", std::nullopt, "decay_scale",
       "parameter 'decay_scale' of 'verb' (reverb_ir_v2) cannot be a control target: it cannot change live"},
  };
  const DspPresetDocumentV2 document = control_graph_document();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve(document, c.node, c.branch, c.param);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().message, c.want);
    // Both refusal texts carry the same error kind, so callers can tell them apart only by
    // message.
    EXPECT_EQ(resolved.error().kind, PresetErrorKind::InvalidParams);
  }
}

TEST(ResolveControlTarget, NeedsAnEnabledClarityPath) {
  DspPresetDocumentV2 document = control_graph_document();
  const std::string want = "control target '@clarity' needs an enabled clarity path";
  document.output.clarity->enabled = false;
  // `gain_db` is no clarity parameter even when the path is enabled, yet it gets the same answer
  // here, so the enabled check comes before the parameter name is looked at.
  for (const char* param : {"level_db", "gain_db"}) {
    auto resolved = resolve(document, "@clarity", std::nullopt, param);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().message, want);
  }
  // An absent clarity path is refused with the same words as a disabled one.
  document.output.clarity.reset();
  EXPECT_EQ(resolve(document, "@clarity", std::nullopt, "level_db").error().message, want);

  // A default `ClarityPath` counts as enabled, since the lookup below succeeds without setting the
  // flag.
  document.output.clarity = ClarityPath{};
  document.output.clarity->level_mode = ClarityLevelMode::Fixed;
  auto fixed = resolve(document, "@clarity", std::nullopt, "level_db");
  ASSERT_TRUE(fixed.has_value());
  // The upper bound depends on the level mode: 6 in fixed mode, against 0 for the relative level
  // in the first table.
  EXPECT_EQ(fixed->max, 6.0);
}

TEST(ResolveControlTarget, RefusesANodeWhoseEffectCannotBeBuilt) {
  DspPresetDocumentV2 document = control_graph_document();
  // Parameters the effect refuses, and a type no factory knows.
  std::get<GraphNode::Effect>(document.graph.nodes[1].node).params = Value{{"gain_db", "loud"}};
  // Node 1 is `in` and node 2 is `eq`, as the expected paths below show. Reordering the fixture's
  // nodes would break this test.
  std::get<GraphNode::Effect>(document.graph.nodes[2].node).type = "no_such_effect";
  // The reason the build failed is not passed on; the caller sees the same text as for a node that
  // does not exist.
  EXPECT_EQ(resolve(document, "in", std::nullopt, "gain_db").error().message, not_live("in.gain_db"));
  EXPECT_EQ(resolve(document, "eq", std::nullopt, "bell1_db").error().message, not_live("eq.bell1_db"));
}

TEST(BuildNodeEffect, BuildsEffectsAndSourcesWithTheirParameters) {
  const DspPresetDocumentV2 document = control_graph_document();
  auto eq = build_node_effect(document.graph.nodes[2]);
  ASSERT_TRUE(eq.has_value());
  EXPECT_EQ(eq->type, "parametric_eq");
  // The built effect already holds the authored 3 dB, the value the resolver reports for this
  // bell.
  EXPECT_EQ(eq->effect->params().at("bell1_db"), 3.0);
  // The last fixture node is `tune`, a song source, which is built through the same call as an
  // effect.
  auto tune = build_node_effect(document.graph.nodes.back());
  ASSERT_TRUE(tune.has_value());
  EXPECT_TRUE(tune->effect->is_source());
  EXPECT_FALSE(build_node_effect(document.graph.nodes[0]).has_value());  // serial
  // `gain` is an effect type, so naming it on a source node fails, just as the serial container
  // above yields nothing to build.
  EXPECT_FALSE(build_node_effect(testing::source_node("s", "gain")).has_value());
  EXPECT_FALSE(build_node_effect(testing::effect_node("e", "gain", Value{{"gain_db", "loud"}})).has_value());
}

}  // namespace
}  // namespace kivo::dsp::control_target_test
