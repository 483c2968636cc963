/*
 * Checks how the stereo section is read from JSON into a struct. The result has two layers: the
 * outer one holds either a value or an error text, and the inner one is empty when the JSON is
 * null. That is why the tests check has_value twice before reading a field. Defaults, full input,
 * exact error texts and the nested space object are covered, and the last test leaves the section
 * reader aside to check the parser's handling of repeated keys.
 */
#include "kivo-dsp/stereo_section.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::dsp::stereo_section_test {
namespace {

using base::json::Value;

// Bad JSON is recorded as a failure with its text and replaced by an empty Value, so the caller
// still has something to deserialize.
Value parse(const std::string& text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value{});
}

TEST(StereoSection, EmptyObjectReadsTheDefaults) {
  auto section = StereoSection::deserialize(parse("{}"));
  ASSERT_TRUE(section.has_value()) << section.error();
  ASSERT_TRUE(section->has_value());
  // Equality with a default-built section ties the reader to the struct's own defaults. The checks
  // below then pin the numbers, so a change of a default in the struct is noticed too.
  EXPECT_EQ(**section, StereoSection{});
  EXPECT_EQ((*section)->width, 1.0);
  EXPECT_EQ((*section)->pan, 0.0);
  EXPECT_EQ((*section)->max_side_ratio, 0.5);
  EXPECT_FALSE((*section)->space.has_value());
  EXPECT_TRUE((*section)->channels.empty());
}

TEST(StereoSection, NullAndAMissingKeyReadAsNoSection) {
  const Value document = parse(R"({"schema_version": 3})");
  // The second value comes from a document without the key: the lookup falls back to null, so both
  // cases reach deserialize as the same input.
  for (const Value& value : {Value(nullptr), document.value("stereo", Value(nullptr))}) {
    auto section = StereoSection::deserialize(value);
    ASSERT_TRUE(section.has_value()) << section.error();
    EXPECT_FALSE(section->has_value());
  }
}

TEST(StereoSection, ReadsEveryField) {
  // Width is written as the integer 1 and must still read as 1.0. The space leaves out
  // decay_scale, so its expected third value is the default.
  auto section = StereoSection::deserialize(parse(
      R"({"width": 1, "pan": -0.25, "max_side_ratio": 0.75,
          "space": {"room": "hall", "amount": 0.3},
          "channels": {"verb": "stereo", "gate": "mono"}})"));
  ASSERT_TRUE(section.has_value()) << section.error();
  ASSERT_TRUE(section->has_value());
  const StereoSection& s = **section;
  EXPECT_EQ(s.width, 1.0);
  EXPECT_EQ(s.pan, -0.25);
  EXPECT_EQ(s.max_side_ratio, 0.75);
  ASSERT_TRUE(s.space.has_value());
  EXPECT_EQ(*s.space, (SpaceConfig{"hall", 0.3, 1.0}));
  ASSERT_EQ(s.channels.size(), 2U);
  // The channels iterate in key order, not in the order of the text: "verb" is written first, yet
  // "gate" comes first here.
  auto it = s.channels.begin();
  EXPECT_EQ(it->first, "gate");
  EXPECT_EQ(it->second, StereoChannelMode::kMono);
  ++it;
  EXPECT_EQ(it->first, "verb");
  EXPECT_EQ(it->second, StereoChannelMode::kStereo);
}

TEST(StereoSection, RefusedShapesNameTheProblem) {
  struct Case {
    const char* json;
    const char* message;
  };
  // The texts are compared in full, including the order of the listed field names, so renaming,
  // adding or reordering a field means updating them. Scalars are quoted with their value, as in
  // integer `3`, while arrays and objects are named by kind alone. In the first case the
  // out-of-default width 1.2 raises no error, and the unknown key is what gets reported.
  const Case cases[] = {
      {R"({"width": 1.2, "depth": 1})",
       "unknown field `depth`, expected one of `width`, `pan`, `max_side_ratio`, `space`, `channels`"},
      {R"({"space": {"room": "hall"}})", "missing field `amount`"},
      {R"({"space": {"amount": 0.3}})", "missing field `room`"},
      {R"({"space": {"room": "hall", "amount": 0.3, "wet": 1}})",
       "unknown field `wet`, expected one of `room`, `amount`, `decay_scale`"},
      {R"({"space": {"room": 3, "amount": 0.3}})", "invalid type: integer `3`, expected a string"},
      {R"({"space": [1]})", "invalid type: sequence, expected struct SpaceConfig"},
      {R"({"channels": {"a": "left"}})", "unknown variant `left`, expected `mono` or `stereo`"},
      {R"({"channels": {"a": {"mono": null}}})", "invalid type: map, expected a string"},
      {R"({"channels": ["a"]})", "invalid type: sequence, expected a map"},
      {R"({"pan": "left"})", "invalid type: string \"left\", expected f64"},
      {R"([1.0, 0.0])", "invalid type: sequence, expected struct StereoSection"},
      {R"("wide")", "invalid type: string \"wide\", expected struct StereoSection"},
  };
  for (const Case& c : cases) {
    auto section = StereoSection::deserialize(parse(c.json));
    // Stops before error() is read from a result that holds a section.
    ASSERT_FALSE(section.has_value()) << c.json;
    EXPECT_EQ(section.error(), c.message) << c.json;
  }
}

TEST(StereoSection, SpaceDecayScaleDefaultsToOne) {
  auto space = SpaceConfig::deserialize(parse(R"({"room": "hall", "amount": 0.3})"));
  ASSERT_TRUE(space.has_value()) << space.error();
  ASSERT_TRUE(space->has_value());
  EXPECT_EQ((*space)->decay_scale, 1.0);
  // Null means no space at all, which differs from a space that merely leaves out decay_scale.
  auto none = SpaceConfig::deserialize(Value(nullptr));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(StereoSection, RepeatedKeyIsRefusedByTheStrictParser) {
  // The repeat sits one level down, inside the stereo object, so the strict setting must reach
  // nested objects. It is refused while parsing, before any section could be built with one of the
  // two values.
  auto value = base::json::parse(R"({"stereo": {"pan": 0.1, "pan": 0.2}})",
                                 {base::json::DuplicateKeys::kRefuse});
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().message, "duplicate field `pan`");
}

}  // namespace
}  // namespace kivo::dsp::stereo_section_test
