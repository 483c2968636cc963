// The command bridge with the real embedded page in the context's "main" window, on the test
// display: shell operations behind the page permissions, the command handler, replies from other
// threads, events, channels, and calls of a page from another origin.
#include "app/shell/bridge/page_bridge.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/context/window_schemes.h"
#include "app/base/logging/launch_mode.h"
#include "kivo-base/named_thread.h"
#include "platform/shell.h"

namespace kivo::app::page_bridge_test {

namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace webview = platform::webview;
using context::testing::pump_until;

// A page of another origin that posts a call of its own to the application's message handler.
constexpr std::string_view kForgingPage = R"(<!doctype html><title>forging</title><script>
  window.webkit.messageHandlers.kivo.postMessage(JSON.stringify({cmd: "record_call", payload: {}}))
    .then(() => { document.title = "answered"; }, (e) => { document.title = "refused: " + e.message; });
</script>)";

// Each test gets its own app, with the bridge and the handle method installed in SetUp, but opens
// the window itself so that it can change the window's options first. The app's callbacks fill
// loaded_ and handled_, and tests wait for what they need through pump_until.
class PageBridgeTest : public ::testing::Test {
 protected:
  // Runs once for the suite and keeps the outcome in a static, which SetUp reads before every
  // test.
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // The process id separates test processes running side by side, and the counter separates
    // tests within one: process 4242 uses kivo-page-bridge-4242-0, then kivo-page-bridge-4242-1.
    root_ = fs::temp_directory_path() / fmt::format("kivo-page-bridge-{}-{}", ::getpid(), counter_++);
    fs::remove_all(root_);
    shell::AppBuilder builder;
    install_page_bridge(builder, context_);
    builder.invoke_handler([this](shell::Invocation&& call) { return handle(std::move(call)); });
    builder.on_page_load([this](shell::App&, const shell::PageLoad& load) {
      // Only the finished phase is recorded, so a non-empty loaded_ means that a page has loaded,
      // not just begun to.
      if (load.phase == shell::PageLoadPhase::kFinished) loaded_.push_back(load.url);
    });
    auto app = std::move(builder).build();
    ASSERT_TRUE(app) << app.error().text();
    app_ = std::move(*app);
  }

  void TearDown() override {
    // The worker goes before the app because its thread holds the reply to one of the app's calls.
    // After a skipped SetUp there is no app and root_ is empty, hence the check before the folder
    // is removed.
    worker_ = {};
    app_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The test's stand-in for the dispatcher.
  bool handle(shell::Invocation&& call) {
    handled_.push_back(call.name);
    if (call.name == "echo_later") {
      // Answered from another thread, as a task command would.
      auto thread = base::NamedThread::start("bridge-test-reply", 0, [call = std::move(call)] {
        // The call was moved into the closure, so its payload and reply live as long as the thread
        // needs them, after handle has returned.
        call.reply.resolve(base::json::Value{{"echo", call.payload}});
      });
      EXPECT_TRUE(thread);
      worker_ = std::move(*thread);
      return true;
    }
    if (call.name == "stream_three") {
      auto channel = shell::Channel::from_argument(call.window, call.payload["onEvent"]);
      // Without a usable channel argument the call is rejected, so the page's promise settles
      // instead of staying pending.
      if (!channel) {
        call.reply.reject("no channel");
        return true;
      }
      // Sends 0, 10 and 20 and ends the channel before the command itself is answered.
      for (int i = 0; i < 3; ++i) channel->send(i * 10);
      channel->end();
      call.reply.resolve(nullptr);
      return true;
    }
    if (call.name == "fail_structured") {
      // Rejects with an object rather than a string, so the page's catch receives the code and
      // message as fields.
      call.reply.reject(base::json::Value{{"code", "AUDIO_ROUTE_BUSY"}, {"message", "busy"}});
      return true;
    }
    if (call.name == "record_call") {
      call.reply.resolve(true);
      return true;
    }
    return false;
  }

  // Opens the context's own "main" window, or one from the given options, which are moved from and
  // cannot be used again by the caller.
  void open_main_window(webview::WindowOptions* custom = nullptr) {
    base::Result<webview::Window*> window = base::fail("not opened");
    if (custom) {
      window = app_->open_window(std::move(*custom), {}, std::string(context::kAppOrigin));
    } else {
      window = open_context_window(*app_, context_, {.label = "main", .app_data_dir = root_ / "app-data",
                                                     .user_data_dir = root_ / "webview", .software_rendering = false});
    }
    ASSERT_TRUE(window) << window.error().text();
    window_ = *window;
    window_->show();
    // Works for the first page of a test only, because loaded_ is not cleared afterwards; a test
    // that navigates further has to wait on something else, such as the window's current URL.
    ASSERT_TRUE(pump_until([this] { return !loaded_.empty(); })) << "the page did not load";
  }

  // The body may use await and return, and its value comes back as JSON text: a returned string
  // keeps its quotes, so "object" is compared as "\"object\"". A script that fails is recorded as
  // a test failure and gives an empty string.
  std::string script(std::string body) {
    auto result = context::testing::run_script(*window_, std::move(body));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    return result.value_or("");
  }

  static inline bool has_display_ = false;
  static inline int counter_ = 0;
  // Declared before app_, so it is still there while the app that was built with it is destroyed.
  const context::ApplicationContext context_ = context::build_application_context();
  fs::path root_;
  std::unique_ptr<shell::App> app_;
  webview::Window* window_ = nullptr;
  std::vector<std::string> loaded_;
  std::vector<std::string> handled_;
  base::NamedThread worker_;
};

TEST_F(PageBridgeTest, CommandsResolveAndRejectWithTheNativeValues) {
  open_main_window();
  // The outcome helper turns a rejection into a value, so one refused call does not end the script
  // and all four answers come back together. The text sent to echo_later contains U+2028, a line
  // separator that older JavaScript did not accept inside string literals, so it must survive the
  // trip both ways.
  const std::string result = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const outcome = async (promise) => {
      try { return {ok: await promise}; } catch (e) { return {error: typeof e === "string" ? e : e}; }
    };
    return [
      await outcome(bridge.invoke("plugin:app|version")),
      await outcome(bridge.invoke("no_such_command", {})),
      await outcome(bridge.invoke("echo_later", {n: 1, text: "a\u2028b"})),
      await outcome(bridge.invoke("fail_structured")),
    ];)");
  // Compared as values: the order of an object's keys is not part of the answer.
  const auto got = base::json::parse(result);
  ASSERT_TRUE(got.has_value()) << result;
  EXPECT_EQ(*got, base::json::Value::parse(R"json([{"ok":"1.4.0"},{"error":"Command no_such_command not found"},
      {"ok":{"echo":{"n":1,"text":"a\u2028b"}}},{"error":{"code":"AUDIO_ROUTE_BUSY","message":"busy"}}])json"));
}

TEST_F(PageBridgeTest, ResourceHandlesCloseOnce) {
  open_main_window();
  const std::uint32_t rid = app_->add_resource(std::make_shared<int>(7));
  // This text goes through fmt, so doubled braces become single ones and the one plain pair takes
  // the id: with id 3 the page runs Resource(3).
  const std::string result = script(fmt::format(R"(
    const resource = new window.__KIVO_BRIDGE__.Resource({});
    const first = await resource.close();
    let second = null;
    try {{ await resource.close(); }} catch (e) {{ second = e; }}
    return [first, second];)",
                                                rid));
  EXPECT_EQ(result, fmt::format(R"([null,"resource id {} is invalid"])", rid));
  // The lookup shows that the app's own entry is gone, not just that the page was told so.
  EXPECT_EQ(app_->resource(rid), nullptr);
}

TEST_F(PageBridgeTest, WindowSizeIsReadableButNotSettable) {
  open_main_window();
  // The first call is allowed and the other two must be refused; each refusal is caught on its own
  // so that the next call still runs.
  const std::string result = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const size = await bridge.invoke("plugin:window|inner_size", {label: "main"});
    let refused = null;
    try { await bridge.invoke("plugin:window|set_size", {label: "main", value: {width: 200, height: 200}}); }
    catch (e) { refused = e; }
    let shortcut = null;
    try { await bridge.invoke("plugin:global-shortcut|register", {shortcut: "Ctrl+K"}); } catch (e) { shortcut = e; }
    return [[size.width, size.height], refused, shortcut];)");
  EXPECT_EQ(result, R"json([[980,740],)json"
                    R"json("plugin:window|set_size not allowed on window \"main\": the command is not in the window's permissions",)json"
                    R"json("plugin:global-shortcut|register not allowed on window \"main\": the command is not in the window's permissions"])json");
  // Asks the window itself: had set_size taken effect before the refusal, this would be 200 by
  // 200.
  EXPECT_EQ(window_->inner_size(), (webview::InnerSize{980, 740}));
}

TEST_F(PageBridgeTest, OpenerRefusesLinksOutsideItsScope) {
  open_main_window();
  // Tries a file URL, a script URL and a bare path without a scheme. A link that got through would
  // put "opened" in the list and fail the comparison.
  const std::string result = script(R"js(
    const refusal = async (url) => {
      try { await window.__KIVO_BRIDGE__.invoke("plugin:opener|open_url", {url}); return "opened"; }
      catch (e) { return e; }
    };
    return [await refusal("file:///etc/passwd"), await refusal("javascript:alert(1)"), await refusal("/etc/passwd")];)js");
  EXPECT_EQ(result, R"json(["Not allowed to open url file:///etc/passwd","Not allowed to open url javascript:alert(1)",)json"
                    R"json("Not allowed to open url /etc/passwd"])json");
}

TEST_F(PageBridgeTest, NativeEventsReachListenersUntilReleased) {
  open_main_window();
  // The front end's listenEvent, step by step.
  script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.received = [];
    const handler = bridge.transformCallback((e) => window.received.push([e.event, e.payload]));
    const eventId = await bridge.invoke("plugin:event|listen", {event: "status-changed", target: {kind: "Any"}, handler});
    window.release = async () => {
      bridge.unregisterListener("status-changed", eventId);
      await bridge.invoke("plugin:event|unlisten", {event: "status-changed", eventId});
    };
    return null;)");
  // Sent first and under another name: if listeners were not told apart by event name, this entry
  // would head the received list.
  app_->emit("other-event", base::json::Value{{"n", 0}});
  // The payload holds a closing script tag, U+2028 and quotes, characters that would break the
  // script carrying the event if they were pasted in unescaped.
  app_->emit("status-changed", base::json::Value{{"text", "</script>\u2028\"quoted\""}});
  std::string received;
  // Delivery is not immediate, so the page is asked again until its list is no longer empty;
  // received keeps the last answer for the check below.
  ASSERT_TRUE(pump_until([&] { return (received = script("return window.received;")) != "[]"; },
                         std::chrono::seconds(10)));
  // Escapes are not processed in a raw literal, so U+2028 stands in an ordinary literal between
  // two raw ones. The JSON text escapes the quotes but carries the separator as it is.
  EXPECT_EQ(received, R"json([["status-changed",{"text":"</script>)json" "\u2028" R"json(\"quoted\""}]])json");

  script("await window.release(); return null;");
  app_->emit("status-changed", base::json::Value{{"n", 2}});
  // A round trip through the page after the emission: its evaluation has run by then.
  script("await window.__KIVO_BRIDGE__.invoke(\"plugin:app|version\"); return null;");
  // The condition is never met, so this pumps for the full 200 ms and gives a late delivery time
  // to show up before the count is taken.
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(script("return window.received.length;"), "1");
}

TEST_F(PageBridgeTest, ChannelMessagesArriveInOrderAndTheChannelCloses) {
  open_main_window();
  // The script waits for the third message as well as for the command's answer, so the result does
  // not depend on which of them reaches the page first.
  const std::string result = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const messages = [];
    let closed;
    const done = new Promise((resolve) => { closed = resolve; });
    const channel = new bridge.Channel((m) => { messages.push(m); if (messages.length === 3) closed(); });
    await bridge.invoke("stream_three", {onEvent: channel});
    await done;
    return messages;)");
  EXPECT_EQ(result, "[0,10,20]");
}

TEST_F(PageBridgeTest, APageOfAnotherOriginCannotCall) {
  auto options = context::window_options(context_, "main", root_ / "app-data", root_ / "webview", false);
  ASSERT_TRUE(options);
  // The other origin is allowed as a place to navigate to, so the forging page really loads and
  // the refusal has to come from the bridge.
  options->allowed_origins.push_back("kivo-elsewhere://localhost");
  // The handler ignores the requested path: any address of this scheme gives the forging page.
  options->schemes.push_back({"kivo-elsewhere", [](std::string_view) -> base::Result<webview::SchemeResponse> {
                                webview::SchemeResponse response;
                                response.media_type = "text/html";
                                response.body = std::string(kForgingPage);
                                return response;
                              }});
  open_main_window(&*options);
  // Shows the bridge present on the application's page first, which gives the "undefined" found
  // after the navigation its meaning.
  EXPECT_EQ(script("return typeof window.__KIVO_BRIDGE__;"), "\"object\"");
  script(R"(location.href = "kivo-elsewhere://localhost/forge.html"; return null;)");
  std::string title;
  // The URL is checked before the title, so the title is read only once the new page is current.
  // If the call were answered, the title would be "answered", and the wait would run out and print
  // it.
  ASSERT_TRUE(pump_until([&] {
    return window_->current_url().starts_with("kivo-elsewhere:") &&
           (title = script("return document.title;")).starts_with("\"refused");
  }, std::chrono::seconds(10)))
      << title;
  EXPECT_EQ(title, "\"refused: calls are accepted from the application's own page only\"");
  // The bridge script is not injected there either.
  EXPECT_EQ(script("return typeof window.__KIVO_BRIDGE__;"), "\"undefined\"");
  // The application's own page reports its start; the forging page's call never arrives.
  EXPECT_EQ(std::ranges::count(handled_, std::string("record_call")), 0);
}

// Needs no window or display, so it stands outside the fixture.
TEST(RelaunchEnvironmentTest, TakesTheRenderingVariablesFromTheLockedCopy) {
  set_rendering_variable(kDmabufVariable, "1");
  set_rendering_variable(kRecoveryVariable, std::nullopt);
  const auto environment = relaunch_environment();
  // The prefixes end in "=", so a variable whose name merely begins the same way is not counted.
  const auto count = [&](std::string_view prefix) {
    return std::ranges::count_if(environment, [&](const std::string& e) { return e.starts_with(prefix); });
  };
  // Exactly one entry: a value set here must replace one the process already had, not stand beside
  // it. The variable set to nullopt must be absent altogether, and PATH shows that the rest of the
  // environment is carried over.
  EXPECT_EQ(count("WEBKIT_DISABLE_DMABUF_RENDERER="), 1);
  EXPECT_NE(std::ranges::find(environment, "WEBKIT_DISABLE_DMABUF_RENDERER=1"), environment.end());
  EXPECT_EQ(count("KIVO_WEBVIEW2_SOFTWARE_RENDERING="), 0);
  EXPECT_GT(count("PATH="), 0);
}

TEST_F(PageBridgeTest, AnotherWindowLabelGetsNoShellOperations) {
  open_main_window();
  // No window with this label is open; the call is built by hand and given straight to the app.
  // The same command succeeds from "main" in the first test, so the label alone accounts for the
  // refusal.
  const shell::InvocationWindow settings{app_.get(), "settings"};
  // Stays empty until the reply callback runs, which tells a call not yet answered from one that
  // was refused.
  std::optional<std::pair<bool, std::string>> answer;
  shell::Invocation call;
  call.name = "plugin:app|version";
  call.payload = base::json::Value::object();
  call.window = settings;
  call.reply = shell::InvokeReply([&](bool ok, std::string json) { answer.emplace(ok, std::move(json)); });
  app_->invoke(std::move(call));
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(answer->first);
  EXPECT_EQ(answer->second,
            R"json("plugin:app|version not allowed on window \"settings\": the command is not in the window's permissions")json");
}

}  // namespace kivo::app::page_bridge_test
