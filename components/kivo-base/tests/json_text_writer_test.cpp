/*
 * Checks a writer that builds JSON text directly from a sequence of calls, in compact and indented
 * layouts. The caller opens and closes containers and gives a key before each member's value; the
 * writer supplies commas, indentation and escapes. Whole stored values can be written into the
 * same stream, and floats take a format chosen per call.
 */
#include "kivo-base/json_text_writer.h"

#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kivo::base::json_text_writer_test {
using namespace json;
namespace {

// A small document in caller order, exercising every kind of member the writer offers.
std::string sample(Layout layout) {
  TextWriter out(layout);
  out.begin_object();
  // "z" is written before "a", so a writer that sorted its keys would fail the test. The empty
  // object and array further down check that empty containers stay on one line in the indented
  // layout.
  out.key("z");
  out.string("a\"b\n");
  out.key("a");
  out.begin_array();
  out.unsigned_integer(7);
  out.signed_integer(-3);
  out.boolean(true);
  out.null();
  out.begin_object();
  out.end_object();
  out.begin_array();
  out.end_array();
  out.end_array();
  out.key("nested");
  out.begin_object();
  out.key("gain_db");
  out.f64(-6.0, kDocumentF64Format);
  out.end_object();
  out.end_object();
  return out.take();
}

TEST(JsonTextWriter, KeepsTheCallersMemberOrderInBothLayouts) {
  EXPECT_EQ(sample(Layout::kCompact), R"({"z":"a\"b\n","a":[7,-3,true,null,{},[]],"nested":{"gain_db":-6.0}})");
  EXPECT_EQ(sample(Layout::kPretty),
            "{\n"
            "  \"z\": \"a\\\"b\\n\",\n"
            "  \"a\": [\n"
            "    7,\n"
            "    -3,\n"
            "    true,\n"
            "    null,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"gain_db\": -6.0\n"
            "  }\n"
            "}");
}

TEST(JsonTextWriter, StoredValueMatchesTheValueWriters) {
  // The keys are out of order here and "B" stands beside "z", so equality with write_compact and
  // write_pretty also covers the key order of stored objects.
  auto value = parse(R"({"b": [1, {"z": null, "B": 1.5e300}], "a": "x", "e": {}, "c": -2, "d": 0.1})");
  ASSERT_TRUE(value.has_value());
  for (const Layout layout : {Layout::kCompact, Layout::kPretty}) {
    TextWriter out(layout);
    out.value(*value);
    EXPECT_EQ(out.text(), layout == Layout::kPretty ? write_pretty(*value) : write_compact(*value));
  }
}

TEST(JsonTextWriter, StoredValueInsideADocumentContinuesItsIndentation) {
  TextWriter out(Layout::kPretty);
  out.begin_object();
  out.key("params");
  // A stored value starts at the depth already reached: its members are indented by four spaces,
  // not two. Its own keys are sorted, unlike keys given by calls.
  out.value(Value{{"b", 1}, {"a", Value::array({2.0})}});
  out.end_object();
  EXPECT_EQ(out.text(), "{\n  \"params\": {\n    \"a\": [\n      2.0\n    ],\n    \"b\": 1\n  }\n}");
}

TEST(JsonTextWriter, EachNumberTakesItsOwnFloatFormat) {
  struct Case {
    std::string_view name;
    double value;
    bool as_f32;
    std::string_view want;
  };
  // The document formats put a plus sign in large exponents, so 1e16 gives "1e+16". The two widths
  // switch at different points: 1e13 already takes an exponent as f32. Values that are not finite
  // become null.
  const Case cases[] = {
      {"whole f64", 120.0, false, "120.0"},
      {"f64 large", 1e16, false, "1e+16"},
      {"f64 below plain", 1e-7, false, "1e-7"},
      {"f64 plain small", 0.00001, false, "0.00001"},
      {"f64 shortest", 0.1, false, "0.1"},
      {"f32 shortest", 0.1, true, "0.1"},
      {"f32 large", 1e13, true, "1e+13"},
      {"f32 below plain", 1e-7, true, "1e-7"},
      {"f32 plain small", 1e-6, true, "0.000001"},
      {"f64 infinity", std::numeric_limits<double>::infinity(), false, "null"},
      {"f32 not a number", std::numeric_limits<double>::quiet_NaN(), true, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextWriter out(Layout::kCompact);
    if (c.as_f32) {
      // Narrowing comes first, so the digits are the shortest for a float: 0.1 gives "0.1" and not
      // the longer text of the widened value.
      out.f32(static_cast<float>(c.value), kDocumentF32Format);
    } else {
      out.f64(c.value, kDocumentF64Format);
    }
    EXPECT_EQ(out.text(), c.want);
  }
}

TEST(JsonTextWriter, StoredFloatsUseTheGivenFormatAndIntegersStayIntegers) {
  TextWriter out(Layout::kCompact);
  // The format reaches the floats inside a stored value, while 3 and -4 remain integers without a
  // ".0".
  out.value(Value::array({1e16, 3, -4, 2.0}), kDocumentF64Format);
  EXPECT_EQ(out.text(), "[1e+16,3,-4,2.0]");
}

}  // namespace
}  // namespace kivo::base::json_text_writer_test
