// Reading and writing parameter records through `set_params` and `params`, for every effect type
// built here: the reader's exact messages, the absent-key defaults, each type's own check.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "effects/param_expectations.h"
#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::dsp::effect_params_test {
namespace {

using base::json::Value;

// Builds through `create_effect` alone, so type ids that only `create_v2_effect` knows would fail
// here. The failure is recorded with `ADD_FAILURE` because gtest's `ASSERT_*` macros need a
// function returning void, and this one returns the effect.
std::unique_ptr<Effect> make(std::string_view type_id) {
  std::unique_ptr<Effect> effect = create_effect(type_id);
  if (!effect) ADD_FAILURE() << "no effect " << type_id;
  return effect;
}

// One row of the refusal table: `input` is handed to a new effect of `type_id`, and `want_error`
// is the full expected text, so rewording a reader message means editing the rows that quote it.
struct RefusedCase {
  const char* name;
  const char* type_id;
  // Any JSON value, not only a record: rows also pass arrays, null, a boolean, a string and a bare
  // number to reach the "expected struct" messages.
  Value input;
  std::string want_error;
};

TEST(EffectParamsTest, RefusalsGiveTheReaderMessageAndChangeNothing) {
  // Gain rows expect the prefix "Invalid gain params: "; the other types' messages stand bare.
  // Arrays are positional, and the two length errors differ: too short names the struct and its
  // full size (`{-1}` for the limiter: length 1, 2 elements), too long says "fewer elements". The
  // agc range rows sit just past the bounds accepted in the next table: 60.5 against 60 for
  // `max_gain_db`, 13 against 12 for `target_db`, -121 against -120 for `gate_db`.
  const RefusedCase cases[] = {
      {"gain empty array", "gain", Value::array(),
       "Invalid gain params: invalid length 0, expected struct GainParams with 1 element"},
      {"gain long array", "gain", Value::array({3, 4}),
       "Invalid gain params: invalid length 2, expected fewer elements in array"},
      {"gain empty object", "gain", Value::object(), "Invalid gain params: missing field `gain_db`"},
      {"gain string field", "gain", Value{{"gain_db", "loud"}},
       "Invalid gain params: invalid type: string \"loud\", expected f32"},
      {"gain not a record", "gain", Value("loud"),
       "Invalid gain params: invalid type: string \"loud\", expected struct GainParams"},
      {"limiter short array", "limiter", Value::array({-1}),
       "invalid length 1, expected struct LimiterParams with 2 elements"},
      {"limiter missing release", "limiter", Value{{"ceiling_db", -1}}, "missing field `release_ms`"},
      {"limiter null", "limiter", Value(nullptr), "invalid type: null, expected struct LimiterParams"},
      {"limiter null field", "limiter", Value{{"ceiling_db", nullptr}, {"release_ms", 100}},
       "invalid type: null, expected f32"},
      {"noise gate short array", "noise_gate", Value::array({-50, 2}),
       "invalid length 2, expected struct NoiseGateParams with 8 elements"},
      {"noise gate long array", "noise_gate", Value::array({1, 2, 3, 4, 5, 6, 7, 8, 9}),
       "invalid length 9, expected fewer elements in array"},
      {"noise gate boolean field", "noise_gate",
       Value{{"threshold_db", true}, {"attack_ms", 1}, {"release_ms", 50}},
       "invalid type: boolean `true`, expected f32"},
      {"agc gain limit below range", "agc", Value{{"max_gain_db", -1}},
       "Invalid gain limit, target, gate or response time"},
      {"agc gain limit above range", "agc", Value{{"max_gain_db", 60.5}},
       "Invalid gain limit, target, gate or response time"},
      {"agc negative attack", "agc", Value{{"attack_ms", -5}},
       "Invalid gain limit, target, gate or response time"},
      {"agc negative release", "agc", Value{{"release_ms", -0.5}},
       "Invalid gain limit, target, gate or response time"},
      {"agc target above range", "agc", Value{{"target_db", 13}},
       "Invalid gain limit, target, gate or response time"},
      {"agc gate below range", "agc", Value{{"gate_db", -121}},
       "Invalid gain limit, target, gate or response time"},
      {"agc long array", "agc", Value::array({1, 2, 3, 4, 5, 6}),
       "invalid length 6, expected fewer elements in array"},
      {"agc not a record", "agc", Value(true), "invalid type: boolean `true`, expected struct AgcParams"},
      {"formant shift missing shift", "formant_shift", Value{{"mix", 1.0}},
       "missing field `shift_semitones`"},
      {"formant shift sequence field", "formant_shift",
       Value{{"shift_semitones", 2.5}, {"mix", Value::array()}}, "invalid type: sequence, expected f32"},
      {"formant shift float record", "formant_shift", Value(0.5),
       "invalid type: floating point `0.5`, expected struct FormantShiftParams"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new effect for each row, so settings from one case cannot influence the next.
    auto effect = make(c.type_id);
    testing::expect_set_params(*effect, c.input, c.want_error);
  }
}

// One row of the acceptance table. `want_params` is the whole record that `params` gives
// afterwards, in object form with the filled-in keys too, even where `input` is an array or names
// fewer keys: agc `{-20}` reads back as five keys.
struct AcceptedCase {
  const char* name;
  const char* type_id;
  Value input;
  Value want_params;
};

TEST(EffectParamsTest, AcceptedRecordsAreStoredAsEachTypeRules) {
  // Each type treats out-of-range numbers its own way: gain clamps to -60..24, agc refuses, and
  // limiter, noise gate and formant shift store them as given. 1e39 exceeds the largest finite f32
  // (about 3.4e38): gain keeps its 0.0, while the limiter stores infinity, which `params` writes
  // as null. The expected numbers are all exact in single precision; a value such as 0.1 is not,
  // and could differ from its double literal after passing through an f32.
  const AcceptedCase cases[] = {
      {"gain clamps high", "gain", Value{{"gain_db", 100}}, Value{{"gain_db", 24.0}}},
      {"gain clamps low", "gain", Value{{"gain_db", -80}}, Value{{"gain_db", -60.0}}},
      {"gain array form", "gain", Value::array({3}), Value{{"gain_db", 3.0}}},
      {"gain ignores unknown keys", "gain", Value{{"gain_db", 3.0}, {"extra", true}},
       Value{{"gain_db", 3.0}}},
      {"gain ignores a non-finite value", "gain", Value{{"gain_db", 1e39}}, Value{{"gain_db", 0.0}}},
      {"limiter stores release unchecked", "limiter", Value{{"ceiling_db", -3}, {"release_ms", 5}},
       Value{{"ceiling_db", -3.0}, {"release_ms", 5.0}}},
      {"limiter integer and float alike", "limiter", Value::array({3, 3.0}),
       Value{{"ceiling_db", 3.0}, {"release_ms", 3.0}}},
      {"limiter beyond f32 is infinite, written as null", "limiter",
       Value{{"ceiling_db", 1e39}, {"release_ms", 100}},
       Value{{"ceiling_db", nullptr}, {"release_ms", 100.0}}},
      {"noise gate absent keys turn the detector filters off", "noise_gate",
       Value{{"threshold_db", -50}, {"attack_ms", 2}, {"release_ms", 80}},
       Value{{"threshold_db", -50.0}, {"attack_ms", 2.0}, {"release_ms", 80.0}, {"hold_ms", 50.0},
             {"hysteresis_db", 6.0}, {"range_db", 0.0}, {"sidechain_hpf_hz", 0.0},
             {"sidechain_lpf_hz", 0.0}}},
      {"noise gate array of three", "noise_gate", Value::array({-30, 5, 100}),
       Value{{"threshold_db", -30.0}, {"attack_ms", 5.0}, {"release_ms", 100.0}, {"hold_ms", 50.0},
             {"hysteresis_db", 6.0}, {"range_db", 0.0}, {"sidechain_hpf_hz", 0.0},
             {"sidechain_lpf_hz", 0.0}}},
      {"noise gate stores values unchecked", "noise_gate",
       Value::array({10, -1, -2, -3, -4, -5, -6, -7}),
       Value{{"threshold_db", 10.0}, {"attack_ms", -1.0}, {"release_ms", -2.0}, {"hold_ms", -3.0},
             {"hysteresis_db", -4.0}, {"range_db", -5.0}, {"sidechain_hpf_hz", -6.0},
             {"sidechain_lpf_hz", -7.0}}},
      {"agc empty object restores defaults", "agc", Value::object(),
       Value{{"target_db", -14.0}, {"max_gain_db", 24.0}, {"attack_ms", 50.0}, {"release_ms", 500.0},
             {"gate_db", -50.0}}},
      {"agc short array", "agc", Value::array({-20}),
       Value{{"target_db", -20.0}, {"max_gain_db", 24.0}, {"attack_ms", 50.0}, {"release_ms", 500.0},
             {"gate_db", -50.0}}},
      {"agc range bounds", "agc", Value::array({12, 60, 0, 0, -120}),
       Value{{"target_db", 12.0}, {"max_gain_db", 60.0}, {"attack_ms", 0.0}, {"release_ms", 0.0},
             {"gate_db", -120.0}}},
      {"formant shift stores values unchecked", "formant_shift",
       Value{{"shift_semitones", 30}, {"mix", 1.5}}, Value{{"shift_semitones", 30.0}, {"mix", 1.5}}},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto effect = make(c.type_id);
    const auto result = effect->set_params(c.input);
    // Fatal, because comparing `params` after a refusal would only add a misleading second
    // failure. It ends the whole test, so later rows do not run.
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(effect->params(), c.want_params);
  }
}

// Creation values and absent-key values differ for these two fields: a new gate has 200 and 4000,
// yet a record that leaves the keys out sets both to 0, as the acceptance table expects. Merging
// the two sets of defaults would break one of the tests.
TEST(EffectParamsTest, NoiseGateDetectorFiltersAreOnAtCreation) {
  auto gate = make("noise_gate");
  EXPECT_EQ(gate->params().at("sidechain_hpf_hz"), Value(200.0));
  EXPECT_EQ(gate->params().at("sidechain_lpf_hz"), Value(4000.0));
}

// Keep the values here finite: an infinite limiter ceiling is written as null, and the reader
// refuses null for a number.
TEST(EffectParamsTest, WrittenParamsReadBackUnchanged) {
  const struct {
    const char* type_id;
    Value params;
  } cases[] = {
      {"gain", Value{{"gain_db", -7.25}}},
      {"limiter", Value{{"ceiling_db", -1.5}, {"release_ms", 80.0}}},
      {"agc", Value{{"target_db", -18.0}, {"max_gain_db", 18.0}, {"attack_ms", 10.0},
                    {"release_ms", 100.0}, {"gate_db", -45.0}}},
      {"noise_gate", Value::array({-35, 3, 60, 20, 3, -20, 150, 6000})},
      {"formant_shift", Value{{"shift_semitones", -3.5}, {"mix", 0.25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_id);
    auto effect = make(c.type_id);
    ASSERT_TRUE(effect->params().is_object());
    // The record of a newly created effect must itself be accepted, before any other settings are
    // applied.
    ASSERT_TRUE(effect->set_params(effect->params()).has_value());
    ASSERT_TRUE(effect->set_params(c.params).has_value());
    const Value written = effect->params();
    ASSERT_TRUE(effect->set_params(written).has_value());
    // Compared with `written` rather than `c.params`, since the noise gate row is an array while
    // `params` gives an object.
    EXPECT_EQ(effect->params(), written);
  }
}

}  // namespace
}  // namespace kivo::dsp::effect_params_test
