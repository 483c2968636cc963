// What the bridge reads from a page's call before it dispatches it: the script message's name and
// argument, and the argument of a call posted over the app scheme.
#include "platform/page_call_message.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::platform::page_call_message_test {

namespace json = base::json;
using shell::kMalformedCall;

// One script message as raw JSON text, with the name and argument expected from it.
struct MessageCase {
  const char* name;
  std::string message;
  std::optional<std::pair<std::string, json::Value>> want;  // none: refused as malformed
};

TEST(PageCallMessageTest, ReadsTheNameAndArgumentOfAScriptMessage) {
  // An absent payload and a null one both become an empty object, while any other type passes
  // through unchanged. Refusals cover more than broken syntax: a repeated key is malformed at the
  // top level and inside the payload alike, and so is a second value after the object.
  const std::vector<MessageCase> cases = {
      {"name and argument", R"({"cmd":"set_volume","payload":{"value":0.5}})",
       std::pair{"set_volume", json::Value{{"value", 0.5}}}},
      {"no argument is an empty object", R"({"cmd":"get_status"})", std::pair{"get_status", json::Value::object()}},
      {"a null argument is an empty object", R"({"cmd":"get_status","payload":null})",
       std::pair{"get_status", json::Value::object()}},
      {"an argument of another type is kept", R"({"payload":[1,"a"],"cmd":"x"})",
       std::pair{"x", json::Value::array({1, "a"})}},
      {"other members are ignored", R"({"cmd":"x","extra":true})", std::pair{"x", json::Value::object()}},
      {"a name that is not a text", R"({"cmd":7})", std::nullopt},
      {"no name", R"({"payload":{}})", std::nullopt},
      {"not an object", R"(["get_status"])", std::nullopt},
      {"the JSON form of a posted null", "null", std::nullopt},
      {"a repeated name", R"({"cmd":"a","cmd":"b"})", std::nullopt},
      {"a repeated key inside the argument", R"({"cmd":"a","payload":{"k":1,"k":2}})", std::nullopt},
      {"text after the object", R"({"cmd":"a"} {})", std::nullopt},
      {"not JSON", "get_status", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = shell::read_page_call_message(c.message);
    // This has to be an ASSERT: the branches below dereference whichever side is present, and a
    // mismatch would read an empty optional.
    ASSERT_EQ(read.has_value(), c.want.has_value());
    if (read) {
      EXPECT_EQ(read->name, c.want->first);
      EXPECT_EQ(read->payload, c.want->second);
    } else {
      EXPECT_EQ(read.error().text(), kMalformedCall);
    }
  }
}

// One posted body with its headers, kept as a list of name and value pairs in the order and case
// they were sent.
struct RawCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<json::Value> want;  // none: refused as malformed
};

// The content type alone decides how a body is read: a single "{" is malformed as application/json
// but a valid one-byte payload as application/octet-stream. The header's name matches in any case
// and parameters after the type are ignored, yet the type itself is case-sensitive, so
// Application/JSON yields bytes.
TEST(PageCallMessageTest, ReadsARawBodyAsJsonOnlyUnderAJsonContentType) {
  // Takes a view with its own length, so that a zero byte inside the text is kept; the last row
  // passes 3 for a, zero, b, where a plain C string would stop after the a.
  const auto bytes = [](std::string_view text) { return json::Value::binary({text.begin(), text.end()}); };
  const std::vector<RawCase> cases = {
      {"JSON body", {{"Content-Type", "application/json"}}, R"({"rid":3})", json::Value{{"rid", 3}}},
      {"header name in any case, parameters after the type",
       {{"X-Name", "a"}, {"content-TYPE", "application/json; charset=utf-8"}},
       "[1]",
       json::Value::array({1})},
      {"a null body is an empty object", {{"Content-Type", "application/json"}}, "null", json::Value::object()},
      {"a malformed JSON body", {{"Content-Type", "application/json"}}, "{", std::nullopt},
      {"a repeated key in a JSON body", {{"Content-Type", "application/json"}}, R"({"a":1,"a":2})", std::nullopt},
      {"other content types are bytes", {{"Content-Type", "application/octet-stream"}}, "{", bytes("{")},
      {"the type's value is matched as sent", {{"Content-Type", "Application/JSON"}}, "{}", bytes("{}")},
      {"no headers: bytes, zeros kept", {}, std::string("a\0b", 3), bytes(std::string_view("a\0b", 3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = shell::read_raw_call_payload(c.headers, c.body);
    ASSERT_EQ(read.has_value(), c.want.has_value());
    if (read) {
      EXPECT_EQ(*read, *c.want);
    } else {
      // A refused body gives the same error text as a refused script message, so callers can treat
      // both routes alike.
      EXPECT_EQ(read.error().text(), kMalformedCall);
    }
  }
}

}  // namespace kivo::platform::page_call_message_test
