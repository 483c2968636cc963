/*
 * Sings harmonic tones at fractional MIDI notes into the AutotuneV2 effect and checks both what it
 * decides and what it plays: the note it holds and the correction it aims for, then the pitch
 * tracked in its output. Scale tests use one set of notes, so that 61.3 is drawn to 62 or 60. The
 * guide test feeds a second voice alongside the first, and the remaining tests cover latency,
 * parameter checks and the retune time.
 */
#include "effects_v2/autotune_v2/autotune_v2.h"

#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "effects_v2/pitch_measure.h"
#include "kivo-base/json.h"
#include "pitch/melody_note.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::dsp::autotune_v2_test {
namespace {

using base::json::Value;

constexpr float kRate = 48000.0f;

void configure(AutotuneV2& effect, const Value& settings) {
  const auto applied = effect.set_params(settings);
  EXPECT_TRUE(applied.has_value()) << applied.error().text();
}

// Notes are MIDI numbers with fractions: 61.3 is 30 cents above note 61.
std::vector<float> voice_at(float note, std::size_t length) {
  return testing::harmonic_tone(length, 0.4f, midi_note_frequency_hz(note), kRate);
}

float tail_hz(const std::vector<float>& out) {
  // Tracks the last half second, when the correction has settled. The output must hold at least
  // 24000 samples, as last() does not check.
  return testing::tracked_hz(std::span<const float>(out).last(24000), kRate);
}

TEST(AutotuneV2, DescribesItself) {
  const auto effect = create_v2_effect("autotune_v2");
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(effect->latency_samples(), 965u);
  ASSERT_EQ(effect->side_input_names().size(), 1u);
  EXPECT_EQ(effect->side_input_names()[0], "guide");
  std::vector<float> block(441, 0.1f);
  effect->process(block, 44100);
  // The latency is in samples and follows the rate of the block processed: 965 at 48 kHz and 887
  // at 44.1 kHz are both about 20.1 ms. Read it again after a rate change.
  EXPECT_EQ(effect->latency_samples(), 887u);
}

TEST(AutotuneV2, ChecksItsRecord) {
  AutotuneV2 effect;
  testing::expect_set_params(effect, Value{{"scale", 4.6}}, "");
  // The range is checked on the value as given; 5.2 is not first rounded to 5.
  testing::expect_set_params(effect, Value{{"scale", 5.2}}, "scale must be between 0 and 5");
  testing::expect_set_params(effect, Value{{"retune_ms", 0.2}}, "");
  testing::expect_set_params(effect, Value{{"formant_semitones", -13}}, "formant_semitones must be between -12 and 12");
  // scale and auto_key are refused as live edits, whereas retune_ms is taken.
  EXPECT_FALSE(effect.set_param("scale", 1.0f));
  EXPECT_FALSE(effect.set_param("auto_key", 1.0f));
  EXPECT_TRUE(effect.set_param("retune_ms", 10.0f));
}

TEST(AutotuneV2, HoldsTheNearestScaleNoteWithHysteresis) {
  struct Case {
    float second_note;
    float want_held;
  };
  // 61.3 first: 62 is 0.7 away, 60 1.3. Then 60.95 keeps 62 (1.05 is not more than 0.95 + 0.2);
  // 60.85 switches to 60.
  const Case cases[] = {{61.3f, 62.0f}, {60.95f, 62.0f}, {60.85f, 60.0f}};
  for (const Case& c : cases) {
    AutotuneV2 effect;
    configure(effect, Value{{"scale", 1}, {"key", 0}});
    std::vector<float> first = voice_at(61.3f, 24000);
    effect.process(first, 48000);
    ASSERT_EQ(effect.held_note(), 62.0f);
    EXPECT_NEAR(effect.correction_target(), 0.7f, 0.02f);
    // The second tone goes into the same instance, because the hysteresis depends on the note
    // already held. At 60.85, 62 is 1.15 away, more than 0.85 + 0.2, so the hold moves to 60.
    std::vector<float> second = voice_at(c.second_note, 24000);
    effect.process(second, 48000);
    EXPECT_EQ(effect.held_note(), c.want_held) << c.second_note;
  }
}

TEST(AutotuneV2, PullsTheVoiceToTheNote) {
  const std::vector<float> voice = voice_at(61.3f, 48000);
  AutotuneV2 effect;
  configure(effect, Value{{"scale", 1}, {"key", 0}});
  std::vector<float> out = voice;
  testing::run_in_blocks(effect, out, 480).swap(out);
  // Note 62 is about 293.7 Hz and the input at 61.3 about 282, so an uncorrected voice would miss
  // by far more than the 2 Hz allowed.
  EXPECT_NEAR(tail_hz(out), midi_note_frequency_hz(62.0f), 2.0f);
}

TEST(AutotuneV2, RetuneBelowHalfAMillisecondJumps) {
  const std::vector<float> voice = voice_at(61.3f, 24000);
  std::vector<std::vector<float>> outs;
  for (const double retune : {0.0, 0.2, 40.0}) {
    AutotuneV2 effect;
    configure(effect, Value{{"scale", 1}, {"retune_ms", retune}});
    outs.push_back(testing::run_in_blocks(effect, voice, 480));
  }
  // Bit-equal outputs show that 0.2 ms is treated as 0; the 40 ms run shows that the setting has
  // an effect at all.
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_NE(outs[0], outs[2]);
}

TEST(AutotuneV2, FollowsAGuideInTheVoicesOwnOctave) {
  // Voice at note 45.3, guide at 71, two octaves and a tone above: the voice goes to 47.
  const std::vector<float> voice = voice_at(45.3f, 48000);
  const std::vector<float> guide = voice_at(71.0f, 48000);
  AutotuneV2 effect;
  configure(effect, Value::object());
  std::vector<float> out = voice;
  // The length is a multiple of 480; otherwise the last subspan would reach past the end.
  for (std::size_t at = 0; at < out.size(); at += 480) {
    effect.process_with_side_input(std::span<float>(out).subspan(at, 480),
                                   std::span<const float>(guide).subspan(at, 480), 48000);
  }
  // 71 less two octaves is 47, 1.7 from the voice; 59 and 35 are 13.7 and 10.3 away.
  EXPECT_NEAR(effect.held_note(), 47.0f, 0.05f);  // the guide's tracked note, not rounded
  EXPECT_NEAR(tail_hz(out), midi_note_frequency_hz(47.0f), 1.5f);

  // Without the guide the chromatic default holds the voice's own nearest note.
  AutotuneV2 alone;
  configure(alone, Value::object());
  std::vector<float> unguided = voice;
  alone.process(unguided, 48000);
  EXPECT_EQ(alone.held_note(), 45.0f);
}

}  // namespace
}  // namespace kivo::dsp::autotune_v2_test
