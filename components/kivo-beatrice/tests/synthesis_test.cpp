/*
 * Drives synthesize_frames with four hand-made frames per call and looks at the samples it
 * releases. Frames builds valid inputs, synth() runs one call and returns its output, and peaks()
 * finds the pulses. Pulse phase, tails and held-back samples live in SynthState, so the number and
 * order of calls on one state decide what a test sees.
 */
#include "synthesis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::beatrice::synthesis_test {
namespace {

constexpr std::size_t kFrames = 4;

// Four frames with a flat, zero-phase response, the given pitch and noise gain, an identity
// post-filter and a window of ones.
struct Frames {
  // The arrays are stored row by row with one value per frame in each row, so element (row, frame)
  // sits at row * kFrames + frame. That is why the first kFrames values of post_filter are tap 0.
  std::vector<float> ir = std::vector<float>(kIrRows * kFrames, 0.0f);
  std::vector<float> aperiodicity = std::vector<float>(kAperiodicityRows * kFrames, 0.0f);
  std::vector<float> post_filter = std::vector<float>(kPostFilterRows * kFrames, 0.0f);
  std::vector<float> pitch = std::vector<float>(kFrames, 0.0f);
  std::vector<float> window = std::vector<float>(kIrWindowLength, 1.0f);

  explicit Frames(float hz, float noise_gain = 0.0f) {
    std::fill(pitch.begin(), pitch.end(), hz);
    std::fill(aperiodicity.begin(), aperiodicity.end(), noise_gain);
    for (std::size_t k = 0; k < kFrames; ++k) post_filter[k] = 1.0f;  // tap 0 of every frame
  }
};

std::vector<float> synth(SynthState& state, const Frames& f) {
  std::vector<float> out;
  auto done = synthesize_frames(state, f.ir, f.aperiodicity, f.post_filter, f.pitch, f.window, kFrames, out);
  EXPECT_TRUE(done.has_value()) << done.error().message;
  return out;
}

bool all_zero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

bool all_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// Samples that stand out as pulse peaks: above half the largest magnitude and the largest in +-60.
std::vector<std::size_t> peaks(const std::vector<float>& v) {
  float top = 0.0f;
  for (float x : v) top = std::max(top, std::abs(x));
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::abs(v[i]) < 0.5f * top) continue;
    bool largest = true;
    // The index is unsigned, so the lower bound is clamped before the subtraction could wrap below
    // 0.
    for (std::size_t j = i > 60 ? i - 60 : 0; j < std::min(v.size(), i + 61); ++j) {
      if (std::abs(v[j]) > std::abs(v[i])) largest = false;
    }
    if (largest && (at.empty() || i - at.back() > 60)) at.push_back(i);
  }
  return at;
}

TEST(SynthesisTest, ShapeErrorsComeFirstAndChangeNothing) {
  struct Case {
    const char* name;
    std::size_t ir, aperiodicity, post_filter, pitch, window;
    const char* message;
  };
  // Each row makes one array a single element too short. For four frames the right sizes are 512 *
  // 4 = 2048, 240 * 4 = 960, 512 * 4 = 2048, 4, and 512 for the window, which does not depend on
  // the frame count.
  const Case cases[] = {
      {"ir", 2047, 960, 2048, 4, 512, "invalid IR shape"},
      {"aperiodicity", 2048, 959, 2048, 4, 512, "invalid aperiodicity shape"},
      {"post-filter", 2048, 960, 2047, 4, 512, "invalid post-filter shape"},
      {"pitch", 2048, 960, 2048, 3, 512, "invalid pitch shape"},
      {"window", 2048, 960, 2048, 4, 511, "invalid IR window shape"},
  };
  // The noise gain is not zero, so the comparison with `expected` would also notice a failed call
  // that had used up noise.
  const Frames good(100.0f, 0.5f);
  SynthState reference;
  const auto expected = synth(reference, good);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SynthState state;
    std::vector<float> out;
    const std::vector<float> ir(c.ir), ap(c.aperiodicity), pf(c.post_filter), pitch(c.pitch), window(c.window);
    auto done = synthesize_frames(state, ir, ap, pf, pitch, window, kFrames, out);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, c.message);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(synth(state, good), expected);  // as if the failed call never happened
  }
}

TEST(SynthesisTest, TheFirstCallReleasesAllButTheNewest120SamplesAndLaterCallsEverything) {
  SynthState state;
  const Frames f(100.0f, 0.3f);
  // Four frames make 4 * 240 = 960 samples, of which the first call holds back 120. After three
  // calls 2880 samples have been made, 840 + 960 + 960 = 2760 released, and 120 are still queued.
  EXPECT_EQ(synth(state, f).size(), 840u);
  EXPECT_EQ(synth(state, f).size(), 960u);
  EXPECT_EQ(synth(state, f).size(), 960u);
  EXPECT_EQ(state.output_queue.size(), kHeldBackSamples);
}

TEST(SynthesisTest, FreshStatesFedTheSameFramesAgreeBitForBit) {
  SynthState a;
  SynthState b;
  // With a noise gain of 0.4 the outputs agree only if the noise follows from the state alone and
  // not from a generator shared between states.
  for (float hz : {0.0f, 130.0f, 210.0f}) {
    const Frames f(hz, 0.4f);
    EXPECT_EQ(synth(a, f), synth(b, f));
  }
}

TEST(SynthesisTest, NoPitchAndNoNoiseGainGiveSilenceAfterThePulseTailRunsOut) {
  SynthState state;
  // A zero pitch combined with zero noise gains leaves nothing to sound, so a fresh state has to
  // give exact zeros.
  EXPECT_TRUE(all_zero(synth(state, Frames(0.0f))));  // never a pulse, zero noise gains
  EXPECT_FALSE(all_zero(synth(state, Frames(100.0f))));
  synth(state, Frames(0.0f));                           // only the previous call's tails
  synth(state, Frames(0.0f));                           // the queue's last 120 samples drain
  EXPECT_TRUE(all_zero(synth(state, Frames(0.0f))));
}

TEST(SynthesisTest, A100HzPitchGivesAPulseEvery240SamplesAcrossCalls) {
  SynthState state;
  std::vector<float> all;
  for (int call = 0; call < 4; ++call) {
    const auto out = synth(state, Frames(100.0f));
    all.insert(all.end(), out.begin(), out.end());
  }
  const auto at = peaks(all);
  // The four calls release 840 + 3 * 960 = 3720 samples, or 15.5 periods of 24000 / 100 = 240
  // samples. Fourteen leaves room for a pulse lost at the ends.
  ASSERT_GE(at.size(), 14u);
  for (std::size_t i = 1; i < at.size(); ++i) {
    // One sample of slack covers pulses that fall between two sample positions. The distances also
    // span the joins between calls, so a phase that restarted with each call would show up here.
    EXPECT_NEAR(static_cast<double>(at[i] - at[i - 1]), 240.0, 1.0) << "pulse " << i;
  }
}

// One frame of a bad pitch, a response that overflows, or non-finite noise gains used to poison
// the phase or the tails for good; the calls after them go on as from finite frames.
TEST(SynthesisTest, NonFiniteOrNegativeFramesDoNotPoisonLaterCalls) {
  struct Case {
    const char* name;
    float hz;
    float ir_value;
    float noise_gain;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"NaN pitch", nan, 0.0f, 0.0f},
      {"infinite pitch", inf, 0.0f, 0.0f},
      {"negative pitch", -100.0f, 0.0f, 0.0f},
      {"overflowing response", 100.0f, 1000.0f, 0.0f},
      {"NaN response", 100.0f, nan, 0.0f},
      {"NaN noise gain", 0.0f, 0.0f, nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SynthState state;
    // A sound call comes first, so the bad frames meet a state that already has a running phase
    // and tails.
    synth(state, Frames(100.0f));
    Frames bad(c.hz, c.noise_gain);
    // Fills the first 257 rows of the response in all four frames; the remaining rows stay 0.
    std::fill(bad.ir.begin(), bad.ir.begin() + 257 * kFrames, c.ir_value);
    synth(state, bad);
    synth(state, Frames(100.0f));  // may still carry what the bad call left in the output queue
    std::vector<float> later;
    for (int call = 0; call < 3; ++call) {
      const auto out = synth(state, Frames(100.0f));
      later.insert(later.end(), out.begin(), out.end());
    }
    EXPECT_TRUE(all_finite(later));
    // Three calls release 2880 samples, which is 12 periods of 240; one pulse may be lost at an
    // end. Finite output alone would not do, since silence is finite as well.
    EXPECT_GE(peaks(later).size(), 11u);
    EXPECT_TRUE(std::isfinite(state.phase));
  }
}

TEST(SynthesisTest, NegativePitchMakesNoPulses) {
  SynthState state;
  EXPECT_TRUE(all_zero(synth(state, Frames(-100.0f))));
}

}  // namespace
}  // namespace kivo::beatrice::synthesis_test
