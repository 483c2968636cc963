// Windows registered by label in the application shell: lookups, hooks for window and page-load
// events, and the loop's end when the last open window has closed. Each case forks a child of its
// own on the test display.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell.h"
#include "platform/webview.h"
#include "shell_test_support.h"

namespace kivo::platform::shell_windows_test {

namespace fs = std::filesystem;

using shell_test_support::run_in_child;
using shell_test_support::use_test_display;

// Options for a small window whose page comes from memory, so the cases need no server and no
// files. The label also names the storage folder below root, which keeps two windows of one test
// apart.
webview::WindowOptions test_window(const std::string& label, const fs::path& root) {
  webview::WindowOptions options;
  options.entry = {.label = label, .page = "index.html", .title = "Kivo test " + label, .width = 320, .height = 240};
  options.start_url = "kivo-test://localhost/index.html";
  // The origin is start_url without its path; the two have to be changed together.
  options.allowed_origins = {"kivo-test://localhost"};
  // The handler ignores the address it is asked for, so any path under the scheme gets the same
  // page. Cases that need another page replace this handler before they open the window.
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
    // Without the fixture's file there is no display to start GTK on, so the case is skipped
    // before a child is forked.
    if (!std::ifstream(KIVO_XVFB_DISPLAY_FILE)) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
  }
};

// The case is driven by its own callbacks once run() has started: the second finished page load
// closes "second", its destroyed event closes "main", and the loss of the last window ends the
// loop. If one step does not happen, run() does not return.
TEST_F(ShellWindowsTest, WindowsAreFoundByLabelAndTheLastOneToCloseEndsTheLoop) {
  EXPECT_EQ(run_in_child([] {
              ASSERT_TRUE(use_test_display());
              // The process id is the child's own, so test runs side by side do not share a
              // folder.
              const fs::path root = fs::temp_directory_path() / fmt::format("kivo-shell-windows-{}", ::getpid());
              std::vector<std::string> seen;
              shell::AppBuilder builder;
              // Records the two closing steps in the order they arrive, for the comparison after
              // the loop; other kinds of event are passed over.
              builder.on_window_event([&](shell::App&, const shell::WindowEvent& event) {
                if (event.kind == shell::WindowEventKind::kCloseRequested) seen.push_back(event.label + " close");
                if (event.kind == shell::WindowEventKind::kDestroyed) seen.push_back(event.label + " destroyed");
              });
              int finished_loads = 0;
              builder.on_page_load([&](shell::App& app, const shell::PageLoad& load) {
                // A load is reported in several phases. Counting the finished ones alone makes 2
                // mean that both pages are in.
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
              // Runs when the second window has gone. At this point its label must no longer be
              // found, and the application must not be ending, since "main" is still open. Closing
              // "main" from here fixes the order of the two closings.
              second_events.destroyed = [&] {
                EXPECT_FALSE(shell_app.exit_requested());
                EXPECT_EQ(shell_app.window("second"), nullptr);
                shell_app.window("main")->close();
              };
              // The window's own events are given here in addition to the builder's hook; the
              // entries in seen show that the hook still hears of this window.
              auto second = shell_app.open_window(test_window("second", root), std::move(second_events));
              ASSERT_TRUE(second);
              (*main)->show();
              (*second)->show();
              // open_window and the lookup give the same pointer, and an unknown label gives null.
              EXPECT_EQ(shell_app.window("main"), *main);
              EXPECT_EQ(shell_app.window("elsewhere"), nullptr);
              EXPECT_EQ(shell_app.window_labels(), (std::vector<std::string>{"main", "second"}));
              // A label already in use is an ordinary error, not a panic, and the first window
              // stays registered under it.
              auto again = shell_app.open_window(test_window("main", root));
              ASSERT_FALSE(again);
              EXPECT_EQ(again.error().text(), "a window labelled main is open already");

              // Opening windows, and the refused third one, must not have started the exit.
              EXPECT_FALSE(shell_app.exit_requested());
              // Blocks until the chain of closings is through. No exit code was requested, so the
              // end of the last window gives 0.
              EXPECT_EQ(shell_app.run(), 0);
              // For each window the close request comes before the destruction, and the second
              // window is gone before the main one is asked to close.
              EXPECT_EQ(seen, (std::vector<std::string>{"second close", "second destroyed", "main close",
                                                        "main destroyed"}));
              EXPECT_TRUE(shell_app.window_labels().empty());
              // The folders are removed once both windows are closed, so that no open window still
              // uses them.
              fs::remove_all(root);
            }),
            0);
}

TEST_F(ShellWindowsTest, AWindowClosedJustBeforeTheApplicationGoesLeavesNothingBehindOnTheLoop) {
  EXPECT_EQ(run_in_child([] {
              ASSERT_TRUE(use_test_display());
              const fs::path root = fs::temp_directory_path() / fmt::format("kivo-shell-gone-{}", ::getpid());
              auto app = shell::AppBuilder().build();
              ASSERT_TRUE(app);
              // Declared outside the callback that sets it, and read by the wait below to learn
              // that the window has gone.
              bool destroyed = false;
              webview::WindowEvents events;
              events.destroyed = [&] { destroyed = true; };
              auto window = (*app)->open_window(test_window("main", root), std::move(events));
              ASSERT_TRUE(window) << window.error().text();
              (*window)->show();
              (*window)->close();
              // The loop is turned by hand, as run() would also carry out the queued removal. The
              // limit of 30 seconds makes a window that does not close a failure and not a hang.
              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
              while (!destroyed && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
              // If the window were still there, resetting the application would test something
              // else, so the case stops here.
              ASSERT_TRUE(destroyed);
              // The window's removal is still queued when the application goes.
              app->reset();
              // Turns the loop for another half second with the application gone, so that anything
              // left queued gets its chance to run. A crash in it would end the child with a
              // signal and make the result differ from 0.
              const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
              while (std::chrono::steady_clock::now() < settled) g_main_context_iteration(nullptr, FALSE);
              fs::remove_all(root);
            }),
            0);
}

// Under an open umask the web view's storage folders are still the user's alone: the window
// makes the ones WebKit would make with the umask, private, before WebKit starts. The page
// stores something locally so that WebKit has reason to use them.
TEST_F(ShellWindowsTest, TheWebViewsStorageFoldersArePrivateWhateverTheUmask) {
  EXPECT_EQ(run_in_child([] {
              ASSERT_TRUE(use_test_display());
              ::umask(0);
              // The umask set above holds for this child alone. With a umask of 0, a folder made
              // with mode 0777 really gets 0777, so one that was not made private shows up in the
              // check below.
              const fs::path root = fs::temp_directory_path() / fmt::format("kivo-shell-storage-{}", ::getpid());
              shell::AppBuilder builder;
              // Closing the only window once its page has loaded ends the loop, so the folders are
              // looked at after the web view has had its run.
              builder.on_page_load([](shell::App& app, const shell::PageLoad& load) {
                if (load.phase == shell::PageLoadPhase::kFinished) app.window("main")->close();
              });
              auto app = std::move(builder).build();
              ASSERT_TRUE(app);
              webview::WindowOptions options = test_window("main", root);
              // test_window adds exactly one scheme, so front() is the one that serves this page.
              // It has to be replaced before the options are moved into open_window.
              options.schemes.front().handler = [](std::string_view) -> base::Result<webview::SchemeResponse> {
                webview::SchemeResponse response;
                response.media_type = "text/html";
                response.body = "<!doctype html><script>localStorage.setItem('k', 'v');</script><p>stored</p>";
                return response;
              };
              auto window = (*app)->open_window(std::move(options));
              ASSERT_TRUE(window) << window.error().text();
              (*window)->show();
              EXPECT_EQ((*app)->run(), 0);
              // The folder test_window chose: root followed by the label.
              const fs::path folder = root / "main";
              for (const char* made : {"", "data", "data/localstorage", "data/storage", "data/mediakeys", "cache",
                                       "cache/WebKitCache", "cache/CacheStorage"}) {
                struct stat info {};
                // A missing folder stops the case, since there would be no mode to compare; the
                // trace text names the folder.
                ASSERT_EQ(::stat((folder / made).c_str(), &info), 0) << made;
                // The mask drops the file type and keeps the permission bits with setuid, setgid
                // and sticky. A folder open to everyone has st_mode 040777, which leaves 0777 and
                // fails against 0700.
                EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
              }
              fs::remove_all(root);
            }),
            0);
}

// GTK's dark preference, which the pop-up lists of the page's <select> are drawn with.
bool gtk_prefers_dark() {
  // g_object_get writes a gboolean, which is an int, through the pointer; a C++ bool would be too
  // small for it. The null at the end closes the list of properties.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

TEST_F(ShellWindowsTest, GtkDrawsDarkWhileThePageThemeIsDarkAndFollowsItsChanges) {
  EXPECT_EQ(run_in_child([] {
              ASSERT_TRUE(use_test_display());
              const fs::path root = fs::temp_directory_path() / fmt::format("kivo-shell-scheme-{}", ::getpid());
              auto app = shell::AppBuilder().build();
              ASSERT_TRUE(app);
              webview::WindowOptions options = test_window("main", root);
              options.schemes.front().handler = [](std::string_view) -> base::Result<webview::SchemeResponse> {
                webview::SchemeResponse response;
                response.media_type = "text/html";
                // The two style rules weigh the same, so the later one wins while data-theme is
                // "light". Any other value leaves only the :root rule, and the colour scheme turns
                // dark. The script calls below switch the theme through that one attribute.
                response.body = std::string(
                    "<!doctype html><html data-theme=\"light\"><style>:root { color-scheme: dark; } "
                    "[data-theme=light] { color-scheme: light; }</style><select><option>a</option></select></html>");
                return response;
              };
              auto window = (*app)->open_window(std::move(options));
              ASSERT_TRUE(window) << window.error().text();
              (*window)->show();
              // The change travels from the page to GTK through the main loop, so the loop is
              // turned until the preference matches or 20 seconds have passed.
              const auto settle = [](bool dark) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (gtk_prefers_dark() != dark && std::chrono::steady_clock::now() < until) {
                  g_main_context_iteration(nullptr, FALSE);
                }
                // Read afresh after the wait, so running out of time gives false.
                return gtk_prefers_dark() == dark;
              };
              // The page loads light, then turns dark, then light again.
              EXPECT_TRUE(settle(false));
              (*window)->evaluate("document.documentElement.dataset.theme = 'dark';");
              EXPECT_TRUE(settle(true));
              (*window)->evaluate("document.documentElement.dataset.theme = 'light';");
              EXPECT_TRUE(settle(false));
              (*window)->close();
              // The application goes before its files are deleted, as the window was only just
              // asked to close.
              app->reset();
              fs::remove_all(root);
            }),
            0);
}

// One call to the dialog plugin, the response the test gives in the user's place, and the reply
// expected.
struct DialogCase {
  const char* name;
  std::string operation;
  base::json::Value arguments;
  int response;  // what the user does
  // The reply is JSON text, so a button name is expected with its quotation marks, and a cancelled
  // file dialog as null without any.
  std::string want;
};

// The dialog on screen, or null.
GtkDialog* visible_dialog() {
  // The caller owns the list but not the windows in it, so only the list is freed below.
  GList* toplevels = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
    // The list holds hidden windows too, so a dialog counts only while it is visible. The search
    // ends at the first one found.
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_DIALOG(item->data);
  }
  g_list_free(toplevels);
  return found;
}

TEST_F(ShellWindowsTest, DialogsAnswerWithThePressedButtonOrTheChosenPath) {
  EXPECT_EQ(run_in_child([] {
              ASSERT_TRUE(use_test_display());
              // The file chooser keeps its settings in memory, not in the desktop's store.
              ::setenv("GSETTINGS_BACKEND", "memory", 1);
              const fs::path root = fs::temp_directory_path() / fmt::format("kivo-shell-dialogs-{}", ::getpid());
              fs::create_directories(root);
              // The file must exist before the chooser opens, as the test selects it there; its
              // content does not matter.
              const fs::path chosen = root / "take.wav";
              std::ofstream(chosen) << "x";
              const std::vector<DialogCase> cases = {
                  {"message with Ok", "plugin:dialog|message", {{"message", "Saved."}, {"kind", "info"}}, GTK_RESPONSE_OK,
                   R"("Ok")"},
                  {"confirmation cancelled", "plugin:dialog|message",
                   {{"message", "Delete?"}, {"title", "Kivo"}, {"kind", "warning"}, {"buttons", "OkCancel"}},
                   GTK_RESPONSE_CANCEL, R"("Cancel")"},
                  {"confirmation accepted", "plugin:dialog|message", {{"message", "Delete?"}, {"buttons", "OkCancel"}},
                   GTK_RESPONSE_OK, R"("Ok")"},
                  {"yes or no", "plugin:dialog|message", {{"message", "Keep?"}, {"buttons", "YesNo"}}, GTK_RESPONSE_NO,
                   R"("No")"},
                  {"open a file", "plugin:dialog|open",
                   {{"options", {{"filters", {{{"name", "Audio"}, {"extensions", {"wav"}}}}}}}}, GTK_RESPONSE_ACCEPT,
                   base::json::Value(chosen.string()).dump()},
                  {"open cancelled", "plugin:dialog|open", {{"options", base::json::Value::object()}}, GTK_RESPONSE_CANCEL,
                   "null"},
              };
              shell::AppBuilder builder;
              // Every operation is allowed for every caller, so the cases reach the dialogs
              // themselves and not a refusal.
              builder.page_permission([](std::string_view, std::string_view) { return true; });
              auto app = std::move(builder).build();
              ASSERT_TRUE(app);
              for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                // Empty until the reply comes, and new for each case, so an earlier answer cannot
                // end the wait.
                std::optional<std::string> answer;
                shell::Invocation call;
                call.name = c.operation;
                call.payload = c.arguments;
                // The call names "main" as its window although this case opens none.
                call.window = {app->get(), "main"};
                call.reply = shell::InvokeReply([&](bool ok, std::string json) {
                  EXPECT_TRUE(ok);
                  answer = std::move(json);
                });
                (*app)->invoke(std::move(call));
                // The user picks the file first; a file chooser selects it once it has read the folder.
                bool picked = false;
                // Each round turns the loop once and sleeps a millisecond, so a dialog that does
                // not answer ends the wait after some three seconds.
                for (int i = 0; i < 3000 && !answer; ++i) {
                  webview::iterate_main_loop(false);
                  // The turn of the loop may just have delivered the answer; then there is no
                  // dialog left to look for.
                  GtkDialog* dialog = answer ? nullptr : visible_dialog();
                  // The file is chosen once, and only where the case accepts a file. Message
                  // dialogs use GTK_RESPONSE_OK, which is a different value from
                  // GTK_RESPONSE_ACCEPT.
                  if (dialog != nullptr && !picked && GTK_IS_FILE_CHOOSER(dialog) && c.response == GTK_RESPONSE_ACCEPT) {
                    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), chosen.c_str());
                    picked = true;
                  }
                  // Other responses are sent as soon as the dialog is visible. Accepting waits
                  // until round 500, about half a second, because the chooser needs time to read
                  // the folder before its selection counts. From then on the response is sent
                  // again in each round until the answer is there.
                  if (dialog != nullptr && (c.response != GTK_RESPONSE_ACCEPT || i >= 500)) gtk_dialog_response(dialog, c.response);
                  if (!answer) ::usleep(1000);
                }
                // Stops here when no answer came, since the next line reads it.
                ASSERT_TRUE(answer.has_value());
                EXPECT_EQ(*answer, c.want);
              }
              fs::remove_all(root);
            }),
            0);
}

// The program executed again by the restart case ends here, before any test runs, with an exit
// code that shows it got the relaunch environment.
constexpr int kRestartedExitCode = 42;
// Being a variable at namespace scope, it is initialised before main, and so before the test
// framework starts. In an ordinary run the variable is unset and this is just false. _exit leaves
// without running destructors or exit handlers.
const bool kRestartProbe = [] {
  if (std::getenv("KIVO_SHELL_RESTART_PROBE") != nullptr) ::_exit(kRestartedExitCode);
  return false;
}();

// The expected code is 42, not 0. Executing the program again keeps the process id, so the waiting
// parent receives the exit code of the new program as that of its child.
TEST_F(ShellWindowsTest, RestartExecutesTheProgramAgainInPlace) {
  EXPECT_EQ(run_in_child([] {
              ASSERT_TRUE(use_test_display());
              shell::AppBuilder builder;
              builder.shell_settings({.app_name = "Kivo Daze",
                                      .app_version = "1.4.0",
                                      .identifier = "daze.marlquist.app",
                                      .developer_tools = false,
                                      .relaunch_environment = [] {
                                        // The entry has the form NAME=value and is what
                                        // kRestartProbe looks for in the new program. Without it
                                        // the restarted program would run the tests again.
                                        return std::vector<std::string>{"KIVO_SHELL_RESTART_PROBE=1"};
                                      }});
              auto app = std::move(builder).build();
              ASSERT_TRUE(app);
              (*app)->request_restart();
              (*app)->run();
              // Reached only if run() returns. The recorded failure makes the child exit with 1,
              // which differs from 42.
              ADD_FAILURE() << "the program was not executed again";
            }),
            kRestartedExitCode);
}

}  // namespace kivo::platform::shell_windows_test
