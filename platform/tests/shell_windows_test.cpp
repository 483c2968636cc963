// Windows registered by label in the application shell: lookups, hooks for window and page-load
// events, and the loop's end when the last open window has closed. Each case forks a child of its
// own on the test display.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell.h"
#include "platform/webview.h"

namespace kivo::platform::shell_windows_test {

namespace fs = std::filesystem;

template <class Body>
int run_in_child(Body&& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool use_test_display() {
  std::ifstream in(KIVO_XVFB_DISPLAY_FILE);
  std::string display;
  if (!(in >> display)) return false;
  ::setenv("DISPLAY", display.c_str(), 1);
  return true;
}

webview::WindowOptions test_window(const std::string& label, const fs::path& root) {
  webview::WindowOptions options;
  options.entry = {.label = label, .page = "index.html", .title = "Kivo test " + label, .width = 320, .height = 240};
  options.start_url = "kivo-test://localhost/index.html";
  options.allowed_origins = {"kivo-test://localhost"};
  options.schemes.push_back({"kivo-test", [](std::string_view) -> base::Result<webview::SchemeResponse> {
                               webview::SchemeResponse response;
                               response.media_type = "text/html";
                               response.body = std::string("<!doctype html><title>t</title><p>test</p>");
                               return response;
                             }});
  options.user_data_dir = root / label;
  return options;
}

class ShellWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(KIVO_XVFB_DISPLAY_FILE)) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
  }
};

TEST_F(ShellWindowsTest, WindowsAreFoundByLabelAndTheLastOneToCloseEndsTheLoop) {
  EXPECT_EQ(run_in_child([] {
              ASSERT_TRUE(use_test_display());
              const fs::path root = fs::temp_directory_path() / fmt::format("kivo-shell-windows-{}", ::getpid());
              std::vector<std::string> seen;
              shell::AppBuilder builder;
              builder.on_window_event([&](shell::App&, const shell::WindowEvent& event) {
                if (event.kind == shell::WindowEventKind::kCloseRequested) seen.push_back(event.label + " close");
                if (event.kind == shell::WindowEventKind::kDestroyed) seen.push_back(event.label + " destroyed");
              });
              int finished_loads = 0;
              builder.on_page_load([&](shell::App& app, const shell::PageLoad& load) {
                if (load.phase != shell::PageLoadPhase::kFinished) return;
                EXPECT_EQ(load.url, "kivo-test://localhost/index.html");
                // Both pages are in: the second window closes first, then the main one.
                if (++finished_loads == 2) app.window("second")->close();
              });
              auto app = std::move(builder).build();
              ASSERT_TRUE(app);
              shell::App& shell_app = **app;
              auto main = shell_app.open_window(test_window("main", root));
              ASSERT_TRUE(main) << main.error().text();
              webview::WindowEvents second_events;
              second_events.destroyed = [&] {
                EXPECT_FALSE(shell_app.exit_requested());
                EXPECT_EQ(shell_app.window("second"), nullptr);
                shell_app.window("main")->close();
              };
              auto second = shell_app.open_window(test_window("second", root), std::move(second_events));
              ASSERT_TRUE(second);
              (*main)->show();
              (*second)->show();
              EXPECT_EQ(shell_app.window("main"), *main);
              EXPECT_EQ(shell_app.window("elsewhere"), nullptr);
              EXPECT_EQ(shell_app.window_labels(), (std::vector<std::string>{"main", "second"}));
              auto again = shell_app.open_window(test_window("main", root));
              ASSERT_FALSE(again);
              EXPECT_EQ(again.error().text(), "a window labelled main is open already");

              EXPECT_FALSE(shell_app.exit_requested());
              EXPECT_EQ(shell_app.run(), 0);
              EXPECT_EQ(seen, (std::vector<std::string>{"second close", "second destroyed", "main close",
                                                        "main destroyed"}));
              EXPECT_TRUE(shell_app.window_labels().empty());
              fs::remove_all(root);
            }),
            0);
}

}  // namespace kivo::platform::shell_windows_test
