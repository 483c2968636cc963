#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"
#include "kivo-dsp/noise_gate.h"

namespace kivo::dsp::noise_gate_test {
namespace {

using base::json::Value;
using testing::sine;

constexpr std::uint32_t kRate = 48000;

// A 1 kHz tone (inside the detector band) whose amplitude changes at the given sample offsets.
std::vector<float> tone_steps(std::initializer_list<std::pair<std::size_t, float>> steps) {
  std::vector<float> samples;
  for (const auto& [length, amplitude] : steps) {
    const std::vector<float> part = sine(length, amplitude, 1000.0f, kRate);
    samples.insert(samples.end(), part.begin(), part.end());
  }
  return samples;
}

// The gain the gate applied to each sample whose input is not tiny.
std::vector<float> applied_gains(Effect& gate, const std::vector<float>& input, std::uint32_t rate = kRate) {
  std::vector<float> block = input;
  gate.process(block, rate);
  for (std::size_t n = 0; n < block.size(); ++n) {
    block[n] = std::fabs(input[n]) > 1e-6f ? block[n] / input[n] : NAN;
  }
  return block;
}

// The last gain measured in [from, to).
float gain_near(const std::vector<float>& gains, std::size_t from, std::size_t to) {
  float last = NAN;
  for (std::size_t n = from; n < to; ++n) {
    if (!std::isnan(gains[n])) last = gains[n];
  }
  return last;
}

TEST(NoiseGateTest, SilenceStaysExactlySilent) {
  auto gate = make_noise_gate();
  std::vector<float> block = testing::constant(4800, 0.0f);
  gate->process(block, kRate);
  for (const float sample : block) ASSERT_EQ(sample, 0.0f);
}

TEST(NoiseGateTest, OpensAboveThresholdHoldsThroughHysteresisAndClosesAfterHold) {
  const struct {
    const char* name;
    float tail_amplitude;  // after 4800 samples at 0.1
    bool stays_open;
  } cases[] = {
      {"between close and open level: stays open", 0.0075f, true},
      {"below the close level: holds, then closes", 0.002f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = make_noise_gate();
    const std::vector<float> gains = applied_gains(*gate, tone_steps({{4800, 0.1f}, {43200, c.tail_amplitude}}));
    EXPECT_NEAR(gain_near(gains, 4700, 4800), 1.0f, 1e-3f);
    // The detector envelope needs several hundred samples to fall; then 2400 samples of hold.
    EXPECT_GT(gain_near(gains, 4800, 4800 + 2400), 0.99f);
    if (c.stays_open) {
      EXPECT_NEAR(gain_near(gains, 47000, 48000), 1.0f, 1e-3f);
    } else {
      // 50 ms release from 1 to below 1e-4 takes about 22000 samples; then the gate snaps shut.
      EXPECT_EQ(gain_near(gains, 47000, 48000), 0.0f);
    }
  }
}

TEST(NoiseGateTest, QuietToneNeverOpensAClosedGate) {
  auto gate = make_noise_gate();
  const std::vector<float> gains = applied_gains(*gate, tone_steps({{9600, 0.0075f}}));
  EXPECT_EQ(gain_near(gains, 9000, 9600), 0.0f);
}

// A closed gate never amplifies: a range above 0 dB leaves the signal as it is, however large.
TEST(NoiseGateTest, RangeSetsTheClosedGain) {
  const struct {
    float range_db;
    float want_closed_gain;
  } cases[] = {{0.0f, 0.0f}, {-20.0f, 0.1f}, {-6.0206f, 0.5f}, {0.5f, 1.0f}, {60.0f, 1.0f}, {1000.0f, 1.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range_db);
    auto gate = make_noise_gate();
    ASSERT_TRUE(gate->set_params(Value{{"threshold_db", -40}, {"attack_ms", 1}, {"release_ms", 50},
                                       {"range_db", c.range_db}, {"sidechain_hpf_hz", 200},
                                       {"sidechain_lpf_hz", 4000}})
                    .has_value());
    const std::vector<float> gains = applied_gains(*gate, tone_steps({{4800, 0.1f}, {48000, 0.001f}}));
    EXPECT_NEAR(gain_near(gains, 52000, 52800), c.want_closed_gain, 1e-3f);
    for (const float gain : gains) {
      if (!std::isnan(gain)) {  // NaN marks a sample too small to measure
        ASSERT_LE(gain, 1.0f);
      }
    }
    EXPECT_EQ(gate->params().at("range_db"), Value(c.range_db));
  }
}

TEST(NoiseGateTest, DetectorFiltersDecideWhatOpensTheGate) {
  // A 50 Hz hum at -34 dBFS: the creation defaults' 200 Hz high-pass hides it from the detector;
  // parameters without the filter keys turn the filters off and the hum opens the gate.
  const std::vector<float> hum = sine(9600, 0.02f, 50.0f, kRate);
  auto filtered = make_noise_gate();
  EXPECT_EQ(gain_near(applied_gains(*filtered, hum), 9000, 9600), 0.0f);

  auto unfiltered = make_noise_gate();
  ASSERT_TRUE(unfiltered->set_params(Value{{"threshold_db", -40}, {"attack_ms", 1}, {"release_ms", 50}}).has_value());
  EXPECT_NEAR(gain_near(applied_gains(*unfiltered, hum), 9000, 9600), 1.0f, 1e-3f);
}

TEST(NoiseGateTest, NegativeTimesActAsInstantMoves) {
  auto gate = make_noise_gate();
  ASSERT_TRUE(gate->set_params(Value::array({-40, -5, -5, -10})).has_value());
  const std::vector<float> input = tone_steps({{4800, 0.1f}, {4800, 0.001f}, {4800, 0.1f}});
  const std::vector<float> gains = applied_gains(*gate, input);
  for (const float g : gains) {
    if (!std::isnan(g)) {
      ASSERT_TRUE(g == 0.0f || g == 1.0f) << g;
    }
  }
  EXPECT_EQ(gain_near(gains, 4700, 4800), 1.0f);
  EXPECT_EQ(gain_near(gains, 9500, 9600), 0.0f);
  EXPECT_EQ(gain_near(gains, 14300, 14400), 1.0f);
}

TEST(NoiseGateTest, FollowsTheRateOfEachBlock) {
  // The same tone and times at 16000 Hz: opens, holds 800 samples, closes.
  auto gate = make_noise_gate();
  std::vector<float> input = sine(1600, 0.1f, 1000.0f, 16000);
  const std::vector<float> quiet = sine(14400, 0.002f, 1000.0f, 16000);
  input.insert(input.end(), quiet.begin(), quiet.end());
  const std::vector<float> gains = applied_gains(*gate, input, 16000);
  EXPECT_NEAR(gain_near(gains, 1500, 1600), 1.0f, 1e-3f);
  EXPECT_GT(gain_near(gains, 1600, 1600 + 800), 0.99f);
  EXPECT_EQ(gain_near(gains, 15000, 16000), 0.0f);
}

}  // namespace
}  // namespace kivo::dsp::noise_gate_test
