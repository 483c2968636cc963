/*
 * Checks how JSON values become C++ structs and back, and pins the exact wording of refusals. Text
 * is parsed into a Value, and the reader turns that into either a filled struct or an error
 * string, which the tests compare whole. For each sample struct a traits specialisation supplies
 * the name used in messages and a table of fields, and the reader and writer find it by type.
 * Table order matters: it fixes the positions of the array form and the order of names in
 * messages. The specialisations must come before the first read or write of their type, so the
 * structs stand in an earlier block.
 */
#include "kivo-base/json_record.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/json_write.h"

namespace kivo::base::json_record_test {
using namespace json;
namespace {

enum class Shape { kSine, kTriangle, kSampleHold };
enum class Curve { kLinear, kEqualPower };

struct GainParams {
  float gain_db = 0.0f;
};

struct Branch {
  std::string node;
  double gain_db = 0.0;
  double pan = 0.0;
  Curve curve = Curve::kLinear;
};

// Some initialisers differ from the defaults in the field table: count is 0 here and 7 there,
// shape is kSine against kTriangle, frames is 0 against 480. A test that expects 7 or 480
// therefore shows that the value came from the table and not from constructing the struct.
struct Voice {
  float level = 0.0f;
  std::uint32_t count = 0;
  Shape shape = Shape::kSine;
  std::optional<std::int32_t> offset;
  std::vector<Branch> branches;
  std::optional<std::string> note;
  std::size_t frames = 0;
  Value extra;
};

}  // namespace
}  // namespace kivo::base::json_record_test

namespace kivo::base::json {

template <>
struct EnumTraits<json_record_test::Shape> {
  // Names are matched to enumerators by position, so this order must follow Shape: kSampleHold is
  // 2 and takes the third name. Unknown variant messages list the names in the same order.
  static constexpr std::array<std::string_view, 3> kNames{"sine", "triangle", "samplehold"};
};
template <>
struct EnumTraits<json_record_test::Curve> {
  static constexpr std::array<std::string_view, 2> kNames{"linear", "equal_power"};
};

// The one field has no default, so it is required in both forms: "{}" is refused as a missing
// field and "[]" as length 0.
template <>
struct RecordTraits<json_record_test::GainParams> {
  static constexpr std::string_view kName = "GainParams";
  static const FieldTable<json_record_test::GainParams>& fields() {
    // Built on the first call and shared by later ones, so the returned reference stays valid
    // after the function ends.
    static const FieldTable<json_record_test::GainParams> table{
        field("gain_db", &json_record_test::GainParams::gain_db)};
    return table;
  }
};

template <>
struct RecordTraits<json_record_test::Branch> {
  static constexpr std::string_view kName = "Branch";
  // Makes an unlisted member an error for this record. Voice declares no such option, and its
  // unlisted members are ignored.
  static constexpr RecordOptions kOptions{UnknownFields::kRefuse};
  static const FieldTable<json_record_test::Branch>& fields() {
    // Only node is required. The alias lets "gain" be read into gain_db, but writing uses
    // "gain_db" alone, and an object that holds both spellings is refused as a duplicate of
    // `gain_db`.
    static const FieldTable<json_record_test::Branch> table{
        field("node", &json_record_test::Branch::node),
        with_alias(field("gain_db", &json_record_test::Branch::gain_db, 0.0), "gain"),
        field("pan", &json_record_test::Branch::pan, 0.0),
        field("curve", &json_record_test::Branch::curve, json_record_test::Curve::kLinear),
    };
    return table;
  }
};

template <>
struct RecordTraits<json_record_test::Voice> {
  static constexpr std::string_view kName = "Voice";
  static const FieldTable<json_record_test::Voice>& fields() {
    // Inserting or moving an entry changes what array input means, since element n fills entry n.
    // The two optionals differ: offset has no table default and is written as null when empty,
    // while an empty note is left out of the output. The missing default shows in array form:
    // "[1.5]" takes count and shape from the table, stops at offset and reports length 3, although
    // an object may omit offset.
    static const FieldTable<json_record_test::Voice> table{
        field("level", &json_record_test::Voice::level),
        field("count", &json_record_test::Voice::count, 7u),
        field("shape", &json_record_test::Voice::shape, json_record_test::Shape::kTriangle),
        field("offset", &json_record_test::Voice::offset),
        field("branches", &json_record_test::Voice::branches, std::vector<json_record_test::Branch>{}),
        optional_field_skip_none("note", &json_record_test::Voice::note),
        usize_field("frames", &json_record_test::Voice::frames, 480),
        field("extra", &json_record_test::Voice::extra, Value()),
    };
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::base::json_record_test {

namespace {

// Text that does not parse marks the test as failed but still returns a null Value, so the caller
// carries on without touching an empty result.
Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

// The reader's message for a refused value, or "" when the value is read.
template <class R>
std::string refusal(std::string_view text) {
  const auto read = read_record<R>(parsed(text));
  return read ? std::string() : read.error();
}

TEST(JsonRecord, ReadsObjectFormWithDefaults) {
  // Several input forms are mixed here: an integer fills the float level, shape is a one-member
  // map with a null payload, the first branch is an object using the alias, and the second is an
  // array in table order. The member "ignored" matches no field and is dropped.
  const auto voice = read_record<Voice>(parsed(
      R"({"level": 3, "shape": {"samplehold": null}, "branches": [{"node": "a", "gain": -6}, ["b", 1, 0.5, "equal_power"]],
          "note": "hi", "frames": 96, "extra": [1, {"x": null}], "ignored": {"any": "thing"}})"));
  // ASSERT ends the test on failure, which matters because the lines below dereference the result.
  // The size check before the indexing has the same purpose.
  ASSERT_TRUE(voice.has_value()) << voice.error();
  EXPECT_EQ(voice->level, 3.0f);
  EXPECT_EQ(voice->count, 7u);
  EXPECT_EQ(voice->shape, Shape::kSampleHold);
  EXPECT_FALSE(voice->offset.has_value());
  ASSERT_EQ(voice->branches.size(), 2u);
  EXPECT_EQ(voice->branches[0].node, "a");
  EXPECT_EQ(voice->branches[0].gain_db, -6.0);
  EXPECT_EQ(voice->branches[0].curve, Curve::kLinear);
  EXPECT_EQ(voice->branches[1].pan, 0.5);
  EXPECT_EQ(voice->branches[1].curve, Curve::kEqualPower);
  EXPECT_EQ(voice->note, "hi");
  EXPECT_EQ(voice->frames, 96u);
  // A field of type Value keeps its JSON as it stands, including the null nested inside it.
  EXPECT_EQ(voice->extra, parsed(R"([1, {"x": null}])"));
}

TEST(JsonRecord, ArrayFormFillsTrailingDefaults) {
  // The array has to reach offset, the fourth entry, because that one has no default to fall back
  // on. Everything after it is filled from the table, hence frames is 480 and not the struct's own
  // 0.
  const auto voice = read_record<Voice>(parsed(R"([0.5, 2, "sine", -4])"));
  ASSERT_TRUE(voice.has_value()) << voice.error();
  EXPECT_EQ(voice->count, 2u);
  EXPECT_EQ(voice->shape, Shape::kSine);
  EXPECT_EQ(voice->offset, -4);
  EXPECT_TRUE(voice->branches.empty());
  EXPECT_FALSE(voice->note.has_value());
  EXPECT_EQ(voice->frames, 480u);
  EXPECT_TRUE(voice->extra.is_null());
}

TEST(JsonRecord, F32FieldsTakeAnyNumberToTheNearestF32) {
  struct Case {
    std::string_view text;
    float want;
  };
  const float largest = std::numeric_limits<float>::max();
  const float infinity = std::numeric_limits<float>::infinity();
  // Conversion rounds and does not refuse. 16777217 is 2^24 + 1, halfway between two floats, and
  // goes to the even one, 16777216. 1e39 is finite as a double but beyond the largest float, so it
  // becomes infinity, and a value under half the smallest subnormal float becomes zero.
  const Case cases[] = {
      {"[3]", 3.0f},
      {"[3.0]", 3.0f},
      {"[-2]", -2.0f},
      {"[0.1]", 0.1f},
      {"[16777217]", 16777216.0f},
      {"[1e39]", infinity},
      {"[-1e39]", -infinity},
      {"[3.4028235e38]", largest},
      {"[3.4028235677973366e-46]", 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto gain = read_record<GainParams>(parsed(c.text));
    ASSERT_TRUE(gain.has_value()) << gain.error();
    EXPECT_EQ(gain->gain_db, c.want);
  }
}

// Two orders are pinned. In array form elements are read before the length is checked, so nine
// elements with the bad shape "x" report the shape, while the same nine with "sine" report length
// 9. In object form members are visited in key order, not in text or table order: "count" fails
// before "level", and `a` is reported before `b`. Missing fields come after the members, so an
// unknown `a` is reported although node is absent too.
TEST(JsonRecord, RefusalsGiveTheFirstProblemInReaderOrder) {
  struct Case {
    std::string_view name;
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view message;
  };
  // Naming one instantiation gives an ordinary function pointer, so each row can choose its record
  // type while all rows share one signature.
  const auto gain = &refusal<GainParams>;
  const auto branch = &refusal<Branch>;
  const auto voice = &refusal<Voice>;
  // The wording separates kind from range. A number of the wrong kind is an invalid type, so 3.0
  // is refused for u32 even though it is whole. An integer that does not fit is an invalid value,
  // as with 4294967296, one past the largest u32. For an enumeration in map form the number of
  // members is checked before their names, so "sine" beside "saw" reports the map and not `saw`.
  const Case cases[] = {
      // Forms
      {"empty array, one field", gain, "[]", "invalid length 0, expected struct GainParams with 1 element"},
      {"array too long", gain, "[3, 4]", "invalid length 2, expected fewer elements in array"},
      {"short array names the field", voice, "[1.5]", "invalid length 3, expected struct Voice with 8 elements"},
      {"element error before length", voice, "[1, 2, \"x\", 4, [], null, 1, 1, 9]",
       "unknown variant `x`, expected one of `sine`, `triangle`, `samplehold`"},
      {"array too long, many fields", voice, "[1, 2, \"sine\", 4, [], null, 1, 1, 9]",
       "invalid length 9, expected fewer elements in array"},
      {"string record", gain, R"("x")", R"(invalid type: string "x", expected struct GainParams)"},
      {"null record", gain, "null", "invalid type: null, expected struct GainParams"},
      {"number record", gain, "1.0", "invalid type: floating point `1.0`, expected struct GainParams"},
      // Object members
      {"missing field", gain, "{}", "missing field `gain_db`"},
      {"unknown member ignored, then missing", voice, R"({"zzz": 1})", "missing field `level`"},
      {"members in key order", voice, R"({"level": "x", "count": -1})", "invalid value: integer `-1`, expected u32"},
      {"duplicate through alias", branch, R"({"node": "a", "gain": 1, "gain_db": 2})", "duplicate field `gain_db`"},
      {"unknown refused, aliases listed", branch, R"({"node": "a", "zzz": 1})",
       "unknown field `zzz`, expected one of `node`, `gain`, `gain_db`, `pan`, `curve`"},
      {"unknown before missing", branch, R"({"b": 1, "a": 2})",
       "unknown field `a`, expected one of `node`, `gain`, `gain_db`, `pan`, `curve`"},
      {"nested record", voice, R"({"level": 1, "branches": [{"pan": 1}]})", "missing field `node`"},
      {"nested record type", voice, R"({"level": 1, "branches": [5]})", "invalid type: integer `5`, expected struct Branch"},
      // Field values
      {"f32 from string", gain, R"({"gain_db": "loud"})", R"(invalid type: string "loud", expected f32)"},
      {"f32 from null", gain, R"({"gain_db": null})", "invalid type: null, expected f32"},
      {"f32 from boolean", gain, R"({"gain_db": true})", "invalid type: boolean `true`, expected f32"},
      {"f64 from sequence", branch, R"({"node": "a", "pan": []})", "invalid type: sequence, expected f64"},
      {"string from map", branch, R"({"node": {}})", "invalid type: map, expected a string"},
      {"u32 from negative", voice, R"({"level": 1, "count": -1})", "invalid value: integer `-1`, expected u32"},
      {"u32 from fraction", voice, R"({"level": 1, "count": 1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"u32 from whole float", voice, R"({"level": 1, "count": 3.0})", "invalid type: floating point `3.0`, expected u32"},
      {"u32 too large", voice, R"({"level": 1, "count": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"usize from negative", voice, R"({"level": 1, "frames": -2})", "invalid value: integer `-2`, expected usize"},
      {"usize from string", voice, R"({"level": 1, "frames": "2"})", R"(invalid type: string "2", expected usize)"},
      {"i32 too large", voice, R"({"level": 1, "offset": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"i32 too small", voice, R"({"level": 1, "offset": -2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {"optional element type", voice, R"({"level": 1, "offset": true})", "invalid type: boolean `true`, expected i32"},
      {"sequence from map", voice, R"({"level": 1, "branches": {}})", "invalid type: map, expected a sequence"},
      {"skip-none optional type", voice, R"({"level": 1, "note": 5})", "invalid type: integer `5`, expected a string"},
      // Enumerations
      {"unknown of three", voice, R"({"level": 1, "shape": "square"})",
       "unknown variant `square`, expected one of `sine`, `triangle`, `samplehold`"},
      {"unknown of two", branch, R"({"node": "a", "curve": "Linear"})",
       "unknown variant `Linear`, expected `linear` or `equal_power`"},
      {"unknown in map form", voice, R"({"level": 1, "shape": {"saw": null}})",
       "unknown variant `saw`, expected one of `sine`, `triangle`, `samplehold`"},
      {"enum from number", voice, R"({"level": 1, "shape": 3})", "invalid type: integer `3`, expected string or map"},
      {"enum from null", voice, R"({"level": 1, "shape": null})", "invalid type: null, expected string or map"},
      {"empty map", voice, R"({"level": 1, "shape": {}})", "invalid value: map, expected map with a single key"},
      {"two-member map", voice, R"({"level": 1, "shape": {"sine": null, "saw": null}})",
       "invalid value: map, expected map with a single key"},
      {"map member not null", voice, R"({"level": 1, "shape": {"sine": 1}})", "invalid type: integer `1`, expected unit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An input that reads gives "", which equals none of the messages above, so accepting a bad
    // value fails its row.
    EXPECT_EQ(c.read(c.text), c.message);
  }
}

TEST(JsonRecord, ExplicitOptionsOverrideTheRecordsOwn) {
  const Value extra_member = parsed(R"({"level": 1, "other": 2})");
  EXPECT_TRUE(read_record<Voice>(extra_member).has_value());
  // Options passed in the call replace those of the record's type, in both directions: here they
  // tighten Voice, and further down a default RecordOptions makes Branch accept an unknown member.
  const auto refused = read_record<Voice>(extra_member, RecordOptions{UnknownFields::kRefuse});
  EXPECT_EQ(refused.error(),
            "unknown field `other`, expected one of `level`, `count`, `shape`, `offset`, `branches`, `note`, "
            "`frames`, `extra`");
  // The second option switches the array form off. With it on, "[1]" would be refused for its
  // length, so the message shows that the form itself was turned away.
  EXPECT_EQ(read_record<Voice>(parsed("[1]"), RecordOptions{UnknownFields::kIgnore, false}).error(),
            "invalid type: sequence, expected struct Voice");
  EXPECT_TRUE(read_record<Branch>(parsed(R"({"node": "a", "x": 1})"), RecordOptions{}).has_value());
}

TEST(JsonRecord, WritesEveryFieldAndReadsBack) {
  Voice voice;
  voice.level = 0.1f;
  voice.count = 3;
  voice.shape = Shape::kSampleHold;
  voice.branches = {Branch{"a", -6.0, 0.25, Curve::kEqualPower}};
  voice.frames = 128;
  const Value written = write_record(voice);
  // Members come out in key order whatever the table order. The float 0.1f is widened to double
  // before it is written, which gives 0.10000000149011612, and narrowing that on the way back
  // yields the same float. The empty offset appears as null, while the empty note does not appear.
  EXPECT_EQ(write_compact(written),
            R"({"branches":[{"curve":"equal_power","gain_db":-6.0,"node":"a","pan":0.25}],"count":3,)"
            R"("extra":null,"frames":128,"level":0.10000000149011612,"offset":null,"shape":"samplehold"})");

  const auto read_back = read_record<Voice>(written);
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(read_back->level, voice.level);
  EXPECT_EQ(read_back->shape, voice.shape);
  EXPECT_EQ(read_back->branches[0].curve, Curve::kEqualPower);
  // Writing the read-back struct again and comparing whole values covers the fields that are not
  // checked one by one above.
  EXPECT_EQ(write_record(*read_back), written);

  voice.note = "n";
  voice.offset = -1;
  EXPECT_EQ(write_record(voice)["note"], Value("n"));
  EXPECT_TRUE(write_record(voice)["offset"].is_number_integer());
}

TEST(JsonRecord, NonFiniteFloatsAreWrittenAsNullAndRefusedOnRead) {
  // JSON has no spelling for NaN, so it is written as null. Since an f32 field refuses null, such
  // a record can be written but not read back.
  GainParams gain{std::numeric_limits<float>::quiet_NaN()};
  const Value written = write_record(gain);
  EXPECT_EQ(write_compact(written), R"({"gain_db":null})");
  EXPECT_EQ(read_record<GainParams>(written).error(), "invalid type: null, expected f32");
  EXPECT_TRUE(number_or_null(std::numeric_limits<double>::infinity()).is_null());
  // Only non-finite numbers turn into null; negative zero is finite and stays a float.
  EXPECT_EQ(number_or_null(-0.0).type(), Value::value_t::number_float);
}

TEST(JsonRecord, ReadWithAnotherTable) {
  // A table given by hand takes the place of the one in the traits. The default of 1.5 makes "[]"
  // readable here, though the table in the traits refuses it, and "Short" becomes the record name
  // in messages.
  const FieldTable<GainParams> table{field("g", &GainParams::gain_db, 1.5f)};
  const auto gain = read_record_with<GainParams>(parsed("[]"), "Short", table);
  ASSERT_TRUE(gain.has_value());
  EXPECT_EQ(gain->gain_db, 1.5f);
  EXPECT_EQ(read_record_with<GainParams>(parsed("true"), "Short", table).error(),
            "invalid type: boolean `true`, expected struct Short");
  EXPECT_EQ(write_compact(write_record_with(GainParams{2.0f}, table)), R"({"g":2.0})");
}

TEST(JsonMessages, DescribeNamesValuesLikeTheReader) {
  struct Case {
    Value value;
    std::string_view text;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "boolean `true`"},
      {Value(false), "boolean `false`"},
      {Value(5u), "integer `5`"},
      {Value(-3), "integer `-3`"},
      {Value(0.5), "floating point `0.5`"},
      {Value(3.0), "floating point `3.0`"},
      {Value(-0.0), "floating point `-0.0`"},
      {Value(1e39), "floating point `1e39`"},
      {Value(1e-7), "floating point `1e-7`"},
      {Value("a\"b\\c"), R"(string "a\"b\\c")"},
      {Value("tab\tline\n\x01"), R"(string "tab\tline\n\u{1}")"},
      {Value("\xC3\xA9"), "string \"\xC3\xA9\""},
      {Value::array(), "sequence"},
      {Value::object(), "map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(c.value), c.text);
  }
}

TEST(JsonMessages, NameListsJoinByCount) {
  using Names = std::vector<std::string_view>;
  // The phrase depends on how many names there are: none, one, two joined by "or", and from three
  // on a comma-separated list after "one of".
  EXPECT_EQ(unknown_field("x", Names{}), "unknown field `x`, there are no fields");
  EXPECT_EQ(unknown_field("x", Names{"a"}), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field("x", Names{"a", "b"}), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_field("x", Names{"a", "b", "c"}), "unknown field `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_variant("x", Names{"a", "b"}), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(invalid_length(2, "fewer elements in array"), "invalid length 2, expected fewer elements in array");
}

}  // namespace
}  // namespace kivo::base::json_record_test
