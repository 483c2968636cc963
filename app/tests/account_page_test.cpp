// The account sign-in from the real embedded page on the test display, against the local HTTPS
// stand-in of the maker's sign-in service: the hand-off, polls, validation, the stored token, an
// auth link while the sign-in is open and the support bundle.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/account/sign_in/account_states.h"
#include "app/account/sign_in/account_token.h"
#include "app/account/sign_in/deep_link_actions.h"
#include "app/account/sign_in/signin_handoff.h"
#include "app/base/config/settings_file.h"
#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/shell/native_telemetry/native_telemetry.h"
#include "app/shell/application/deep_link_handler.h"
#include "app/shell/application/start_steps.h"
#include "app/tests/command_page_support.h"
#include "app/tests/command_test_support.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/json.h"
#include "platform/picked_files.h"

namespace kivo::app::account_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using base::json::Value;

std::string json_reply(std::string_view body, int status = 200) {
  return fmt::format(R"({{"status":{},"headers":{{"Content-Type":"application/json"}},"body":{}}})", status,
                     Value(std::string(body)).dump());
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test its own page, application and managed states over a directory named after the
// process. A test that needs the server starts it and fills in `endpoints_` first, then calls
// `open`, and only then sends commands, which all go through the page in `window_`.
class AccountPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    root_ = fs::temp_directory_path() / fmt::format("kivo-account-page-{}", ::getpid());
    // Process ids are reused, so an earlier run that ended without TearDown may have left files
    // under this name.
    fs::remove_all(root_);
  }
  void TearDown() override {
    // An empty handler goes in first, since the one a test installed was made from `*app_`, which
    // the next line destroys.
    install_deep_link_handler({});
    app_.reset();
    // Stopped after the application that calls it. The account session belongs to the process and
    // outlives both, so its token is cleared next to keep it out of the following test.
    server_.reset();
    *hold(testing::process_account_session()->token) = std::nullopt;
    fs::remove_all(root_);
  }

  void open() {
    auto page = testing::open_command_page(context_, root_, root_ / "webview", nullptr,
                                           [this](shell::AppBuilder& builder) {
                                             builder.manage(endpoints_);
                                             builder.manage(pending_);
                                             builder.manage(handoffs_);
                                             builder.manage(effects_);
                                             builder.manage(analytics_);
                                           });
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
    // The page collects the payload of each auth-token-received event in window.tokens. It listens
    // before `open` returns, so an event caused by a test's first link is not missed.
    testing::page_script(*window_, R"(
      const bridge = window.__KIVO_BRIDGE__;
      window.tokens = [];
      const tokens = bridge.transformCallback((e) => window.tokens.push(e.payload));
      await bridge.invoke("plugin:event|listen", {event: "auth-token-received", target: {kind: "Any"}, handler: tokens});
      return null;)");
  }

  // Invokes a command from the page and returns an object with either `ok` or `error`, so a
  // rejection is a value a test can inspect. `args` is pasted into the script as JavaScript
  // source: callers may leave keys bare, as in {token: "t"}, but must quote the values themselves.
  Value invoke(std::string_view name, std::string_view args = "{}") {
    const std::string result = testing::page_script(*window_, fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                                                                           name, args));
    // Parsed twice, because the script's result arrives as JSON and is itself a string made by
    // JSON.stringify.
    return testing::json(testing::json(result).get<std::string>());
  }
  // For commands that must succeed: a rejection is recorded as a test failure, and the test
  // carries on with an empty Value.
  Value ok(std::string_view name, std::string_view args = "{}") {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer.at("ok") : Value();
  }
  // Lets the main loop run for a moment.
  static void pause() { context::testing::pump_until([] { return false; }, std::chrono::milliseconds(50)); }
  Value page_tokens() { return testing::json(testing::page_script(*window_, "return window.tokens;")); }

  static inline bool has_display_ = false;
  fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::shared_ptr<AccountEndpoints> endpoints_ = std::make_shared<AccountEndpoints>();
  std::shared_ptr<PendingAuthToken> pending_ = std::make_shared<PendingAuthToken>();
  std::shared_ptr<SignInHandoffState> handoffs_ = std::make_shared<SignInHandoffState>();
  std::shared_ptr<PendingCommunityEffectOpen> effects_ = std::make_shared<PendingCommunityEffectOpen>();
  std::shared_ptr<AnalyticsEndpoints> analytics_ = std::make_shared<AnalyticsEndpoints>();
  std::optional<https_test_support::HttpsDownloadServer> server_;
  std::unique_ptr<shell::App> app_;
  // Taken from the opened page and not owned here; null until `open` has run.
  platform::webview::Window* window_ = nullptr;
};

// Follows one sign-in from registration through the polls, the auth link and the validation to the
// stored token, then checks the file modes, the support bundle and a restore. The steps build on
// each other and use up the server's scripted answers, so their order matters.
TEST_F(AccountPage, ABrowserSignInEndsWithAStoredValidatedToken) {
  const std::string token = "Acct.Token_0123456789-xyz";
  // Each path has its list of answers. The two for the poll path are used in order: pending once
  // the registration has answered, complete for the poll made after the link.
  server_.emplace(root_ / "server",
                  fmt::format(R"({{"/api/desktop-auth/handoff":[{}],"/api/desktop-auth/handoff/poll":[{},{}],)"
                              R"("/api/desktop-auth/validate":[{}]}})",
                              json_reply(R"({"status":"registered","expiresInSeconds":600})"),
                              json_reply(R"({"status":"pending"})"),
                              json_reply(fmt::format(R"({{"status":"complete","token":"{}","completion":"browser"}})", token)),
                              json_reply(R"({"authenticated":true})")));
  endpoints_->signin_origin = "https://web.test";
  endpoints_->client_options = server_->client_options();
  open();

  const Value started = ok("start_signin_handoff");
  EXPECT_EQ(started.at("status"), "active");
  EXPECT_EQ(started.at("matchCode").get<std::string>().size(), 4u);
  EXPECT_EQ(started.at("reused"), false);
  EXPECT_TRUE(started.at("signinOrigin").is_null());
  // The registration runs in the background; polls say so until it has answered.
  Value polled = ok("poll_signin_handoff");
  // Bounded at 200 pauses of 50 ms, about 10 s besides the polls themselves, so a registration
  // that never answers fails the check below and does not hang the test.
  for (int i = 0; i < 200 && polled.at("status") == "registering"; ++i) {
    pause();
    polled = ok("poll_signin_handoff");
  }
  EXPECT_EQ(polled.at("status"), "pending");
  // The server records a POST as JSON text whose `body` is again JSON text, hence the two parses.
  // The first POST is the registration.
  const Value registration = Value::parse(Value::parse(server_->posts().at(0)).at("body").get<std::string>());
  EXPECT_EQ(registration.at("handoffId"), started.at("handoffId"));
  const std::string verifier = registration.at("verifier").get<std::string>();
  // The code shown to the user can be worked out from the verifier, which ties what the page
  // displays to what the service was sent.
  EXPECT_EQ(handoff_match_code(verifier), started.at("matchCode"));

  // A link now is one the user's own sign-in sent: it reaches the page.
  install_application_deep_link_handler(*app_);
  handle_deep_link_url("kivorvc://auth?token=" + token);
  // The event reaches the page only while the main loop runs, so the loop is pumped, for about 5 s
  // at most.
  for (int i = 0; i < 100 && page_tokens().empty(); ++i) pause();
  ASSERT_EQ(page_tokens().size(), 1u);
  EXPECT_EQ(page_tokens()[0], token);

  polled = ok("poll_signin_handoff");
  // The whole object is compared, so a field added to the poll's answer fails here too.
  EXPECT_EQ(polled, testing::json(fmt::format(
                        R"({{"status":"complete","token":"{}","reason":null,"retryAfterMs":null,"completion":"browser"}})",
                        token)));
  // The page completes the sign-in it heard on its own (it validates the token, then clears it as
  // pending), racing this test; where it has not within a few seconds, the test does the same.
  for (int i = 0; i < 100 && !ok("peek_pending_auth_token").is_null(); ++i) pause();
  if (!ok("peek_pending_auth_token").is_null()) {
    EXPECT_EQ(ok("peek_pending_auth_token"), token);
    EXPECT_EQ(ok("validate_auth_token", fmt::format(R"({{token: "{}"}})", token)), true);
    EXPECT_EQ(ok("clear_pending_auth_token", fmt::format(R"({{token: "{}"}})", token)), true);
  }
  EXPECT_TRUE(ok("peek_pending_auth_token").is_null());
  // Whichever side cleared the token, nothing is pending now, and clearing it again answers false.
  EXPECT_EQ(ok("clear_pending_auth_token", fmt::format(R"({{token: "{}"}})", token)), false);
  // The page checks the token it heard as well; every check carries it as the bearer.
  const auto gets = server_->gets();
  // Without this check, the loop below would pass on an empty list.
  ASSERT_FALSE(gets.empty());
  for (const std::string& get : gets) EXPECT_EQ(Value::parse(get).at("headers").at("authorization"), "Bearer " + token);
  EXPECT_EQ(ok("get_auth_token"), token);
  EXPECT_TRUE(ok("get_cached_analytics_identity").is_null());

  // Kept only in the owner-only store.
  const platform::Paths paths = testing::paths_under(root_);
  const fs::path dir = *account_secret_dir(paths);
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits: 0700 on the directory and 0600 on
  // the file leave access to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "auth-token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(config_path(paths)).find(token), std::string::npos);

  // The page's support bundle holds the report and the failure, and no secret.
  const fs::path bundle = root_ / "support.json";
  // Only a path the save dialog handed over is written; a relative or unchosen one is refused.
  for (const std::string& unchosen : {std::string("support.json"), bundle.string()}) {
    SCOPED_TRACE(unchosen);
    const Value refused = invoke("export_support_bundle",
                                 fmt::format(R"({{path: {}, failureCode: "E1", failureKind: "gpu", failureStage: "load"}})",
                                             Value(unchosen).dump()));
    EXPECT_EQ(refused.value("error", Value()), "Failed to save support bundle: choose where to save it in the save dialog.")
        << refused.dump();
  }
  EXPECT_FALSE(fs::exists(bundle));
  // The relative path would have landed in the working directory, so that place is checked as
  // well.
  EXPECT_FALSE(fs::exists("support.json"));
  // Stands in for the save dialog. The same absolute path was refused above, so being recorded as
  // picked for writing is what lets the next call through.
  platform::remember_picked_file(bundle, platform::PickedFor::kWriting);
  EXPECT_TRUE(ok("export_support_bundle", fmt::format(R"({{path: {}, failureCode: "E1", failureKind: "gpu", failureStage: "load"}})",
                                                      Value(bundle.string()).dump()))
                  .is_null());
  const std::string written = read_text(bundle);
  const Value document = Value::parse(written);
  // The count together with the three names shows that the bundle has no other top-level entry.
  EXPECT_EQ(document.size(), 3u);
  EXPECT_TRUE(document.contains("diagnostics") && document.contains("failure") && document.contains("timestamp"));
  const std::string diagnostics = ok("collect_diagnostics").dump();
  // The raw text is searched, not single fields, so a secret is found at whatever depth it sits.
  for (const std::string& secret : {token, verifier}) {
    EXPECT_EQ(written.find(secret), std::string::npos);
    EXPECT_EQ(diagnostics.find(secret), std::string::npos);
  }

  // A new application on the same profile is still signed in.
  *hold(testing::process_account_session()->token) = std::nullopt;
  // Emptying the session in memory imitates a fresh process. The command reads the session and not
  // the file, so it gives null until restore_account_state has loaded the stored token.
  EXPECT_TRUE(ok("get_auth_token").is_null());
  restore_account_state(paths, *testing::process_account_session());
  EXPECT_EQ(ok("get_auth_token"), token);
}

// No sign-in is started here, so the link's token must be dropped: it is neither kept as pending
// nor sent to the page.
TEST_F(AccountPage, AnUnsolicitedAuthLinkNeverReachesThePage) {
  open();
  install_application_deep_link_handler(*app_);
  handle_deep_link_url("kivorvc://auth?token=someone-elses-token");
  // Gives an event sent by mistake time to arrive before its absence is checked.
  pause();
  EXPECT_TRUE(ok("peek_pending_auth_token").is_null());
  EXPECT_EQ(page_tokens(), testing::json("[]"));
  EXPECT_EQ(ok("get_distribution_channel"), "linux_deb");
  // No server is started and `endpoints_` is left as constructed. The command must then report
  // that the check could not be made, which differs from answering that the token is invalid.
  EXPECT_EQ(invoke("validate_auth_token", R"({token: "t"})").at("error"),
            "[AUTH_CHECK_UNAVAILABLE] Kivo couldn't reach the sign-in service. Check your connection and try again.");
}

}  // namespace
}  // namespace kivo::app::account_page_test
