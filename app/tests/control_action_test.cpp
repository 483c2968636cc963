// Control actions: reading from text and parsed values, the array form, validation, scopes and
// writing back.

#include "app/live/voice_controls/control_action.h"

#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kivo::app::control_action_test {
namespace {

using A = ControlAction;

// One JSON text together with the outcome the reader must give. Where want holds an action, the
// read must succeed and equal it; where it is empty, the read must come back as an error, and
// which error is left to the message tests further down.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<A> want;  // none: refused at reading
};

// Reading checks shape and integer width, not the allowed range. For example percent 65535 fits an
// unsigned 16-bit number and is read, although validate() already refuses 401. A range check moved
// into the reader would break the percent 400 and 65535 rows or blur the two stages.
TEST(ControlActionTest, ReadsOnlyWellFormedActions) {
  const std::string long_macro(65, 'm');
  // Names must match byte for byte, so a capital letter, a trailing blank or a dropped underscore
  // is enough for a refusal. Number rows sit on the edges of the field's width: -1 and 65536 fall
  // outside u16, -32768 is the lowest signed 16-bit value and 32768 is one past the highest. 50.0
  // and 1e2 are refused although their values are whole, because they are written as floating
  // point. The position of the action key does not matter, but a key given twice, an unknown key
  // or a missing required field ends the read.
  const ReadCase cases[] = {
      {"stop_sounds alone", R"({"action":"stop_sounds"})", A{A::StopSounds{}}},
      {"stop_sounds with a field", R"({"action":"stop_sounds","id":"a"})", std::nullopt},
      {"ai_off without free_memory", R"({"action":"ai_off"})", A{A::AiOff{false}}},
      {"ai_off with free_memory", R"({"action":"ai_off","free_memory":true})", A{A::AiOff{true}}},
      {"free_memory as a string", R"({"action":"ai_off","free_memory":"true"})", std::nullopt},
      {"action after its field", R"({"id":"a","action":"play_sound"})", A{A::PlaySound{"a"}}},
      {"action between fields", R"({"macro":"m","action":"set_macro","percent":5})", A{A::SetMacro{"m", 5}}},
      {"letter case", R"({"action":"Stop_Sounds"})", std::nullopt},
      {"trailing blank", R"({"action":"stop_sounds "})", std::nullopt},
      {"missing underscore", R"({"action":"stopsounds"})", std::nullopt},
      {"stop_sound is its own name", R"({"action":"stop_sound","id":"x"})", A{A::StopSound{"x"}}},
      {"no action", R"({"id":"a"})", std::nullopt},
      {"two actions", R"({"action":"stop_sounds","action":"stop_sounds"})", std::nullopt},
      {"a field twice", R"({"action":"play_sound","id":"a","id":"b"})", std::nullopt},
      {"required field missing", R"({"action":"set_voice_volume"})", std::nullopt},
      {"percent 400", R"({"action":"set_voice_volume","percent":400})", A{A::SetVoiceVolume{400}}},
      {"percent 65535", R"({"action":"set_voice_volume","percent":65535})", A{A::SetVoiceVolume{65535}}},
      {"percent -1", R"({"action":"set_voice_volume","percent":-1})", std::nullopt},
      {"percent 65536", R"({"action":"set_voice_volume","percent":65536})", std::nullopt},
      {"percent 50.0", R"({"action":"set_voice_volume","percent":50.0})", std::nullopt},
      {"percent 1e2", R"({"action":"set_voice_volume","percent":1e2})", std::nullopt},
      {"delta -32768", R"({"action":"adjust_voice_volume","delta":-32768})", A{A::AdjustVoiceVolume{-32768}}},
      {"delta 32768", R"({"action":"adjust_voice_volume","delta":32768})", std::nullopt},
      {"set_macro with delta", R"({"action":"set_macro","macro":"m","delta":5})", std::nullopt},
      {"boolean as number", R"({"action":"set_bypass","enabled":1})", std::nullopt},
      {"target dsp", R"({"action":"select_voice","target":{"id":"Robot","kind":"dsp"}})",
       A{A::SelectVoice{VoiceTarget{VoiceTarget::Kind::kDsp, "Robot"}}}},
      {"target combination, empty id", R"({"action":"select_voice","target":{"kind":"combination","id":""}})",
       A{A::SelectVoice{VoiceTarget{VoiceTarget::Kind::kCombination, ""}}}},
      {"select_voice without target", R"({"action":"select_voice"})", std::nullopt},
      {"target kind unknown", R"({"action":"select_voice","target":{"kind":"preset","id":"a"}})", std::nullopt},
      {"target kind in upper case", R"({"action":"select_voice","target":{"kind":"DSP","id":"a"}})", std::nullopt},
      {"target extra key", R"({"action":"select_voice","target":{"kind":"dsp","id":"a","x":1}})", std::nullopt},
      {"target with engine", R"({"action":"select_voice","target":{"engine":"rvc","id":"a"}})", std::nullopt},
      {"target id twice", R"({"action":"select_voice","target":{"kind":"dsp","id":"a","id":"b"}})", std::nullopt},
      {"array form", R"(["set_macro","tone/level",50])", A{A::SetMacro{"tone/level", 50}}},
      {"array form too short", R"(["set_macro","tone/level"])", std::nullopt},
      {"array form too long", R"(["stop_sounds",1])", std::nullopt},
      {"array form optional field", R"(["ai_off"])", A{A::AiOff{false}}},
      {"array target", R"(["select_voice",["rvc","Ana"]])",
       A{A::SelectVoice{VoiceTarget{VoiceTarget::Kind::kRvc, "Ana"}}}},
      {"empty array", "[]", std::nullopt},
      {"a string", R"("stop_sounds")", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Yields either the action or an error text; both sides are used below, the action for
    // comparison and the error for the failure message.
    auto read = A::from_text(c.text);
    // This has to be an ASSERT, because the block below dereferences the result. On a mismatch the
    // message shows whichever side exists: the action that was read against expectation, or the
    // reason for the refusal. It also ends the whole test, so later rows do not run after such a
    // mismatch.
    ASSERT_EQ(read.has_value(), c.want.has_value()) << (read ? read->to_compact_text() : read.error());
    if (c.want) {
      EXPECT_EQ(*read, *c.want);
      // A parsed value reads the same as its text.
      auto parsed = base::json::parse(c.text);
      // Just the accepted rows reach this second path. A refused row stops at from_text, so
      // nothing here says how deserialize treats it.
      ASSERT_TRUE(parsed);
      // deserialize starts from a value that is already parsed, while from_text starts from the
      // raw text. Both must give the same action, or a caller's result would depend on which entry
      // it happened to use.
      auto from_value = A::deserialize(*parsed);
      ASSERT_TRUE(from_value);
      EXPECT_EQ(*from_value, *c.want);
    }
  }
}

// The whole message is compared, so adding, renaming or reordering a variant means updating this
// text too. The order is that of the variant indexes, which the two lookups at the end tie down at
// both ends: 0 for play_sound and 23 for adjust_macro.
TEST(ControlActionTest, UnknownNamesListTheTwentyFourNamesInOrder) {
  // The name differs from play_sound only in letter case. The error has to quote it as it was
  // given, not in a normalised form.
  auto read = A::from_text(R"({"action":"Play_Sound","id":"a"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(),
            "unknown variant `Play_Sound`, expected one of `play_sound`, `play_situation`, `stop_situation`, "
            "`stop_sounds`, `select_voice`, `set_bypass`, `toggle_bypass`, `set_monitor`, `toggle_monitor`, "
            "`set_voice_volume`, `adjust_voice_volume`, `ai_off`, `effects_off`, `set_pitch_shift`, "
            "`adjust_pitch_shift`, `set_formant_shift`, `adjust_formant_shift`, `set_monitor_volume`, "
            "`adjust_monitor_volume`, `set_noise_suppression`, `toggle_noise_suppression`, `stop_sound`, "
            "`set_macro`, `adjust_macro`");
  // The fallback differs from the expected index on purpose. If the name were not found, value_or
  // would give 0 here and 99 in the next line, and neither could pass for the right answer.
  EXPECT_EQ(A::variant_from_name("adjust_macro").value_or(0), 23u);
  EXPECT_EQ(A::variant_from_name("play_sound").value_or(99), 0u);
}

TEST(ControlActionTest, ReaderMessagesNameTheFault) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The two number rows separate two kinds of error: 50.0 has the wrong type for the field, while
  // 65536 is an integer of the right type whose value does not fit in u16. Both messages quote the
  // number as written, so 50.0 must not turn into 50.
  const Case cases[] = {
      {R"({"id":"a"})", "missing field `action`"},
      {R"({"action":"stop_sounds","action":"stop_sounds"})", "duplicate field `action`"},
      {R"({"action":"set_voice_volume","percent":50.0})", "invalid type: floating point `50.0`, expected u16"},
      {R"({"action":"set_voice_volume","percent":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"action":"set_voice_volume"})", "missing field `percent`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = A::from_text(c.text);
    ASSERT_FALSE(read);
    // Looks for the message inside the error instead of comparing the whole, so the reader may put
    // further text around it. What must stay is the wording listed in the table.
    EXPECT_NE(read.error().find(c.message), std::string::npos) << read.error();
  }
}

// The action is built directly in C++, not read from text, so a row tests validate() alone and a
// change in the reader cannot alter its result.
struct ValidateCase {
  const char* name;
  A action;
  bool valid;
};

// Limits are mostly tested in pairs, the last accepted value beside the first refused one: voice
// volume 400 and 401, pitch 50 and 51, formant 200 and 201. Deltas are bounded on the negative
// side as well, so -400 passes and -401 fails. When a limit changes, both rows of its pair have to
// move.
TEST(ControlActionTest, ValidationAppliesEachVariantsBounds) {
  // Lengths are counted in bytes. These strings land exactly on the limits and one past them: 256
  // and 257 for ids, 64 and 65 for macro names. They use plain ASCII, so one character is one
  // byte.
  const std::string id256(256, 'a');
  const std::string id257(257, 'a');
  const std::string macro64(64, 'm');
  const std::string macro65(65, 'm');
  // Ids and macro names follow different rules. An id may hold inner spaces and non-ASCII letters,
  // but not slashes, control characters or blanks at either end; the no-break space counts as a
  // blank there, so it is refused at the end and accepted in the middle. A macro name takes ASCII
  // letters, digits and a few marks, among them the slash that an id refuses, so "tone/level" is a
  // good macro name while "a/b" is a bad id.
  const ValidateCase cases[] = {
      {"voice volume 400", A{A::SetVoiceVolume{400}}, true},
      {"voice volume 401", A{A::SetVoiceVolume{401}}, false},
      {"voice delta -400", A{A::AdjustVoiceVolume{-400}}, true},
      {"voice delta -401", A{A::AdjustVoiceVolume{-401}}, false},
      {"voice delta 401", A{A::AdjustVoiceVolume{401}}, false},
      {"monitor volume 200", A{A::SetMonitorVolume{200}}, true},
      {"monitor volume 201", A{A::SetMonitorVolume{201}}, false},
      {"monitor delta -200", A{A::AdjustMonitorVolume{-200}}, true},
      {"monitor delta -201", A{A::AdjustMonitorVolume{-201}}, false},
      {"pitch 50", A{A::SetPitchShift{50}}, true},
      {"pitch 51", A{A::SetPitchShift{51}}, false},
      {"pitch delta -50", A{A::AdjustPitchShift{-50}}, true},
      {"pitch delta -51", A{A::AdjustPitchShift{-51}}, false},
      {"formant 200", A{A::SetFormantShift{200}}, true},
      {"formant 201", A{A::SetFormantShift{201}}, false},
      {"formant delta -200", A{A::AdjustFormantShift{-200}}, true},
      {"formant delta -201", A{A::AdjustFormantShift{-201}}, false},
      {"sound id 256 bytes", A{A::PlaySound{id256}}, true},
      {"sound id 257 bytes", A{A::PlaySound{id257}}, false},
      {"empty id", A{A::PlaySound{""}}, false},
      {"leading space", A{A::PlaySound{" a"}}, false},
      {"trailing space", A{A::StopSound{"a "}}, false},
      {"trailing no-break space", A{A::StopSound{"a\u00a0"}}, false},
      {"tab", A{A::PlaySituation{"a\tb"}}, false},
      {"slash", A{A::StopSituation{"a/b"}}, false},
      {"backslash", A{A::PlaySound{"a\\b"}}, false},
      {"C1 control", A{A::PlaySound{"a\u0085b"}}, false},
      {"delete", A{A::PlaySound{"a\x7f"}}, false},
      {"inner space", A{A::PlaySound{"a b"}}, true},
      {"inner no-break space", A{A::PlaySound{"a\u00a0b"}}, true},
      {"non-ASCII", A{A::PlaySound{"Grüße"}}, true},
      {"combination with empty id", A{A::SelectVoice{{VoiceTarget::Kind::kCombination, ""}}}, false},
      {"any kind with a good id", A{A::SelectVoice{{VoiceTarget::Kind::kHyperlite, "Ana"}}}, true},
      {"macro 64 bytes", A{A::SetMacro{macro64, 50}}, true},
      {"macro 65 bytes", A{A::SetMacro{macro65, 50}}, false},
      {"macro marks", A{A::SetMacro{"Az09/:.-_", 100}}, true},
      {"macro with a space", A{A::SetMacro{"a b", 10}}, false},
      {"macro non-ASCII", A{A::SetMacro{"é", 10}}, false},
      {"macro empty", A{A::AdjustMacro{"", 10}}, false},
      {"macro percent 101", A{A::SetMacro{"m", 101}}, false},
      {"macro delta -100", A{A::AdjustMacro{"m", -100}}, true},
      {"macro delta -101", A{A::AdjustMacro{"m", -101}}, false},
      {"stop_sounds", A{A::StopSounds{}}, true},
      {"ai_off", A{A::AiOff{true}}, true},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the loop go on after a wrong row, so one run shows all rows whose bounds have
    // shifted.
    EXPECT_EQ(c.action.validate(), c.valid);
  }
}

// The scope follows from the variant alone. The set_monitor_volume row carries 999, which
// validate() would refuse, and still has to report the monitor scope, so asking for the scope does
// not depend on validating first.
TEST(ControlActionTest, EachVariantNeedsItsScope) {
  struct Case {
    const char* text;
    ControlScope scope;
  };
  // Stopping a sound or a situation needs the same scope as starting one. Monitor actions have a
  // scope of their own, while bypass, noise suppression and macros fall under voice control. A
  // variant placed in the wrong group would be open to callers holding a different permission.
  const Case cases[] = {
      {R"({"action":"play_sound","id":"a"})", ControlScope::kSoundboardControl},
      {R"({"action":"play_situation","id":"a"})", ControlScope::kSoundboardControl},
      {R"({"action":"stop_situation","id":"a"})", ControlScope::kSoundboardControl},
      {R"({"action":"stop_sounds"})", ControlScope::kSoundboardControl},
      {R"({"action":"stop_sound","id":"a"})", ControlScope::kSoundboardControl},
      {R"({"action":"set_monitor","enabled":true})", ControlScope::kMonitorControl},
      {R"({"action":"toggle_monitor"})", ControlScope::kMonitorControl},
      {R"({"action":"set_monitor_volume","percent":999})", ControlScope::kMonitorControl},
      {R"({"action":"adjust_monitor_volume","delta":1})", ControlScope::kMonitorControl},
      {R"({"action":"set_bypass","enabled":true})", ControlScope::kVoiceControl},
      {R"({"action":"toggle_noise_suppression"})", ControlScope::kVoiceControl},
      {R"({"action":"adjust_macro","macro":"m","delta":1})", ControlScope::kVoiceControl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = A::from_text(c.text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->required_scope(), c.scope);
  }
}

// The written form is fixed to the byte: the action key first, then the fields in a set order,
// with no blanks. Code that compares or stores these texts would notice a reordering even though
// the reader accepts keys in any order.
TEST(ControlActionTest, WritesActionFirstAndReadsBackEqual) {
  struct Case {
    A action;
    const char* text;
  };
  // ai_off writes free_memory even when it is false, although the reader lets the field be left
  // out. The quotes inside the sound id test escaping: they are written with backslashes and must
  // come back as plain quotes.
  const Case cases[] = {
      {A{A::PlaySound{"Air \"horn\""}}, R"({"action":"play_sound","id":"Air \"horn\""})"},
      {A{A::StopSounds{}}, R"({"action":"stop_sounds"})"},
      {A{A::SelectVoice{{VoiceTarget::Kind::kCombination, "c"}}},
       R"({"action":"select_voice","target":{"kind":"combination","id":"c"}})"},
      {A{A::AiOff{false}}, R"({"action":"ai_off","free_memory":false})"},
      {A{A::AdjustFormantShift{-200}}, R"({"action":"adjust_formant_shift","delta_hundredths":-200})"},
      {A{A::SetMacro{"tone/level", 40}}, R"({"action":"set_macro","macro":"tone/level","percent":40})"},
      {A{A::AdjustMacro{"x", -3}}, R"({"action":"adjust_macro","macro":"x","delta":-3})"},
      {A{A::SetNoiseSuppression{true}}, R"({"action":"set_noise_suppression","enabled":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.action.to_compact_text(), c.text);
    // Closes the loop from action to text to action, so a field that is written but not read back,
    // or read under another key, shows up here.
    auto back = A::from_text(c.action.to_compact_text());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.action);
  }
  // Every variant, built from its array form, round-trips through its written form.
  static const char* const kArrays[] = {
      R"(["play_sound","a"])",          R"(["play_situation","b"])",      R"(["stop_situation","c"])",
      R"(["stop_sounds"])",             R"(["select_voice",["hyperlite","f"]])", R"(["set_bypass",true])",
      R"(["toggle_bypass"])",           R"(["set_monitor",false])",       R"(["toggle_monitor"])",
      R"(["set_voice_volume",65535])",  R"(["adjust_voice_volume",-7])",  R"(["ai_off",true])",
      R"(["effects_off"])",             R"(["set_pitch_shift",-12])",     R"(["adjust_pitch_shift",3])",
      R"(["set_formant_shift",150])",   R"(["adjust_formant_shift",-5])", R"(["set_monitor_volume",80])",
      R"(["adjust_monitor_volume",9])", R"(["set_noise_suppression",true])", R"(["toggle_noise_suppression"])",
      R"(["stop_sound","d"])",          R"(["set_macro","m",1])",         R"(["adjust_macro","m",-1])",
  };
  // Stops the build when a variant is added without a row here. The count alone would let a
  // duplicated row hide a missing one; the index check in the loop rules that out.
  static_assert(std::size(kArrays) == A::kVariantCount);
  for (std::size_t index = 0; index < A::kVariantCount; ++index) {
    SCOPED_TRACE(kArrays[index]);
    auto action = A::from_text(kArrays[index]);
    ASSERT_TRUE(action) << action.error();
    // Row n must produce variant n, so the rows have to stay in declaration order. For example row
    // 3 is stop_sounds, which has index 3. With the size check above, this proves that no variant
    // is skipped.
    ASSERT_EQ(action->value.index(), index);
    const std::string written = action->to_compact_text();
    // Ties name() to the writer: the first key must be action and its value must be the name that
    // the variant reports for itself.
    EXPECT_TRUE(written.starts_with("{\"action\":\"" + std::string(action->name()) + "\"")) << written;
    auto back = A::from_text(written);
    ASSERT_TRUE(back) << written;
    // The object form must carry everything the array form held. Values are not validated on the
    // way, so set_voice_volume with 65535 survives the trip as well.
    EXPECT_EQ(*back, *action) << written;
  }
}

}  // namespace
}  // namespace kivo::app::control_action_test
