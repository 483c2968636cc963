/*
 * Feeds impulses, noise, sines and silence to a resonator and checks where its three comb echoes
 * land, how high they are and what its parameters report back. Most tests build the effect through
 * make, drive it with run and read the output as a list of echoes, so an echo's index is a comb
 * delay in samples. State carries over from one run to the next on the same object; the pitch and
 * mix tests depend on that order of calls, and reset is what ends it.
 */
#include "effects/resonator/resonator.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "kivo-base/json.h"

namespace kivo::dsp::resonator_test {
namespace {

using base::json::Value;
using testing::impulse;
using testing::run;

// A failed set_params is reported with EXPECT because ASSERT macros cannot be used in a function
// that returns a value; the test then goes on with the resonator as it is.
std::unique_ptr<Resonator> make(const Value& params) {
  auto resonator = std::make_unique<Resonator>();
  const auto result = resonator->set_params(params);
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return resonator;
}

// With no feedback the wet signal is (x[n - D1] + 0.6 x[n - D2] + 0.35 x[n - D3]) / 1.95, so an
// impulse answers with the three comb delays.
struct Echo {
  // Index from the start of the output. It equals the comb delay because the impulse sits at
  // sample 0.
  std::size_t at;
  float height;
};

// Compares magnitudes, so a negative echo counts too, and keeps the order of time: the shortest
// delay comes first, whichever comb made it. Raise the threshold where leftovers of earlier signal
// or a smear should not count as echoes.
std::vector<Echo> echoes(const std::vector<float>& output, float above = 1e-6f) {
  std::vector<Echo> found;
  for (std::size_t n = 0; n < output.size(); ++n) {
    if (std::fabs(output[n]) > above) found.push_back({n, output[n]});
  }
  return found;
}

// Delays are rate / f, rate / ((2 + detune) f) and rate / ((3 + 2 detune) f), rounded and kept
// within 1 to 4799. At 150 Hz, 48000 / 450 = 106.67 gives 107. At 5 Hz the first two would be 9600
// and 4800, so both end at 4799 and their weights add up in one echo.
TEST(ResonatorTest, CombDelaysFollowTheFundamental) {
  constexpr float kW1 = 1.0f / 1.95f;
  constexpr float kW2 = 0.6f / 1.95f;
  constexpr float kW3 = 0.35f / 1.95f;
  const struct {
    const char* name;
    Value params;
    std::uint32_t rate;
    std::vector<Echo> want;
  } cases[] = {
      {"defaults: 320, 160, 107", Value{{"frequency", 150}, {"feedback", 0}, {"mix", 1}}, 48000,
       {{107, kW3}, {160, kW2}, {320, kW1}}},
      {"5 Hz reaches the line's end", Value{{"frequency", 5}, {"feedback", 0}, {"mix", 1}}, 48000,
       {{3200, kW3}, {4799, kW1 + kW2}}},
      {"0 Hz holds every comb at the end", Value{{"frequency", 0}, {"feedback", 0}, {"mix", 1}}, 48000,
       {{4799, kW1 + kW2 + kW3}}},
      {"negative frequency gives one sample", Value{{"frequency", -100}, {"feedback", 0}, {"mix", 1}}, 48000,
       {{1, kW1 + kW2 + kW3}}},
      {"detune 0.5: 2.5 f and 4 f", Value{{"frequency", 150}, {"feedback", 0}, {"mix", 1}, {"detune", 0.5}}, 48000,
       {{80, kW3}, {128, kW2}, {320, kW1}}},
      {"detune above 0.5 acts as 0.5", Value{{"frequency", 150}, {"feedback", 0}, {"mix", 1}, {"detune", 3}}, 48000,
       {{80, kW3}, {128, kW2}, {320, kW1}}},
      {"negative detune acts as 0", Value{{"frequency", 150}, {"feedback", 0}, {"mix", 1}, {"detune", -1}}, 48000,
       {{107, kW3}, {160, kW2}, {320, kW1}}},
      {"the line is 4800 samples at any rate", Value{{"frequency", 150}, {"feedback", 0}, {"mix", 1}}, 192000,
       {{427, kW3}, {640, kW2}, {1280, kW1}}},
      {"mix blends the dry impulse", Value{{"frequency", 150}, {"feedback", 0}, {"mix", 0.25}}, 48000,
       {{0, 0.75f}, {107, kW3 * 0.25f}, {160, kW2 * 0.25f}, {320, kW1 * 0.25f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resonator = make(c.params);
    // The impulse block must be longer than 4799 samples, or the echo at the end of the line would
    // fall outside the output.
    const std::vector<Echo> got = echoes(run(*resonator, impulse(4900), c.rate));
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].at, c.want[i].at);
      EXPECT_NEAR(got[i].height, c.want[i].height, 1e-6f);
    }
  }
}

TEST(ResonatorTest, FeedbackRepeatsEachCombWithItsLoopGain) {
  // 1000 Hz with detune 0.3: delays 48, 21 and 13, so samples 48 and 96 hold the first comb's
  // echoes and, with damping, only a faint smear of the others. Without damping each echo is
  // feedback times the one before.
  const struct {
    double damping;
    float second_over_first;
  } cases[] = {{0.0, 0.5f}, {0.25, 0.5f * 0.75f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damping);
    auto resonator =
        make(Value{{"frequency", 1000}, {"feedback", 0.5}, {"mix", 1}, {"damping", c.damping}, {"detune", 0.3}});
    const std::vector<float> output = run(*resonator, impulse(100));
    EXPECT_NEAR(output[48], 1.0f / 1.95f, 1e-4f);
    EXPECT_NEAR(output[96], c.second_over_first / 1.95f, 1e-4f);
  }
}

TEST(ResonatorTest, PitchTrackingMovesTheCombsToTheVoice) {
  // Silence, or an impulse, is not voiced: the combs stay on 150 Hz however `frequency` is set.
  auto silent = make(Value{{"frequency", 400}, {"feedback", 0}, {"mix", 1}, {"pitch_track", true}});
  run(*silent, testing::constant(4800, 0.0f));
  // The first echo is the shortest comb, 48000 / (3 * 150) = 107. Had `frequency` been used it
  // would be 48000 / 1200 = 40.
  EXPECT_EQ(echoes(run(*silent, impulse(400)), 0.1f).front().at, 107u);

  // A 220 Hz voice pulls the fundamental to it: delays 218, 109 and 73.
  auto voiced = make(Value{{"frequency", 400}, {"feedback", 0}, {"mix", 1}, {"pitch_track", true}});
  run(*voiced, testing::sine(48000, 0.05f, 220.0f, 48000.0f));
  std::vector<std::size_t> delays;
  // The sine is still in the line when the impulse arrives. Without feedback it adds at most its
  // amplitude of 0.05, because the comb weights sum to 1, so 0.12 lies above that residue and
  // below the weakest echo, 0.179 - 0.05.
  for (const Echo& echo : echoes(run(*voiced, impulse(400)), 0.12f)) delays.push_back(echo.at);
  const std::vector<std::size_t> want{73, 109, 218};
  EXPECT_EQ(delays, want);

  // Switching tracking off uses `frequency`; switching it on again resumes from the tracked pitch.
  ASSERT_TRUE(voiced->set_params(Value{{"frequency", 400}, {"feedback", 0}, {"mix", 1}}).has_value());
  // As many zeros as the line is long, so no sample of the voice or of an earlier impulse is left
  // to pass for an echo.
  run(*voiced, testing::constant(4800, 0.0f));
  EXPECT_EQ(echoes(run(*voiced, impulse(400)), 0.1f).front().at, 40u);
  run(*voiced, testing::constant(4800, 0.0f));
  ASSERT_TRUE(voiced->set_params(Value{{"frequency", 400}, {"feedback", 0}, {"mix", 1}, {"pitch_track", true}}).has_value());
  delays.clear();
  for (const Echo& echo : echoes(run(*voiced, impulse(400)), 0.12f)) delays.push_back(echo.at);
  EXPECT_EQ(delays, want);

  // Reset returns the tracked pitch to 150 Hz.
  voiced->reset();
  // Tracking is still on and `frequency` is still 400, so 107 rather than 40 or 73 shows that the
  // tracker itself went back to its start.
  EXPECT_EQ(echoes(run(*voiced, impulse(400)), 0.1f).front().at, 107u);
}

// Compares the energy of the first and last 4800 samples of a three-second response. The
// comparison is strict, so an output of pure silence fails as well: 0 is not less than 0.
TEST(ResonatorTest, LoopsThatWouldGrowStayBounded) {
  const struct {
    const char* name;
    double feedback, damping;
  } cases[] = {
      {"feedback 1", 1.0, 0.3}, {"feedback 1.5", 1.5, 0.0}, {"negative feedback -2", -2.0, 0.3},
      {"negative damping amplifies high frequencies", 0.9, -0.9}, {"damping 1.5", 0.5, 1.5},
      {"damping -1", 0.5, -1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resonator = make(Value{{"frequency", 200}, {"feedback", c.feedback}, {"mix", 1}, {"damping", c.damping}});
    const std::vector<float> output = run(*resonator, impulse(3 * 48000));
    double early = 0.0, late = 0.0;
    for (std::size_t n = 0; n < 4800; ++n) {
      // Stops the test at the first NaN or infinity, because an infinite early sum would let the
      // energy comparison pass.
      ASSERT_TRUE(std::isfinite(output[n]));
      early += output[n] * output[n];
    }
    for (std::size_t n = output.size() - 4800; n < output.size(); ++n) {
      ASSERT_TRUE(std::isfinite(output[n]));
      late += output[n] * output[n];
    }
    EXPECT_LT(late, early);
  }
}

TEST(ResonatorTest, MixZeroPassesTheDrySignalWhileTheCombsRun) {
  auto resonator = make(Value{{"frequency", 150}, {"feedback", 0.7}, {"mix", 0}});
  const std::vector<float> input = testing::seeded_noise(2400, 0.5f);
  // Equality is exact: at mix 0 the input must come through bit for bit, not merely within a
  // tolerance.
  EXPECT_EQ(run(*resonator, input), input);
  ASSERT_TRUE(resonator->set_params(Value{{"frequency", 150}, {"feedback", 0.7}, {"mix", 1}}).has_value());
  // The input is silent now, so whatever sounds was stored in the combs while mix was 0. It also
  // shows that set_params leaves the lines' contents alone.
  EXPECT_NE(run(*resonator, testing::constant(16, 0.0f)), testing::constant(16, 0.0f));
}

// Out-of-range values are reported unchanged, although the sound limits them: detune 9 reads back
// as 9. Expected values such as 0.4f are written as floats because the parameter is held in single
// precision, and 0.4f widened to double differs from 0.4.
TEST(ResonatorTest, ParamsAreStoredAsGiven) {
  const struct {
    const char* name;
    Value input;
    std::string want_error;  // empty: accepted
    Value want_params;
  } cases[] = {
      {"optional keys left out", Value{{"frequency", 200}, {"feedback", 0.5}, {"mix", 0.4}}, "",
       Value{{"frequency", 200.0}, {"feedback", 0.5}, {"mix", 0.4f}, {"damping", 0.3f}, {"detune", 0.0},
             {"pitch_track", false}}},
      {"array of three", Value::array({200, 0.5, 0.4}), "",
       Value{{"frequency", 200.0}, {"feedback", 0.5}, {"mix", 0.4f}, {"damping", 0.3f}, {"detune", 0.0},
             {"pitch_track", false}}},
      {"array of six", Value::array({-5, 3, 2, -1, 9, true}), "",
       Value{{"frequency", -5.0}, {"feedback", 3.0}, {"mix", 2.0}, {"damping", -1.0}, {"detune", 9.0},
             {"pitch_track", true}}},
      {"array of two", Value::array({200, 0.5}), "invalid length 2, expected struct ResonatorParams with 6 elements", {}},
      {"missing mix", Value{{"frequency", 200}, {"feedback", 0.5}}, "missing field `mix`", {}},
      {"pitch_track as a number", Value{{"frequency", 200}, {"feedback", 0.5}, {"mix", 1}, {"pitch_track", 1}},
       "invalid type: integer `1`, expected a boolean", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Resonator resonator;
    testing::expect_set_params(resonator, c.input, c.want_error, c.want_params);
  }
}

}  // namespace
}  // namespace kivo::dsp::resonator_test
