#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/json.h"

namespace kivo::base::json_duplicate_rule_test {
using namespace json;
namespace {

// Refused at the top and in "rec", last wins under "free", the object nulled under "soft".
DuplicateAction rule(std::span<const std::string> place) {
  if (place.empty() || place.back() == "rec") return DuplicateAction::kRefuse;
  if (place.front() == "soft") return DuplicateAction::kReplaceByNull;
  return DuplicateAction::kLastWins;
}

TEST(JsonParse, DuplicateKeysRuledByPlace) {
  const ReadOptions options{DuplicateKeys::kByPlace, rule};
  struct Case {
    const char* text;
    const char* want;  // the value written compactly, or the error text
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"x":[{"rec":{"k":1,"k":2}}]})", "duplicate field `k` at line 1 column 23"},
      {R"({"free":{"k":1,"k":2,"o":{"j":1,"j":3}}})", R"({"free":{"k":2,"o":{"j":3}}})"},
      {R"({"soft":{"k":1,"in":{"j":1},"k":2}})", R"({"soft":null})"},
      {R"({"soft":{"in":{"j":1,"j":2},"k":1}})", R"({"soft":{"in":null,"k":1}})"},
      {R"({"list":[{"a":1,"a":2}],"soft":[{"a":1}]})", R"({"list":[{"a":2}],"soft":[{"a":1}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text, options);
    EXPECT_EQ(value ? value->dump() : value.error().text(), c.want);
  }
}

}  // namespace
}  // namespace kivo::base::json_duplicate_rule_test
