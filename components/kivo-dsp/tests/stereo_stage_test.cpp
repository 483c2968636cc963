/*
 * Checks how a side signal is carried next to the mono (mid) signal, where left is mid + side and
 * right is mid - side. A plan starts as a list of mono ops. instantiate_graph_plan adds side ops
 * where pans or effects call for them, and run_plan then works on both buffers in place. The stage
 * comes after the plan: a space can add to the side, and the side processor applies width and pan
 * and limits the side against mid. The tests take these parts one by one, then run them together
 * through EffectChain.
 */
#include "kivo-dsp/stereo_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/graph_plan.h"
#include "support/alloc_counter.h"
#include "support/test_effects.h"

namespace kivo::dsp::stereo_stage_test {
namespace {

using Effects = std::vector<std::unique_ptr<Effect>>;

constexpr std::uint32_t kRate = 48000;

// An effect of a chosen stereo class: mid times `gain`; as a native-stereo effect its side output
// is mid_input times `side_gain` added to the side it was given. Counts its stereo switches.
class StereoProbeEffect final : public Effect {
 public:
  StereoProbeEffect(StereoClass stereo_class, float gain = 1.0f, std::uint64_t latency = 0, float side_gain = 1.0f)
      : class_(stereo_class), gain_(gain), latency_(latency), side_gain_(side_gain) {}

  void process(std::span<float> samples, std::uint32_t) noexcept override {
    for (float& s : samples) s *= gain_;
  }
  // Latency is reported but not applied: process scales each sample where it stands. Any delay
  // seen in a test therefore comes from the plan.
  std::uint64_t latency_samples() const noexcept override { return latency_; }
  std::string_view type_id() const noexcept override { return "stereo_probe"; }
  std::string_view display_name() const noexcept override { return "Stereo probe"; }
  bool is_enabled() const noexcept override { return enabled_; }
  void set_enabled(bool enabled) noexcept override { enabled_ = enabled; }
  base::json::Value params() const override { return base::json::Value::object(); }
  base::Result<void> set_params(base::json::Value) override { return {}; }
  void reset() noexcept override {}
  StereoClass stereo_class() const noexcept override { return class_; }
  // Holds the last value given, which the tests read back through stereo() to see whether a plan
  // switched the effect.
  void set_stereo(bool enabled) override { stereo_ = enabled; }
  void process_stereo(std::span<const float> mid_input, std::span<float> side, bool side_present,
                      std::uint32_t) noexcept override {
    // Without a present side the buffer's content is ignored, so leftovers from earlier use cannot
    // enter the sum.
    for (std::size_t i = 0; i < side.size(); ++i) side[i] = (side_present ? side[i] : 0.0f) + side_gain_ * mid_input[i];
  }

  bool stereo() const { return stereo_; }

 private:
  StereoClass class_;
  float gain_;
  std::uint64_t latency_;
  float side_gain_;
  bool enabled_ = true;
  bool stereo_ = false;
};

std::vector<float> sine(std::size_t n, float amplitude, double hz, double phase = 0.0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The phase is worked out in double from the sample index, so no rounding error builds up over
    // long signals.
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate + phase));
  }
  return out;
}

double rms(std::span<const float> samples) {
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  // An empty span gives 0 instead of dividing zero by zero.
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// A plan over `effects` in order on register 0, with a transparent output limiter.
GraphPlan serial_plan(const Effects& effects) {
  GraphPlan plan = build_serial_plan(effects);
  plan.output_limiter = testing::make_test_effect({.type_id = "limiter"});
  return plan;
}

// One parallel branch: register 1 := mid, mid := gain * branch, panned.
GraphPlan panned_branch_plan(float pan, float gain) {
  GraphPlan plan;
  plan.nodes = {{PlanNodeKind::Empty, 0, {}}, {PlanNodeKind::Group, 0, {0}}};
  plan.node_latency.assign(plan.nodes.size(), 0);
  plan.root_node = 1;
  plan.registers.assign(1, std::vector<float>(kRegisterSamples));
  plan.branch_gains.resize(1);
  // A ramp of length 0 puts the gain in force at once, so tests can compare from the first sample
  // on.
  plan.branch_gains[0].ramp_to(gain, 0);
  plan.pans = {pan};
  plan.output_limiter = testing::make_test_effect({.type_id = "limiter"});
  // Mid is saved to register 1 before it is cleared, since the sum adds onto what mid holds. In
  // the other order the branch would be silent, and without the clear the input would be counted
  // twice.
  plan.ops = {plan_op::Copy{0, 1}, plan_op::Clear{0}, plan_op::BranchSum{0, 1, 0}};
  return plan;
}

TEST(StereoPlan, WithoutPansOrNativeEffectsTheSideIsSilent) {
  Effects effects;
  effects.push_back(std::make_unique<StereoProbeEffect>(StereoClass::MonoOnly, 0.5f));
  effects.push_back(std::make_unique<StereoProbeEffect>(StereoClass::LinkedGain, 0.5f));
  GraphPlan plan = serial_plan(effects);
  const std::vector<PlanOp> mono = plan.ops;
  instantiate_graph_plan(plan, effects, true);
  ASSERT_NE(plan.stereo, nullptr);
  EXPECT_EQ(plan.ops, mono);  // nothing carries side content, so no side step is needed
  EXPECT_FALSE(plan.stereo->mid_has_side);

  std::vector<float> mid = sine(480, 0.5f, 440.0);
  // The side starts at 0.7 so that the zeros checked below must have been written by run_plan. The
  // op list has no side step that would do it.
  std::vector<float> side(480, 0.7f);
  ASSERT_TRUE(run_plan(plan, effects, mid, std::span<float>(side), kRate));
  EXPECT_TRUE(std::all_of(side.begin(), side.end(), [](float s) { return s == 0.0f; }));
}

TEST(StereoPlan, APanOneBranchPutsItsMidIntoTheSide) {
  Effects effects;
  GraphPlan plan = panned_branch_plan(1.0f, 1.0f);
  instantiate_graph_plan(plan, effects, true);
  // Side steps sit among the mono ones: the side is cleared along with mid, and the side sum is
  // placed before the mid sum. The mono ops keep their own order.
  const std::vector<PlanOp> expected{plan_op::Copy{0, 1}, plan_op::Clear{0}, plan_op::SideClear{0},
                                     plan_op::SideBranchSum{0, 1, 0, false, 1.0f}, plan_op::BranchSum{0, 1, 0}};
  EXPECT_EQ(plan.ops, expected);
  ASSERT_TRUE(plan.stereo->mid_has_side);

  const std::vector<float> input = sine(960, 0.25f, 1000.0);
  std::vector<float> mid = input;
  std::vector<float> side(960, 0.0f);
  ASSERT_TRUE(run_plan(plan, effects, mid, std::span<float>(side), kRate));
  // Pan 1 makes the side equal to the branch: an input of 0.25 gives mid 0.25 and side 0.25, hence
  // 0.5 in one channel and 0 in the other.
  for (std::size_t i = 0; i < mid.size(); ++i) {
    ASSERT_FLOAT_EQ(mid[i], input[i]) << i;
    ASSERT_FLOAT_EQ(mid[i] + side[i], 2.0f * input[i]) << i;  // one channel gets twice the branch
    ASSERT_NEAR(mid[i] - side[i], 0.0f, 1e-6f) << i;          // the other none
  }
}

TEST(StereoPlan, OutputGainIsCarriedToTheSide) {
  Effects effects;
  GraphPlan plan = panned_branch_plan(1.0f, 1.0f);
  // The gain must be set before the plan runs and reach both signals. If it were applied to mid
  // alone, the side would come out twice as large as mid and the full pan would no longer hold.
  plan.output_gain.ramp_to(0.5f, 0);
  instantiate_graph_plan(plan, effects, true);
  std::vector<float> mid = sine(480, 0.25f, 1000.0);
  std::vector<float> side(480, 0.0f);
  ASSERT_TRUE(run_plan(plan, effects, mid, std::span<float>(side), kRate));
  for (std::size_t i = 0; i < mid.size(); ++i) ASSERT_NEAR(side[i], mid[i], 1e-6f) << i;
}

TEST(StereoPlan, LinkedGainDelaysTheSideByAtMost8191) {
  Effects effects;
  // Gain 0 silences mid, while the default side gain of 1 copies the incoming mid to the side.
  // After this effect the impulse exists in the side alone.
  effects.push_back(std::make_unique<StereoProbeEffect>(StereoClass::NativeStereo, 0.0f));
  effects.push_back(std::make_unique<StereoProbeEffect>(StereoClass::LinkedGain, 1.0f, 10000));
  GraphPlan plan = serial_plan(effects);
  instantiate_graph_plan(plan, effects, true);
  EXPECT_TRUE(static_cast<StereoProbeEffect&>(*effects[0]).stereo());
  ASSERT_EQ(plan.stereo->linked.size(), 1U);
  ASSERT_TRUE(plan.stereo->mid_has_side);

  // The native effect turns the impulse into side and silences mid; the linked effect must move
  // the side impulse by its latency, limited to the ring.
  std::vector<float> side_out;
  // 20 blocks give 9600 samples, enough to reach index 8191, which falls in the 18th block. An
  // unlimited delay of 10000 would put the impulse past the end and leave no peak.
  for (std::size_t block = 0; block < 20; ++block) {
    std::vector<float> mid(480, 0.0f);
    if (block == 0) mid[0] = 1.0f;
    std::vector<float> side(480, 0.0f);
    ASSERT_TRUE(run_plan(plan, effects, mid, std::span<float>(side), kRate));
    side_out.insert(side_out.end(), side.begin(), side.end());
  }
  // The peak is found by magnitude, so the position check does not depend on the sign of the
  // impulse.
  const auto peak = std::max_element(side_out.begin(), side_out.end(),
                                     [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  EXPECT_EQ(peak - side_out.begin(), 8191);
  // Mid is silent on both sides of the linked effect, so there is no gain to read from it. The
  // side must then pass at full height instead of being muted.
  EXPECT_NEAR(*peak, 1.0f, 1e-6f);
}

TEST(StereoPlan, EnableThenDisableRestoresTheExactMonoOps) {
  Effects effects;
  effects.push_back(std::make_unique<StereoProbeEffect>(StereoClass::NativeStereo));
  effects.push_back(std::make_unique<StereoProbeEffect>(StereoClass::LinkedGain));
  effects.push_back(std::make_unique<StereoProbeEffect>(StereoClass::NativeStereo));
  GraphPlan plan = serial_plan(effects);
  // Entries are effect indexes: this effect is NativeStereo by class, but the list overrides the
  // class for this plan.
  plan.mono_effects = {2};  // the third runs as mono only
  const std::vector<PlanOp> mono = plan.ops;

  instantiate_graph_plan(plan, effects, true);
  // A snapshot of mid comes before each effect that needs its input later, because RunEffect
  // overwrites mid in place. The first effect finds no side, so the side is cleared first. The
  // linked effect takes its side step after running, when mid before and after can be compared.
  // The third gets no side step at all.
  const std::vector<PlanOp> expected{
      plan_op::SideSnapshot{0, 0}, plan_op::SideClear{0}, plan_op::SideNative{0, 0, false}, plan_op::RunEffect{0, 0},
      plan_op::SideSnapshot{1, 0}, plan_op::RunEffect{1, 0}, plan_op::SideLinkedGain{1, 0, 0},
      plan_op::RunEffect{2, 0}};
  EXPECT_EQ(plan.ops, expected);
  EXPECT_FALSE(plan.stereo->mid_has_side);  // the mono-only effect ends the side
  EXPECT_FALSE(static_cast<StereoProbeEffect&>(*effects[2]).stereo());
  ASSERT_TRUE(plan.mono_ops.has_value());

  // Turning stereo on twice must not insert the side ops a second time into a list that already
  // has them.
  instantiate_graph_plan(plan, effects, true);  // already on: unchanged
  EXPECT_EQ(plan.ops, expected);

  // Turning it off restores the saved mono list, frees the stereo state and switches the native
  // effects back, so nothing of the stereo set-up is left in the plan.
  instantiate_graph_plan(plan, effects, false);
  EXPECT_EQ(plan.ops, mono);
  EXPECT_EQ(plan.stereo, nullptr);
  EXPECT_FALSE(plan.mono_ops.has_value());
  EXPECT_FALSE(static_cast<StereoProbeEffect&>(*effects[0]).stereo());
}

TEST(SideProcessor, SideRatioLimitsTheSideAgainstMid) {
  struct Case {
    double max_side_ratio;
    double max_side_to_mid;
  };
  // The side goes in at 0.5 against a mid of 0.2, a ratio of 2.5, so both cases have to limit. The
  // allowed results leave a little room above the set ratio, 0.01 and 2 percent, for a gain that
  // follows a measured level.
  for (const Case c : {Case{0.0, 0.01}, Case{1.0, 1.02}}) {
    SideProcessor processor = make_side_processor({.max_side_ratio = c.max_side_ratio}, kRate);
    const std::vector<float> mid = sine(kRate * 2, 0.2f, 300.0);
    std::vector<float> side = sine(kRate * 2, 0.5f, 710.0);
    process_side(processor, mid, side, kRate);
    // The first second is left out of the measurement. The level follower has a time constant of
    // 0.3 s, so after 1 s it has run for more than three of them and is close to settled.
    const std::span<const float> last(side.data() + kRate, kRate);
    const double ratio = rms(last) / rms(std::span<const float>(mid).last(kRate));
    EXPECT_LE(ratio, c.max_side_to_mid) << c.max_side_ratio;
    EXPECT_LT(processor.min_side_gain, 1.0f);
  }
}

TEST(SideProcessor, MidAtTheCeilingSilencesTheSide) {
  SideProcessor processor = make_side_processor({.max_side_ratio = 1.0}, kRate);
  std::vector<float> mid(64, 0.1f);
  std::vector<float> side(64, 0.05f);
  // With |mid| at the ceiling no room is left for the side, so its gain must reach exactly 0, for
  // either sign of mid.
  mid[40] = processor.ceiling;
  mid[41] = -processor.ceiling;
  process_side(processor, mid, side, kRate);
  // The sample just before still has side content, so the gain drops at the peak itself and not
  // ahead of it.
  EXPECT_NE(side[39], 0.0f);
  EXPECT_EQ(side[40], 0.0f);
  EXPECT_EQ(side[41], 0.0f);
  EXPECT_EQ(processor.min_peak_gain, 0.0f);
  // |mid| + |side| is the larger of the two channel magnitudes, so this one check bounds left and
  // right together.
  for (std::size_t i = 0; i < mid.size(); ++i) EXPECT_LE(std::fabs(mid[i]) + std::fabs(side[i]), processor.ceiling);

  // Taking the gains returns the lowest values since the last take and sets both back to 1, so
  // each reader sees the minimum of its own interval.
  const SideGains taken = take_side_gains(processor);
  EXPECT_EQ(taken.min_peak_gain, 0.0f);
  EXPECT_EQ(processor.min_peak_gain, 1.0f);
  EXPECT_EQ(processor.min_side_gain, 1.0f);
}

TEST(SideProcessor, WidthGlidesWithA30MsTimeConstant) {
  SideProcessor processor = make_side_processor({.width = 0.0}, kRate);
  EXPECT_EQ(processor.width, 0.0f);
  // Changing the target leaves the current width alone; process_side moves it sample by sample.
  processor.width_target = 1.0f;
  std::vector<float> mid(1440, 0.0f);
  std::vector<float> side(1440, 0.0f);
  // One sample moves the width by 1 - exp(-1/1440), about 0.0007, just under the bound.
  process_side(processor, std::span<const float>(mid).first(1), std::span<float>(side).first(1), kRate);
  EXPECT_LT(processor.width, 0.001f);  // not at once
  // 1 + 1439 samples make 1440, which is 30 ms at 48000 Hz. The width should then be about 0.632,
  // and since the time is split over two calls, its state must carry over between them.
  process_side(processor, std::span<const float>(mid).first(1439), std::span<float>(side).first(1439), kRate);
  EXPECT_NEAR(processor.width, 1.0 - std::exp(-1.0), 0.001);  // one time constant: 30 ms
}

TEST(StereoStage, StartValuesComeFromTheSectionClamped) {
  // Width 2 and pan -3 are out of range and come back as 1.5 and -1 instead of an error, while the
  // ratio 0.25 is kept. The rate is given as 0 and is replaced by 48000, on which the coefficients
  // below depend.
  auto stage = make_stereo_stage({.width = 2.0, .pan = -3.0, .max_side_ratio = 0.25,
                                  .space = SpaceConfig{"hall", 0.0, 1.0}},
                                 0);
  ASSERT_TRUE(stage.has_value()) << stage.error().text();
  EXPECT_FALSE(stage->space.has_value());  // amount 0: no space
  const SideProcessor& p = stage->side_processor;
  EXPECT_EQ(p.rate, 48000U);
  EXPECT_EQ(p.width, 1.5f);
  EXPECT_EQ(p.width_target, 1.5f);
  EXPECT_EQ(p.pan, -1.0f);
  EXPECT_EQ(p.max_side_ratio, 0.25f);
  // Each coefficient is the share of the remaining distance covered per sample, 1 - exp(-1 /
  // (seconds x rate)). For 30 ms that is 1/1440 in the exponent, about 0.0007. Level uses 0.3 s
  // and peak release 0.08 s.
  EXPECT_FLOAT_EQ(p.width_coef, static_cast<float>(1.0 - std::exp(-1.0 / (0.03 * 48000))));
  EXPECT_FLOAT_EQ(p.power_coef, static_cast<float>(1.0 - std::exp(-1.0 / (0.3 * 48000))));
  EXPECT_FLOAT_EQ(p.peak_release_coef, static_cast<float>(1.0 - std::exp(-1.0 / (0.08 * 48000))));
  EXPECT_EQ(p.side_gain, 1.0f);
  EXPECT_EQ(p.peak_gain, 1.0f);
}

TEST(StereoStage, SpaceSendAddsTheSpaceSideAtItsAmount) {
  StereoStage stage;
  stage.space = StereoSpace{std::vector<float>(4096), std::make_unique<StereoProbeEffect>(StereoClass::NativeStereo)};
  stage.amount = 0.5f;
  // 5000 samples split into chunks of 4096 and 904, so a wrong offset for the second chunk would
  // show from index 4096 on.
  const std::vector<float> mid = sine(5000, 0.25f, 440.0);  // more than one 4096-sample chunk
  std::vector<float> side(5000, 0.125f);
  space_send(stage, mid, side, kRate);
  // The probe's side equals its mid input, so half of mid is added. The starting 0.125 shows that
  // the send adds to the side and does not replace it.
  for (std::size_t i = 0; i < mid.size(); ++i) ASSERT_FLOAT_EQ(side[i], 0.125f + 0.5f * mid[i]) << i;
}

// A chain with a stage panned halfway: left = mid + side is 3 times right = mid - side.
TEST(StereoStage, ChainRunsTheStageAfterThePlan) {
  // The first turn uses a default chain that was given no plan, the second a chain with a stereo
  // plan. The stage must give the same balance on both routes.
  for (const bool graph : {false, true}) {
    EffectChain chain;
    if (graph) {
      Effects effects;
      effects.push_back(std::make_unique<StereoProbeEffect>(StereoClass::MonoOnly));
      GraphPlan plan = serial_plan(effects);
      chain = EffectChain(std::move(effects), std::move(plan));
      // Stereo is switched on in the chain's own plan and effects, after both have been moved in,
      // since the local ones are no longer usable.
      instantiate_graph_plan(*chain.plan(), chain.effects(), true);
    }
    auto stage = make_stereo_stage({.pan = 0.5, .max_side_ratio = 1.0}, kRate);
    ASSERT_TRUE(stage.has_value());
    chain.set_stereo_stage(std::move(*stage));

    std::vector<float> mid = sine(kRate / 2, 0.25f, 1000.0);
    std::vector<float> side(mid.size(), 0.0f);
    // Counting starts once the chain and buffers exist, so the 50 blocks below must run without
    // heap use.
    testing::AllocationCounter counter;
    for (std::size_t at = 0; at < mid.size(); at += 480) {
      chain.process_into(std::span<float>(mid).subspan(at, 480), std::span<float>(side).subspan(at, 480), kRate);
    }
    EXPECT_EQ(counter.count(), 0U);
    std::vector<float> left(mid.size());
    std::vector<float> right(mid.size());
    for (std::size_t i = 0; i < mid.size(); ++i) {
      left[i] = mid[i] + side[i];
      right[i] = mid[i] - side[i];
    }
    // Half panning turns a mid of 1 into a side of 0.5, so left is 1.5 and right 0.5, a difference
    // of about 9.54 dB. The last quarter second is measured to leave the start out.
    const double db = 20.0 * std::log10(rms(std::span<const float>(left).last(kRate / 4)) /
                                        rms(std::span<const float>(right).last(kRate / 4)));
    EXPECT_NEAR(db, 20.0 * std::log10(3.0), 0.05) << graph;
    const auto gains = chain.take_protection_gains();
    ASSERT_TRUE(gains.has_value());
    EXPECT_EQ(chain.stereo_stage()->side_processor.min_side_gain, 1.0f);
  }
  // A chain without a stage has no gains to report, which the empty result tells apart from gains
  // of 1.
  EffectChain plain;
  EXPECT_FALSE(plain.take_protection_gains().has_value());
}

TEST(StereoPlan, ResetClearsEveryRingAndRunsAgainAlike) {
  Effects effects;
  effects.push_back(std::make_unique<StereoProbeEffect>(StereoClass::NativeStereo));
  // The reported latency of 100 gives the side a delay line, so each run leaves samples behind
  // that the next would play unless reset clears them.
  effects.push_back(std::make_unique<StereoProbeEffect>(StereoClass::LinkedGain, 0.5f, 100));
  GraphPlan plan = serial_plan(effects);
  EffectChain chain(std::move(effects), std::move(plan));
  instantiate_graph_plan(*chain.plan(), chain.effects(), true);
  auto stage = make_stereo_stage({.pan = 0.25}, kRate);
  ASSERT_TRUE(stage.has_value());
  chain.set_stereo_stage(std::move(*stage));

  const auto run = [&] {
    std::vector<float> mid = sine(2048, 0.25f, 300.0);
    std::vector<float> side(2048, 0.0f);
    chain.process_into(mid, side, kRate);
    return side;
  };
  const std::vector<float> first = run();
  // Makes sure the side is not silent, as two silent runs would compare equal whatever reset does.
  EXPECT_GT(rms(first), 0.01);
  // This extra run leaves the delay, gains and followers in a used state, so reset has something
  // to clear. The run after it must then match the first sample for sample.
  run();
  chain.reset();
  EXPECT_EQ(run(), first);
}

}  // namespace
}  // namespace kivo::dsp::stereo_stage_test
