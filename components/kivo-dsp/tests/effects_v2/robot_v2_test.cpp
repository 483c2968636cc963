/*
 * Checks the robot voice: its latency in both modes, its record and live keys, how it picks a note
 * from the speaker's pitch, the pitch it sings and when its comb filter rests. process() works in
 * place, so a buffer holds the output afterwards. Several tests feed one robot in succession and
 * rely on the pitch average or comb contents left by the step before, so their order matters.
 */
#include "effects_v2/robot_v2/robot_v2.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "effects_v2/pitch_measure.h"
#include "kivo-base/json.h"
#include "pitch/melody_note.h"

namespace kivo::dsp::robot_v2_test {
namespace {

using base::json::Value;

constexpr float kRate = 48000.0f;

TEST(RobotV2, LatencyFollowsTheModeAtOnce) {
  RobotV2 robot;
  EXPECT_EQ(robot.latency_samples(), 965u);
  // The switch is a number that turns on at 0.5. No block runs in between, so the new latency must
  // be reported straight from the record.
  ASSERT_TRUE(robot.set_params(Value{{"low_latency", 0.5}}).has_value());
  EXPECT_EQ(robot.latency_samples(), 0u);
  ASSERT_TRUE(robot.set_params(Value{{"low_latency", 0.49}}).has_value());
  EXPECT_EQ(robot.latency_samples(), 965u);
}

TEST(RobotV2, ChecksItsRecord) {
  RobotV2 robot;
  testing::expect_set_params(robot, Value{{"note_hz", 30}}, "note_hz must be between 50 and 600");
  testing::expect_set_params(robot, Value{{"note_hz", 0}}, "");
  testing::expect_set_params(robot, Value{{"note_hz", 600}}, "");
  testing::expect_set_params(robot, Value{{"metal_ratio", 0.4}}, "metal_ratio must be between 0.5 and 8");
  // Live, 0 is refused although a record may set it.
  EXPECT_FALSE(robot.set_param("note_hz", 0.0f));
  EXPECT_TRUE(robot.set_param("note_hz", 120.0f));
  EXPECT_FALSE(robot.set_param("low_latency", 1.0f));
}

TEST(RobotV2, FindsItsNoteInTheSpeakersPitch) {
  RobotV2 robot;
  std::vector<float> silence(4800, 0.0f);
  robot.process(silence, 48000);
  EXPECT_NEAR(robot.target_note_hz(), 150.0f, 0.01f);

  // A few voiced estimates: the last pitch.
  std::vector<float> short_voice = testing::harmonic_tone(4800, 0.4f, 200.0f, kRate);
  robot.process(short_voice, 48000);
  // 200 Hz is note 55.35, and note 55 is 196 Hz; the tolerance of 2 Hz therefore tells the raw
  // pitch from a quantised one.
  EXPECT_NEAR(robot.target_note_hz(), 200.0f, 2.0f);

  // From the 30th estimate on: the average quantised to a semitone (210 Hz is note 56.2).
  RobotV2 settled;
  std::vector<float> voice = testing::harmonic_tone(48000, 0.4f, 210.0f, kRate);
  settled.process(voice, 48000);
  EXPECT_NEAR(settled.target_note_hz(), midi_note_frequency_hz(56.0f), 0.05f);

  // A drift of 0.5 semitone keeps the held note; 1 semitone moves it.
  std::vector<float> drift = testing::harmonic_tone(144000, 0.4f, midi_note_frequency_hz(56.5f), kRate);
  settled.process(drift, 48000);
  // Note 56 is 207.65 Hz. The three seconds of drift give the average time to reach 56.5, so the
  // note is held by the threshold and not by lag.
  EXPECT_NEAR(settled.target_note_hz(), midi_note_frequency_hz(56.0f), 0.05f);
  std::vector<float> moved = testing::harmonic_tone(240000, 0.4f, midi_note_frequency_hz(57.2f), kRate);
  settled.process(moved, 48000);
  EXPECT_NEAR(settled.target_note_hz(), midi_note_frequency_hz(57.0f), 0.05f);
}

TEST(RobotV2, SingsAtTheChosenNote) {
  for (const double low_latency : {0.0, 1.0}) {
    RobotV2 robot;
    ASSERT_TRUE(robot.set_params(Value{{"note_hz", 180}, {"metal", 0}, {"low_latency", low_latency}}).has_value());
    // The voice is far from 180 Hz, so passing it through unchanged would fail in either mode.
    std::vector<float> voice = testing::harmonic_tone(48000, 0.4f, 130.0f, kRate);
    robot.process(voice, 48000);
    EXPECT_NEAR(testing::tracked_hz(std::span<const float>(voice).last(24000), kRate), 180.0f, 2.0f) << low_latency;
  }
}

TEST(RobotV2, SilentResonanceLeavesTheCombRingAlone) {
  RobotV2 robot;
  std::vector<float> voice = testing::harmonic_tone(9600, 0.4f, 150.0f, kRate);
  robot.process(voice, 48000);
  EXPECT_NE(robot.comb_write_index(), 0u);
  ASSERT_TRUE(robot.set_params(Value{{"resonance", 0}}).has_value());
  // Half a second is far longer than the glide, so the comb is at rest by the end.
  std::vector<float> fade = testing::harmonic_tone(24000, 0.4f, 150.0f, kRate);
  robot.process(fade, 48000);  // the resonance glides out (20 ms)
  const std::uint64_t index = robot.comb_write_index();
  // A copy, because comb_ring() shows the robot's own ring. It must still hold signal, or the
  // final comparison could not tell a resting comb from one writing zeros.
  const std::vector<float> ring(robot.comb_ring().begin(), robot.comb_ring().end());
  EXPECT_TRUE(std::any_of(ring.begin(), ring.end(), [](float x) { return x != 0.0f; }));
  robot.process(voice, 48000);
  EXPECT_EQ(robot.comb_write_index(), index);
  EXPECT_TRUE(std::equal(ring.begin(), ring.end(), robot.comb_ring().begin()));
}

}  // namespace
}  // namespace kivo::dsp::robot_v2_test
