/*
 * Passes blocks through the widener and compares them bit for bit with copies taken beforehand, at
 * several rates, settings and lengths, enabled or not. The parameter record is checked apart from
 * the audio: it stores what set_params accepts and params() reports it back, though the sound does
 * not change. A refused record must leave the earlier values in place.
 */
#include "effects/stereo_widener/stereo_widener.h"

#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::stereo_widener_test {
namespace {

using base::json::Value;

// Bit for bit, so that signed zeros and the smallest values count as well.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // The size test comes first so that memcmp stays inside both vectors, and empty ones skip it
  // because their data() may be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(StereoWidenerTest, EveryBlockComesBackUnchangedWhateverTheSettings) {
  std::vector<float> input = testing::seeded_noise(1000, 3.0f);
  input[1] = -0.0f;
  input[2] = std::numeric_limits<float>::denorm_min();
  input[3] = std::numeric_limits<float>::max();
  const struct {
    Value params;
    bool enabled;
    std::uint32_t rate;
  } cases[] = {
      {Value{{"delay_ms", 15}, {"width", 1.0}}, true, 48000},
      {Value{{"delay_ms", 0}, {"width", 0}}, true, 8000},
      {Value{{"delay_ms", 1000}, {"width", -1}}, true, 192000},
      {Value{{"delay_ms", 20}, {"width", 5}}, false, 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    StereoWidener widener;
    ASSERT_TRUE(widener.set_params(c.params).has_value());
    widener.set_enabled(c.enabled);
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, input.size()}) {
      std::vector<float> block(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
      const std::vector<float> want = block;
      widener.process(block, c.rate);
      EXPECT_TRUE(same_bits(block, want)) << length;
    }
    // The expected number goes through float first, so the integer 15 is compared as 15.0.
    for (const auto& [key, value] : c.params.items()) EXPECT_EQ(widener.params().at(key), Value(value.get<float>()));
  }
}

TEST(StereoWidenerTest, RefusesLiveEditsAndKeepsItsValuesOnARefusedRecord) {
  StereoWidener widener;
  ASSERT_TRUE(widener.set_params(Value{{"delay_ms", 25}, {"width", 0.5}}).has_value());
  EXPECT_TRUE(widener.param_descriptors().empty());
  EXPECT_FALSE(widener.set_param("width", 1.0f));
  EXPECT_FALSE(widener.set_param("delay_ms", 10.0f));
  // This record lacks delay_ms and the next has one element; both fail whole, so width stays 0.5
  // instead of becoming 2.
  EXPECT_FALSE(widener.set_params(Value{{"width", 2}}).has_value());
  EXPECT_FALSE(widener.set_params(Value::array({30})).has_value());
  EXPECT_EQ(widener.params(), (Value{{"delay_ms", 25.0}, {"width", 0.5}}));
}

}  // namespace
}  // namespace kivo::dsp::stereo_widener_test
