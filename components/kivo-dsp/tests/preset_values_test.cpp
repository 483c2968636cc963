/*
 * Tests three ways of putting values into DSP presets: keyed values on a graph preset, macro
 * positions baked into a graph document, and keyed values on an older chain preset. It also tests
 * handing effect ids from an earlier chain to a new one. The graph cases build a small document
 * with the helpers below, pass it through one call and read the result back out of the effect
 * node. Applying values returns a new document, whereas baking changes the document it is given,
 * so the bake tests inspect their own argument afterwards.
 */
#include "kivo-dsp/preset_values.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/graph_preset_validation.h"
#include "support/control_graph.h"
#include "support/graph_builders.h"
#include "support/preset_fixture.h"

namespace kivo::dsp::preset_values_test {
namespace {

using base::json::Value;
using testing::effect_node;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

DspPresetDocumentV2 single_node(GraphNode node) {
  // The id is copied out first because the node is moved into the graph in the same expression
  // that names it as a child of "main".
  const std::string id = node.id();
  DspPresetDocumentV2 document =
      testing::document_of(testing::graph_of("main", {testing::serial_node("main", {id}), std::move(node)}));
  return document;
}

// Replaces the whole control section, so whatever the document held there before is dropped. The
// document is taken by value, and the caller's copy stays as it was.
DspPresetDocumentV2 with_macros(DspPresetDocumentV2 document, std::vector<control::Macro> macros) {
  document.control = control::ControlSection{};
  document.control->macros = std::move(macros);
  return document;
}

// The returned reference points into the document, so the document has to outlive it. Callers
// therefore keep the applied document in a local instead of passing a temporary.
const Value& params_of(const DspPresetDocumentV2& document, std::string_view id) {
  for (const GraphNode& node : document.graph.nodes) {
    if (node.id() != id) continue;
    if (const auto* effect = std::get_if<GraphNode::Effect>(&node.node)) return effect->params;
  }
  ADD_FAILURE() << "no effect node " << id;
  // ADD_FAILURE does not leave the function, so something must still be returned. A static value
  // keeps the reference valid after the call.
  static const Value none;
  return none;
}

// For cases that expect success. A failure is recorded but not fatal, and the input comes back, so
// the checks that follow compare against unchanged values instead of reading an empty result.
DspPresetDocumentV2 apply(const DspPresetDocumentV2& document, const PresetValues& values) {
  auto applied = apply_graph_preset_values(document, values);
  EXPECT_TRUE(applied.has_value()) << applied.error();
  return applied ? std::move(*applied) : document;
}

TEST(ApplyGraphPresetValues, WithoutValuesTheCopyIsExactAndAnEmptyMapValidates) {
  DspPresetDocumentV2 document = single_node(effect_node("g", "gain", Value{{"gain_db", -3.0}}));
  // The hash tells the two paths apart: without values it survives as part of the exact copy,
  // while an empty map drops it even though the graph stays equal.
  document.content_hash = "sha256:0000";
  const auto untouched = apply_graph_preset_values(document, std::nullopt);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(*untouched, document);

  const auto empty = apply_graph_preset_values(document, PresetValues{});
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_FALSE(empty->content_hash.has_value());
  EXPECT_EQ(empty->graph, document.graph);

  // A root that names no node shows which path validates. The empty map is refused, whereas
  // nullopt hands back even this document without complaint.
  DspPresetDocumentV2 broken = document;
  broken.graph.root = "nowhere";
  EXPECT_FALSE(apply_graph_preset_values(broken, PresetValues{}).has_value());
  EXPECT_TRUE(apply_graph_preset_values(broken, std::nullopt).has_value());
}

// The limits come from the control, here 0 to 1, so 1.7 becomes 1 and -3 becomes 0. An authored
// integer 0 must turn into the integer 1, not 1.0.
TEST(ApplyGraphPresetValues, AControlValueIsClampedAndKeepsTheParametersNumberKind) {
  struct Case {
    std::string name;
    Value authored;
    double value;
    Value want;
  };
  const std::vector<Case> cases = {
      {"float above the range", 0.5, 1.7, 1.0},
      {"integer above the range", 0, 1.7, 1},
      {"float below the range", 0.5, -3.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DspPresetDocumentV2 document = single_node(effect_node("g", "gain", Value{{"gain_db", c.authored}}));
    document.metadata.controls.push_back(DspPresetControl{"g", "gain_db", "Level", 0.0, 1.0, 0.1});
    // The key joins the node id and the parameter name with a dot, matching the first two fields
    // of the control above.
    const DspPresetDocumentV2 applied = apply(document, {{"g.gain_db", c.value}});
    const Value& got = params_of(applied, "g")["gain_db"];
    EXPECT_EQ(got, c.want);
    // The number kind is checked apart from the value, because an integer 1 and a float 1.0 may
    // well compare equal.
    EXPECT_EQ(got.is_number_float(), c.want.is_number_float());
  }
}

// NaN cannot be left to the clamp: its ordered comparisons are false, so it would slip past both
// limits. The whole call fails, unlike a NaN under a macro key, which is ignored.
TEST(ApplyGraphPresetValues, ANaNControlValueIsAnError) {
  DspPresetDocumentV2 document = single_node(effect_node("g", "gain", Value{{"gain_db", -3.0}}));
  document.metadata.controls.push_back(DspPresetControl{"g", "gain_db", "Level", -10.0, 10.0, 0.1});
  const auto applied = apply_graph_preset_values(document, PresetValues{{"g.gain_db", kNaN}});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), "Parameter must be finite");
}

// A key starting with "@macro." moves a macro instead of a parameter. NaN is skipped without an
// error and leaves the parameter at 4 and the macro at 0.5. A position of 2 is held to 1, which
// puts the gain at the target's maximum of 10 and becomes the macro's new default.
TEST(ApplyGraphPresetValues, MacroKeysTakeOnlyFinitePositions) {
  const DspPresetDocumentV2 document =
      with_macros(single_node(effect_node("g", "gain", Value{{"gain_db", 4.0}})),
                  {testing::macro("m", {testing::macro_target("g", "gain_db", 0.0, 10.0)})});
  const DspPresetDocumentV2 nan = apply(document, {{"@macro.m", kNaN}});
  EXPECT_EQ(params_of(nan, "g")["gain_db"].get<double>(), 4.0);
  EXPECT_EQ(nan.control->macros[0].default_value, 0.5);

  const DspPresetDocumentV2 two = apply(document, {{"@macro.m", 2.0}});
  EXPECT_EQ(params_of(two, "g")["gain_db"].get<double>(), 10.0);
  EXPECT_EQ(two.control->macros[0].default_value, 1.0);
}

// The authored value sits at the macro's default of 0.5, and each half of the travel is mapped on
// its own. Linear at 0.25 is halfway from 0 to 4, giving 2; at 0.75 it is halfway from 4 to 10,
// giving 7. Exp at 0.75 gives 200 * (1000 / 200)^0.5, about 447.2. Smooth at 0.125 is a quarter of
// the lower half: 3 * 0.25^2 - 2 * 0.25^3 = 0.15625, times 4 is 0.625.
TEST(BakeMacroValues, TargetsFollowTheirCurves) {
  struct Case {
    std::string name;
    std::string type;
    std::string param;
    double authored;
    double min;
    double max;
    control::TargetCurve curve;
    double position;
    double want;
  };
  const auto linear = control::TargetCurve::Linear;
  const auto exp = control::TargetCurve::Exp;
  const std::vector<Case> cases = {
      {"linear below", "gain", "gain_db", 4.0, 0.0, 10.0, linear, 0.25, 2.0},
      {"linear above", "gain", "gain_db", 4.0, 0.0, 10.0, linear, 0.75, 7.0},
      {"linear at default", "gain", "gain_db", 4.0, 0.0, 10.0, linear, 0.5, 4.0},
      {"exp at the top", "autotune_v2", "retune_ms", 200.0, 100.0, 1000.0, exp, 1.0, 1000.0},
      {"exp three quarters", "autotune_v2", "retune_ms", 200.0, 100.0, 1000.0, exp, 0.75, 200.0 * std::sqrt(5.0)},
      {"exp from zero is linear", "autotune_v2", "retune_ms", 0.0, 100.0, 1000.0, exp, 0.75, 500.0},
      {"smooth below", "gain", "gain_db", 4.0, 0.0, 10.0, control::TargetCurve::Smooth, 0.125, 0.625},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DspPresetDocumentV2 document =
        with_macros(single_node(effect_node("n", c.type, Value{{c.param, c.authored}})),
                    {testing::macro("m", {testing::macro_target("n", c.param, c.min, c.max, c.curve)})});
    // Documents refuse an exp target through zero; the bake meets one in documents built by hand.
    if (c.authored != 0.0) {
      ASSERT_TRUE(validate_dsp_preset_v2(document).has_value()) << validate_dsp_preset_v2(document).error().message;
    }
    const auto baked = bake_macro_values(document, {{"m", c.position}});
    ASSERT_TRUE(baked.has_value()) << baked.error().message;
    const double got = params_of(document, "n")[c.param].get<double>();
    EXPECT_NEAR(got, c.want, 1e-6);
    // The position becomes the new default, so the baked parameter value and the macro's resting
    // place agree again. The target's range must still contain that value.
    EXPECT_EQ(document.control->macros[0].default_value, c.position);
    const control::MacroTarget& target = document.control->macros[0].targets[0];
    EXPECT_LE(target.min, got);
    EXPECT_GE(target.max, got);
  }
}

TEST(BakeMacroValues, RangesWidenToHoldTheNewValue) {
  // The authored value lies outside the target's range; the macro at its default keeps it there.
  DspPresetDocumentV2 document =
      with_macros(single_node(effect_node("n", "gain", Value{{"gain_db", -20.0}})),
                  {testing::macro("m", {testing::macro_target("n", "gain_db", -10.0, 10.0)})});
  // Position 0.5 is the default, so the gain stays at -20 and the minimum moves from -10 down to
  // -20. The maximum already holds the value and is left alone.
  ASSERT_TRUE(bake_macro_values(document, {{"m", 0.5}}).has_value());
  EXPECT_EQ(document.control->macros[0].targets[0].min, -20.0);
  EXPECT_EQ(document.control->macros[0].targets[0].max, 10.0);

  // A reversed target, with min above max, is legal here. The gain is still -20, which lies
  // between 10 and -30, so neither end moves and the direction is kept.
  document.control->macros[0].targets[0] = testing::macro_target("n", "gain_db", 10.0, -30.0);
  ASSERT_TRUE(bake_macro_values(document, {{"m", 0.5}}).has_value());
  EXPECT_EQ(document.control->macros[0].targets[0].min, 10.0);
  EXPECT_EQ(document.control->macros[0].targets[0].max, -30.0);
}

// Position 0.55 is a tenth of the way through the upper half, so each macro adds 0.1 * (11 - 4) =
// 0.7. The sum 4 + 1.4 = 5.4 rounds to 5.
TEST(BakeMacroValues, OffsetsOnOneTargetAddBeforeAWholeStepRounds) {
  DspPresetDocumentV2 document =
      with_macros(single_node(effect_node("pv", "pitch_v2", Value{{"key", 4}})),
                  {testing::macro("m1", {testing::macro_target("pv", "key", 0.0, 11.0)}),
                   testing::macro("m2", {testing::macro_target("pv", "key", 0.0, 11.0)})});
  // Each macro alone moves the key by 0.7: rounded one by one that would give 6.
  ASSERT_TRUE(bake_macro_values(document, {{"m1", 0.55}, {"m2", 0.55}}).has_value());
  EXPECT_EQ(params_of(document, "pv")["key"].get<double>(), 5.0);
}

// The first target resolves and would take the gain to 10; the second names a node that does not
// exist. Comparing the whole document proves that the first write did not go through before the
// error, and that the macro default did not move either.
TEST(BakeMacroValues, AnUnresolvableTargetLeavesTheDocumentUntouched) {
  DspPresetDocumentV2 document =
      with_macros(single_node(effect_node("g", "gain", Value{{"gain_db", 4.0}})),
                  {testing::macro("m", {testing::macro_target("g", "gain_db", 0.0, 10.0),
                                        testing::macro_target("ghost", "gain_db", 0.0, 10.0)})});
  const DspPresetDocumentV2 before = document;
  const auto baked = bake_macro_values(document, {{"m", 1.0}});
  ASSERT_FALSE(baked.has_value());
  EXPECT_EQ(document, before);
}

// The call succeeds, yet neither the gain nor the macro's default changes. Storing NaN as the
// default would spoil later bakes that measure from it.
TEST(BakeMacroValues, APositionThatIsNotANumberMovesNothing) {
  DspPresetDocumentV2 document =
      with_macros(single_node(effect_node("g", "gain", Value{{"gain_db", 4.0}})),
                  {testing::macro("m", {testing::macro_target("g", "gain_db", 0.0, 10.0)})});
  const DspPresetDocumentV2 before = document;
  ASSERT_TRUE(bake_macro_values(document, {{"m", kNaN}}).has_value());
  EXPECT_EQ(document, before);
}

// Covers targets that live outside an effect's parameters: a blend's mix, the gain of one parallel
// branch picked by its id "dry", the output gain and the clarity level. At position 1.0 each lands
// on its target's maximum.
TEST(BakeMacroValues, GainLikeTargetsAreWritten) {
  DspPresetDocumentV2 document = testing::control_graph_document();
  document.control = control::ControlSection{};
  document.control->macros.push_back(testing::macro(
      "m", {testing::macro_target("bl", "mix", 0.0, 1.0), testing::macro_target("par", "gain_db", -12.0, 0.0,
                                                                                control::TargetCurve::Linear, "dry"),
            testing::macro_target("@output", "gain_db", -12.0, 6.0),
            testing::macro_target("@clarity", "level_db", -24.0, 0.0)}));
  ASSERT_TRUE(bake_macro_values(document, {{"m", 1.0}}).has_value());
  // The indexes rely on the node order of the fixture graph. If that order changes, std::get
  // throws because the node at that place is of another kind.
  const auto& blend = std::get<GraphNode::Blend>(document.graph.nodes[7].node);
  const auto& parallel = std::get<GraphNode::Parallel>(document.graph.nodes[4].node);
  EXPECT_EQ(blend.mix, 1.0);
  EXPECT_EQ(parallel.branches[0].gain_db, 0.0);
  EXPECT_EQ(document.output.gain_db, 6.0);
  EXPECT_EQ(document.output.clarity->level_db, 0.0);
}

// Starts from the effect's full default set, so a test can compare whole parameter objects and not
// just the mix.
Value delay_params(double mix) {
  Value params = testing::default_params("delay");
  params["mix"] = mix;
  return params;
}

// Two effects of the same type, both at mix 0.5, so a change to one shows up against the other.
// The two controls give each mix the range 0 to 1.
DspPresetDocumentV1 two_delays() {
  DspPresetDocumentV1 document = testing::valid_preset();
  document.compatibility.required_effects = {"delay"};
  document.chain = {DspEffectDocument{"d1", "delay", true, delay_params(0.5)},
                    DspEffectDocument{"d2", "delay", true, delay_params(0.5)}};
  document.metadata.controls = {DspPresetControl{"d1", "mix", "Mix 1", 0.0, 1.0, 0.01},
                                DspPresetControl{"d2", "mix", "Mix 2", 0.0, 1.0, 0.01}};
  return document;
}

TEST(ApplyV1PresetValues, InstanceKeysBeatTypeKeysWhichReachTheFirstOfTheType) {
  struct Case {
    std::string name;
    PresetValues values;
    double want_d1;
    double want_d2;
  };
  const std::vector<Case> cases = {
      {"type key", {{"delay.mix", 0.2}}, 0.2, 0.5},
      {"second instance", {{"d2.mix", 0.7}}, 0.5, 0.7},
      {"instance key wins", {{"d1.mix", 0.4}, {"delay.mix", 0.2}}, 0.4, 0.5},
      {"clamped", {{"d2.mix", 3.0}}, 0.5, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto preset = apply_v1_preset_values(two_delays(), c.values);
    ASSERT_TRUE(preset.has_value()) << preset.error();
    ASSERT_EQ(preset->effects.size(), 2u);
    EXPECT_DOUBLE_EQ(preset->effects[0].params["mix"].get<double>(), c.want_d1);
    EXPECT_DOUBLE_EQ(preset->effects[1].params["mix"].get<double>(), c.want_d2);
  }
}

TEST(ApplyV1PresetValues, WithoutValuesTheParametersStayAsAuthored) {
  const auto preset = apply_v1_preset_values(two_delays(), std::nullopt);
  ASSERT_TRUE(preset.has_value()) << preset.error();
  EXPECT_EQ(preset->effects[0].params, delay_params(0.5));
}

// Ids are handed out in chain order within a type: the gains get g1 and g2 although a delay stands
// between them in the earlier chain. The second delay finds no id left and stays without one.
TEST(CarryOverInstanceIds, EachFreeEffectTakesTheNextUnusedIdOfItsType) {
  std::vector<EffectConfig> effects = {{std::nullopt, "gain", true, Value::object()},
                                       {std::nullopt, "gain", true, Value::object()},
                                       {std::nullopt, "delay", true, Value::object()},
                                       {std::nullopt, "delay", true, Value::object()}};
  const std::vector<EffectConfig> previous = {{"g1", "gain", true, Value::object()},
                                              {"d1", "delay", true, Value::object()},
                                              {"g2", "gain", true, Value::object()}};
  carry_over_instance_ids(effects, previous);
  EXPECT_EQ(effects[0].effect_instance_id, "g1");
  EXPECT_EQ(effects[1].effect_instance_id, "g2");
  EXPECT_EQ(effects[2].effect_instance_id, "d1");
  EXPECT_EQ(effects[3].effect_instance_id, std::nullopt);

  // An id already present in the new chain counts as used. The first gain keeps g1, so the second
  // must take g2, or two effects would share an id.
  std::vector<EffectConfig> kept = {{"g1", "gain", true, Value::object()}, {std::nullopt, "gain", true, Value::object()}};
  carry_over_instance_ids(kept, previous);
  EXPECT_EQ(kept[1].effect_instance_id, "g2");
}

}  // namespace
}  // namespace kivo::dsp::preset_values_test
