// The AI Voices tab of the settings window on the real embedded page on the test display: the
// response mode slider moved with the keyboard's arrow key applies the mode when the key is
// released, and the audio buffer choice takes the record the native side returns; both land in
// the settings file.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/tests/command_page_support.h"
#include "kivo-base/json.h"

namespace kivo::app::ai_settings_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using namespace std::chrono_literals;
using context::testing::pump_until;

// Gives back the raw status of std::system: 0 means the shell ran the command and it exited with
// 0, so comparing with 0 also catches an xdotool that is absent.
int run(const std::string& command) { return std::system(command.c_str()); }

class AiSettingsPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // The process id keeps test processes that run at the same time apart; clearing the folder
    // first makes the settings start without a stored file.
    root_ = fs::temp_directory_path() / fmt::format("kivo-ai-settings-page-{}", ::getpid());
    fs::remove_all(root_);
    auto page = testing::open_command_page(context_, root_, root_ / "webview");
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }
  void TearDown() override {
    // The app goes before the folder it was opened on. GoogleTest also calls TearDown after a skip
    // in SetUp; app_ is then null and root_ empty, and both calls do nothing.
    app_.reset();
    fs::remove_all(root_);
  }

  // True when the page's script `expression` is true.
  bool page_holds(const std::string& expression) {
    // The double negation turns a found element into true and null into false, so the reply can be
    // compared as text. The expression is an argument, not part of the format string, so braces in
    // it are not parsed.
    return testing::page_script(*window_, fmt::format("return !!({});", expression)) == "true";
  }

  // For states the page reaches some time after a click. A bare page_holds is for what must
  // already be so at that moment.
  bool wait_for(const std::string& expression) {
    return pump_until([&] { return page_holds(expression); }, 20s);
  }

  // Reads the file anew on each call, so a check sees what was stored and not what the page shows.
  AppConfig config() const { return read_app_config_locked(testing::paths_under(root_)); }

  static inline bool has_display_ = false;
  fs::path root_;
  // Declared before app_, so it is destroyed after the app that was opened with it.
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<shell::App> app_;
  // A plain pointer that this class does not delete; it stays null when the test is skipped.
  platform::webview::Window* window_ = nullptr;
};

TEST_F(AiSettingsPageTest, ArrowKeyReleaseAppliesTheModeAndClassicBufferIsStored) {
  ASSERT_TRUE(wait_for(R"(document.querySelector(".app-frame") && !document.querySelector(".app-frame").inert)"))
      << "the splash did not close";
  // The backslashes stay in the raw string and reach JavaScript, where they escape the quotes
  // inside the selector's own string.
  testing::page_script(*window_, R"(document.querySelector(".sidebar-footer-button[data-tour=\"nav-settings\"]").click(); return null;)");
  // The spread makes an array, as a NodeList has neither some nor find. Without this wait, find
  // could return undefined and the click would throw.
  ASSERT_TRUE(wait_for(R"([...document.querySelectorAll('[role="tab"]')].some((tab) => tab.textContent === "AI Voices"))"));
  testing::page_script(*window_,
                       R"([...document.querySelectorAll('[role="tab"]')].find((tab) => tab.textContent === "AI Voices").click();
                          return null;)");
  ASSERT_TRUE(wait_for(R"(document.querySelector("#response-mode"))"));
  ASSERT_TRUE(wait_for(R"(document.querySelector('input[name="audio-buffer"]'))")) << "no audio buffer card";
  EXPECT_EQ(config().audio.block_size, 6144u);
  EXPECT_TRUE(page_holds(R"(document.querySelector("#response-mode").value === "3")"));

  // xdotool's key goes to the window with the X focus, and the page hands it to its focused
  // element, so both the window and the slider need the focus before the key is pressed.
  window_->focus();
  ASSERT_TRUE(pump_until([&] { return window_->is_focused(); }, 3s)) << "the main window did not take the focus";
  testing::page_script(*window_, R"(document.querySelector("#response-mode").focus(); return null;)");
  ASSERT_EQ(run("xdotool keydown Right"), 0);
  // The condition never holds, so this runs the main loop for the full 500 ms. The page can handle
  // the key press, and a mode applied too early would have time to reach the file.
  pump_until([] { return false; }, 500ms);
  EXPECT_TRUE(page_holds(R"(document.querySelector("#response-mode").value === "4")"));
  EXPECT_EQ(config().audio.block_size, 6144u) << "the mode was applied before the key was released";
  ASSERT_EQ(run("xdotool keyup Right"), 0);
  // Releasing the key at position 4 takes the block size from 6144 to 8192. The next two values
  // are read once without a wait, so they must be in the file together with it.
  ASSERT_TRUE(pump_until([&] { return config().audio.block_size == 8192u; }, 5s));
  EXPECT_EQ(config().audio.extra_samples, 4096u);
  EXPECT_EQ(config().audio.crossfade_size, 4096u);

  // Checked after the mode change and before the buffer choice, which ties the text's later
  // appearance to the buffer choice.
  EXPECT_FALSE(page_holds(R"(document.body.textContent.includes("Reset to default"))"));
  testing::page_script(*window_, R"(document.querySelector('input[name="audio-buffer"][value="off"]').click(); return null;)");
  ASSERT_TRUE(pump_until([&] { return config().audio.rvc_output_jitter_mode == "off"; }, 5s));
  // While no button is checked, the optional chaining gives undefined, which differs from "off",
  // so the wait goes on instead of the script throwing.
  EXPECT_TRUE(wait_for(R"(document.querySelector('input[name="audio-buffer"]:checked')?.value === "off")"));
  EXPECT_TRUE(wait_for(R"(document.body.textContent.includes("Reset to default"))"));
}

TEST_F(AiSettingsPageTest, TheGpuCardNamesOnlyWhatTheBaseRuntimeHasInTheSettingsTextSize) {
  ASSERT_TRUE(wait_for(R"(document.querySelector(".app-frame") && !document.querySelector(".app-frame").inert)"))
      << "the splash did not close";
  testing::page_script(*window_, R"(document.querySelector(".sidebar-footer-button[data-tour=\"nav-settings\"]").click(); return null;)");
  ASSERT_TRUE(wait_for(R"([...document.querySelectorAll('[role="tab"]')].some((tab) => tab.textContent === "AI Voices"))"));
  testing::page_script(*window_,
                       R"([...document.querySelectorAll('[role="tab"]')].find((tab) => tab.textContent === "AI Voices").click();
                          return null;)");
  ASSERT_TRUE(wait_for(R"(document.querySelector("[data-testid=gpu-capabilities]"))"));
  // The base runtime runs on the CPU; the GPU path of this edition is CUDA through the NVIDIA package.
  EXPECT_TRUE(wait_for(R"(document.querySelector("[data-testid=gpu-capabilities]").textContent === "CPU")"));
  // The js delimiter is needed because the script contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_TRUE(page_holds(R"js([...document.querySelectorAll("option")].some((option) => option.textContent === "GPU (CUDA)"))js"));
  EXPECT_FALSE(page_holds(R"js(document.body.textContent.includes("GPU (CPU)") || document.body.textContent.includes("(compiled)"))js"));
  // Every definition list of the tab is in the page's small text, not the browser's 16 px.
  EXPECT_TRUE(page_holds(R"([...document.querySelectorAll(".ai-voices-tab dl dt, .ai-voices-tab dl dd")]
                              .every((item) => parseFloat(getComputedStyle(item).fontSize) <= 13))"));
}

}  // namespace
}  // namespace kivo::app::ai_settings_page_test
