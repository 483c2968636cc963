// Page calls without a window: the string literal of pushed data, channel arguments and the
// one-answer rule of replies (answers are posted to the main loop, pumped here by hand).
#include "platform/page_calls.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/webview.h"

namespace kivo::platform::page_calls_test {

using shell::Channel;
using shell::InvocationWindow;
using shell::InvokeReply;

struct LiteralCase {
  const char* name;
  std::string text;
  std::string want;
};

TEST(JsStringLiteralTest, EscapesEverythingThatCouldEndTheLiteral) {
  const std::vector<LiteralCase> cases = {
      {"plain", R"({"a":1})", R"("{\"a\":1}")"},
      {"backslash and quote", R"(a\"b)", R"("a\\\"b")"},
      {"script end tag stays data", "</script>", "\"</script>\""},
      {"control characters", std::string("a\nb\x01", 4), R"("a\u000ab\u0001")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other non-ASCII kept", "Grüße 日本", "\"Grüße 日本\""},
      {"a lone lead byte at the end", std::string("x\xe2\x80", 3), std::string("\"x\xe2\x80\"", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::js_string_literal(c.text), c.want);
  }
}

TEST(ChannelArgumentTest, OnlyChannelTextsNameAChannel) {
  const InvocationWindow window{nullptr, "main"};
  // Zero is a valid callback number, so only an empty optional means "no channel". The prefix is
  // case-sensitive and everything after it must be digits that fit 32 bits: 12345678901 is above
  // 4294967295 and is refused.
  const std::vector<std::pair<base::json::Value, std::optional<std::uint32_t>>> cases = {
      {"__CHANNEL__:12", 12},
      {"__CHANNEL__:0", 0},
      {"__CHANNEL__:", std::nullopt},
      {"__CHANNEL__:1x", std::nullopt},
      {"__CHANNEL__:-1", std::nullopt},
      {"__CHANNEL__:12345678901", std::nullopt},
      {"__channel__:1", std::nullopt},
      {12, std::nullopt},
  };
  for (const auto& [argument, want] : cases) {
    SCOPED_TRACE(argument.dump());
    const auto channel = Channel::from_argument(window, argument);
    ASSERT_EQ(channel.has_value(), want.has_value());
    if (channel) {
      EXPECT_EQ(channel->callback(), *want);
    }
  }
}

struct Delivery {
  bool ok = false;
  std::string json;
};

void pump() {
  // A fixed number of turns, so an answer that never arrives shows up as a wrong delivery count
  // instead of an endless wait.
  for (int i = 0; i < 10; ++i) webview::iterate_main_loop(false);
}

TEST(InvokeReplyTest, AnswersOnceWithTheFirstValue) {
  std::vector<Delivery> delivered;
  {
    InvokeReply reply([&](bool ok, std::string json) { delivered.push_back({ok, std::move(json)}); });
    // Copies share one answer state: resolving through the copy marks the original as answered,
    // and the later reject is dropped.
    const InvokeReply copy = reply;
    EXPECT_FALSE(reply.answered());
    copy.resolve(base::json::Value{{"ok", true}});
    reply.reject("too late");
    EXPECT_TRUE(reply.answered());
  }
  // Both handles are gone by now, so the single delivery also shows that destroying an answered
  // reply adds no rejection.
  pump();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].ok);
  EXPECT_EQ(delivered[0].json, R"({"ok":true})");
}

TEST(InvokeReplyTest, RejectsWithTheValueItself) {
  std::vector<Delivery> delivered;
  InvokeReply text([&](bool ok, std::string json) { delivered.push_back({ok, std::move(json)}); });
  InvokeReply structured([&](bool ok, std::string json) { delivered.push_back({ok, std::move(json)}); });
  // A text is delivered as a JSON string, quotes included, while an object stays an object, so the
  // page can parse either one.
  text.reject("[AUDIO_ROUTE_BUSY] Busy.");
  structured.reject(base::json::Value{{"code", "AUDIO_ROUTE_BUSY"}});
  pump();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_FALSE(delivered[0].ok);
  EXPECT_EQ(delivered[0].json, R"("[AUDIO_ROUTE_BUSY] Busy.")");
  EXPECT_EQ(delivered[1].json, R"({"code":"AUDIO_ROUTE_BUSY"})");
}

TEST(InvokeReplyTest, DroppedUnansweredRejectsSoNoPromiseHangs) {
  // The inner braces destroy the only handle before the loop is pumped; its destruction is what
  // queues the rejection.
  std::vector<Delivery> delivered;
  { InvokeReply reply([&](bool ok, std::string json) { delivered.push_back({ok, std::move(json)}); }); }
  pump();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_FALSE(delivered[0].ok);
  EXPECT_EQ(delivered[0].json, R"("The call ended without an answer.")");
}

}  // namespace kivo::platform::page_calls_test
