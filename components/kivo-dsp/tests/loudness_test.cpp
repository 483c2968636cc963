// Integrated loudness against libebur128 as the oracle, the "nothing to measure" cases, and the
// output channel setting's parsing.

#include "kivo-dsp/loudness.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <ebur128.h>
#include <gtest/gtest.h>

namespace kivo::dsp::loudness_test {
namespace {

constexpr std::uint32_t kRate = 48000;

// The sample count is truncated, so a length that is not a whole number of samples rounds down.
// Phase starts at zero on each call, so segments joined end to end each begin at a zero sample.
std::vector<float> sine(double hz, double amplitude, double seconds, std::uint32_t rate = kRate) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / rate));
  }
  return out;
}

// The fixed seed repeats the same sequence on each run, and a test hands one buffer to both
// meters, so the exact samples don't matter to the comparison.
std::vector<float> noise(double amplitude, double seconds, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (float& s : out) s = static_cast<float>(amplitude) * uniform(engine);
  return out;
}

// libebur128's integrated loudness of equally long channels.
double oracle(const std::vector<std::vector<float>>& channels, std::uint32_t rate) {
  const auto count = static_cast<unsigned>(channels.size());
  ebur128_state* state = ebur128_init(count, rate, EBUR128_MODE_I);
  // The first channel sets the frame count, so the list must not be empty and no other channel may
  // be shorter.
  std::vector<float> interleaved(channels[0].size() * count);
  for (std::size_t i = 0; i < channels[0].size(); ++i) {
    // Frame i starts at i * count: with two channels, the right sample of frame 5 lands at index
    // 11.
    for (unsigned c = 0; c < count; ++c) interleaved[i * count + c] = channels[c][i];
  }
  // The last argument counts frames, not floats, hence one channel's size and not that of the
  // interleaved buffer.
  ebur128_add_frames_float(state, interleaved.data(), channels[0].size());
  double lufs = 0.0;
  ebur128_loudness_global(state, &lufs);
  ebur128_destroy(&state);
  return lufs;
}

// The spans only borrow the caller's vectors, which outlive the call. An empty list becomes an
// empty list of views, so this helper also serves the no-channel case that the oracle cannot take.
double measure(const std::vector<std::vector<float>>& channels, std::uint32_t rate = kRate) {
  std::vector<std::span<const float>> views(channels.begin(), channels.end());
  return measure_integrated_loudness(views, rate);
}

TEST(LoudnessTest, FullScaleSineMatchesTheOracle) {
  const std::vector<float> tone = sine(1000.0, 1.0, 3.0);
  const double mono = measure({tone});
  const double stereo = measure({tone, tone});
  // Fixed figures pin the absolute scale independently of the library. A second identical channel
  // doubles the summed power, which adds 3.01 dB and takes -3.0 to 0.01.
  EXPECT_NEAR(mono, -3.0, 0.02);
  EXPECT_NEAR(stereo, 0.01, 0.02);
  EXPECT_NEAR(mono, oracle({tone}, kRate), 0.02);
  EXPECT_NEAR(stereo, oracle({tone, tone}, kRate), 0.02);
}

TEST(LoudnessTest, GatedProgrammesMatchTheOracleAtSeveralRates) {
  struct Case {
    const char* name;
    std::uint32_t rate;
  };
  for (const Case& c : {Case{"44.1 kHz", 44100}, Case{"48 kHz", 48000}, Case{"16 kHz", 16000}}) {
    SCOPED_TRACE(c.name);
    // Loud speech-like noise, a quiet stretch the relative gate drops, silence the absolute gate
    // drops, and a low tone the K-weighting attenuates.
    std::vector<float> left = sine(100.0, 0.5, 2.0, c.rate);
    // At amplitude 0.01 this sits near -43 LUFS: above the absolute gate at -70, yet far more than
    // 10 LU below the loud parts, so only the relative gate can remove it.
    const std::vector<float> quiet = sine(440.0, 0.01, 2.0, c.rate);
    left.insert(left.end(), quiet.begin(), quiet.end());
    left.insert(left.end(), c.rate, 0.0f);
    const std::vector<float> loud = sine(2500.0, 0.3, 1.5, c.rate);
    left.insert(left.end(), loud.begin(), loud.end());
    std::vector<float> right = left;
    // Halving the amplitude quarters the power, so the pair carries 1.25 times the power of the
    // left channel alone. Unequal channels show that powers are summed, which two equal ones could
    // not tell from a plain doubling.
    for (std::size_t i = 0; i < right.size(); ++i) right[i] *= 0.5f;
    EXPECT_NEAR(measure({left}, c.rate), oracle({left}, c.rate), 0.02);
    EXPECT_NEAR(measure({left, right}, c.rate), oracle({left, right}, c.rate), 0.02);
  }
  const std::vector<float> hiss = noise(0.2, 2.0, 7);
  EXPECT_NEAR(measure({hiss}), oracle({hiss}, kRate), 0.02);
}

TEST(LoudnessTest, NothingToMeasureGivesMinus70) {
  // About 19152 samples at 48 kHz, just under the 19200 that one 400 ms gating block needs.
  const std::vector<float> short_tone = sine(1000.0, 1.0, 0.399);
  const std::vector<float> silence(kRate * 2, 0.0f);
  // Long and loud enough to measure at 48 kHz, so in the rate cases only the rate can cause the
  // fallback.
  const std::vector<float> tone = sine(1000.0, 1.0, 1.0);
  struct Case {
    const char* name;
    std::vector<std::vector<float>> channels;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {"shorter than a block", {short_tone}, kRate},
      {"silence", {silence}, kRate},
      {"silent pair", {silence, silence}, kRate},
      {"no channels", {}, kRate},
      {"rate 0", {tone}, 0},
      {"rate too low to weight", {tone}, 3000},
      {"empty channel in a pair", {tone, {}}, kRate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared exactly, because the result is a fixed constant and not a computed level that
    // happens to land near it.
    EXPECT_EQ(measure(c.channels, c.rate), kNoLoudnessLufs);
  }
}

TEST(LoudnessTest, PairOfUnequalLengthsIsMeasuredOverTheShorter) {
  const std::vector<float> tone = sine(1000.0, 0.5, 2.0);
  std::vector<float> longer = tone;
  // The tail is twice the tone's amplitude and longer than it, so counting even part of it would
  // raise the result visibly. Both argument orders are tried below, since the shorter channel may
  // come first or second.
  const std::vector<float> loud_tail = sine(1000.0, 1.0, 3.0);
  longer.insert(longer.end(), loud_tail.begin(), loud_tail.end());
  EXPECT_DOUBLE_EQ(measure({tone, longer}), measure({tone, tone}));
  EXPECT_DOUBLE_EQ(measure({longer, tone}), measure({tone, tone}));
}

TEST(LoudnessTest, OutputChannelsParse) {
  struct Case {
    std::string text;
    std::optional<OutputChannelMode> want;
  };
  // Case is ignored and surrounding whitespace is dropped, including the UTF-8 no-break and
  // ideographic spaces. Whitespace inside the word is kept, so "st ereo" fails, and text that is
  // blank after trimming gives no mode.
  const Case cases[] = {
      {"mono", OutputChannelMode::Mono},
      {"MONO", OutputChannelMode::Mono},
      {"  Stereo \t\n", OutputChannelMode::Stereo},
      {"\xC2\xA0stereo\xE3\x80\x80", OutputChannelMode::Stereo},
      {"mono please", std::nullopt},
      {"2", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"st ereo", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_output_channels(c.text), c.want);
  }
}

}  // namespace
}  // namespace kivo::dsp::loudness_test
