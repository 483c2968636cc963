// The parameter value safety check: bounds on numbers, texts, arrays, objects and keys, the exact
// messages, and that nested faults carry the caller's label.

#include "kivo-dsp/param_check.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kivo-base/json.h"

namespace kivo::dsp::param_check_test {
namespace {

using base::json::Value;

// The elements run from 0 to count - 1, far inside the numeric bound, so only the array's size can
// cause a refusal.
Value numbers(std::size_t count) {
  Value array = Value::array();
  for (std::size_t i = 0; i < count; ++i) array.push_back(i);
  return array;
}

// Keys k0, k1 and so on are distinct and use accepted characters, so the object really holds count
// entries and only its size can breach a limit.
Value entries(std::size_t count) {
  Value object = Value::object();
  for (std::size_t i = 0; i < count; ++i) object["k" + std::to_string(i)] = i;
  return object;
}

struct Case {
  const char* name;
  Value value;
  std::string want_error;  // empty: accepted
};

TEST(ParamCheckTest, AcceptsPlainValuesAndRefusesEachBreachWithItsMessage) {
  // The first three messages open with the label given to the check, here "effect params". The two
  // key messages below carry no label and read the same for any caller.
  const std::string kBounded = "effect params is not a bounded finite number";
  const std::string kPath = "effect params contains a path or URL";
  const std::string kText = "effect params must contain 0 to 128 visible characters";
  const std::string kKeyText = "parameter key must contain 1 to 64 visible characters";
  const std::string kKeyChars = "parameter key contains unsupported characters";
  // Limits are tested on both sides: 1000000 passes and 1000000.5 fails, 64 elements pass and 65
  // fail. A key with a tab gets the visible-characters message although a tab is no identifier
  // character either, so length and visibility are judged before the character set. A slash is
  // fine inside a key, while a text value that starts with one is refused.
  const Case cases[] = {
      {"null", Value(nullptr), ""},
      {"boolean", Value(true), ""},
      {"upper bound", Value(1000000), ""},
      {"lower bound", Value(-1000000), ""},
      {"unsigned bound", Value(std::uint64_t{1000000}), ""},
      {"just above", Value(1000000.5), kBounded},
      {"huge", Value(1e300), kBounded},
      {"huge unsigned", Value(std::uint64_t{1} << 40), kBounded},
      {"huge negative", Value(std::int64_t{-2000000}), kBounded},
      {"nan", Value(std::numeric_limits<double>::quiet_NaN()), kBounded},
      {"infinity", Value(-std::numeric_limits<double>::infinity()), kBounded},
      {"preset name", Value("hall"), ""},
      {"drive letter", Value("C:\\x"), ""},
      {"non-ascii text", Value("Größe"), ""},
      {"leading slash", Value("/etc/passwd"), kPath},
      {"unc path", Value("\\\\server\\share"), kPath},
      {"parent dir", Value("ir/../secret"), kPath},
      {"parent dir backslash", Value("ir\\..\\secret"), kPath},
      {"url", Value("see https://example.com"), kPath},
      {"128 characters", Value(std::string(128, 'a')), ""},
      {"128 umlauts", Value(std::string(64, 'a') + [] {
         std::string s;
         // Each umlaut takes two bytes, so the text is 64 + 64 = 128 characters in 192 bytes. Its
         // acceptance shows that the limit counts characters; a byte count would refuse it.
         for (int i = 0; i < 64; ++i) s += "\xC3\xA4";
         return s;
       }()),
       ""},
      {"129 characters", Value(std::string(129, 'a')), kText},
      {"tab", Value("a\tb"), kText},
      {"newline", Value("a\nb"), kText},
      {"C1 control", Value("a\xC2\x85"), kText},
      {"array of 64", numbers(64), ""},
      {"array of 65", numbers(65), "effect params contains an oversized array"},
      {"object of 64", entries(64), ""},
      {"object of 65", entries(65), "effect params contains an oversized object"},
      {"identifier keys", Value{{"bell1_hz", 1}, {"voice/1", 2}, {"ns:key", 3}, {"a-b.c", 4}}, ""},
      {"empty key", Value{{"", 1}}, kKeyText},
      {"65 character key", Value{{std::string(65, 'k'), 1}}, kKeyText},
      {"control in key", Value{{"a\tb", 1}}, kKeyText},
      {"blank in key", Value{{"a b", 1}}, kKeyChars},
      {"non-ascii key", Value{{"gr\xC3\xB6\xC3\x9F" "e", 1}}, kKeyChars},
      {"nested path", Value::array({Value{{"ok", 1}}, Value{{"inner", Value::array({"../x"})}}}), kPath},
      {"nested number", Value{{"a", Value{{"b", 2e6}}}}, kBounded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The nested cases get the same label as the flat ones, so a fault three levels down must
    // still be reported under "effect params" and not under an inner key.
    const auto result = validate_param_value(c.value, "effect params");
    if (c.want_error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds success.
      EXPECT_TRUE(result.has_value()) << result.error().message;
    } else {
      // A fatal assertion, because the next lines read error(), which exists only on a failed
      // result. It ends the whole test, so later cases do not run.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.want_error);
      // The kind is the same for each breach; callers can tell them apart only by the message.
      EXPECT_EQ(result.error().kind, PresetErrorKind::InvalidParams);
    }
  }
}

TEST(ParamCheckTest, FirstFailureInKeyOrderIsReported) {
  // "a" sorts before "b": the text fault is found first although the number was added first.
  const Value value{{"b", 1e9}, {"a", "/abs"}};
  // A second label proves that the prefix comes from the argument and is not fixed text. Both
  // entries are faulty, 1e9 being over the bound, so the message also reveals which one was
  // visited first.
  const auto result = validate_param_value(value, "legacy params");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "legacy params contains a path or URL");
}

}  // namespace
}  // namespace kivo::dsp::param_check_test
