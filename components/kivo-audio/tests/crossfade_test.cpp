#include "kivo-audio/crossfade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-base/log.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::audio::crossfade_test {
namespace {

using ::testing::Each;

TEST(CrossfadeWindows, RaisedCosineWithLeadAndEndRegions) {
  CrossfadeWindows windows;
  ASSERT_TRUE(ensure_crossfade_windows(windows, 100));
  EXPECT_FALSE(ensure_crossfade_windows(windows, 100));  // kept while the length stays
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_NEAR(windows.fade_in[i] + windows.fade_out[i], 1.0f, 1e-6f) << i;
    if (i < 10) {
      EXPECT_EQ(windows.fade_out[i], 1.0f) << i;
    } else if (i >= 90) {
      EXPECT_EQ(windows.fade_out[i], 0.0f) << i;
    }
  }
  EXPECT_NEAR(windows.fade_out[50], 0.5f, 1e-6f);

  ASSERT_TRUE(ensure_crossfade_windows(windows, 1600));
  EXPECT_EQ(windows.length, 1600u);
  EXPECT_EQ(windows.fade_out[159], 1.0f);
  EXPECT_EQ(windows.fade_out[160], 1.0f);  // t = 0 at lo
  EXPECT_LT(windows.fade_out[161], 1.0f);
  EXPECT_GT(windows.fade_out[1439], 0.0f);
  EXPECT_EQ(windows.fade_out[1440], 0.0f);

  ASSERT_TRUE(ensure_crossfade_windows(windows, 0));
  EXPECT_TRUE(windows.fade_out.empty());
}

TEST(SolaScoreParts, FusedMultiplyAddFormEqualsTheScalarFormUpToRounding) {
  if (!sola_fma_available()) GTEST_SKIP() << "no 256-bit fused multiply-add on this processor";
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
  for (std::size_t n : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 100u, 1600u, 1921u}) {
    std::vector<float> x(n), y(n + 3);
    for (float& v : x) v = sample(rng);
    for (float& v : y) v = sample(rng);
    const SolaScoreParts scalar = sola_dot_and_norm_scalar(x, y);
    const SolaScoreParts fma = sola_dot_and_norm_fma(x, y);
    const float scale = std::sqrt(static_cast<float>(n)) + 1.0f;
    EXPECT_NEAR(fma.dot, scalar.dot, 1e-5f * scale * scale) << n;
    EXPECT_NEAR(fma.norm, scalar.norm, 1e-5f * scale) << n;
  }
  const SolaScoreParts empty = sola_dot_and_norm({}, {});
  EXPECT_EQ(empty.dot, 0.0f);
  EXPECT_EQ(empty.norm, 0.000001f);
}

TEST(SolaSizes, WorkedExample) {
  const SolaSizes s = sola_sizes(6080, 4000, 1600, 40000, 40000);
  EXPECT_EQ(s.expected_frame, 4000u);
  EXPECT_EQ(s.crossfade_frame, 1600u);
  EXPECT_EQ(s.sola_search_frame, 480u);
  EXPECT_EQ(s.block_frame, 4000u);
  EXPECT_EQ(s.needed, 6080u);
  // At another output rate the crossfade and the block scale with it.
  const SolaSizes up = sola_sizes(7296, 4000, 1600, 40000, 48000);
  EXPECT_EQ(up.expected_frame, 4800u);
  EXPECT_EQ(up.crossfade_frame, 1920u);
  EXPECT_EQ(up.sola_search_frame, 576u);
  EXPECT_EQ(up.block_frame, 4800u);
}

class SolaTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kRate = 40000;

  void SetUp() override {
    base::set_log_filter(*base::LogFilter::parse("info,rvc_audio::realtime=debug"));
    make_state(1600);
  }
  void TearDown() override { base::set_log_filter(*base::LogFilter::parse(base::kDefaultLogFilter)); }

  void make_state(std::uint64_t crossfade) {
    RealtimeStateHandles handles;
    handles.config.crossfade_samples = crossfade;
    handles.clock = &clock_;
    state_ = build_realtime_state(std::move(handles));
  }

  std::vector<float> run(const std::vector<float>& output, std::uint64_t block_len = 4000) {
    std::vector<float> emitted;
    sola_crossfade(*state_, output, block_len, kRate, kRate, emitted);
    return emitted;
  }

  std::vector<std::string> drain_log() {
    std::vector<std::string> lines;
    auto receiver = state_->shared->realtime_log.lock();
    while (auto record = receiver->pop()) lines.emplace_back(record->message());
    return lines;
  }

  std::vector<float> kept() { return *state_->shared->sola_buffer.lock(); }

  base::ManualClock clock_;
  std::unique_ptr<RealtimeState> state_;
};

// Noise of period `period`, each value taken from one table so that equal phases are equal bits;
// its correlation peaks sharply where the phases meet.
std::vector<float> periodic(std::size_t n, std::size_t period, std::size_t phase = 0) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
  std::vector<float> table(period);
  for (float& v : table) v = sample(rng);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = table[(i + phase) % period];
  return out;
}

TEST_F(SolaTest, WarmUpThenTheFirstBestOffsetAndACrossfadeThatKeepsTheWaveform) {
  // Period 200 divides the 4000-sample block, so the kept tail starts in phase 0 at T[4000].
  const std::vector<float> first = periodic(6080, 200);
  const std::vector<float> emitted = run(first);
  ASSERT_EQ(emitted.size(), 4000u);
  EXPECT_EQ(emitted, std::vector<float>(first.begin(), first.begin() + 4000));
  EXPECT_EQ(drain_log(), std::vector<std::string>{"SOLA warmup - emitting first block, initializing buffer"});
  ASSERT_EQ(kept().size(), 1600u);
  EXPECT_TRUE(state_->shared->sola_ready.load());

  // The next output starts 37 samples later in phase; the best offsets are 163 and 363 (equal
  // scores, one period apart): the smaller wins.
  const std::vector<float> second = periodic(6080, 200, 37);
  const std::vector<float> next = run(second);
  ASSERT_EQ(next.size(), 4000u);
  CrossfadeWindows windows;
  ensure_crossfade_windows(windows, 1600);
  // After the crossfade the blend of two equal waveforms is the waveform itself.
  for (std::size_t i = 0; i < next.size(); i += 97) EXPECT_NEAR(next[i], first[i], 1e-5f) << i;
  // The new tail follows the emitted block at offset 163.
  const std::vector<float> tail = kept();
  ASSERT_EQ(tail.size(), 1600u);
  for (std::size_t i = 0; i < 1600; i += 53) EXPECT_NEAR(tail[i], second[4000 + 163 + i] * windows.fade_out[i], 1e-6f);
}

TEST_F(SolaTest, TooShortOutputGivesSilenceAndLeavesTheTail) {
  run(periodic(6080, 200));
  const std::vector<float> tail = kept();
  drain_log();
  // 479 + 1600 + 480: one sample short of a 480-sample block.
  const std::vector<float> silence = run(std::vector<float>(2559, 0.3f));
  EXPECT_EQ(silence.size(), 4000u);
  EXPECT_THAT(silence, Each(0.0f));
  EXPECT_EQ(drain_log(), std::vector<std::string>{"SOLA: output too short (len=2559, needed=479+1600+480), returning silence"});
  EXPECT_EQ(kept(), tail);
  // 480 samples are processed normally.
  EXPECT_EQ(run(std::vector<float>(2560, 0.3f)).size(), 480u);
}

TEST_F(SolaTest, SilentOutputSearchesToOffsetZero) {
  run(periodic(6080, 200));
  const std::vector<float> tail = kept();
  const std::vector<float> emitted = run(std::vector<float>(6080, 0.0f));
  ASSERT_EQ(emitted.size(), 4000u);
  // Offset 0: the emitted start is the kept tail alone, and the new tail is silent.
  for (std::size_t i = 0; i < 1600; i += 31) EXPECT_EQ(emitted[i], tail[i]) << i;
  EXPECT_THAT(kept(), Each(0.0f));
}

TEST_F(SolaTest, ATailLongerThanTheCrossfadeIsBlendedWithoutSearch) {
  run(periodic(6080, 200, 0));
  state_->shared->crossfade_samples.store(800);  // the window cache is rebuilt for 800
  const std::vector<float> emitted = run(periodic(5280, 200, 50));
  ASSERT_EQ(emitted.size(), 4000u);
  EXPECT_EQ(state_->crossfade_windows.lock()->length, 800u);
  EXPECT_EQ(kept().size(), 800u);
}

TEST_F(SolaTest, NoCrossfadeMakesEveryBlockAWarmUp) {
  make_state(0);
  for (int i = 0; i < 3; ++i) {
    const std::vector<float> out = periodic(4480, 200, static_cast<std::size_t>(i));
    const std::vector<float> emitted = run(out);
    EXPECT_EQ(emitted, std::vector<float>(out.begin(), out.begin() + 4000));
    EXPECT_TRUE(kept().empty());
  }
  const auto lines = drain_log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SOLA warmup - emitting first block, initializing buffer"), 3);
}

}  // namespace
}  // namespace kivo::audio::crossfade_test
