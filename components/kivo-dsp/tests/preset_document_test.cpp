/*
 * Checks how preset bytes become a version 1 document or a refusal with an exact message, and how
 * such a document is written back. parse_any_dsp_preset chooses the reader by version,
 * DspPresetDocumentV1::deserialize takes the bytes of a version 1 document, and read_members
 * starts from an already parsed value. Many cases change one member of the valid fixture through
 * with_member, so that this change is the reason for the refusal. The writer tests build on
 * full_document, whose infinite wet_mix has to be replaced before a round trip.
 */
#include "kivo-dsp/preset_document.h"

#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-dsp/preset_parse.h"
#include "support/preset_fixture.h"

namespace kivo::dsp::preset_document_test {
namespace {

using base::json::Value;
using testing::valid_preset;
using testing::valid_preset_text;

// For text that is known to be valid JSON. A failure is recorded and a default Value returned, so
// the caller goes on; bytes that are meant to be broken go through parse_outcome instead.
Value parsed(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

// The valid preset with one top-level member replaced (or removed when `member` is null).
std::string with_member(std::string_view key, const Value& member) {
  Value document = parsed(valid_preset_text());
  // Null stands for removal, so a member holding JSON null cannot be made this way. Cases that
  // need one, such as `"schema_version":null` or `"output":null`, write the text or set the Value
  // themselves.
  if (member.is_null()) {
    document.erase(std::string(key));
  } else {
    document[std::string(key)] = member;
  }
  return base::json::write_compact(document);
}

// Puts success and refusal into one shape, so that a single table can hold both.
struct Outcome {
  PresetErrorKind kind;
  std::string message;
};

Outcome parse_outcome(std::string_view bytes) {
  auto result = parse_any_dsp_preset(bytes);
  // The kind has no meaning on success; Invalid just fills the field. The message "ok" marks the
  // success, and the loop over the cases compares kinds for refusals alone.
  if (result) return {PresetErrorKind::Invalid, "ok"};
  return {result.error().kind, result.error().message};
}

TEST(ParseAnyDspPreset, RefusesWithKindAndMessage) {
  using enum PresetErrorKind;
  std::string padded = valid_preset_text();
  // Blanks after the document fill it up to exactly MAX_PRESET_BYTES. The subtraction is unsigned,
  // so the fixture must not be longer than the limit, or the count would wrap to a huge number.
  padded.append(MAX_PRESET_BYTES - padded.size(), ' ');
  // One byte over the limit and still valid JSON, so the length is the one thing to refuse.
  // Trailing blanks count towards it.
  std::string too_long = padded + " ";
  // The cases follow the order of the checks: length, JSON syntax, object at the top, schema name,
  // version, then the members. An input with two faults reports the earlier one, so a wrong schema
  // hides a wrong version.
  struct Case {
    std::string name;
    std::string bytes;
    PresetErrorKind kind;
    std::string message;  // "ok" for a document that is read
  };
  // Versions that are not a non-negative integer, 1.0 included, are reported as `unknown`, while 0
  // is named. The kind differs too: 0 gives UnsupportedSchema but 4 gives UnsupportedVersion.
  // Columns count from 1: with n bytes of valid text followed by a blank and an x, the x stands at
  // column n + 2. When a key is repeated the last value counts, so 1 followed by 0 is refused as
  // version 0.
  const std::vector<Case> cases = {
      {"65536 bytes", padded, Invalid, "ok"},
      {"65537 bytes of valid JSON", too_long, TooLarge, "preset exceeds the 65536 byte limit"},
      {"empty", "", Json, "invalid preset document: EOF while parsing a value at line 1 column 0"},
      {"blanks and line breaks after", valid_preset_text() + " \r\n\t", Invalid, "ok"},
      {"other character after", valid_preset_text() + " x", Json,
       "invalid preset document: trailing characters at line 1 column " +
           std::to_string(valid_preset_text().size() + 2)},
      {"byte-order mark", "\xEF\xBB\xBF" + valid_preset_text(), Json,
       "invalid preset document: expected value at line 1 column 1"},
      {"array", "[]", Invalid, "preset document must be an object"},
      {"string", "\"x\"", Invalid, "preset document must be an object"},
      {"empty object", "{}", UnsupportedSchema, "unsupported preset schema"},
      {"schema case, version wrong too", R"({"schema":"Kivo-live:dsp-preset","schema_version":"1"})",
       UnsupportedSchema, "unsupported preset schema"},
      {"schema with blanks", R"({"schema":" kivo-live:dsp-preset","schema_version":1})", UnsupportedSchema,
       "unsupported preset schema"},
      {"version as text", with_member("schema_version", "1"), UnsupportedSchema,
       "unsupported preset schema version unknown"},
      {"version 1.0", with_member("schema_version", 1.0), UnsupportedSchema,
       "unsupported preset schema version unknown"},
      {"version -1", with_member("schema_version", -1), UnsupportedSchema,
       "unsupported preset schema version unknown"},
      {"version null", R"({"schema":"kivo-live:dsp-preset","schema_version":null})", UnsupportedSchema,
       "unsupported preset schema version unknown"},
      {"version missing", with_member("schema_version", nullptr), UnsupportedSchema,
       "unsupported preset schema version unknown"},
      {"version 0", with_member("schema_version", 0), UnsupportedSchema, "unsupported preset schema version 0"},
      {"version 2 goes to the graph reader", with_member("schema_version", 2), Invalid,
       "invalid voice graph: unknown field `chain`, expected one of `schema`, `schema_version`, `document_id`, "
       "`revision`, `metadata`, `compatibility`, `graph`, `output`, `public_provenance`, `content_hash`, "
       "`control`, `songs`, `stereo`"},
      {"version 4", with_member("schema_version", 4), UnsupportedVersion, "unsupported preset schema version 4"},
      {"repeated version keeps the last", R"({"schema":"kivo-live:dsp-preset","schema_version":1,"schema_version":0})",
       UnsupportedSchema, "unsupported preset schema version 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = parse_outcome(c.bytes);
    EXPECT_EQ(outcome.message, c.message);
    if (c.message != "ok") {
      EXPECT_EQ(outcome.kind, c.kind);
    }
  }
}

TEST(ParseAnyDspPreset, ReadsAVersionOneDocument) {
  auto preset = parse_any_dsp_preset(valid_preset_text());
  ASSERT_TRUE(preset.has_value()) << preset.error().message;
  // A wrong alternative ends the test here with a plain message; std::get on the next line would
  // throw instead.
  ASSERT_TRUE(std::holds_alternative<DspPresetDocumentV1>(*preset));
  EXPECT_EQ(std::get<DspPresetDocumentV1>(*preset), valid_preset());
}

// Ids are compared byte for byte: no case folding, no trimming of blanks, and the empty string is
// not an id.
TEST(IsKnownEffectType, ComparesIdsExactly) {
  EXPECT_TRUE(is_known_effect_type("agc"));
  EXPECT_TRUE(is_known_effect_type("gate_v2"));
  EXPECT_TRUE(is_known_effect_type("granular"));
  EXPECT_FALSE(is_known_effect_type("Gain"));
  EXPECT_FALSE(is_known_effect_type("gain "));
  EXPECT_FALSE(is_known_effect_type(""));
}

// Each section reader is called directly on a parsed value, so its messages appear here without
// the prefix that the document reader puts in front.
TEST(PresetSections, ReadWithDefaultsOrRefuse) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty when the section is read
  };
  // Members that are present are read before missing ones are looked for, so `{"zzz":1}` complains
  // about `zzz` and not about the absent name. Null is not the same as absent: a null description
  // is refused, while a missing one takes its default. Integers are accepted where f64 is
  // expected, but a number in quotes is not.
  const std::vector<Case> metadata_cases = {
      {"name alone", R"({"name":"A"})", ""},
      {"no name", R"({"icon":"x"})", "missing field `name`"},
      {"extra member", R"({"name":"A","author":"b"})",
       "unknown field `author`, expected one of `name`, `description`, `icon`, `category`, `tags`, "
       "`content_language`, `cpu_tier`, `controls`"},
      {"unknown member before missing name", R"({"zzz":1})",
       "unknown field `zzz`, expected one of `name`, `description`, `icon`, `category`, `tags`, "
       "`content_language`, `cpu_tier`, `controls`"},
      {"bad name before bad tags", R"({"name":1,"tags":"x"})", "invalid type: integer `1`, expected a string"},
      {"null description", R"({"name":"A","description":null})", "invalid type: null, expected a string"},
      {"tags not a list", R"({"name":"A","tags":"x"})", "invalid type: string \"x\", expected a sequence"},
      {"tag not a string", R"({"name":"A","tags":[1]})", "invalid type: integer `1`, expected a string"},
      {"not an object", "5", "invalid type: integer `5`, expected struct DspPresetMetadata"},
      {"control without step",
       R"({"name":"A","controls":[{"effect_instance_id":"g","param":"p","label":"L","min":0,"max":1}]})",
       "missing field `step`"},
      {"control as text", R"({"name":"A","controls":["x"]})",
       "invalid type: string \"x\", expected struct DspPresetControl"},
      {"control number as text",
       R"({"name":"A","controls":[{"effect_instance_id":"g","param":"p","label":"L","min":"0","max":1,"step":1}]})",
       "invalid type: string \"0\", expected f64"},
  };
  for (const Case& c : metadata_cases) {
    SCOPED_TRACE(c.name);
    auto read = DspPresetMetadata::deserialize(parsed(c.text));
    // The empty string stands for a successful read, which lets one comparison cover both
    // outcomes.
    EXPECT_EQ(read ? std::string() : read.error(), c.error);
  }

  auto name_only = DspPresetMetadata::deserialize(parsed(R"({"name":"A"})"));
  ASSERT_TRUE(name_only.has_value());
  // Comparing with a default struct that has just the name set ties the reader's defaults to the
  // member initialisers; changing one side alone fails here.
  DspPresetMetadata want;
  want.name = "A";
  EXPECT_EQ(*name_only, want);
  auto control = DspPresetMetadata::deserialize(
      parsed(R"({"name":"A","controls":[{"effect_instance_id":"g","param":"p","label":"L","min":0,"max":1,"step":0.5}]})"));
  ASSERT_TRUE(control.has_value());
  // Braces fill the fields by position, so reordering the members of DspPresetControl would change
  // what this compares. The integers 0 and 1 of the text arrive as doubles.
  EXPECT_EQ(control->controls.at(0), (DspPresetControl{"g", "p", "L", 0.0, 1.0, 0.5}));

  // An empty object is enough, so no member of this section is required, unlike the name in the
  // metadata.
  auto compatibility = DspPresetCompatibility::deserialize(parsed("{}"));
  ASSERT_TRUE(compatibility.has_value());
  EXPECT_EQ(*compatibility, DspPresetCompatibility{});

  // Null for the whole section reads as no provenance, while `{}` gives one with two empty
  // strings. Inside it, null counts as absent for community_revision and forked_from but is
  // refused for creator_handle. The revision has to fit 32 unsigned bits: 4294967295 is kept,
  // 4294967296 is an invalid value, and 1.5 is an invalid type.
  const struct {
    std::string text;
    std::string want;  // the provenance written back compactly, "none", or the error
  } provenance_cases[] = {
      {"null", "none"},
      {"{}", R"({"creator_handle":"","community_preset_id":""})"},
      {R"({"community_revision":null,"forked_from":null})", R"({"creator_handle":"","community_preset_id":""})"},
      {R"({"community_revision":4294967295,"forked_from":"x"})",
       R"({"creator_handle":"","community_preset_id":"","community_revision":4294967295,"forked_from":"x"})"},
      {R"({"community_revision":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"community_revision":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"community_revision":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"creator_handle":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : provenance_cases) {
    SCOPED_TRACE(c.text);
    auto read = DspPresetPublicProvenance::deserialize(parsed(c.text));
    std::string got;
    // The result has two layers, success or error outside and an optional inside. The outer one
    // has to be tested first, because `*read` is meaningful only after success.
    if (!read) {
      got = read.error();
    } else if (!*read) {
      got = "none";
    } else {
      base::json::TextWriter out(base::json::Layout::kCompact);
      (*read)->serialize(out);
      got = out.take();
    }
    EXPECT_EQ(got, c.want);
  }
}

// Refusals raised while reading members all have the kind Invalid and the prefix `invalid preset
// document: `, whatever the depth of the fault.
TEST(DspPresetDocumentV1Reader, RefusesMembersWithTheReadersMessage) {
  Value effect{{"effect_instance_id", "g1"}, {"type", "gain"}, {"enabled", true}, {"params", {{"gain_db", -6.0}}}};
  Value without_params = effect;
  without_params.erase("params");
  // Copies the entry before changing it, so the cases do not affect one another, and wraps the
  // copy in a one-element array ready to replace the whole chain.
  const auto changed = [&effect](const char* key, Value value) {
    Value copy = effect;
    copy[key] = std::move(value);
    return Value::array({copy});
  };
  // Two faults at once: the chain entry has an unknown member, and compatibility is removed on the
  // next line. The expected message names `x`, since a missing member is reported after the
  // present ones have been read.
  Value bad_chain_no_compatibility = parsed(with_member("chain", Value::array({Value{{"x", 1}}})));
  bad_chain_no_compatibility.erase("compatibility");
  Value document_with_null_output = parsed(valid_preset_text());
  // Set on the Value directly, because with_member would take null as a request to remove the
  // output, and a missing output is accepted.
  document_with_null_output["output"] = nullptr;
  const std::string output_null = base::json::write_compact(document_with_null_output);
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // The wording after `unknown field` depends on how many names are allowed: two are joined as
  // `gain_db` or `wet_mix`, longer lists start with `one of`. For a u32, -1 is an invalid value
  // but 1.5 an invalid type.
  const std::vector<Case> cases = {
      {"output null", output_null, "invalid preset document: invalid type: null, expected struct DspPresetOutput"},
      {"unknown member graph", with_member("graph", Value::object()),
       "invalid preset document: unknown field `graph`, expected one of `schema`, `schema_version`, "
       "`document_id`, `revision`, `metadata`, `compatibility`, `chain`, `output`, `public_provenance`, "
       "`content_hash`"},
      {"unknown output member", with_member("output", Value{{"gain", 0}}),
       "invalid preset document: unknown field `gain`, expected `gain_db` or `wet_mix`"},
      {"chain entry without params", with_member("chain", Value::array({without_params})),
       "invalid preset document: missing field `params`"},
      {"unknown chain entry member", with_member("chain", changed("zz", 1)),
       "invalid preset document: unknown field `zz`, expected one of `effect_instance_id`, `type`, `enabled`, "
       "`params`"},
      {"chain entry not an object", with_member("chain", Value::array({1})),
       "invalid preset document: invalid type: integer `1`, expected struct DspEffectDocument"},
      {"enabled as text", with_member("chain", changed("enabled", "yes")),
       "invalid preset document: invalid type: string \"yes\", expected a boolean"},
      {"revision 1.5", with_member("revision", 1.5),
       "invalid preset document: invalid type: floating point `1.5`, expected u32"},
      {"revision -1", with_member("revision", -1), "invalid preset document: invalid value: integer `-1`, expected u32"},
      {"no chain", with_member("chain", nullptr), "invalid preset document: missing field `chain`"},
      {"bad chain entry before missing compatibility", base::json::write_compact(bad_chain_no_compatibility),
       "invalid preset document: unknown field `x`, expected one of `effect_instance_id`, `type`, `enabled`, "
       "`params`"},
      {"content hash as number", with_member("content_hash", 5),
       "invalid preset document: invalid type: integer `5`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = DspPresetDocumentV1::deserialize(c.bytes);
    // Leaves the whole test, not just this case, when a document is accepted by mistake, because
    // the lines below read an error that would not exist.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, PresetErrorKind::Invalid);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(DspPresetDocumentV1Reader, AbsentAndNullOptionalMembers) {
  // No output: gain 0, wet 1; null provenance and hash: none; null params read (validation decides).
  auto read = DspPresetDocumentV1::read_members(parsed(with_member("output", nullptr)));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->output, DspPresetOutput{});

  Value document = parsed(valid_preset_text());
  // One member of the output is enough: gain_db is read from the integer -3 and wet_mix keeps its
  // default of 1.0.
  document["output"] = Value{{"gain_db", -3}};
  document["public_provenance"] = nullptr;
  document["content_hash"] = nullptr;
  // A params member holding null passes the reader, whereas leaving params out is refused as a
  // missing field.
  document["chain"][0]["params"] = nullptr;
  read = DspPresetDocumentV1::read_members(document);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->output, (DspPresetOutput{-3.0, 1.0}));
  EXPECT_FALSE(read->public_provenance.has_value());
  EXPECT_FALSE(read->content_hash.has_value());
  EXPECT_TRUE(read->chain[0].params.is_null());

  // The array form of a record is accepted, as by every record reader of the program.
  auto positional = DspPresetDocumentV1::read_members(parsed(
      R"(["kivo-live:dsp-preset",1,"demo.preset",1,["Demo"],[],[["g1","gain",true,{"gain_db":-6.0}]],[0,1],null,null])"));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  // The elements stand in declared order. `["Demo"]` fills the name and leaves the other metadata
  // at defaults, `[]` gives a default compatibility, and the two nulls at the end are the
  // provenance and the content hash.
  EXPECT_EQ(positional->compatibility, DspPresetCompatibility{});
  EXPECT_EQ(positional->chain, valid_preset().chain);
}

TEST(DspPresetDocumentV1Reader, GraphDocumentsAreAnotherVersion) {
  // The version 1 reader refuses version 2 by itself. Through parse_any_dsp_preset the same bytes
  // reach the graph reader and fail there on `chain` with another message.
  auto result = DspPresetDocumentV1::deserialize(with_member("schema_version", 2));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (PresetValidationError{PresetErrorKind::UnsupportedVersion, "unsupported preset schema version 2"}));
}

// Fills the optional and nested parts that the plain fixture leaves empty. The content hash stays
// unset, so its absence from the written text can be checked too.
DspPresetDocumentV1 full_document() {
  DspPresetDocumentV1 document = valid_preset();
  document.metadata.tags = {"warm", "fx"};
  document.metadata.controls = {DspPresetControl{"g1", "gain_db", "Level \"main\"", -12.0, 6.0, 0.1}};
  // The keys are given as b, a and are written as a, b, so params come out in key order and not in
  // input order. The integers 2 and -3 keep their integer form.
  document.chain[0].params = parsed(R"({"b":1e16,"a":[2,-3,0.5]})");
  // JSON has no infinity; the writer gives null for it. Such a document cannot come back equal, so
  // the round-trip test sets this field to 1.0 first.
  document.output.wet_mix = std::numeric_limits<double>::infinity();
  // The two empty optionals are left out of the written section, while the handle and the preset
  // id are written.
  document.public_provenance = DspPresetPublicProvenance{"maker", "c-1", std::nullopt, std::nullopt};
  return document;
}

TEST(DspPresetDocumentV1Writer, WritesEveryMemberInDeclaredOrder) {
  // The fixture has neither provenance nor content hash, and both are missing from the text rather
  // than written as null. Empty strings and lists in the metadata are written out.
  EXPECT_EQ(valid_preset().serialize(base::json::Layout::kCompact),
            R"({"schema":"kivo-live:dsp-preset","schema_version":1,"document_id":"demo.preset","revision":1,)"
            R"("metadata":{"name":"Demo","description":"","icon":"","category":"","tags":[],"content_language":"",)"
            R"("cpu_tier":"","controls":[]},"compatibility":{"minimum_app_version":"","required_effects":["gain"],)"
            R"("required_capabilities":[]},"chain":[{"effect_instance_id":"g1","type":"gain","enabled":true,)"
            R"("params":{"gain_db":-6.0}}],"output":{"gain_db":0.0,"wet_mix":1.0}})");
  // Typed fields and free-form params format numbers differently: min is written as -12.0 because
  // it is a double, while -3 in params stays an integer. 1e16 becomes 1e+16, and the quotes in the
  // label are escaped.
  EXPECT_EQ(full_document().serialize(base::json::Layout::kCompact),
            R"({"schema":"kivo-live:dsp-preset","schema_version":1,"document_id":"demo.preset","revision":1,)"
            R"("metadata":{"name":"Demo","description":"","icon":"","category":"","tags":["warm","fx"],)"
            R"("content_language":"","cpu_tier":"","controls":[{"effect_instance_id":"g1","param":"gain_db",)"
            R"("label":"Level \"main\"","min":-12.0,"max":6.0,"step":0.1}]},"compatibility":{"minimum_app_version":"",)"
            R"("required_effects":["gain"],"required_capabilities":[]},"chain":[{"effect_instance_id":"g1",)"
            R"("type":"gain","enabled":true,"params":{"a":[2,-3,0.5],"b":1e+16}}],"output":{"gain_db":0.0,)"
            R"("wet_mix":null},"public_provenance":{"creator_handle":"maker","community_preset_id":"c-1"}})");
}

TEST(DspPresetDocumentV1Writer, PrettyFormIndentsTheSameMembers) {
  DspPresetDocumentV1 document = valid_preset();
  // An empty list stays on one line as `[]` in the indented layout. Clearing the chain shows this
  // at two spaces, and the empty tags show it at four.
  document.chain.clear();
  // The content hash is the last declared member, so with it set the ends_with check below fixes
  // the end of the text: no comma and no line break after the closing brace.
  document.content_hash = std::string(64, 'a');
  const std::string pretty = document.serialize(base::json::Layout::kPretty);
  EXPECT_NE(pretty.find("\n  \"chain\": [],\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\n    \"tags\": [],\n"), std::string::npos) << pretty;
  EXPECT_TRUE(pretty.starts_with("{\n  \"schema\": \"kivo-live:dsp-preset\",\n  \"schema_version\": 1,\n"));
  EXPECT_TRUE(pretty.ends_with("  \"content_hash\": \"" + std::string(64, 'a') + "\"\n}"));

  const DspPresetDocumentV1 full = full_document();
  // Both layouts parse to equal values, so the pretty form changes blanks and line breaks but no
  // content, even for the infinite wet_mix, which is null in both.
  EXPECT_EQ(parsed(full.serialize(base::json::Layout::kPretty)),
            parsed(full.serialize(base::json::Layout::kCompact)));
}

TEST(DspPresetDocumentV1Writer, ReadsBackWhatItWrites) {
  DspPresetDocumentV1 document = full_document();
  // An infinite value would be written as null and could not compare equal after reading.
  document.output.wet_mix = 1.0;
  // Relies on full_document having set the provenance, since the arrow on an empty optional is
  // undefined. The two members left empty there are filled so that the round trip covers them as
  // well.
  document.public_provenance->community_revision = 7;
  document.public_provenance->forked_from = "base.preset";
  for (const auto layout : {base::json::Layout::kCompact, base::json::Layout::kPretty}) {
    // Calls read_members and not deserialize, so this checks the agreement of member reader and
    // writer without the byte-level checks in front.
    auto read = DspPresetDocumentV1::read_members(parsed(document.serialize(layout)));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, document);
  }
}

}  // namespace
}  // namespace kivo::dsp::preset_document_test
