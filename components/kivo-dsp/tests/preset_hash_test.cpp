/*
 * Checks the canonical byte encoding of JSON values and the preset hashes taken over it. Values
 * are parsed from text, encoded or hashed, and compared with expected bytes, a fixed digest or the
 * hash of an equivalent value. The later tests put different strings into a document's
 * content_hash and run the validator, so making a hash and checking one are held to the same rule.
 * The stored hash must stay out of its own computation, or storing it would change the result.
 */
#include "kivo-dsp/preset_hash.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kivo-dsp/preset_validation.h"
#include "support/preset_fixture.h"

namespace kivo::dsp::preset_hash_test {
namespace {

using base::json::Value;

// EXPECT is used because a fatal ASSERT needs a function that returns void. On bad JSON the test
// is marked failed and goes on with a default Value.
Value parsed(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(Value());
}

std::string encoded(const Value& value) {
  std::string buffer;
  EXPECT_TRUE(encode_semantic_value(value, buffer).has_value());
  return buffer;
}

std::string hash_of(std::string_view text) { return preset_semantic_hash(parsed(text)).value_or("failed"); }

TEST(SemanticEncoding, WritesTagsCountsAndBigEndianBodies) {
  using namespace std::string_literals;
  // Counts and lengths take eight bytes, highest first, so a count of 2 is seven zero bytes
  // followed by \x02. The "\x01" escapes stand in literals of their own because "\x01a" would be
  // read as the single byte 0x1A.
  const std::string zero8(8, '\0');
  EXPECT_EQ(encoded(parsed(R"({"b":"x","a":[1,true]})")),
            "o"s + zero8.substr(1) + "\x02" + "s" + zero8.substr(1) + "\x01" + "a" + "a" + zero8.substr(1) + "\x02" +
                "d\x3F\xF0" + std::string(6, '\0') + "t" + "s" + zero8.substr(1) + "\x01" + "b" + "s" +
                zero8.substr(1) + "\x01" + "x");
  // 9 bytes for the object head, 10 for key a, 9 for the array head, 9 for the number, 1 for true,
  // 10 for key b and 10 for "x" make 58.
  EXPECT_EQ(encoded(parsed(R"({"b":"x","a":[1,true]})")).size(), 58u);
  EXPECT_EQ(encoded(Value::object()), "o" + zero8);
  EXPECT_EQ(encoded(Value::array()), "a" + zero8);
  EXPECT_EQ(encoded(parsed("[null,false]")), "a" + zero8.substr(1) + "\x02" + "nf");
  // "ab" is a prefix of "abc" and comes first.
  const std::string keys = encoded(parsed(R"({"abc":1,"ab":2})"));
  EXPECT_LT(keys.find("ab"), keys.find("abc", keys.find("ab") + 2));
  // Skips the object tag and its eight count bytes, then takes 1 + 8 + 2 bytes, the complete first
  // key.
  EXPECT_EQ(keys.substr(9, 11), "s" + zero8.substr(1) + "\x02" + "ab");
}

TEST(SemanticHash, DependsOnTheValueOnly) {
  EXPECT_EQ(hash_of("null"), "5b4cd38441841df4cf2a29e07a9fda762e04cc1b2495ac71a40fc9f512688934");
  // 1, 1.0 and 1e0 encode as the same double, and keys are sorted, so spelling and member order
  // drop out. The string "1" has another tag, and -0.0 differs from 0 in its sign bit.
  const std::string one = hash_of(R"({"a":1,"b":[true]})");
  EXPECT_EQ(hash_of(R"({ "b" : [ true ], "a" : 1.0 })"), one);
  EXPECT_EQ(hash_of(R"({"b":[true],"a":1e0})"), one);
  EXPECT_NE(hash_of(R"({"a":"1","b":[true]})"), one);
  EXPECT_NE(hash_of("-0.0"), hash_of("0"));
}

TEST(SemanticHash, RefusesNumbersThatAreNotFinite) {
  // Built in code because JSON text cannot express infinity.
  auto hash = preset_semantic_hash(Value::array({1.0, std::numeric_limits<double>::infinity()}));
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error(),
            (PresetValidationError{PresetErrorKind::Invalid, "semantic hash contains a non-finite number"}));
}

TEST(PresetContentHashV1, IgnoresTheStoredHash) {
  DspPresetDocumentV1 document = testing::valid_preset();
  const std::string hash = preset_content_hash_v1(document).value();
  document.content_hash = hash;
  EXPECT_EQ(preset_content_hash_v1(document).value(), hash);
  document.content_hash = std::string(64, '0');
  EXPECT_EQ(preset_content_hash_v1(document).value(), hash);
  EXPECT_EQ(preset_semantic_hash(document.to_value()).value(), hash);
}

TEST(PresetContentHashV1, CheckAcceptsOnlyTheDocumentsHash) {
  DspPresetDocumentV1 with_provenance = testing::valid_preset();
  with_provenance.public_provenance = DspPresetPublicProvenance{"maker", "", std::nullopt, std::nullopt};
  const std::string null_form = preset_content_hash_v1_with_null_provenance(with_provenance).value();
  const std::string normal = preset_content_hash_v1(with_provenance).value();
  // If the two hashes were equal, the null_form row below would only repeat the normal row.
  ASSERT_NE(null_form, normal);

  Value other_form = with_provenance.to_value();
  // An empty string is neither an absent member nor a null one, so this hash matches neither
  // accepted form.
  other_form["public_provenance"]["forked_from"] = "";
  const std::string other = preset_semantic_hash(other_form).value();
  std::string upper = normal;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });

  struct Case {
    std::string name;
    std::optional<std::string> hash;
    std::optional<PresetErrorKind> kind;  // none when the document passes
    std::string message;
  };
  const Case cases[] = {
      {"no hash", std::nullopt, std::nullopt, ""},
      {"normal hash", normal, std::nullopt, ""},
      {"hash made with null provenance members", null_form, std::nullopt, ""},
      {"hash of another value", other, PresetErrorKind::HashMismatch, "content hash does not match"},
      {"uppercase form of the right hash", upper, PresetErrorKind::Invalid,
       "content hash must be 64 lowercase hexadecimal characters"},
      {"63 characters", normal.substr(1), PresetErrorKind::Invalid,
       "content hash must be 64 lowercase hexadecimal characters"},
      {"65 characters", normal + "0", PresetErrorKind::Invalid,
       "content hash must be 64 lowercase hexadecimal characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DspPresetDocumentV1 document = with_provenance;
    document.content_hash = c.hash;
    auto valid = validate_dsp_preset_v1(document);
    if (!c.kind) {
      EXPECT_TRUE(valid.has_value()) << valid.error().message;
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error(), (PresetValidationError{*c.kind, c.message}));
    }
  }

  // Without provenance the null-provenance form equals the normal one: a mismatch is final.
  DspPresetDocumentV1 plain = testing::valid_preset();
  plain.content_hash = null_form;
  EXPECT_EQ(validate_dsp_preset_v1(plain).error(), content_hash_mismatch_error());
}

}  // namespace
}  // namespace kivo::dsp::preset_hash_test
