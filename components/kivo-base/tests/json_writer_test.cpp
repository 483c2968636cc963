/*
 * Checks the text written for JSON values: layouts, string escapes and, above all, how floats are
 * spelled. A float is printed with the fewest digits that read back to the same number, and a
 * format decides when it switches to an exponent and how whole numbers and exponents look. Tables
 * pin the spelling near each switch, and a sweep over many bit patterns checks that the text reads
 * back exactly.
 */
#include "kivo-base/json_write.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kivo::base::json_writer_test {
using namespace json;
namespace {

Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view compact;
    std::string_view pretty;
  };
  const Case cases[] = {
      {"scalars", "[null, true, false, 0, -7, 18446744073709551615, 2.5, \"s\"]",
       R"([null,true,false,0,-7,18446744073709551615,2.5,"s"])",
       "[\n  null,\n  true,\n  false,\n  0,\n  -7,\n  18446744073709551615,\n  2.5,\n  \"s\"\n]"},
      {"empty containers", R"({"b": [], "a": {}})", R"({"a":{},"b":[]})", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"nesting, keys in byte order", R"({"b": [1, {"z": null, "B": 1.0}], "a": "x", "\u00e9": 1})",
       "{\"a\":\"x\",\"b\":[1,{\"B\":1.0,\"z\":null}],\"\xC3\xA9\":1}",
       "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {\n      \"B\": 1.0,\n      \"z\": null\n    }\n  ],\n"
       "  \"\xC3\xA9\": 1\n}"},
      {"scalar alone", "3", "3", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value value = parsed(c.input);
    EXPECT_EQ(write_compact(value), c.compact);
    EXPECT_EQ(write_pretty(value), c.pretty);
  }
}

TEST(JsonWrite, FloatsThatAreNotFiniteBecomeNull) {
  // The format functions spell these values as NaN and inf, which JSON does not allow, so the
  // writer has to replace them.
  Value value = Value::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(write_compact(value), "[null,null,null]");
}

TEST(JsonWrite, WriterFollowsTheFloatFormatOption) {
  const Value value = parsed("[1e16, 0.5, 3.0]");
  // The limit of 21 leaves 1e16 in plain digits, and the false drops the ".0" from 3.0. Without
  // options the same value keeps both the exponent and the suffix.
  const WriteOptions options{FloatFormat{21, -7, false, true}};
  EXPECT_EQ(write_compact(value, options), "[10000000000000000,0.5,3]");
  EXPECT_EQ(write_compact(value), "[1e16,0.5,3.0]");
}

TEST(JsonQuote, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the last text at three; a plain literal would end at its
  // zero byte. The slash and \x7F are left alone, and hex digits are lowercase.
  const Case cases[] = {
      {"", R"("")"},
      {"plain / \xC3\xA9 \x7F", "\"plain / \xC3\xA9 \x7F\""},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1F\0"sv, R"("\u0001\u001f\u0000")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quote(c.text), c.quoted);
  }
}

TEST(FloatFormat, F64MatchesRyuLayout) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Plain digits end between 1e15, with 16 digits before the point, and 1e16, with 17. On the
  // small side 0.00001 is plain and 0.000001 is not. 12345678901234567 has no exact double, so the
  // digits shown are those of its neighbour ending in 8.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {12.34, "12.34"},
      {123456.0, "123456.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {1.5e300, "1.5e300"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e39, "1e39"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-std::numeric_limits<double>::denorm_min(), "-5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f64(c.value), c.text);
  }
}

TEST(FloatFormat, F32MatchesRyuLayout) {
  struct Case {
    float value;
    std::string_view text;
  };
  // A float needs fewer digits: 1234568 is enough to identify 1234567936, and zeros fill the
  // remaining places. The switch to an exponent lies between 1e12 and 1e13 for large values, and
  // between 0.000001 and 1e-7 for small ones.
  const Case cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {16777216.0f, "16777216.0"},
      {1234567936.0f, "1234568000.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e13f, "1.5e13"},
      {0.00001f, "0.00001"},
      {0.000001f, "0.000001"},
      {0.0000001f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f32(c.value), c.text);
  }
}

TEST(FloatFormat, CustomThresholdsSignAndSuffix) {
  struct Case {
    double value;
    FloatFormat format;
    std::string_view text;
  };
  // The first number is the most digits allowed before the point: 1e20 has 21 and stays plain,
  // 1e21 has 22 and takes an exponent. In the same way a limit of 2 leaves 12.0 plain and turns
  // 123.0 into 1.23e2. The last flag adds the plus sign to positive exponents.
  const FloatFormat javascript_like{21, -6, false, true};
  const Case cases[] = {
      {3.0, javascript_like, "3"},
      {0.0, javascript_like, "0"},
      {1e20, javascript_like, "100000000000000000000"},
      {1e21, javascript_like, "1e+21"},
      {1.5e-7, javascript_like, "1.5e-7"},
      {0.000001, javascript_like, "0.000001"},
      {123.0, FloatFormat{2, -5, true, false}, "1.23e2"},
      {12.0, FloatFormat{2, -5, true, false}, "12.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_f64(c.value, c.format), c.text);
  }
}

// The text of a finite value reads back bit for bit.
template <class F, class Bits>
void expect_round_trips(F value, std::string (*format)(F, const FloatFormat&), const FloatFormat& layout,
                        F (*read)(const char*, char**)) {
  const std::string text = format(value, layout);
  SCOPED_TRACE(text);
  // Comparing bits is stricter than ==, which would accept 0.0 for -0.0.
  EXPECT_EQ(std::bit_cast<Bits>(read(text.c_str(), nullptr)), std::bit_cast<Bits>(value));
}

TEST(FloatFormat, SeededSweepsReadBackExactly) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 20000; ++i) {
    const auto bits = random();
    const double value = std::bit_cast<double>(bits);
    // Random bits can form a NaN or an infinity, whose text is not covered by the round trip.
    // Skipping here also skips the float check for this draw.
    if (!std::isfinite(value)) continue;
    expect_round_trips<double, std::uint64_t>(value, format_f64, kF64Format, std::strtod);
    // The cast keeps the low 32 bits, which reach float exponents of every size, unlike a narrowed
    // double that would often overflow.
    const float single = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (!std::isfinite(single)) continue;
    expect_round_trips<float, std::uint32_t>(single, format_f32, kF32Format, std::strtof);
  }
  // Values near the exponent thresholds, where the layout switches.
  for (int power = -30; power <= 30; ++power) {
    // The scales give a power of ten, a value just above it and one just below the next power, so
    // both sides of each switch are tried. The error in pow does no harm, since whatever value
    // results must read back.
    for (const double scale : {1.0, 1.0000000000000002, 9.999999999999998}) {
      const double value = scale * std::pow(10.0, power);
      expect_round_trips<double, std::uint64_t>(value, format_f64, kF64Format, std::strtod);
      expect_round_trips<float, std::uint32_t>(static_cast<float>(value), format_f32, kF32Format, std::strtof);
    }
  }
}

}  // namespace
}  // namespace kivo::base::json_writer_test
