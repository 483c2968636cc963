/*
 * Feeds synthetic silence and sine tones into GraphAnalysis and checks what it records: voice
 * starts, onsets, the gate, the voiced flag, pitch and the context built from them for an effect.
 * Signal assembles the samples and feed hands them over in blocks, so positions in the assertions
 * count samples since the analysis object was made or last reset. One test goes through run_plan
 * instead, with a recording effect behind a delaying one, to show that tap, delay and context
 * agree.
 */
#include "kivo-dsp/graph_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kivo-dsp/graph_plan.h"
#include "support/alloc_counter.h"
#include "support/test_effects.h"

namespace kivo::dsp::graph_analysis_test {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr float kMinus20Dbfs = 0.1f;  // peak amplitude of a -20 dBFS sine

// Counts samples at kRate and cuts off fractions, so ms(20) is 960. Where a test passes 44100 as
// the rate, the same count lasts longer than its name says: ms(50) is 2400 samples, about 54 ms
// there.
std::size_t ms(double milliseconds) { return static_cast<std::size_t>(milliseconds * kRate / 1000.0); }

// A signal assembled from stretches of silence and sine tone.
struct Signal {
  std::vector<float> samples;

  Signal& silence(std::size_t n) {
    samples.resize(samples.size() + n, 0.0f);
    return *this;
  }
  Signal& tone(std::size_t n, float amplitude = kMinus20Dbfs, double hz = 1000.0) {
    for (std::size_t i = 0; i < n; ++i) {
      // Time runs from the start of the whole signal and not of this stretch, so after ms(500) of
      // silence the sine starts at t = 0.5 s; a new Signal starts again at zero.
      const double t = static_cast<double>(samples.size()) / kRate;
      samples.push_back(amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * t)));
    }
    return *this;
  }
};

// Feeds the signal in steps of `step` samples, as the audio engine does.
void feed(GraphAnalysis& analysis, const std::vector<float>& samples, std::size_t step = 32) {
  for (std::size_t at = 0; at < samples.size(); at += step) {
    // The last block is shorter when the length is no multiple of step; an empty signal gives no
    // block at all.
    const std::size_t n = std::min(step, samples.size() - at);
    analysis.analyse_block(std::span<const float>(samples).subspan(at, n), kRate);
  }
}

TEST(GraphAnalysis, ToneAfterSilenceOpensTheGateWithOneVoiceStart) {
  GraphAnalysis analysis(false);
  Signal signal;
  signal.silence(ms(500)).tone(ms(200));
  feed(analysis, signal.samples);

  ASSERT_EQ(analysis.voice_starts().count, 1U);
  const VoiceStartEvent first = analysis.voice_starts().at(0);
  EXPECT_GE(first.position, ms(500));
  EXPECT_LE(first.position, ms(505));  // within a few milliseconds of the tone
  EXPECT_GE(first.silence_before, 2147483647U);  // no closing before: the counter's start value
  EXPECT_TRUE(analysis.gate_open());

  // A second syllable after half a second of silence reports the silence it ended.
  Signal again;
  again.silence(ms(500)).tone(ms(100));
  feed(analysis, again.samples);
  ASSERT_EQ(analysis.voice_starts().count, 2U);
  const VoiceStartEvent second = analysis.voice_starts().at(1);
  // The silence is counted from the gate's closing, which comes some time after the tone's end, so
  // the result can fall short of the 24000 silent samples. The upper bound of 24240 leaves 240 for
  // noticing the new tone.
  EXPECT_GT(second.silence_before, ms(400));
  EXPECT_LT(second.silence_before, ms(505));
}

TEST(GraphAnalysis, OnsetsRespectTheMinimumSpacingAndTheReArming) {
  struct Case {
    const char* name;
    Signal signal;
    std::size_t onsets;
  };
  // The names give the distance from start to start: 20 ms of tone and 30 of silence make 50, 20
  // and 180 make 200. The constant level shows that a second onset needs more than elapsed time:
  // one second of tone still gives one.
  Case cases[] = {
      {"syllables 50 ms apart", Signal{}.silence(ms(100)).tone(ms(20)).silence(ms(30)).tone(ms(20)).silence(ms(300)), 1},
      {"syllables 200 ms apart", Signal{}.silence(ms(100)).tone(ms(20)).silence(ms(180)).tone(ms(20)).silence(ms(300)), 2},
      {"a constant level", Signal{}.silence(ms(100)).tone(ms(1000)), 1},
  };
  for (Case& c : cases) {
    GraphAnalysis analysis(false);
    feed(analysis, c.signal.samples);
    EXPECT_EQ(analysis.onsets().count, c.onsets) << c.name;
  }
}

TEST(GraphAnalysis, VoicedHoldsFor150MsAfterTheGateCloses) {
  GraphAnalysis analysis(false);
  Signal signal;
  signal.silence(ms(100)).tone(ms(200));
  feed(analysis, signal.samples);
  ASSERT_TRUE(analysis.gate_open());

  std::uint64_t closed_at = 0;
  std::uint64_t unvoiced_at = 0;
  const std::vector<float> quiet(32, 0.0f);
  // Small steps of 32 samples find both moments closely, and zero can mean not seen yet because
  // total_samples is already above it. The loop gives up after 32000 samples, about 667 ms.
  for (int step = 0; step < 1000 && unvoiced_at == 0; ++step) {
    analysis.analyse_block(quiet, kRate);
    if (closed_at == 0 && !analysis.gate_open()) closed_at = analysis.total_samples();
    if (closed_at != 0 && !analysis.latest_snapshot().voiced) unvoiced_at = analysis.total_samples();
  }
  ASSERT_NE(closed_at, 0U);
  ASSERT_NE(unvoiced_at, 0U);
  // Both moments are read at block ends, so each can be up to 31 samples late against the 7200
  // expected between them; two blocks of 32 cover that.
  EXPECT_NEAR(static_cast<double>(unvoiced_at - closed_at), static_cast<double>(ms(150)), 64.0);
}

TEST(GraphAnalysis, PitchFollowsAVoicedToneOnlyWhenTracked) {
  Signal signal;
  signal.tone(ms(300), 0.3f, 200.0);
  for (const bool tracked : {false, true}) {
    GraphAnalysis analysis(tracked);
    feed(analysis, signal.samples, 480);
    const AnalysisSnapshot snapshot = analysis.latest_snapshot();
    if (tracked) {
      EXPECT_EQ(snapshot.pitch_state, 1);
      EXPECT_NEAR(snapshot.pitch_hz, 200.0f, 2.0f);
      EXPECT_GT(snapshot.pitch_confidence, 0.5f);
    } else {
      EXPECT_EQ(snapshot.pitch_state, 0);
      EXPECT_EQ(snapshot.pitch_hz, 0.0f);
      EXPECT_EQ(snapshot.pitch_confidence, 0.0f);
    }
    EXPECT_GT(snapshot.level_db, -30.0f);
    EXPECT_EQ(snapshot.position, signal.samples.size());
  }
}

TEST(GraphAnalysis, ContextWindowFollowsTheLagAndKeepsTheOldestSixteen) {
  GraphAnalysis analysis(false);
  Signal signal;
  signal.silence(ms(500)).tone(ms(20));
  feed(analysis, signal.samples, 480);
  ASSERT_EQ(analysis.voice_starts().count, 1U);
  const std::uint64_t start = analysis.voice_starts().at(0).position;

  // Silence until the tone's start sits 100 samples into the window of a block heard 2048 samples
  // after the tap.
  const std::uint64_t lag = 2048;
  const std::uint64_t block = 480;
  // The window of fill_context covers block samples and ends lag samples before the total, so it
  // starts at total - lag - block = start - 100, which puts the voice start at offset 100.
  const std::uint64_t total = start - 100 + lag + block;
  // The subtraction below is unsigned and would wrap if the feeding had already passed the target.
  ASSERT_LT(analysis.total_samples(), total);
  std::vector<float> rest(total - analysis.total_samples(), 0.0f);
  // All the rest goes in as one block, so its snapshot lands at total, after the window's start,
  // and the snapshot chosen below must come from the earlier blocks of 480.
  analysis.analyse_block(rest, kRate);

  GraphContext context{};
  analysis.fill_context(lag, block, context);
  EXPECT_EQ(context.block_len, block);
  ASSERT_EQ(context.voice_start_count, 1U);
  EXPECT_EQ(context.voice_starts[0].offset, 100U);
  // The newest snapshot at or before the window's start: a whole number of 480-sample blocks.
  EXPECT_LE(context.analysis.position, start - 100);
  EXPECT_EQ(context.analysis.position % 480, 0U);

  // Without the lag the event lies before the window.
  analysis.fill_context(0, block, context);
  // The window now begins at start + 1948. The count must drop from 1 to 0, so fill_context has to
  // overwrite what the reused context held.
  EXPECT_EQ(context.voice_start_count, 0U);

  // Twenty onsets in one window: the oldest sixteen are delivered.
  GraphAnalysis bursts(false);
  Signal train;
  for (int k = 0; k < 20; ++k) train.tone(ms(20)).silence(ms(100));
  feed(bursts, train.samples);
  ASSERT_EQ(bursts.onsets().count, 20U);
  bursts.fill_context(0, bursts.total_samples(), context);
  ASSERT_EQ(context.onset_count, GraphContext::kMaxEvents);
  for (std::size_t k = 0; k < GraphContext::kMaxEvents; ++k) {
    // The window spans the whole input and so starts at 0, which makes offsets equal to positions.
    EXPECT_EQ(context.onsets[k].offset, bursts.onsets().at(k).position) << k;
  }
}

TEST(GraphAnalysis, ResetReturnsToTheStartAtTheStoredRate) {
  GraphAnalysis analysis(true);
  Signal signal;
  signal.silence(ms(50)).tone(ms(200), 0.3f, 200.0);
  std::vector<float> samples = signal.samples;
  analysis.analyse_block(samples, 44100);
  ASSERT_EQ(analysis.stored_rate(), 44100U);
  ASSERT_GT(analysis.voice_starts().count, 0U);

  analysis.reset();
  EXPECT_EQ(analysis.stored_rate(), 44100U);
  EXPECT_EQ(analysis.total_samples(), 0U);
  EXPECT_EQ(analysis.voice_starts().count, 0U);
  EXPECT_EQ(analysis.onsets().count, 0U);
  EXPECT_EQ(analysis.snapshots().count, 0U);
  EXPECT_FALSE(analysis.gate_open());
  const AnalysisSnapshot none = analysis.latest_snapshot();
  EXPECT_EQ(none.position, 0U);
  EXPECT_EQ(none.level_db, -120.0f);

  // The same input after the reset gives the same events as the first time.
  GraphAnalysis fresh(true);
  fresh.analyse_block(samples, 44100);
  analysis.analyse_block(samples, 44100);
  ASSERT_EQ(analysis.voice_starts().count, fresh.voice_starts().count);
  EXPECT_EQ(analysis.voice_starts().at(0).position, fresh.voice_starts().at(0).position);
  EXPECT_EQ(analysis.latest_snapshot().pitch_hz, fresh.latest_snapshot().pitch_hz);
}

TEST(GraphAnalysis, AnalysingAllocatesNothing) {
  GraphAnalysis analysis(true);
  Signal signal;
  signal.silence(ms(20)).tone(ms(100), 0.3f, 200.0);
  // Created after the signal is built, so the vector's growth is not counted. The calls below go
  // from 44100 to kRate, which puts a change of rate among the things that must not allocate.
  testing::AllocationCounter counter;
  analysis.analyse_block(signal.samples, 44100);
  feed(analysis, signal.samples);
  EXPECT_EQ(counter.count(), 0U);
}

// Keeps the context it was handed and where its own input first became non-zero.
class ContextRecorder final : public Effect {
 public:
  void process(std::span<float> samples, std::uint32_t) noexcept override {
    // heard latches on the first non-zero sample; later blocks skip the loop, so heard_context
    // stays the context of that block.
    for (std::size_t i = 0; i < samples.size() && !heard; ++i) {
      if (samples[i] != 0.0f) {
        heard = true;
        heard_at = i;
        heard_context = context;
      }
    }
  }
  std::string_view type_id() const noexcept override { return "context_recorder"; }
  std::string_view display_name() const noexcept override { return "Context recorder"; }
  bool is_enabled() const noexcept override { return true; }
  void set_enabled(bool) noexcept override {}
  base::json::Value params() const override { return base::json::Value::object(); }
  base::Result<void> set_params(base::json::Value) override { return {}; }
  void reset() noexcept override {}
  bool wants_graph_context() const noexcept override { return true; }
  void set_graph_context(const GraphContext& given) noexcept override { context = given; }

  GraphContext context{};
  GraphContext heard_context{};
  bool heard = false;
  std::size_t heard_at = 0;
};

TEST(GraphAnalysis, PlanTapAndContextFeedLineUpWithTheDelayedSignal) {
  std::vector<std::unique_ptr<Effect>> effects;
  effects.push_back(testing::make_test_effect({.delay_samples = 2048}));
  effects.push_back(std::make_unique<ContextRecorder>());
  GraphPlan plan;
  plan.nodes = {{PlanNodeKind::Empty, 0, {}}, {PlanNodeKind::EffectNode, 0, {}}, {PlanNodeKind::EffectNode, 1, {}},
                {PlanNodeKind::Serial, 0, {0, 1, 2}}};
  plan.node_latency.assign(plan.nodes.size(), 0);
  plan.root_node = 3;
  plan.analysis_tap_node = 0;
  plan.context_nodes = {1};  // the recorder sits after the delaying effect
  plan.track_latency = true;
  plan.analysis.emplace(false);
  plan.output_limiter = testing::make_test_effect({.type_id = "limiter"});
  // ContextFeed stands before the recorder's RunEffect, so that the recorder already holds this
  // block's context when it processes.
  plan.ops = {plan_op::AnalysisTap{0}, plan_op::RunEffect{0, 0}, plan_op::ContextFeed{1, 0}, plan_op::RunEffect{1, 0}};

  Signal signal;
  signal.silence(ms(300)).tone(ms(300));
  // The whole signal is 28800 samples, 60 blocks; a length that is no multiple of 480 would run
  // past the end of the vector.
  for (std::size_t at = 0; at < signal.samples.size(); at += 480) {
    std::vector<float> block(signal.samples.begin() + static_cast<std::ptrdiff_t>(at),
                             signal.samples.begin() + static_cast<std::ptrdiff_t>(at + 480));
    ASSERT_TRUE(run_plan(plan, effects, block, kRate));
  }
  const auto& recorder = static_cast<const ContextRecorder&>(*effects[1]);
  ASSERT_TRUE(recorder.heard);
  ASSERT_EQ(recorder.heard_context.voice_start_count, 1U);
  const std::uint32_t offset = recorder.heard_context.voice_starts[0].offset;
  // The tone starts at sample 14400, leaves the delay at 16448 and so falls 128 samples into block
  // 34, counted from 0. The voice start may follow within 240 samples, still in the same block, so
  // one context holds both.
  EXPECT_GE(offset, recorder.heard_at);
  EXPECT_LE(offset, recorder.heard_at + ms(5));
  EXPECT_EQ(recorder.heard_context.block_len, 480U);
  EXPECT_EQ(plan.analysis->voice_starts().count, 1U);

  reset_plan(plan);
  EXPECT_EQ(plan.analysis->total_samples(), 0U);
  EXPECT_EQ(plan.analysis->voice_starts().count, 0U);
}

}  // namespace
}  // namespace kivo::dsp::graph_analysis_test
