// Effect parameter normalisation, the live-parameter descriptor table and number coercion.

#include "kivo-dsp/param_descriptors.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/json.h"
#include "kivo-dsp/effect_factory.h"

namespace kivo::dsp::param_descriptors_test {
namespace {

using base::json::Value;

// An effect whose parameter object and write-back the test chooses.
class ScriptedEffect final : public Effect {
 public:
  // The first value is what params() reports until set_params is called, the second what it
  // reports from then on. Passing two different values imitates an effect that rewrites its input.
  ScriptedEffect(Value params, Value written_back)
      : params_(std::move(params)), written_back_(std::move(written_back)) {}
  void process(std::span<float>, std::uint32_t) noexcept override {}
  std::string_view type_id() const noexcept override { return "scripted"; }
  std::string_view display_name() const noexcept override { return "Scripted"; }
  bool is_enabled() const noexcept override { return true; }
  void set_enabled(bool) noexcept override {}
  Value params() const override { return params_; }
  // The requested value is ignored and the call succeeds, so a test can bring about a write-back
  // that the request itself would never explain.
  base::Result<void> set_params(Value) override {
    params_ = written_back_;
    return {};
  }
  void reset() noexcept override {}

 private:
  Value params_;
  Value written_back_;
};

TEST(NormalizeEffectParamsTest, AppliesKnownKeysAndKeepsTheRest) {
  // Defaults come from a separate instance, because normalisation takes ownership of the effect it
  // is given.
  const Value defaults = create_effect("agc")->params();
  auto kept = normalize_effect_params("agc", create_effect("agc"), Value::object());
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ((*kept)->params(), defaults);

  auto changed = normalize_effect_params("agc", create_effect("agc"), Value{{"target_db", -20}});
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  const Value params = (*changed)->params();
  // A tolerance allows for rounding in the effect's own storage. The value it reports is then
  // copied into the expected object, so the exact comparison at the end proves that no other key
  // moved.
  EXPECT_NEAR(params["target_db"].get<double>(), -20.0, 1e-6);
  Value want = defaults;
  want["target_db"] = params["target_db"];
  EXPECT_EQ(params, want);
}

TEST(NormalizeEffectParamsTest, RefusesWithTheFirstFault) {
  struct Case {
    const char* name;
    std::string_view type_id;
    std::unique_ptr<Effect> effect;
    Value params;
    std::string want;
  };
  // The rows follow the order of the checks. Of mix, mixx and zzz, sorted by key, mixx is the
  // first unknown one. A mix of 2000000 fails the general bound of 1000000 before the effect can
  // object, whereas "loud" is harmless text that only the effect itself refuses. In the last row
  // the request passes, but the path the effect reports afterwards is caught by a second check
  // under the label "normalized effect params".
  Case cases[] = {
      {"not an object", "delay", create_effect("delay"), Value::array({1}),
       "parameters for 'delay' must be an object"},
      {"null", "delay", create_effect("delay"), Value(nullptr),
       "parameters for 'delay' must be an object"},
      {"no schema", "scripted", std::make_unique<ScriptedEffect>(Value::array(), Value::array()),
       Value::object(), "effect 'scripted' has no parameter schema"},
      {"unknown key in key order", "delay", create_effect("delay"),
       Value{{"zzz", 1}, {"mixx", 1}, {"mix", 0.1}}, "unknown parameter 'mixx' for effect 'delay'"},
      {"unbounded before the effect sees it", "delay", create_effect("delay"), Value{{"mix", 2000000}},
       "effect params is not a bounded finite number"},
      {"refused by the effect", "delay", create_effect("delay"), Value{{"mix", "loud"}},
       "invalid parameters for effect 'delay': invalid type: string \"loud\", expected f32"},
      {"unsafe write-back", "scripted",
       std::make_unique<ScriptedEffect>(Value{{"ir", "hall"}}, Value{{"ir", "/tmp/x.wav"}}),
       Value{{"ir", "hall"}}, "normalized effect params contains a path or URL"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ownership of the effect moves into the call, which is why the table and the loop variable
    // are not const. Each row can be used only once.
    auto result = normalize_effect_params(c.type_id, std::move(c.effect), c.params);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.want);
    // An effect without a parameter object is a fault of the document's content, not of its params.
    EXPECT_EQ(result.error().kind, c.want.ends_with("has no parameter schema") ? PresetErrorKind::Invalid
                                                                                : PresetErrorKind::InvalidParams);
  }
}

TEST(EffectParamDescriptorsTest, ListsByExactTypeId) {
  const auto phaser = effect_param_descriptors("phaser");
  ASSERT_EQ(phaser.size(), 3u);
  EXPECT_EQ(phaser[0].key, "rate");
  EXPECT_EQ(phaser[0].unit, "Hz");
  EXPECT_EQ(phaser[0].min, 0.05f);
  EXPECT_EQ(phaser[0].max, 10.0f);
  EXPECT_EQ(phaser[1].key, "depth");
  EXPECT_EQ(phaser[2].key, "mix");
  // Equal data pointers mean that both ids share one stored table, not merely equal contents, so
  // an edit to the entries of one changes the other as well.
  EXPECT_EQ(effect_param_descriptors("chorus").data(), phaser.data());
  EXPECT_EQ(effect_param_descriptors("parametric_eq").size(), 11u);
  EXPECT_EQ(effect_param_descriptors("cross_synth").back().label, "Groove hold level");
  // Differences in case or a trailing space must not match. A real effect id can also have an
  // empty list, as "compressor" does, so an empty result does not prove that the id is unknown.
  for (const std::string_view empty : {"compressor", "Phaser", "phaser ", "unknown", ""}) {
    SCOPED_TRACE(empty);
    EXPECT_TRUE(effect_param_descriptors(empty).empty());
  }
}

// The table and each built effect's own `param_descriptors` must agree, or the live-edit planner
// would accept a change the running effect refuses.
TEST(EffectParamDescriptorsTest, AgreesWithEveryBuiltEffect) {
  const std::string_view ids[] = {"agc",        "gain",     "delay",     "chorus",    "phaser",
                                  "biquad",     "limiter",  "deesser",   "flanger",   "tremolo",
                                  "clipper",    "vocoder",  "whisper",   "wah_wah",   "autotune",
                                  "granular",   "equalizer", "telephone", "resonator", "reverb_ir",
                                  "compressor", "noise_gate", "harmonizer", "bitcrusher",
                                  "distortion", "robotifier", "reverb_fdn", "pitch_shift",
                                  "double_pitch", "ducking_echo", "pitch_shift_g", "formant_shift",
                                  "formant_pitch", "stereo_widener", "signalsmith_pitch",
                                  "pitch_shift_psola", "pitch_shift_wsola", "reverb"};
  for (const std::string_view id : ids) {
    const std::unique_ptr<Effect> effect = create_effect(id);
    // Ids for which the factory returns no effect are passed over, so the list may name more
    // effects than a given build contains.
    if (!effect) continue;
    SCOPED_TRACE(id);
    const auto table = effect_param_descriptors(id);
    const auto own = effect->param_descriptors();
    // Sizes must match before the loop indexes both lists with the same i. Entries are compared by
    // position, so the same descriptors in another order also fail.
    ASSERT_EQ(own.size(), table.size());
    for (std::size_t i = 0; i < own.size(); ++i) {
      EXPECT_EQ(own[i].key, table[i].key);
      EXPECT_EQ(own[i].label, table[i].label);
      EXPECT_EQ(own[i].unit, table[i].unit);
      EXPECT_EQ(own[i].min, table[i].min);
      EXPECT_EQ(own[i].max, table[i].max);
      EXPECT_EQ(own[i].step, table[i].step);
    }
  }
}

TEST(CoerceParamNumberTest, KeepsTheExistingNumericKind) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Value existing;
    double requested;
    // Exactly one outcome applies per row: with a value present the error text is unused, and with
    // nullopt the error text must match.
    std::optional<Value> want;  // compared with its kind
    std::string want_error;
  };
  // The kind of the existing value picks the rule, and finiteness is tested first: text with 1.0
  // is "not numeric", but text with infinity "must be finite". The limits 2^64 and 2^63 are one
  // past the integer maxima, which a double cannot hold exactly, so a range check must exclude
  // them; -2^63 is exact and allowed. A signed parameter set to 4.0 comes back as unsigned 4,
  // while -9.0 stays signed.
  const Case cases[] = {
      {"unsigned whole", Value(std::uint64_t{3}), 5.0, Value(std::uint64_t{5}), ""},
      {"positive int literal", Value(3), 7.0, Value(std::uint64_t{7}), ""},
      {"unsigned fraction", Value(std::uint64_t{3}), 5.5, std::nullopt,
       "Parameter requires a nonnegative integer"},
      {"unsigned negative", Value(std::uint64_t{3}), -1.0, std::nullopt,
       "Parameter requires a nonnegative integer"},
      {"unsigned 2^64", Value(std::uint64_t{3}), 18446744073709551616.0, std::nullopt,
       "Parameter requires a nonnegative integer"},
      {"signed whole", Value(std::int64_t{-2}), 4.0, Value(std::uint64_t{4}), ""},
      {"signed negative", Value(std::int64_t{-2}), -9.0, Value(std::int64_t{-9}), ""},
      {"signed lowest", Value(std::int64_t{-2}), -9223372036854775808.0,
       Value(std::numeric_limits<std::int64_t>::min()), ""},
      {"signed fraction", Value(std::int64_t{-2}), 0.5, std::nullopt, "Parameter requires an integer"},
      {"signed 2^63", Value(std::int64_t{-2}), 9223372036854775808.0, std::nullopt,
       "Parameter requires an integer"},
      {"float", Value(0.5), 3.0, Value(3.0), ""},
      {"text", Value("hall"), 1.0, std::nullopt, "Parameter is not numeric"},
      {"null", Value(nullptr), 1.0, std::nullopt, "Parameter is not numeric"},
      {"boolean", Value(true), 1.0, std::nullopt, "Parameter is not numeric"},
      {"nan", Value(0.5), kNaN, std::nullopt, "Parameter must be finite"},
      {"infinity on text", Value("hall"), std::numeric_limits<double>::infinity(), std::nullopt,
       "Parameter must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = coerce_param_number(c.existing, c.requested);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      // The kind is checked apart from the value, so a floating 5.0 in place of an unsigned 5
      // fails even if equality treats the two numbers as the same.
      EXPECT_EQ(got->type(), c.want->type());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace kivo::dsp::param_descriptors_test
