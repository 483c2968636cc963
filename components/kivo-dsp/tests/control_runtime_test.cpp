/*
 * Exercises the control layer that turns macros and modulators into parameter values while a graph
 * plan runs. Bindings hold a base value, macros and modulators point at them by index, and
 * control_tick works out target_value and passes it on along the binding's route. Most tests build
 * a ControlRuntime by hand, wrap it with plan_with and step it with tick_value. A tick stands for
 * 32 samples, which makes 1500 ticks per second at kRate, and the rates and tick counts are chosen
 * to fit that.
 */
#include "kivo-dsp/control_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "kivo-dsp/graph_plan.h"
#include "support/alloc_counter.h"
#include "support/test_effects.h"

namespace kivo::dsp::control_runtime_test {
namespace {

using Effects = std::vector<std::unique_ptr<Effect>>;

constexpr std::uint32_t kRate = 48000;

// Builds a binding at rest: the base is also its macro, target, current and applied value, so a
// later difference comes from a tick. The modulation range equals the parameter range. Tests that
// attach a modulator set modulator_count themselves.
ControlBinding binding(float base, float param_min, float param_max, ControlRoute route = ControlRoute::None) {
  ControlBinding b;
  b.route = route;
  b.base = base;
  b.param_min = param_min;
  b.param_max = param_max;
  b.mod_min = param_min;
  b.mod_max = param_max;
  b.macro_value = base;
  b.target_value = base;
  b.current = base;
  b.applied = base;
  return b;
}

MacroRuntime macro(float default_value, float value, std::vector<MacroTarget> targets) {
  return MacroRuntime{"m", "Macro", std::move(targets), default_value, value, 0};
}

GraphPlan plan_with(ControlRuntime controls) {
  GraphPlan plan;
  plan.controls = std::move(controls);
  // Count the modulators through plan.controls, because the controls parameter has already been
  // moved from.
  plan.modulator_offsets.assign(plan.controls->modulators.size(), 0);
  plan.output_limiter = testing::make_test_effect({.type_id = "limiter"});
  return plan;
}

// Runs one tick per call, so with a modulator attached two calls in a row may return different
// values.
float tick_value(GraphPlan& plan, std::size_t binding_index = 0) {
  control_tick(plan, Effects{}, kRate);
  return plan.controls->bindings[binding_index].target_value;
}

TEST(ControlRuntime, MacroPositionsMapAroundTheBase) {
  struct Case {
    const char* name;
    float default_value;
    float value;
    MacroCurve curve;
    float min;
    float max;
    float expected;
  };
  // Base 2 everywhere.
  const Case cases[] = {
      {"at its default", 0.5f, 0.5f, MacroCurve::Linear, -6.0f, 6.0f, 2.0f},
      {"at 0 reaches min", 0.5f, 0.0f, MacroCurve::Linear, -6.0f, 6.0f, -6.0f},
      {"at 1 reaches max", 0.5f, 1.0f, MacroCurve::Linear, -6.0f, 6.0f, 6.0f},
      {"halfway down", 0.5f, 0.25f, MacroCurve::Linear, -6.0f, 6.0f, -2.0f},
      {"smooth halfway up", 0.5f, 0.75f, MacroCurve::Smooth, -6.0f, 6.0f, 4.0f},
      {"exp halfway up", 0.5f, 0.75f, MacroCurve::Exp, 1.0f, 8.0f, 4.0f},
      {"default 1 moved to 1", 1.0f, 1.0f, MacroCurve::Linear, -6.0f, 6.0f, 2.0f},
      {"default 1 moved to 0.5", 1.0f, 0.5f, MacroCurve::Linear, -6.0f, 6.0f, -2.0f},
      {"default 0 moved up", 0.0f, 0.5f, MacroCurve::Linear, -6.0f, 6.0f, 4.0f},
  };
  for (const Case& c : cases) {
    ControlRuntime controls;
    controls.bindings = {binding(2.0f, -10.0f, 10.0f)};
    controls.macros = {macro(c.default_value, c.value, {{c.min, c.max, 0, c.curve}})};
    GraphPlan plan = plan_with(std::move(controls));
    EXPECT_NEAR(tick_value(plan), c.expected, 1e-5f) << c.name;
    EXPECT_FALSE(plan.controls->dirty) << c.name;
  }

  // An exp curve with a zero end behaves like the linear one.
  for (const MacroCurve curve : {MacroCurve::Exp, MacroCurve::Linear}) {
    // Interpolating by ratio has no meaning from zero, as no factor leads from 0 to 1. Both curves
    // must give 0.3 at position 0.3.
    ControlRuntime controls;
    controls.bindings = {binding(0.0f, -10.0f, 10.0f)};
    controls.macros = {macro(0.0f, 0.3f, {{0.0f, 1.0f, 0, curve}})};
    GraphPlan plan = plan_with(std::move(controls));
    EXPECT_NEAR(tick_value(plan), 0.3f, 1e-6f);
  }
}

// Each macro adds its distance from the base, here 2 and 3. If the second replaced the first, the
// result would be 3.
TEST(ControlRuntime, TwoMacrosAddTheirOffsets) {
  ControlRuntime controls;
  controls.bindings = {binding(0.0f, -10.0f, 10.0f)};
  controls.macros = {macro(0.5f, 1.0f, {{-2.0f, 2.0f, 0, MacroCurve::Linear}}),
                     macro(0.5f, 1.0f, {{-3.0f, 3.0f, 0, MacroCurve::Linear}})};
  GraphPlan plan = plan_with(std::move(controls));
  EXPECT_NEAR(tick_value(plan), 5.0f, 1e-6f);
}

ModulatorRuntime lfo(LfoState state, float depth = 1.0f) {
  ModulatorRuntime m;
  m.state = state;
  m.targets = {{depth, 0}};
  return m;
}

// When beats is set it takes the place of rate_hz: 4 beats at tempo 120 last 2 seconds, which is
// 0.5 Hz, and the rate of 7 plays no part.
TEST(ControlRuntime, LfoPhaseFollowsRateOrBeatsAndTempo) {
  struct Case {
    const char* name;
    LfoState state;
    double tempo;
    double hz;
  };
  const Case cases[] = {
      {"1 Hz", LfoState{.rate_hz = 1.0}, 120.0, 1.0},
      {"beats 4 at tempo 120", LfoState{.beats = 4.0, .rate_hz = 7.0}, 120.0, 0.5},
  };
  for (const Case& c : cases) {
    ControlRuntime controls;
    controls.bindings = {binding(0.0f, -1.0f, 1.0f)};
    controls.bindings[0].modulator_count = 1;
    controls.modulators = {lfo(c.state)};
    controls.tempo_bpm = c.tempo;
    GraphPlan plan = plan_with(std::move(controls));
    control_tick(plan, Effects{}, kRate);
    const auto& state = std::get<LfoState>(plan.controls->modulators[0].state);
    EXPECT_NEAR(state.phase, c.hz * 32.0 / kRate, 1e-12) << c.name;
  }

  // A square LFO from phase 0 gives 1 for the first half cycle, then -1.
  ControlRuntime controls;
  controls.bindings = {binding(0.0f, -1.0f, 1.0f)};
  controls.bindings[0].modulator_count = 1;
  controls.modulators = {lfo(LfoState{.rate_hz = 1.0, .shape = LfoShape::Square})};
  GraphPlan plan = plan_with(std::move(controls));
  // At 1 Hz half a cycle is 24000 samples, or 750 ticks. A tick gives the value for the phase it
  // starts from and then moves on, so ticks 0 to 749 lie in the first half.
  for (int tick = 0; tick < 750; ++tick) ASSERT_EQ(tick_value(plan), 1.0f) << tick;
  tick_value(plan);  // the phase sums to 0.5 only up to rounding
  EXPECT_EQ(tick_value(plan), -1.0f);
}

TEST(ControlRuntime, SampleAndHoldSeedZeroEqualsSeedOne) {
  std::vector<std::vector<float>> sequences;
  for (const std::uint32_t seed : {0U, 1U, 7U}) {
    ControlRuntime controls;
    controls.bindings = {binding(0.0f, -1.0f, 1.0f)};
    controls.bindings[0].modulator_count = 1;
    ModulatorRuntime m;
    m.state = SampleHoldState{.rate_hz = 1500.0, .seed = seed};  // a new value every tick
    m.targets = {{1.0f, 0}};
    // Reset after setting the seed and before the copy into controls, so that the copy starts from
    // this seed.
    m.reset();
    controls.modulators = {m};
    GraphPlan plan = plan_with(std::move(controls));
    std::vector<float> values;
    for (int tick = 0; tick < 8; ++tick) values.push_back(tick_value(plan));
    sequences.push_back(values);
  }
  EXPECT_EQ(sequences[0], sequences[1]);
  EXPECT_NE(sequences[1], sequences[2]);
  for (float v : sequences[0]) {
    EXPECT_GE(v, -1.0f);
    EXPECT_LT(v, 1.0f);
  }
}

// The first step shows in one reading and not two. After that a step fills two ticks, and the list
// wraps from its last step to its first.
TEST(ControlRuntime, StepSequencerHoldsEachStepForOnePeriod) {
  ControlRuntime controls;
  controls.bindings = {binding(0.0f, -1.0f, 1.0f)};
  controls.bindings[0].modulator_count = 1;
  ModulatorRuntime m;
  m.state = StepState{.rate_hz = 750.0, .steps = {0.25f, -1.0f}};  // a period of 64 samples: 2 ticks
  m.targets = {{1.0f, 0}};
  m.reset();
  EXPECT_EQ(m.output, 0.25f);
  controls.modulators = {m};
  GraphPlan plan = plan_with(std::move(controls));
  std::vector<float> values;
  for (int tick = 0; tick < 6; ++tick) values.push_back(tick_value(plan));
  EXPECT_EQ(values, (std::vector<float>{0.25f, -1.0f, -1.0f, 0.25f, 0.25f, -1.0f}));
}

// Pitch maps on a logarithmic scale: 2.321928 is log2 of 5, so 80 Hz gives 0, 400 Hz gives 1 and
// 200 Hz about 0.569. Zero attack and release let one tick reach the value.
TEST(ControlRuntime, PitchFollowerHoldsItsValueWhileUnvoiced) {
  ControlRuntime controls;
  controls.bindings = {binding(0.0f, 0.0f, 1.0f)};
  controls.bindings[0].modulator_count = 1;
  ModulatorRuntime m;
  m.state = AnalysisFollowerState{.attack_ms = 0.0f, .release_ms = 0.0f, .signal = AnalysisSignal::Pitch};
  m.targets = {{1.0f, 0}};
  controls.modulators = {m};
  GraphPlan plan = plan_with(std::move(controls));
  plan.analysis.emplace(true);

  std::vector<float> tone(kRate / 4);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 200.0 * static_cast<double>(i) / kRate));
  }
  plan.analysis->analyse_block(tone, kRate);
  ASSERT_EQ(plan.analysis->latest_snapshot().pitch_state, 1);
  // The tight comparison uses the pitch the analysis reported and so checks the mapping; the
  // looser one uses the true 200 Hz and leaves room for detection error.
  const float expected = std::log2(plan.analysis->latest_snapshot().pitch_hz / 80.0f) / 2.321928f;
  const float voiced = tick_value(plan);
  EXPECT_NEAR(voiced, expected, 1e-5f);
  EXPECT_NEAR(voiced, std::log2(200.0f / 80.0f) / 2.321928f, 0.01f);

  const std::vector<float> silence(kRate / 2, 0.0f);
  plan.analysis->analyse_block(silence, kRate);
  ASSERT_EQ(plan.analysis->latest_snapshot().pitch_state, 0);
  // Exact equality, because an unvoiced snapshot must leave the held value alone and not let it
  // drift towards 0.
  EXPECT_EQ(tick_value(plan), voiced);
}

// At 3 Hz, 500 ticks last a third of a second, one full sine cycle. The moved flag is needed
// because a value stuck at 0 would also count as whole.
TEST(ControlRuntime, WholeNumberTargetsMoveInWholeSteps) {
  ControlRuntime controls;
  controls.bindings = {binding(0.0f, -12.0f, 12.0f)};
  controls.bindings[0].modulator_count = 1;
  controls.bindings[0].whole_number = true;
  controls.modulators = {lfo(LfoState{.rate_hz = 3.0, .shape = LfoShape::Sine}, 5.5f)};
  GraphPlan plan = plan_with(std::move(controls));
  bool moved = false;
  for (int tick = 0; tick < 500; ++tick) {
    const float v = tick_value(plan);
    ASSERT_EQ(v, std::round(v)) << tick;
    moved = moved || v != 0.0f;
  }
  EXPECT_TRUE(moved);
}

// The macro stands at 1 with default 0, so its targets reach their max: 0 dB, 0 dB and a mix of
// 0.5. The binding's route decides which part of the plan receives the value.
TEST(ControlRuntime, RoutesWriteTheirTargets) {
  ControlRuntime controls;
  controls.bindings = {binding(-6.0f, -60.0f, 24.0f, ControlRoute::OutputGainDb),
                       binding(-60.0f, -60.0f, 12.0f, ControlRoute::BranchGainDb),
                       binding(0.0f, 0.0f, 1.0f, ControlRoute::BlendMix)};
  controls.macros = {macro(0.0f, 1.0f, {{-60.0f, 0.0f, 0, MacroCurve::Linear},
                                        {-60.0f, 0.0f, 1, MacroCurve::Linear},
                                        {0.0f, 0.5f, 2, MacroCurve::Linear}})};
  GraphPlan plan = plan_with(std::move(controls));
  plan.limiter_forced_by_control = true;
  // Start the gains away from 1, so that a target of 1 afterwards shows that the tick wrote it.
  plan.output_gain.ramp_to(0.5f, 0);
  plan.branch_gains.resize(1);
  plan.branch_gains[0].ramp_to(0.0f, 0);
  plan.blends = {make_blend_gains(0.0f, BlendCurve::Linear)};
  control_tick(plan, Effects{}, kRate);
  // Output gain 0 dB is exactly unity; the limiter still runs for a controlled output gain.
  EXPECT_EQ(plan.output_gain.target, 1.0f);
  // The ramp lasts as long as one tick, so it ends when the next is due.
  EXPECT_EQ(plan.output_gain.remaining, 32U);
  EXPECT_TRUE(plan_needs_protection(plan, Effects{}));
  EXPECT_EQ(plan.branch_gains[0].target, 1.0f);
  EXPECT_EQ(plan.branch_gains[0].remaining, 32U);
  EXPECT_EQ(plan.blends[0].mix, 0.5f);
  EXPECT_EQ(plan.blends[0].wet.target, 0.5f);
  EXPECT_EQ(plan.blends[0].dry.target, 0.5f);
}

// Targets other than EffectParam carry no param, so their kind fixes the last part of the path. A
// branch is joined to its node with a slash.
TEST(ControlRuntime, TargetPathsNameTheirPlace) {
  struct Case {
    ResolvedControlTarget target;
    const char* path;
  };
  const Case cases[] = {
      {{.kind = ControlTargetKind::EffectParam, .node = "eq", .effect_type = "parametric_eq", .param = "bell1_db"},
       "eq.bell1_db"},
      {{.kind = ControlTargetKind::BlendMix, .node = "mixer"}, "mixer.mix"},
      {{.kind = ControlTargetKind::BranchGain, .node = "p", .branch = "b"}, "p/b.gain_db"},
      {{.kind = ControlTargetKind::OutputGain, .node = "@output"}, "@output.gain_db"},
      {{.kind = ControlTargetKind::ClarityLevel, .node = "@clarity"}, "@clarity.level_db"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_param_target_path(c.target), c.path);
}

// Blocks are cut at tick positions, and those positions count on across calls: after the first 100
// samples the next tick is due at 128, which the 28-sample block reaches. A tick moves the phase
// by a full 32 samples even when the piece after it holds 4.
TEST(ControlRuntime, RunPlanTicksEvery32SamplesOnlyWhileAnimating) {
  testing::Probe probe;
  Effects effects;
  effects.push_back(testing::make_test_effect({.probe = &probe}));
  GraphPlan plan = build_serial_plan(effects);
  ControlRuntime controls;
  controls.bindings = {binding(0.0f, -1.0f, 1.0f)};
  controls.bindings[0].modulator_count = 1;
  controls.modulators = {lfo(LfoState{.rate_hz = 1.0})};
  plan.controls = std::move(controls);
  plan.modulator_offsets.assign(1, 0);

  std::vector<float> block(100, 0.1f);
  ASSERT_TRUE(run_plan(plan, effects, block, kRate));
  EXPECT_EQ(probe.block_sizes, (std::vector<std::size_t>{32, 32, 32, 4}));
  const auto& state = std::get<LfoState>(plan.controls->modulators[0].state);
  EXPECT_NEAR(state.phase, 4.0 * 32.0 / kRate, 1e-12);  // ticks at 0, 32, 64 and 96

  // Without modulators the first tick settles everything and later blocks run whole.
  plan.controls->modulators.clear();
  plan.controls->bindings[0].modulator_count = 0;
  plan.controls->dirty = true;
  probe.block_sizes.clear();
  ASSERT_TRUE(run_plan(plan, effects, std::span<float>(block).first(28), kRate));  // up to 128
  ASSERT_TRUE(run_plan(plan, effects, block, kRate));
  ASSERT_TRUE(run_plan(plan, effects, block, kRate));
  // Look at the last block alone, since an earlier one may still be split by the tick that settles
  // the controls.
  EXPECT_EQ(probe.block_sizes.back(), 100U);

  // The offset list kept its single entry when the modulators were cleared, so it still fits the
  // one added here.
  plan.controls->modulators.push_back(lfo(LfoState{.rate_hz = 2.0}));
  probe.block_sizes.reserve(probe.block_sizes.size() + 16);  // the probe's own record
  // Counting starts after the push_back and the reserve, so that their allocations are not charged
  // to run_plan.
  testing::AllocationCounter counter;
  ASSERT_TRUE(run_plan(plan, effects, block, kRate));
  EXPECT_EQ(counter.count(), 0U);
}

TEST(ControlRuntime, ResetAndTraceEntries) {
  ControlRuntime controls;
  controls.bindings = {binding(0.0f, -1.0f, 1.0f)};
  controls.macros = {MacroRuntime{"bright", "Brightness", {}, 0.5f, 0.8f, 5}};
  ModulatorRuntime step;
  step.state = StepState{.rate_hz = 750.0, .steps = {0.5f, 0.1f}};
  controls.modulators = {lfo(LfoState{.rate_hz = 1.0, .start_phase = 0.25, .phase = 0.9}), step};
  GraphPlan plan = plan_with(std::move(controls));
  // Give both fields values that reset has to change, or the checks after it could pass without
  // it.
  plan.controls->dirty = false;
  plan.controls->last_tick_position = 99;
  plan.controls->reset();
  EXPECT_TRUE(plan.controls->dirty);
  EXPECT_EQ(plan.controls->last_tick_position, 0U);
  EXPECT_EQ(std::get<LfoState>(plan.controls->modulators[0].state).phase, 0.25);
  EXPECT_EQ(plan.controls->modulators[1].output, 0.5f);

  // The trace puts the current value ahead of the default, the reverse of MacroRuntime, so 0.8
  // comes before 0.5.
  const std::vector<ControlTraceEntry> expected{{"bright", "Brightness", 0.8f, 0.5f, 5}};
  EXPECT_EQ(control_trace(plan), expected);
  EXPECT_TRUE(control_trace(GraphPlan{}).empty());
}

}  // namespace
}  // namespace kivo::dsp::control_runtime_test
