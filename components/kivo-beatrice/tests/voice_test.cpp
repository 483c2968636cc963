/*
 * Tests conversion from 16 kHz input to 24 kHz output with small fixture bundles. The
 * BeatriceVoice tests feed samples through the voice's queue, where process() runs a block as soon
 * as enough input has gathered, while the ConvertBlock tests mostly hand a single window to
 * convert_block. sine() makes the input and dominant_hz() measures the pitch that comes out. Queue
 * and synthesis state carry over between calls, so a test that needs a clean start loads or opens
 * anew.
 */
#include "kivo-beatrice/voice.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_impl.h"
#include "kivo_test_paths.h"

namespace kivo::beatrice::voice_test {
namespace {

namespace fs = std::filesystem;

BeatriceBundle load(const char* folder) {
  auto bundle = load_beatrice_bundle(fs::path(KIVO_BEATRICE_FIXTURE_DIR) / folder);
  EXPECT_TRUE(bundle.has_value()) << bundle.error().display_alternate();
  return std::move(*bundle);
}

BeatriceVoice open(const char* folder, std::int64_t speaker = 1, float pitch = 0.0f) {
  auto voice = BeatriceVoice::open(load(folder), speaker, pitch);
  EXPECT_TRUE(voice.has_value());
  return std::move(*voice);
}

std::vector<float> sine(std::size_t count, double hz, double rate = 16000.0, float amplitude = 0.5f) {
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The phase starts at 0 in every call, so feeding several results one after another can put
    // jumps into the signal.
    v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return v;
}

// The period of `samples` at 24 kHz in hertz: the shortest lag (60..600 Hz) whose autocorrelation
// peaks within 10 % of the strongest, so a multiple of the period does not win.
double dominant_hz(const std::vector<float>& samples) {
  // Indexed by lag at 24 kHz: 600 Hz is lag 40 and 60 Hz is lag 400. Entries below 40 stay 0.
  std::vector<double> r(401, 0.0);
  double best = 0.0;
  for (std::size_t lag = 40; lag <= 400; ++lag) {
    for (std::size_t i = 0; i + lag < samples.size(); ++i) r[lag] += samples[i] * samples[i + lag];
    best = std::max(best, r[lag]);
  }
  // The end lags are left out because a peak needs two computed neighbours. For 220 Hz the period
  // is 109.09 samples, with peaks near 109, 218 and 327; the first one within 10 % of the best
  // wins and gives 24000 / 109 = 220.2. Silence leaves `best` at 0 and returns 0.
  for (std::size_t lag = 41; lag < 400; ++lag) {
    if (best > 0.0 && r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
      return 24000.0 / static_cast<double>(lag);
    }
  }
  return 0.0;
}

TEST(BeatriceVoiceTest, BlocksRunEvery640SamplesAfterTheFirst960) {
  auto voice = open("tone7");
  std::vector<float> out;
  const auto input = sine(960 + 639 + 1 + 3200, 440.0);
  std::span<const float> rest(input);
  // Passes on the next `count` samples and returns what that call alone released, since process()
  // replaces the contents of `out`.
  auto feed = [&](std::size_t count) {
    EXPECT_TRUE(voice.process(rest.first(count), out).has_value());
    rest = rest.subspan(count);
    return out.size();
  };
  EXPECT_EQ(feed(959), 0u);
  EXPECT_EQ(feed(1), 840u);
  EXPECT_EQ(feed(639), 0u);
  EXPECT_EQ(feed(1), 960u);
  // 3200 samples are five steps of 640, and each step releases 960: the same 40 ms at 24 kHz.
  EXPECT_EQ(feed(3200), 4800u);
  const std::size_t queued = voice.queued_samples();
  EXPECT_EQ(feed(0), 0u);
  EXPECT_EQ(voice.queued_samples(), queued);
}

TEST(BeatriceVoiceTest, TheToneVoiceSingsItsSpeakersPitchAndFollowsTheShift) {
  struct Case {
    std::int64_t speaker;
    float shift;
    double hz;
  };
  // The input is 440 Hz in every case, so the measured pitch has to come from the speaker and the
  // shift. Twelve semitones double 220 to 440 Hz.
  for (const Case c : {Case{1, 0.0f, 220.0}, Case{1, 12.0f, 440.0}, Case{0, 0.0f, 110.0}}) {
    SCOPED_TRACE(c.speaker * 100 + static_cast<int>(c.shift));
    auto voice = open("tone7", c.speaker);
    voice.pitch_shift = c.shift;
    std::vector<float> out;
    ASSERT_TRUE(voice.process(sine(16000, 440.0), out).has_value());
    // One second of input runs 24 blocks and gives 840 + 23 * 960 = 22920 samples. The first 4800,
    // or 0.2 s, are dropped so that the start does not disturb the measurement.
    const std::vector<float> steady(out.begin() + 4800, out.end());
    // Lags are whole samples, so 440 Hz (54.5 samples) reads as 444.4 or 436.4; the tolerance of 5
    // covers both.
    EXPECT_NEAR(dominant_hz(steady), c.hz, 5.0);
  }
}

TEST(BeatriceVoiceTest, SilenceInGivesSilenceOutAndANaNSampleCountsAsSilence) {
  auto voice = open("tone7");
  std::vector<float> out;
  ASSERT_TRUE(voice.process(std::vector<float>(16000, 0.0f), out).has_value());
  for (float x : out) ASSERT_EQ(x, 0.0f);

  // Two fresh voices get inputs that differ only at sample 1500, NaN in one and 0 in the other;
  // their outputs have to match exactly.
  auto with_nan = open("tone7");
  auto with_zero = open("tone7");
  auto input = sine(4000, 300.0);
  input[1500] = 0.0f;
  std::vector<float> expected;
  ASSERT_TRUE(with_zero.process(input, expected).has_value());
  input[1500] = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(with_nan.process(input, out).has_value());
  EXPECT_EQ(out, expected);
}

TEST(BeatriceVoiceTest, AFailedWindowIsKeptAndRunsOnceTheFormantIsBackInRange) {
  auto voice = open("tone7");
  std::vector<float> out;
  // One sample short of the first block, so the next single sample triggers the run that fails.
  ASSERT_TRUE(voice.process(sine(959, 440.0), out).has_value());
  voice.formant_shift = 3.0f;
  auto failed = voice.process(sine(1, 440.0), out);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "formant shift must be in [-2, 2] semitones");
  voice.formant_shift = 0.0f;
  // Empty input is enough to retry the queued window. The 840 samples are the size of a first
  // release, so the failed attempt did not count as one.
  ASSERT_TRUE(voice.process({}, out).has_value());
  EXPECT_EQ(out.size(), 840u);
}

// While every block failed, each call used to add its input and remove nothing: the queue grew on
// the audio path and a later success converted the whole backlog in one call.
TEST(BeatriceVoiceTest, WhileEveryBlockFailsTheQueueKeepsOnlyItsRoom) {
  auto voice = open("tone7");
  std::vector<float> out;
  ASSERT_TRUE(voice.process(sine(960, 440.0), out).has_value());
  voice.formant_shift = 3.0f;
  // Feeds 50 * 640 = 32000 samples while nothing can be converted. The queue may keep at most 7 *
  // 320 = 2240 of them, so the later success releases at most 7680 samples instead of 48000.
  for (int call = 0; call < 50; ++call) EXPECT_FALSE(voice.process(sine(640, 440.0), out).has_value());
  EXPECT_LE(voice.queued_samples(), 7u * 320u);
  voice.formant_shift = 0.0f;
  ASSERT_TRUE(voice.process({}, out).has_value());
  EXPECT_LE(out.size(), 8u * 960u);
}

TEST(BeatriceVoiceTest, OpeningChecksTheSpeaker) {
  // The fixture has speakers 0 and 1; these are the nearest values outside on either side.
  for (const std::int64_t speaker : {std::int64_t{-1}, std::int64_t{2}}) {
    auto voice = BeatriceVoice::open(load("tone7"), speaker, 0.0f);
    ASSERT_FALSE(voice.has_value());
    EXPECT_EQ(voice.error().message, "speaker is out of range");
  }
}

TEST(ConvertBlockTest, ArgumentsAreCheckedInOrder) {
  struct Case {
    const char* name;
    std::size_t length;
    std::uint64_t emit_start;
    std::int64_t speaker;
    float pitch;
    float formant;
    const char* error;  // empty: converts
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each failing row has one unsuitable value, so the message shows which check refused it. The
  // window holds seven frames and four are emitted: a start of 3 ends at frame 7 and just fits, a
  // start of 4 would need frame 8.
  const Case cases[] = {
      {"short window", 1119, 1, 0, 0.0f, 0.0f, "wrong block length"},
      {"last emission range", 1120, 3, 0, 0.0f, 0.0f, ""},
      {"past the window", 1120, 4, 0, 0.0f, 0.0f, "invalid emission range"},
      {"speaker count", 1120, 1, 2, 0.0f, 0.0f, "speaker 2 is out of range"},
      {"negative speaker", 1120, 1, -1, 0.0f, 0.0f, "speaker -1 is out of range"},
      {"four octaves", 1120, 1, 0, 48.0f, 0.0f, ""},
      {"infinite shift", 1120, 1, 0, inf, 0.0f, "pitch shift must be finite"},
      {"formant +2", 1120, 1, 0, 0.0f, 2.0f, ""},
      {"formant -2", 1120, 1, 0, 0.0f, -2.0f, ""},
      {"formant 2.0001", 1120, 1, 0, 0.0f, 2.0001f, "formant shift must be in [-2, 2] semitones"},
      {"formant NaN", 1120, 1, 0, 0.0f, nan, "formant shift must be in [-2, 2] semitones"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded again for each case, because only the first conversion on a bundle releases 840
    // samples.
    auto bundle = load("tone7");
    std::vector<float> out;
    // Formant comes before pitch in this call, the reverse of their order in Case; both are
    // floats, so a swap would compile.
    auto done = convert_block(bundle, sine(c.length, 300.0), c.speaker, c.formant, c.pitch, c.emit_start, false, out);
    if (*c.error == '\0') {
      EXPECT_TRUE(done.has_value()) << done.error().message;
      EXPECT_EQ(out.size(), 840u);
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().message, c.error);
    }
  }
}

TEST(ConvertBlockTest, UnsuitableAcousticGraphsAreNamed) {
  std::vector<float> out;
  auto no_post = load("nopost7");
  // The bundle loads without complaint; an unsuitable acoustic graph is noticed only when a window
  // is converted.
  auto missing = convert_block(no_post, sine(1120, 300.0), 0, 0.0f, 0.0f, 1, false, out);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("\"post_filter\""), std::string::npos) << missing.error().message;

  auto short_window = load("window511_7");
  auto refused = convert_block(short_window, sine(1120, 300.0), 0, 0.0f, 0.0f, 1, false, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid IR window shape");
}

// A graph whose pitch came out NaN once used to leave the stored phase NaN for good: every later
// sample a wrap, NaN in the tails.
TEST(ConvertBlockTest, ANaNPitchFromTheGraphLeavesLaterBlocksSound) {
  auto voice = open("nanpitch7", 1);
  std::vector<float> out;
  // With this fixture the shift of 48 semitones brings out the NaN pitch, and a shift of 0 gives a
  // normal one. The NaN is not an error, so process() still has to succeed.
  voice.pitch_shift = 48.0f;
  ASSERT_TRUE(voice.process(sine(3200, 440.0), out).has_value());
  voice.pitch_shift = 0.0f;
  ASSERT_TRUE(voice.process(sine(3200, 440.0), out).has_value());  // drains what the NaN block left
  // `out` now holds only this call's ten blocks, 9600 samples, so the checks below do not see what
  // the earlier calls released.
  ASSERT_TRUE(voice.process(sine(6400, 440.0), out).has_value());
  for (float x : out) ASSERT_TRUE(std::isfinite(x));
  EXPECT_NEAR(dominant_hz(out), 220.0, 5.0);
}

}  // namespace
}  // namespace kivo::beatrice::voice_test
