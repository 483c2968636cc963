/*
 * Compiles small voice graphs and compares the resulting plan with the expected operations, nodes
 * and tables, then runs some of them and measures the sound. build_graph_plan turns a document
 * into effects and a plan; compile_preset_graph goes on to a chain that can process, and is the
 * call used for validation errors, embedded songs and chain ids. Numbers in an operation are
 * indices into the plan's tables: effects count in the order they were created, and register 0 is
 * the block being processed, while registers holds the buffers from 1 up.
 */
#include "kivo-dsp/graph_compile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <ebur128.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "kivo-base/log.h"
#include "kivo-dsp/control_section.h"
#include "kivo-dsp/control_target.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/song_library.h"
#include "songs/song_test_support.h"
#include "support/control_graph.h"
#include "support/graph_builders.h"

namespace kivo::dsp::graph_compile_test {
namespace {

using base::json::Value;
using testing::blend_node;
using testing::bypassed;
using testing::document_of;
using testing::effect_node;
using testing::graph_of;
using testing::parallel_node;
using testing::serial_node;
using testing::source_node;
namespace op = plan_op;

constexpr std::uint32_t kRate = 48000;

CompiledGraph build(const DspPresetDocumentV2& document) {
  auto built = build_graph_plan(document);
  // The message after << is only evaluated when the check fails, so error() is never called on a
  // good result. After a failure the test goes on with an empty CompiledGraph, because a function
  // that returns a value cannot use ASSERT.
  EXPECT_TRUE(built.has_value()) << built.error().message;
  if (!built) return {};
  return std::move(*built);
}

CompiledGraph build(VoiceGraph graph) { return build(document_of(std::move(graph))); }

PlanNode effect_at(std::uint16_t effect) { return PlanNode{PlanNodeKind::EffectNode, effect, {}}; }
PlanNode serial_of(std::vector<std::uint16_t> children) { return PlanNode{PlanNodeKind::Serial, 0, std::move(children)}; }
PlanNode group_of(std::vector<std::uint16_t> children) { return PlanNode{PlanNodeKind::Group, 0, std::move(children)}; }

void expect_nodes(const std::vector<PlanNode>& got, const std::vector<PlanNode>& want) {
  // A wrong size ends only this helper, not the calling test, and keeps the loop from reading past
  // the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    if (want[i].kind == PlanNodeKind::EffectNode) {
      EXPECT_EQ(got[i].effect, want[i].effect);
    }
    EXPECT_EQ(got[i].children, want[i].children);
  }
}

std::vector<std::string> effect_ids(const CompiledGraph& graph) {
  std::vector<std::string> ids;
  for (const auto& effect : graph.effects) ids.emplace_back(effect->instance_id().value_or(""));
  return ids;
}

GraphNode gain_node(std::string id, double gain_db = 0.0) {
  return effect_node(std::move(id), "gain", Value{{"gain_db", gain_db}});
}

// --- nodes into operations -------------------------------------------------------------------

TEST(GraphNodeCompile, SerialWithParallelGivesTheListedOperations) {
  const CompiledGraph graph = build(graph_of(
      "root", {serial_node("root", {"A", "P"}), gain_node("A"),
               parallel_node("P", {ParallelBranch{"B", 0.0, 0.0}, ParallelBranch{"C", 0.0, 0.0}}), gain_node("B"),
               gain_node("C")}));
  // Effect A runs in place on register 0. Register 1 is cleared to collect the sum, and each
  // branch gets a fresh copy of the input in register 2, runs there, is delayed by its own line
  // and added to register 1 through its gain. Only then does the sum replace register 0, because
  // both branches must hear the same input.
  const std::vector<PlanOp> want{op::RunEffect{0, 0},  op::Clear{1},          op::Copy{0, 2},
                                 op::RunEffect{1, 2},  op::Delay{0, 2},       op::BranchSum{0, 2, 1},
                                 op::Copy{0, 2},       op::RunEffect{2, 2},   op::Delay{1, 2},
                                 op::BranchSum{1, 2, 1}, op::Copy{1, 0}};
  EXPECT_EQ(graph.plan.ops, want);
  // Children come before the node that lists them: A is 0, B 1, C 2, the group over the branches 3
  // and the root 4. The empty node at the end is the analysis tap, which a plan without analysis
  // has too.
  expect_nodes(graph.plan.nodes, {effect_at(0), effect_at(1), effect_at(2), group_of({1, 2}), serial_of({0, 3}),
                                  PlanNode{}});
  EXPECT_EQ(graph.plan.root_node, 4);
  EXPECT_EQ(graph.plan.registers.size(), 2u);
  EXPECT_EQ(effect_ids(graph), (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_EQ(graph.plan.delay_lines.size(), 2u);
  // Each line runs from a branch's node to the group's node, so the two latencies can be compared
  // and the difference made up.
  EXPECT_EQ(graph.plan.delay_lines[0].from_node, 1);
  EXPECT_EQ(graph.plan.delay_lines[1].from_node, 2);
  EXPECT_EQ(graph.plan.delay_lines[0].to_node, 3);
  EXPECT_EQ(graph.plan.delay_lines[1].to_node, 3);
  ASSERT_EQ(graph.plan.branch_bindings.size(), 2u);
  EXPECT_EQ(graph.plan.branch_bindings[1].parallel, "P");
  EXPECT_EQ(graph.plan.branch_bindings[1].branch, "C");
  EXPECT_EQ(graph.plan.branch_bindings[1].gain, 1);
  EXPECT_FALSE(graph.plan.branch_bindings[1].upstream);
}

// Side inputs are taken by name: carrier sorts before zeta, so early is compiled and late leaves
// no effect behind. early becomes effect 0, before voc, since its output has to be ready in
// register 1 when voc runs. The tail lists voc alone, so an effect on the side path does not count
// as one on the root path.
TEST(GraphNodeCompile, OnlyTheFirstSideInputInNameOrderIsCompiledAndItsEffectsComeFirst) {
  const CompiledGraph graph = build(graph_of(
      "root", {serial_node("root", {"voc"}),
               effect_node("voc", "vocoder_v2", std::nullopt, {{"zeta", "late"}, {"carrier", "early"}}),
               gain_node("early", -3.0), gain_node("late", -6.0)}));
  EXPECT_EQ(effect_ids(graph), (std::vector<std::string>{"early", "voc"}));
  const std::vector<PlanOp> want{op::Copy{0, 1}, op::RunEffect{0, 1}, op::RunEffectWithSide{1, 0, 1}};
  EXPECT_EQ(graph.plan.ops, want);
  EXPECT_EQ(graph.plan.registers.size(), 1u);
  EXPECT_EQ(graph.plan.tail_effects, (std::vector<std::uint16_t>{1}));
}

// A bypassed effect is still created and keeps its RunEffect, only disabled, whereas a bypassed
// container is left out with all it holds: inner never becomes an effect. Its place in the root's
// children is taken by an empty node, so the root still has three children.
TEST(GraphNodeCompile, BypassDisablesEffectsAndRemovesContainers) {
  const CompiledGraph graph = build(graph_of(
      "root", {serial_node("root", {"off", "skip", "on"}), bypassed(gain_node("off", -6.0)),
               bypassed(serial_node("skip", {"inner"})), gain_node("inner"), gain_node("on")}));
  EXPECT_EQ(effect_ids(graph), (std::vector<std::string>{"off", "on"}));
  EXPECT_FALSE(graph.effects[0]->is_enabled());
  EXPECT_TRUE(graph.effects[1]->is_enabled());
  const std::vector<PlanOp> want{op::RunEffect{0, 0}, op::RunEffect{1, 0}};
  EXPECT_EQ(graph.plan.ops, want);
  expect_nodes(graph.plan.nodes, {effect_at(0), PlanNode{}, effect_at(1), serial_of({0, 1, 2}), PlanNode{}});
}

TEST(GraphNodeCompile, OneBranchParallelStillSumsThroughItsRegisters) {
  const CompiledGraph graph = build(graph_of(
      "root", {serial_node("root", {"P"}), parallel_node("P", {ParallelBranch{"B", -6.0, 0.25}}), gain_node("B")}));
  // A single branch is not run in place: its gain of -6 dB is reached through the index in
  // BranchSum, and pans holds one entry for the branch.
  const std::vector<PlanOp> want{op::Clear{1}, op::Copy{0, 2}, op::RunEffect{0, 2}, op::Delay{0, 2},
                                 op::BranchSum{0, 2, 1}, op::Copy{1, 0}};
  EXPECT_EQ(graph.plan.ops, want);
  EXPECT_EQ(graph.plan.pans, (std::vector<float>{0.25f}));
}

TEST(GraphNodeCompile, BranchGainsComeFromDecibels) {
  const CompiledGraph graph = build(graph_of(
      "P", {parallel_node("P", {ParallelBranch{"a", 0.0, 0.0}, ParallelBranch{"b", -60.0, 0.0},
                                ParallelBranch{"c", 6.0, 0.0}}),
            gain_node("a"), gain_node("b"), gain_node("c")}));
  ASSERT_EQ(graph.plan.branch_gains.size(), 3u);
  // The gain is 10^(dB / 20): -60 dB gives 0.001 and 6 dB gives 1.9953. current and target start
  // equal with nothing remaining, so a fresh plan begins at its gains without a ramp.
  EXPECT_EQ(graph.plan.branch_gains[0].current, 1.0f);
  EXPECT_EQ(graph.plan.branch_gains[0].target, 1.0f);
  EXPECT_FLOAT_EQ(graph.plan.branch_gains[1].current, 0.001f);
  EXPECT_NEAR(graph.plan.branch_gains[2].current, 1.9953, 1e-4);
  for (const RampedGain& gain : graph.plan.branch_gains) EXPECT_EQ(gain.remaining, 0u);
}

TEST(GraphNodeCompile, BlendGainsFollowTheClampedMix) {
  struct Case {
    std::string name;
    double mix;
    BlendCurve curve;
    float dry;
    float wet;
  };
  const std::vector<Case> cases{
      {"linear quarter", 0.25, BlendCurve::Linear, 0.75f, 0.25f},
      {"above one acts as one", 1.5, BlendCurve::Linear, 0.0f, 1.0f},
      {"below zero acts as zero", -0.5, BlendCurve::Linear, 1.0f, 0.0f},
      {"equal power half", 0.5, BlendCurve::EqualPower, 0.70710677f, 0.70710677f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphNode blend = blend_node("bl", std::nullopt, "wet", c.mix);
    std::get<GraphNode::Blend>(blend.node).curve = c.curve;
    const CompiledGraph graph = build(graph_of("bl", {blend, gain_node("wet", -6.0)}));
    ASSERT_EQ(graph.plan.blends.size(), 1u);
    const BlendGains& gains = graph.plan.blends[0];
    // mix keeps the document's value even outside 0 to 1; only the gains follow the clamped one.
    // With 1.5, mix stays 1.5 while dry is 0 and wet is 1.
    EXPECT_EQ(gains.mix, static_cast<float>(c.mix));
    EXPECT_NEAR(gains.dry.current, c.dry, 1e-6);
    EXPECT_NEAR(gains.wet.current, c.wet, 1e-6);
    EXPECT_EQ(gains.curve, c.curve);
  }
}

TEST(GraphNodeCompile, BlendWithoutDryMixesTheUnprocessedInput) {
  CompiledGraph graph = build(graph_of("bl", {blend_node("bl", std::nullopt, "wet", 0.5), gain_node("wet", -6.0)}));
  // The wet side runs in place on register 0, so the input has to be copied to register 1 first to
  // serve as the dry side. Both sides get a delay line, 0 for the dry and 1 for the wet, and the
  // empty node 0 stands for the unprocessed dry path.
  const std::vector<PlanOp> want{op::Copy{0, 1}, op::RunEffect{0, 0}, op::Delay{0, 1}, op::Delay{1, 0},
                                 op::Blend{0, 0, 1}};
  EXPECT_EQ(graph.plan.ops, want);
  expect_nodes(graph.plan.nodes, {PlanNode{}, effect_at(0), group_of({0, 1}), PlanNode{}});
  ASSERT_EQ(graph.plan.blend_bindings.size(), 1u);
  EXPECT_EQ(graph.plan.blend_bindings[0].blend, "bl");

  // Half of the input and half of the input 6 dB down.
  EffectChain chain(std::move(graph.effects), std::move(graph.plan));
  std::vector<float> block(480, 0.5f);
  chain.process_in_place(block, kRate);
  // 0.25 from the dry half and 0.25 * 0.501187 from the wet half make about 0.3753. The last of
  // 480 samples is read because the start of the block can still be silence from the output
  // limiter's look-ahead.
  EXPECT_NEAR(block.back(), 0.5f * 0.5f + 0.5f * 0.5f * 0.501187f, 1e-4);
}

TEST(GraphNodeCompile, SiblingParallelsReuseTheSameTwoRegisters) {
  const CompiledGraph graph = build(graph_of(
      "root", {serial_node("root", {"P1", "P2"}),
               parallel_node("P1", {ParallelBranch{"a", 0.0, 0.0}, ParallelBranch{"b", 0.0, 0.0}}),
               parallel_node("P2", {ParallelBranch{"c", 0.0, 0.0}}), gain_node("a"), gain_node("b"),
               gain_node("c")}));
  EXPECT_EQ(graph.plan.registers.size(), 2u);
  // P2 takes registers 1 and 2 again, since the first parallel has finished with them, while
  // effects, delay lines and gains go on counting: P2's only branch is number 2 in all three.
  const std::vector<PlanOp> second_half{op::Clear{1}, op::Copy{0, 2}, op::RunEffect{2, 2}, op::Delay{2, 2},
                                        op::BranchSum{2, 2, 1}, op::Copy{1, 0}};
  ASSERT_GE(graph.plan.ops.size(), second_half.size());
  EXPECT_TRUE(std::equal(second_half.begin(), second_half.end(), graph.plan.ops.end() - 6));
}

TEST(GraphNodeCompile, NestedContainersTakeDeeperRegisters) {
  const CompiledGraph graph = build(graph_of(
      "P", {parallel_node("P", {ParallelBranch{"inner", 0.0, 0.0}}),
            parallel_node("inner", {ParallelBranch{"bl", 0.0, 0.0}}), blend_node("bl", "d", "w", 0.5),
            gain_node("d"), gain_node("w")}));
  // Two per parallel level, one for the blend's dry copy.
  EXPECT_EQ(graph.plan.registers.size(), 5u);
  // One for each of the two parallel branches and two for the blend, on its dry and wet sides.
  EXPECT_EQ(graph.plan.delay_lines.size(), 4u);
}

TEST(GraphNodeCompile, FailuresNameTheirCause) {
  struct Case {
    std::string name;
    VoiceGraph graph;
    PresetErrorKind kind;
    std::string message;
  };
  // Each case breaks one reference or one type name. Whichever field holds the missing id, be it
  // the root, a child, a branch, a wet side or a side input, the compile ends with the same
  // wording around that id; a type name that is not known is a different kind, UnknownEffect.
  const std::vector<Case> cases{
      {"missing root", graph_of("nowhere", {gain_node("g")}), PresetErrorKind::Invalid, "missing node 'nowhere'"},
      {"missing child", graph_of("root", {serial_node("root", {"g", "ghost"}), gain_node("g")}),
       PresetErrorKind::Invalid, "missing node 'ghost'"},
      {"missing branch", graph_of("P", {parallel_node("P", {ParallelBranch{"x", 0.0, 0.0}})}),
       PresetErrorKind::Invalid, "missing node 'x'"},
      {"missing wet", graph_of("bl", {blend_node("bl", std::nullopt, "w")}), PresetErrorKind::Invalid,
       "missing node 'w'"},
      {"missing side input", graph_of("v", {effect_node("v", "vocoder_v2", std::nullopt, {{"carrier", "c"}})}),
       PresetErrorKind::Invalid, "missing node 'c'"},
      {"unknown effect", graph_of("e", {effect_node("e", "warp_drive", Value::object())}),
       PresetErrorKind::UnknownEffect, "unknown effect 'warp_drive'"},
      {"unknown source", graph_of("s", {source_node("s", "theremin", Value::object())}),
       PresetErrorKind::UnknownEffect, "unknown source 'theremin'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build_graph_plan(document_of(c.graph));
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, c.kind);
    EXPECT_EQ(built.error().message, c.message);
  }
}

TEST(GraphNodeCompile, RefusedParametersFailWithTheEffectsOwnText) {
  const Value params{{"gain_db", "loud"}};
  // The expected text is taken from a probe of the same effect, so the compile has to pass the
  // refusal on word for word and the test needs no copy of the wording.
  std::unique_ptr<Effect> probe = create_effect("gain");
  const auto refused = probe->set_params(params);
  ASSERT_FALSE(refused.has_value());
  const auto built = build_graph_plan(document_of(graph_of("g", {effect_node("g", "gain", params)})));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, refused.error().text());
}

TEST(GraphNodeCompile, EffectsGetTheirParametersAndTheSourcesTheirs) {
  const CompiledGraph graph = build(graph_of(
      "root", {serial_node("root", {"g", "s"}), gain_node("g", -9.0),
               source_node("s", "synth", Value{{"root_hz", 220.0}})}));
  ASSERT_EQ(graph.effects.size(), 2u);
  EXPECT_EQ(graph.effects[0]->params()["gain_db"], -9.0);
  // A source shares the effects list with ordinary effects and is told apart by is_source, so
  // node_bindings can lead from the node s to index 1 in the same way as for g.
  EXPECT_TRUE(graph.effects[1]->is_source());
  EXPECT_EQ(graph.effects[1]->params()["root_hz"], 220.0);
  ASSERT_EQ(graph.plan.node_bindings.size(), 2u);
  EXPECT_EQ(graph.plan.node_bindings[1].node, "s");
  EXPECT_EQ(graph.plan.node_bindings[1].effect, 1);
}

// --- the driver: root, taps, output ------------------------------------------------------------

TEST(GraphCompile, RootShapesSetTheTailAndTheContainerFlag) {
  struct Case {
    std::string name;
    VoiceGraph graph;
    std::vector<std::uint16_t> tail;
    bool forced;
  };
  const auto p = [] { return parallel_node("P", {ParallelBranch{"b", 0.0, 0.0}}); };
  // The flag is set when the last live thing on the root path is a container, or when a bypassed
  // root leaves nothing at all. The tail lists effects that stand directly on the root path and
  // none from inside a parallel. In the fifth case P compiles first, so b is effect 0 and A is
  // effect 1, which is why the tail is 1.
  const std::vector<Case> cases{
      {"single effect root", graph_of("A", {gain_node("A")}), {0}, false},
      {"parallel root", graph_of("P", {p(), gain_node("b")}), {}, true},
      {"bypassed serial root", graph_of("root", {bypassed(serial_node("root", {"A"})), gain_node("A")}), {}, true},
      {"effect then parallel", graph_of("root", {serial_node("root", {"A", "P"}), gain_node("A"), p(), gain_node("b")}),
       {0}, true},
      {"parallel then effect", graph_of("root", {serial_node("root", {"P", "A"}), gain_node("A"), p(), gain_node("b")}),
       {1}, false},
      {"bypassed container last",
       graph_of("root", {serial_node("root", {"A", "P"}), gain_node("A"), bypassed(p()), gain_node("b")}), {0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CompiledGraph graph = build(c.graph);
    EXPECT_EQ(graph.plan.tail_effects, c.tail);
    EXPECT_EQ(graph.plan.limiter_forced_by_container, c.forced);
    EXPECT_TRUE(graph.plan.protect);  // gain is no limiter, and a forced limiter always runs
  }
}

TEST(GraphCompile, SingleEffectRootRunsOnTheCallersBlock) {
  const CompiledGraph graph = build(graph_of("A", {gain_node("A")}));
  EXPECT_EQ(graph.plan.ops, (std::vector<PlanOp>{op::RunEffect{0, 0}}));
  EXPECT_TRUE(graph.plan.registers.empty());
}

TEST(GraphCompile, BypassedSerialRootLeavesTheSignalUnchanged) {
  auto document = document_of(graph_of("root", {bypassed(serial_node("root", {"A"})), gain_node("A", -12.0)}));
  // 0 dB leaves a signal that peaks at 0.25 far below the ceiling, so the limiter has nothing to
  // turn down and the samples can be compared almost exactly.
  document.output.limiter.ceiling_db = 0.0;
  CompiledGraph graph = build(document);
  // A is never created, so its -12 dB cannot reach the signal. The limiter still runs, as a
  // bypassed root sets limiter_forced_by_container.
  EXPECT_TRUE(graph.plan.ops.empty());
  EXPECT_TRUE(graph.effects.empty());
  EffectChain chain(std::move(graph.effects), std::move(graph.plan));
  std::vector<float> block(480);
  for (std::size_t n = 0; n < block.size(); ++n) block[n] = 0.25f * static_cast<float>(std::sin(0.05 * n));
  const std::vector<float> input = block;
  chain.process_in_place(block, kRate);
  // The output limiter delays by its look-ahead and leaves a quiet signal's level alone.
  for (std::size_t n = 240; n < block.size(); ++n) EXPECT_NEAR(block[n], input[n - 240], 1e-5) << n;
}

TEST(GraphCompile, ClarityTapSitsAtTheInputOrAfterItsNode) {
  const auto document = [](std::optional<std::string> tap_after) {
    auto d = document_of(graph_of("root", {serial_node("root", {"A", "B"}), gain_node("A"), gain_node("B")}));
    d.output.clarity = ClarityPath{};
    d.output.clarity->tap_after = std::move(tap_after);
    return d;
  };
  {
    SCOPED_TRACE("at the input");
    const CompiledGraph graph = build(document(std::nullopt));
    EXPECT_EQ(graph.plan.ops, (std::vector<PlanOp>{op::ClarityTap{0}, op::RunEffect{0, 0}, op::RunEffect{1, 0}}));
    ASSERT_TRUE(graph.plan.clarity);
    // Register 1 keeps a copy of the tapped signal while the effects go on changing register 0;
    // the one entry in registers is that buffer.
    EXPECT_EQ(graph.plan.clarity->register_index, 1);
    EXPECT_EQ(graph.plan.registers.size(), 1u);
    EXPECT_EQ(graph.plan.nodes[graph.plan.clarity->tap_node].kind, PlanNodeKind::Empty);
    EXPECT_EQ(graph.plan.clarity->gain, 0.0f);  // relative: worked out while running
    EXPECT_TRUE(graph.plan.track_latency);
  }
  {
    SCOPED_TRACE("after the second child");
    const CompiledGraph graph = build(document("B"));
    EXPECT_EQ(graph.plan.ops, (std::vector<PlanOp>{op::RunEffect{0, 0}, op::RunEffect{1, 0}, op::ClarityTap{0}}));
    ASSERT_TRUE(graph.plan.clarity);
    // The tap node describes the path that leads to the tap. After B that is a serial node over
    // nodes 0 and 1, where a tap at the input has an empty path.
    const PlanNode& tap = graph.plan.nodes[graph.plan.clarity->tap_node];
    EXPECT_EQ(tap.kind, PlanNodeKind::Serial);
    EXPECT_EQ(tap.children, (std::vector<std::uint16_t>{0, 1}));
  }
  {
    SCOPED_TRACE("a disabled path is ignored");
    auto d = document(std::nullopt);
    d.output.clarity->enabled = false;
    const CompiledGraph graph = build(d);
    EXPECT_FALSE(graph.plan.clarity);
    EXPECT_TRUE(graph.plan.registers.empty());
  }
  {
    SCOPED_TRACE("fixed level");
    auto d = document(std::nullopt);
    d.output.clarity->level_mode = ClarityLevelMode::Fixed;
    d.output.clarity->level_db = -6.0;
    const CompiledGraph graph = build(d);
    ASSERT_TRUE(graph.plan.clarity);
    EXPECT_NEAR(graph.plan.clarity->gain, 0.501187f, 1e-6);
  }
}

TEST(GraphCompile, AnalysisIsSettledFromSourcesAndControls) {
  struct Case {
    std::string name;
    std::vector<GraphNode> extra_nodes;  // serial root [g, extra...]
    std::vector<control::Modulator> modulators;
    bool analysis;
    bool pitch;
  };
  control::Modulator envelope{control::Modulator::Envelope{"env", 10.0, 150.0, -50.0, -10.0,
                                                           {testing::mod_target("g", "gain_db", -6.0, 0.0)}}};
  control::Modulator::Analysis pitch_follower{"pf", AnalysisSignal::Pitch, 20.0, 200.0,
                                              {testing::mod_target("g", "gain_db", -6.0, 0.0)}};
  control::Modulator::SampleHold onset_hold;
  onset_hold.id = "sh";
  onset_hold.trigger = ModTrigger::Onset;
  onset_hold.targets = {testing::mod_target("g", "gain_db", -6.0, 0.0)};
  // Song and loop player sources need the analysis, and so do the modulators here. Pitch is asked
  // for on top of that by a song with hold_ms above 0, by a cross-synthesis with sustain above 0
  // and by a pitch follower. Holding notes does not start an analysis on its own: in the last case
  // hold_ms is 20, but no source or modulator needs the analysis, so both stay off.
  const std::vector<Case> cases{
      {"nothing needs it", {}, {}, false, false},
      {"a song source", {source_node("song", "song")}, {}, true, false},
      {"a loop player", {source_node("loop", "loop_player")}, {}, true, false},
      {"a song holding notes", {source_node("song", "song", Value{{"hold_ms", 500}})}, {}, true, true},
      {"a song not holding notes", {source_node("song", "song", Value{{"hold_ms", 0}})}, {}, true, false},
      {"a cross-synthesis sustaining",
       {source_node("song", "song", Value{{"hold_ms", 0}}), effect_node("cs", "cross_synth", Value{{"sustain", 0.5}})},
       {}, true, true},
      {"a cross-synthesis not sustaining",
       {source_node("song", "song", Value{{"hold_ms", 0}}), effect_node("cs", "cross_synth", Value{{"sustain", 0.0}})},
       {}, true, false},
      {"an envelope", {}, {envelope}, true, false},
      {"an onset sample-and-hold", {}, {control::Modulator{onset_hold}}, true, false},
      {"a pitch follower", {}, {control::Modulator{pitch_follower}}, true, true},
      {"holding notes without analysis", {effect_node("cs", "cross_synth", Value{{"hold_ms", 20.0}})}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<GraphNode> nodes{gain_node("g")};
    std::vector<std::string> children{"g"};
    for (const GraphNode& node : c.extra_nodes) {
      nodes.push_back(node);
      children.push_back(node.id());
    }
    nodes.push_back(serial_node("root", children));
    auto document = document_of(graph_of("root", nodes));
    // A section is present even when the case has no modulators; such an empty one must not give
    // the plan any controls, which is checked below.
    document.control = control::ControlSection{};
    document.control->modulators = c.modulators;
    const CompiledGraph graph = build(document);
    EXPECT_EQ(graph.plan.analysis.has_value(), c.analysis);
    if (graph.plan.analysis) {
      EXPECT_EQ(graph.plan.analysis->pitch_tracking(), c.pitch);
    }
    const bool tapped = std::ranges::any_of(graph.plan.ops, [](const PlanOp& o) {
      return std::holds_alternative<op::AnalysisTap>(o);
    });
    EXPECT_EQ(tapped, c.analysis);
    EXPECT_EQ(graph.plan.controls.has_value(), !c.modulators.empty());
    EXPECT_EQ(graph.plan.modulator_offsets.size(), c.modulators.size());
  }
}

TEST(GraphCompile, MacroOnAHoldParameterOfASongTurnsPitchTrackingOn) {
  auto document =
      document_of(graph_of("root", {serial_node("root", {"song"}), source_node("song", "song", Value{{"hold_ms", 0}})}));
  document.control = control::ControlSection{};
  document.control->macros = {testing::macro("m", {testing::macro_target("song", "hold_ms", 0.0, 400.0)})};
  const CompiledGraph graph = build(document);
  // hold_ms is 0 in the document, but the macro can raise it to 400 while the preset runs. The
  // plan settles pitch tracking at compile time, so the reach of the macro counts and not just the
  // stored value.
  ASSERT_TRUE(graph.plan.analysis);
  EXPECT_TRUE(graph.plan.analysis->pitch_tracking());
}

TEST(GraphCompile, AnalysisTapFollowsTheControlSectionsTapPoint) {
  auto document = document_of(graph_of(
      "root", {serial_node("root", {"A", "song", "B"}), gain_node("A"), source_node("song", "song"), gain_node("B")}));
  document.control = control::ControlSection{};
  document.control->analysis = control::AnalysisConfig{"A"};
  const CompiledGraph graph = build(document);
  // Upstream snapshots are taken with a control section: A's (empty), the song's (after A).
  const std::vector<PlanOp> want{op::RunEffect{0, 0}, op::AnalysisTap{0}, op::ContextFeed{1, 0}, op::RunEffect{1, 0},
                                 op::RunEffect{2, 0}};
  // The tap reads register 0 right after A. The song's ContextFeed precedes its RunEffect, so the
  // song has the events before it fills the block.
  EXPECT_EQ(graph.plan.ops, want);
  const PlanNode& tap = graph.plan.nodes[graph.plan.analysis_tap_node];
  EXPECT_EQ(tap.kind, PlanNodeKind::Serial);
  ASSERT_EQ(tap.children.size(), 1u);
  EXPECT_EQ(graph.plan.nodes[tap.children[0]].kind, PlanNodeKind::EffectNode);
  ASSERT_EQ(graph.plan.context_nodes.size(), 1u);
  // The song starts from the same point where the tap listens, after A, so both paths have the
  // same children and no latency lies between them.
  EXPECT_EQ(graph.plan.nodes[graph.plan.context_nodes[0]].children, tap.children);
  ASSERT_EQ(graph.plan.node_bindings.size(), 3u);
  EXPECT_TRUE(graph.plan.node_bindings[2].upstream);
}

TEST(GraphCompile, WithoutAnalysisTheTapNodeIsAnEmptyNode) {
  const CompiledGraph graph = build(graph_of("A", {gain_node("A")}));
  EXPECT_EQ(graph.plan.nodes[graph.plan.analysis_tap_node].kind, PlanNodeKind::Empty);
  EXPECT_FALSE(graph.plan.analysis);
  // Latency is tracked for an analysis, a clarity path or modulators, and this graph has none of
  // them.
  EXPECT_FALSE(graph.plan.track_latency);
}

TEST(GraphCompile, OutputGainComesFromDecibels) {
  struct Case {
    double gain_db;
    float want;
    float tolerance;
  };
  for (const Case& c : {Case{0.0, 1.0f, 0.0f}, Case{-6.0, 0.501187f, 1e-6f}, Case{6.0, 1.995262f, 1e-6f}}) {
    SCOPED_TRACE(c.gain_db);
    auto document = document_of(graph_of("A", {gain_node("A")}));
    document.output.gain_db = c.gain_db;
    const CompiledGraph graph = build(document);
    EXPECT_NEAR(graph.plan.output_gain.current, c.want, c.tolerance);
    EXPECT_EQ(graph.plan.output_gain.current, graph.plan.output_gain.target);
    EXPECT_EQ(graph.plan.output_gain.remaining, 0u);
  }
}

TEST(GraphCompile, OutputLimiterTakesTheDocumentsSettings) {
  struct Case {
    std::string name;
    LimiterKind kind;
    LimiterMode mode;
    std::string type;
  };
  for (const Case& c : {Case{"look-ahead", LimiterKind::Lookahead, LimiterMode::Auto, "limiter"},
                        Case{"true peak always", LimiterKind::TruePeak, LimiterMode::Always, "true_peak_limiter"}}) {
    SCOPED_TRACE(c.name);
    auto document = document_of(graph_of("A", {gain_node("A")}));
    document.output.limiter = OutputLimiter{c.mode, c.kind, -3.0, 80.0};
    const CompiledGraph graph = build(document);
    ASSERT_TRUE(graph.plan.output_limiter);
    EXPECT_EQ(graph.plan.output_limiter->type_id(), c.type);
    EXPECT_EQ(graph.plan.output_limiter->params()["ceiling_db"], -3.0);
    EXPECT_EQ(graph.plan.output_limiter->params()["release_ms"], 80.0);
    EXPECT_EQ(graph.plan.limiter_always, c.mode == LimiterMode::Always);
    // The output limiter is owned by the plan and must not turn up among the effects, whose
    // indices belong to the document's nodes.
    EXPECT_TRUE(std::ranges::none_of(graph.effects, [&](const auto& e) { return e->type_id() == c.type; }));
  }
}

TEST(GraphCompile, NonFiniteLimiterSettingsReachTheLimiterAsNull) {
  auto document = document_of(graph_of("A", {gain_node("A")}));
  document.output.limiter.ceiling_db = std::numeric_limits<double>::quiet_NaN();
  std::unique_ptr<Effect> limiter = create_effect("limiter");
  // JSON has no NaN, so the document's value arrives as null. The test does not settle whether the
  // limiter takes null; it asks the limiter directly and expects the compile to agree in either
  // case. 150.0 has to match the document's own release, since the parameters are compared as a
  // whole.
  const auto direct = limiter->set_params(Value{{"ceiling_db", nullptr}, {"release_ms", 150.0}});
  const auto built = build_graph_plan(document);
  ASSERT_EQ(built.has_value(), direct.has_value());
  if (!direct) {
    EXPECT_EQ(built.error().message, direct.error().text());
    EXPECT_EQ(built.error().kind, PresetErrorKind::InvalidParams);
  } else {
    EXPECT_EQ(built->plan.output_limiter->params(), limiter->params());
  }
}

TEST(GraphCompile, MonoChannelsCountOnlyForEffectAndSourceNodes) {
  auto document = document_of(graph_of("root", {serial_node("root", {"A", "inner"}), gain_node("A"),
                                                 serial_node("inner", {"B"}), gain_node("B")}));
  document.stereo = StereoSection{};
  document.stereo->channels = {{"inner", StereoChannelMode::kMono},
                               {"B", StereoChannelMode::kMono},
                               {"A", StereoChannelMode::kStereo},
                               {"ghost", StereoChannelMode::kMono}};
  const CompiledGraph graph = build(document);
  // A is effect 0 and B effect 1. inner is asked to be mono but is a container with no effect of
  // its own, A is set to stereo and ghost names no node, so only B is left; none of these is an
  // error here. The section is still kept whole in the plan.
  EXPECT_EQ(graph.plan.mono_effects, (std::vector<std::uint16_t>{1}));
  ASSERT_TRUE(graph.plan.stereo_section);
  EXPECT_EQ(*graph.plan.stereo_section, *document.stereo);
}

TEST(GraphCompile, AutoOrderingFollowsTheDocumentsOrdering) {
  auto document = document_of(graph_of("root", {serial_node("root", {"A"}), gain_node("A")}));
  EXPECT_FALSE(build(document).plan.auto_ordered);
  document.graph.ordering = GraphOrdering::V1Stages;
  EXPECT_TRUE(build(document).plan.auto_ordered);
}

TEST(GraphCompile, TheRootPathsLastLimiterSparesTheOutputLimiter) {
  auto document = document_of(graph_of("root", {serial_node("root", {"A", "L"}), gain_node("A"),
                                                 effect_node("L", "limiter")}));
  EXPECT_FALSE(build(document).plan.protect);
  // Even a gain that only lowers the level brings the protection back, although L is still the
  // last limiter on the root path.
  document.output.gain_db = -1.0;
  EXPECT_TRUE(build(document).plan.protect);
}

// The largest sample magnitude, or libebur128's true peak, of the last half of `samples` (the
// limiters have settled there).
double settled_peak(std::span<const float> samples, bool true_peak) {
  const std::span<const float> settled = samples.subspan(samples.size() / 2);
  if (!true_peak) {
    double peak = 0.0;
    for (const float s : settled) peak = std::max(peak, static_cast<double>(std::fabs(s)));
    return peak;
  }
  // The meter hears the first half too, so that its interpolator does not start from silence.
  ebur128_state* meter = ebur128_init(1, kRate, EBUR128_MODE_TRUE_PEAK);
  ebur128_add_frames_float(meter, samples.data(), samples.size() / 2);
  ebur128_add_frames_float(meter, settled.data(), settled.size());
  double peak = 0.0;
  // This reads the peak of the last ebur128_add_frames_float call alone, so the first half warms
  // up the interpolator without counting. The value is linear, 1.0 being full scale, like the
  // sample peak above.
  ebur128_prev_true_peak(meter, 0, &peak);
  ebur128_destroy(&meter);
  return peak;
}

// A 1 kHz sine at half of full scale, 24 dB too loud after the gain, through a flat chain and a
// compiled graph that end in the limiter of each row: whatever ceiling the preset gave that limiter,
// nothing leaves above full scale (its true peak for a true-peak limiter). A limiter that does not
// keep the output there is followed by the protective one.
TEST(GraphCompile, NoLimiterCeilingLetsTheOutputPassFullScale) {
  struct Case {
    std::string name;
    std::string type;
    double ceiling_db;
    bool enabled;
    bool graph_adds_protection;
    bool flat_chain_adds_protection;
  };
  // The graph counts a limiter as protection when it is enabled and its ceiling is at or below 0
  // dB, whichever of the two types it is. The flat chain agrees for the lookahead limiter only:
  // after a true-peak limiter it adds its own in each of the three rows.
  const std::vector<Case> cases = {
      {"limiter far above full scale", "limiter", 24.0, true, true, true},
      {"limiter just above full scale", "limiter", 0.1, true, true, true},
      {"limiter at full scale", "limiter", 0.0, true, false, false},
      {"limiter below full scale", "limiter", -6.0, true, false, false},
      {"disabled limiter", "limiter", -6.0, false, true, true},
      // A flat chain's protection is a lookahead limiter whatever comes before it.
      {"true-peak limiter at full scale", "true_peak_limiter", 0.0, true, false, true},
      {"true-peak limiter below full scale", "true_peak_limiter", -6.0, true, false, true},
      {"disabled true-peak limiter", "true_peak_limiter", -6.0, false, true, true},
  };
  std::vector<float> input(kRate);
  for (std::size_t n = 0; n < input.size(); ++n) {
    // After 24 dB of gain, a factor of 15.85, the sine peaks near 7.9, so a chain that let it
    // through would miss the bounds below by far.
    input[n] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(n) / kRate));
  }
  const auto run = [&](EffectChain& chain) {
    std::vector<float> samples = input;
    for (std::size_t at = 0; at < samples.size(); at += 480) {
      chain.process_in_place(std::span<float>(samples).subspan(at, 480), kRate);
    }
    return samples;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool true_peak = c.type == "true_peak_limiter";
    Value limiter_params = testing::default_params(c.type);
    limiter_params["ceiling_db"] = c.ceiling_db;
    // What a limiter that works lets through: its own ceiling, else the protective one's -0.5 dB.
    // libebur128's interpolator reads the true peak within 0.25 dB of the limiter's own.
    const double tolerance = true_peak ? 1.03 : 1.0001;
    const double ceiling_db = c.enabled && c.ceiling_db <= 0.0 ? c.ceiling_db : -0.5;
    const double most = std::pow(10.0, ceiling_db / 20.0) * tolerance;

    GraphNode limiter = effect_node("L", c.type, limiter_params);
    if (!c.enabled) limiter = bypassed(std::move(limiter));
    const auto document =
        document_of(graph_of("root", {serial_node("root", {"A", "L"}), gain_node("A", 24.0), limiter}));
    EXPECT_EQ(build(document).plan.protect, c.graph_adds_protection);
    auto graph = compile_preset_graph(document);
    ASSERT_TRUE(graph.has_value()) << graph.error().message;
    graph->prepare(kRate);
    const double graph_peak = settled_peak(run(*graph), true_peak);
    EXPECT_LE(graph_peak, most) << "graph";
    // Staying under the ceiling is not enough, as silence would do that too; the peak must also
    // come within a tenth of it.
    EXPECT_GT(graph_peak, 0.9 * most) << "graph";

    EffectChain flat;
    std::unique_ptr<Effect> gain = create_effect("gain");
    ASSERT_TRUE(gain->set_params(Value{{"gain_db", 24.0}}).has_value());
    flat.add_effect(std::move(gain));
    std::unique_ptr<Effect> own = true_peak ? create_v2_effect(c.type) : create_effect(c.type);
    ASSERT_TRUE(own->set_params(limiter_params).has_value());
    own->set_enabled(c.enabled);
    flat.add_effect(std::move(own));
    // Has to come after the last add_effect and set_enabled, because it judges the chain as it
    // then stands, including whether its limiter is enabled.
    flat.ensure_output_protection();
    EXPECT_EQ(flat.effects().back()->instance_id() == "kivo-output-protection", c.flat_chain_adds_protection);
    flat.prepare(kRate);
    const double flat_peak = settled_peak(run(flat), true_peak);
    // Where the protection is added, its -0.5 dB is the bound for the flat chain, even for a
    // true-peak limiter at -6 dB that keeps the signal lower.
    EXPECT_LE(flat_peak, c.flat_chain_adds_protection ? std::pow(10.0, -0.5 / 20.0) * tolerance : most)
        << "flat chain";
    EXPECT_GT(flat_peak, 0.5) << "flat chain";
  }
}

TEST(GraphCompile, EveryCompileTakesTheNextChainId) {
  const auto document = document_of(graph_of("root", {serial_node("root", {"A"}), gain_node("A")}));
  auto first = compile_preset_graph(document);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto second = compile_preset_graph(document);
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(second->id(), first->id());
  EXPECT_EQ(second->effects().size(), 1u);
  ASSERT_NE(second->plan(), nullptr);
}

TEST(GraphCompile, ValidationErrorsComeBackUnchanged) {
  auto document = document_of(graph_of("root", {serial_node("root", {"A"}), gain_node("A")}));
  document.revision = 0;
  const auto compiled = compile_preset_graph(document);
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().message, "preset revision must be greater than zero");
}

TEST(GraphCompile, ARefusedEmbeddedSongIsLoggedAndSkipped) {
  SongLibrary& library = SongLibrary::instance();
  const std::string bundled_id = "graph-compile-bundled";
  library.register_bundled(testing::minimal_song(bundled_id), *testing::minimal_song(bundled_id).validate());

  auto document = document_of(graph_of("root", {serial_node("root", {"A"}), gain_node("A")}));
  // The first song takes the id of a bundled one with another title and is refused; the second is
  // new and must still be registered, so one refusal stops neither the rest nor the compile.
  document.songs = {testing::minimal_song(bundled_id, "Another Title"),
                    testing::minimal_song("graph-compile-embedded", "Embedded")};
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  // %v prints the message alone, without time or level, so lines can be compared whole once the
  // line ending is off.
  sink->set_pattern("%v");
  base::set_log_sinks({sink});
  const auto compiled = compile_preset_graph(document);
  // Taken off again before the next assertion, since a failing ASSERT leaves the test and would
  // keep the sink in place.
  base::set_log_sinks({});

  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  std::vector<std::string> lines = sink->last_formatted();
  for (std::string& line : lines) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  EXPECT_NE(std::ranges::find(lines, "embedded song 'graph-compile-bundled' not registered: "
                                     "'graph-compile-bundled' is a bundled song id"),
            lines.end());
  EXPECT_EQ(library.get(bundled_id)->title, "Test Song");
  ASSERT_TRUE(library.get("graph-compile-embedded"));
  EXPECT_EQ(library.get("graph-compile-embedded")->title, "Embedded");
  // Compiling again finds the embedded song registered with an equal document.
  const std::size_t songs = library.size();
  EXPECT_TRUE(compile_preset_graph(document).has_value());
  EXPECT_EQ(library.size(), songs);
  // instance() is shared by the whole process, so the song must not stay for other tests to find.
  library.remove("graph-compile-embedded");
}

// --- the control section -----------------------------------------------------------------------

DspPresetDocumentV2 with_controls(std::vector<control::Macro> macros, std::vector<control::Modulator> modulators = {}) {
  // The targets in, eq, pv, par and bl used below are nodes of this shared document. Its control
  // section is replaced, so a test sees only its own macros and modulators; with both lists empty
  // the section is still present.
  DspPresetDocumentV2 document = testing::control_graph_document();
  document.control = control::ControlSection{};
  document.control->macros = std::move(macros);
  document.control->modulators = std::move(modulators);
  return document;
}

const ControlRuntime& controls_of(const CompiledGraph& graph) {
  // The returned reference points into graph, which therefore has to outlive it. When the plan has
  // no controls the check fails and the empty kNone is returned, so that no empty optional is
  // dereferenced.
  static const ControlRuntime kNone;
  EXPECT_TRUE(graph.plan.controls);
  return graph.plan.controls ? *graph.plan.controls : kNone;
}

TEST(ControlCompile, TargetsOfOneParameterShareABindingWithTheFastestSmoothing) {
  using testing::macro;
  using testing::macro_target;
  struct Case {
    std::string name;
    std::optional<double> first_ms;
    std::optional<double> second_ms;
    float want_ms;
  };
  // The smallest smoothing wins, and a macro that gives none counts with 30 ms: 80 against the
  // default gives 30, the default against 5 gives 5.
  for (const Case& c : {Case{"both given", 80.0, 45.0, 45.0f}, Case{"one default", 80.0, std::nullopt, 30.0f},
                        Case{"one faster than the default", std::nullopt, 5.0, 5.0f}}) {
    SCOPED_TRACE(c.name);
    control::Macro a = macro("a", {macro_target("in", "gain_db", -12.0, 0.0)});
    control::Macro b = macro("b", {macro_target("eq", "bell1_db", 1.0, 4.0), macro_target("in", "gain_db", -6.0, 6.0)});
    a.smoothing_ms = c.first_ms;
    b.smoothing_ms = c.second_ms;
    const CompiledGraph graph = build(with_controls({a, b}));
    const ControlRuntime& controls = controls_of(graph);
    ASSERT_EQ(controls.bindings.size(), 2u);
    ASSERT_EQ(controls.macros.size(), 2u);
    // Bindings are numbered as targets first name them. in's gain_db comes first and gets 0, eq's
    // bell1_db gets 1, and macro b's second target finds binding 0 again, so three targets end in
    // two bindings.
    EXPECT_EQ(controls.macros[0].targets[0].binding, 0);
    EXPECT_EQ(controls.macros[1].targets[1].binding, 0);
    EXPECT_EQ(controls.bindings[0].smoothing_ms, c.want_ms);
  }
}

TEST(ControlCompile, BindingsRouteToWhatTheNodesCreated) {
  using testing::macro;
  using testing::macro_target;
  // One target for each route. base is what the document holds for the parameter, as with the
  // blend's mix of 0.25 and the output gain of -2, and index points into the table of that route:
  // effects, branch gains or blends.
  const CompiledGraph graph = build(with_controls({macro(
      "m", {macro_target("eq", "bell1_db", 1.0, 4.0), macro_target("par", "gain_db", -12.0, 0.0,
                                                                  control::TargetCurve::Linear, "wet"),
            macro_target("bl", "mix", 0.0, 1.0), macro_target("@output", "gain_db", -6.0, 0.0),
            macro_target("@clarity", "level_db", -24.0, -6.0)})}));
  const ControlRuntime& controls = controls_of(graph);
  ASSERT_EQ(controls.bindings.size(), 5u);
  const auto effect_index = [&](std::string_view node) {
    for (const NodeBinding& b : graph.plan.node_bindings) {
      if (b.node == node) return b.effect;
    }
    return std::uint16_t{0xffff};
  };
  EXPECT_EQ(controls.bindings[0].route, ControlRoute::EffectParam);
  EXPECT_EQ(controls.bindings[0].index, effect_index("eq"));
  EXPECT_EQ(controls.bindings[0].param_key, "bell1_db");
  EXPECT_TRUE(controls.bindings[0].upstream_node);
  EXPECT_EQ(controls.bindings[1].route, ControlRoute::BranchGainDb);
  EXPECT_EQ(controls.bindings[1].index, 1);
  EXPECT_EQ(controls.bindings[1].base, 0.0f);
  EXPECT_EQ(controls.bindings[2].route, ControlRoute::BlendMix);
  EXPECT_EQ(controls.bindings[2].index, 0);
  EXPECT_EQ(controls.bindings[2].base, 0.25f);
  EXPECT_EQ(controls.bindings[3].route, ControlRoute::OutputGainDb);
  // The output gain acts after the whole graph, so its upstream is the root; the clarity level has
  // no upstream node.
  EXPECT_EQ(controls.bindings[3].upstream_node, graph.plan.root_node);
  EXPECT_EQ(controls.bindings[3].base, -2.0f);
  EXPECT_EQ(controls.bindings[4].route, ControlRoute::ClarityLevelDb);
  EXPECT_FALSE(controls.bindings[4].upstream_node);
  // The target on @output sets this flag; a macro on an effect's own gain leaves it off, as the
  // next test shows.
  EXPECT_TRUE(graph.plan.limiter_forced_by_control);
  for (const ControlBinding& b : controls.bindings) {
    EXPECT_EQ(b.current, b.base);
    EXPECT_EQ(b.applied, b.base);
    EXPECT_EQ(b.modulator_count, 0u);
  }
}

TEST(ControlCompile, WithoutAnOutputTargetTheLimiterIsNotForcedByControls) {
  const CompiledGraph graph =
      build(with_controls({testing::macro("m", {testing::macro_target("in", "gain_db", -12.0, 0.0)})}));
  EXPECT_FALSE(graph.plan.limiter_forced_by_control);
}

TEST(ControlCompile, StepCountsCountTheValuesOfWholeNumberTargets) {
  using testing::macro_target;
  using control::TargetCurve;
  struct Case {
    std::string name;
    std::vector<control::MacroTarget> targets;
    std::uint32_t want;
  };
  // key and degrees take whole numbers. 0 to 4 gives five values, 7 to 0 gives eight, and the
  // widest target decides, so 0 to 3 beside 0 to 7 gives eight. The count is 0, meaning no steps,
  // for an exponential curve, for a span that holds a single value (0 to 0.4 contains only 0) and
  // as soon as one target is continuous.
  const std::vector<Case> cases{
      {"0..4 linear", {macro_target("pv", "key", 0.0, 4.0)}, 5},
      {"0..4 exp", {macro_target("pv", "key", 0.0, 4.0, TargetCurve::Exp)}, 0},
      {"0..0.4 has one value", {macro_target("pv", "key", 0.0, 0.4)}, 0},
      {"descending span", {macro_target("pv", "key", 7.0, 0.0)}, 8},
      {"widest of two", {macro_target("pv", "key", 0.0, 3.0), macro_target("pv", "degrees", 0.0, 7.0)}, 8},
      {"a continuous target",
       {macro_target("pv", "key", 0.0, 3.0), macro_target("pv", "degrees", 0.0, 7.0),
        macro_target("in", "gain_db", -6.0, 0.0)},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CompiledGraph graph = build(with_controls({testing::macro("m", c.targets)}));
    ASSERT_EQ(controls_of(graph).macros.size(), 1u);
    EXPECT_EQ(controls_of(graph).macros[0].step_count, c.want);
  }
}

TEST(ControlCompile, MacrosStartAtTheirDefaults) {
  control::Macro m = testing::macro("m", {testing::macro_target("in", "gain_db", -12.0, 0.0,
                                                                control::TargetCurve::Smooth)});
  m.default_value = 0.3;
  m.label = "Drive";
  const CompiledGraph graph = build(with_controls({m}));
  const MacroRuntime& macro = controls_of(graph).macros.at(0);
  EXPECT_EQ(macro.id, "m");
  EXPECT_EQ(macro.label, "Drive");
  EXPECT_EQ(macro.value, 0.3f);
  EXPECT_EQ(macro.default_value, 0.3f);
  ASSERT_EQ(macro.targets.size(), 1u);
  EXPECT_EQ(macro.targets[0].min, -12.0f);
  EXPECT_EQ(macro.targets[0].curve, MacroCurve::Smooth);
}

TEST(ControlCompile, ModulatorsWidenTheirBindingsRange) {
  using testing::mod_target;
  control::Modulator first = testing::lfo("one", {mod_target("in", "gain_db", -1.0, 0.0, 0.5)});
  control::Modulator second = testing::lfo("two", {mod_target("eq", "bell1_db", -3.0, 3.0),
                                                   mod_target("in", "gain_db", 0.0, 0.5)});
  control::Modulator nan_bounds =
      testing::lfo("three", {mod_target("in", "gain_db", std::numeric_limits<double>::quiet_NaN(), 0.25)});
  const CompiledGraph graph = build(with_controls({}, {first, second, nan_bounds}));
  const ControlRuntime& controls = controls_of(graph);
  ASSERT_EQ(controls.bindings.size(), 2u);
  // in's gain_db is modulated from -1 to 0, from 0 to 0.5 and from NaN to 0.25. The lowest and
  // highest bounds give -1 to 0.5; the NaN is passed over, yet the third modulator is still
  // counted. Depth is kept with the target and does not shrink the range: with 0.5 the minimum is
  // still -1.
  EXPECT_EQ(controls.bindings[0].modulator_count, 3u);
  EXPECT_EQ(controls.bindings[0].mod_min, -1.0f);
  EXPECT_EQ(controls.bindings[0].mod_max, 0.5f);
  EXPECT_EQ(controls.bindings[1].modulator_count, 1u);
  ASSERT_EQ(controls.modulators.size(), 3u);
  EXPECT_EQ(controls.modulators[0].targets[0].depth, 0.5f);
  // first_binding is the binding of the modulator's first target: two begins with eq's bell1_db,
  // binding 1, although its second target leads back to binding 0.
  EXPECT_EQ(controls.modulators[1].first_binding, 1);
  EXPECT_EQ(controls.modulators[1].targets[1].binding, 0);
  EXPECT_EQ(graph.plan.modulator_offsets, (std::vector<std::uint64_t>{0, 0, 0}));
  EXPECT_TRUE(graph.plan.track_latency);
}

TEST(ControlCompile, ModulatorsStartFromTheirDocumentValues) {
  using testing::mod_target;
  control::Modulator::SampleHold hold;
  hold.id = "sh";
  hold.seed = 0;
  hold.targets = {mod_target("in", "gain_db", -6.0, 0.0)};
  control::Modulator::SampleHold seeded = hold;
  seeded.id = "seeded";
  seeded.seed = 77;
  control::Modulator::Step step;
  step.id = "st";
  step.steps = {0.25, -1.0};
  step.targets = {mod_target("in", "gain_db", -6.0, 0.0)};
  control::Modulator::Lfo lfo;
  lfo.id = "lfo";
  lfo.phase = 0.25;
  lfo.beats = 2.0;
  lfo.shape = LfoShape::Triangle;
  lfo.targets = {mod_target("in", "gain_db", -6.0, 0.0)};
  const CompiledGraph graph = build(with_controls(
      {}, {control::Modulator{hold}, control::Modulator{seeded}, control::Modulator{step}, control::Modulator{lfo}}));
  const ControlRuntime& controls = controls_of(graph);
  ASSERT_EQ(controls.modulators.size(), 4u);
  // A seed of 0 becomes 1, so the generator does not start from zero; 77 is taken as it is.
  EXPECT_EQ(std::get<SampleHoldState>(controls.modulators[0].state).generator, 1u);
  EXPECT_EQ(std::get<SampleHoldState>(controls.modulators[1].state).generator, 77u);
  const auto& steps = std::get<StepState>(controls.modulators[2].state);
  EXPECT_EQ(steps.steps, (std::vector<float>{0.25f, -1.0f}));
  // The step modulator already puts out its first step, whereas the lfo below puts out 0 before it
  // has run.
  EXPECT_EQ(controls.modulators[2].output, 0.25f);
  const auto& lfo_state = std::get<LfoState>(controls.modulators[3].state);
  EXPECT_EQ(lfo_state.phase, 0.25);
  EXPECT_EQ(lfo_state.start_phase, 0.25);
  EXPECT_EQ(lfo_state.beats, 2.0);
  EXPECT_EQ(lfo_state.shape, LfoShape::Triangle);
  EXPECT_EQ(controls.modulators[3].output, 0.0f);
}

TEST(ControlCompile, AnEmptySectionGivesNoRuntime) {
  const CompiledGraph graph = build(with_controls({}, {}));
  EXPECT_FALSE(graph.plan.controls);
  EXPECT_TRUE(graph.plan.modulator_offsets.empty());
  EXPECT_FALSE(graph.plan.limiter_forced_by_control);
}

TEST(ControlCompile, AnUnresolvableTargetEndsTheCompileWithTheResolversError) {
  const auto document = with_controls({testing::macro("m", {testing::macro_target("in", "nonsense", 0.0, 1.0)})});
  const auto built = build_graph_plan(document);
  ASSERT_FALSE(built.has_value());
  // The resolver is asked for the same target on its own, so the test pins that its error comes
  // through unchanged and not what the error says.
  const auto resolved = resolve_control_target(document, "in", std::nullopt, "nonsense");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(built.error(), resolved.error());
}

// --- running what was compiled -------------------------------------------------------------------

TEST(CompiledGraphRun, ParallelBranchesOfDifferentLatencyArriveAligned) {
  // One branch through a limiter (a 240-sample look-ahead), one straight: an impulse comes out
  // once, at the limiter's latency, with both branch gains summed.
  auto document = document_of(graph_of(
      "P", {parallel_node("P", {ParallelBranch{"slow", 0.0, 0.0}, ParallelBranch{"fast", -6.0, 0.0}}),
            effect_node("slow", "limiter", Value{{"ceiling_db", 0.0}, {"release_ms", 150.0}}), gain_node("fast")}));
  // With both limiters at 0 dB an impulse of 0.1 passes them unchanged in level, so the sum of the
  // two branches can be read directly.
  document.output.limiter.ceiling_db = 0.0;
  document.output.limiter.mode = LimiterMode::Auto;
  auto compiled = compile_preset_graph(document);
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
  std::vector<float> block(2048, 0.0f);
  block[100] = 0.1f;
  // The graph's own output limiter adds its look-ahead too, because a parallel root forces it.
  compiled->process_in_place(block, kRate);
  const auto peak = std::ranges::max_element(block, {}, [](float s) { return std::fabs(s); });
  // The first 240 samples are the slow branch's look-ahead, which the fast branch must wait for;
  // the second 240 are the output limiter's.
  EXPECT_EQ(peak - block.begin(), 100 + 240 + 240);
  EXPECT_NEAR(*peak, 0.1f * (1.0f + 0.501187f), 1e-4);
  std::size_t audible = 0;
  for (const float s : block) audible += std::fabs(s) > 1e-4f ? 1 : 0;
  // If the delay line did not hold the fast branch back, its impulse would come out alone at 340
  // and two samples would be audible.
  EXPECT_EQ(audible, 1u);
}

}  // namespace
}  // namespace kivo::dsp::graph_compile_test
