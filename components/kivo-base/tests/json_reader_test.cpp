/*
 * Feeds short texts to parse() and pins down either the value built or the exact error. The
 * accepted texts cover number kinds, string decoding, key order and nesting; the refused ones go
 * through expect_failures(), which compares message, line and column together. ReadOptions comes
 * in only for duplicate keys, so the other tests show the default behaviour.
 */
#include "kivo-base/json.h"

#include <cmath>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kivo::base::json_reader_test {
using namespace json;
namespace {

using Kind = Value::value_t;

TEST(JsonParse, KeepsTheThreeNumberKindsApart) {
  struct Case {
    std::string_view text;
    Kind kind;
    double number;
  };
  // A whole number without a sign is unsigned up to 18446744073709551615, a negative one is an
  // integer down to -9223372036854775808, and one step past either end turns into a float. A point
  // or an exponent makes a float even when the value is whole, as in 1e2. Too small a number
  // becomes 0, and a zero stays 0 however large its exponent.
  const Case cases[] = {
      {"0", Kind::number_unsigned, 0},
      {"1", Kind::number_unsigned, 1},
      {"18446744073709551615", Kind::number_unsigned, 18446744073709551615.0},
      {"18446744073709551616", Kind::number_float, 18446744073709551616.0},
      {"-1", Kind::number_integer, -1},
      {"-9223372036854775808", Kind::number_integer, -9223372036854775808.0},
      {"-9223372036854775809", Kind::number_float, -9223372036854775809.0},
      {"1.0", Kind::number_float, 1.0},
      {"1e2", Kind::number_float, 100.0},
      {"-0.5E-1", Kind::number_float, -0.05},
      {"1e-400", Kind::number_float, 0.0},
      {"0e999999999999", Kind::number_float, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parse(c.text);
    ASSERT_TRUE(value.has_value()) << value.error().text();
    // The kind is what separates the border cases: as doubles, 18446744073709551615 and
    // 18446744073709551616 both round to 2^64, so the number check below cannot tell them apart.
    EXPECT_EQ(value->type(), c.kind);
    EXPECT_EQ(value->get<double>(), c.number);
  }
}

// An integer has no negative zero, so "-0" must become a float to keep its sign, although it has
// neither point nor exponent.
TEST(JsonParse, ReadsMinusZeroAsNegativeFloat) {
  for (const std::string_view text : {"-0", "-0.0"}) {
    SCOPED_TRACE(text);
    const auto value = parse(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(value->is_number_float());
    // -0.0 compares equal to 0.0, so only the sign bit shows that the minus was kept.
    EXPECT_TRUE(std::signbit(value->get<double>()));
  }
}

TEST(JsonParse, BuildsNestedValuesWithSortedKeysAndDecodedStrings) {
  const auto value = parse(" {\"b\": [true, null, \"\\u00e9\\ud83d\\ude00\\n\"], \"a\": {}}\r\n\t");
  ASSERT_TRUE(value.has_value()) << value.error().text();
  ASSERT_TRUE(value->is_object());
  // "b" comes first in the text, so finding "a" at the start shows that objects are ordered by
  // key.
  EXPECT_EQ(value->begin().key(), "a");
  EXPECT_TRUE((*value)["a"].is_object());
  const Value& list = (*value)["b"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], Value(true));
  EXPECT_TRUE(list[1].is_null());
  EXPECT_EQ(list[2].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80\n");
}

// One refused text and the error it must give. Lines count from 1. The column is the number of
// bytes read on that line, the offending one included, so it is 0 right after a line feed. `text`
// is a view with its own length, which lets it hold NUL bytes.
struct Failure {
  std::string_view name;
  std::string_view text;
  std::string_view message;
  std::size_t line;
  std::size_t column;
};

void expect_failures(std::span<const Failure> cases, const ReadOptions& options = {}) {
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = parse(c.text, options);
    // A failed ASSERT leaves this helper, not the calling test: the remaining cases of the table
    // are skipped and the caller goes on.
    ASSERT_FALSE(value.has_value());
    // The whole error is compared, so a right message at a wrong position fails too.
    EXPECT_EQ(value.error(), (ParseError{std::string(c.message), c.line, c.column}));
  }
}

// The column shows how far the reader got. "[1 2]" fails at its fourth byte, the 2. A number out
// of range is reported at its last digit, so "[-1e400]" gives 7, not 8. Bad UTF-8 is reported at
// the closing quote: in "[\"a\xFF\", 1]" that is byte 5, one after the bad byte.
TEST(JsonParse, ReportsSyntaxErrorsWithReaderTextsAndPositions) {
  using namespace std::string_view_literals;
  // Texts with a NUL need the sv suffix: a view made from a plain literal would end at the first
  // NUL, and "{}\0..." would pass as "{}". The reader has to treat NUL as an ordinary wrong byte,
  // not as the end of the input. In "[1e-400,x]" the error lies at the x, which shows that the
  // tiny number before it was accepted.
  const Failure cases[] = {
      {"empty", "", "EOF while parsing a value", 1, 0},
      {"blanks only", "   ", "EOF while parsing a value", 1, 3},
      {"not a value", "x", "expected value", 1, 1},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"second value", "1 2", "trailing characters", 1, 3},
      {"after array", "[1]x", "trailing characters", 1, 4},
      {"trailing on third line", "{\n  \"a\": 1\n} x", "trailing characters", 3, 3},
      {"open list", "[1,2", "EOF while parsing a list", 1, 4},
      {"bare bracket", "[", "EOF while parsing a list", 1, 1},
      {"open object", "{\"a\":1", "EOF while parsing an object", 1, 6},
      {"bare brace", "{", "EOF while parsing an object", 1, 1},
      {"key then end", "{\"a\"", "EOF while parsing an object", 1, 4},
      {"colon then end", "{\"a\":", "EOF while parsing a value", 1, 5},
      {"comma then end", "[1,", "EOF while parsing a value", 1, 3},
      {"comma then line end", "[1,\n", "EOF while parsing a value", 2, 0},
      {"list trailing comma", "[1,]", "trailing comma", 1, 4},
      {"trailing comma on own line", "[1,\n2,\n]", "trailing comma", 3, 1},
      {"object trailing comma", "{\"a\":1,}", "trailing comma", 1, 8},
      {"missing colon", "{\"a\" 1}", "expected `:`", 1, 6},
      {"missing list comma", "[1 2]", "expected `,` or `]`", 1, 4},
      {"number then letter in list", "[1x]", "expected `,` or `]`", 1, 3},
      {"missing object comma", "{\"a\":1 \"b\"", "expected `,` or `}`", 1, 8},
      {"number key", "{1:2}", "key must be a string", 1, 2},
      {"number key after comma", "{\"a\":1,2}", "key must be a string", 1, 8},
      {"leading comma", "[,1]", "expected value", 1, 2},
      {"open string", "\"abc", "EOF while parsing a string", 1, 4},
      {"short literal", "tru", "EOF while parsing a value", 1, 3},
      {"short null", "nul", "EOF while parsing a value", 1, 3},
      {"wrong literal", "trux", "expected ident", 1, 4},
      {"huge exponent", "1e400", "number out of range", 1, 5},
      {"huge negative in list", "[-1e400]", "number out of range", 1, 7},
      {"exponent beyond i32", "1e99999999999", "number out of range", 1, 12},
      {"tiny number reads as zero", "[1e-400,x]", "expected value", 1, 9},
      {"leading zero", "01", "invalid number", 1, 2},
      {"bare minus", "-", "EOF while parsing a value", 1, 1},
      {"minus letter", "-x", "invalid number", 1, 2},
      {"point then end", "1.", "EOF while parsing a value", 1, 2},
      {"point letter", "1.x", "invalid number", 1, 3},
      {"exponent then end", "1e", "EOF while parsing a value", 1, 2},
      {"exponent letter", "1e+x", "invalid number", 1, 4},
      {"invalid escape", "\"\\x\"", "invalid escape", 1, 3},
      {"bad hex digit", "\"\\u12G4\"", "invalid escape", 1, 7},
      {"short hex escape", "\"\\u12", "EOF while parsing a string", 1, 5},
      {"lone trailing surrogate", "\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"unpaired leading surrogate", "\"\\uD800\"", "unexpected end of hex escape", 1, 8},
      {"leading surrogate, no pair", "\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"control character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"line feed in string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"NUL in string", "\"a\0\""sv, "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"NUL then a second document", "{}\0{\"evil\":1}"sv, "trailing characters", 1, 3},
      {"NUL then a letter", "1\0x"sv, "trailing characters", 1, 2},
      {"NUL at the end", "[1]\0"sv, "trailing characters", 1, 4},
      {"NUL after blanks on a later line", "{\"a\":1}\n \0"sv, "trailing characters", 2, 2},
      {"NUL alone", "\0"sv, "expected value", 1, 1},
      {"NUL in place of a value", "[1,\0]"sv, "expected value", 1, 4},
      {"invalid UTF-8", "[\"a\xFF\", 1]", "invalid unicode code point", 1, 5},
      {"overlong UTF-8", "\"\xC0\xAF\"", "invalid unicode code point", 1, 4},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid unicode code point", 1, 5},
  };
  expect_failures(cases);
}

TEST(JsonParse, NestsArraysAndObjectsUpToTheDepthLimit) {
  // Writes `open` depth times, then `inner`, then `close` depth times: nested("[", "", "]", 2) is
  // "[[]]".
  const auto nested = [](std::string_view open, std::string_view inner, std::string_view close, std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse(nested("[", "", "]", kMaxDepth)).has_value());
  EXPECT_TRUE(parse(nested("{\"a\":", "1", "}", kMaxDepth)).has_value());
  // Two siblings of kMaxDepth - 1 inside one more array each reach the limit exactly. This passes
  // only if the depth goes down again when an array closes; a count of all arrays opened would
  // refuse it.
  EXPECT_TRUE(parse("[" + nested("[", "", "]", kMaxDepth - 1) + "," + nested("[", "", "]", kMaxDepth - 1) + "]").has_value());

  // The error stands at the first bracket past the limit, so the column is the number of brackets
  // read.
  EXPECT_EQ(parse(nested("[", "", "]", kMaxDepth + 1)).error(),
            (ParseError{"recursion limit exceeded", 1, kMaxDepth + 1}));
  // Each level {"a": takes 5 bytes, so the brace that goes too deep is byte 5 * kMaxDepth + 1.
  EXPECT_EQ(parse(nested("{\"a\":", "1", "}", kMaxDepth + 1)).error(),
            (ParseError{"recursion limit exceeded", 1, 5 * kMaxDepth + 1}));
  // The limit is met before the syntax error that follows it.
  EXPECT_EQ(parse(nested("[", "", "", kMaxDepth + 1) + "x").error().message, "recursion limit exceeded");
}

TEST(JsonParse, DuplicateKeysFollowThePolicy) {
  const std::string_view twice = R"({"a":1,"a":2})";
  const std::string_view nested_twice = R"({"o":{"k":1,"k":2}})";
  const std::string_view in_separate_objects = R"([{"a":1},{"a":2}])";

  // Without options a repeated key is accepted and its last value stays. The expected values here
  // come from Value::parse, so they do not depend on the reader under test.
  const auto last_wins = parse(twice);
  ASSERT_TRUE(last_wins.has_value());
  EXPECT_EQ(*last_wins, Value::parse(R"({"a":2})"));

  // This policy looks at the outermost object only, so the repeated "k" inside "o" still resolves
  // to its last value.
  const ReadOptions top_level{DuplicateKeys::kRefuseAtTopLevel};
  const auto nested_last_wins = parse(nested_twice, top_level);
  ASSERT_TRUE(nested_last_wins.has_value());
  EXPECT_EQ(*nested_last_wins, Value::parse(R"({"o":{"k":2}})"));
  // Keys are compared within one object, so two list items may both have "a", even under kRefuse.
  EXPECT_TRUE(parse(in_separate_objects, top_level).has_value());
  EXPECT_TRUE(parse(in_separate_objects, {DuplicateKeys::kRefuse}).has_value());

  // In {"a":1,"a":2} byte 10 is the closing quote of the second key: the duplicate is reported
  // before the colon and the value are read.
  const Failure top_level_cases[] = {
      {"top level", twice, "duplicate field `a`", 1, 10},
  };
  expect_failures(top_level_cases, top_level);

  // The position follows the key and the blanks after it.
  const Failure refuse_cases[] = {
      {"top level", twice, "duplicate field `a`", 1, 10},
      {"nested", nested_twice, "duplicate field `k`", 1, 15},
      {"escaped spelling", R"({"a":1,"\u0061" :2})", "duplicate field `a`", 1, 16},
      {"before a later syntax error", R"({"a":1,"a" 2)", "duplicate field `a`", 1, 11},
      {"key on its own line", "{\"a\":1,\n\"a\"\n:2}", "duplicate field `a`", 3, 0},
  };
  expect_failures(refuse_cases, {DuplicateKeys::kRefuse});
}

TEST(JsonParse, ErrorTextAppendsThePosition) {
  EXPECT_EQ(parse("[1,]").error().text(), "trailing comma at line 1 column 4");
  // Nothing was read, so the column is 0 while the line is already 1.
  EXPECT_EQ(parse("").error().text(), "EOF while parsing a value at line 1 column 0");
}

}  // namespace
}  // namespace kivo::base::json_reader_test
