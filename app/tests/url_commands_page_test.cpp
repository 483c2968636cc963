// open_url called from the real embedded page in the context's "main" window, on the test
// display, with a stand-in for the desktop's https handler: a desktop entry in this process's own
// XDG folders whose program records the arguments it was started with.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/tests/command_page_support.h"
#include "app/tests/command_test_support.h"

namespace kivo::app::url_commands_page_test {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using context::testing::pump_until;

// Would create "x" in the handler's working folder if anything ran the link through a shell.
constexpr std::string_view kShellBait = "https://example.test/?q=$(touch x);y";

void write_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement. The
  // handler script has to be closed before it can be started.
  std::ofstream(file, std::ios::binary) << text;
}

// Every file named "x" under `folder`.
std::vector<fs::path> stray_files(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename() == "x") found.push_back(entry.path());
  }
  return found;
}

// The folders, the display and the clock are shared by the suite; the app and its window are
// opened anew for each test.
class UrlCommandsPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps runs at the same time apart, and the removal clears what an earlier
    // process with the same id may have left.
    root_ = fs::temp_directory_path() / fmt::format("kivo-url-page-{}", ::getpid());
    fs::remove_all(root_);
    install_stand_in_handler();
    // The handler starts in the process's working folder; a "touch x" would land there.
    fs::create_directories(root_ / "work");
    fs::current_path(root_ / "work");
    // Without a display this stays false, and SetUp then skips each test instead of failing it.
    has_display_ = context::testing::start_gtk_on_test_display();
    // The records are handed a pointer to the clock, which is a static member so that it outlives
    // this function.
    configure_startup_records({&clock_, root_ / "state" / "logs"});
    begin_startup_state();
  }
  static void TearDownTestSuite() {
    // Leaves the working folder before it is deleted, so that the process is not left in a folder
    // that no longer exists.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root_);
  }

  // GLib reads the XDG folders once per process: they are set before anything of GLib runs.
  static void install_stand_in_handler() {
    const fs::path handler = root_ / "bin" / "https-handler";
    // printf repeats its format for each argument, so the arguments "a" and "b" would be written
    // as a, NUL, b, NUL. The text goes to a ".part" file that is then renamed, so once the final
    // file exists its content is complete.
    write_file(handler, fmt::format("#!/bin/sh\nprintf '%s\\0' \"$@\" > '{0}.part' && mv '{0}.part' '{0}'\n",
                                    handed_file().string()));
    // The desktop entry starts the script directly, so it needs the execute permission.
    fs::permissions(handler, fs::perms::owner_all);
    // The %u stands for a single URL, which the launcher passes as one argument.
    write_file(root_ / "xdg-data" / "applications" / "kivo-test-https.desktop",
               fmt::format("[Desktop Entry]\nType=Application\nName=Kivo test https handler\nExec={} %u\n"
                           "MimeType=x-scheme-handler/https;\nNoDisplay=true\n",
                           handler.string()));
    // Makes the entry above the default for https links, so the choice does not depend on what
    // else is registered.
    write_file(root_ / "xdg-config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=kivo-test-https.desktop\n");
    // Empty folders take the place of the system's, which keeps the machine's own browsers and
    // defaults out of the lookup.
    fs::create_directories(root_ / "xdg-system-data");
    fs::create_directories(root_ / "xdg-system-config");
    ::setenv("XDG_DATA_HOME", (root_ / "xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "xdg-config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root_ / "xdg-system-data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root_ / "xdg-system-config").c_str(), 1);
  }

  static fs::path handed_file() { return root_ / "handed"; }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    auto page = testing::open_command_page(context_, root_, root_ / "webview");
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    // A plain pointer beside the owned app: it is not to be used once TearDown has released the
    // app.
    window_ = page->window;
  }

  void TearDown() override { app_.reset(); }

  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  // Declared before the app so that it is destroyed after it, since the page is opened with this
  // context.
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(UrlCommandsPageTest, TheLinkReachesTheHttpsHandlerAsOneArgumentAndNothingElseRuns) {
  // The doubled braces are for fmt, which turns them into single ones. The one plain {} receives
  // the link as a JSON string, which is also a valid JavaScript literal. `outcome` turns a
  // rejection into a value, so a refused link does not stop the calls after it.
  const std::string result = script(fmt::format(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const outcome = async (promise) => {{
      try {{ return {{ok: await promise}}; }} catch (e) {{ return {{error: e}}; }}
    }};
    return [
      await outcome(bridge.invoke("open_url", {{url: "http://example.test/"}})),
      await outcome(bridge.invoke("open_url", {{url: "https://"}})),
      await outcome(bridge.invoke("open_url", {{url: {}}})),
    ];)",
                                                base::json::Value(std::string(kShellBait)).dump()));
  EXPECT_EQ(result, R"([{"error":"Only HTTPS URLs are allowed"},{"error":"Only HTTPS URLs are allowed"},)"
                    R"({"ok":null}])");

  // The command answers without waiting for the handler, which is a separate process, so the main
  // loop is run until its file appears.
  ASSERT_TRUE(pump_until([] { return fs::exists(handed_file()); })) << "the stand-in handler did not start";
  std::ifstream in(handed_file(), std::ios::binary);
  const std::string handed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(handed, std::string(kShellBait) + '\0');
  // The search covers the working folder as well, since it lies under the root.
  EXPECT_TRUE(stray_files(root_).empty());
}

}  // namespace kivo::app::url_commands_page_test
