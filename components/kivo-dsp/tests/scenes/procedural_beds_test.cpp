// The procedural beds: determinism, lengths, event counts and windows, refusals, and their finished
// loudness measured by libebur128 as the oracle.

#include "kivo-dsp/procedural_beds.h"

#include <cmath>
#include <map>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "scenes/procedural_beds.h"

namespace kivo::dsp::procedural_beds_test {
namespace {

constexpr std::uint32_t kRate = 48000;

// Each bed rendered once at 48 kHz for the whole suite.
const StereoBed& bed_48k(const std::string& name) {
  // References handed out earlier stay valid while the cache grows, because inserting into a
  // std::map does not move its entries. A failed render is stored as an empty bed, so it is
  // reported once and not tried again.
  static std::map<std::string, StereoBed> beds;
  auto it = beds.find(name);
  if (it == beds.end()) {
    auto bed = render_procedural_bed(name, kRate);
    EXPECT_TRUE(bed) << bed.error().message;
    it = beds.emplace(name, bed ? std::move(*bed) : StereoBed{}).first;
  }
  return it->second;
}

// Integrated loudness of the stereo bed. The library wants left and right samples interleaved and
// its count in frames, hence left.size() and not the doubled buffer size. The right channel must
// be at least as long as the left.
double oracle_lufs(const StereoBed& bed, std::uint32_t rate) {
  ebur128_state* state = ebur128_init(2, rate, EBUR128_MODE_I);
  std::vector<float> interleaved(bed.left.size() * 2);
  for (std::size_t i = 0; i < bed.left.size(); ++i) {
    interleaved[2 * i] = bed.left[i];
    interleaved[2 * i + 1] = bed.right[i];
  }
  ebur128_add_frames_float(state, interleaved.data(), bed.left.size());
  double lufs = 0.0;
  ebur128_loudness_global(state, &lufs);
  ebur128_destroy(&state);
  return lufs;
}

const char* const kNames[] = {"rain", "wind", "cave", "ocean", "forest", "fireplace", "space_hum", "room_tone", "city_night"};

TEST(ProceduralBedsTest, EveryBedIsTwentyFourSecondsAtMinusTwentyFourLufs) {
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const StereoBed& bed = bed_48k(name);
    // 24 s * 48000 = 1152000 samples. The lengths are asserted before the loop because it indexes
    // both channels by the left one's size.
    ASSERT_EQ(bed.left.size(), 1152000u);
    ASSERT_EQ(bed.right.size(), 1152000u);
    float peak = 0.0f;
    for (std::size_t i = 0; i < bed.left.size(); ++i) {
      // Checked before the peak is taken, since std::max can pass over a NaN and hide it.
      ASSERT_TRUE(std::isfinite(bed.left[i]) && std::isfinite(bed.right[i]));
      peak = std::max({peak, std::fabs(bed.left[i]), std::fabs(bed.right[i])});
    }
    EXPECT_NEAR(oracle_lufs(bed, kRate), -24.0, 0.3);
    EXPECT_LE(peak, 0.5f);
  }
}

TEST(ProceduralBedsTest, RendersRepeatExactlyAndDependOnTheRate) {
  auto again = render_procedural_bed("room_tone", kRate);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->left, bed_48k("room_tone").left);
  EXPECT_EQ(again->right, bed_48k("room_tone").right);
  auto at_44 = render_procedural_bed("room_tone", 44100);
  ASSERT_TRUE(at_44);
  EXPECT_EQ(at_44->left.size(), 1058400u);
  // The lengths differ between rates anyway, so the first 1000 samples are compared to show that
  // the content differs too.
  EXPECT_NE(std::vector<float>(at_44->left.begin(), at_44->left.begin() + 1000),
            std::vector<float>(again->left.begin(), again->left.begin() + 1000));
}

// The side signal enters the two channels with opposite signs and cancels in their sum. What
// remains must be the mid noise times one constant gain, taken at sample 5000 and checked at
// twelve widely spaced samples. The seed and filter settings have to match those of the bed, or
// the ratio would wander.
TEST(ProceduralBedsTest, RoomToneChannelsDifferOnlyByTheSide) {
  const StereoBed& bed = bed_48k("room_tone");
  std::vector<float> other = beds::filtered_pink_noise(bed.left.size(), kRate, 91, beds::FilterMode::LowPass, 3000.0f, 0.6f);
  // left + right is twice the mid, a scaled copy of the raw mid noise.
  const double ratio = (bed.left[5000] + bed.right[5000]) / other[5000];
  for (std::size_t i = 1000; i < bed.left.size(); i += 100003) {
    EXPECT_NEAR((bed.left[i] + bed.right[i]) / other[i], ratio, std::fabs(ratio) * 1e-3) << i;
  }
}

TEST(ProceduralBedsTest, EventCountsFollowTheirRates) {
  const std::size_t n = beds::bed_length(kRate);
  EXPECT_EQ(n, 1152000u);
  EXPECT_EQ(beds::event_count(n, kRate, 60.0f), 1440u);  // rain
  EXPECT_EQ(beds::event_count(n, kRate, 25.0f), 600u);   // fireplace crackles
  EXPECT_EQ(beds::event_count(n, kRate, 2.0f), 48u);     // fireplace pops
  EXPECT_EQ(beds::event_count(n, kRate, 1.2f), 28u);     // cave drips
  EXPECT_EQ(beds::event_count(n, kRate, 0.6f), 14u);     // forest birds
}

TEST(ProceduralBedsTest, EventsStartBetweenOneAndTwentyTwoSeconds) {
  const std::size_t n = beds::bed_length(kRate);
  const beds::EventWindow window = beds::event_window(n, kRate);
  // The margin is one second and the span 21, so starts fall between 1 s and 22 s and leave the
  // last two seconds for tails.
  EXPECT_EQ(window.margin, kRate);
  EXPECT_EQ(window.margin + window.span, 22u * kRate);

  // Both buffers start silent, so a nonzero sample can come only from an event.
  std::vector<float> mid(n, 0.0f), side(n, 0.0f);
  const std::size_t count =
      beds::add_resonant_events(mid, side, kRate, 13, {60.0f, 2500.0f, 7000.0f, 2.0f, 8.0f, 0.3f, 1.2f});
  EXPECT_EQ(count, 1440u);
  std::size_t first = n, last = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (mid[i] != 0.0f) {
      first = std::min(first, i);
      last = i;
    }
  }
  EXPECT_GE(first, kRate);
  EXPECT_LT(first, kRate + kRate / 10);
  // The tail allowance is 6 * 8 ms = 48 ms, or 2304 samples at 48 kHz.
  EXPECT_LT(last, 22u * kRate + 6 * 8 * kRate / 1000);  // the last start plus six decay times
}

// Names match by exact case, so "Rain" is unknown. 7999 lies just below the lowest rate, 8000,
// which the next test renders. The rate message puts "procedural:" before the name, the
// unknown-name message does not.
TEST(ProceduralBedsTest, UnknownNamesAndRatesAreRefusedBeforeRendering) {
  struct Case {
    std::string name;
    std::uint32_t rate;
    std::string want;
  };
  const Case cases[] = {
      {"Rain", kRate, "unknown procedural bed 'Rain'"},
      {"snow", kRate, "unknown procedural bed 'snow'"},
      {"", kRate, "unknown procedural bed ''"},
      {"rain", 7999, "bed 'procedural:rain': unsupported rate 7999"},
      {"wind", 192001, "bed 'procedural:wind': unsupported rate 192001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bed = render_procedural_bed(c.name, c.rate);
    ASSERT_FALSE(bed);
    EXPECT_EQ(bed.error().message, c.want);
  }
}

// At 8 kHz no frequency above 4 kHz can be represented, which makes this the hardest rate for the
// filters; an unstable one would show up as samples that are not finite. 24 s * 8000 = 192000.
TEST(ProceduralBedsTest, LowestRateRendersEveryBed) {
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    auto bed = render_procedural_bed(name, 8000);
    ASSERT_TRUE(bed) << bed.error().message;
    EXPECT_EQ(bed->left.size(), 192000u);
    for (float s : bed->left) ASSERT_TRUE(std::isfinite(s));
  }
}

}  // namespace
}  // namespace kivo::dsp::procedural_beds_test
