#include "kivo-audio/conversion_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::audio::conversion_window_test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

TEST(ConversionWindowSizes, WorkedExamples) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t input, crossfade, extra;
    ConversionWindowSizes want;
    std::uint64_t skip_head;
  };
  const Case cases[] = {
      {40000, 4000, 1600, 8000, {480, 14080, 5600}, 3200},  // the sum 14080 is already a multiple of 128
      {48000, 4800, 1920, 9600, {576, 16896, 5600}, 3200},
      {40000, 0, 0, 0, {480, 512, 160}, 0},                 // the 16 kHz window's floor: one frame
      {40000, 4001, 1600, 8000, {480, 14208, 5600}, 3200},  // rounded up to the next 128
      {0, 100, 0, 0, {0, 128, 2048000}, 0},                 // a rate of 0 divides by 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    SCOPED_TRACE(c.input);
    const ConversionWindowSizes sizes = conversion_window_sizes(c.input, c.crossfade, c.extra, c.rate);
    EXPECT_EQ(sizes, c.want);
    EXPECT_EQ(conversion_skip_head(sizes.convert_16k, c.extra, c.rate), c.skip_head);
  }
  // The skip-head leaves the window's last frame.
  EXPECT_EQ(conversion_skip_head(160, 8000, 40000), 0u);
  EXPECT_EQ(conversion_skip_head(480, 8000, 40000), 320u);
}

TEST(ConversionWindowFit, GrowsWithLeadingZerosAndShrinksFromTheOldEnd) {
  std::vector<float> window;
  append_and_fit(window, std::vector<float>{1, 2}, 5);
  EXPECT_THAT(window, ElementsAre(0, 0, 0, 1, 2));
  append_and_fit(window, std::vector<float>{3}, 5);
  EXPECT_THAT(window, ElementsAre(0, 0, 1, 2, 3));
  append_and_fit(window, std::vector<float>{4}, 3);
  EXPECT_THAT(window, ElementsAre(2, 3, 4));
  append_and_fit(window, std::vector<float>{}, 3);
  EXPECT_THAT(window, ElementsAre(2, 3, 4));
}

class ConversionWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RealtimeStateHandles handles;
    handles.config.crossfade_samples = 1600;
    handles.config.extra_samples = 8000;
    handles.clock = &clock_;
    state_ = build_realtime_state(std::move(handles));
  }

  base::ManualClock clock_;
  std::unique_ptr<RealtimeState> state_;
};

TEST_F(ConversionWindowTest, FirstBlockPadsBothWindowsAndLaterBlocksRoll) {
  std::vector<float> block(4000);
  std::iota(block.begin(), block.end(), 1.0f);
  auto window = update_conversion_window(*state_, block, 40000);
  ASSERT_TRUE(window) << window.error().text();
  EXPECT_EQ(window->convert_samples, 14080u);
  EXPECT_EQ(window->convert_16k_samples, 5600u);
  {
    auto rolling = state_->shared->rolling_input.lock();
    ASSERT_EQ(rolling->size(), 14080u);
    EXPECT_THAT(std::vector<float>(rolling->begin(), rolling->begin() + 10080), Each(0.0f));
    EXPECT_EQ(rolling->back(), 4000.0f);
  }
  EXPECT_EQ(state_->shared->rolling_input_16k.lock()->size(), 5600u);

  // Each later 100 ms block adds its own 1600 samples at 16 kHz, to the sample: the 16 kHz window
  // ends where the block ends, not a resampler's piece before it (a piece held back would make
  // every converted block that much late).
  std::uint64_t produced = window->new_16k_samples;
  for (int i = 0; i < 19; ++i) {
    SCOPED_TRACE(i);
    auto next = update_conversion_window(*state_, block, 40000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->convert_16k_samples, 5600u);
    EXPECT_NEAR(static_cast<double>(next->new_16k_samples), 1600.0, 1.0);
    produced += next->new_16k_samples;
  }
  EXPECT_NEAR(static_cast<double>(produced), 20 * 1600.0, 1600.0);
  EXPECT_EQ(state_->shared->rolling_input.lock()->back(), 4000.0f);

  // Shrinking the crossfade drops the oldest samples and keeps the newest.
  state_->shared->crossfade_samples.store(0);
  auto smaller = update_conversion_window(*state_, block, 40000);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(smaller->convert_samples, 12544u);
  EXPECT_EQ(state_->shared->rolling_input.lock()->size(), 12544u);
  EXPECT_EQ(state_->shared->rolling_input.lock()->back(), 4000.0f);
}

TEST_F(ConversionWindowTest, AResamplerFailureKeepsTheModelRateWindowAndNamesBothRates) {
  ASSERT_TRUE(update_conversion_window(*state_, std::vector<float>(4000, 0.5f), 40000));
  const std::vector<float> before_16k = *state_->shared->rolling_input_16k.lock();

  auto failed = update_conversion_window(*state_, std::vector<float>(100, 0.25f), 0);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), ::testing::StartsWith("Resampling failed (0Hz → 16000Hz): Resampler construction error"));
  EXPECT_EQ(state_->shared->rolling_input.lock()->back(), 0.25f);
  EXPECT_EQ(*state_->shared->rolling_input_16k.lock(), before_16k);
}

TEST_F(ConversionWindowTest, AnEmptyBlockRefitsTheWindows) {
  auto window = update_conversion_window(*state_, {}, 40000);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->convert_samples, 10112u);  // 1600 + 480 + 8000 rounded up
  EXPECT_EQ(state_->shared->rolling_input.lock()->size(), 10112u);
  EXPECT_EQ(state_->shared->rolling_input_16k.lock()->size(), window->convert_16k_samples);
}

}  // namespace
}  // namespace kivo::audio::conversion_window_test
