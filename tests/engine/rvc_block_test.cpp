#include "kivo-audio/rvc_block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "kivo-base/log.h"
#include "kivo-audio/conversion_window.h"
#include "kivo-audio/output_writer.h"
#include "kivo-audio/realtime_streams.h"
#include "kivo-audio/silence_gate.h"
#include "kivo-audio/voice_handover.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/formant_shift.h"
#include "kivo-dsp/identified_effect.h"
#include "support/callback_alloc_guard.h"
#include "support/conversion_fakes.h"
#include "support/engine_output_rig.h"

namespace kivo::audio::rvc_block_test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::FakeBridge;
using testing::FakeReports;
using testing::FakeVoice;
using testing::FakeWorker;

TEST(RvcBlockRules, ModelRateFromTheOutputRatio) {
  struct Case {
    std::uint64_t output, window;
    std::uint32_t rate;
    bool corrects;
  };
  const Case cases[] = {
      {14000, 5600, 40000, true},  // no worker: the window's duration at 40000 Hz
      {14560, 5600, 40000, true},  // 2.6
      {15400, 5600, 40000, true},  // exactly 2.75
      {15456, 5600, 48000, true},  // 2.76
      {11200, 5600, 32000, true},  // 2.0
      {9520, 5600, 16000, false},  // 1.7: the model rate stays
  };
  for (const Case& c : cases) {
    const DetectedRate detected = detect_model_rate(c.output, c.window);
    EXPECT_EQ(detected.rate, c.rate) << c.output;
    EXPECT_EQ(detected.corrects_model, c.corrects) << c.output;
  }
  EXPECT_EQ(fallback_silence_samples(40000, 5600), 14000u);
  EXPECT_EQ(fallback_silence_samples(48000, 5600), 16800u);
  EXPECT_EQ(fallback_silence_samples(0, 1), 1u);  // at least one sample
}

TEST(RvcBlockRules, BridgeDeadlineIsTwoAndAHalfBlocksWithinLimits) {
  EXPECT_EQ(bridge_deadline(800), 400ms);
  EXPECT_EQ(bridge_deadline(3200), 500ms);
  EXPECT_EQ(bridge_deadline(40000), 5s);
  EXPECT_EQ(bridge_deadline(~std::uint64_t{0}), 5s);
}

TEST(RvcBlockRules, SixteenBitConversionsTruncateTowardZero) {
  std::vector<std::int16_t> pcm;
  floats_to_pcm16(std::vector<float>{1.0f, -1.0f, 2.0f, -2.0f, NAN, 0.99999f, -0.5f}, pcm);
  EXPECT_THAT(pcm, ElementsAre(32767, -32767, 32767, -32768, 0, 32766, -16383));
  std::vector<float> back;
  pcm16_to_floats(pcm, back);
  EXPECT_EQ(back[0], 32767.0f / 32768.0f);
  EXPECT_EQ(back[1], -32767.0f / 32768.0f);
  const auto floats_of = [](const ConvertedAudio& audio) {
    std::vector<float> out{9.0f, 9.0f, 9.0f};  // what a previous block left
    converted_audio_into(audio, out);
    return out;
  };
  EXPECT_EQ(floats_of({ConvertedAudio::Pcm16{{-32768, 16384}}}), (std::vector<float>{-1.0f, 0.5f}));
  EXPECT_EQ(floats_of({ConvertedAudio::Float{{0.25f}}}), (std::vector<float>{0.25f}));
  EXPECT_TRUE(floats_of({ConvertedAudio::Unavailable{}}).empty());
}

TEST(FastVoiceRules, SpeedBucketsAndShiftChecks) {
  EXPECT_EQ(fast_voice_speed_bucket(0us), 0u);
  EXPECT_EQ(fast_voice_speed_bucket(400us), 1u);
  EXPECT_EQ(fast_voice_speed_bucket(1000us), 1u);
  EXPECT_EQ(fast_voice_speed_bucket(1001us), 2u);
  EXPECT_EQ(fast_voice_speed_bucket(100200us), 100u);
  EXPECT_EQ(fast_voice_speed_bucket(10s), 100u);

  FakeVoice voice;
  std::vector<float> out;
  const std::vector<float> in(160, 0.1f);
  EXPECT_EQ(validate_voice_shift(nullptr, in, 0.0f, 0.0f, out).error(),
            "[HYPERLITE_NOT_ACTIVE] Select an Hyperlite voice first");
  EXPECT_EQ(validate_voice_shift(&voice, in, INFINITY, 0.0f, out).error(),
            "[HYPERLITE_PITCH_INVALID] pitch shift must be finite");
  for (float formant : {2.0f, -2.0f}) {
    ASSERT_TRUE(validate_voice_shift(&voice, in, 3.0f, formant, out));
    EXPECT_EQ(voice.formant, formant);
    EXPECT_EQ(out.size(), 240u);
  }
  for (float formant : {2.01f, -2.01f, NAN}) {
    EXPECT_EQ(validate_voice_shift(&voice, in, 3.0f, formant, out).error(),
              "[HYPERLITE_FORMANT_INVALID] formant shift must be in [-2, 2]");
  }
  EXPECT_EQ(voice.pitch, 3.0f);
  voice.failure = "session lost";
  EXPECT_EQ(validate_voice_shift(&voice, in, 0.0f, 0.0f, out).error(), "[HYPERLITE_INFERENCE_FAILED] session lost");
}

class RvcBlockTest : public testing::EngineOutputRig {
 protected:
  static constexpr std::size_t kBlock = 4800;  // 100 ms at the 48000 Hz capture rate

  void SetUp() override {
    EngineOutputRig::SetUp();
    base::set_log_filter(*base::LogFilter::parse("info,rvc_audio::realtime=info"));
    RealtimeShared& shared = *state_->shared;
    shared.preprocessing_settings.noise_suppression.store(false);
    shared.extra_samples.store(8000);
    shared.crossfade_samples.store(1600);
    shared.conversion_enabled.store(true);
    shared.volume_aware.store(0);
    shared.silence_gate_mode.store(1);  // energy
    state_->pipeline_config.worker_value_a = 7;
    state_->pipeline_config.worker_value_b = 0.5f;
    worker_ = std::make_shared<FakeWorker>();
    worker_slot_ = std::make_shared<WorkerSlot>(worker_);
    bridge_.endpoint = fake_bridge_;
    bridge_.spare = std::make_unique<BridgeJob>();
  }
  void TearDown() override { base::set_log_filter(*base::LogFilter::parse(base::kDefaultLogFilter)); }

  RvcBlockContext context(std::vector<float> block) {
    RvcBlockContext c;
    c.block = std::move(block);
    c.state = state_.get();
    c.fast_voice_slot = voice_slot_;
    c.formant_hundredths = formant_;
    c.consecutive_errors = &consecutive_errors_;
    c.conversions_ok = ok_;
    c.conversion_failures = failures_;
    c.chain_selector = selector_;
    c.daze_chain = live_chain_;
    c.second_chain = second_chain_;
    c.services = &services_;
    c.worker = worker_slot_;
    c.bridge = &bridge_;
    c.block_size = 3200;
    c.model_rate_reported = &model_rate_reported_;
    c.session = &reports_;
    return c;
  }

  std::expected<BlockOutcome, AudioError> run(RvcBlockContext& c) {
    auto outcome = process_realtime_rvc_block(c);
    if (outcome && c.fallback_silence) reset_output_path(*state_);
    return outcome;
  }
  // One block of a steady tone of `level`; its result, the context kept for its flags.
  std::expected<BlockOutcome, AudioError> run_tone(float level, RvcBlockContext* kept = nullptr) {
    std::vector<float> tone(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) tone[i] = level * std::sin(0.0575f * static_cast<float>(i));
    RvcBlockContext c = context(std::move(tone));
    auto outcome = run(c);
    if (kept != nullptr) {
      kept->bridge_missed = c.bridge_missed;
      kept->fallback_silence = c.fallback_silence;
    }
    return outcome;
  }

  std::shared_ptr<FakeWorker> worker_;
  std::shared_ptr<WorkerSlot> worker_slot_;
  std::shared_ptr<FakeBridge> fake_bridge_ = std::make_shared<FakeBridge>();
  BridgeState bridge_;
  FakeReports reports_;
  std::shared_ptr<FastVoiceSlot> voice_slot_ = std::make_shared<FastVoiceSlot>();
  Cell<std::int32_t> formant_ = std::make_shared<std::atomic<std::int32_t>>(0);
  Cell<std::uint32_t> ok_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  Cell<std::uint32_t> failures_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  Cell<std::uint64_t> selector_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ChainSlot> live_chain_ = std::make_shared<ChainSlot>();
  std::shared_ptr<ChainSlot> second_chain_ = std::make_shared<ChainSlot>();
  int drained_ = 0;
  EffectHookServices services_{.drain_live_edits = [this](dsp::EffectChain&) { ++drained_; }, .take_protection_gains = {}};
  std::uint32_t consecutive_errors_ = 0;
  std::uint32_t model_rate_reported_ = 40000;
};

TEST_F(RvcBlockTest, AnEmptyBlockTouchesNothing) {
  RvcBlockContext c = context({});
  auto outcome = run(c);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->delivered);
  EXPECT_EQ(*state_->latency_mode.lock(), OutputLatencyMode{});
  EXPECT_EQ(state_->shared->total_input_samples.load(), 0u);
  EXPECT_TRUE(worker_->requests.empty());
}

TEST_F(RvcBlockTest, TheResponseModesBlockSetsTheLatencyMode) {
  // The output queue's window is the mode's own block, the fastest modes' included (a 6144-sample
  // floor kept Minimum delay's queue as long as Balanced's); only a missing block size takes the floor.
  state_->shared->conversion_enabled.store(false);
  for (auto [block_size, window] : {std::pair<std::uint64_t, std::uint64_t>{2048, 2048},
                                    {3072, 3072},
                                    {4000, 4000},
                                    {8000, 8000},
                                    {0, 6144}}) {
    SCOPED_TRACE(block_size);
    RvcBlockContext c = context(std::vector<float>(kBlock, 0.1f));
    c.block_size = block_size;
    ASSERT_TRUE(run(c));
    EXPECT_EQ(*state_->latency_mode.lock(), OutputLatencyMode::conversion_block(window));
  }
}

TEST_F(RvcBlockTest, WithConversionOffTheBlockReachesTheWriterSampleForSample) {
  const auto cable = install_primary();
  state_->shared->conversion_enabled.store(false);
  std::vector<float> ramp(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) ramp[i] = static_cast<float>(i % 480) / 960.0f;
  RvcBlockContext c = context(ramp);
  ASSERT_TRUE(run(c));
  EXPECT_EQ(heard(cable, kBlock), ramp);
  EXPECT_TRUE(worker_->requests.empty());
}

TEST_F(RvcBlockTest, DirectWorkerRequestAndRateCorrection) {
  const auto cable = install_primary();
  state_->shared->pitch_semitones.store(-3);
  ASSERT_TRUE(run_tone(0.3f));
  ASSERT_EQ(worker_->requests.size(), 1u);
  const testing::SeenRequest& seen = worker_->requests[0];
  // The whole 16 kHz window goes out (its length follows what the capture resampler gave).
  EXPECT_EQ(seen.window % 160, 0u);
  EXPECT_GE(seen.window, 4960u);
  EXPECT_EQ(seen.skip_head, 3200u);
  EXPECT_GT(seen.return_length, 0u);
  EXPECT_EQ(seen.pitch, -3);
  EXPECT_EQ(seen.speaker_id, 7u);
  EXPECT_EQ(seen.formant_shift_semitones, 0.5f);
  EXPECT_FALSE(seen.float_output);
  EXPECT_EQ(ok_->load(), 1u);
  // The answer is three times the window: a 48000 Hz voice.
  EXPECT_EQ(state_->shared->model_sample_rate.load(), 48000u);
  EXPECT_THAT(drain_log(), Contains("Model SR corrected: 40000 -> 48000 (detected from output ratio 3.00). All "
                                    "subsequent blocks will use the corrected rate."));
  EXPECT_GT(pushed(state_->primary_output), 3000u + testing::EngineOutputRig::kPreroll);

  // From now on the window is kept at 48000 Hz and no further correction is made.
  ASSERT_TRUE(run_tone(0.3f));
  ASSERT_TRUE(run_tone(0.3f));
  EXPECT_EQ(worker_->requests.back().window, state_->shared->rolling_input_16k.lock()->size());
  EXPECT_EQ(state_->shared->window_resampler.lock()->input_rate(), 48000u);
  for (const auto& line : drain_log()) EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("Model SR")));
  (void)cable;
}

TEST_F(RvcBlockTest, WorkerOutcomes) {
  struct Case {
    const char* name;
    std::function<ConvertedAudio(const WorkerConvertRequest&)> answer;
    bool fallback;
    std::uint32_t failures;
    std::uint32_t ok;
  };
  const Case cases[] = {
      {"float", [](const WorkerConvertRequest& r) { return testing::ratio_answer(r, 2.5, 0.2f); }, false, 0, 2},
      {"failed", [](const WorkerConvertRequest&) { return ConvertedAudio{ConvertedAudio::Failed{"boom"}}; }, true, 2, 0},
      {"unavailable", [](const WorkerConvertRequest&) { return ConvertedAudio{}; }, true, 0, 0},
      {"ratio 1.7", [](const WorkerConvertRequest& r) { return testing::ratio_answer(r, 1.7, 0.2f); }, false, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_->shared->model_sample_rate.store(40000);
    reset_output_path(*state_);
    ok_->store(0);
    failures_->store(0);
    worker_->answer = c.answer;
    RvcBlockContext flags;
    for (int i = 0; i < 2; ++i) {
      auto outcome = run_tone(0.3f, &flags);
      ASSERT_TRUE(outcome) << outcome.error().text();
      EXPECT_TRUE(outcome->delivered);
      EXPECT_EQ(flags.fallback_silence, c.fallback);
      EXPECT_FALSE(flags.bridge_missed);
    }
    EXPECT_EQ(failures_->load(), c.failures);
    EXPECT_EQ(ok_->load(), c.ok);
    EXPECT_EQ(state_->shared->model_sample_rate.load(), 40000u);
    const auto lines = drain_log();
    if (std::string(c.name) == "failed") {
      EXPECT_THAT(reports_.errors, ElementsAre(Pair("boom", 1u), Pair("boom", 2u)));
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "RVC error: boom"), 2);
    } else {
      EXPECT_TRUE(reports_.errors.empty());
    }
    reports_.errors.clear();
    consecutive_errors_ = 0;
  }
}

TEST_F(RvcBlockTest, FloatLinkAndFaultPickUp) {
  worker_->fault = std::make_unique<testing::FakeWorkerFault>("gpu lost");
  worker_->rate = 48000;
  worker_->answer = [](const WorkerConvertRequest& r) { return testing::ratio_answer(r, 3.0, 0.2f); };
  RvcBlockContext c = context(std::vector<float>(kBlock, 0.2f));
  c.float_link = true;
  ASSERT_TRUE(run(c));
  EXPECT_TRUE(worker_->requests.at(0).float_output);
  EXPECT_THAT(reports_.faults, ElementsAre("gpu lost"));
  EXPECT_EQ(model_rate_reported_, 48000u);
}

TEST_F(RvcBlockTest, NoWorkerGivesFallbackSilenceAtFortyKilohertz) {
  const auto cable = install_primary();
  *worker_slot_->lock() = nullptr;
  model_rate_reported_ = 48000;  // not used without a worker
  RvcBlockContext flags;
  auto outcome = run_tone(0.3f, &flags);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(flags.fallback_silence);
  EXPECT_EQ(failures_->load(), 1u);
  EXPECT_EQ(state_->shared->model_sample_rate.load(), 40000u);  // 14000 / 5600 reads as 40000
  EXPECT_THAT(heard(cable, 4000), ::testing::Each(0.0f));
  EXPECT_TRUE(reports_.errors.empty());
}

TEST_F(RvcBlockTest, BridgeAnswersInTimeWithADeadlineOfTwoAndAHalfBlocks) {
  RvcBlockContext c = context(std::vector<float>(kBlock, 0.2f));
  c.bridge_in_use = true;
  const auto start = clock_.now_monotonic();
  ASSERT_TRUE(run(c));
  EXPECT_FALSE(c.bridge_missed);
  EXPECT_FALSE(c.fallback_silence);
  ASSERT_EQ(worker_->requests.size(), 1u);
  EXPECT_GE(worker_->requests[0].window, 4960u);
  EXPECT_EQ(fake_bridge_->deadlines.back(), start + 500ms);
  EXPECT_EQ(bridge_.job_counter, 1u);
  EXPECT_EQ(bridge_.exchange_state.load(), kBridgeNothingOutstanding);
  ASSERT_TRUE(bridge_.spare);  // the record came back with its answer, which the bridge thread releases
  EXPECT_TRUE(bridge_.spare->audio);
  EXPECT_FALSE(bridge_.spare->worker);
  EXPECT_EQ(ok_->load(), 1u);
  EXPECT_EQ(state_->shared->model_sample_rate.load(), 48000u);
}

TEST_F(RvcBlockTest, BridgeLateResultIsCollectedNextBlockAndItsRecordReused) {
  fake_bridge_->mode = FakeBridge::Mode::kLate;
  worker_->answer = [](const WorkerConvertRequest& r) { return ConvertedAudio{ConvertedAudio::Failed{"late " + std::to_string(r.pitch_semitones)}}; };
  for (int i = 0; i < 2; ++i) {
    RvcBlockContext c = context(std::vector<float>(kBlock, 0.2f));
    c.bridge_in_use = true;
    ASSERT_TRUE(run(c));
    EXPECT_TRUE(c.bridge_missed);
    EXPECT_TRUE(c.fallback_silence);
  }
  ASSERT_EQ(fake_bridge_->pushed.size(), 2u);
  EXPECT_EQ(fake_bridge_->pushed[0], fake_bridge_->pushed[1]);
  EXPECT_EQ(bridge_.job_counter, 2u);
  EXPECT_EQ(bridge_.last_error, "late 0");  // the late record's text, carried over
  EXPECT_TRUE(reports_.errors.empty());     // a late answer is a miss, not a conversion error
}

TEST_F(RvcBlockTest, BridgeMisses) {
  struct Case {
    const char* name;
    FakeBridge::Mode mode;
    std::uint8_t outstanding;
    bool spare;
    std::size_t pushes;
  };
  const Case cases[] = {
      {"never answers", FakeBridge::Mode::kNever, kBridgeNothingOutstanding, true, 1},
      {"hands the job back", FakeBridge::Mode::kHandBack, kBridgeNothingOutstanding, true, 0},
      {"reset job never answered", FakeBridge::Mode::kNever, kBridgeStreamReset, true, 0},
      {"block job outstanding", FakeBridge::Mode::kAnswer, kBridgeConvertJob, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_bridge_ = std::make_shared<FakeBridge>();
    fake_bridge_->mode = c.mode;
    bridge_.endpoint = fake_bridge_;
    bridge_.exchange_state.store(c.outstanding);
    if (c.spare) bridge_.spare = std::make_unique<BridgeJob>();
    else bridge_.spare.reset();
    RvcBlockContext ctx = context(std::vector<float>(kBlock, 0.2f));
    ctx.bridge_in_use = true;
    model_rate_reported_ = 40000;
    ASSERT_TRUE(run(ctx));
    EXPECT_TRUE(ctx.bridge_missed);
    EXPECT_TRUE(ctx.fallback_silence);
    EXPECT_EQ(fake_bridge_->pushed.size(), c.pushes);
    if (c.mode == FakeBridge::Mode::kHandBack) {
      EXPECT_TRUE(bridge_.spare);  // handed back, kept
    }
  }
  EXPECT_TRUE(worker_->requests.empty());
}

TEST_F(RvcBlockTest, BridgeWaitsForAnOutstandingResetBeforeTheBlock) {
  bridge_.exchange_state.store(kBridgeStreamReset);
  fake_bridge_->ready = std::make_unique<BridgeJob>();  // the reset's result
  fake_bridge_->ready->job_kind = kBridgeStreamReset;
  bridge_.spare.reset();                                // the record is out with the reset
  RvcBlockContext c = context(std::vector<float>(kBlock, 0.2f));
  c.bridge_in_use = true;
  ASSERT_TRUE(run(c));
  EXPECT_FALSE(c.bridge_missed);
  EXPECT_EQ(fake_bridge_->pushed.size(), 1u);
  EXPECT_EQ(worker_->requests.size(), 1u);
}

TEST_F(RvcBlockTest, InlineEffectsAndFormantShift) {
  auto formant = dsp::make_formant_shift();
  struct Case {
    bool effect_switch;
    bool mixed;
    std::uint64_t selector;
    std::int32_t hundredths;
    int drained;
    double shift;
  };
  const Case cases[] = {
      {true, false, 0, 0, 1, 0.0},   // the live chain drains its edits; no formant at 0
      {true, false, 1, 0, 0, 0.0},   // the second chain does not
      {true, true, 0, 0, 0, 0.0},    // the mixed path leaves effects to the output step
      {false, false, 0, 1, 0, 0.01},  // one hundredth applies the formant effect
      {false, false, 0, -200, 0, -2.0},
  };
  for (const Case& c : cases) {
    drained_ = 0;
    selector_->store(c.selector);
    formant_->store(c.hundredths);
    RvcBlockContext ctx = context(std::vector<float>(kBlock, 0.2f));
    ctx.effect_switch = c.effect_switch;
    ctx.mixed_path = c.mixed;
    ctx.formant_effect = formant.get();
    ASSERT_TRUE(run(ctx));
    EXPECT_EQ(drained_, c.drained) << c.selector;
    EXPECT_NEAR(formant->params()["shift_semitones"].get<double>(), c.shift, 1e-6) << c.hundredths;
  }
}

TEST_F(RvcBlockTest, VolumeAwareLevelSilencesOrScalesTheVoice) {
  const auto cable = install_primary();
  RealtimeShared& shared = *state_->shared;
  shared.volume_aware.store(1);
  shared.extra_samples.store(0);
  shared.crossfade_samples.store(0);
  worker_->answer = [](const WorkerConvertRequest& r) { return testing::ratio_answer(r, 3.0, 0.5f); };
  RvcBlockContext c = context(std::vector<float>(kBlock, 0.000009f));
  ASSERT_TRUE(run(c));
  EXPECT_TRUE(worker_->requests.empty());  // too quiet: silence, not converted
  EXPECT_FALSE(c.fallback_silence);

  for (int i = 0; i < 4; ++i) {
    RvcBlockContext loud = context(std::vector<float>(kBlock, 0.01f));
    ASSERT_TRUE(run(loud));
  }
  ASSERT_EQ(worker_->requests.size(), 4u);
  // The last block's voice, 0.5 x sqrt(0.01), reaches the cable.
  const std::vector<float> played = heard(cable, pushed(state_->primary_output) - testing::EngineOutputRig::kPreroll);
  ASSERT_GT(played.size(), 4800u);
  EXPECT_NEAR(played[played.size() - 100], 0.05f, 0.002f);
}

// The conversion step's own chain hears the voice at the level the volume-aware gain gives it, as
// the output hooks do: a clipper at 0.2 leaves a voice of 0.5 x sqrt(0.01) = 0.05 alone, where
// clipping the unscaled voice first and scaling after would play 0.02.
TEST_F(RvcBlockTest, TheInlineChainHearsTheVoiceAtItsVolumeAwareLevel) {
  RealtimeShared& shared = *state_->shared;
  shared.volume_aware.store(1);
  shared.extra_samples.store(0);
  shared.crossfade_samples.store(0);
  worker_->answer = [](const WorkerConvertRequest& r) { return testing::ratio_answer(r, 3.0, 0.5f); };
  const struct {
    const char* name;
    bool chain;
  } cases[] = {{"no chain", false}, {"clipper at 0.2", true}};
  std::vector<float> levels;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cable = install_primary();
    dsp::EffectChain chain;
    if (c.chain) {
      auto clipper = dsp::create_effect("clipper");
      ASSERT_TRUE(clipper->set_params(base::json::Value{{"threshold", 0.2}, {"mode", "Hard"}}));
      chain.add_effect(std::move(clipper));
    }
    chain.prepare(40000);
    *live_chain_->lock() = std::move(chain);
    for (int i = 0; i < 4; ++i) {
      RvcBlockContext loud = context(std::vector<float>(kBlock, 0.01f));
      loud.effect_switch = true;
      loud.effect_rate = 40000;
      ASSERT_TRUE(run(loud));
    }
    const std::vector<float> played = heard(cable, pushed(state_->primary_output) - testing::EngineOutputRig::kPreroll);
    ASSERT_GT(played.size(), 4800u);
    levels.push_back(played[played.size() - 100]);
  }
  EXPECT_NEAR(levels[0], 0.05f, 0.002f);
  EXPECT_NEAR(levels[1], levels[0], 0.005f);
}

// The bridge endpoint's side, which the bridge thread runs, outside the counted window.
class UncountedBridge final : public BridgeEndpoint {
 public:
  explicit UncountedBridge(std::shared_ptr<BridgeEndpoint> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<BridgeJob> push_bridge_job(std::unique_ptr<BridgeJob> job) override {
    testing::UncountedScope bridge_thread;
    return inner_->push_bridge_job(std::move(job));
  }
  std::unique_ptr<BridgeJob> recv_bridge_result(base::Clock::MonotonicTime deadline) override {
    testing::UncountedScope bridge_thread;
    return inner_->recv_bridge_result(deadline);
  }

 private:
  std::shared_ptr<BridgeEndpoint> inner_;
};

// A steady voice through the bridge, once its first blocks have sized the buffers and built the
// resamplers: the audio thread's block allocates and frees nothing (the answer's buffer goes back
// to the bridge thread), nor does the dry voice that plays on from the microphone while a first
// block after Resume converts, and the voice still reaches the cable.
TEST_F(RvcBlockTest, SteadyVoiceBlocksAllocateAndFreeNothingOnceWarm) {
  struct Case {
    const char* name;
    bool float_link;
    bool effects;
    bool volume_aware;
    bool edited_and_switched;  // a lab edit and then a preset switch between the counted blocks
    bool resumed = false;      // every block the first after Resume, converting for 30 ms
  };
  const Case cases[] = {
      {"16-bit answer", false, false, false, false},
      {"float answer on the mixed path", true, false, false, false},
      {"16-bit answer through the inline chain", false, true, false, false},
      {"volume-aware level", false, false, true, false},
      {"inline chain edited and switched", false, true, false, true},
      {"first block after Resume, the dry voice playing through its conversion", false, false, false, false, true},
  };
  const auto mic = add_input("Mic", 48000, 1, base::audio::SampleFormat::kF32);
  const auto gain_chain = [] {
    dsp::EffectChain chain;
    chain.add_effect(std::make_unique<dsp::IdentifiedEffect>("g1", dsp::create_effect("gain")));
    chain.prepare(48000);
    return chain;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = make_state(0);
    RealtimeShared& shared = *state_->shared;
    shared.preprocessing_settings.noise_suppression.store(false);
    shared.extra_samples.store(8000);
    shared.crossfade_samples.store(1600);
    shared.conversion_enabled.store(true);
    shared.volume_aware.store(c.volume_aware ? 1 : 0);
    shared.silence_gate_mode.store(1);
    const auto cable = install_primary();
    *state_->capture.lock() = started_capture("Mic");
    worker_->answer = [](const WorkerConvertRequest& r) { return testing::ratio_answer(r, 2.5, 0.25f); };
    auto timed = std::make_shared<FakeBridge>();
    if (c.resumed) {
      // The microphone and the cable go on while the bridge converts.
      timed->clock = &clock_;
      timed->convert_time = 30ms;
      timed->pass_time = [&](base::Clock::MonotonicTime until) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - clock_.now_monotonic()).count();
        const std::vector<float> captured(static_cast<std::size_t>(us) * 48 / 1000, 0.3f);
        ASSERT_TRUE(host_.capture<float>(mic, captured, {}));
        host_.render<float>(cable, captured.size(), {});
        clock_.advance(std::chrono::microseconds(us));
      };
    }
    bridge_.endpoint = std::make_shared<UncountedBridge>(timed);
    bridge_.spare = std::make_unique<BridgeJob>();
    const std::vector<float> dry_chunk(480, 0.3f);
    *live_chain_->lock() = gain_chain();
    ok_->store(0);

    std::vector<float> played;
    const auto one_block = [&](bool counted) {
      std::vector<float> tone(kBlock);
      for (std::size_t i = 0; i < kBlock; ++i) tone[i] = 0.3f * std::sin(0.0575f * static_cast<float>(i));
      RvcBlockContext ctx = context(std::move(tone));
      ctx.bridge_in_use = true;
      ctx.float_link = c.float_link;
      ctx.mixed_path = c.float_link;
      ctx.effect_switch = c.effects;
      {
        std::optional<testing::DeviceThreadScope> audio_thread;
        if (counted) audio_thread.emplace();
        if (c.resumed) arm_dry_handover(*state_, dry_chunk);
        auto outcome = process_realtime_rvc_block(ctx);
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->delivered);
        EXPECT_FALSE(ctx.fallback_silence);
      }
      played = heard(cable, kBlock);
    };
    for (int i = 0; i < 4; ++i) one_block(false);
    const std::uint64_t allocations = testing::callback_allocations();
    const std::uint64_t frees = testing::callback_frees();
    for (int i = 0; i < 10; ++i) {
      // The control thread's side of an edit and of a switch: it builds, sets and frees.
      if (c.edited_and_switched && i == 3) {
        auto applied = live_chain_->lock()->apply_params_by_instance_id("g1", base::json::Value{{"gain_db", -6.0}});
        ASSERT_TRUE(applied && *applied);
      }
      if (c.edited_and_switched && (i == 6 || i == 8)) {
        std::vector<dsp::EffectChain> retired = dsp::EffectChain::swap_chain(*live_chain_->lock(), gain_chain(), true);
      }
      one_block(true);
    }
    EXPECT_EQ(testing::callback_allocations() - allocations, 0u);
    EXPECT_EQ(testing::callback_frees() - frees, 0u);
    EXPECT_EQ(ok_->load(), 14u);
    ASSERT_EQ(played.size(), kBlock);
    const float want = c.volume_aware ? 0.25f * std::sqrt(0.3f / std::sqrt(2.0f)) : 0.25f;
    if (c.resumed) {
      // The dry voice fills each conversion's time and the converted block follows it; what the
      // microphone captured meanwhile waits for the loop's next block, or still in the capture.
      const auto at_voice =
          std::count_if(played.begin(), played.end(), [&](float x) { return std::fabs(x - want) < 0.02f; });
      EXPECT_GT(at_voice, static_cast<std::ptrdiff_t>(kBlock / 2));
      const std::size_t unread = (*state_->capture.lock())->samples_out->refresh_len();
      EXPECT_GT(shared.pending_capture_samples.lock()->size(), 0u);
      EXPECT_EQ(shared.pending_capture_samples.lock()->size() + unread, 14u * 1440u);
    } else {
      EXPECT_NEAR(*std::max_element(played.begin(), played.end()), want, 0.02f);
    }
  }
}

// A conversion failure the bridge brings back is reported with its text, as a direct call's is.
TEST_F(RvcBlockTest, BridgeFailureIsReportedWithItsText) {
  worker_->answer = [](const WorkerConvertRequest&) { return ConvertedAudio{ConvertedAudio::Failed{"boom"}}; };
  for (int i = 0; i < 2; ++i) {
    RvcBlockContext c = context(std::vector<float>(kBlock, 0.2f));
    c.bridge_in_use = true;
    ASSERT_TRUE(run(c));
    EXPECT_FALSE(c.bridge_missed);
    EXPECT_TRUE(c.fallback_silence);
  }
  EXPECT_THAT(reports_.errors, ElementsAre(Pair("boom", 1u), Pair("boom", 2u)));
  EXPECT_EQ(bridge_.last_error, "boom");
  EXPECT_EQ(failures_->load(), 2u);
}

TEST_F(RvcBlockTest, SilenceGateHoldsThreeBlocksThenSkips) {
  RealtimeShared& shared = *state_->shared;
  shared.tail_cleanup_mode.store(1);  // soft_fade
  const PreprocessResult voiced{.rms = 0.1f}, quiet{.rms = 0.0f}, at_threshold{.rms = 0.0003f};
  EXPECT_EQ(evaluate_silence_gate(*state_, voiced), (GateDecision{true, 3, false}));
  EXPECT_EQ(evaluate_silence_gate(*state_, quiet), (GateDecision{true, 3, true}));
  EXPECT_EQ(evaluate_silence_gate(*state_, quiet), (GateDecision{true, 2, true}));
  EXPECT_EQ(evaluate_silence_gate(*state_, at_threshold), (GateDecision{true, 3, false}));  // not silent
  for (std::uint32_t hold : {3u, 2u, 1u}) EXPECT_EQ(evaluate_silence_gate(*state_, quiet), (GateDecision{true, hold, true}));
  EXPECT_FALSE(evaluate_silence_gate(*state_, quiet).convert);
  EXPECT_EQ(shared.silence_hold.load(), 0u);
  EXPECT_EQ(evaluate_silence_gate(*state_, voiced), (GateDecision{true, 3, false}));

  shared.tail_cleanup_mode.store(3);  // aggressive: one held block
  EXPECT_EQ(evaluate_silence_gate(*state_, quiet), (GateDecision{true, 3, true}));
  EXPECT_FALSE(evaluate_silence_gate(*state_, quiet).convert);

  shared.silence_gate_mode.store(0);  // preprocessor_vad: the chain's flag, not the level
  shared.silence_hold.store(3);
  EXPECT_EQ(evaluate_silence_gate(*state_, PreprocessResult{.rms = 0.0f, .silent = false}), (GateDecision{true, 3, false}));
  EXPECT_TRUE(evaluate_silence_gate(*state_, PreprocessResult{.rms = 1.0f, .silent = true}).fade_active);

  shared.volume_aware.store(1);  // the gate is off
  shared.silence_hold.store(0);
  EXPECT_EQ(evaluate_silence_gate(*state_, quiet), (GateDecision{true, 3, false}));
}

TEST_F(RvcBlockTest, SkippedBlocksEmitSilenceAndKeepTheWindowsMoving) {
  const auto cable = install_primary();
  RealtimeShared& shared = *state_->shared;
  shared.tail_cleanup_mode.store(1);
  ASSERT_TRUE(run_tone(0.3f));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run_tone(0.0f));
  ASSERT_EQ(worker_->requests.size(), 4u);  // three held blocks still converted
  const std::uint64_t before = pushed(state_->primary_output);
  const std::uint64_t fed = state_->shared->window_resampler.lock()->fed_samples();
  ASSERT_TRUE(run_tone(0.0f));
  EXPECT_EQ(worker_->requests.size(), 4u);
  EXPECT_EQ(pushed(state_->primary_output) - before, kBlock);  // 100 ms of silence at 48000 Hz
  EXPECT_FALSE(shared.sola_ready.load());
  EXPECT_TRUE(shared.sola_buffer.lock()->empty());
  EXPECT_GT(shared.window_resampler.lock()->fed_samples(), fed);  // moved on with zeros
  (void)cable;

  // An empty processed block: soft_fade touches nothing, fade_reset resets the output path first.
  shared.silence_hold.store(2);
  EXPECT_TRUE(flush_skipped_block(*state_, {}, {48000, clock_.now_monotonic()}).delivered);
  EXPECT_EQ(shared.silence_hold.load(), 2u);
  EXPECT_FALSE(shared.rolling_input.lock()->empty());
  shared.tail_cleanup_mode.store(2);
  EXPECT_TRUE(flush_skipped_block(*state_, {}, {48000, clock_.now_monotonic()}).delivered);
  EXPECT_EQ(shared.silence_hold.load(), 0u);
  EXPECT_TRUE(shared.rolling_input.lock()->empty());
}

TEST_F(RvcBlockTest, WindowInputLevelIsTheBlockBeforeTheCrossfade) {
  RealtimeShared& shared = *state_->shared;
  shared.crossfade_samples.store(2);
  *shared.rolling_input.lock() = {9.0f, 3.0f, 4.0f, 7.0f, 7.0f};
  EXPECT_FLOAT_EQ(window_input_rms(*state_, 2), std::sqrt(12.5f));
  EXPECT_FLOAT_EQ(window_input_rms(*state_, 10), std::sqrt((81.0f + 9.0f + 16.0f) / 3.0f));
  shared.crossfade_samples.store(9);
  EXPECT_EQ(window_input_rms(*state_, 2), 0.0f);
  std::vector<float> silent{1.0f};
  silent_window_block(shared, silent);
  EXPECT_EQ(silent, std::vector<float>(5, 0.0f));
}

class FastVoiceBlockTest : public RvcBlockTest {
 protected:
  void SetUp() override {
    RvcBlockTest::SetUp();
    auto voice = std::make_unique<FakeVoice>();
    voice_ = voice.get();
    *voice_slot_->lock() = std::move(voice);
  }
  std::expected<BlockOutcome, AudioError> run_fast(bool mixed, std::vector<float> block = std::vector<float>(480, 0.1f)) {
    RvcBlockContext c = context(std::move(block));
    c.fast_voice_loaded = true;
    c.mixed_path = mixed;
    c.effect_switch = true;
    return run(c);
  }
  FakeVoice* voice_ = nullptr;
};

TEST_F(FastVoiceBlockTest, BothFormsConvertCountAndReachTheOutput) {
  const auto cable = install_primary();
  const std::uint64_t counted_before = [] {
    std::uint64_t sum = 0;
    for (const auto& bucket : fast_voice_speed_histogram()) sum += bucket.load();
    return sum;
  }();
  state_->shared->pitch_semitones.store(4);
  formant_->store(-150);
  consecutive_errors_ = 5;
  for (bool mixed : {true, false}) {
    auto outcome = run_fast(mixed);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(outcome->delivered);
  }
  EXPECT_EQ(voice_->pitch, 4.0f);
  EXPECT_EQ(voice_->formant, -1.5f);
  EXPECT_EQ(ok_->load(), 2u);
  EXPECT_EQ(consecutive_errors_, 0u);
  EXPECT_EQ(drained_, 1);  // the inline form ran the live chain
  std::uint64_t counted = 0;
  for (const auto& bucket : fast_voice_speed_histogram()) counted += bucket.load();
  EXPECT_EQ(counted - counted_before, 2u);
  EXPECT_GT(pushed(state_->primary_output), testing::EngineOutputRig::kPreroll);
  EXPECT_TRUE(worker_->requests.empty());
  (void)cable;

  voice_->silent = true;  // nothing converted yet: handed on as an empty block
  auto empty = run_fast(true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->delivered);
  EXPECT_FALSE(run_fast(false, {})->delivered);  // an empty captured block
}

TEST_F(FastVoiceBlockTest, FailuresAreConversionErrorsAndCountNothing) {
  state_->shared->pitch_semitones.store(2);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  };
  const Case cases[] = {
      {"formant 201", [this] { formant_->store(201); }, "[HYPERLITE_FORMANT_INVALID] formant shift must be in [-2, 2]"},
      {"formant -201", [this] { formant_->store(-201); }, "[HYPERLITE_FORMANT_INVALID] formant shift must be in [-2, 2]"},
      {"runtime", [this] { formant_->store(200); voice_->failure = "bad frame"; }, "[HYPERLITE_INFERENCE_FAILED] bad frame"},
      {"no voice", [this] { voice_slot_->lock()->reset(); }, "[HYPERLITE_NOT_ACTIVE] Select an Hyperlite voice first"},
  };
  for (const Case& c : cases) {
    c.arrange();
    for (bool mixed : {true, false}) {
      auto outcome = run_fast(mixed);
      ASSERT_FALSE(outcome) << c.name;
      // 480 samples at 48000 Hz are 160 at 16000 Hz.
      EXPECT_EQ(outcome.error().text(), "Conversion failed at native streaming inference: " + c.text +
                                            " (input: 160 samples, pitch: 2)")
          << c.name;
    }
  }
  EXPECT_EQ(ok_->load(), 0u);
  EXPECT_TRUE(reports_.errors.empty());
}


// Pause and Resume with an AI voice, heard on the cable chunk by chunk as the passthrough loop
// runs them: the microphone captures 10 ms of a 440 Hz tone at 0.3 for every chunk, which the loop
// reads, hands on and plays, and the cable plays 10 ms. The voice answers every block with a
// steady level (RVC 0.25 for 100 or 200 ms blocks, the fast voice 0.5 for 40 ms blocks), at once
// from the worker or through the bridge after a conversion time in which the microphone and the
// cable go on. Paused, the chunk plays dry (the first dry chunk hands the converted sound over);
// on the voice path it goes into the voice's block, and until the first converted block after
// Resume the dry chunk plays in its place. The voice runs for a number of blocks before it is
// paused, which sets where the resamplers' pieces fall at Resume. Whichever the switch, the cable
// over the whole second after it, 10 ms by 10 ms, never falls silent, never steps further between
// two samples than the tone itself does (so each join is a crossfade), and holds the new sound
// from two chunks after Pause and from one voice block, its conversion and two chunks after
// Resume on.
TEST_F(FastVoiceBlockTest, PauseAndResumeJoinTheDryVoiceAndTheAiVoiceWithoutAHole) {
  constexpr std::size_t kChunk = 480;
  constexpr std::size_t kChunksPerSecond = 100;
  constexpr std::size_t kSamplesPerMs = 48;
  constexpr float kTone = 0.3f;
  constexpr double kToneHz = 440.0;
  enum class Switch { kPause, kResume };
  struct Case {
    const char* name;
    bool fast_voice;
    Switch change;
    std::size_t voice_chunks;       // captured on the voice path before Pause
    std::size_t conversion_ms = 0;  // through the bridge, each block's; 0: the worker at once
    std::size_t rvc_block = kBlock;
  };
  const Case cases[] = {
      {"RVC, Pause after 12 blocks", false, Switch::kPause, 120},
      {"RVC, Pause after 13 blocks", false, Switch::kPause, 130},
      {"RVC, Resume after 12 blocks", false, Switch::kResume, 120},
      {"RVC, Resume after 13 blocks", false, Switch::kResume, 130},
      {"RVC, Resume after 14 blocks", false, Switch::kResume, 140},
      {"RVC, Resume after 17 blocks", false, Switch::kResume, 170},
      {"RVC converting 30 ms, Resume after 12 blocks", false, Switch::kResume, 120, 30},
      {"RVC converting 80 ms, Resume after 12 blocks", false, Switch::kResume, 120, 80},
      {"RVC converting 80 ms, Resume after 13 blocks", false, Switch::kResume, 130, 80},
      {"RVC converting 150 ms in 200 ms blocks, Resume after 6 blocks", false, Switch::kResume, 120, 150, 2 * kBlock},
      {"RVC converting 80 ms, Pause after 12 blocks", false, Switch::kPause, 120, 80},
      {"fast voice, Pause after 30 blocks", true, Switch::kPause, 120},
      {"fast voice, Resume after 30 blocks", true, Switch::kResume, 120},
      {"fast voice, Resume after 31 blocks", true, Switch::kResume, 124},
  };
  const auto mic = add_input("Mic", 48000, 1, base::audio::SampleFormat::kF32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_ = make_state(0);
    RealtimeShared& shared = *state_->shared;
    shared.preprocessing_settings.noise_suppression.store(false);
    shared.extra_samples.store(8000);
    shared.crossfade_samples.store(1600);
    shared.conversion_enabled.store(true);
    shared.volume_aware.store(0);
    shared.silence_gate_mode.store(1);
    const auto cable = install_primary();
    *state_->capture.lock() = started_capture("Mic");
    worker_->answer = [](const WorkerConvertRequest& r) { return testing::ratio_answer(r, 2.5, 0.25f); };
    voice_->value = 0.5f;
    const float voice_level = c.fast_voice ? 0.5f : 0.25f;
    const std::size_t voice_block = c.fast_voice ? 1920 : c.rvc_block;

    std::vector<float> heard_all;
    std::vector<float> dry;
    std::vector<float> frame;
    std::size_t captured = 0;
    bool voice_before = false;
    bool paused_before = false;
    bool waiting_for_voice = false;
    // The world goes on by `n` samples: the microphone captures them, then the cable plays as many.
    const auto pass = [&](std::size_t n) {
      std::vector<float> tone(n);
      for (std::size_t i = 0; i < n; ++i) {
        tone[i] = kTone * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz *
                                                      static_cast<double>(captured + i) / 48000.0));
      }
      captured += n;
      ASSERT_TRUE(host_.capture<float>(mic, tone, {}));
      const std::span<const float> played = host_.render<float>(cable, n, {});
      heard_all.insert(heard_all.end(), played.begin(), played.end());
      clock_.advance(std::chrono::microseconds(n * 1000 / kSamplesPerMs));
    };
    fake_bridge_->clock = &clock_;
    fake_bridge_->convert_time = std::chrono::milliseconds(c.conversion_ms);
    fake_bridge_->pass_time = [&](base::Clock::MonotonicTime until) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(until - clock_.now_monotonic()).count();
      pass(static_cast<std::size_t>(us) * kSamplesPerMs / 1000);
    };
    // One frame through the loop's steps.
    const auto step = [&](bool voice_path) {
      if (!voice_path) {
        ASSERT_TRUE(convert_to_output_rate(*state_, frame, dry));
        if (voice_before) hand_voice_to_dry(*state_, dry);
        write_effects_block(*state_, dry);
      } else {
        if (paused_before) waiting_for_voice = true;
        if (waiting_for_voice) {
          ASSERT_TRUE(convert_to_output_rate(*state_, frame, dry));
          arm_dry_handover(*state_, dry);
        }
        std::vector<float> block;
        {
          auto pending = shared.pending_capture_samples.lock();
          pending->insert(pending->end(), frame.begin(), frame.end());
          if (pending->size() >= voice_block) {
            block.assign(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(voice_block));
            pending->erase(pending->begin(), pending->begin() + static_cast<std::ptrdiff_t>(voice_block));
          }
        }
        if (!block.empty()) {
          RvcBlockContext ctx = context(std::move(block));
          ctx.block_size = voice_block / 3;
          ctx.fast_voice_loaded = c.fast_voice;
          ctx.mixed_path = true;
          ctx.bridge_in_use = c.conversion_ms > 0;
          auto outcome = run(ctx);
          ASSERT_TRUE(outcome) << outcome.error().text();
        }
        if (waiting_for_voice && !play_dry_handover(*state_)) waiting_for_voice = false;
      }
      voice_before = voice_path;
      paused_before = !voice_path;
    };
    // 10 ms of the world; the loop then reads and runs every frame the microphone holds.
    const auto chunk = [&](bool voice_path) {
      pass(kChunk);
      for (;;) {
        ASSERT_TRUE(read_capture_frame(*state_, frame));
        if (frame.empty()) return;
        step(voice_path);
        if (::testing::Test::HasFatalFailure()) return;
      }
    };
    // The voice runs (and has warmed up) when Pause comes; Resume comes after a paused second
    // (its conversion window full, so that every block answers the same length). A switch counts
    // from the moment its first frame is complete.
    while (captured < c.voice_chunks * kChunk && !::testing::Test::HasFatalFailure()) chunk(true);
    const std::size_t paused_at = captured + kChunk;
    for (std::size_t i = 0; i < kChunksPerSecond; ++i) chunk(false);
    const std::size_t resumed_at = captured + kChunk;
    const bool resume = c.change == Switch::kResume;
    const std::size_t switched_at = resume ? resumed_at : paused_at;
    const std::size_t end = switched_at + kChunksPerSecond * kChunk;
    while (captured < end && !::testing::Test::HasFatalFailure()) chunk(resume);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_GE(heard_all.size(), end);

    // From a block before the switch to a second after it, chunk by chunk: the holes, the steps
    // and, once the new sound has taken over, its level.
    const float steepest = 1.15f * static_cast<float>(2.0 * std::numbers::pi * kToneHz / 48000.0) *
                           std::max(kTone, voice_level);
    const std::size_t settled =
        switched_at + (resume ? voice_block + c.conversion_ms * kSamplesPerMs : 0) + 2 * kChunk;
    const auto ms_after = [&](std::size_t i) {
      return (static_cast<double>(i) - static_cast<double>(switched_at)) / 48.0;
    };
    // A run of 8 samples below 1e-4 is a hole: neither the tone nor the voice's level rests that long.
    const auto hole = [&](std::size_t ended_at, std::size_t length) {
      return fmt::format("a hole of {:.2f} ms at {:.1f} ms", static_cast<double>(length) / 48.0,
                         ms_after(ended_at - length));
    };
    std::size_t quiet = 0;
    std::vector<std::string> breaks;
    for (std::size_t from = switched_at - voice_block; from < end && breaks.size() < 8; from += kChunk) {
      float low = 1.0f;
      float high = -1.0f;
      for (std::size_t i = from; i < from + kChunk; ++i) {
        low = std::min(low, heard_all[i]);
        high = std::max(high, heard_all[i]);
        const float step = std::fabs(heard_all[i] - heard_all[i - 1]);
        if (step > steepest) breaks.push_back(fmt::format("a step of {:.3f} at {:.1f} ms", step, ms_after(i)));
        if (std::fabs(heard_all[i]) < 1e-4f) {
          ++quiet;
        } else {
          if (quiet >= 8) breaks.push_back(hole(i, quiet));
          quiet = 0;
        }
      }
      if (from < settled) continue;
      const float want_low = resume ? voice_level : -kTone;
      const float want_high = resume ? voice_level : kTone;
      const float tolerance = resume ? 0.02f : 0.01f;
      if (std::fabs(low - want_low) > tolerance || std::fabs(high - want_high) > tolerance) {
        breaks.push_back(fmt::format("{:.3f} to {:.3f} at {:.1f} ms", low, high, ms_after(from)));
      }
    }
    if (quiet >= 8) breaks.push_back(hole(end, quiet));
    EXPECT_EQ(breaks, std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kivo::audio::rvc_block_test
