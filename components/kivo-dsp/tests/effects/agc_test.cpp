#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "effects/signals.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::dsp::agc_test {
namespace {

using base::json::Value;

// A square wave of the given amplitude: its RMS over any window equals the amplitude.
std::vector<float> square(std::size_t length, float amplitude) {
  std::vector<float> samples(length);
  for (std::size_t n = 0; n < length; ++n) samples[n] = (n / 48) % 2 == 0 ? amplitude : -amplitude;
  return samples;
}

// The square wave spoken: 400 ms of it, then 100 ms of silence, over and over, ending on sound.
std::vector<float> spoken_square(std::size_t length, float amplitude) {
  std::vector<float> samples = square(length, amplitude);
  for (std::size_t n = 0; n < length; ++n) {
    if ((length - 1 - n) % 24000 >= 19200) samples[n] = 0.0f;
  }
  return samples;
}

// Runs the block and returns the gain the AGC applied to each sample.
std::vector<float> gains(Effect& agc, const std::vector<float>& input, std::uint32_t rate = 48000) {
  std::vector<float> block = input;
  agc.process(block, rate);
  for (std::size_t n = 0; n < block.size(); ++n) block[n] /= input[n];
  return block;
}

TEST(AgcTest, SettlesOnTheGainThatPutsTheVoiceLevelOnTarget) {
  // Spoken: a steady signal with no pause in it is the noise floor, which a boost does not follow.
  const struct {
    const char* name;
    float level;
    float want_gain;
  } cases[] = {
      {"-20 dBFS rises to the -14 dB target", 0.1f, 1.99526f},
      {"-6 dBFS falls to the target", 0.5f, 0.39905f},
      {"-34 dBFS rises by 20 dB", 0.02f, 9.97631f},
      {"far above target: at most 24 dB of cut", 4.0f, 1.0f / 15.8489f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agc = create_effect("agc");
    const std::vector<float> applied = gains(*agc, spoken_square(10 * 48000, c.level));
    // One-pole smoothing in single precision stalls within a few 1e-4 of its target.
    EXPECT_NEAR(applied.back(), c.want_gain, c.want_gain * 2e-3f);
  }
}

TEST(AgcTest, ANewOrResetInstanceGivesASteadyToneOneGainFromItsFirstPeriodOn) {
  // A young window holds a few whole periods of a tone and a part of one, and its mean swings
  // with that part: a gain that followed it would cut the tone deeper than it settles for the
  // first milliseconds and then ripple with it. A 440 Hz tone at -9 dBFS (5 dB over the target),
  // met at five points of its period by a new instance and by a reset one, gets within 0.05 dB
  // of the gain it settles on from 2 ms on (past its first whole period).
  constexpr std::size_t kRate = 48000;
  for (const bool reset : {false, true}) {
    for (const std::size_t phase : {0, 13, 27, 61, 90}) {
      SCOPED_TRACE(::testing::Message() << (reset ? "reset" : "new") << ", " << phase << " samples into a period");
      auto agc = create_effect("agc");
      if (reset) {
        gains(*agc, spoken_square(kRate, 0.05f));
        agc->reset();
      }
      const std::vector<float> tone = testing::sine(phase + 2 * kRate, 0.5f, 440.0f, kRate);
      const std::vector<float> input(tone.begin() + static_cast<std::ptrdiff_t>(phase), tone.end());
      const std::vector<float> applied = gains(*agc, input);
      // At the last peak, 2 s on.
      const auto last_period = std::span<const float>(input).last(110);
      const auto at_peak = std::ranges::max_element(last_period, {}, [](float x) { return std::fabs(x); });
      const float settled = applied[input.size() - 110 + static_cast<std::size_t>(at_peak - last_period.begin())];
      double worst_db = 0.0;
      std::size_t worst_at = 0;
      for (std::size_t n = 2 * kRate / 1000; n < 50 * kRate / 1000; ++n) {
        if (std::fabs(input[n]) < 0.1f) continue;  // the ratio is coarse near a zero crossing
        const double off_db = 20.0 * std::log10(applied[n] / settled);
        if (std::fabs(off_db) > std::fabs(worst_db)) {
          worst_db = off_db;
          worst_at = n;
        }
      }
      EXPECT_LT(std::fabs(worst_db), 0.05) << worst_db << " dB at " << worst_at << " samples";
    }
  }
}

TEST(AgcTest, GainIsHeldOverNoiseAndOverLevelsTheFullBoostCannotBringToTarget) {
  const struct {
    const char* name;
    std::vector<float> input;
  } cases[] = {
      {"spoken, below target_db - max_gain_db", spoken_square(10 * 48000, 0.01f)},
      {"noise at -40 dBFS", testing::seeded_noise(10 * 48000, 0.0173f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agc = create_effect("agc");
    const std::vector<float> applied = gains(*agc, c.input);
    float most = 0.0f;
    for (std::size_t n = 0; n < applied.size(); ++n) {
      if (c.input[n] != 0.0f) most = std::max(most, applied[n]);
    }
    EXPECT_LE(most, 1.0f);
  }
}

TEST(AgcTest, AttackTimeBringsLoudPassagesDownAndReleaseTimeQuietOnesUp) {
  // Settled on one level, the signal pauses for 50 ms and comes back at another; 400 ms later
  // (the 300 ms window has filled) the response time that applies decides how close the gain is
  // to its new value.
  const struct {
    const char* name;
    float settled_level;
    float new_level;
    const char* time_key;
    float want_gain;
  } cases[] = {
      {"louder: attack", 0.1f, 1.0f, "attack_ms", 0.19953f},
      {"quieter: release", 1.0f, 0.1f, "release_ms", 1.99526f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> last_gain;
    for (const float time_ms : {10.0f, 500.0f}) {
      auto agc = create_effect("agc");
      gains(*agc, square(10 * 48000, c.settled_level));
      std::vector<float> pause = testing::constant(100 * 48, 0.0f);
      agc->process(pause, 48000);
      ASSERT_TRUE(agc->set_params(Value{{c.time_key, time_ms}}).has_value());
      last_gain.push_back(gains(*agc, square(400 * 48, c.new_level)).back());
    }
    EXPECT_NEAR(last_gain[0], c.want_gain, c.want_gain * 0.02f);
    EXPECT_GT(std::fabs(last_gain[1] - c.want_gain), c.want_gain * 0.2f);
  }
}

TEST(AgcTest, GainIsHeldWhileTheLevelIsAtOrBelowTheGate) {
  auto agc = create_effect("agc");
  for (const float g : gains(*agc, square(48000, 0.001f))) ASSERT_EQ(g, 1.0f);

  gains(*agc, square(48000, 0.1f));
  std::vector<float> silence = testing::constant(48000, 0.0f);
  agc->process(silence, 48000);
  const std::vector<float> held = gains(*agc, square(48000, 0.001f));
  EXPECT_GT(held.front(), 1.2f);
  for (const float g : held) ASSERT_EQ(g, held.front());
}

TEST(AgcTest, NewRateRestartsAsIfFresh) {
  auto agc = create_effect("agc");
  gains(*agc, square(48000, 0.5f));
  const std::vector<float> restarted = gains(*agc, square(4410, 0.1f), 44100);
  auto fresh = create_effect("agc");
  EXPECT_EQ(restarted, gains(*fresh, square(4410, 0.1f), 44100));
}

TEST(AgcTest, ParamsApplyFromTheNextBlockAndKeepTheGain) {
  auto agc = create_effect("agc");
  const std::vector<float> before = gains(*agc, square(48000, 0.1f));
  ASSERT_TRUE(agc->set_params(Value{{"target_db", -20}}).has_value());
  const std::vector<float> after = gains(*agc, square(10 * 48000, 0.1f));
  // Continues from where it was, then falls toward unity gain (-20 dBFS is on the new target).
  EXPECT_NEAR(after.front(), before.back(), 1e-3f);
  EXPECT_NEAR(after.back(), 1.0f, 1e-3f);
}

}  // namespace
}  // namespace kivo::dsp::agc_test
