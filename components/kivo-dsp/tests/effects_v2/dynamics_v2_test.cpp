// The state-variable filter section and the dynamics effects built on it: the opto compressor, the
// gate and expander and the de-esser.

#include <cmath>
#include <memory>
#include <numbers>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "effects/filter_response.h"
#include "effects/param_expectations.h"
#include "effects/signals.h"
#include "effects_v2/deesser_v2/deesser_v2.h"
#include "effects_v2/gate_v2/gate_v2.h"
#include "effects_v2/opto_compressor/opto_compressor.h"
#include "helpers/state_variable_filter.h"
#include "kivo-base/json.h"

namespace kivo::dsp::dynamics_v2_test {
namespace {

using base::json::Value;
using testing::run_in_blocks;

using testing::rms_between;

float db(float ratio) { return static_cast<float>(testing::to_db(ratio)); }

TEST(StateVariableFilterTest, ShapesSettleAndPassAsDesigned) {
  struct Case {
    std::string_view name;
    FilterShape shape;
    float gain_db;
    float input;
    float want;
  };
  for (const Case& c : {Case{"high-pass of DC", FilterShape::HighPass, 0, 1, 0},
                        Case{"low-pass of DC", FilterShape::LowPass, 0, 1, 1},
                        Case{"low shelf of DC", FilterShape::LowShelf, 6, 1, std::pow(10.0f, 6.0f / 20.0f)},
                        Case{"high shelf of DC", FilterShape::HighShelf, 6, 1, 1}}) {
    SCOPED_TRACE(c.name);
    StateVariableFilter f;
    f.design(c.shape, 1000.0f, 48000.0f, 0.707f, c.gain_db);
    float out = 0.0f;
    // One second of constant input leaves only the settled DC gain in the last output. A 6 dB low
    // shelf has to give 10^(6/20), about 1.995, while the high shelf must leave DC at 1 despite
    // the same gain.
    for (int n = 0; n < 48000; ++n) out = f.tick(c.input);
    EXPECT_NEAR(out, c.want, 1e-4f);
  }
  StateVariableFilter f;
  f.design(FilterShape::LowPass, 1000.0f, 48000.0f, 0.707f, 0.0f);
  // With g = tan(pi * 1000 / 48000), about 0.0655, and k = 1 / 0.707, a1 is 1 / (1 + g * (g + k)),
  // or 1 / 1.0970.
  EXPECT_NEAR(f.a1, 0.911575f, 1e-6f);
  EXPECT_NEAR(f.k, 1.4144272f, 1e-7f);
  // A flat bell is the identity whatever its frequency and Q.
  StateVariableFilter bell;
  bell.design(FilterShape::Bell, 3000.0f, 48000.0f, 7.0f, 0.0f);
  const std::vector<float> noise = testing::seeded_noise(2000, 0.5f);
  // The comparison is exact, so a bell at 0 dB may not add even a rounding error.
  for (const float x : noise) ASSERT_EQ(bell.tick(x), x);
  // Decaying states reach exactly zero.
  StateVariableFilter decay;
  decay.design(FilterShape::LowPass, 1000.0f, 48000.0f, 0.707f, 0.0f);
  decay.tick(1e-18f);
  // A recursive filter can linger at tiny denormal values instead of dying out. The checks below
  // use equality with zero, so any such residue in either state fails.
  for (int n = 0; n < 200000; ++n) decay.tick(0.0f);
  EXPECT_EQ(decay.ic1, 0.0f);
  EXPECT_EQ(decay.ic2, 0.0f);
}

TEST(OptoCompressorTest, ParameterRecordsAndLiveEdits) {
  OptoCompressor compressor;
  // Only ratio is given; the expected record shows that the other keys come back at their
  // defaults.
  testing::expect_set_params(compressor, Value{{"ratio", 4}}, "",
                             Value{{"attack_ms", 10.0}, {"knee_db", 10.0}, {"makeup_db", 0.0}, {"mix", 1.0},
                                   {"ratio", 4.0}, {"release_fast_ms", 60.0}, {"release_slow_ms", 900.0},
                                   {"sidechain_hpf_hz", 90.0}, {"threshold_db", -24.0}});
  // The record carries two values, but the expected message names ratio alone.
  testing::expect_set_params(compressor, Value{{"mix", 2}, {"ratio", 0.5}}, "ratio must be between 1 and 20");
  testing::expect_set_params(compressor, Value{{"sidechain_hpf_hz", 10}}, "sidechain_hpf_hz must be between 20 and 500");
  // Live edits report failure by returning false, with no message: 25 is above the ratio limit of
  // 20, and NaN is refused as well.
  EXPECT_FALSE(compressor.set_param("ratio", 25.0f));
  EXPECT_FALSE(compressor.set_param("knee_db", 5.0f));  // a record key, not a live one
  EXPECT_FALSE(compressor.set_param("mix", std::nanf("")));
  EXPECT_TRUE(compressor.set_param("mix", 0.5f));
  // 0.5 is exact in both float and double, so the stored value can be compared for equality.
  EXPECT_EQ(compressor.params()["mix"], Value(0.5));
}

TEST(OptoCompressorTest, CompressesLoudSignalAndLeavesQuietOrNeutralSettingsAlone) {
  const std::vector<float> loud = testing::sine(48000, 0.5f, 440.0f, 48000.0f);
  struct Case {
    std::string_view name;
    Value params;
    // A tolerance of exactly 0 also selects the check: the output must then equal the input bit
    // for bit, and the level change is not tested.
    float want_change_db;  // settled output level against the input
    float tolerance_db;
  };
  // The sine's mean square is -9 dB; -24 threshold, ratio 3, hard knee: 15 dB over, 10 dB off.
  for (const Case& c : {Case{"ratio 1 never reduces", Value{{"ratio", 1}}, 0.0f, 0.0f},
                        Case{"mix 0 is dry", Value{{"mix", 0}, {"ratio", 20}}, 0.0f, 0.0f},
                        Case{"hard knee", Value{{"knee_db", 0}, {"attack_ms", 1}}, -10.0f, 0.5f},
                        Case{"makeup", Value{{"ratio", 1}, {"makeup_db", 6}}, 6.0f, 0.01f}}) {
    SCOPED_TRACE(c.name);
    OptoCompressor compressor;
    ASSERT_TRUE(compressor.set_params(c.params).has_value());
    compressor.reset();
    const std::vector<float> out = run_in_blocks(compressor, loud, 480);
    // Only the second half is measured, so the attack at the start does not count towards the
    // settled level.
    const float change = db(rms_between(out, 24000, 48000) / rms_between(loud, 24000, 48000));
    if (c.tolerance_db == 0.0f) {
      for (std::size_t n = 0; n < out.size(); ++n) ASSERT_EQ(out[n], loud[n]) << n;
    } else {
      EXPECT_NEAR(change, c.want_change_db, c.tolerance_db);
    }
  }
}

// Calls the gain curve directly with a level and a gate state, so no audio or smoothing blurs the
// expected numbers. The cases depend on the defaults: changing the default threshold, ratio, knee,
// hysteresis, range or hold moves several of them.
TEST(GateV2Test, KneeHysteresisAndRangeShapeTheTarget) {
  struct Case {
    std::string_view name;
    Value params;
    float level_db;
    bool open;
    std::uint64_t hold;
    float want_db;
  };
  // The knee values fit a quadratic knee 6 dB wide around -45 with ratio 4. At -44.9 the level is
  // 2.9 dB inside the upper knee edge, giving 3 * 2.9^2 / 12 = 2.1025 dB; at -45.5 it is 3.5 dB
  // inside, giving 3 * 3.5^2 / 12 = 3.0625 dB. Below a hard knee the cut is (ratio - 1) times the
  // distance: 10 dB below at ratio 2 cuts 10 dB, and 40 dB below would cut 40 but stops at the
  // range of 30.
  const std::vector<Case> cases{
      {"inside the knee above the threshold", Value{{"hold_ms", 0}, {"hysteresis_db", 0}}, -44.9f, false, 0, -2.1025f},
      {"hysteresis keeps it open", Value{{"hold_ms", 0}}, -44.9f, false, 0, 0.0f},
      {"hard knee 10 dB below", Value{{"knee_db", 0}, {"ratio", 2}}, -55.0f, false, 3840, -10.0f},
      {"range limits 40 dB below", Value{{"knee_db", 0}, {"ratio", 2}}, -85.0f, false, 3840, -30.0f},
      {"open gate stays open to -49", Value::object(), -49.0f, true, 3840, 0.0f},
      {"closed gate waits for -45", Value::object(), -45.5f, false, 3840, -3.0625f},
      {"range 0 never attenuates", Value{{"range_db", 0}}, -80.0f, false, 3840, 0.0f},
      {"ratio 1 never attenuates", Value{{"ratio", 1}}, -80.0f, false, 3840, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateV2 gate;
    ASSERT_TRUE(gate.set_params(c.params).has_value());
    EXPECT_NEAR(gate.target_db_for_testing(c.level_db, c.open, c.hold), c.want_db, 1e-4f);
  }
}

TEST(GateV2Test, LookaheadDelaysAndParameterChangesClearOnlyWhenTheyMust) {
  GateV2 gate;
  // The threshold of -90 keeps the gate from attenuating the tone, so the output differs from the
  // input only by the delay. 5 ms at 48 kHz is 240 samples.
  ASSERT_TRUE(gate.set_params(Value{{"lookahead_ms", 5}, {"threshold_db", -90}}).has_value());
  EXPECT_EQ(gate.latency_samples(), 240u);
  const std::vector<float> tone = testing::sine(4800, 0.5f, 1000.0f, 48000.0f);
  std::vector<float> out = run_in_blocks(gate, tone, 480);
  for (std::size_t n = 0; n < 240; ++n) ASSERT_EQ(out[n], 0.0f);
  EXPECT_NEAR(out[2000], tone[2000 - 240], 1e-4f);

  struct Case {
    std::string_view name;
    Value change;
    // True if audio already in the delay line must survive the parameter change.
    bool keeps_delay;
    std::uint64_t latency;
  };
  for (const Case& c : {Case{"attack only", Value{{"lookahead_ms", 5}, {"threshold_db", -90}, {"attack_ms", 4}}, true, 240},
                        Case{"lookahead", Value{{"lookahead_ms", 2}, {"threshold_db", -90}}, false, 96}}) {
    SCOPED_TRACE(c.name);
    GateV2 g;
    ASSERT_TRUE(g.set_params(Value{{"lookahead_ms", 5}, {"threshold_db", -90}}).has_value());
    std::vector<float> first = testing::impulse(100, 0.5f);
    g.process(first, 48000);
    // The change arrives while the impulse is still inside the delay line. A new attack time must
    // not drop it, whereas a new lookahead changes the latency to 2 ms, or 96 samples, and clears
    // the line.
    ASSERT_TRUE(g.set_params(c.change).has_value());
    EXPECT_EQ(g.latency_samples(), c.latency);
    std::vector<float> second(300, 0.0f);
    g.process(second, 48000);
    // The impulse entered at sample 0 and leaves 240 samples later. The first block used up 100 of
    // them, so it shows at index 140 of the second block.
    EXPECT_EQ(second[140] != 0.0f, c.keeps_delay);
  }
}

TEST(GateV2Test, LiveEditsFollowTheLiveTable) {
  GateV2 gate;
  // All cases run in order on one gate, so each edit meets the state left by those before it.
  // Ratio 2 is a legal record value, as the knee test shows, but ratio cannot be edited live.
  struct Case {
    std::string_view key;
    float value;
    bool accepted;
  };
  for (const Case& c : {Case{"threshold_db", -95, false}, Case{"threshold_db", -40, true}, Case{"threshold_db", -5, false},
                        Case{"range_db", 90, true}, Case{"ratio", 2, false}, Case{"range_db", INFINITY, false}}) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    EXPECT_EQ(gate.set_param(c.key, c.value), c.accepted);
  }
  // The refused -5 came after the accepted -40, so reading -40 proves that a refused edit leaves
  // the old value in place. Ratio likewise still has its default of 4.
  EXPECT_EQ(gate.params()["threshold_db"], Value(-40.0));
  EXPECT_EQ(gate.params()["ratio"], Value(4.0));
}

TEST(GateV2Test, QuietNoiseIsAttenuatedByTheRangeAndSpeechPasses) {
  GateV2 gate;
  const std::vector<float> quiet = testing::seeded_noise(48000, 0.001f);  // about -63 dBFS peak
  const std::vector<float> out = run_in_blocks(gate, quiet, 480);
  // This far under the threshold, ratio 4 asks for more than 30 dB of cut, so the range decides
  // the result. The first half is skipped to let the gate close.
  EXPECT_NEAR(db(rms_between(out, 24000, 48000) / rms_between(quiet, 24000, 48000)), -30.0f, 0.5f);
  GateV2 open;
  const std::vector<float> loud = testing::sine(48000, 0.3f, 300.0f, 48000.0f);
  const std::vector<float> passed = run_in_blocks(open, loud, 480);
  // Levels are compared instead of samples, so a delay in the gate does no harm: the 43200
  // measured samples hold 270 whole periods of 300 Hz.
  EXPECT_NEAR(db(rms_between(passed, 4800, 48000) / rms_between(loud, 4800, 48000)), 0.0f, 0.01f);
}

TEST(DeEsserV2Test, BandsFollowTheRateAndTheSplit) {
  struct Case {
    std::uint32_t rate;
    float split_hz;
    float band_hz;
  };
  // The numbers fit a split of 5500 Hz capped at 0.4 of the rate, and a band at 1.4 times the
  // split capped at 0.45 of the rate. At 48 kHz nothing is capped (5500 * 1.4 = 7700), at 16 kHz
  // only the band is (7200), and at 8 kHz both are (3200 and 3600).
  for (const Case& c : {Case{48000, 5500, 7700}, Case{16000, 5500, 7200}, Case{8000, 3200, 3600}}) {
    SCOPED_TRACE(c.rate);
    DeEsserV2 deesser;
    std::vector<float> block(16, 0.0f);
    // The rate reaches the effect through process, so a block has to run before the frequencies
    // are read.
    deesser.process(block, c.rate);
    EXPECT_FLOAT_EQ(deesser.split_hz(), c.split_hz);
    EXPECT_FLOAT_EQ(deesser.band_hz(), c.band_hz);
  }
}

TEST(DeEsserV2Test, ReducesSibilanceButNotDullTones) {
  struct Case {
    std::string_view name;
    Value params;
    float tone_hz;
    // A range rather than a target: the 8 kHz case only has to land between 1 and 10 dB of
    // reduction, while the neutral cases must stay within 0.05 dB.
    float min_db, max_db;  // settled output level against the input
  };
  for (const Case& c : {Case{"1 kHz is never reduced", Value::object(), 1000, -0.05f, 0.05f},
                        Case{"8 kHz is reduced", Value::object(), 8000, -10.0f, -1.0f},
                        Case{"ratio 1 never reduces", Value{{"ratio", 1}}, 8000, -0.05f, 0.05f},
                        Case{"no reduction allowed", Value{{"max_reduction_db", 0}}, 8000, -0.05f, 0.05f}}) {
    SCOPED_TRACE(c.name);
    DeEsserV2 deesser;
    ASSERT_TRUE(deesser.set_params(c.params).has_value());
    const std::vector<float> tone = testing::sine(24000, 0.5f, c.tone_hz, 48000.0f);
    const std::vector<float> out = run_in_blocks(deesser, tone, 480);
    const float change = db(rms_between(out, 12000, 24000) / rms_between(tone, 12000, 24000));
    EXPECT_GE(change, c.min_db);
    EXPECT_LE(change, c.max_db);
  }
  DeEsserV2 deesser;
  // 6000 lies inside the range the record allows, so this edit is refused for its key, not its
  // value.
  EXPECT_FALSE(deesser.set_param("frequency_hz", 6000.0f));
  EXPECT_TRUE(deesser.set_param("max_reduction_db", 24.0f));
  testing::expect_set_params(deesser, Value{{"frequency_hz", 1000}}, "frequency_hz must be between 2000 and 12000");
}

}  // namespace
}  // namespace kivo::dsp::dynamics_v2_test
