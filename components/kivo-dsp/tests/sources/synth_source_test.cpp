// The synth source: parameter checks, waveform rounding, chord targets (diatonic or chromatic),
// the brightness limit, pitch following with hysteresis and per-phrase hold, and live edits that
// leave the following running.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"
#include "sources/synth/synth.h"

namespace kivo::dsp::synth_source_test {
namespace {

using base::json::Value;

constexpr std::uint32_t kRate = 48000;

// A refused set is recorded as a failure but the synth is still returned, so the calling test runs
// on with whatever state the synth then has.
std::unique_ptr<SynthSource> make(const Value& params) {
  auto synth = std::make_unique<SynthSource>();
  const auto applied = synth->set_params(params);
  EXPECT_TRUE(applied.has_value()) << applied.error().message;
  return synth;
}

// Plays `input` through the synth in 480-sample blocks, calling `between` before every block.
template <class Between>
void feed(SynthSource& synth, const std::vector<float>& input, Between between, std::size_t block = 480) {
  std::vector<float> buffer;
  for (std::size_t at = 0; at < input.size(); at += block) {
    // Each block is a copy, so the const input stays as it is whatever process writes into the
    // buffer. The end is clamped to the input size, so a length that is no multiple of the block
    // gives a shorter last block instead of reading past the end.
    buffer.assign(input.begin() + static_cast<std::ptrdiff_t>(at),
                  input.begin() + static_cast<std::ptrdiff_t>(std::min(at + block, input.size())));
    // The callback runs before the block is processed, so an edit made at offset `at` is already
    // set for the samples that start there.
    between(at);
    synth.process(buffer, kRate);
  }
}
void feed(SynthSource& synth, const std::vector<float>& input) {
  feed(synth, input, [](std::size_t) {});
}

// At 48000 Hz, 0.5 s becomes 24000 samples. The amplitude is fixed at 0.3, so the tests vary pitch
// and length alone.
std::vector<float> tone(float hz, float seconds) {
  return testing::sine(static_cast<std::size_t>(seconds * kRate), 0.3f, hz, static_cast<float>(kRate));
}

// Equal temperament from A4 = note 69: note 57 lies 12 below, so 440 x 2^-1 = 220 Hz. Fractional
// notes are valid, which the hysteresis test needs.
float note_hz(float note) { return 440.0f * std::exp2((note - 69.0f) / 12.0f); }

TEST(SynthSourceParamsTest, RefusesWithTheFirstFailingCheckAndChangesNothing) {
  // Most values sit just outside a range: nine notes against a limit of eight, or 36.5 after a
  // valid first entry. Waveform 3.5 is refused on the value as given, not after rounding. The last
  // two cases check the type messages for a wrong field and a wrong top level.
  const struct {
    Value params;
    std::string message;
  } cases[] = {
      {Value{{"notes", Value::array()}}, "notes must have 1 to 8 entries"},
      {Value{{"notes", {0, 1, 2, 3, 4, 5, 6, 7, 8}}}, "notes must have 1 to 8 entries"},
      {Value{{"notes", {0, 36.5}}}, "notes[] must be between -36 and 36"},
      {Value{{"waveform", 3.5}}, "waveform must be between 0 and 3"},
      {Value{{"pulse_width", 0.01}}, "pulse_width must be between 0.05 and 0.95"},
      {Value{{"gain_db", 12.5}}, "gain_db must be between -48 and 12"},
      {Value{{"glide_ms", 0}}, "glide_ms must be between 1 and 1000"},
      {Value{{"notes", 3}}, "invalid type: integer `3`, expected a sequence"},
      {Value::array({2}), "invalid type: sequence, expected struct SynthParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    SynthSource synth;
    // The snapshot is compared after the refusal, so a set that stored some fields before failing
    // would show up here.
    const Value before = synth.params();
    const auto result = synth.set_params(c.params);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(synth.params(), before);
  }
  SynthSource synth;
  // The count covers every parameter the synth reports, so adding or removing one means changing
  // this number.
  EXPECT_EQ(synth.params().size(), 15u);
  // An unknown key is accepted, not refused, unlike in the stereo section.
  EXPECT_TRUE(synth.set_params(Value{{"unknown", 1}}).has_value());
}

TEST(SynthSourceTest, WaveformRoundsHalvesAwayFromZero) {
  const std::vector<float> silence(4800, 0.0f);
  // 0.5 is the deciding case: rounding halves to even would give 0, not 1. 2.6 rules out
  // truncation, which would give 2, and 2.4 rules out rounding up. Equality is judged on the
  // rendered samples, not on the stored parameter.
  const struct {
    double given;
    double same_as;
  } cases[] = {{2.6, 3}, {0.5, 1}, {2.4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto a = make(Value{{"waveform", c.given}});
    auto b = make(Value{{"waveform", c.same_as}});
    EXPECT_EQ(testing::run_in_blocks(*a, silence, 480), testing::run_in_blocks(*b, silence, 480));
  }
}

TEST(SynthSourceTest, IntervalsCountScaleStepsWhenDiatonic) {
  const float e4 = note_hz(64.0f);
  // Starting at E (64) and counting through E F G A B, step 2 is G (67) and step 4 is B (71), so
  // the same intervals that give 64, 66, 68 below now follow the scale.
  auto diatonic = make(Value{{"root_hz", e4}, {"notes", {0, 2, 4}}, {"diatonic", 1}, {"key", 0}, {"scale", 1}});
  EXPECT_EQ(std::vector<float>(diatonic->targets_for_testing().begin(), diatonic->targets_for_testing().end()),
            (std::vector<float>{64, 67, 71}));
  auto chromatic = make(Value{{"root_hz", e4}, {"notes", {0, 2, 4}}});
  const auto targets = chromatic->targets_for_testing();
  ASSERT_EQ(targets.size(), 3u);
  // A tolerance is needed here because the root arrives as a frequency and has to be turned back
  // into a note number in float arithmetic.
  EXPECT_NEAR(targets[0], 64.0f, 1e-4f);
  EXPECT_NEAR(targets[1], 66.0f, 1e-4f);
  EXPECT_NEAR(targets[2], 68.0f, 1e-4f);
}

// At 32000 Hz the limit is 0.45 x 32000 = 14400 Hz, below the 20000 asked for. At 48000 Hz it
// would be 21600 and the request would pass unchanged, which is why this test uses the lower rate.
TEST(SynthSourceTest, BrightnessIsLimitedToFortyFivePercentOfTheRate) {
  auto synth = make(Value{{"brightness_hz", 20000}});
  std::vector<float> block(480, 0.0f);
  // The rate reaches the synth with process, so a block has to run before the filter can hold a
  // coefficient for it.
  synth->process(block, 32000);
  // With g = tan(0.45 pi), about 6.31, the expected a1 is about 0.020. An unlimited 20000 Hz would
  // give a different g and fail the comparison.
  const float g = std::tan(std::numbers::pi_v<float> * 14400.0f / 32000.0f);
  EXPECT_FLOAT_EQ(synth->filter_for_testing().a1, 1.0f / (1.0f + g * (g + 1.4144272f)));
}

TEST(SynthSourceTest, OnlyTheLiveKeysAreLive) {
  SynthSource synth;
  // 0.3 lies inside the range accepted by set_params, so it is the key that is refused here, not
  // the value. The same goes for waveform 1.
  EXPECT_FALSE(synth.set_param("pulse_width", 0.3f));
  EXPECT_FALSE(synth.set_param("waveform", 1.0f));
  EXPECT_TRUE(synth.set_param("key", 11.0f));
  EXPECT_FALSE(synth.set_param("key", 11.5f));
  EXPECT_TRUE(synth.set_param("noise", 1.0f));
  // The next float above 1 is already refused, so the upper bound is inclusive and has no
  // tolerance.
  EXPECT_FALSE(synth.set_param("noise", std::nextafter(1.0f, 2.0f)));
}

TEST(SynthSourceTest, ResetStartsEveryVoiceOnItsTarget) {
  auto synth = make(Value{{"notes", {0, 4, 7}}});
  // One block first gives the voices pitches of their own. Without it the later comparison would
  // not show that reset drops the old ones.
  feed(*synth, std::vector<float>(480, 0.0f));
  ASSERT_TRUE(synth->set_params(Value{{"notes", {0, 3, 7}}, {"root_hz", 220}}).has_value());
  synth->reset();
  // The shortest accepted glide is 1 ms, or 48 samples, so one sample leaves no time to glide to
  // the new chord. Exact equality therefore means the voices started there.
  std::vector<float> block(1, 0.0f);
  synth->process(block, kRate);
  for (std::size_t v = 0; v < 3; ++v) {
    EXPECT_EQ(synth->pitches_for_testing()[v], synth->targets_for_testing()[v]);
  }
}

// A steady 220 Hz voice (A3, note 57) is followed in C chromatic; the chord is 57, 64, 69.
TEST(SynthFollowTest, FollowsASteadyVoiceAlsoWhileAControlMovesBrightness) {
  const Value params{{"follow", 1}, {"scale", 0}};
  const std::vector<float> voice = tone(220.0f, 0.5f);
  auto plain = make(params);
  feed(*plain, voice);
  auto edited = make(params);
  float brightness = 2000.0f;
  // An edit falls every 32 samples, while one period of 220 Hz lasts about 218. Following that
  // restarted with each edit would never see a whole period. A failing ASSERT in the lambda leaves
  // the lambda alone, and feed goes on.
  feed(*edited, voice, [&](std::size_t) {
    brightness = brightness > 5000.0f ? 2000.0f : brightness + 10.0f;
    ASSERT_TRUE(edited->set_param("brightness_hz", brightness));
  }, 32);
  const std::vector<float> want{57, 64, 69};
  EXPECT_EQ(std::vector<float>(plain->targets_for_testing().begin(), plain->targets_for_testing().end()), want);
  EXPECT_EQ(std::vector<float>(edited->targets_for_testing().begin(), edited->targets_for_testing().end()), want);
}

TEST(SynthFollowTest, HysteresisKeepsTheNoteUntilTheNewOneIsClearlyCloser) {
  auto synth = make(Value{{"follow", 1}, {"scale", 0}, {"notes", {0}}});
  // The order matters, as each step starts from the note held by the one before. 57.55 is nearer
  // to 58 by just 0.1 and stays on 57, while 57.9 is nearer by 0.8 and moves. Coming down, 57.45
  // stays on 58 for the same reason and 57.1 moves back.
  const struct {
    float sung;  // fractional MIDI note
    float followed;
  } steps[] = {{57.0f, 57.0f}, {57.55f, 57.0f}, {57.9f, 58.0f}, {57.45f, 58.0f}, {57.1f, 57.0f}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sung);
    feed(*synth, tone(note_hz(s.sung), 0.3f));
    EXPECT_EQ(synth->targets_for_testing()[0], s.followed);
  }
}

TEST(SynthFollowTest, HoldModeCapturesOneNotePerPhrase) {
  auto synth = make(Value{{"follow", 1}, {"follow_hold", 1}, {"scale", 0}, {"notes", {0}}});
  feed(*synth, tone(220.0f, 0.3f));
  EXPECT_EQ(synth->targets_for_testing()[0], 57.0f);
  feed(*synth, tone(note_hz(60.0f), 0.3f));  // no pause: the phrase goes on
  EXPECT_EQ(synth->targets_for_testing()[0], 57.0f);
  feed(*synth, std::vector<float>(4800, 0.0f));  // 100 ms of silence ends the phrase
  // The end of a phrase does not clear the target: the chord stays on the old note until the next
  // phrase brings a new one.
  EXPECT_EQ(synth->targets_for_testing()[0], 57.0f);
  feed(*synth, tone(note_hz(60.0f), 0.3f));
  EXPECT_EQ(synth->targets_for_testing()[0], 60.0f);
}

}  // namespace
}  // namespace kivo::dsp::synth_source_test
