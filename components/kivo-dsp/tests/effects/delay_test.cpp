/*
 * Checks the delay effect through its public calls: settings go in as a JSON record, an impulse or
 * a flat signal runs through, and the output is compared with echo positions and levels worked out
 * by hand. An impulse makes each echo a separate sample, so tap length, feedback gain, filter
 * smear and line length can all be read from sample indices. The delay line keeps its content
 * between calls on one instance, and two tests rely on that or clear it with reset. Live edits are
 * checked apart from the full record because they accept narrower ranges. Rate changes are also
 * run under an allocation counter.
 */
#include "effects/delay/delay.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::delay_test {
namespace {

using base::json::Value;
using testing::impulse;
using testing::run;

constexpr std::uint32_t kRate = 48000;

// Uses EXPECT, not ASSERT, because a fatal assertion can only stand in a function that returns
// void.
std::unique_ptr<Delay> make_delay(const Value& params) {
  auto delay = std::make_unique<Delay>();
  EXPECT_TRUE(delay->set_params(params).has_value());
  return delay;
}

// The samples that are not zero, with their values.
std::vector<std::pair<std::size_t, float>> nonzero(const std::vector<float>& samples) {
  std::vector<std::pair<std::size_t, float>> found;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    // The comparison is exact, so even a tiny residue counts as an echo and fails the caller's
    // list.
    if (samples[n] != 0.0f) found.emplace_back(n, samples[n]);
  }
  return found;
}

// Without feedback an impulse comes out dry (1 - mix) and once more, mix, D samples later:
// D = delay_ms x rate / 1000, at least 1 and at most the line's length - 1.
TEST(DelayTest, TapIsDelayMsLateWithinTheLine) {
  using Echoes = std::vector<std::pair<std::size_t, float>>;
  // The tap is truncated, not rounded up: 10.01 ms x 48000 / 1000 = 480.48 gives 480. At 48000 Hz,
  // 2000 ms would be 96000 samples, one more than the line can reach, so 95999 is expected.
  const struct {
    const char* name;
    float delay_ms;
    float mix;
    std::uint32_t rate;
    // Must be greater than the wanted tap, or the echo falls past the end of the output and is not
    // seen. The rows for the line's end use exactly 2 x rate, which puts the echo on the last
    // sample.
    std::size_t length;
    Echoes want;
  } cases[] = {
      {"10 ms", 10.0f, 0.5f, kRate, 1000, Echoes{{0, 0.5f}, {480, 0.5f}}},
      {"10 ms at 8000 Hz", 10.0f, 0.5f, 8000, 1000, Echoes{{0, 0.5f}, {80, 0.5f}}},
      {"10 ms at 44100 Hz", 10.0f, 0.5f, 44100, 1000, Echoes{{0, 0.5f}, {441, 0.5f}}},
      {"10 ms at 192000 Hz", 10.0f, 0.25f, 192000, 2000, Echoes{{0, 0.75f}, {1920, 0.25f}}},
      {"fractions of a sample truncate", 10.01f, 1.0f, kRate, 1000, Echoes{{480, 1.0f}}},
      {"0 ms is one sample", 0.0f, 1.0f, kRate, 10, Echoes{{1, 1.0f}}},
      {"negative is one sample", -40.0f, 1.0f, kRate, 10, Echoes{{1, 1.0f}}},
      {"2000 ms is the line's end", 2000.0f, 1.0f, kRate, 96000, Echoes{{95999, 1.0f}}},
      {"5000 ms is the line's end", 5000.0f, 1.0f, kRate, 96000, Echoes{{95999, 1.0f}}},
      {"5000 ms at 8000 Hz", 5000.0f, 1.0f, 8000, 16000, Echoes{{15999, 1.0f}}},
      {"mix 0 is dry", 10.0f, 0.0f, kRate, 1000, Echoes{{0, 1.0f}}},
      {"mix above 1 acts as 1", 10.0f, 3.0f, kRate, 1000, Echoes{{480, 1.0f}}},
      {"negative mix acts as 0", 10.0f, -1.0f, kRate, 1000, Echoes{{0, 1.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto delay = make_delay(Value{{"delay_ms", c.delay_ms}, {"feedback", 0}, {"mix", c.mix}});
    // Exact equality works because the gains in the table, such as 0.25, 0.5 and 0.75, have exact
    // float values.
    EXPECT_EQ(nonzero(run(*delay, impulse(c.length), c.rate)), c.want);
  }
}

// Each repeat passes the feedback gain once more (held within 0..0.95). With the low-pass at
// rate / (2 pi) its coefficient is 1/2: the first echo is raw, the second has passed the filter
// once and is smeared over the following samples.
TEST(DelayTest, FeedbackRepeatsTheTapThroughTheLowPass) {
  // The tap is 2.5 ms x 48 = 120 samples and mix is 0.5. Held at 0.95, the repeats are 0.5, 0.5 x
  // 0.95 = 0.475 and 0.475 x 0.95 = 0.45125. With the low-pass, the repeat at 240 is 0.5 x 0.5 x
  // 1/2 = 0.125, and its tail halves with each sample.
  const struct {
    const char* name;
    Value params;
    std::vector<std::pair<std::size_t, float>> want;  // sample, output
  } cases[] = {
      {"feedback 0.5", Value{{"feedback", 0.5}},
       {{0, 0.5f}, {1, 0.0f}, {120, 0.5f}, {121, 0.0f}, {240, 0.25f}, {360, 0.125f}}},
      {"feedback 1 acts as 0.95", Value{{"feedback", 1.0}}, {{120, 0.5f}, {240, 0.475f}, {360, 0.45125f}}},
      {"negative feedback acts as 0", Value{{"feedback", -0.5}}, {{120, 0.5f}, {240, 0.0f}}},
      {"low-pass halves the first repeat", Value{{"feedback", 0.5}, {"filter_hz", 7639.437}},
       {{120, 0.5f}, {121, 0.0f}, {240, 0.125f}, {241, 0.0625f}, {242, 0.03125f}}},
      {"low-pass far above the rate is nearly transparent", Value{{"feedback", 0.5}, {"filter_hz", 1e9}},
       {{120, 0.5f}, {240, 0.25f}, {241, 0.0f}}},
      {"negative filter_hz is off", Value{{"feedback", 0.5}, {"filter_hz", -200}}, {{240, 0.25f}, {241, 0.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value params{{"delay_ms", 2.5}, {"mix", 0.5}};
    // The row's keys are laid over the shared ones, so a row states only what it varies.
    params.update(c.params);
    auto delay = make_delay(params);
    // 400 samples hold the echoes at 120, 240 and 360; the next would fall at 480.
    const std::vector<float> output = run(*delay, impulse(400));
    for (const auto& [n, want] : c.want) EXPECT_NEAR(output[n], want, 1e-4f) << "sample " << n;
  }
}

// The tap is 48 samples. The first run writes the impulse and stops after 24, so the impulse is
// due 48 - 24 = 24 samples into the second run. It appears there only if the line was written
// while mix was 0 and the live edit left its content alone.
TEST(DelayTest, LineKeepsRecordingWhileTheMixIsDry) {
  auto delay = make_delay(Value{{"delay_ms", 1}, {"feedback", 0}, {"mix", 0}});
  EXPECT_EQ(nonzero(run(*delay, impulse(24))), (std::vector<std::pair<std::size_t, float>>{{0, 1.0f}}));
  ASSERT_TRUE(delay->set_param("mix", 1.0f));
  // Silent input, so whatever comes out was recorded in the first run.
  const std::vector<float> output = run(*delay, std::vector<float>(48));
  EXPECT_EQ(nonzero(output), (std::vector<std::pair<std::size_t, float>>{{24, 1.0f}}));
}

TEST(DelayTest, LiveEditsAcceptFeedbackTo09AndMixTo1) {
  const struct {
    const char* key;
    float value;
    bool accepted;
  } cases[] = {
      {"feedback", 0.0f, true},   {"feedback", 0.9f, true},   {"feedback", 0.95f, false},
      {"feedback", -0.1f, false}, {"mix", 0.0f, true},        {"mix", 1.0f, true},
      {"mix", 1.5f, false},       {"delay_ms", 100.0f, false}, {"filter_hz", 0.0f, false},
      {"feedback", std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " " << c.value);
    // A fresh instance for each row, so an accepted edit cannot colour the next one.
    Delay delay;
    const Value before = delay.params();
    EXPECT_EQ(delay.set_param(c.key, c.value), c.accepted);
    // Comparing the whole record also shows that an edit touches no key but its own.
    Value want = before;
    if (c.accepted) want[c.key] = c.value;
    EXPECT_EQ(delay.params(), want);
  }
  const auto descriptors = Delay().param_descriptors();
  // Fatal on purpose: the indexing below would read past the end of a shorter list.
  ASSERT_EQ(descriptors.size(), 2u);
  EXPECT_EQ(descriptors[0].key, "feedback");
  EXPECT_EQ(descriptors[0].label, "Feedback");
  EXPECT_EQ(descriptors[0].unit, "");
  EXPECT_EQ(descriptors[0].max, 0.9f);
  EXPECT_EQ(descriptors[1].key, "mix");
  EXPECT_EQ(descriptors[1].label, "Mix");
  EXPECT_EQ(descriptors[1].step, 0.01f);
}

// The line is 2 x rate samples, within room laid out at creation for the highest rate, so no rate
// change allocates.
TEST(DelayTest, RateChangeResizesTheLineWithoutAllocating) {
  // Goes up, down and from the lowest rate straight to the highest, so both growing and shrinking
  // are covered.
  const std::uint32_t steps[] = {48000, 44100, 96000, 48000, 96000, 192000, 8000, 192000};
  // 5000 ms is longer than the line at each of these rates (40000 samples against 16000 at 8000
  // Hz), so the tap always sits at the line's end.
  auto delay = make_delay(Value{{"delay_ms", 5000}, {"feedback", 0}, {"mix", 1}});
  for (const std::uint32_t rate : steps) {
    SCOPED_TRACE(rate);
    // Allocated before the counter starts, or the vector's own memory would be counted.
    std::vector<float> block = impulse(1);
    {
      testing::AllocationCounter counter;
      delay->process(block, rate);
      EXPECT_EQ(counter.count(), 0u);
    }
    // The longest tap shows the line's length: 2 x rate - 1.
    delay->reset();
    const std::vector<float> output = run(*delay, impulse(2 * rate), rate);
    EXPECT_EQ(nonzero(output), (std::vector<std::pair<std::size_t, float>>{{2 * rate - 1, 1.0f}}));
  }
}

TEST(DelayTest, RateZeroLeavesOnlyTheDrySignal) {
  auto delay = make_delay(Value{{"delay_ms", 10}, {"feedback", 0.5}, {"mix", 0.25}, {"filter_hz", 1000}});
  std::vector<float> block = testing::constant(16, 1.0f);
  delay->process(block, 0);
  for (const float sample : block) EXPECT_EQ(sample, 0.75f);
  const std::vector<float> after = run(*delay, impulse(1000));
  // Sample 480 is 10 ms at the default rate. The input is silent there, so the value is the tap
  // alone, 0.25 x 1, and shows that the effect works on after a block at rate 0.
  EXPECT_EQ(after[480], 0.25f);
}

}  // namespace
}  // namespace kivo::dsp::delay_test
