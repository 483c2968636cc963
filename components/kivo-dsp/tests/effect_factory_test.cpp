// The effect factory's id matching and initial state, and the second-generation id set.

#include "kivo-dsp/effect_factory.h"

#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "kivo-base/json.h"

namespace kivo::dsp::effect_factory_test {
namespace {

using base::json::Value;

// Pins the effect factory's contract from two sides: what `create_effect` builds for an id, and
// which ids `is_v2_effect_type` claims. A table of expected names and parameters is compared with
// newly created effects, before any setting is applied to them. The other tests feed both
// functions near-miss and second-generation ids, where the factory must answer with null. The
// tests share no state, and each loop traces its id so that a failure names the row.
TEST(EffectFactoryTest, BuildsEachFirstGenerationIdEnabledWithItsDefaults) {
  struct Case {
    std::string_view id;
    std::string_view display_name;
    // Must list the effect's whole parameter set, because the sizes are compared too: a parameter
    // added to an effect fails its row until it is added here.
    Value defaults;
  };
  const Case cases[] = {
      {"agc", "Auto Gain Control",
       Value{{"target_db", -14}, {"max_gain_db", 24}, {"attack_ms", 50}, {"release_ms", 500},
             {"gate_db", -50}}},
      {"gain", "Gain", Value{{"gain_db", 0}}},
      {"delay", "Delay", Value{{"delay_ms", 250}, {"feedback", 0.3}, {"mix", 0.5}, {"filter_hz", 0}}},
      {"limiter", "Limiter", Value{{"ceiling_db", -0.5}, {"release_ms", 150}}},
      {"tremolo", "Tremolo", Value{{"rate", 5}, {"depth", 0.5}, {"shape", "sine"}}},
      {"clipper", "Clipper", Value{{"threshold", 0.8}, {"mode", "Soft"}}},
      {"biquad", "Filter", Value{{"frequency", 1000}, {"q", 0.707}, {"filter_type", "Lowpass"}}},
      {"flanger", "Flanger",
       Value{{"rate", 0.5}, {"depth", 0.7}, {"feedback", 0.5}, {"delay_ms", 10}, {"mix", 0.5}}},
      {"telephone", "Telephone", Value{{"mix", 1.0}, {"mode", "telephone"}}},
      {"stereo_widener", "Stereo Widener", Value{{"delay_ms", 15}, {"width", 1.0}}},
      {"formant_shift", "Formant Shift", Value{{"shift_semitones", 0}, {"mix", 1.0}}},
      {"noise_gate", "Noise Gate",
       Value{{"threshold_db", -40}, {"attack_ms", 1}, {"release_ms", 50}, {"hold_ms", 50},
             {"hysteresis_db", 6}, {"range_db", 0}, {"sidechain_hpf_hz", 200},
             {"sidechain_lpf_hz", 4000}}},
      {"bitcrusher", "Bitcrusher",
       Value{{"bit_depth", 8}, {"downsample", 4}, {"jitter", 0}, {"mix", 0.7}, {"noise_floor", 0}}},
      {"distortion", "Distortion", Value{{"drive", 5}, {"tone", 0.6}, {"mix", 0.7}, {"mode", "soft"}}},
      {"ducking_echo", "Ducking Echo",
       Value{{"delay_ms", 350}, {"feedback", 0.4}, {"echo_level", 0.6}, {"duck_amount", 0.8},
             {"duck_threshold_db", -30}, {"duck_attack_ms", 5}, {"duck_release_ms", 150}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::unique_ptr<Effect> effect = create_effect(c.id);
    // Fatal, as the lines below dereference the pointer; a null here ends the test and leaves the
    // later rows unchecked.
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->type_id(), c.id);
    EXPECT_EQ(effect->display_name(), c.display_name);
    EXPECT_TRUE(effect->is_enabled());
    const Value params = effect->params();
    ASSERT_TRUE(params.is_object());
    // Equal counts, together with every expected key being found below, rule out extra parameters;
    // the dump shows which one is surplus.
    ASSERT_EQ(params.size(), c.defaults.size()) << params.dump();
    for (const auto& [key, want] : c.defaults.items()) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(params.contains(key));
      if (want.is_number()) {
        // Compared as doubles, so 250 matches 250.0, and with a margin, since a value such as 0.3
        // shifts by about 1e-8 if it passes through a float.
        EXPECT_NEAR(params[key].get<double>(), want.get<double>(), 1e-6);
      } else {
        // Strings must match exactly, case included: the clipper reports "Soft" but the distortion
        // "soft".
        EXPECT_EQ(params[key], want);
      }
    }
  }
}

TEST(EffectFactoryTest, MatchesWholeIdsByteForByte) {
  for (const std::string_view id : {"Delay", "delay ", " delay", "DELAY", "", "pitch_v2", "synth",
                                    "song", "loop_player"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(create_effect(id), nullptr);
  }
  // The explicit length keeps the trailing NUL in the view, making five bytes; without it the view
  // would end at "gain", a valid id.
  EXPECT_EQ(create_effect(std::string_view("gain\0", 5)), nullptr);
}

TEST(EffectFactoryTest, RecognisesExactlyTheSecondGenerationIds) {
  for (const std::string_view id :
       {"leveler", "gate_v2", "pitch_v2", "robot_v2", "saturator", "deesser_v2", "whisper_v2",
        "vocoder_v2", "autotune_v2", "granular_v2", "cross_synth", "reverb_ir_v2", "parametric_eq",
        "opto_compressor", "true_peak_limiter", "loudness_normalizer"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_v2_effect_type(id));
    // Null alone does not tell a second-generation id from an unknown one; the predicate above
    // does.
    EXPECT_EQ(create_effect(id), nullptr);
  }
  // False does not imply that the factory can build the id: "gain" is built, while "synth" is
  // refused by both functions.
  for (const std::string_view id : {"pitch_shift", "gain", "Pitch_v2", "pitch_v2 ", "synth", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_v2_effect_type(id));
  }
}

}  // namespace
}  // namespace kivo::dsp::effect_factory_test
