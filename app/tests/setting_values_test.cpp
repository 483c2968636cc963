/*
 * Checks the rules that turn stored or received values into ones the voice can use. Names never
 * fail here: an unknown one falls back to a default. Pitch shifts and sample counts are refused
 * instead, with the exact text the caller sees.
 */
#include "app/base/config/setting_values.h"

#include <string_view>

#include <gtest/gtest.h>

namespace kivo::app::setting_values_test {
namespace {

using base::json::Value;

TEST(SettingValues, NamesAreNormalisedAsUpdatesStoreThem) {
  const struct {
    Value value;
    // Matching is exact, so "Auto" and the empty string become "rnnoise", while a value that isn't
    // a string, such as 3 or null, becomes "auto".
    std::string_view want;
  } backends[] = {
      {"auto", "auto"},         {"Auto", "rnnoise"}, {"maxine", "nvidia_maxine"}, {"nvidia", "nvidia_maxine"},
      {"webrtc_apm", "webrtc"}, {"none", "off"},     {"off", "off"},              {"", "rnnoise"},
      {3, "auto"},              {nullptr, "auto"},
  };
  for (const auto& c : backends) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(normalize_noise_suppression_backend(c.value), c.want);
  }
  EXPECT_EQ(normalize_rvc_tail_cleanup_mode("fade_reset"), "fade_reset");
  EXPECT_EQ(normalize_rvc_tail_cleanup_mode("SOFT_FADE"), "legacy");
  EXPECT_EQ(normalize_rvc_silence_gate_mode("okada_energy"), "energy");
  EXPECT_EQ(normalize_rvc_silence_gate_mode("Energy"), "preprocessor_vad");
  EXPECT_FALSE(rvc_processing_profile_is_alternate("current"));
  EXPECT_FALSE(rvc_processing_profile_is_alternate("gate_based"));
  EXPECT_TRUE(rvc_processing_profile_is_alternate("okada_reference"));
  // A capital is enough to miss the name, and what isn't recognised counts as the alternate
  // profile.
  EXPECT_TRUE(rvc_processing_profile_is_alternate("Gate_based"));
}

TEST(SettingValues, PitchRangeAndShift) {
  EXPECT_EQ(effective_pitch_range(25), 25);
  EXPECT_EQ(effective_pitch_range(50), 50);
  // 25 and 50 are kept; other values, even the close 24, give 12.
  EXPECT_EQ(effective_pitch_range(24), 12);
  EXPECT_EQ(effective_pitch_range(-12), 12);
  // The limits themselves are allowed: -12 passes, 13 does not.
  EXPECT_TRUE(check_pitch_shift(-12, 12).has_value());
  auto refused = check_pitch_shift(13, 12);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Pitch shift must be between -12 and +12 semitones");
}

TEST(SettingValues, SampleCountsFitTwentyOneBits) {
  EXPECT_TRUE(check_sample_counts(1, 2, 3).has_value());
  // 2097151 is 2^21 - 1, the largest count accepted; one more is refused, and so is zero.
  EXPECT_TRUE(check_sample_counts(2097151, 2097151, 2097151).has_value());
  for (const auto& [block, extra, crossfade] : {std::tuple{0u, 1u, 1u}, std::tuple{2097152u, 1u, 1u},
                                               std::tuple{1u, 1u, 0u}}) {
    auto refused = check_sample_counts(block, extra, crossfade);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "RVC block, extra-context, and crossfade values must be positive supported sample counts");
  }
}

}  // namespace
}  // namespace kivo::app::setting_values_test
