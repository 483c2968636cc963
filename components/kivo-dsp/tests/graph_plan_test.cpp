/*
 * Runs graph plans over whole blocks of samples and compares the samples, and the state the plan
 * is left in, with values worked out by hand. Plans come either from build_serial_plan or from
 * helpers that fill in nodes, registers and ops directly. The effects stay outside the plan in a
 * separate list, and ops name them by index, so the same list must be passed to every run of a
 * plan. run_plan works in place: the block is both input and output, and delays, gains and
 * counters carry over to the next run until reset_plan. Test effects report what reached them
 * through a Probe, which must outlive them.
 */
#include "kivo-dsp/graph_plan.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-dsp/effect_factory.h"
#include "support/alloc_counter.h"
#include "support/test_effects.h"

namespace kivo::dsp::graph_plan_test {
namespace {

using testing::AllocationCounter;
using testing::make_test_effect;
using testing::Probe;
using testing::TestEffectSetup;

using Effects = std::vector<std::unique_ptr<Effect>>;

// Takes the setups by value so that each can be moved into its effect. The order is kept, because
// the position in the result is the index that RunEffect ops and effect nodes use.
Effects make_effects(std::vector<TestEffectSetup> setups) {
  Effects effects;
  for (TestEffectSetup& setup : setups) effects.push_back(make_test_effect(std::move(setup)));
  return effects;
}

// An output limiter that passes the signal, so that plan tests see the graph's own output.
std::unique_ptr<Effect> transparent_limiter(Probe* probe = nullptr) {
  return make_test_effect({.type_id = "limiter", .probe = probe});
}

// `at` must be less than `length`, since the write is not range-checked; a length of zero is
// therefore not allowed either.
std::vector<float> impulse(std::size_t length, std::size_t at = 0) {
  std::vector<float> samples(length);
  samples[at] = 1.0f;
  return samples;
}

// Sums in double so that thousands of small squares do not lose precision. The span must not be
// empty, as the division would then be 0/0.
double rms(std::span<const float> samples) {
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// How the two branches meet again. Parallel adds them through per-branch gains, while the two
// blends mix them at the midpoint with gains taken from a curve.
enum class Join { Parallel, BlendLinear, BlendEqualPower };

// Two branches of one group: effect 0 on the first, nothing on the second, which a delay line
// aligns with the first. Node 0 is the effect, node 1 the empty branch, node 2 the group (root).
GraphPlan two_branch_plan(Join join) {
  GraphPlan plan;
  plan.nodes = {{PlanNodeKind::EffectNode, 0, {}}, {PlanNodeKind::Empty, 0, {}}, {PlanNodeKind::Group, 0, {0, 1}}};
  // One latency entry per node, so this has to follow the assignment of `nodes`.
  plan.node_latency.assign(plan.nodes.size(), 0);
  plan.root_node = 2;
  // The ops below name registers 0, 1 and 2, but only two buffers are made: register 0 is the
  // caller's block, and `registers[0]` and `registers[1]` stand for registers 1 and 2.
  plan.registers.assign(2, std::vector<float>(kRegisterSamples));
  plan.delay_lines.resize(1);
  plan.delay_lines[0].from_node = 1;
  plan.delay_lines[0].to_node = 2;
  // With tracking on, the run sets the delay of the line itself from the latencies of the nodes,
  // so no delay is filled in here.
  plan.track_latency = true;
  plan.output_limiter = transparent_limiter();
  // Both branches need their own copy of the input before the effect changes one of them. The
  // effect then works on register 1 and the delay line on register 2.
  plan.ops = {plan_op::Copy{0, 1}, plan_op::Copy{0, 2}, plan_op::RunEffect{0, 1}, plan_op::Delay{0, 2}};
  if (join == Join::Parallel) {
    plan.branch_gains.resize(2);
    // A ramp of length 0 takes effect at once, so the first sample already has gain 0.5. The two
    // branches then add up to 0.5 + 0.5 = 1.
    plan.branch_gains[0].ramp_to(0.5f, 0);
    plan.branch_gains[1].ramp_to(0.5f, 0);
    // Register 0 still holds the input here. BranchSum adds to its target, so without the Clear
    // the dry input would be mixed into the result.
    plan.ops.insert(plan.ops.end(), {plan_op::Clear{0}, plan_op::BranchSum{0, 1, 0}, plan_op::BranchSum{1, 2, 0}});
  } else {
    plan.blends = {make_blend_gains(0.5f, join == Join::BlendLinear ? BlendCurve::Linear : BlendCurve::EqualPower)};
    // The blend leaves its result in register 1, and the Copy brings it back to the block, where
    // the caller reads it.
    plan.ops.insert(plan.ops.end(), {plan_op::Blend{0, 1, 2}, plan_op::Copy{1, 0}});
  }
  return plan;
}

TEST(GraphPlan, SerialGainAndLimiterSettleOnTheGain) {
  Effects effects;
  effects.push_back(create_effect("gain"));
  effects.push_back(create_effect("limiter"));
  ASSERT_TRUE(effects[0] && effects[1]);
  GraphPlan plan = build_serial_plan(effects);

  // This run comes before the parameter change, so the new gain reaches an effect that has already
  // processed audio.
  std::vector<float> block(480, 0.1f);
  ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  ASSERT_TRUE(effects[0]->set_param("gain_db", 6.0f));
  // Ten blocks of 480 samples are 100 ms at 48 kHz, time for the gain to settle. The block is
  // refilled on every pass because the run overwrites it. Only the last block is checked: 6 dB is
  // a factor of 1.9953, and 0.1 * 1.9953 = 0.1995.
  for (int i = 0; i < 10; ++i) {
    block.assign(480, 0.1f);
    ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  }
  EXPECT_FALSE(plan.protect);
  for (const float sample : block) EXPECT_NEAR(sample, 0.1995f, 1e-4f);
}

TEST(GraphPlan, BranchesAreAlignedSampleExactly) {
  struct Case {
    std::string name;
    Join join;
    // Gain expected where both branches carry the same signal. Linear halves give 0.5 + 0.5 = 1,
    // equal-power ones give 2 * sqrt(0.5) = sqrt(2).
    float gain;
  };
  const std::vector<Case> cases = {
      {"parallel", Join::Parallel, 1.0f},
      {"linear blend", Join::BlendLinear, 1.0f},
      {"equal-power blend", Join::BlendEqualPower, std::sqrt(2.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t kLatency = 37;
    Effects effects = make_effects({{.type_id = "delay", .delay_samples = kLatency}});
    GraphPlan plan = two_branch_plan(c.join);
    // Noise makes an error of a single sample visible, which a constant signal would hide.
    std::vector<float> input = testing::seeded_noise(1000, 0.5f);
    std::vector<float> block = input;
    ASSERT_TRUE(run_plan(plan, effects, block, 48000));
    EXPECT_EQ(plan.delay_lines[0].delay, kLatency);
    for (std::size_t i = 0; i < block.size(); ++i) {
      // Samples 0 to 36 are silent on both branches, and sample 37 is the first to carry input[0].
      // If the empty branch were not delayed, input would already be heard in the first 37
      // samples.
      const float want = i < kLatency ? 0.0f : c.gain * input[i - kLatency];
      ASSERT_NEAR(block[i], want, 1e-6f) << "sample " << i;
    }
  }
}

TEST(GraphPlan, ChangedBranchLatencyRestartsTheDelayLineFromSilence) {
  constexpr std::size_t kLatency = 4;
  Effects effects = make_effects({{.type_id = "delay", .delay_samples = kLatency}});
  // While disabled, the effect adds no latency, so the delay line runs at 0 and the first block
  // comes out unchanged.
  effects[0]->set_enabled(false);
  GraphPlan plan = two_branch_plan(Join::Parallel);
  std::vector<float> block(16, 1.0f);
  ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  EXPECT_EQ(block, std::vector<float>(16, 1.0f));

  effects[0]->set_enabled(true);
  block.assign(16, 1.0f);
  ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  // The latency goes from 0 to 4, and both branches must give four zeros before the ones arrive.
  // Had the delay line kept ones from the first block, the empty branch alone would give 0.5 in
  // those four samples. Exact comparison works because 0.5 + 0.5 is exactly 1.
  std::vector<float> want(16, 1.0f);
  std::fill(want.begin(), want.begin() + kLatency, 0.0f);
  EXPECT_EQ(block, want);
}

TEST(GraphPlan, LongBlocksRunAsSubBlocksOfAtMost4096) {
  Probe probe;
  Effects effects = make_effects({{.type_id = "gain", .probe = &probe}});
  GraphPlan plan = build_serial_plan(effects);
  std::vector<float> block(10000, 0.1f);
  ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  // 4096 + 4096 + 1808 = 10000: the last sub-block is the remainder and is not padded. The counter
  // advances by samples, not by sub-blocks.
  EXPECT_EQ(probe.block_sizes, (std::vector<std::size_t>{4096, 4096, 1808}));
  EXPECT_EQ(plan.sample_counter, 10000u);
}

TEST(GraphPlan, NonFiniteOutputStopsTheRunAtOnce) {
  // The probe sits on the effect after the one that emits NaN, so a count of zero shows that the
  // run stopped between them and not at the end of the chain.
  Probe third;
  Effects effects = make_effects({{.type_id = "gain"}, {.type_id = "gain", .emit_nan = true},
                                  {.type_id = "gain", .probe = &third}});
  GraphPlan plan = build_serial_plan(effects);
  std::vector<float> block(8, 0.1f);
  EXPECT_FALSE(run_plan(plan, effects, block, 48000));
  EXPECT_EQ(third.process_calls, 0);
}

TEST(GraphPlan, ProtectionDecision) {
  struct Case {
    std::string name;
    std::vector<TestEffectSetup> tail;
    // Changes the plan after it is built and before the decision is asked for, with no run in
    // between.
    std::function<void(GraphPlan&)> setup;
    bool want;
  };
  const auto none = [](GraphPlan&) {};
  // Protection can be left off only when everything holds at once: the last effect is a limiter of
  // either type with a finite ceiling of at most 0 dB, no flag asks for the limiter, the output
  // gain is 1 both now and as a target, and clarity is not enabled. Each case breaks one of these
  // or sits on its edge, as the ceiling of exactly 0 dB does.
  const std::vector<Case> cases = {
      {"ends with limiter", {{.type_id = "gain"}, {.type_id = "limiter"}}, none, false},
      {"ends with true-peak limiter", {{.type_id = "true_peak_limiter"}}, none, false},
      {"ends with gain", {{.type_id = "limiter"}, {.type_id = "gain"}}, none, true},
      {"ends with limiter at full scale", {{.type_id = "limiter", .output_ceiling_db = 0.0f}}, none, false},
      {"ends with limiter above full scale",
       {{.type_id = "gain"}, {.type_id = "limiter", .output_ceiling_db = 24.0f}},
       none,
       true},
      {"ends with true-peak limiter above full scale",
       {{.type_id = "true_peak_limiter", .output_ceiling_db = 0.5f}},
       none,
       true},
      {"ends with limiter without a ceiling", {{.type_id = "limiter", .output_ceiling_db = std::nullopt}}, none, true},
      {"ends with limiter at a non-finite ceiling",
       {{.type_id = "limiter", .output_ceiling_db = std::numeric_limits<float>::quiet_NaN()}},
       none,
       true},
      {"a ceiling makes no other effect a limiter", {{.type_id = "gain", .output_ceiling_db = -6.0f}}, none, true},
      {"no tail effects", {}, none, true},
      {"limiter always", {{.type_id = "limiter"}}, [](GraphPlan& p) { p.limiter_always = true; }, true},
      {"forced by control", {{.type_id = "limiter"}}, [](GraphPlan& p) { p.limiter_forced_by_control = true; }, true},
      {"forced by container", {{.type_id = "limiter"}}, [](GraphPlan& p) { p.limiter_forced_by_container = true; }, true},
      {"output gain target", {{.type_id = "limiter"}}, [](GraphPlan& p) { p.output_gain.target = 0.5f; }, true},
      {"output gain current", {{.type_id = "limiter"}}, [](GraphPlan& p) { p.output_gain.current = 2.0f; }, true},
      {"clarity enabled",
       {{.type_id = "limiter"}},
       [](GraphPlan& p) {
         // A freshly emplaced clarity stage is disabled, which the last case relies on, so it has
         // to be switched on here.
         p.clarity.emplace();
         p.clarity->enabled = true;
       },
       true},
      {"clarity disabled", {{.type_id = "limiter"}}, [](GraphPlan& p) { p.clarity.emplace(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Effects effects = make_effects(c.tail);
    GraphPlan plan = build_serial_plan(effects);
    c.setup(plan);
    EXPECT_EQ(plan_needs_protection(plan, effects), c.want);
  }
}

TEST(GraphPlan, DisablingTheLastLimiterTurnsProtectionOnForTheNextBlock) {
  Probe output;
  Effects effects = make_effects({{.type_id = "gain"}, {.type_id = "limiter"}});
  GraphPlan plan = build_serial_plan(effects);
  // The probe is on the plan's own output limiter, not on the limiter in the chain, so it counts
  // the runs in which protection was active.
  plan.output_limiter = transparent_limiter(&output);
  std::vector<float> block(32, 0.1f);
  ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  EXPECT_EQ(output.process_calls, 0);

  // The plan is not rebuilt after this, so the run itself has to notice that the last limiter no
  // longer works. The 32 samples fit in one sub-block, hence exactly one call.
  effects[1]->set_enabled(false);
  ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  EXPECT_TRUE(plan.protect);
  EXPECT_EQ(output.process_calls, 1);
}

TEST(GraphPlan, DefaultOutputLimiterHoldsTheCeiling) {
  Effects effects = make_effects({{.type_id = "gain", .gain = 4.0f}});
  GraphPlan plan = build_serial_plan(effects);
  // The gain of 4 lifts the peak of 0.9 to 3.6, far above the ceiling of 10^(-0.5/20) = 0.944. No
  // settling time is granted: every sample is checked, including those around the sub-block border
  // at 4096.
  std::vector<float> block = testing::sine(4800, 0.9f, 440.0f, 48000.0f);
  ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  EXPECT_TRUE(plan.protect);
  const float ceiling = std::pow(10.0f, -0.5f / 20.0f);
  for (const float sample : block) ASSERT_LE(std::abs(sample), ceiling + 1e-6f);
}

TEST(RampedGain, LandsExactlyOnTargetAtTheLastRampSample) {
  // A length of 1 skips the inner loop, so the very first value must be the target. The long ramp
  // is where rounding errors of many small steps would add up, which is why the target is compared
  // exactly.
  for (const std::uint32_t k : {1u, 3u, 32u, 1000u}) {
    SCOPED_TRACE(k);
    RampedGain gain;
    gain.ramp_to(0.3f, k);
    float g = 0.0f;
    for (std::uint32_t i = 1; i < k; ++i) {
      g = gain.next();
      ASSERT_NE(g, 0.3f) << "sample " << i;
    }
    EXPECT_EQ(gain.next(), 0.3f);
    // One call past the end must hold the target, and must not take `remaining` below zero, where
    // an unsigned count would wrap.
    EXPECT_EQ(gain.next(), 0.3f);
    EXPECT_EQ(gain.remaining, 0u);
  }
}

TEST(GraphPlan, OutputGainRampsAndUnityLeavesSamplesUntouched) {
  Effects effects = make_effects({{.type_id = "limiter"}});
  GraphPlan plan = build_serial_plan(effects);
  // A gain away from 1 calls for protection, so the output limiter will run during the ramp; a
  // transparent one keeps the exact values comparable.
  plan.output_limiter = transparent_limiter();
  std::vector<float> block = {0.3f, -0.7f, 0.1f};
  ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  EXPECT_EQ(block, (std::vector<float>{0.3f, -0.7f, 0.1f}));

  // From 1 to 0 in 4 samples is a step of -0.25, and the first sample already takes it: 0.75, 0.5,
  // 0.25, 0. The last two samples show that the target is held.
  plan.output_gain.ramp_to(0.0f, 4);
  block.assign(6, 1.0f);
  ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  EXPECT_EQ(block, (std::vector<float>{0.75f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f}));
}

// The clarity band taken from the input (register 1) and mixed back at the end of the graph.
GraphPlan clarity_plan(bool fixed_level, double level_db) {
  GraphPlan plan;
  plan.nodes = {{PlanNodeKind::Serial, 0, {}}};
  plan.node_latency.assign(1, 0);
  plan.registers.assign(1, std::vector<float>(kRegisterSamples));
  plan.output_limiter = transparent_limiter();
  // Enabled clarity makes the output limiter run, so the plan needs the transparent one for the
  // difference between output and input to be the band alone.
  plan.clarity.emplace();
  plan.clarity->enabled = true;
  plan.clarity->fixed_level = fixed_level;
  plan.clarity->low_hz = 1000.0;
  plan.clarity->high_hz = 4000.0;
  plan.clarity->level_db = level_db;
  plan.clarity->register_index = 1;
  // Only the tap is an op. The mixing back has no op of its own and is done by the run after the
  // last one.
  plan.ops = {plan_op::ClarityTap{0}};
  return plan;
}

TEST(GraphPlan, FixedClarityAddsTheBandAtItsLevel) {
  struct Case {
    std::string name;
    float frequency_hz;
    double min_ratio;
    double max_ratio;
  };
  const std::vector<Case> cases = {
      {"in band", 2000.0f, 0.9, 1.05},
      {"below band", 50.0f, 0.0, 0.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each level has its own plan, because the filter state belongs to the plan and must start
    // fresh for both.
    GraphPlan loud = clarity_plan(true, 0.0);
    GraphPlan quiet = clarity_plan(true, -6.0);
    const Effects effects;
    const std::vector<float> input = testing::sine(9600, 0.25f, c.frequency_hz, 48000.0f);
    std::vector<float> a = input;
    std::vector<float> b = input;
    ASSERT_TRUE(run_plan(loud, effects, a, 48000));
    ASSERT_TRUE(run_plan(quiet, effects, b, 48000));
    // The first 4800 samples are left out to let the band filter settle. In the rest, subtracting
    // the input leaves only what clarity added.
    std::vector<float> band_a(4800);
    std::vector<float> band_b(4800);
    for (std::size_t i = 0; i < 4800; ++i) {
      band_a[i] = a[4800 + i] - input[4800 + i];
      band_b[i] = b[4800 + i] - input[4800 + i];
    }
    const double ratio = rms(band_a) / rms(std::span(input).subspan(4800));
    EXPECT_GE(ratio, c.min_ratio);
    EXPECT_LE(ratio, c.max_ratio);
    // Both bands come from the same filter and input, so they may differ only by the level: -6 dB
    // is a factor of 0.501.
    for (std::size_t i = 0; i < 4800; ++i) ASSERT_NEAR(band_b[i], band_a[i] * std::pow(10.0, -6.0 / 20.0), 1e-5);
  }
}

TEST(GraphPlan, RelativeClarityKeepsItsGainOverASilentBand) {
  GraphPlan plan = clarity_plan(false, 0.0);
  // Replacing the tap is what keeps the band silent although the input is a 2000 Hz tone inside
  // the band. The gain then stays at its starting value of 0, and the block must match bit for
  // bit.
  plan.ops = {plan_op::Clear{1}};  // the band register stays silent
  const Effects effects;
  std::vector<float> input = testing::sine(4800, 0.25f, 2000.0f, 48000.0f);
  std::vector<float> block = input;
  ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  EXPECT_EQ(block, input);
  EXPECT_EQ(plan.clarity->gain, 0.0f);
}

// A serial root of two delay effects with the clarity tap after the first (`tap_late` false) or
// after both: either way the band must come out lined up with the end of the graph.
std::vector<float> clarity_after(std::size_t first_delay, std::size_t second_delay, bool tap_late,
                                 const std::vector<float>& input, std::uint64_t& ring_delay) {
  Effects effects = make_effects({{.type_id = "delay", .delay_samples = first_delay},
                                  {.type_id = "delay", .delay_samples = second_delay}});
  GraphPlan plan = clarity_plan(true, 0.0);
  plan.clarity->low_hz = 200.0;
  plan.clarity->high_hz = 8000.0;
  // The children of the tap node are the effects that run before the tap. The ring delay is the
  // latency of the root less that of this node, so the list must agree with the order of the ops
  // below.
  const std::vector<std::uint16_t> before_tap =
      tap_late ? std::vector<std::uint16_t>{0, 1} : std::vector<std::uint16_t>{0};
  plan.nodes = {{PlanNodeKind::EffectNode, 0, {}},
                {PlanNodeKind::EffectNode, 1, {}},
                {PlanNodeKind::Serial, 0, before_tap},
                {PlanNodeKind::Serial, 0, {0, 1}}};
  plan.node_latency.assign(plan.nodes.size(), 0);
  plan.clarity->tap_node = 2;
  plan.root_node = 3;
  plan.track_latency = true;
  plan.ops = {plan_op::RunEffect{0, 0}, plan_op::ClarityTap{0}, plan_op::RunEffect{1, 0}};
  if (tap_late) plan.ops = {plan_op::RunEffect{0, 0}, plan_op::RunEffect{1, 0}, plan_op::ClarityTap{0}};
  std::vector<float> block = input;
  // EXPECT and not ASSERT, since a failing ASSERT returns without a value and so cannot be used in
  // a function that returns one.
  EXPECT_TRUE(run_plan(plan, effects, block, 48000));
  // Read after the run, which is what works the delay out from the latencies.
  ring_delay = plan.clarity->delay;
  return block;
}

TEST(GraphPlan, ClarityRingAlignsTheTapWithTheEndOfTheGraph) {
  const std::vector<float> input = testing::seeded_noise(2000, 0.5f);
  std::uint64_t early_delay = 0;
  std::uint64_t late_delay = 0;
  // Both graphs delay by 35 samples in all. Tapped after 25, the band has to wait 10 more; tapped
  // after 35, it waits 0. The filter sees the same samples in both cases, only shifted, so the
  // outputs can be compared exactly.
  const std::vector<float> early = clarity_after(25, 10, false, input, early_delay);
  const std::vector<float> late = clarity_after(35, 0, true, input, late_delay);
  EXPECT_EQ(early_delay, 10u);
  EXPECT_EQ(late_delay, 0u);
  EXPECT_EQ(early, late);
}

TEST(GraphPlan, ResetReturnsStateToStart) {
  Effects effects = make_effects({{.type_id = "delay", .delay_samples = 8}});
  GraphPlan plan = two_branch_plan(Join::Parallel);
  std::vector<float> block = testing::seeded_noise(100, 0.5f);
  ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  // reset_plan is not given the effects, so the delay effect has to be reset separately, or its
  // stored noise would come out in the next run.
  effects[0]->reset();
  reset_plan(plan);
  EXPECT_EQ(plan.sample_counter, 0u);
  std::vector<float> again = impulse(32);
  ASSERT_TRUE(run_plan(plan, effects, again, 48000));
  // Any noise left in the effect or the delay line would show up among the first 8 samples. The
  // impulse arrives on both branches at sample 8 as 0.5 + 0.5.
  EXPECT_EQ(again, impulse(32, 8));
}

TEST(GraphPlan, RunningAllocatesNothing) {
  Effects effects = make_effects({{.type_id = "delay", .delay_samples = 8}});
  GraphPlan plan = two_branch_plan(Join::BlendEqualPower);
  plan.clarity.emplace();
  plan.clarity->enabled = true;
  plan.clarity->low_hz = 300.0;
  plan.clarity->high_hz = 3000.0;
  // Register 1 also carries a branch, but by the time the tap runs, the blend has been copied to
  // register 0 and the register can be reused.
  plan.clarity->register_index = 1;
  plan.ops.push_back(plan_op::ClarityTap{0});
  plan.output_gain.ramp_to(0.5f, 100);
  std::vector<float> block = testing::seeded_noise(5000, 0.5f);
  // Created after all buffers, so that only the runs and the reset count. The 5000 samples need a
  // second sub-block, and the change to 44100 Hz covers the work that a new sample rate brings.
  AllocationCounter counter;
  ASSERT_TRUE(run_plan(plan, effects, block, 48000));
  ASSERT_TRUE(run_plan(plan, effects, block, 44100));
  reset_plan(plan);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace kivo::dsp::graph_plan_test
