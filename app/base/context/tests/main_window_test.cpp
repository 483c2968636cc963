// The "main" window entry of the real application context, opened as the application opens it,
// on the test display of the Xvfb fixture (with a window manager).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/window_schemes.h"
#include "kivo-base/base64.h"
#include "window_harness.h"

namespace kivo::app::main_window_test {
using namespace context;
namespace {

namespace fs = std::filesystem;
namespace webview = platform::webview;
using testing::pump_until;
using testing::run_script;

// A 1 × 1 PNG image.
constexpr std::string_view kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Standard output of a shell command, or nothing when it fails.
std::optional<std::string> command_output(const std::string& command) {
  // The deleter closes the pipe if building the string throws; the normal path closes it by hand
  // below to read the exit status.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  // release() gives up ownership first, so the deleter cannot close the same pipe a second time. A
  // non-zero status discards the text already read.
  if (::pclose(pipe.release()) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Wraps text as one shell word. A single quote inside closes the word, adds an escaped quote and
// opens it again, so it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Geometry {
  int width = 0;
  int height = 0;
};

// The size of the X window `id` as the X server has it ("Geometry: 980x740" of xdotool).
std::optional<Geometry> x_geometry(const std::string& id) {
  auto text = command_output("xdotool getwindowgeometry " + id);
  if (!text) return std::nullopt;
  Geometry g;
  const auto at = text->find("Geometry: ");
  if (at == std::string::npos || std::sscanf(text->c_str() + at, "Geometry: %dx%d", &g.width, &g.height) != 2) {
    return std::nullopt;
  }
  return g;
}

// Gives each test its own folder and an application context, while GTK is started once for the
// suite. Without a display the tests skip instead of failing.
class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { has_display_ = testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // The process id keeps parallel test processes apart and the counter separates tests within
    // one process.
    root_ = fs::temp_directory_path() / fmt::format("kivo-main-window-{}-{}", ::getpid(), counter_++);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }

  void TearDown() override {
    // The window goes before its folders and before the members its callbacks write to through
    // this. root_ is empty when SetUp skipped, and then there is nothing to remove.
    window_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path app_data() const { return root_ / "app-data"; }
  fs::path user_data() const { return root_ / "webview"; }

  // Opens and shows the window, then waits for its page to load.
  void open_main_window(webview::WindowEvents extra = {}, bool software_rendering = false) {
    auto options = window_options(context_, "main", app_data(), user_data(), software_rendering);
    ASSERT_TRUE(options.has_value());
    webview::WindowEvents events;
    // The fixture keeps the load and navigation events for itself; handlers for these set in extra
    // are not used. The other three are passed on from the test.
    events.load_started = [this](const std::string& url) { started_.push_back(url); };
    events.load_finished = [this](const std::string&) { ++finished_; };
    events.navigation_refused = [this](const std::string& url) { refused_.push_back(url); };
    events.close_requested = std::move(extra.close_requested);
    events.minimized_changed = std::move(extra.minimized_changed);
    events.destroyed = std::move(extra.destroyed);
    auto window = webview::Window::open(std::move(*options), std::move(events));
    ASSERT_TRUE(window.has_value()) << window.error().text();
    window_ = std::move(*window);
    window_->show();
    ASSERT_TRUE(pump_until([this] { return finished_ > 0; })) << "the page did not load";
  }

  // A script error is recorded as a test failure and yields an empty string, so the caller's
  // comparison still runs. Successful results are JSON text, hence the quotes and brackets in the
  // expected values.
  std::string script(std::string body) {
    auto result = run_script(*window_, std::move(body));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
    return result.value_or("");
  }

  static inline bool has_display_ = false;
  static inline int counter_ = 0;
  const ApplicationContext context_ = build_application_context();
  fs::path root_;
  std::unique_ptr<webview::Window> window_;
  std::vector<std::string> started_;
  std::vector<std::string> refused_;
  // Counts finished loads since the fixture was built. open_main_window waits for the first, so a
  // test that navigates afterwards waits for a count above 1.
  int finished_ = 0;
};

TEST_F(MainWindowTest, OpensAtItsSizeAndCannotShrinkBelowTheMinimum) {
  open_main_window();
  // The anchors keep out windows whose title merely contains the name. The exit status of the
  // pipeline is that of head, so a search without a match gives empty text instead of nullopt; the
  // loop below therefore tests for both.
  const std::string find = "xdotool search --onlyvisible --name '^Kivo Daze$' | head -n 1";
  std::optional<std::string> id;
  ASSERT_TRUE(pump_until([&] { return (id && !id->empty()) || ((id = command_output(find)) && !id->empty()); }))
      << "no X window titled Kivo Daze";
  std::optional<Geometry> size;
  // A failed query leaves size empty and counts as not ready, so the pointer is followed just when
  // there is a reading.
  ASSERT_TRUE(pump_until([&] { return (size = x_geometry(*id)) && size->width == 980; }));
  EXPECT_EQ(size->width, 980);
  EXPECT_EQ(size->height, 740);
  EXPECT_EQ(window_->inner_size(), (webview::InnerSize{980, 740}));

  // 500 by 400 is below the minimum on both axes, so the checks see width and height each raised,
  // to 760 and 600.
  ASSERT_TRUE(command_output("xdotool windowsize " + *id + " 500 400").has_value());
  // The window manager answers with the smallest size the hints allow.
  EXPECT_TRUE(pump_until([&] { return (size = x_geometry(*id)) && size->width < 980; }, std::chrono::seconds(5)));
  // A fresh reading, so both numbers come from one query made after the wait.
  size = x_geometry(*id);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 760);
  EXPECT_EQ(size->height, 600);
}

TEST_F(MainWindowTest, RendersTheEmbeddedPageWithItsStyles) {
  for (const bool software_rendering : {false, true}) {
    SCOPED_TRACE(software_rendering ? "software rendering" : "default rendering");
    // Without this reset the count from the first pass would satisfy the wait in open_main_window
    // at once, and the second page would be examined before it had loaded.
    finished_ = 0;
    open_main_window({}, software_rendering);
    EXPECT_EQ(window_->current_url(), "kivo://localhost/index.html");
    // The loader imports the main script, React mounts, the style sheet and the nonce-carrying
    // inline style apply, and the boot page's hashed inline scripts ran.
    const std::string state = script(R"(
      for (let i = 0; i < 200 && !document.querySelector(".voice-chain"); ++i) {
        await new Promise(requestAnimationFrame);
      }
      const chain = document.querySelector(".voice-chain");
      const fallback = document.getElementById("kivo-boot-fallback");
      return [
        chain ? chain.getAttribute("aria-label") : null,
        getComputedStyle(document.querySelector(".app-frame") ?? document.body).display,
        fallback ? getComputedStyle(fallback).backgroundColor : null,
        typeof window.__kivoBoot,
        document.title,
      ];)");
    // The voice screen's chain (React mounted the first screen), the frame's display from the style sheet, the boot card's colour from the
    // inline style, the boot controller's interface, the page's title.
    EXPECT_EQ(state, R"json(["Active voice chain","flex","rgb(10, 14, 26)","object","KivoRVC"])json");
    // Closes this window before the next pass opens another one on the same user data folder.
    window_.reset();
  }
}

TEST_F(MainWindowTest, PolicyRefusesUnhashedInlineScriptsAndOutsideStyleSheets) {
  open_main_window();
  // A machine without a network would also end in onerror, so the reported directives are what
  // show that the policy refused the sheet. Sorting makes the comparison independent of the order
  // in which the reports arrive.
  const std::string state = script(R"(
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
    const inline = document.createElement("script");
    inline.textContent = "window.kivoInjected = true;";
    document.head.appendChild(inline);
    const sheet = await new Promise((resolve) => {
      const link = document.createElement("link");
      link.rel = "stylesheet";
      link.href = "https://fonts.googleapis.com/css2?family=Inter&display=swap";
      link.onload = () => resolve("loaded");
      link.onerror = () => resolve("refused");
      document.head.appendChild(link);
    });
    await new Promise(requestAnimationFrame);
    return [window.kivoInjected === true, sheet, violations.sort()];)");
  // Whether the inline script ran, how the style sheet ended, the policy's violation reports.
  EXPECT_EQ(state, R"json([false,"refused",["script-src-elem","style-src-elem"]])json");
}

TEST_F(MainWindowTest, ServesAssetsOnlyFromTheScopeFolders) {
  auto png = base::base64_decode(kPngBase64);
  ASSERT_TRUE(png.has_value());
  // The same image goes to each place, so a refusal cannot come from its content. A subfolder of
  // studio is served, while one below beatrice-catalogue/art is not.
  for (const char* file : {"studio/takes/cover.png", "beatrice-catalogue/art/voice.png",
                           "beatrice-catalogue/art/sub/nested.png", "private/secret.png"}) {
    fs::create_directories((app_data() / file).parent_path());
    std::ofstream(app_data() / file, std::ios::binary) << *png;
  }
  // The link lies inside a served folder but leads to a private file. Its expected refusal shows
  // that the link's own location is not enough.
  fs::create_symlink(app_data() / "private/secret.png", app_data() / "studio/linked.png");
  open_main_window();
  std::string paths = "[";
  for (const char* file : {"studio/takes/cover.png", "beatrice-catalogue/art/voice.png",
                           "beatrice-catalogue/art/sub/nested.png", "private/secret.png", "studio/linked.png"}) {
    // Builds a JavaScript array literal. The text starts as "[", so a size above 1 means an entry
    // is already there and a comma is due.
    paths += fmt::format("{}\"{}\"", paths.size() > 1 ? "," : "", (app_data() / file).string());
  }
  paths += "]";
  // Doubled braces are literal ones to fmt; the single pair takes the array. encodeURIComponent
  // also encodes the slashes, so /a/b.png travels as the one segment %2Fa%2Fb.png.
  const std::string state = script(fmt::format(R"(
    const load = (path) => new Promise((resolve) => {{
      const image = new Image();
      image.onload = () => resolve("loaded");
      image.onerror = () => resolve("refused");
      image.src = "asset://localhost/" + encodeURIComponent(path);
    }});
    return await Promise.all({}.map(load));)",
                                               paths));
  // Promise.all keeps the order of its input, so the answers line up with the list of files above.
  EXPECT_EQ(state, R"(["loaded","loaded","refused","refused","refused"])");
}

TEST_F(MainWindowTest, RefusesNavigationsToOtherOrigins) {
  open_main_window();
  script(R"(location.href = "https://example.org/"; return null;)");
  ASSERT_TRUE(pump_until([this] { return !refused_.empty(); }, std::chrono::seconds(10)));
  EXPECT_EQ(refused_.front(), "https://example.org/");
  // A navigation inside the application's origin still loads (an unknown path gets the main page).
  script(R"(location.href = "/library/voices"; return null;)");
  ASSERT_TRUE(pump_until([this] { return finished_ > 1; }));
  EXPECT_EQ(window_->current_url(), "kivo://localhost/library/voices");
  // The refused address must not show up here: the navigation has to be stopped before a load
  // starts.
  for (const auto& url : started_) EXPECT_TRUE(url.starts_with("kivo://localhost/")) << url;
}

TEST_F(MainWindowTest, FollowsRequestsAndAsksBeforeClosing) {
  bool allow_close = false;
  int close_requests = 0;
  std::vector<bool> minimized;
  bool destroyed = false;
  webview::WindowEvents events;
  // The return value decides: false keeps the window open, true lets it be destroyed.
  events.close_requested = [&] {
    ++close_requests;
    return allow_close;
  };
  events.minimized_changed = [&](bool now) { minimized.push_back(now); };
  events.destroyed = [&] { destroyed = true; };
  open_main_window(std::move(events));
  EXPECT_TRUE(window_->is_visible());

  window_->hide();
  EXPECT_FALSE(window_->is_visible());
  window_->show();
  window_->focus();
  EXPECT_TRUE(window_->is_visible());
  EXPECT_TRUE(pump_until([&] { return window_->is_focused(); }, std::chrono::seconds(5)));

  // Minimized by the window manager, as the user would.
  bool asked = false;
  // command_output gives nullopt while the command fails, so the request is repeated until it has
  // succeeded once.
  ASSERT_TRUE(pump_until([&] {
    return asked = asked || command_output("xdotool search --onlyvisible --name '^Kivo Daze$' windowminimize");
  }));
  ASSERT_TRUE(pump_until([&] { return window_->is_minimized(); }, std::chrono::seconds(5)));
  window_->unminimize();
  ASSERT_TRUE(pump_until([&] { return !window_->is_minimized(); }, std::chrono::seconds(5)));
  // The exact list also rules out repeated reports and reports caused by the earlier hide and
  // show.
  EXPECT_EQ(minimized, (std::vector<bool>{true, false}));

  // The close request arrives from the main loop, as the user's would.
  window_->close();
  ASSERT_TRUE(pump_until([&] { return close_requests == 1; }, std::chrono::seconds(5)));
  EXPECT_FALSE(window_->is_destroyed());
  allow_close = true;
  window_->close();
  EXPECT_TRUE(pump_until([&] { return destroyed; }, std::chrono::seconds(5)));
  EXPECT_TRUE(window_->is_destroyed());
  window_->show();  // does nothing once the window is gone
  EXPECT_FALSE(window_->is_visible());
}

// Work handed to the main thread from another thread runs there, waiting or not; on the main
// thread it runs at once.
TEST_F(MainWindowTest, RunsWorkOnTheMainThread) {
  // No loop is pumped between the call and the check, so the flag can be set just by running the
  // work inside the call.
  bool inline_ran = false;
  webview::run_on_main([&] { inline_ran = webview::is_main_thread(); }, webview::MainWait::kUntilDone);
  EXPECT_TRUE(inline_ran);

  // A run on the wrong thread adds 100 instead of 1. Two correct runs give 2, while one wrong run
  // gives 101 and two give 200, so a mistake cannot pass for success.
  std::atomic<int> on_main{0};
  std::atomic<bool> waited{false};
  std::thread worker([&] {
    webview::run_on_main([&] { on_main += webview::is_main_thread() ? 1 : 100; }, webview::MainWait::kReturnAtOnce);
    webview::run_on_main([&] { on_main += webview::is_main_thread() ? 1 : 100; }, webview::MainWait::kUntilDone);
    // Read right after the waiting call returns: 2 means its work is done and that the work queued
    // before it has run as well.
    waited = on_main.load() == 2;
  });
  // The main loop has to turn while the worker waits for it. Joining first would block this thread
  // and leave the worker's second call waiting for good.
  EXPECT_TRUE(pump_until([&] { return on_main.load() == 2; }, std::chrono::seconds(5)));
  worker.join();
  EXPECT_TRUE(waited);
}

TEST_F(MainWindowTest, KeepsLocalStorageAcrossRestarts) {
  // Two runs of the probe program share one user data folder, so the value has to survive the end
  // of a process. The probe prints JSON, which is why the expected strings carry their own quotes.
  const std::string probe = fmt::format("{} --user-data {}", shell_quote(KIVO_WINDOW_PROBE), shell_quote(user_data().string()));
  auto stored = command_output(probe + " --eval " +
                               shell_quote("localStorage.setItem('kivo-probe-v1', 'kept'); return 'stored';"));
  ASSERT_EQ(stored, "\"stored\"");
  auto read = command_output(probe + " --eval " + shell_quote("return localStorage.getItem('kivo-probe-v1');"));
  EXPECT_EQ(read, "\"kept\"");
}

}  // namespace
}  // namespace kivo::app::main_window_test
