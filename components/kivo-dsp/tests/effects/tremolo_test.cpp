/*
 * Sends blocks of ones through the tremolo, so each output sample is the gain itself and can be
 * compared with a position in the wave. The phase moves on with the samples processed and carries
 * over from one call of gains to the next. The tests use this by playing a quarter cycle, changing
 * the rate or the parameters, and checking where the next edge falls. Live edits are tested apart,
 * since they accept a narrower range than whole records do.
 */
#include "effects/tremolo/tremolo.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::tremolo_test {
namespace {

using base::json::Value;

constexpr std::uint32_t kRate = 48000;

// The gain applied to each sample of a block of ones.
std::vector<float> gains(Tremolo& tremolo, std::size_t length, std::uint32_t rate = kRate) {
  std::vector<float> block = testing::constant(length, 1.0f);
  tremolo.process(block, rate);
  return block;
}

// Whole records may hold values that set_param refuses, such as depth 1.5 or rate -5, and the
// cases below depend on that.
std::unique_ptr<Tremolo> make_tremolo(const Value& params) {
  auto tremolo = std::make_unique<Tremolo>();
  EXPECT_TRUE(tremolo->set_params(params).has_value());
  return tremolo;
}

// At 48000 Hz and 5 Hz one cycle lasts 9600 samples. Samples next to a half-cycle edge are avoided
// for the square.
TEST(TremoloTest, GainFollowsTheWaveBetweenOneMinusDepthAndOne) {
  // The gain is 1 - depth + depth x wave, with the wave running from 0 to 1. The sine starts in
  // the middle: 0.5 + 0.5 x 0.5 = 0.75. Depth 1.5 gives 1 - 1.5 = -0.5 at the bottom. The triangle
  // at sample 4810 is 10 / 4800 past its peak, so its gain is 1 - 0.5 x 0.00208 = 0.998958.
  const struct {
    const char* name;
    Value params;
    std::vector<std::pair<std::size_t, float>> want;  // sample, gain
  } cases[] = {
      {"sine", Value{{"rate", 5}, {"depth", 0.5}},
       {{0, 0.75f}, {2400, 1.0f}, {4800, 0.75f}, {7200, 0.5f}, {9600, 0.75f}, {12000, 1.0f}}},
      {"triangle", Value{{"rate", 5}, {"depth", 0.5}, {"shape", "triangle"}},
       {{0, 0.5f}, {2400, 0.75f}, {4800, 1.0f}, {7200, 0.75f}, {14400, 1.0f}}},
      {"square", Value{{"rate", 5}, {"depth", 0.5}, {"shape", "square"}},
       {{0, 1.0f}, {4790, 1.0f}, {4810, 0.5f}, {9590, 0.5f}, {9610, 1.0f}}},
      {"square at full depth silences the second half", Value{{"rate", 5}, {"depth", 1}, {"shape", "square"}},
       {{10, 1.0f}, {4810, 0.0f}, {9590, 0.0f}, {9610, 1.0f}}},
      {"depth 0 leaves the signal alone", Value{{"rate", 5}, {"depth", 0}, {"shape", "square"}},
       {{0, 1.0f}, {4810, 1.0f}, {7200, 1.0f}}},
      {"depth 1.5 inverts the bottom of the wave", Value{{"rate", 5}, {"depth", 1.5}},
       {{2400, 1.0f}, {7200, -0.5f}}},
      {"negative depth raises the gain", Value{{"rate", 5}, {"depth", -0.5}},
       {{2400, 1.0f}, {7200, 1.5f}}},
      {"10 Hz", Value{{"rate", 10}, {"depth", 0.5}}, {{1200, 1.0f}, {3600, 0.5f}}},
      {"negative rate plays the square backwards", Value{{"rate", -5}, {"depth", 0.5}, {"shape", "square"}},
       {{0, 1.0f}, {2400, 0.5f}, {7200, 1.0f}}},
      {"negative rate plays the triangle backwards", Value{{"rate", -5}, {"depth", 0.5}, {"shape", "triangle"}},
       {{0, 0.5f}, {2400, 0.75f}, {4810, 0.998958f}, {7200, 0.75f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tremolo = make_tremolo(c.params);
    // One sample more than one and a half cycles, so that index 14400 exists.
    const std::vector<float> applied = gains(*tremolo, 14401);
    for (const auto& [n, want] : c.want) EXPECT_NEAR(applied[n], want, 1e-5f) << "sample " << n;
    for (const float g : applied) {
      const float depth = c.params.at("depth").get<float>();
      // A negative depth puts 1 - depth above 1, so min and max sort the two limits: depth -0.5
      // allows gains from 1 to 1.5.
      ASSERT_GE(g, std::min(1.0f, 1.0f - depth) - 1e-6f);
      ASSERT_LE(g, std::max(1.0f, 1.0f - depth) + 1e-6f);
    }
  }
}

// The phase is not tied to the rate: at 24000 Hz the rest of the first half cycle lasts half as
// many samples as it would have at 48000 Hz.
TEST(TremoloTest, NewRateContinuesThePhase) {
  auto tremolo = make_tremolo(Value{{"rate", 5}, {"depth", 1}, {"shape", "square"}});
  gains(*tremolo, 2400);  // a quarter cycle
  // At 24000 Hz a cycle lasts 4800 samples, and the quarter left before the edge lasts 1200. A
  // restarted phase would put the edge at 2400 and leave sample 1210 at 1.
  const std::vector<float> applied = gains(*tremolo, 2400, 24000);
  EXPECT_EQ(applied[1190], 1.0f);
  EXPECT_EQ(applied[1210], 0.0f);
  EXPECT_EQ(applied[2390], 0.0f);
}

TEST(TremoloTest, NewParametersKeepThePhase) {
  auto tremolo = make_tremolo(Value{{"rate", 5}, {"depth", 0.5}});
  gains(*tremolo, 2400);
  ASSERT_TRUE(tremolo->set_params(Value{{"rate", 5}, {"depth", 1.0}, {"shape", "square"}}).has_value());
  // Sample 2400 of this block is the half-cycle edge, 4800 samples after the start.
  const std::vector<float> after_params = gains(*tremolo, 4800);
  EXPECT_EQ(after_params[2390], 1.0f);
  EXPECT_EQ(after_params[2410], 0.0f);
  ASSERT_TRUE(tremolo->set_param("depth", 0.25f));
  // After 7200 samples the square is in its low half, so the gain is 1 - 0.25 = 0.75. A lost phase
  // or shape would give another value.
  EXPECT_EQ(gains(*tremolo, 1)[0], 0.75f);
}

TEST(TremoloTest, LiveEditsAcceptRateFrom01To20AndDepthFrom0To1) {
  const struct {
    const char* key;
    float value;
    bool accepted;
  } cases[] = {
      {"rate", 0.1f, true},   {"rate", 20.0f, true},  {"rate", 12.5f, true},  {"rate", 25.0f, false},
      {"rate", 0.05f, false}, {"rate", 20.01f, false}, {"depth", 0.0f, true}, {"depth", 1.0f, true},
      {"depth", 1.01f, false}, {"depth", -0.5f, false}, {"shape", 1.0f, false}, {"mix", 0.5f, false},
      {"rate", std::numeric_limits<float>::quiet_NaN(), false},
      {"depth", std::numeric_limits<float>::infinity(), false},
  };
  // NaN compares false with both limits, so a check that only looks for values below or above the
  // range would let it through. A new Tremolo for each case keeps accepted edits from reaching the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " " << c.value);
    Tremolo tremolo;
    const Value before = tremolo.params();
    EXPECT_EQ(tremolo.set_param(c.key, c.value), c.accepted);
    Value want = before;
    if (c.accepted) want[c.key] = c.value;
    EXPECT_EQ(tremolo.params(), want);
  }
  const auto descriptors = Tremolo().param_descriptors();
  // The shape has no descriptor, in line with set_param refusing it.
  ASSERT_EQ(descriptors.size(), 2u);
  EXPECT_EQ(descriptors[0].key, "rate");
  EXPECT_EQ(descriptors[0].label, "Rate");
  EXPECT_EQ(descriptors[0].unit, "Hz");
  EXPECT_EQ(descriptors[0].min, 0.1f);
  EXPECT_EQ(descriptors[0].max, 20.0f);
  EXPECT_EQ(descriptors[0].step, 0.1f);
  EXPECT_EQ(descriptors[1].key, "depth");
  EXPECT_EQ(descriptors[1].label, "Depth");
  EXPECT_EQ(descriptors[1].unit, "");
  EXPECT_EQ(descriptors[1].max, 1.0f);
  EXPECT_EQ(descriptors[1].step, 0.01f);
}

}  // namespace
}  // namespace kivo::dsp::tremolo_test
