/*
 * Checks the pitch tracker by feeding it one sample at a time and collecting a result whenever a
 * push completes an analysis. The tests go from the sizes derived from the sample rate, through
 * silence and steady tones, to the guard against octave jumps. The last one reconfigures a used
 * tracker and expects the same input to give identical pitches. Results are indexed by input
 * sample, not by decimated sample, so hop times decimation sets their spacing.
 */
#include "pitch/f0_tracker.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"

namespace kivo::dsp::f0_tracker_test {
namespace {

struct Analysis {
  std::size_t at;  // index of the sample that completed it
  float f0_hz;
  float confidence;
  float level_db;
  bool voiced;
};

// The getters describe the latest analysis, so they are copied as soon as push_sample returns
// true. The tracker is not reset here; a second call continues from the state the first one left.
std::vector<Analysis> track(F0Tracker& tracker, const std::vector<float>& input) {
  std::vector<Analysis> out;
  for (std::size_t n = 0; n < input.size(); ++n) {
    if (tracker.push_sample(input[n])) {
      out.push_back({n, tracker.f0_hz(), tracker.confidence(), tracker.level_db(), tracker.voiced()});
    }
  }
  return out;
}

TEST(F0TrackerTest, ConfigurationFollowsTheRate) {
  struct Case {
    float rate;
    std::uint32_t decimation;
    std::size_t window, min_lag, hop;
  };
  // At 48 kHz, decimation by 4 gives 12 kHz: the window is 12000 / 60 = 200, the shortest lag
  // 12000 / 600 = 20 and the hop 5 ms = 60. Window lengths round up (183.75 to 184) and lags round
  // down (18.375 to 18). At 16 kHz the window would be 267 but is held at 256.
  for (const Case& c : {Case{48000, 4, 200, 20, 60}, Case{16000, 1, 256, 26, 80}, Case{44100, 4, 184, 18, 55},
                        Case{8000, 1, 134, 13, 40}, Case{192000, 16, 200, 20, 60}}) {
    SCOPED_TRACE(c.rate);
    F0Tracker tracker(c.rate);
    EXPECT_EQ(tracker.decimation(), c.decimation);
    EXPECT_EQ(tracker.window_length(), c.window);
    EXPECT_EQ(tracker.min_lag(), c.min_lag);
    EXPECT_EQ(tracker.hop(), c.hop);
  }
}

TEST(F0TrackerTest, SilenceAnalysesEvery240SamplesAsUnvoicedAtTheFloor) {
  F0Tracker tracker(48000.0f);
  EXPECT_EQ(tracker.level_db(), -120.0f);
  const std::vector<Analysis> analyses = track(tracker, std::vector<float>(2400, 0.0f));
  ASSERT_EQ(analyses.size(), 10u);
  for (std::size_t i = 0; i < analyses.size(); ++i) {
    // A hop of 60 decimated samples is 240 input samples, so the first analysis completes at index
    // 239.
    EXPECT_EQ(analyses[i].at, 240 * i + 239);
    EXPECT_FALSE(analyses[i].voiced);
    EXPECT_EQ(analyses[i].f0_hz, 0.0f);
    EXPECT_EQ(analyses[i].confidence, 0.0f);
    // Analysed silence reads -240 dB, unlike the -120 dB reported before the first analysis.
    EXPECT_FLOAT_EQ(analyses[i].level_db, -240.0f);
  }
}

TEST(F0TrackerTest, SteadyTonesAreFollowedAndLimited) {
  struct Case {
    float rate, tone_hz, want_hz, tolerance;
  };
  // 610 Hz must come out as exactly 600, the upper limit, and 55 Hz as about 60, the lower one.
  // Both still count as voiced.
  for (const Case& c : {Case{48000, 200, 200, 1}, Case{48000, 110, 110, 0.5f}, Case{44100, 330, 330, 2},
                        Case{16000, 200, 200, 1}, Case{48000, 610, 600, 0}, Case{48000, 55, 60, 0.5f}}) {
    SCOPED_TRACE(c.tone_hz);
    F0Tracker tracker(c.rate);
    const std::vector<Analysis> analyses =
        track(tracker, testing::sine(static_cast<std::size_t>(c.rate / 2), 0.5f, c.tone_hz, c.rate));
    const Analysis& last = analyses.back();
    EXPECT_TRUE(last.voiced);
    EXPECT_NEAR(last.f0_hz, c.want_hz, c.tolerance);
    EXPECT_GT(last.confidence, 0.8f);
    // The mean square of 240 samples of a tone that does not fit them whole: within 0.5 dB.
    EXPECT_NEAR(last.level_db, 10.0f * std::log10(0.125f), 0.5f);
  }
}

TEST(F0TrackerTest, ToneIsVoicedFromTheFirstAnalysisWithAFullWindow) {
  F0Tracker tracker(48000.0f);
  const std::vector<Analysis> analyses = track(tracker, testing::sine(4800, 0.5f, 200.0f, 48000.0f));
  // 400 decimated samples (1600 input samples) fill the window; the filters settle within one hop.
  for (const Analysis& a : analyses) {
    if (a.at >= 1600 + 240) {
      EXPECT_TRUE(a.voiced) << a.at;
      EXPECT_NEAR(a.f0_hz, 200.0f, 1.0f) << a.at;
    }
  }
}

TEST(F0TrackerTest, OctaveJumpOfOneAnalysisGivesWayToTheMedian) {
  struct Case {
    std::array<float, 3> estimates;
    float want;
  };
  // The newest estimate is last. In {200, 200, 400} it is an octave off the median 200, so the
  // median wins; 230 is close enough to stand. A zero among the three turns the guard off, so {0,
  // 200, 400} gives 400.
  for (const Case& c : {Case{{200, 200, 400}, 200}, Case{{200, 400, 400}, 400}, Case{{0, 200, 400}, 400},
                        Case{{200, 200, 230}, 230}, Case{{200, 100, 400}, 200}, Case{{0, 0, 150}, 150}}) {
    EXPECT_EQ(octave_guarded_estimate(c.estimates), c.want)
        << c.estimates[0] << " " << c.estimates[1] << " " << c.estimates[2];
  }
}

TEST(F0TrackerTest, ConfigureClearsStateAndOutputs) {
  F0Tracker tracker(48000.0f);
  const std::vector<float> tone = testing::sine(9600, 0.5f, 200.0f, 48000.0f);
  const std::vector<Analysis> first = track(tracker, tone);
  // Without a voiced result here, the cleared outputs checked below would prove nothing.
  ASSERT_TRUE(tracker.voiced());
  tracker.configure(48000.0f);
  EXPECT_FALSE(tracker.voiced());
  EXPECT_EQ(tracker.f0_hz(), 0.0f);
  EXPECT_EQ(tracker.level_db(), -120.0f);
  const std::vector<Analysis> again = track(tracker, tone);
  ASSERT_EQ(again.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again[i].f0_hz, first[i].f0_hz) << i;
}

}  // namespace
}  // namespace kivo::dsp::f0_tracker_test
