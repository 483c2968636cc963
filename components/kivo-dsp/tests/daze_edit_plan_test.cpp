/*
 * Checks the two halves of editing a running preset graph: diffing two documents into live changes
 * or a rebuild reason, and applying such a diff to a compiled chain. The diff tests mutate a copy
 * of a baseline document and compare the outcome. The apply tests mostly compile live_document,
 * take a diff from diff_of or build one by hand, hand both to plan_daze_graph_edit and then
 * inspect the chain's plan, bindings and effects. Changes address nodes, branches and blends by
 * id, so diff and chain have to come from matching documents. Two tests also run audio, to see a
 * glide reach its target and a level hold while it runs.
 */
#include "kivo-dsp/daze_edit_plan.h"

#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_compile.h"
#include "support/control_graph.h"
#include "support/graph_builders.h"

namespace kivo::dsp::daze_edit_plan_test {
namespace {

using base::json::Value;
using testing::effect_node;

// control_graph_document's node list: main, in, eq, d, par, dry, wet, bl, verb, pv, comp, tune.
constexpr std::size_t kIn = 1, kD = 3, kPar = 4, kBl = 7, kVerb = 8;

// The index counts positions in the document's node list, so the constants above hold only for
// documents made from control_graph_document. The index itself is not checked, but std::get throws
// if the node there is of another kind, which catches a constant that no longer fits the list.
template <class Node>
Node& node_at(DspPresetDocumentV2& document, std::size_t index) {
  return std::get<Node>(document.graph.nodes[index].node);
}

// One edit and its expected outcome. The edit mutates a copy of the baseline in place; an empty
// want_reason means the running voice can take the edit without a rebuild.
struct DiffCase {
  std::string name;
  std::function<void(DspPresetDocumentV2&)> edit;
  std::vector<DazeGraphChange> want_changes;
  std::optional<std::string> want_reason;
};

// A row ends in one of three ways: changes and no reason, a reason and no changes, or neither. The
// last applies where the edited value is not in use, such as the mix of a bypassed blend or the
// level of a disabled clarity path.
TEST(DiffGraphPresetsForDazeEdit, LiveValuesBecomeChangesAndEverythingElseARebuild) {
  using namespace daze_change;
  using Effect = GraphNode::Effect;
  const std::vector<DiffCase> cases = {
      {"nothing changed", [](auto&) {}, {}, std::nullopt},
      {"blend mix", [](auto& d) { node_at<GraphNode::Blend>(d, kBl).mix = 0.75; }, {SetBlendMix{"bl", 0.75}}, std::nullopt},
      {"branch gain", [](auto& d) { node_at<GraphNode::Parallel>(d, kPar).branches[0].gain_db = 30.0; },
       {SetBranchGain{"par", "dry", 30.0}}, std::nullopt},
      {"output gain", [](auto& d) { d.output.gain_db = 0.0; }, {SetOutputGain{0.0}}, std::nullopt},
      {"enabled clarity level", [](auto& d) { d.output.clarity->level_db = -6.0; }, {SetClarityLevel{-6.0}}, std::nullopt},
      {"disabled clarity level",
       [](auto& d) {
         // The baseline for this row is disabled too, so the level is the only difference between
         // the two documents. Were clarity enabled in the old one, the row would test switching it
         // off instead.
         d.output.clarity->enabled = false;
         d.output.clarity->level_db = -6.0;
       },
       {}, std::nullopt},
      {"descriptor key", [](auto& d) { node_at<Effect>(d, kIn).params["gain_db"] = -9.0; },
       {SetNodeParams{"in", Value{{"gain_db", -9.0}}, ParamChangeClass::Plain}}, std::nullopt},
      {"delay time resets",
       [](auto& d) { node_at<Effect>(d, kD).params["delay_ms"] = 480.0; },
       {}, std::nullopt},
      {"impulse response is structural", [](auto& d) { node_at<Effect>(d, kVerb).params["ir_preset"] = "hall"; }, {},
       "node 'verb' changed a structural parameter"},
      {"parameters then bypass",
       [](auto& d) {
         // Both edits hit the same node, and the expected list fixes their order: the parameters
         // come first, the bypass second. The changes are compared as a sequence, so emitting them
         // the other way round fails.
         node_at<Effect>(d, kIn).params["gain_db"] = -9.0;
         node_at<Effect>(d, kIn).bypass = true;
       },
       {SetNodeParams{"in", Value{{"gain_db", -9.0}}, ParamChangeClass::Plain}, SetNodeBypass{"in", true}}, std::nullopt},
      {"parameters that are not objects", [](auto& d) { node_at<Effect>(d, kIn).params = Value::array(); }, {},
       "node 'in' parameters are not objects"},
      {"swapped nodes", [](auto& d) { std::swap(d.graph.nodes[1], d.graph.nodes[2]); }, {}, "node order or ids changed"},
      {"renamed node", [](auto& d) { node_at<Effect>(d, kIn).id = "input"; }, {}, "node order or ids changed"},
      {"one node more", [](auto& d) { d.graph.nodes.push_back(effect_node("x", "gain")); }, {}, "topology changed"},
      {"new root", [](auto& d) { d.graph.root = "in"; }, {}, "topology changed"},
      {"type changed", [](auto& d) { node_at<Effect>(d, kIn).type = "tremolo"; }, {}, "node 'in' changed type or inputs"},
      {"kind changed", [](auto& d) { d.graph.nodes[kIn] = testing::serial_node("in", {}); }, {}, "node 'in' changed kind"},
      {"serial children", [](auto& d) { node_at<GraphNode::Serial>(d, 0).children.pop_back(); }, {}, "serial 'main' changed"},
      {"branch pan", [](auto& d) { node_at<GraphNode::Parallel>(d, kPar).branches[1].pan = 0.5; }, {}, "parallel 'par' changed"},
      {"blend curve", [](auto& d) { node_at<GraphNode::Blend>(d, kBl).curve = BlendCurve::Linear; }, {}, "blend 'bl' changed"},
      {"bypassed blend mix",
       [](auto& d) { node_at<GraphNode::Blend>(d, kBl).mix = 0.9; },
       {}, std::nullopt},
      {"bypassed parallel gain",
       [](auto& d) { node_at<GraphNode::Parallel>(d, kPar).branches[0].gain_db = -1.0; },
       {}, std::nullopt},
      {"control section", [](auto& d) { d.control->tempo_bpm = 90.0; }, {}, "control section changed"},
      {"output limiter", [](auto& d) { d.output.limiter.ceiling_db = -1.0; }, {}, "output limiter changed"},
      {"clarity removed", [](auto& d) { d.output.clarity.reset(); }, {}, "clarity path added or removed"},
      {"clarity band", [](auto& d) { d.output.clarity->low_hz = 300.0; }, {}, "clarity configuration changed"},
      {"stereo width alone", [](auto& d) { d.stereo->width = 0.5; }, {}, "stereo section changed"},
      {"stereo section removed", [](auto& d) { d.stereo.reset(); }, {}, "stereo section changed"},
  };
  for (const DiffCase& c : cases) {
    SCOPED_TRACE(c.name);
    DspPresetDocumentV2 old_document = testing::control_graph_document();
    // The rows dereference control and stereo, so both sections must exist before an edit runs.
    // The equal-power curve set below likewise makes the switch to Linear in the "blend curve" row
    // a real difference.
    old_document.control = control::ControlSection{};
    old_document.stereo = StereoSection{};
    node_at<GraphNode::Blend>(old_document, kBl).curve = BlendCurve::EqualPower;
    // These three rows pick their setup by name, so renaming one silently changes what it tests.
    // The flags are set before the copy is taken, which gives both documents the same bypass or
    // enabled state and leaves only the value edited by the row to differ.
    if (c.name.starts_with("bypassed blend")) node_at<GraphNode::Blend>(old_document, kBl).bypass = true;
    if (c.name.starts_with("bypassed parallel")) node_at<GraphNode::Parallel>(old_document, kPar).bypass = true;
    if (c.name == "disabled clarity level") old_document.output.clarity->enabled = false;
    DspPresetDocumentV2 new_document = old_document;
    c.edit(new_document);
    const DazeGraphDiff diff = diff_graph_presets_for_daze_edit(old_document, new_document);
    EXPECT_EQ(diff.rebuild_reason, c.want_reason);
    // The record carries the node's full parameter object, not just delay_ms, so this row checks
    // the fields one by one instead of listing the object in want_changes. The size and null
    // checks are fatal because the lines after them index and dereference the result.
    if (c.name == "delay time resets") {
      ASSERT_EQ(diff.changes.size(), 1u);
      const auto* params = std::get_if<SetNodeParams>(&diff.changes[0]);
      ASSERT_NE(params, nullptr);
      EXPECT_EQ(params->node_id, "d");
      EXPECT_EQ(params->change_class, ParamChangeClass::Reset);
      EXPECT_EQ(params->params["delay_ms"], 480.0);
      continue;
    }
    // Rebuild rows are compared here as well: their want_changes is empty, so a diff that gives a
    // reason must not also hand out a partial list of changes.
    EXPECT_EQ(diff.changes, c.want_changes);
  }
}

// A changed structural key wins over everything else: going from 16 to 24 bands returns a reason
// and appends nothing, even though attack_ms changed in the same step. Otherwise one record is
// appended, with the class that the changed keys call for.
TEST(DiffNodeParams, StructuralBeatsResetAndDescriptorsBeatReset) {
  struct Case {
    std::string name;
    std::string type;
    Value old_params;
    Value new_params;
    std::optional<ParamChangeClass> want_class;
    bool structural;
  };
  const std::vector<Case> cases = {
      {"equal", "delay", Value{{"mix", 0.5}}, Value{{"mix", 0.5}}, std::nullopt, false},
      {"a key removed is a change", "delay", Value{{"mix", 0.5}, {"delay_ms", 100.0}}, Value{{"mix", 0.5}},
       ParamChangeClass::Reset, false},
      {"unknown keys are plain", "delay", Value{{"x", 1}}, Value{{"x", 2}}, ParamChangeClass::Plain, false},
      {"structural and reset together", "vocoder_v2", Value{{"bands", 16}, {"attack_ms", 5.0}},
       Value{{"bands", 24}, {"attack_ms", 9.0}}, std::nullopt, true},
      {"a structural key added", "song", Value::object(), Value{{"timbre", "pad"}}, std::nullopt, true},
      {"granular grains reset", "granular", Value{{"grain_ms", 50.0}}, Value{{"grain_ms", 80.0}}, ParamChangeClass::Reset,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DazeGraphChange> changes;
    const auto reason = diff_node_params(changes, "n", c.type, c.old_params, c.new_params);
    EXPECT_EQ(reason.has_value(), c.structural);
    if (c.structural) {
      EXPECT_EQ(*reason, "node 'n' changed a structural parameter");
    }
    // An empty want_class covers two outcomes, equal parameters and a structural change. Both must
    // leave the output list untouched; the check on the reason above tells them apart.
    if (!c.want_class) {
      EXPECT_TRUE(changes.empty());
      continue;
    }
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(std::get<daze_change::SetNodeParams>(changes[0]).change_class, *c.want_class);
    // The record holds the complete new parameters, not a delta. In the removed-key row that is
    // {mix: 0.5}, and the missing delay_ms is what tells the receiver about the removal.
    EXPECT_EQ(std::get<daze_change::SetNodeParams>(changes[0]).params, c.new_params);
  }
}

// The control graph with an equal-power blend and macros on the dry branch and the blend mix.
DspPresetDocumentV2 live_document() {
  // The section is created before the macro is pushed into it. Its three targets provide the
  // bindings that binding_of later looks up by route: branch gain, blend mix and output gain.
  DspPresetDocumentV2 document = testing::control_graph_document();
  node_at<GraphNode::Blend>(document, kBl).curve = BlendCurve::EqualPower;
  document.control = control::ControlSection{};
  document.control->macros.push_back(testing::macro(
      "m", {testing::macro_target("par", "gain_db", -24.0, 6.0, control::TargetCurve::Linear, "dry"),
            testing::macro_target("bl", "mix", 0.0, 1.0), testing::macro_target("@output", "gain_db", -12.0, 6.0)}));
  return document;
}

// The error text is streamed only when the expectation fails, so chain.error() is not evaluated
// for a successful compile. The chain is moved out of the result rather than copied.
EffectChain compile(const DspPresetDocumentV2& document) {
  auto chain = compile_preset_graph(document);
  EXPECT_TRUE(chain.has_value()) << chain.error().message;
  return std::move(*chain);
}

// Returns the first binding with the given route, as a reference into the chain's own plan, so the
// chain must outlive it. ADD_FAILURE does not leave the function, hence the fallback return.
const ControlBinding& binding_of(const EffectChain& chain, ControlRoute route) {
  for (const ControlBinding& binding : chain.plan()->controls->bindings) {
    if (binding.route == route) return binding;
  }
  ADD_FAILURE() << "no binding";
  return chain.plan()->controls->bindings.front();
}

// Diffs an edited copy against the same document the tests compile their chain from, so the ids in
// the resulting changes exist in that chain.
DazeGraphDiff diff_of(std::function<void(DspPresetDocumentV2&)> edit) {
  const DspPresetDocumentV2 old_document = live_document();
  DspPresetDocumentV2 new_document = old_document;
  edit(new_document);
  return diff_graph_presets_for_daze_edit(old_document, new_document);
}

TEST(PlanDazeGraphEdit, ABlendMixGlidesToItsEqualPowerGains) {
  EffectChain chain = compile(live_document());
  std::vector<float> warm(960, 0.1f);
  chain.process_in_place(warm, 48000);

  const auto planned = plan_daze_graph_edit(chain, diff_of([](auto& d) { node_at<GraphNode::Blend>(d, kBl).mix = 0.75; }));
  ASSERT_TRUE(planned.has_value()) << planned.error();
  // This is a reference into the plan, so the checks after the second process call read the gains
  // as that call left them, not a snapshot from the time of the edit.
  const BlendGains& gains = chain.plan()->blends[chain.plan()->blend_bindings.front().gains];
  // Equal power maps the mix to an angle of mix * pi / 2. A mix of 0.75 gives 0.375 * pi, so dry
  // is about 0.383 and wet about 0.924, and their squares add up to 1.
  const float dry = static_cast<float>(std::cos(0.375 * std::numbers::pi));
  const float wet = static_cast<float>(std::sin(0.375 * std::numbers::pi));
  EXPECT_FLOAT_EQ(gains.mix, 0.75f);
  EXPECT_NEAR(gains.dry.target, dry, 1e-6);
  EXPECT_NEAR(gains.wet.target, wet, 1e-6);
  // The edit sets a target and leaves the current gain where it was, so the sound does not jump.
  // The ramp takes 32 steps, which makes one step 1/32 = 0.03125 of the distance. The block of 64
  // samples below is long enough to finish it.
  EXPECT_EQ(gains.dry.remaining, 32u);
  EXPECT_NEAR(gains.dry.step, (gains.dry.target - gains.dry.current) * 0.03125f, 1e-7);
  EXPECT_EQ(binding_of(chain, ControlRoute::BlendMix).base, 0.75f);
  EXPECT_TRUE(chain.plan()->controls->dirty);

  std::vector<float> block(64, 0.1f);
  chain.process_in_place(block, 48000);
  EXPECT_NEAR(gains.dry.current, dry, 1e-6);
  EXPECT_NEAR(gains.wet.current, wet, 1e-6);
}

// Out-of-range values are limited, not refused: 30 dB on the branch becomes 12 dB, a linear gain
// of about 3.98, and a clarity level of 5 dB becomes 0. The binding must hold the limited 12 as
// well, so that it agrees with the gain in use.
TEST(PlanDazeGraphEdit, GainsAreClampedAndBindingsRebased) {
  EffectChain chain = compile(live_document());
  const auto planned = plan_daze_graph_edit(chain, diff_of([](auto& d) {
    node_at<GraphNode::Parallel>(d, kPar).branches[0].gain_db = 30.0;
    d.output.gain_db = 0.0;
    d.output.clarity->level_db = 5.0;
  }));
  ASSERT_TRUE(planned.has_value()) << planned.error();
  const GraphPlan& plan = *chain.plan();
  const RampedGain& branch = plan.branch_gains[plan.branch_bindings.front().gain];
  EXPECT_NEAR(branch.target, std::pow(10.0, 12.0 / 20.0), 1e-5);
  EXPECT_EQ(binding_of(chain, ControlRoute::BranchGainDb).base, 12.0f);
  EXPECT_EQ(binding_of(chain, ControlRoute::BranchGainDb).applied, 12.0f);
  EXPECT_EQ(plan.output_gain.target, 1.0f);
  EXPECT_EQ(binding_of(chain, ControlRoute::OutputGainDb).base, 0.0f);
  EXPECT_TRUE(plan.limiter_forced_by_control);
  ASSERT_TRUE(plan.clarity.has_value());
  EXPECT_EQ(plan.clarity->level_db, 0.0);  // relative level: at most 0 dB
}

TEST(PlanDazeGraphEdit, BypassFlipsAndReenablingResets) {
  EffectChain chain = compile(live_document());
  const Effect& in = *chain.effects()[0];
  // effects() holds effects only, so "in" is effect 0 here although it is node 1 of the document,
  // after the serial node "main". The check stops the test if that order changes.
  ASSERT_EQ(in.instance_id(), "in");
  ASSERT_TRUE(plan_daze_graph_edit(chain, DazeGraphDiff{{daze_change::SetNodeBypass{"in", true}}, std::nullopt}));
  EXPECT_FALSE(in.is_enabled());
  // Sending the same bypass again must leave the effect disabled: the change carries the wanted
  // state and is not a toggle.
  ASSERT_TRUE(plan_daze_graph_edit(chain, DazeGraphDiff{{daze_change::SetNodeBypass{"in", true}}, std::nullopt}));
  EXPECT_FALSE(in.is_enabled());
  ASSERT_TRUE(plan_daze_graph_edit(chain, DazeGraphDiff{{daze_change::SetNodeBypass{"in", false}}, std::nullopt}));
  EXPECT_TRUE(in.is_enabled());
}

TEST(PlanDazeGraphEdit, ParametersReachTheNode) {
  EffectChain chain = compile(live_document());
  ASSERT_TRUE(plan_daze_graph_edit(chain, diff_of([](auto& d) { node_at<GraphNode::Effect>(d, kIn).params["gain_db"] = -9.0; })));
  EXPECT_EQ(chain.effects()[0]->params()["gain_db"].get<double>(), -9.0);
}

TEST(PlanDazeGraphEdit, ErrorsNameWhatIsMissing) {
  using namespace daze_change;
  struct Case {
    std::string name;
    DazeGraphDiff diff;
    bool classic_chain;
    std::string want;
  };
  // The diffs are written by hand because a document diff would not yield these ids: renaming or
  // adding a node is reported as a rebuild reason. A diff that carries a reason is refused with
  // that reason quoted in the error.
  const std::vector<Case> cases = {
      {"rebuild reason", DazeGraphDiff{{}, "topology changed"}, false, "this edit needs a rebuild: topology changed"},
      {"classic chain", DazeGraphDiff{{SetOutputGain{-1.0}}, std::nullopt}, true, "not a graph voice"},
      {"missing node params", DazeGraphDiff{{SetNodeParams{"zz", Value::object(), ParamChangeClass::Plain}}, std::nullopt},
       false, "node 'zz' is not in this voice"},
      {"missing node bypass", DazeGraphDiff{{SetNodeBypass{"zz", true}}, std::nullopt}, false,
       "node 'zz' is not in this voice"},
      {"missing branch", DazeGraphDiff{{SetBranchGain{"par", "nope", 0.0}}, std::nullopt}, false,
       "branch 'par/nope' is not live"},
      {"missing blend", DazeGraphDiff{{SetBlendMix{"nope", 0.5}}, std::nullopt}, false, "blend 'nope' is not live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A default-constructed chain was never compiled from a graph, so it stands for the classic
    // case, and even an output gain change is refused there.
    EffectChain chain;
    if (!c.classic_chain) chain = compile(live_document());
    const auto planned = plan_daze_graph_edit(chain, c.diff);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error(), c.want);
  }
}

// Changes are applied in list order and nothing is rolled back. The output gain is already set to
// -6 dB, about 0.501, when the unknown blend fails, so a caller that gets an error holds a partly
// edited chain.
TEST(PlanDazeGraphEdit, ChangesBeforeAnErrorStayApplied) {
  EffectChain chain = compile(live_document());
  const DazeGraphDiff diff{{daze_change::SetOutputGain{-6.0}, daze_change::SetBlendMix{"nope", 0.5}}, std::nullopt};
  EXPECT_FALSE(plan_daze_graph_edit(chain, diff).has_value());
  EXPECT_NEAR(chain.plan()->output_gain.target, std::pow(10.0, -6.0 / 20.0), 1e-6);
}


// main: serial [g, bl]; bl: equal-power blend of two unity gains, so that the mix keeps the level.
DspPresetDocumentV2 equal_branches(double mix) {
  DspPresetDocumentV2 document = testing::document_of(testing::graph_of(
      "main", {testing::serial_node("main", {"g", "bl"}), effect_node("g", "gain", Value{{"gain_db", 0.0}}),
               testing::blend_node("bl", "dr", "wt", mix), effect_node("dr", "gain", Value{{"gain_db", 0.0}}),
               effect_node("wt", "gain", Value{{"gain_db", 0.0}})}));
  // Index 2 is "bl" in this small document; kBl belongs to the control graph and would be out of
  // range here.
  node_at<GraphNode::Blend>(document, 2).curve = BlendCurve::EqualPower;
  return document;
}

// Sums in double to keep rounding small over the block. The input must not be empty, as the mean
// would then be 0 / 0.
double rms(const std::vector<float>& x) {
  double sum = 0.0;
  for (float s : x) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

TEST(PlanDazeGraphEdit, ABlendOfEqualBranchesKeepsSoundingThroughTheGlide) {
  const DspPresetDocumentV2 stored = equal_branches(0.25);
  EffectChain chain = compile(stored);
  chain.prepare(48000);
  std::vector<float> block(480);
  const auto run = [&] {
    // The block is refilled on each run because processing overwrites it. It holds 480 / 48 = 10
    // whole sine cycles, so consecutive runs join without a phase jump and their levels can be
    // compared.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.25f * std::sin(2.0f * std::numbers::pi_v<float> * i / 48.0f);
    chain.process_in_place(block, 48000);
    return rms(block);
  };
  for (int i = 0; i < 10; ++i) run();
  const double before = run();
  // Guards the comparison below: with a silent chain both the level and the 1% tolerance would be
  // zero, and the loop would pass without proving anything.
  ASSERT_GT(before, 0.1);
  const DazeGraphDiff diff = diff_graph_presets_for_daze_edit(stored, equal_branches(0.75));
  ASSERT_EQ(diff.changes.size(), 1u);
  ASSERT_TRUE(plan_daze_graph_edit(chain, diff));
  // The short glide falls into the first of these blocks; the later ones check that the level also
  // stays put after it has ended.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(run(), before, 0.01 * before);
  }
}

}  // namespace
}  // namespace kivo::dsp::daze_edit_plan_test
