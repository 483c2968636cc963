// Reading old voice files and converting them into version-1 presets.

#include "kivo-dsp/legacy_voice_preset.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/json.h"
#include "kivo-base/json_write.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_validation.h"

namespace kivo::dsp::legacy_voice_preset_test {
namespace {

using base::json::Value;

// Old voice files pass through three stages here: JSON text is read into `LegacyVoicePreset`, that
// is converted by `legacy_preset_to_v1` into a version-1 document, and
// `import_legacy_voice_preset` produces one with a given id, app version and content hash. Reading
// is strict about structure and reports a position, while conversion repairs texts, drops controls
// it cannot attach and refuses bad effects. Most conversion tests change a few members of one
// small valid file and send it through `convert`, so a failure in either of the first two stages
// surfaces as the same error type. `Outcome` reduces a result to its error kind and message for
// comparison in tables.
constexpr std::string_view kKey = "presets/robot.json";

// Writes no `effect_instance_id`, so ids seen after conversion come from the converter. Pass
// `nullptr` as params to get a JSON null instead of the default empty object.
Value effect(std::string type, Value params = Value::object(), bool enabled = true) {
  return Value{{"type", std::move(type)}, {"enabled", enabled}, {"params", std::move(params)}};
}

// The numeric defaults are valid on their own, so a row using them can only be dropped because of
// its effect or parameter name.
Value key_param(std::string effect_type, std::string param, double min = 0.0, double max = 1.0,
                double step = 0.01, std::string label = "Knob") {
  return Value{{"effect", std::move(effect_type)}, {"param", std::move(param)}, {"label", std::move(label)},
               {"min", min}, {"max", max}, {"step", step}};
}

// A file of one gain effect, named "Robot".
Value small_file() { return Value{{"name", "Robot"}, {"effects", Value::array({effect("gain", {{"gain_db", -6}})})}}; }

// Goes through JSON text instead of filling the struct directly, so each conversion test also
// exercises the reader. A read error is passed on unchanged, and `kKey` is the identity for every
// file, which makes the document id the same throughout.
std::expected<DspPresetDocumentV1, PresetValidationError> convert(const Value& file) {
  auto legacy = LegacyVoicePreset::deserialize(base::json::write_compact(file));
  if (!legacy) return std::unexpected(legacy.error());
  return legacy_preset_to_v1(*legacy, kKey);
}

// Success carries kind Invalid as well, so the message alone separates it from a refusal of that
// kind. Rows expecting success must therefore be written as {Invalid, "ok"}.
struct Outcome {
  PresetErrorKind kind = PresetErrorKind::Invalid;
  std::string message;  // "ok" when it succeeded
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The converted value itself is discarded; a test that cares about the content has to look at the
// result directly.
template <class T>
Outcome outcome(const std::expected<T, PresetValidationError>& result) {
  if (result) return {PresetErrorKind::Invalid, "ok"};
  return {result.error().kind, result.error().message};
}

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the same namespace as `Outcome`.
void PrintTo(const Outcome& o, std::ostream* out) { *out << static_cast<int>(o.kind) << " " << o.message; }

// ---- reading

TEST(LegacyVoicePresetRead, ReadsEveryMemberAndDropsUnknownOnes) {
  // Repeated keys are accepted in free-form values: the unknown "author" object is skipped despite
  // its two names, and in params the last value wins, so gain_db is 2. The record's own members
  // are stricter, as the refusal table shows. The third effect uses the positional form, in the
  // order id, type, enabled, params, and params may be null or an array at this stage.
  const std::string text = R"({
    "version": 3, "author": {"name": "x", "name": "y"},
    "name": "Robot", "description": "d", "icon": "i", "category": "c", "tags": ["a", "b"], "cpu_tier": "low",
    "key_params": [{"effect": "gain", "param": "gain_db", "label": "Level", "min": -12, "max": 12, "step": 0.5}],
    "effects": [
      {"effect_instance_id": "old", "type": "gain", "enabled": false, "params": {"gain_db": 1, "gain_db": 2}, "x": 1},
      {"effect_instance_id": null, "type": "delay", "enabled": true, "params": null},
      ["kept", "clipper", true, [1, 2]]
    ]
  })";
  auto read = LegacyVoicePreset::deserialize(text);
  ASSERT_TRUE(read) << read.error().message;
  LegacyVoicePreset want;
  want.name = "Robot";
  want.description = "d";
  want.icon = "i";
  want.category = "c";
  want.tags = {"a", "b"};
  want.cpu_tier = "low";
  want.key_params = {LegacyPresetControl{"gain", "gain_db", "Level", -12, 12, 0.5}};
  want.effects = {EffectConfig{"old", "gain", false, Value{{"gain_db", 2}}},
                  EffectConfig{std::nullopt, "delay", true, nullptr},
                  EffectConfig{"kept", "clipper", true, Value::array({1, 2})}};
  EXPECT_EQ(*read, want);
}

// The two members given here are the required ones; leaving out the others gives the same value as
// a default-constructed struct. An empty effect list is readable, and it is the conversion that
// refuses it.
TEST(LegacyVoicePresetRead, OnlyNameAndEffectsTakeDefaults) {
  auto read = LegacyVoicePreset::deserialize(R"({"name":"N","effects":[]})");
  ASSERT_TRUE(read);
  LegacyVoicePreset want;
  want.name = "N";
  EXPECT_EQ(*read, want);
}

TEST(LegacyVoicePresetRead, RefusalsAreJsonErrorsWithAPosition) {
  using enum PresetErrorKind;
  const std::string prefix = "invalid legacy preset: ";
  struct Case {
    const char* name;
    std::string text;
    Outcome want;
  };
  // Positions follow the kind of error. Missing fields and wrong types are reported at the closing
  // brace of the document: {"name":"N"} has 12 characters, hence column 12, and a null name is
  // still reported at column 26. A repeated member is reported at the end of its second key, for
  // example 12 + 6 = 18. For nesting, 29 characters precede the brackets, so the 127th bracket
  // stands at column 156; with the outer object that is level 128, while 126 brackets pass.
  const Case cases[] = {
      {"no effects", R"({"name":"N"})", {Json, prefix + "missing field `effects` at line 1 column 12"}},
      {"no effects, blanks after", "{\"name\":\"N\",\n  \"tags\":[]\n}\n\n",
       {Json, prefix + "missing field `effects` at line 3 column 1"}},
      {"no name", R"({"effects":[]})", {Json, prefix + "missing field `name` at line 1 column 14"}},
      {"name null", R"({"name":null,"effects":[]})",
       {Json, prefix + "invalid type: null, expected a string at line 1 column 26"}},
      {"tags of numbers", R"({"name":"N","tags":[1],"effects":[]})",
       {Json, prefix + "invalid type: integer `1`, expected a string at line 1 column 36"}},
      {"effect without enabled", R"({"name":"N","effects":[{"type":"gain","params":{}}]})",
       {Json, prefix + "missing field `enabled` at line 1 column 52"}},
      {"effect without params", R"({"name":"N","effects":[{"type":"gain","enabled":true}]})",
       {Json, prefix + "missing field `params` at line 1 column 55"}},
      {"instance id a number", R"({"name":"N","effects":[{"effect_instance_id":1,"type":"gain","enabled":true,"params":{}}]})",
       {Json, prefix + "invalid type: integer `1`, expected a string at line 1 column 90"}},
      {"key param without step",
       R"({"name":"N","effects":[],"key_params":[{"effect":"g","param":"p","label":"l","min":0,"max":1}]})",
       {Json, prefix + "missing field `step` at line 1 column 95"}},
      {"repeated member", R"({"name":"N","name":"M","effects":[]})",
       {Json, prefix + "duplicate field `name` at line 1 column 18"}},
      {"repeated effect member", R"({"name":"N","effects":[{"type":"gain","type":"gain","enabled":true,"params":{}}]})",
       {Json, prefix + "duplicate field `type` at line 1 column 44"}},
      {"nested past the limit", R"({"name":"N","effects":[],"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       {Json, prefix + "recursion limit exceeded at line 1 column 156"}},
      {"nested to the limit", R"({"name":"N","effects":[],"x":)" + std::string(126, '[') + std::string(126, ']') + "}",
       {Invalid, "ok"}},
      {"trailing characters", R"({"name":"N","effects":[]} x)", {Json, prefix + "trailing characters at line 1 column 27"}},
      {"not json", "{", {Json, prefix + "EOF while parsing an object at line 1 column 1"}},
      {"a string", R"("name")", {Json, prefix + "invalid type: string \"name\", expected struct LegacyVoicePreset at line 1 column 6"}},
      {"65536 bytes", R"({"name":"N","effects":[]})" + std::string(65536 - 25, ' '), {Invalid, "ok"}},
      {"65537 bytes", R"({"name":"N","effects":[]})" + std::string(65537 - 25, ' '),
       {TooLarge, "preset exceeds the 65536 byte limit"}},
      {"65537 bytes of nonsense", std::string(65537, '{'), {TooLarge, "preset exceeds the 65536 byte limit"}},
  };
  // The size rows rest on the valid document being 25 bytes long, so padding with 65536 - 25
  // blanks lands exactly on the limit. Trailing blanks count towards it. The row of 65537 braces
  // expects TooLarge instead of a JSON error, so the length has to be checked before parsing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(LegacyVoicePreset::deserialize(c.text)), c.want);
  }
}

// Here the record is read from an already parsed value, so its errors are plain strings with
// neither the "invalid legacy preset" prefix nor a line and column. An absent id and a null id
// both read as nullopt.
TEST(EffectConfigRecord, ReadsEntriesAsTheChainSnapshotsWriteThem) {
  struct Case {
    const char* name;
    Value value;
    std::optional<EffectConfig> want;
    std::string error;
  };
  const Case cases[] = {
      {"object with null id", Value{{"effect_instance_id", nullptr}, {"type", "gain"}, {"enabled", true}, {"params", nullptr}},
       EffectConfig{std::nullopt, "gain", true, nullptr}, ""},
      {"unknown key dropped", Value{{"id", 3}, {"type", "gain"}, {"enabled", false}, {"params", {{"gain_db", 1}}}},
       EffectConfig{std::nullopt, "gain", false, Value{{"gain_db", 1}}}, ""},
      {"array form", Value::array({"g-1", "gain", true, Value::object()}), EffectConfig{"g-1", "gain", true, Value::object()},
       ""},
      {"no type", Value{{"enabled", true}, {"params", 1}}, std::nullopt, "missing field `type`"},
      {"enabled as number", Value{{"type", "gain"}, {"enabled", 1}, {"params", 1}}, std::nullopt,
       "invalid type: integer `1`, expected a boolean"},
      {"a number", Value(5), std::nullopt, "invalid type: integer `5`, expected struct EffectConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = EffectConfig::deserialize(c.value);
    // The error text is compared only when no value is expected; rows that succeed leave it empty.
    if (c.want) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.want);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// ---- conversion

TEST(LegacyPresetToV1, ConvertsASmallFileWithTheFixedValues) {
  auto document = convert(small_file());
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->schema, "kivo-live:dsp-preset");
  EXPECT_EQ(document->schema_version, 1u);
  EXPECT_EQ(document->revision, 1u);
  // The id depends on the key handed to the converter, not on anything in the file.
  EXPECT_EQ(document->document_id, legacy_document_id(kKey));
  EXPECT_EQ(document->metadata.name, "Robot");
  EXPECT_EQ(document->compatibility.minimum_app_version, "1.2.5");
  EXPECT_TRUE(document->compatibility.required_capabilities.empty());
  EXPECT_EQ(document->output, (DspPresetOutput{0.0, 1.0}));
  // Conversion leaves the hash unset; `import_legacy_voice_preset` is the function that fills it
  // in.
  EXPECT_FALSE(document->public_provenance || document->content_hash);
  ASSERT_EQ(document->chain.size(), 1u);
  // The file gave no id; the converter forms it from the type and the position counted from 1.
  EXPECT_EQ(document->chain[0].effect_instance_id, "gain-1");
}

TEST(LegacyPresetToV1, CleansTextsRatherThanRefusingThem) {
  struct Case {
    const char* name;
    Value changes;
    std::string member;  // the metadata member compared
    Value want;
  };
  // Twenty tags go in and the first twelve, t0 to t11, must come out in the same order, so the
  // surplus is cut from the end.
  std::vector<Value> twenty_tags;
  std::vector<Value> twelve_tags;
  for (int i = 0; i < 20; ++i) {
    twenty_tags.emplace_back("t" + std::to_string(i));
    if (i < 12) twelve_tags.emplace_back("t" + std::to_string(i));
  }
  // Removal comes before cutting: the icon's leading control character does not cost one of the 16
  // places, and "very high " loses its two blanks, leaving 8 characters and room for 8 of the x.
  // The umlaut row keeps 80 characters in 81 bytes. A category with nothing left becomes an empty
  // string, whereas a tag with nothing left is removed from the list.
  const Case cases[] = {
      {"tab removed from the name", {{"name", "Deep\tVoice"}}, "name", "DeepVoice"},
      {"name cut to 80", {{"name", std::string(100, 'n')}}, "name", std::string(80, 'n')},
      {"cut counts characters, not bytes", {{"name", std::string(79, 'n') + "\xC3\xA4\xC3\xB6"}}, "name",
       std::string(79, 'n') + "\xC3\xA4"},
      {"description cut to 500", {{"description", std::string(600, 'd') + "\n"}}, "description", std::string(500, 'd')},
      {"icon cut to 16", {{"icon", "\x01" + std::string(20, 'i')}}, "icon", std::string(16, 'i')},
      {"category filtered", {{"category", "Vocal FX!"}}, "category", "VocalFX"},
      {"category of nothing", {{"category", "!!"}}, "category", ""},
      {"category cut to 48", {{"category", std::string(60, 'c')}}, "category", std::string(48, 'c')},
      {"tag without identifier characters dropped", {{"tags", {"a b", "\xC3\xA4", "ok"}}}, "tags", {"ab", "ok"}},
      {"tag cut to 32", {{"tags", {std::string(40, 't')}}}, "tags", {std::string(32, 't')}},
      {"20 tags keep 12", {{"tags", twenty_tags}}, "tags", twelve_tags},
      {"cpu tier filtered and cut to 16", {{"cpu_tier", "very high " + std::string(20, 'x')}}, "cpu_tier",
       "veryhigh" + std::string(8, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value file = small_file();
    // Replaces only the members named in the row, so the rest of the file stays valid and cannot
    // cause the outcome.
    file.update(c.changes);
    auto document = convert(file);
    ASSERT_TRUE(document) << document.error().message;
    // Going through the JSON form lets one table compare string and list members alike.
    EXPECT_EQ(document->metadata.to_value()[c.member], c.want);
  }
}

TEST(LegacyPresetToV1, RefusesWhatCannotBeConverted) {
  using enum PresetErrorKind;
  const Value gain = effect("gain", {{"gain_db", 0}});
  // One above and one exactly at the limit of 64, so an off-by-one in either direction fails a
  // row.
  std::vector<Value> sixty_five(65, gain);
  std::vector<Value> sixty_four(64, gain);
  std::vector<Value> twenty_five;
  // Each of the 25 is attachable, with a valid range on an existing gain parameter. None is
  // dropped on the way, so the count really exceeds 24.
  for (int i = 0; i < 25; ++i) twenty_five.push_back(key_param("gain", "gain_db", -12, 12, 1, "K" + std::to_string(i)));
  struct Case {
    const char* name;
    Value changes;
    Outcome want;
  };
  // The messages show which check refuses. A path or a value of 1e9 is caught by a general check
  // on the params, while "loud" and null reach the effect's own parser, whose text is appended.
  // One unknown type refuses the whole file even next to a valid gain. A control maximum of
  // 5000000 is finite, so the control is not dropped as an infinite one would be; it is kept and
  // then makes the whole preset invalid.
  const Case cases[] = {
      {"name of controls only", {{"name", "\t\n\x7f"}}, {Invalid, "name must contain 1 to 80 visible characters"}},
      {"empty name", {{"name", ""}}, {Invalid, "name must contain 1 to 80 visible characters"}},
      {"no effects", {{"effects", Value::array()}}, {Invalid, "legacy preset must contain 1 to 64 effects"}},
      {"65 effects", {{"effects", sixty_five}}, {Invalid, "legacy preset must contain 1 to 64 effects"}},
      {"64 effects", {{"effects", sixty_four}}, {Invalid, "ok"}},
      {"unknown type", {{"effects", {gain, effect("x")}}}, {UnknownEffect, "unknown effect 'x' in legacy preset"}},
      {"second-generation type", {{"effects", {effect("gate_v2")}}},
       {UnknownEffect, "unknown effect 'gate_v2' in legacy preset"}},
      {"params naming a path", {{"effects", {effect("gain", {{"file", "/etc/passwd"}})}}},
       {InvalidParams, "legacy params contains a path or URL"}},
      {"params out of bounds", {{"effects", {effect("gain", {{"gain_db", 1e9}})}}},
       {InvalidParams, "legacy params is not a bounded finite number"}},
      {"params refused by the effect", {{"effects", {effect("gain", {{"gain_db", "loud"}})}}},
       {InvalidParams,
        "invalid parameters for legacy effect 'gain': Invalid gain params: invalid type: string \"loud\", expected f32"}},
      {"params null", {{"effects", {effect("gain", nullptr)}}},
       {InvalidParams, "invalid parameters for legacy effect 'gain': Invalid gain params: invalid type: null, expected struct GainParams"}},
      {"25 key parameters", {{"key_params", twenty_five}}, {Invalid, "preset has more than 24 controls"}},
      {"key parameter max 5000000", {{"key_params", {key_param("gain", "gain_db", 0, 5000000, 1)}}},
       {Invalid, "control max is not a bounded finite number"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value file = small_file();
    file.update(c.changes);
    EXPECT_EQ(outcome(convert(file)), c.want);
  }
}

// Numbers count positions in the whole chain, not occurrences of a type, so the first delay is
// "delay-2". Ids from the file are discarded, including "delay-1" on the third entry, which would
// not match its position. The required types are sorted and listed once each, and the disabled
// gain still counts as required.
TEST(LegacyPresetToV1, RenumbersTheChainAndListsItsTypes) {
  Value file = small_file();
  file["effects"] = {Value{{"effect_instance_id", "mine"}, {"type", "gain"}, {"enabled", false}, {"params", {{"gain_db", 0}}}},
                     effect("delay", {{"delay_ms", 100}, {"feedback", 0.2}, {"mix", 0.4}}),
                     Value{{"effect_instance_id", "delay-1"}, {"type", "delay"}, {"enabled", true},
                           {"params", {{"delay_ms", 300}, {"feedback", 0.1}, {"mix", 0.5}}}}};
  auto document = convert(file);
  ASSERT_TRUE(document) << document.error().message;
  std::vector<std::string> ids;
  for (const DspEffectDocument& entry : document->chain) ids.push_back(entry.effect_instance_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"gain-1", "delay-2", "delay-3"}));
  EXPECT_FALSE(document->chain[0].enabled);
  EXPECT_EQ(document->compatibility.required_effects, (std::vector<std::string>{"delay", "gain"}));
  // Only the third entry had 300, so this also shows that the effects were not reordered.
  EXPECT_EQ(document->chain[2].params["delay_ms"], Value(300.0));
}

TEST(LegacyPresetToV1, StoresTheEffectsFullParameterSet) {
  Value file = small_file();
  file["effects"] = {effect("agc", {{"target_db", -20}})};
  auto document = convert(file);
  ASSERT_TRUE(document) << document.error().message;
  // The expected value starts from a fresh effect's defaults and overrides the one parameter given
  // in the file, so the test keeps working when those defaults change.
  Value want = create_effect("agc")->params();
  want["target_db"] = -20.0;
  EXPECT_EQ(document->chain[0].params, want);
  // Guards the comparison above: if target_db were the only parameter, storing the file's params
  // untouched would pass too.
  EXPECT_GT(want.size(), 1u);
}

TEST(LegacyPresetToV1, AttachesKeyParametersItCanHonour) {
  // There is no predelay_ms here, yet controls on it are expected to attach below. That works only
  // if controls are matched against the completed parameter set instead of the one in the file.
  const Value reverb_params{{"room_size", 0.5}, {"damping", 0.5}, {"mix", 0.3}};
  Value file = small_file();
  // Gain comes first so that the first reverb gets number 2, and a second reverb closes the chain
  // as number 5. No control may end up on that last one, since lookup by type stops at the first
  // match.
  file["effects"] = {effect("gain", {{"gain_db", 0}}),
                     effect("reverb", reverb_params),
                     effect("reverb_fdn", reverb_params),
                     effect("delay", {{"delay_ms", 100}, {"feedback", 0.2}, {"mix", 0.4}}),
                     effect("reverb", reverb_params)};
  file["key_params"] = {
      key_param("reverb", "wet", 0, 1, 0.01, "Wet"),          // mix of reverb-2
      key_param("reverb", "pre_delay_ms", 0, 100, 1, "Pre"),  // predelay_ms of reverb-2
      key_param("reverb_fdn", "wet"),                        // mix of reverb_fdn-3
      key_param("reverb_fdn", "pre_delay_ms", 0, 100, 1),    // predelay_ms of reverb_fdn-3
      key_param("delay", "wet"),                             // looked up as written: dropped
      key_param("delay", "mix", 0, 1, 0.1, "Mix"),           // mix of delay-4
      key_param("flanger", "mix"),                           // type absent: dropped
      key_param("gain", "gain_db", -12, 12, 0),              // step 0: dropped
      key_param("gain", "gain_db", 12, -12, 1),              // min above max: dropped
      key_param("gain", "volume"),                           // no such parameter: dropped
      key_param("gain", "gain_db", -12, 12, 1, "\t"),        // label of controls only: dropped
      key_param("gain", "gain_db", -12, 12, 1, "Level"),     // gain_db of gain-1
  };
  auto document = convert(file);
  ASSERT_TRUE(document) << document.error().message;
  std::vector<std::string> attached;
  // Joining id and parameter makes one ordered list, so a wrong target, a wrongly kept control and
  // a changed order all fail the same comparison.
  for (const DspPresetControl& control : document->metadata.controls) {
    attached.push_back(control.effect_instance_id + "." + control.param);
  }
  EXPECT_EQ(attached, (std::vector<std::string>{"reverb-2.mix", "reverb-2.predelay_ms", "reverb_fdn-3.mix",
                                                "reverb_fdn-3.predelay_ms", "delay-4.mix", "gain-1.gain_db"}));
  // Checks label, range and step for one renamed control, which the joined names leave out.
  EXPECT_EQ(document->metadata.controls[0], (DspPresetControl{"reverb-2", "mix", "Wet", 0, 1, 0.01}));
}

TEST(LegacyPresetToV1, TheIdentityKeyFixesTheDocumentId) {
  const std::string id = legacy_document_id(kKey);
  EXPECT_EQ(id, legacy_document_id(std::string(kKey)));
  // Case is significant: keys differing only in one capital letter give different documents.
  EXPECT_NE(id, legacy_document_id("presets/Robot.json"));
  // 39 is the 7 characters of "legacy-" plus 32 hex digits, that is, the first 16 bytes of the
  // digest.
  ASSERT_EQ(id.size(), 39u);
  EXPECT_EQ(id.substr(0, 7), "legacy-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  // The SHA-256 of "abc" begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(legacy_document_id("abc"), "legacy-ba7816bf8f01cfea414140de5dae2223");
  auto first = convert(small_file());
  auto second = convert(small_file());
  ASSERT_TRUE(first && second);
  // Whole documents are compared, so nothing that varies between runs, such as a time or a random
  // id, may enter the conversion.
  EXPECT_EQ(*first, *second);
}

// ---- import

TEST(ImportLegacyVoicePreset, SetsIdVersionAndAHashThatValidates) {
  auto legacy = LegacyVoicePreset::deserialize(base::json::write_compact(small_file()));
  ASSERT_TRUE(legacy);
  struct Case {
    const char* name;
    std::string document_id;
    std::string minimum_app_version;
    Outcome want;
  };
  // The id becomes part of the document as given and is refused, not cleaned, when it contains a
  // blank or a slash. This differs from names and tags, which are repaired.
  const Case cases[] = {
      {"valid id", "robot.voice", "1.4.0", {PresetErrorKind::Invalid, "ok"}},
      {"blank in the id", "robot voice", "1.4.0", {PresetErrorKind::Invalid, "document_id contains path-unsafe characters"}},
      {"slash in the id", "a/../b", "1.4.0", {PresetErrorKind::Invalid, "document_id contains path-unsafe characters"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = import_legacy_voice_preset(*legacy, c.document_id, c.minimum_app_version);
    ASSERT_EQ(outcome(document), c.want);
    // A refused row matched its expected error above and holds no document to inspect.
    if (!document) continue;
    EXPECT_EQ(document->document_id, c.document_id);
    // The caller's version replaces the fixed "1.2.5" that plain conversion writes.
    EXPECT_EQ(document->compatibility.minimum_app_version, c.minimum_app_version);
    ASSERT_TRUE(document->content_hash);
    // The hash is computed again from a document that already carries one and must come out the
    // same, so the stored hash must not feed into its own calculation.
    EXPECT_EQ(*document->content_hash, *preset_content_hash_v1(*document));
    EXPECT_TRUE(validate_dsp_preset_v1(*document));
    // Writing in the indented layout and reading back must give an equal document, hash included,
    // so neither the layout nor the number formatting may lose anything.
    auto reread = DspPresetDocumentV1::deserialize(document->serialize(base::json::Layout::kPretty));
    ASSERT_TRUE(reread) << reread.error().message;
    EXPECT_EQ(*reread, *document);
  }
}

}  // namespace
}  // namespace kivo::dsp::legacy_voice_preset_test
