/*
 * Checks how ControlSection and Modulator are read from JSON and written back. Reader tests pass
 * text through deserialize and compare the result with a hand-built value, or the error with an
 * exact message. Writer tests read a document and compare its compact text with the expected form.
 * Objects and positional arrays spell the same values, so a change to member order, defaults or
 * message wording shows up here. The tests share no state, and SCOPED_TRACE names the table row
 * that failed.
 */
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kivo-dsp/control_section.h"
#include "support/document_forms.h"

namespace kivo::dsp::control_document_test {
namespace {

using base::json::Layout;
using base::json::Value;
using control::AnalysisConfig;
using control::ControlSection;
using control::Macro;
using control::MacroTarget;
using control::ModTarget;
using control::Modulator;
using control::TargetCurve;
using testing::expect_written_forms_read_back;
using testing::parse_value;
using testing::Refusal;
using testing::read_ok;
using testing::refusal_of;
using testing::written_text;

// The result has two layers: the outer one says whether reading succeeded, the inner optional
// whether there is a section at all. JSON null therefore succeeds with an empty optional, while an
// empty object or array gives a section that is present and holds the defaults.
TEST(ControlSectionReader, NullIsNoSectionAndEmptyFormsAreTheDefaults) {
  auto none = ControlSection::deserialize(Value());
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());
  for (const std::string_view text : {"{}", "[]"}) {
    SCOPED_TRACE(text);
    const ControlSection section = read_ok<ControlSection>(&ControlSection::deserialize, text);
    EXPECT_EQ(section, ControlSection{});
    EXPECT_EQ(written_text(section, Layout::kCompact), "{}");
    EXPECT_EQ(section.to_value(), Value::object());
  }
}

// The array form goes by position: a macro is id, label, default, smoothing_ms, targets, and a
// target is node, branch, param, min, max, curve. Objects and arrays are mixed within the macro
// list and the target list, because the form is chosen per element and not per document.
TEST(ControlSectionReader, ReadsMacrosTargetsAndAnalysisInBothForms) {
  const ControlSection section = read_ok<ControlSection>(&ControlSection::deserialize, R"({
    "tempo_bpm": 90,
    "analysis": [],
    "macros": [
      ["m1", "Drive", 0.25, null, []],
      {"id": "m2", "label": "Space", "smoothing_ms": null, "targets": [
        {"node": "p", "branch": null, "param": "gain_db", "min": -6, "max": 0},
        ["@output", null, "gain_db", -3, 3],
        {"node": "verb", "param": "mix", "min": 0, "max": 1, "curve": {"smooth": null}},
        ["p", "b1", "gain_db", 0, 1, "exp"]]}]})");
  EXPECT_EQ(section.tempo_bpm, 90.0);
  EXPECT_EQ(section.analysis, AnalysisConfig{});
  ASSERT_EQ(section.macros.size(), 2U);
  EXPECT_EQ(section.macros[0], (Macro{"m1", "Drive", 0.25, std::nullopt, {}}));
  const Macro& space = section.macros[1];
  // m2 has no default key and falls back to 0.5. Its null smoothing_ms reads as absent, just as
  // the null in m1's fourth position does.
  EXPECT_EQ(space.default_value, 0.5);
  EXPECT_FALSE(space.smoothing_ms.has_value());
  ASSERT_EQ(space.targets.size(), 4U);
  EXPECT_EQ(space.targets[0], (MacroTarget{"p", std::nullopt, "gain_db", -6.0, 0.0, TargetCurve::Linear}));
  EXPECT_EQ(space.targets[1], (MacroTarget{"@output", std::nullopt, "gain_db", -3.0, 3.0, TargetCurve::Linear}));
  // A curve may also be a map with one key, so {"smooth": null} means the same as "smooth". The
  // two targets before it name no curve and get Linear.
  EXPECT_EQ(space.targets[2].curve, TargetCurve::Smooth);
  EXPECT_EQ(space.targets[3], (MacroTarget{"p", "b1", "gain_db", 0.0, 1.0, TargetCurve::Exp}));
  expect_written_forms_read_back(section, &ControlSection::deserialize);
}

// The number in a length error depends on the cause. A short array reports the index of the first
// missing member that has no default: ["m1", "Drive"] gives 4, because default and smoothing_ms
// may be left out but targets at index 4 may not, while ["m1"] gives 1 for the label. A long array
// reports its full length, so five elements for the four-member section give 5.
TEST(ControlSectionReader, RefusalsNameTheFirstFault) {
  const Refusal cases[] = {
      {"tempo null", R"({"tempo_bpm": null})", "invalid type: null, expected f64"},
      {"macros null", R"({"macros": null})", "invalid type: null, expected a sequence"},
      {"modulators null", R"({"modulators": null})", "invalid type: null, expected a sequence"},
      {"modulators an object", R"({"modulators": {}})", "invalid type: map, expected a sequence"},
      {"key tempo", R"({"tempo": 120})",
       "unknown field `tempo`, expected one of `tempo_bpm`, `analysis`, `macros`, `modulators`"},
      {"key Macros", R"({"Macros": []})",
       "unknown field `Macros`, expected one of `tempo_bpm`, `analysis`, `macros`, `modulators`"},
      {"analysis signal", R"({"analysis": {"signal": "vad"}})", "unknown field `signal`, expected `tap_after`"},
      {"analysis too long", R"({"analysis": ["a", "b"]})", "invalid length 2, expected fewer elements in array"},
      {"macro without targets", R"({"macros": [{"id": "m", "label": "M"}]})", "missing field `targets`"},
      {"macro cut after the label", R"({"macros": [["m1", "Drive"]]})",
       "invalid length 4, expected struct Macro with 5 elements"},
      {"macro of one element", R"({"macros": [["m1"]]})", "invalid length 1, expected struct Macro with 5 elements"},
      {"target without min", R"({"macros": [["m", "M", 0.5, null, [{"node": "n", "param": "p", "max": 1}]]]})",
       "missing field `min`"},
      {"target of two elements", R"({"macros": [["m", "M", 0.5, null, [["n", "b"]]]]})",
       "invalid length 2, expected struct MacroTarget with 6 elements"},
      {"target of four elements", R"({"macros": [["m", "M", 0.5, null, [["n", "b", "p", 0]]]]})",
       "invalid length 4, expected struct MacroTarget with 6 elements"},
      {"curve Exp", R"({"macros": [["m", "M", 0.5, null, [["n", null, "p", 0, 1, "Exp"]]]]})",
       "unknown variant `Exp`, expected one of `linear`, `exp`, `smooth`"},
      {"curve 1", R"({"macros": [["m", "M", 0.5, null, [["n", null, "p", 0, 1, 1]]]]})",
       "invalid type: integer `1`, expected string or map"},
      {"curve null", R"({"macros": [["m", "M", 0.5, null, [["n", null, "p", 0, 1, null]]]]})",
       "invalid type: null, expected string or map"},
      {"curve takes no empty map", R"({"macros": [["m", "M", 0.5, null, [["n", null, "p", 0, 1, {"exp": {}}]]]]})",
       "invalid type: map, expected unit"},
      {"curve naming two", R"({"macros": [["m", "M", 0.5, null, [["n", null, "p", 0, 1, {"exp": null, "smooth": null}]]]]})",
       "invalid value: map, expected map with a single key"},
      {"section too long", "[120, null, [], [], 1]", "invalid length 5, expected fewer elements in array"},
      {"a number", "7", "invalid type: integer `7`, expected struct ControlSection"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(&ControlSection::deserialize, c.json), c.message);
  }
}

// At section level a tempo of 120 is dropped, but analysis keeps absent and empty apart: null
// disappears and {} stays. Inside a macro the rule differs: default is written even at 0.5 and
// targets even when empty, while an absent smoothing_ms, an absent branch and a linear curve are
// left out.
TEST(ControlSectionWriter, LeavesOutDefaultsAndAbsentMembers) {
  // The input in json and the expected output in text differ on purpose: arrays come out as
  // objects, and whole numbers as floating point, so 20 becomes 20.0.
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view text;
  };
  const Case cases[] = {
      {"tempo 120 left out", R"({"tempo_bpm": 120.0})", "{}"},
      {"tempo 120.5 written", R"({"tempo_bpm": 120.5})", R"({"tempo_bpm":120.5})"},
      {"analysis without tap", R"({"analysis": {}})", R"({"analysis":{}})"},
      {"analysis null left out", R"({"analysis": null})", "{}"},
      {"analysis with tap", R"({"analysis": ["n1"]})", R"({"analysis":{"tap_after":"n1"}})"},
      {"macro defaults", R"({"macros": [{"id": "m", "label": "M", "targets": []}]})",
       R"({"macros":[{"id":"m","label":"M","default":0.5,"targets":[]}]})"},
      {"macro smoothing and a curved target", R"({"macros": [["m", "M", 0, 20, [["n", "b", "p", 0, 1, "exp"], ["n", null, "q", -1, 1]]]]})",
       R"({"macros":[{"id":"m","label":"M","default":0.0,"smoothing_ms":20.0,"targets":[{"node":"n","branch":"b","param":"p","min":0.0,"max":1.0,"curve":"exp"},{"node":"n","param":"q","min":-1.0,"max":1.0}]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_written_as<ControlSection>(&ControlSection::deserialize, c.json, c.text);
  }
}

// NaN compares unequal to 120, so the tempo is not dropped as a default, and since JSON has no
// NaN, null takes its place. That text does not read back, as the reader refuses a null tempo_bpm.
TEST(ControlSectionWriter, NanTempoIsWrittenAsNull) {
  ControlSection section;
  section.tempo_bpm = std::nan("");
  EXPECT_EQ(written_text(section, Layout::kCompact), R"({"tempo_bpm":null})");
}

// In the object form the type tag may stand anywhere, as the envelope with id first shows. In the
// array form it comes first and the variant's members follow in order. The first two cases are the
// same LFO, once with its defaults left out and once spelt in full.
TEST(ModulatorReader, ReadsEveryVariantWithItsDefaults) {
  struct Case {
    std::string_view json;
    Modulator want;
  };
  // Expected in both sample_hold cases: an object without branch and an array with null in the
  // branch position must read alike. Depth sits between param and the range.
  const ModTarget target{"n", std::nullopt, "p", 0.5, 0.0, 1.0};
  // A document may give both beats and rate_hz, and the third case keeps 2.0 for each. Its shape
  // and polarity show that a one-key map may hold either {} or null.
  const Case cases[] = {
      {R"({"type": "lfo", "id": "m", "targets": []})",
       Modulator{Modulator::Lfo{"m", LfoShape::Sine, 1.0, std::nullopt, 0.0, ModPolarity::Bipolar, {}}}},
      {R"(["lfo", "m", "sine", 1.0, null, 0.0, "bipolar", []])",
       Modulator{Modulator::Lfo{"m", LfoShape::Sine, 1.0, std::nullopt, 0.0, ModPolarity::Bipolar, {}}}},
      {R"({"type": "lfo", "id": "m", "shape": {"saw": {}}, "polarity": {"unipolar": null}, "beats": 2, "rate_hz": 2, "targets": []})",
       Modulator{Modulator::Lfo{"m", LfoShape::Saw, 2.0, 2.0, 0.0, ModPolarity::Unipolar, {}}}},
      {R"({"id": "m", "type": "envelope", "targets": []})",
       Modulator{Modulator::Envelope{"m", 10.0, 150.0, -50.0, -10.0, {}}}},
      {R"({"type": "sample_hold", "id": "s", "seed": 7, "beats": null, "trigger": "onset",
           "targets": [{"node": "n", "param": "p", "depth": 0.5, "min": 0, "max": 1}]})",
       Modulator{Modulator::SampleHold{"s", 1.0, std::nullopt, ModTrigger::Onset, 0.0, 7, {target}}}},
      {R"({"type": "sample_hold", "id": "s", "targets": [["n", null, "p", 0.5, 0, 1]]})",
       Modulator{Modulator::SampleHold{"s", 1.0, std::nullopt, ModTrigger::Clock, 0.0, 1, {target}}}},
      {R"({"type": "step", "id": "q", "steps": [0, 0.5, -1], "glide_ms": 5, "targets": []})",
       Modulator{Modulator::Step{"q", {0.0, 0.5, -1.0}, 1.0, std::nullopt, ModTrigger::Clock, 5.0, {}}}},
      {R"({"type": "analysis", "id": "a", "signal": "onset", "targets": []})",
       Modulator{Modulator::Analysis{"a", AnalysisSignal::Onset, 20.0, 200.0, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_ok<Modulator>(&Modulator::deserialize, c.json), c.want);
  }
}

// The tag is settled before the members, so an empty array reports a missing type and not a
// length. The tag is also left out of array lengths: ["lfo", "m"] gives 6, because id is index 0
// and targets, the first missing member without a default, is index 6. The nine-element array
// likewise gives 8.
TEST(ModulatorReader, RefusalsNameTheTagThenTheVariantsMembers) {
  // The seed must be an integer from 0 to 4294967295, so 7.0 fails on its type while -1 and
  // 4294967296 fail on their value. A target array may not skip the branch: in ["n", "p", 0.5, 0,
  // 1] the "p" is taken as the branch, and 0.5 then lands where param needs a string.
  const Refusal cases[] = {
      {"analysis without signal", R"({"type": "analysis", "id": "a", "targets": []})", "missing field `signal`"},
      {"step without steps", R"({"type": "step", "id": "s", "targets": []})", "missing field `steps`"},
      {"id first", R"({"type": "lfo", "targets": []})", "missing field `id`"},
      {"tag LFO", R"({"type": "LFO", "id": "m", "targets": []})",
       "unknown variant `LFO`, expected one of `lfo`, `envelope`, `sample_hold`, `step`, `analysis`"},
      {"tag 1", R"({"type": 1, "id": "m", "targets": []})", "invalid type: integer `1`, expected variant identifier"},
      {"no tag", R"({"id": "m", "targets": []})", "missing field `type`"},
      {"empty array", "[]", "missing field `type`"},
      {"a number", "5", "invalid type: integer `5`, expected internally tagged enum Modulator"},
      {"comment on a modulator", R"({"type": "envelope", "id": "m", "targets": [], "comment": "x"})",
       "unknown field `comment`, expected one of `id`, `attack_ms`, `release_ms`, `floor_db`, `ceiling_db`, `targets`"},
      {"comment on a target", R"({"type": "lfo", "id": "m", "targets": [{"node": "n", "param": "p", "depth": 1, "min": 0, "max": 1, "comment": 1}]})",
       "unknown field `comment`, expected one of `node`, `branch`, `param`, `depth`, `min`, `max`"},
      {"target without depth", R"({"type": "lfo", "id": "m", "targets": [{"node": "n", "param": "p", "min": 0, "max": 1}]})",
       "missing field `depth`"},
      {"target array of five", R"({"type": "lfo", "id": "m", "targets": [["n", "p", 0.5, 0, 1]]})",
       "invalid type: floating point `0.5`, expected a string"},
      {"target array too long", R"({"type": "lfo", "id": "m", "targets": [["n", null, "p", 0.5, 0, 1, 2]]})",
       "invalid length 7, expected fewer elements in array"},
      {"target array too short", R"({"type": "lfo", "id": "m", "targets": [["n", null, "p", 0.5, 0]]})",
       "invalid length 5, expected struct ModTarget with 6 elements"},
      {"seed 7.0", R"({"type": "sample_hold", "id": "s", "seed": 7.0, "targets": []})",
       "invalid type: floating point `7.0`, expected u32"},
      {"seed -1", R"({"type": "sample_hold", "id": "s", "seed": -1, "targets": []})",
       "invalid value: integer `-1`, expected u32"},
      {"seed 4294967296", R"({"type": "sample_hold", "id": "s", "seed": 4294967296, "targets": []})",
       "invalid value: integer `4294967296`, expected u32"},
      {"rate null", R"({"type": "lfo", "id": "m", "rate_hz": null, "targets": []})", "invalid type: null, expected f64"},
      {"trigger vad", R"({"type": "step", "id": "s", "steps": [], "trigger": "vad", "targets": []})",
       "unknown variant `vad`, expected `clock` or `onset`"},
      {"shape 1 in a map", R"({"type": "lfo", "id": "m", "shape": {"saw": 1}, "targets": []})",
       "invalid type: integer `1`, expected unit"},
      {"shape empty map", R"({"type": "lfo", "id": "m", "shape": {}, "targets": []})",
       "invalid value: map, expected map with a single key"},
      {"shape 2", R"({"type": "lfo", "id": "m", "shape": 2, "targets": []})",
       "invalid type: integer `2`, expected string or map"},
      {"a step that is no number", R"({"type": "step", "id": "s", "steps": [1, "2"], "targets": []})",
       "invalid type: string \"2\", expected f64"},
      {"lfo array cut short", R"(["lfo", "m"])", "invalid length 6, expected struct variant Modulator::Lfo with 7 elements"},
      {"lfo array too long", R"(["lfo", "m", "sine", 1.0, null, 0.0, "bipolar", [], 1])",
       "invalid length 8, expected fewer elements in array"},
      {"targets an object", R"({"type": "lfo", "id": "m", "targets": {}})", "invalid type: map, expected a sequence"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(&Modulator::deserialize, c.json), c.message);
  }
}

// Unlike the section, a modulator writes its members even at their defaults; beats and a target's
// branch are left out when absent. The envelope input has id ahead of type, and the output still
// starts with the tag.
TEST(ModulatorWriter, WritesTheTagFirstAndEveryMemberButAbsentBeats) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view text;
  };
  // Beats does not replace rate_hz in the output: the step case writes rate_hz 1.0 next to beats
  // 0.5. The texts also fix the key order, which does not follow the input.
  const Case cases[] = {
      {"lfo gains its defaults", R"({"type": "lfo", "id": "m", "targets": []})",
       R"({"type":"lfo","id":"m","shape":"sine","rate_hz":1.0,"phase":0.0,"polarity":"bipolar","targets":[]})"},
      {"beats written", R"({"type": "lfo", "id": "m", "beats": 2, "targets": []})",
       R"({"type":"lfo","id":"m","shape":"sine","rate_hz":1.0,"beats":2.0,"phase":0.0,"polarity":"bipolar","targets":[]})"},
      {"envelope", R"({"id": "m", "type": "envelope", "targets": []})",
       R"({"type":"envelope","id":"m","attack_ms":10.0,"release_ms":150.0,"floor_db":-50.0,"ceiling_db":-10.0,"targets":[]})"},
      {"sample and hold", R"({"type": "sample_hold", "id": "s", "targets": [{"node": "n", "param": "p", "depth": 0.5, "min": 0, "max": 1}]})",
       R"({"type":"sample_hold","id":"s","rate_hz":1.0,"trigger":"clock","smooth_ms":0.0,"seed":1,"targets":[{"node":"n","param":"p","depth":0.5,"min":0.0,"max":1.0}]})"},
      {"step with a branch target", R"({"type": "step", "id": "q", "steps": [1, -0.5], "beats": 0.5, "targets": [["p", "b", "gain_db", 1, -6, 0]]})",
       R"({"type":"step","id":"q","steps":[1.0,-0.5],"rate_hz":1.0,"beats":0.5,"trigger":"clock","glide_ms":0.0,"targets":[{"node":"p","branch":"b","param":"gain_db","depth":1.0,"min":-6.0,"max":0.0}]})"},
      {"analysis", R"({"type": "analysis", "id": "a", "signal": "level", "targets": []})",
       R"({"type":"analysis","id":"a","signal":"level","attack_ms":20.0,"release_ms":200.0,"targets":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_written_as<Modulator>(&Modulator::deserialize, c.json, c.text);
  }
}

TEST(ModulatorWriter, NanStepIsNullAndTheWrittenModulatorNoLongerReads) {
  // The NaN sits between two ordinary numbers, so the checks also show that its slot is kept and
  // its neighbours stay in place.
  Modulator modulator{Modulator::Step{"q", {0.5, std::nan(""), 1.0}, 1.0, std::nullopt, ModTrigger::Clock, 0.0, {}}};
  const std::string text = written_text(modulator, Layout::kCompact);
  EXPECT_NE(text.find(R"("steps":[0.5,null,1.0])"), std::string::npos) << text;
  EXPECT_EQ(modulator.to_value()["steps"], parse_value("[0.5, null, 1.0]"));
  // Writing accepts a NaN that reading cannot take back, because an element of steps must be a
  // number and null is not one.
  EXPECT_EQ(refusal_of(&Modulator::deserialize, text), "invalid type: null, expected f64");
}

}  // namespace
}  // namespace kivo::dsp::control_document_test
