/*
 * Runs synthetic signals through a spectral pitch and formant shifter and measures the result by
 * dominant frequency, spectral centroid or direct comparison with the input. The helper make
 * builds a shifter and run feeds it in chunks of at most 256 samples, the most that process
 * accepts. The shifter carries state from chunk to chunk, so each measured case gets its own
 * instance. Pitch and centroid readings of the output skip its first two latencies, where the
 * signal has not settled.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <numbers>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "effects/frequency_measure.h"
#include "effects/signals.h"
#include "fft/complex_fft.h"
#include "pitch/stft_shifter.h"
#include "support/alloc_counter.h"

namespace kivo::dsp::stft_shifter_test {
namespace {

using testing::dominant_frequency_hz;
constexpr std::uint32_t kRate = 48000;

// Cases fill this by position, so the member order matters: {5.0f, 0.0f, true} means five
// semitones up, formants unshifted and preserved.
struct Shift {
  float semitones = 0.0f;
  float formant_semitones = 0.0f;
  bool preserve_formants = true;
};

// Chunks 1000 samples as 256, 256, 256 and 232. The output is only as long as the input, so the
// last latency() samples of the signal never come out. The shifter is not reset here: a second run
// on the same instance continues from the first.
std::vector<float> run(SpectralShifter& shifter, const std::vector<float>& input, Shift shift) {
  std::vector<float> output(input.size());
  for (std::size_t start = 0; start < input.size(); start += 256) {
    const std::size_t n = std::min<std::size_t>(256, input.size() - start);
    EXPECT_TRUE(shifter.process(std::span(input).subspan(start, n), std::span(output).subspan(start, n),
                                shift.semitones, shift.formant_semitones, shift.preserve_formants));
  }
  return output;
}

// ASSERT macros need a function returning void, so a failed creation is only recorded here and the
// null pointer still reaches the caller.
std::unique_ptr<SpectralShifter> make(std::uint32_t rate = kRate, float window_ms = 80.0f) {
  auto shifter = SpectralShifter::create(rate, window_ms);
  EXPECT_NE(shifter, nullptr);
  return shifter;
}

// A vowel-like test signal: a 150 Hz pulse train through one resonance at `formant_hz`.
std::vector<float> vowel(std::size_t length, double formant_hz) {
  // The two poles lie at radius r and angle w; r below 1 makes each pulse's ringing die away. Over
  // the 320 samples between pulses it falls to 0.98^320, about 0.2%, so the pulses hardly overlap.
  const double r = 0.98;
  const double w = 2.0 * std::numbers::pi * formant_hz / kRate;
  const double a1 = -2.0 * r * std::cos(w);
  const double a2 = r * r;
  std::vector<float> samples(length);
  double y1 = 0.0;
  double y2 = 0.0;
  for (std::size_t n = 0; n < length; ++n) {
    const double x = n % 320 == 0 ? 0.1 : 0.0;
    const double y = x - a1 * y1 - a2 * y2;
    y2 = y1;
    y1 = y;
    samples[n] = static_cast<float>(y);
  }
  return samples;
}

// Power-weighted mean frequency in Hz over 1024-point Hann frames from `from` on.
double spectral_centroid_hz(const std::vector<float>& samples, std::size_t from) {
  ComplexFft fft(1024);
  std::vector<std::complex<float>> frame(1024);
  double weighted = 0.0;
  double total = 0.0;
  // Frames overlap by half and a tail shorter than 1024 samples is dropped. If no full frame fits
  // after `from`, or the signal is silent, total stays 0 and the result is NaN.
  for (std::size_t start = from; start + 1024 <= samples.size(); start += 512) {
    for (std::size_t n = 0; n < 1024; ++n) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / 1024.0);
      frame[n] = static_cast<float>(samples[start + n] * w);
    }
    fft.forward(frame);
    // Bin 0 is left out, and the bins above 512 only mirror these for a real signal. Bin 10 stands
    // for 10 x 48000 / 1024 = 468.75 Hz.
    for (std::size_t k = 1; k < 512; ++k) {
      weighted += std::norm(frame[k]) * static_cast<double>(k) * kRate / 1024.0;
      total += std::norm(frame[k]);
    }
  }
  return weighted / total;
}

// The block is the window in samples and the interval a quarter of it, rounded down: 44100 Hz x 50
// ms gives 2205, and 2205 / 4 = 551.25 gives 551.
TEST(SpectralShifterTest, LaysOutBlockAndIntervalFromRateAndWindow) {
  const struct {
    std::uint32_t rate;
    float window_ms;
    std::size_t block;
    std::size_t interval;
  } cases[] = {
      {8000, 20.0f, 160, 40}, {192000, 120.0f, 23040, 5760}, {48000, 80.0f, 3840, 960}, {44100, 50.0f, 2205, 551},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.window_ms << " ms");
    const auto shifter = make(c.rate, c.window_ms);
    ASSERT_NE(shifter, nullptr);
    EXPECT_EQ(shifter->block_samples(), c.block);
    EXPECT_EQ(shifter->interval_samples(), c.interval);
    EXPECT_EQ(shifter->latency(), c.block);
    EXPECT_EQ(shifter->sample_rate(), c.rate);
  }
  // 0.1 ms at 8000 Hz is 0.8 of a sample, too short a window for a shifter.
  EXPECT_EQ(SpectralShifter::create(8000, 0.1f), nullptr);
}

TEST(SpectralShifterTest, NoShiftDelaysTheInputByTheLatency) {
  for (const bool preserve : {true, false}) {
    SCOPED_TRACE(preserve);
    const auto shifter = make(kRate, 30.0f);
    const std::size_t latency = shifter->latency();
    const std::vector<float> input = testing::seeded_noise(12000, 0.5f);
    const std::vector<float> output = run(*shifter, input, {0.0f, 0.0f, preserve});
    // With a 30 ms window the latency is 1440 samples. Up to there the output must be exactly
    // zero; after that only rounding from the transforms is tolerated.
    for (std::size_t n = 0; n < latency; ++n) ASSERT_EQ(output[n], 0.0f) << n;
    for (std::size_t n = latency; n < output.size(); ++n) ASSERT_NEAR(output[n], input[n - latency], 1e-5f) << n;
  }
}

// The wanted pitch is 220 Hz x 2^(semitones / 12): 7 semitones up gives 329.63 Hz and 5 down gives
// 164.81 Hz.
TEST(SpectralShifterTest, MovesASineByTheTransposition) {
  const struct {
    float semitones;
    bool preserve_formants;
    double want_hz;
    double tolerance_hz;
  } cases[] = {
      {12.0f, true, 440.0, 2.0},   {-12.0f, true, 110.0, 1.0},      {12.0f, false, 440.0, 2.0},
      {-12.0f, false, 110.0, 1.0}, {7.0f, true, 329.63, 2.0},       {-5.0f, true, 164.81, 1.0},
      {7.0f, false, 329.63, 2.0},  {-5.0f, false, 164.81, 1.0},
  };
  const std::vector<float> input = testing::sine(3 * kRate, 0.5f, 220.0f, kRate);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.semitones << " st, preserve " << c.preserve_formants);
    const auto shifter = make();
    const std::vector<float> output = run(*shifter, input, {c.semitones, 0.0f, c.preserve_formants});
    const auto settled = std::span(output).subspan(2 * shifter->latency());
    EXPECT_NEAR(dominant_frequency_hz(settled, kRate), c.want_hz, c.tolerance_hz);
    // Kept formants hold a pure tone's level to the envelope at its old place, so only a tone
    // whose envelope moves along keeps its level.
    if (c.preserve_formants) continue;
    // A sine with a peak of 0.5 has an RMS of about 0.354, so the level must lie between about
    // 0.177 and 0.707.
    double power = 0.0;
    for (const float sample : settled) power += static_cast<double>(sample) * sample;
    const double rms = std::sqrt(power / static_cast<double>(settled.size()));
    EXPECT_GT(rms, 0.5 / std::sqrt(2.0) * 0.5);  // within 6 dB of the input level
    EXPECT_LT(rms, 0.5 / std::sqrt(2.0) * 2.0);
  }
}

TEST(SpectralShifterTest, KeepsOrMovesTheSpectralEnvelopeOfAVowel) {
  // The input's spectral centroid stays within 12% while formants are preserved, and follows the
  // formant factor (or the transposition when formants move with the pitch) within 12%.
  const std::vector<float> input = vowel(3 * kRate, 1000.0);
  const double input_centroid = spectral_centroid_hz(input, 0);
  const struct {
    const char* name;
    Shift shift;
    double want_ratio;
  } cases[] = {
      {"pitch up, formants kept", {5.0f, 0.0f, true}, 1.0},
      {"pitch down, formants kept", {-5.0f, 0.0f, true}, 1.0},
      {"pitch up, formants moved along", {5.0f, 0.0f, false}, std::exp2(5.0 / 12.0)},
      {"formants alone up", {0.0f, 4.0f, true}, std::exp2(4.0 / 12.0)},
      {"pitch up, formants down to stay", {4.0f, -4.0f, false}, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shifter = make();
    const std::vector<float> output = run(*shifter, input, c.shift);
    // Five semitones up with moving formants wants 1.335 with a margin of 0.16, which cannot be
    // mistaken for kept formants at 1.0 with a margin of 0.12. In the last case the pitch carries
    // the envelope up by 1.26 and the formant shift brings it back.
    const double ratio = spectral_centroid_hz(output, 2 * shifter->latency()) / input_centroid;
    EXPECT_NEAR(ratio, c.want_ratio, 0.12 * c.want_ratio);
  }
}

TEST(SpectralShifterTest, ResetRepeatsAFreshRun) {
  const std::vector<float> input = testing::seeded_noise(9000, 0.5f);
  const auto fresh = make();
  const std::vector<float> want = run(*fresh, input, {3.0f, 1.0f, true});
  const auto reused = make();
  // The 7000 samples end partway through an interval, with other noise and another shift, so
  // anything reset left behind would break the exact equality below.
  run(*reused, testing::seeded_noise(7000, 0.5f, 3), {-7.0f, 0.0f, false});
  EXPECT_TRUE(reused->reset());
  EXPECT_EQ(run(*reused, input, {3.0f, 1.0f, true}), want);
}

TEST(SpectralShifterTest, RefusesChunksBeyond256AndMismatchedOutputs) {
  const auto shifter = make();
  std::vector<float> input(257, 0.1f);
  std::vector<float> output(257, 7.0f);
  EXPECT_FALSE(shifter->process(input, output, 1.0f, 0.0f, true));
  EXPECT_FALSE(shifter->process(std::span(input).first(10), std::span(output).first(9), 1.0f, 0.0f, true));
  // Neither refused call may have written to the output, which still holds its fill value.
  EXPECT_EQ(output[0], 7.0f);
  EXPECT_TRUE(shifter->process(std::span(input).first(0), std::span(output).first(0), 1.0f, 0.0f, true));
}

TEST(SpectralShifterTest, ProcessingAllocatesNothing) {
  const auto shifter = make();
  const std::vector<float> input = testing::seeded_noise(256, 0.5f);
  std::vector<float> output(256);
  // The shifter and both vectors exist before the counter, so their own allocations stay out of
  // the count. The 40 chunks make 10240 samples, more than two blocks of 3840, and alternate
  // between both formant modes.
  testing::AllocationCounter counter;
  for (int block = 0; block < 40; ++block) shifter->process(input, output, 5.0f, -2.0f, block % 2 == 0);
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
}  // namespace kivo::dsp::stft_shifter_test
