// The Account tab in the real window on the test display, driven as a user would: an account
// signed in before the window opened is shown as signed in, and "Sign Out" forgets the token.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/account/account_token.h"
#include "app/context/tests/window_harness.h"
#include "app/startup_recovery/startup_records.h"
#include "app/startup_recovery/startup_state.h"
#include "app/tests/real_window_driver.h"

namespace kivo::app::account_window_test {

namespace fs = std::filesystem;

class AccountWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-account-window-{}", ::getpid());
    fs::remove_all(root_);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      fs::create_directories(root_ / "home" / name);
      ::setenv(name, (root_ / "home" / name).c_str(), 1);
    }
    configure_startup_records({&clock_, root_ / "records"});
    begin_startup_state();
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
  }
  void TearDown() override { *hold(testing::process_app_state()->account_token) = std::nullopt; }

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
  set_authenticated_account("Window.Token-1", paths, *testing::process_app_state());
  ASSERT_TRUE(read_stored_account_token(paths));

  testing::RealWindowOptions options;
  options.root = folder;
  options.output_dir = output_dir();
  options.local_storage = {{"kivo_onboarding_complete", "true"}};
  auto opened = testing::open_real_window(std::move(options));
  ASSERT_TRUE(opened) << opened.error();
  testing::RealWindow& window = **opened;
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
  ASSERT_TRUE(window.wait_for(
      "document.querySelector('[data-testid=account-tab]')?.textContent.includes('Kivo account signed in')"));
  window.screenshot("account-signed-in");

  ASSERT_TRUE(window.click("button", "Sign Out"));
  EXPECT_TRUE(window.wait_for("document.querySelector('[data-testid=account-tab]')?.textContent.includes('Not Signed In')"));
  EXPECT_TRUE(window.wait_for_call("account_sign_out"));
  window.screenshot("account-signed-out");
  EXPECT_FALSE(get_auth_token(*testing::process_app_state()));
  EXPECT_FALSE(read_stored_account_token(paths));
  EXPECT_EQ(window.script("return document.querySelector('[data-testid=account-tab] button')?.textContent;"),
            "\"Sign In with Browser\"");
}

}  // namespace kivo::app::account_window_test
