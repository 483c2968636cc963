/*
 * Checks the reading of tagged unions, where one member of an object, or the first element of an
 * array, names the variant. Reading takes two steps: read_tagged finds the tag and returns the
 * variant's index with the remaining members, then those members are read as a record through a
 * table given by hand. Errors from either step come back as the message that the tests compare.
 * The enumerations also show that accepting an empty map as a payload is chosen per type.
 */
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/json_record.h"

namespace kivo::base::json_tagged_test {
using namespace json;

enum class Curve { kLinear, kEqualPower };
enum class Ordering { kAuthored, kStaged };

struct Pair {
  std::string id;
  bool bypass = false;
  Curve curve = Curve::kLinear;
  Ordering ordering = Ordering::kAuthored;
};

}  // namespace kivo::base::json_tagged_test

namespace kivo::base::json {

template <>
struct EnumTraits<json_tagged_test::Curve> {
  static constexpr std::array<std::string_view, 2> kNames{"linear", "equal_power"};
  // Lets {"equal_power": {}} count as the bare name, as a null payload does. Ordering leaves this
  // out and so refuses {"staged": {}}.
  static constexpr bool kEmptyMapIsUnit = true;
};
template <>
struct EnumTraits<json_tagged_test::Ordering> {
  static constexpr std::array<std::string_view, 2> kNames{"authored", "staged"};
};

}  // namespace kivo::base::json

namespace kivo::base::json_tagged_test {
namespace {

// Position here is the variant index that read_tagged returns, so "pair" is 0 and "solo" is 1.
// Reordering the names changes what callers see.
constexpr std::array<std::string_view, 2> kKinds{"pair", "solo"};
constexpr TaggedUnion kNode{"Node", "kind", kKinds};

// Pair has no RecordTraits, so its table is handed to the reader explicitly. Only id is required.
const FieldTable<Pair>& pair_fields() {
  static const FieldTable<Pair> table{
      field("id", &Pair::id),
      field("bypass", &Pair::bypass, false),
      field("curve", &Pair::curve, Curve::kLinear),
      field("ordering", &Pair::ordering, Ordering::kAuthored),
  };
  return table;
}

Value parsed(std::string_view text) {
  auto value = parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

// The tag, then the rest read as a Pair; the reader's message or "".
std::string read_node(std::string_view text, Pair* out = nullptr) {
  auto content = read_tagged(parsed(text), kNode);
  if (!content) return content.error();
  // The members arrive without the tag. If it were still among them, kRefuse would reject `kind`
  // as an unknown field. The true keeps the array form allowed.
  auto pair = read_record_with<Pair>(content->members, variant_record_name("Node", "Pair"), pair_fields(),
                                     RecordOptions{UnknownFields::kRefuse, true});
  if (!pair) return pair.error();
  // The struct is copied out only after both steps succeed, so on an error the caller's Pair is
  // left as it was.
  if (out != nullptr) *out = *pair;
  return {};
}

TEST(JsonTaggedUnion, TagAnywhereOrFirstInTheArray) {
  for (const std::string_view text : {R"({"kind": "pair", "id": "a"})", R"({"id": "a", "kind": "pair"})",
                                      R"(["pair", "a"])", R"({"zzz": 1, "kind": "pair", "id": "a"})"}) {
    SCOPED_TRACE(text);
    Pair pair;
    const std::string message = read_node(text, &pair);
    // This row has the tag behind an unknown member. The tag is still found, and the complaint
    // then comes from the record step and lists the fields of Pair.
    if (text.find("zzz") != std::string_view::npos) {
      EXPECT_EQ(message, "unknown field `zzz`, expected one of `id`, `bypass`, `curve`, `ordering`");
      continue;
    }
    EXPECT_EQ(message, "");
    EXPECT_EQ(pair.id, "a");
  }
}

TEST(JsonTaggedUnion, VariantIndexComesFromTheTag) {
  // The index and the leftovers are checked without reading a record, so "solo" needs no table.
  // The leftovers keep the form of the input: an array stays an array with its first element
  // removed.
  auto content = read_tagged(parsed(R"(["solo", 1, 2])"), kNode);
  ASSERT_TRUE(content.has_value()) << content.error();
  EXPECT_EQ(content->variant, 1U);
  EXPECT_EQ(content->members, parsed("[1, 2]"));
  content = read_tagged(parsed(R"({"b": 1, "kind": "pair", "a": 2})"), kNode);
  ASSERT_TRUE(content.has_value()) << content.error();
  EXPECT_EQ(content->variant, 0U);
  EXPECT_EQ(content->members, parsed(R"({"a": 2, "b": 1})"));
}

TEST(JsonTaggedUnion, RefusalsNameTheTagFirst) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The tag is judged before anything else, so "Pair" is refused although "aaa" sorts ahead of it.
  // Lengths count only what follows the tag: ["pair"] leaves 0 elements, and the long row leaves 5
  // for 4 fields.
  const Case cases[] = {
      {R"({"id": "a"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind": 3, "id": "a"})", "invalid type: integer `3`, expected variant identifier"},
      {R"([null, "a"])", "invalid type: null, expected variant identifier"},
      {R"({"aaa": 1, "kind": "Pair"})", "unknown variant `Pair`, expected `pair` or `solo`"},
      {R"("pair")", "invalid type: string \"pair\", expected internally tagged enum Node"},
      {"null", "invalid type: null, expected internally tagged enum Node"},
      {R"(["pair"])", "invalid length 0, expected struct variant Node::Pair with 4 elements"},
      {R"(["pair", "a", false, "linear", "authored", 1])", "invalid length 5, expected fewer elements in array"},
      {R"({"kind": "pair", "id": "a", "kind2": 1})",
       "unknown field `kind2`, expected one of `id`, `bypass`, `curve`, `ordering`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_node(c.text), c.message);
  }
}

TEST(JsonTaggedUnion, EmptyMapIsUnitOnlyWhereTheEnumerationSaysSo) {
  struct Case {
    std::string_view text;
    std::string_view message;  // "" when it reads
  };
  // Even where an empty map is accepted as the payload, a map with contents is not. A bare {} in
  // place of the enumeration still fails, because it has no key to name a variant.
  const Case cases[] = {
      {R"(["pair", "a", false, {"equal_power": {}}])", ""},
      {R"(["pair", "a", false, {"equal_power": null}])", ""},
      {R"(["pair", "a", false, {"equal_power": 1}])", "invalid type: integer `1`, expected unit"},
      {R"(["pair", "a", false, {"equal_power": {"x": null}}])", "invalid type: map, expected unit"},
      {R"(["pair", "a", false, {"Equal_power": {}}])", "unknown variant `Equal_power`, expected `linear` or `equal_power`"},
      {R"(["pair", "a", false, {}])", "invalid value: map, expected map with a single key"},
      {R"(["pair", "a", false, "linear", {"staged": null}])", ""},
      {R"(["pair", "a", false, "linear", {"staged": {}}])", "invalid type: map, expected unit"},
      {R"(["pair", "a", false, "linear", null])", "invalid type: null, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_node(c.text), c.message);
  }
}

}  // namespace
}  // namespace kivo::base::json_tagged_test
