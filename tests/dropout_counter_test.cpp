/*
 * Writes known defects into steady tones and checks that count_defects finds each one once, near
 * the second where it was written, and nothing in a clean tone. The table's cases go through
 * recording_of, which shapes the tone, adds the defects and pads both ends with silence. A second
 * test zeroes samples by hand to pin the border between a hole and a jump.
 */
#include "dropout_counter.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::tests::dropout_counter_test {

using namespace kivo_bench_rig;


constexpr int kRate = 48000;

struct Case {
  std::string name;
  double frequency_hz;
  std::vector<Injected> defects;  // one a second from 1.5 s
  std::size_t want;
};

// A recording as the benchmarks make one: silence before and after the tone, which rises slowly
// (a voice's level settling) from 0.2 to 0.3.
std::vector<float> recording_of(const Case& c) {
  std::vector<float> tone = steady_tone(c.frequency_hz, 1.0f, 6.0, kRate);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] *= 0.2f + 0.1f * static_cast<float>(i) / tone.size();
  // Back to front, so that a defect which alters the tone's length cannot shift the place of one
  // still to be written.
  for (std::size_t k = c.defects.size(); k-- > 0;) inject_defect(tone, c.defects[k], 1.5 + static_cast<double>(k), kRate);
  std::vector<float> recording(kRate / 2, 0.0f);
  recording.insert(recording.end(), tone.begin(), tone.end());
  recording.insert(recording.end(), kRate / 2, 0.0f);
  return recording;
}

TEST(DropoutCounterTest, FindsEachWrittenDefectOnceAndNothingInACleanTone) {
  const std::vector<Case> cases = {
      {"clean 200 Hz", 200.0, {}, 0},
      {"clean, the pitch a deep voice makes of it", 159.0, {}, 0},
      {"hole", 200.0, {Injected::kHole}, 1},
      {"cut", 200.0, {Injected::kCut}, 1},
      {"repeat", 200.0, {Injected::kRepeat}, 1},
      {"repeat at a lower pitch", 159.0, {Injected::kRepeat}, 1},
      {"dip", 200.0, {Injected::kDip}, 1},
      {"one of each", 159.0, {Injected::kHole, Injected::kCut, Injected::kRepeat, Injected::kDip}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DefectCount count = count_defects(recording_of(c), kRate);
    EXPECT_EQ(count.total(), c.want);
    // The recording lasts 7 s, 6 of them tone; without this bound a counter that skipped most of
    // the tone would pass the clean cases.
    EXPECT_GT(count.analysed_seconds, 4.5);
    for (std::size_t k = 0; k < count.at_seconds.size() && k < c.defects.size(); ++k) {
      // Where it was written, after the recording's half second of silence.
      EXPECT_NEAR(count.at_seconds[k], 2.0 + static_cast<double>(k), 0.05);
    }
  }
}

TEST(DropoutCounterTest, AHoleOfAMillisecondIsAHoleAndShorterSilenceAJump) {
  std::vector<float> tone = steady_tone(200.0, 0.3f, 4.0, kRate);
  // At 48000 Hz these are 48 zeros, one millisecond; the 24 written at 2 s are half of one.
  std::fill(tone.begin() + kRate, tone.begin() + kRate + kRate / 1000, 0.0f);
  std::fill(tone.begin() + 2 * kRate, tone.begin() + 2 * kRate + kRate / 2000, 0.0f);
  const DefectCount count = count_defects(tone, kRate);
  EXPECT_EQ(count.holes, 1u);
  EXPECT_EQ(count.jumps, 1u);
  EXPECT_EQ(count.dips, 0u);
}

}  // namespace kivo::tests::dropout_counter_test
