/*
 * Checks the pitch_v2 effect through the generic Effect interface: its latency, the ranges of its
 * record, its live keys and the pitch it puts out. pitch_v2() builds an effect from a record, and
 * output_hz() runs a signal through it and measures the settled end. Where no shift applies, the
 * tests demand the input bit for bit, 965 samples late; where one does, they compare the tracked
 * pitch within 1 %.
 */
#include "effects_v2/pitch_v2/pitch_v2.h"

#include <cmath>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "effects_v2/pitch_measure.h"
#include "kivo-base/json.h"
#include "pitch/melody_note.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/music_notes.h"

namespace kivo::dsp::pitch_v2_test {
namespace {

using base::json::Value;

constexpr float kRate = 48000.0f;

std::unique_ptr<Effect> pitch_v2(const Value& settings) {
  std::unique_ptr<Effect> effect = create_v2_effect("pitch_v2");
  EXPECT_NE(effect, nullptr);
  const auto applied = effect->set_params(settings);
  EXPECT_TRUE(applied.has_value()) << applied.error().text();
  return effect;
}

// The pitch of the last half second of `input` run through `effect`.
float output_hz(Effect& effect, const std::vector<float>& input) {
  const std::vector<float> out = testing::run_in_blocks(effect, input, 480);
  // `input` must hold at least 24000 samples, or the span would start before the buffer. Skipping
  // the beginning keeps the latency and the glide out of the measurement.
  const std::span<const float> tail(out.data() + out.size() - 24000, 24000);
  return testing::tracked_hz(tail, kRate);
}

TEST(PitchV2, AtItsDefaultsTheOutputIsTheDelayedInputWhateverTheMix) {
  const std::vector<float> input = testing::seeded_noise(4000, 0.3f);
  // At mix 0.3 dry and wet are blended, so exact equality needs both to be 965 samples late; a
  // misaligned pair would comb-filter the noise.
  for (const double mix : {1.0, 0.3}) {
    const auto effect = pitch_v2(Value{{"mix", mix}});
    EXPECT_EQ(effect->latency_samples(), 965u);
    const std::vector<float> out = testing::run_in_blocks(*effect, input, 480);
    for (std::size_t n = 0; n < 965; ++n) ASSERT_EQ(out[n], 0.0f) << n;
    for (std::size_t n = 965; n < out.size(); ++n) ASSERT_EQ(out[n], input[n - 965]) << n;
  }
}

TEST(PitchV2, ChecksItsRecord) {
  const auto effect = pitch_v2(Value::object());
  struct Case {
    Value input;
    std::string_view error;
  };
  const Case cases[] = {
      {Value{{"register_hz", 0}}, ""},
      {Value{{"register_hz", 600}}, ""},
      {Value{{"register_hz", 60}}, ""},
      {Value{{"register_hz", 59}}, "register_hz must be between 60 and 600"},
      {Value{{"register_hz", -1}}, "register_hz must be between 60 and 600"},
      {Value{{"semitones", 30}}, "semitones must be between -24 and 24"},
      {Value{{"glide_ms", 0.5}}, "glide_ms must be between 1 and 1000"},
      {Value{{"scale", 5.2}}, "scale must be between 0 and 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing::expect_set_params(*effect, c.input, c.error);
  }
}

TEST(PitchV2, LiveEditsOnlyTheListedKeys) {
  const auto effect = pitch_v2(Value::object());
  EXPECT_TRUE(effect->set_param("semitones", 7.0f));
  EXPECT_TRUE(effect->set_param("degrees", -3.0f));
  EXPECT_FALSE(effect->set_param("semitones", 25.0f));
  EXPECT_FALSE(effect->set_param("glide_ms", 100.0f));
  EXPECT_FALSE(effect->set_param("register_hz", 200.0f));
  // The refused 25 leaves the accepted 7 in place, and the refused glide leaves 40.
  EXPECT_EQ(effect->params()["semitones"], Value(7.0));
  EXPECT_EQ(effect->params()["glide_ms"], Value(40.0));
}

TEST(PitchV2, MovesThePitch) {
  struct Case {
    std::string_view what;
    float input_hz;
    Value settings;
    float want_hz;
  };
  // From 110 Hz to 220 Hz is 12 semitones, so max_shift 5 stops the pull at about 146.8 Hz. Two
  // degrees up from E (64) or B (71) are 3 semitones here; a fixed 4 would land about 6 % high,
  // outside the tolerance.
  const Case cases[] = {
      {"an octave up", 150.0f, Value{{"semitones", 12}}, 300.0f},
      {"register pull", 110.0f, Value{{"register_hz", 220}}, 220.0f},
      {"register pull limited", 110.0f, Value{{"register_hz", 220}, {"max_shift", 5}},
       110.0f * std::exp2(5.0f / 12.0f)},
      {"E to G", midi_note_frequency_hz(64.0f), Value{{"interval_mode", 1}, {"degrees", 2}},
       midi_note_frequency_hz(67.0f)},
      {"B to D", midi_note_frequency_hz(71.0f), Value{{"interval_mode", 1}, {"degrees", 2}},
       midi_note_frequency_hz(74.0f)},
  };
  for (const Case& c : cases) {
    const auto effect = pitch_v2(c.settings);
    // 72000 samples are 1.5 s, which leaves one second to settle before the measured half second.
    const std::vector<float> voice = testing::harmonic_tone(72000, 0.4f, c.input_hz, kRate);
    EXPECT_NEAR(output_hz(*effect, voice), c.want_hz, c.want_hz * 0.01f) << c.what;
  }
}

TEST(PitchV2, DegreesThatRoundToZeroLeaveTheVoiceDry) {
  const auto effect = pitch_v2(Value{{"interval_mode", 1}, {"degrees", 0.4}});
  const std::vector<float> input = testing::sine(6000, 0.4f, 200.0f, kRate);
  const std::vector<float> out = testing::run_in_blocks(*effect, input, 480);
  // Exact equality rules out grains resynthesised at ratio 1, which would only come close to the
  // input.
  for (std::size_t n = 965; n < out.size(); ++n) ASSERT_EQ(out[n], input[n - 965]) << n;
}

}  // namespace
}  // namespace kivo::dsp::pitch_v2_test
