// Converting the key controls of old voice files into preset controls, and the text cleaning the
// conversion uses.

#include "kivo-dsp/legacy_controls.h"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/json.h"

namespace kivo::dsp::legacy_controls_test {
namespace {

using base::json::Value;

// Tables of old controls and texts are run through `convert_legacy_controls`,
// `strip_control_characters` and `clean_legacy_token`, and the results compared with exact
// expected values. The control tests share one fixed effect chain, whose entries are chosen so
// that a lookup can succeed, hit a later duplicate type, or fail for want of a usable id or
// parameter object. A control that cannot be attached yields no entry rather than an error. The
// text tests pin down what counts as one character and what is left when nothing survives.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Built on the first call and then shared read-only. The order matters: "reverb-1" stands before
// "reverb-4", so a result naming "reverb-4" would show that the first match was not taken. The
// last three entries can never receive a control: one has an array for parameters, one has no id
// and one has an empty id.
const std::vector<EffectConfig>& chain() {
  static const std::vector<EffectConfig> effects{
      {"reverb-1", "reverb", true, Value{{"mix", 0.3}, {"predelay_ms", 10}, {"room_size", 0.5}}},
      {"delay-2", "delay", true, Value{{"delay_ms", 250}, {"mix", 0.5}}},
      {"reverb_fdn-3", "reverb_fdn", true, Value{{"predelay_ms", 0}, {"mix", 0.2}}},
      {"reverb-4", "reverb", true, Value{{"mix", 0.9}}},
      {"gain-5", "gain", true, Value::array({0.0})},
      {std::nullopt, "clipper", true, Value{{"threshold", 0.8}}},
      {"", "chorus", true, Value{{"mix", 0.5}}},
  };
  return effects;
}

// The defaults form a valid control with range 0 to 1 and step 0.01, so a row that passes only
// effect and parameter can be dropped only because of those two.
LegacyPresetControl control(std::string effect, std::string param, std::string label = "Knob",
                            double min = 0.0, double max = 1.0, double step = 0.01) {
  return {std::move(effect), std::move(param), std::move(label), min, max, step};
}

struct Case {
  const char* name;
  LegacyPresetControl input;
  // Empty means the control must be dropped without a replacement.
  std::optional<DspPresetControl> want;
};

TEST(LegacyControlsTest, EachControlIsAttachedOrDropped) {
  // Renaming applies to the two reverb types: "wet" becomes "mix" and "pre_delay_ms" becomes
  // "predelay_ms". The same names on "delay" are looked up unchanged, and delay-2 has neither, so
  // they are dropped. Equal bounds pass while min above max does not. The NaN rows matter because
  // comparisons such as min > max or step <= 0 are false for NaN, so range checks written that way
  // would let it through.
  const Case cases[] = {
      {"reverb wet is mix of the first reverb", control("reverb", "wet", "Wet"),
       DspPresetControl{"reverb-1", "mix", "Wet", 0.0, 1.0, 0.01}},
      {"fdn pre-delay renamed", control("reverb_fdn", "pre_delay_ms", "Pre", 0, 100, 1),
       DspPresetControl{"reverb_fdn-3", "predelay_ms", "Pre", 0, 100, 1}},
      {"reverb key as written", control("reverb", "room_size"),
       DspPresetControl{"reverb-1", "room_size", "Knob", 0.0, 1.0, 0.01}},
      {"delay keeps its name", control("delay", "pre_delay_ms"), std::nullopt},
      {"delay wet not renamed", control("delay", "wet"), std::nullopt},
      {"delay mix", control("delay", "mix", "Mix", -1, 2, 0.5),
       DspPresetControl{"delay-2", "mix", "Mix", -1, 2, 0.5}},
      {"equal bounds", control("delay", "mix", "Mix", 0.5, 0.5, 0.1),
       DspPresetControl{"delay-2", "mix", "Mix", 0.5, 0.5, 0.1}},
      {"type absent", control("flanger", "mix"), std::nullopt},
      {"type differs in case", control("Delay", "mix"), std::nullopt},
      {"min above max", control("delay", "mix", "Mix", 1, 0, 0.1), std::nullopt},
      {"step 0", control("delay", "mix", "Mix", 0, 1, 0), std::nullopt},
      {"negative step", control("delay", "mix", "Mix", 0, 1, -0.1), std::nullopt},
      {"nan min", control("delay", "mix", "Mix", kNaN, 1, 0.1), std::nullopt},
      {"nan step", control("delay", "mix", "Mix", 0, 1, kNaN), std::nullopt},
      {"infinite max", control("delay", "mix", "Mix", 0, std::numeric_limits<double>::infinity(), 1),
       std::nullopt},
      {"params not an object", control("gain", "gain_db"), std::nullopt},
      {"effect without an id", control("clipper", "threshold"), std::nullopt},
      {"effect with an empty id", control("chorus", "mix"), std::nullopt},
      {"label of controls only", control("delay", "mix", "\t\n\x7f\xC2\x85"), std::nullopt},
      {"label loses its controls", control("delay", "mix", "Dry\t/Wet\xC2\x9F"),
       DspPresetControl{"delay-2", "mix", "Dry/Wet", 0.0, 1.0, 0.01}},
      {"label cut to 80", control("delay", "mix", std::string(100, 'x')),
       DspPresetControl{"delay-2", "mix", std::string(80, 'x'), 0.0, 1.0, 0.01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pointer and count present the one input as a sequence of length 1, so each row is judged by
    // itself.
    const std::vector<DspPresetControl> got = convert_legacy_controls({&c.input, 1}, chain());
    if (c.want) {
      // Fatal on purpose: reading `got[0]` from an empty result would be undefined.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], *c.want);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST(LegacyControlsTest, SurvivorsKeepTheirOrderAndShareTheFirstEffectOfAType) {
  // Controls A and B both end up on "mix" of reverb-1, one by its own name and one through "wet",
  // and both are kept: two controls on one parameter are not merged. The chorus control disappears
  // because its effect has an empty id, which moves B from input position 2 to output position 1.
  const std::vector<LegacyPresetControl> key_params{
      control("reverb", "mix", "A"), control("chorus", "mix", "dropped"),
      control("reverb", "wet", "B"), control("delay", "delay_ms", "C", 0, 2000, 1)};
  const std::vector<DspPresetControl> got = convert_legacy_controls(key_params, chain());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].label, "A");
  EXPECT_EQ(got[0].effect_instance_id, "reverb-1");
  EXPECT_EQ(got[1].label, "B");
  EXPECT_EQ(got[1].effect_instance_id, "reverb-1");
  EXPECT_EQ(got[2].effect_instance_id, "delay-2");
}

TEST(LegacyControlsTest, StripControlCharactersCountsCharacters) {
  struct StripCase {
    std::string text;
    std::size_t max_chars;
    std::string want;
  };
  // The limit counts decoded characters: six bytes of umlauts with limit 2 leave four bytes. An
  // undecodable byte becomes U+FFFD and counts as one. In the row C2 01 98, dropping 01 bytewise
  // would leave C2 98, which is the control character U+0098; two replacement characters show that
  // this does not happen. The literal "a\xFF" "b" is split because the hex escape would otherwise
  // swallow the b.
  const StripCase cases[] = {
      {"a\tb\nc", 80, "abc"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\xC3\xA4\xC3\xB6"},  // umlauts count one each
      {"\xC2\xA0x", 80, "\xC2\xA0x"},                        // no-break space is visible
      {"\x01\x1f\x7f\xC2\x80\xC2\x9F", 80, ""},
      {"abc", 0, ""},
      {"\xF0\x9F\x8E\xA4mic", 2, "\xF0\x9F\x8E\xA4m"},
      // stray bytes around a removed control never join into a control character
      {"\xC2\x01\x98", 80, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xFF" "b", 2, "a\xEF\xBF\xBD"},
  };
  for (const StripCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_control_characters(c.text, c.max_chars), c.want);
  }
}

TEST(LegacyControlsTest, CleanLegacyTokenKeepsIdentifierCharacters) {
  struct TokenCase {
    std::string text;
    std::size_t max_chars;
    std::optional<std::string> want;
  };
  // Removed characters do not use up the limit: "a b c d" with limit 2 gives "ab", not "a". When
  // nothing remains the result is nullopt, where `strip_control_characters` returns an empty
  // string, so callers can tell an unusable token apart.
  const TokenCase cases[] = {
      {"Deep Voice #2", 16, "DeepVoice2"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", 16, std::nullopt},
      {"a b c d", 2, "ab"},
      {"", 16, std::nullopt},
      {"Vocal FX!", 48, "VocalFX"},
      {"ns:a-b.c/d_e", 32, "ns:a-b.c/d_e"},
      {"abc", 0, std::nullopt},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clean_legacy_token(c.text, c.max_chars), c.want);
  }
}

}  // namespace
}  // namespace kivo::dsp::legacy_controls_test
