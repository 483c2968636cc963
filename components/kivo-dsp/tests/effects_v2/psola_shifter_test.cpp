#include "pitch/psola_shifter.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "effects_v2/pitch_measure.h"

namespace kivo::dsp::psola_shifter_test {
namespace {

constexpr float kRate = 48000.0f;

struct Shifted {
  std::vector<float> wet;
  std::vector<float> dry;
};

Shifted shift(PsolaShifter& shifter, const std::vector<float>& input, const PsolaControl& control) {
  Shifted out;
  for (float x : input) {
    const PsolaOutput step = shifter.process_sample(x, control);
    out.wet.push_back(step.wet);
    out.dry.push_back(step.dry);
  }
  return out;
}

Shifted shift(const std::vector<float>& input, const PsolaControl& control) {
  PsolaShifter shifter;
  return shift(shifter, input, control);
}

TEST(PsolaShifter, LatencyAndBufferSpanFollowTheRate) {
  struct Case {
    float rate;
    std::uint32_t latency;
    std::size_t span;
  };
  PsolaShifter shifter;
  // The span never narrows once a rate needed more.
  const Case cases[] = {{48000.0f, 965, 8192}, {44100.0f, 887, 8192}, {96000.0f, 1925, 8192},
                        {192000.0f, 3845, 16384}, {48000.0f, 965, 16384}, {8000.0f, 165, 16384}};
  for (const Case& c : cases) {
    shifter.set_rate(c.rate);
    EXPECT_EQ(shifter.latency(), c.latency) << c.rate;
    EXPECT_EQ(shifter.span(), c.span) << c.rate;
  }
}

TEST(PsolaShifter, DryIsTheInputDelayedByTheLatency) {
  const std::vector<float> input = testing::seeded_noise(3000, 0.3f);
  const Shifted out = shift(input, {});
  for (std::size_t n = 0; n < 965; ++n) ASSERT_EQ(out.dry[n], 0.0f) << n;
  for (std::size_t n = 965; n < input.size(); ++n) ASSERT_EQ(out.dry[n], input[n - 965]) << n;
}

TEST(PsolaShifter, SilenceStaysSilentAndNonFiniteSamplesCountAsZero) {
  const Shifted silent = shift(std::vector<float>(4000, 0.0f), {.ratio = 1.5f});
  for (std::size_t n = 0; n < silent.wet.size(); ++n) ASSERT_EQ(silent.wet[n], 0.0f) << n;

  std::vector<float> clean = testing::sine(6000, 0.4f, 180.0f, kRate);
  std::vector<float> poisoned = clean;
  clean[2000] = clean[2001] = clean[2002] = 0.0f;
  poisoned[2000] = std::numeric_limits<float>::quiet_NaN();
  poisoned[2001] = std::numeric_limits<float>::infinity();
  poisoned[2002] = -std::numeric_limits<float>::infinity();
  const Shifted a = shift(clean, {.ratio = 1.3f});
  const Shifted b = shift(poisoned, {.ratio = 1.3f});
  EXPECT_EQ(a.wet, b.wet);
  EXPECT_EQ(a.dry, b.dry);
}

TEST(PsolaShifter, ControlsActAtTheirLimitsBeyondThem) {
  const std::vector<float> voice = testing::sine(9600, 0.4f, 150.0f, kRate);
  struct Case {
    PsolaControl beyond;
    PsolaControl limit;
  };
  const Case cases[] = {
      {{.ratio = 8.0f}, {.ratio = 4.0f}},
      {{.ratio = 0.01f}, {.ratio = 0.25f}},
      {{.formant_ratio = 0.1f}, {.formant_ratio = 0.5f}},
      {{.formant_ratio = 9.0f}, {.formant_ratio = 2.0f}},
      {{.target_hz = 2000.0f}, {.target_hz = 1500.0f}},
      {{.target_hz = 10.0f}, {.target_hz = 30.0f}},
      {{.ratio = 1.5f, .target_hz = 0.0f}, {.ratio = 1.5f, .target_hz = -3.0f}},
      {{.transient_preserve = 4.0f}, {.transient_preserve = 1.0f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shift(voice, c.beyond).wet, shift(voice, c.limit).wet)
        << c.beyond.ratio << " " << c.beyond.formant_ratio << " " << c.beyond.target_hz;
  }
}

TEST(PsolaShifter, LocksOnAToneAndMovesItsPitch) {
  const std::vector<float> voice = testing::harmonic_tone(48000, 0.4f, 150.0f, kRate);
  struct Case {
    PsolaControl control;
    float want_hz;
  };
  const Case cases[] = {{{.ratio = 1.0f}, 150.0f}, {{.ratio = 2.0f}, 300.0f}, {{.ratio = 0.75f}, 112.5f},
                        {{.target_hz = 220.0f}, 220.0f}};
  for (const Case& c : cases) {
    PsolaShifter shifter;
    const Shifted out = shift(shifter, voice, c.control);
    EXPECT_TRUE(shifter.locked());
    const std::span<const float> tail(out.wet.data() + 24000, 24000);
    EXPECT_NEAR(testing::tracked_hz(tail, kRate), c.want_hz, c.want_hz * 0.01f) << c.want_hz;
  }
  // Unshifted, the wet signal follows the dry one closely once locked.
  const Shifted same = shift(voice, {});
  EXPECT_LT(testing::rms_between(std::vector<float>(same.wet.begin() + 24000, same.wet.end()), 0, 24000) /
                testing::rms_between(std::vector<float>(same.dry.begin() + 24000, same.dry.end()), 0, 24000),
            1.1f);
  double error = 0.0;
  double energy = 0.0;
  for (std::size_t n = 24000; n < same.wet.size(); ++n) {
    error += (same.wet[n] - same.dry[n]) * (same.wet[n] - same.dry[n]);
    energy += same.dry[n] * same.dry[n];
  }
  EXPECT_LT(error / energy, 0.05);
}

TEST(PsolaShifter, ClickInAnUnvoicedPassageFadesToDry) {
  constexpr std::ptrdiff_t kClick = 6000;
  std::vector<float> input = testing::seeded_noise(16000, 0.0003f);
  input[kClick] = 0.5f;
  input[kClick + 1440] = 0.5f;  // 30 ms later: inside the 40 ms hold-off, not an onset
  // Formant scaling makes the fallback grains differ from the dry signal, so the weight w of the
  // dry signal can be read back: guarded = w x dry + (1 - w) x plain.
  const Shifted plain = shift(input, {.formant_ratio = 2.0f, .transient_preserve = 0.0f});
  const Shifted guarded = shift(input, {.formant_ratio = 2.0f, .transient_preserve = 1.0f});
  // The onset is detected with the click's sample; output index i carries input i - 965, and the
  // weights are laid out from the input sample after the click (j = 0).
  const auto at = [&](std::ptrdiff_t j) { return static_cast<std::size_t>(965 + kClick + 1 + j); };
  struct Case {
    std::ptrdiff_t j;
    float want;
  };
  // 1 ms (48 samples) in, 8 ms (384) fully dry, 12 ms (576) back out.
  const Case cases[] = {{-60, 0.0f}, {-24, 0.5f}, {-12, 0.75f}, {0, 1.0f}, {200, 1.0f}, {383, 1.0f},
                        {384 + 144, 0.75f}, {384 + 288, 0.5f}, {384 + 576 + 20, 0.0f}, {1440 + 100, 0.0f}};
  std::size_t measured = 0;
  for (const Case& c : cases) {
    const std::size_t n = at(c.j);
    const float span = plain.dry[n] - plain.wet[n];
    if (std::fabs(span) < 1e-5f) continue;  // the weight cannot be read where both agree
    ++measured;
    EXPECT_NEAR((guarded.wet[n] - plain.wet[n]) / span, c.want, 0.02f) << "at " << c.j;
  }
  EXPECT_GE(measured, 8u);
  for (std::ptrdiff_t j = 0; j < 384; ++j) ASSERT_EQ(guarded.wet[at(j)], guarded.dry[at(j)]) << j;
  // The second click left no weight behind.
  for (std::ptrdiff_t j = 1440; j < 1440 + 384; ++j) ASSERT_EQ(guarded.wet[at(j)], plain.wet[at(j)]) << j;
}

TEST(PsolaShifter, ClickWhileLockedOnlyRestartsTheMarkChain) {
  std::vector<float> input = testing::harmonic_tone(24000, 0.4f, 150.0f, kRate);
  input[15000] += 0.9f;
  PsolaShifter plain_shifter;
  PsolaShifter guarded_shifter;
  const Shifted plain = shift(plain_shifter, input, {.ratio = 1.2f, .transient_preserve = 0.0f});
  const Shifted guarded = shift(guarded_shifter, input, {.ratio = 1.2f, .transient_preserve = 1.0f});
  EXPECT_TRUE(guarded_shifter.locked());
  // The tone's own start is an onset before the engine has locked; from 40 ms after its fade on,
  // the runs agree although the click arrives.
  for (std::size_t n = 4000; n < input.size(); ++n) ASSERT_EQ(plain.wet[n], guarded.wet[n]) << n;
}

}  // namespace
}  // namespace kivo::dsp::psola_shifter_test
