// The Account tab in the real window on the test display, driven as a user would: an account
// signed in before the window opened is shown as signed in, and "Sign Out" forgets the token and,
// in a build without a sign-in service, leaves no sign-in button but the reason; the
// browser sign-in hands its address to a stand-in browser (the desktop's default handler for https
// links in the test's own folders) and completes against the local HTTPS stand-in of the maker's
// site.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/account/sign_in/account_token.h"
#include "app/account/sign_in/signin_handoff.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/tests/https_download_server.h"
#include "app/tests/real_window_driver.h"
#include "kivo-base/json.h"

namespace kivo::app::account_window_test {

namespace fs = std::filesystem;
using base::json::Value;

std::string json_reply(std::string_view body) {
  return fmt::format(R"({{"status":200,"headers":{{"Content-Type":"application/json"}},"body":{}}})",
                     Value(std::string(body)).dump());
}

class AccountWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("kivo-account-window-{}", ::getpid());
    fs::remove_all(root_);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      fs::create_directories(root_ / "home" / name);
      ::setenv(name, (root_ / "home" / name).c_str(), 1);
    }
    install_stand_in_browser();
    has_display_ = context::testing::start_gtk_on_test_display();
    configure_startup_records({&clock_, root_ / "records"});
    begin_startup_state();
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
  }
  void TearDown() override { *hold(testing::process_account_session()->token) = std::nullopt; }

  // A script that appends each address it is handed to a file, registered in the test's own data
  // and config folders as the default handler for https links, where GIO's launch of the default
  // application finds it.
  static void install_stand_in_browser() {
    const fs::path script = root_ / "stand-in-browser";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << browser_log().string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    const fs::path applications = root_ / "home" / "XDG_DATA_HOME" / "applications";
    fs::create_directories(applications);
    std::ofstream(applications / "kivo-stand-in-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(root_ / "home" / "XDG_CONFIG_HOME" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=kivo-stand-in-browser.desktop\n";
  }
  static fs::path browser_log() { return root_ / "browser-opened"; }
  static std::vector<std::string> browser_opened() {
    std::vector<std::string> lines;
    std::ifstream in(browser_log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Opens the settings from the sidebar and shows the Account tab.
  static void open_account_tab(testing::RealWindow& window) {
    ASSERT_TRUE(window.wait_for("!document.querySelector('.app-frame[inert]') && !!document.querySelector('.sidebar')"));
    ASSERT_TRUE(window.click("button", "Settings"));
    const bool tab_shown = window.wait_for(
        "[...document.querySelectorAll('[role=tab]')].some((el) => el.textContent.trim() === 'Account' && "
        "el.getBoundingClientRect().width > 0 && !el.closest('[inert]'))");
    window.screenshot("account-settings-open");
    ASSERT_TRUE(tab_shown) << window.script(
        "return [...document.querySelectorAll('[role=tab]')].map((el) => el.textContent + ':' + "
        "el.getBoundingClientRect().width + ':' + !!el.closest('[inert]')).join(',');");
    ASSERT_TRUE(window.click("tab", "Account"));
    ASSERT_TRUE(window.wait_for("!!document.querySelector('[data-testid=account-tab]')"));
  }
  static bool tab_reads(testing::RealWindow& window, std::string_view text,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return window.wait_for(
        fmt::format("document.querySelector('[data-testid=account-tab]')?.textContent.includes({})", base::json::quote(text)),
        limit);
  }

  static fs::path output_dir() {
    if (const char* dir = std::getenv("KIVO_TEST_OUTPUT_DIR"); dir != nullptr && *dir != '\0') return dir;
    return fs::temp_directory_path() / "kivo-account-window-output";
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
};

TEST_F(AccountWindowTest, SignOutShowsNotSignedInAndForgetsTheToken) {
  const fs::path folder = root_ / "sign-out";
  const platform::Paths paths = testing::paths_under(folder);
  set_authenticated_account("Window.Token-1", paths, *testing::process_account_session());
  ASSERT_TRUE(read_stored_account_token(paths));

  testing::RealWindowOptions options;
  options.root = folder;
  options.output_dir = output_dir();
  options.local_storage = {{"kivo_onboarding_complete", "true"}};
  auto opened = testing::open_real_window(std::move(options));
  ASSERT_TRUE(opened) << opened.error();
  testing::RealWindow& window = **opened;
  open_account_tab(window);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(tab_reads(window, "Kivo account signed in"));
  window.screenshot("account-signed-in");

  ASSERT_TRUE(window.click("button", "Sign Out"));
  EXPECT_TRUE(tab_reads(window, "Not Signed In"));
  EXPECT_TRUE(window.wait_for_call("account_sign_out"));
  window.screenshot("account-signed-out");
  EXPECT_FALSE(get_auth_token(*testing::process_account_session()));
  EXPECT_FALSE(read_stored_account_token(paths));
  // This build names neither the sign-in service nor the maker's site: no sign-in button, and the
  // tab says why.
  EXPECT_EQ(window.script("return document.querySelector('[data-testid=account-tab] button')?.textContent ?? null;"),
            "null");
  EXPECT_TRUE(tab_reads(window, "Sign-in is not set up in this build. Kivo works without an account."));
}

TEST_F(AccountWindowTest, BrowserSignInHandsTheHandoffToTheBrowserAndSignsInWhenThePollCompletes) {
  const fs::path folder = root_ / "browser-sign-in";
  const std::string token = "Window.Token_2-browser";
  https_test_support::HttpsDownloadServer site(
      folder / "site",
      fmt::format(R"({{"/api/desktop-auth/handoff":[{}],"/api/desktop-auth/handoff/poll":[{},{}],)"
                  R"("/api/desktop-auth/validate":[{}]}})",
                  json_reply(R"({"status":"registered","expiresInSeconds":600})"), json_reply(R"({"status":"pending"})"),
                  json_reply(fmt::format(R"({{"status":"complete","token":"{}","completion":"browser"}})", token)),
                  json_reply(R"({"authenticated":true})")));

  testing::RealWindowOptions options;
  options.root = folder;
  options.output_dir = output_dir();
  options.settings.maker_site_origin = "https://web.test";
  options.local_storage = {{"kivo_onboarding_complete", "true"}};
  auto opened = testing::open_real_window(std::move(options));
  ASSERT_TRUE(opened) << opened.error();
  testing::RealWindow& window = **opened;
  // The maker's site of this window is the local stand-in; nothing has asked it anything yet.
  auto& endpoints = window.app->state<AccountEndpoints>();
  endpoints.signin_origin = "https://web.test";
  endpoints.client_options = site.client_options();

  open_account_tab(window);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(tab_reads(window, "Not Signed In"));
  window.screenshot("account-before-browser-sign-in");
  ASSERT_TRUE(window.click("button", "Sign In with Browser"));
  ASSERT_TRUE(context::testing::pump_until([] { return !browser_opened().empty(); }, std::chrono::seconds(20)))
      << "the browser was never asked to open the sign-in page";
  window.screenshot("account-browser-sign-in-waiting");

  // The address carries the id the hand-off was registered with, and nothing of its secret.
  const std::vector<std::string> addresses = browser_opened();
  ASSERT_EQ(addresses.size(), 1u);
  ASSERT_FALSE(site.posts().empty());
  const Value registration = Value::parse(Value::parse(site.posts().at(0)).at("body").get<std::string>());
  const std::string handoff_id = registration.at("handoffId").get<std::string>();
  EXPECT_EQ(handoff_id.size(), 43u);
  EXPECT_EQ(addresses[0], "https://web.test/signin?from=desktop#handoff=" + handoff_id);
  EXPECT_EQ(addresses[0].find(registration.at("verifier").get<std::string>()), std::string::npos);

  ASSERT_TRUE(tab_reads(window, "Kivo account signed in", std::chrono::seconds(40)))
      << window.script("return document.querySelector('[data-testid=account-tab]')?.textContent;");
  window.screenshot("account-browser-signed-in");
  EXPECT_EQ(get_auth_token(*testing::process_account_session()), token);
  EXPECT_EQ(window.calls_named("validate_auth_token").size(), 1u);

  ASSERT_TRUE(window.click("button", "Sign Out"));
  EXPECT_TRUE(tab_reads(window, "Not Signed In"));
  window.screenshot("account-browser-signed-out");
  EXPECT_FALSE(get_auth_token(*testing::process_account_session()));
  EXPECT_FALSE(read_stored_account_token(testing::paths_under(folder)));
}

}  // namespace kivo::app::account_window_test
