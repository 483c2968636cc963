// The front end's shell in the real window on the test display, driven as a user would: clicks at
// an element's centre through the window system, local storage seeded before the page's scripts,
// a refused main script, and what the page asked of the native side and of the network.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/tests/real_window_driver.h"

namespace kivo::app::shell_window_test {

namespace fs = std::filesystem;
using testing::RealWindow;
using testing::RealWindowOptions;

class ShellWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-shell-window-{}", ::getpid());
    fs::remove_all(root_);
    // The native preferences the page syncs go to this folder, not the user's.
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
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = root_ / info->name();
  }

  // A returning user's window unless `fresh`: the first-run flow covers a new profile's frame.
  std::unique_ptr<RealWindow> open(RealWindowOptions options = {}, bool fresh = false) {
    if (!fresh) options.local_storage.merge(testing::returning_user_storage());
    options.root = folder_;
    options.output_dir = output_dir();
    auto window = testing::open_real_window(std::move(options));
    EXPECT_TRUE(window) << (window ? "" : window.error());
    return window ? std::move(*window) : nullptr;
  }

  // Screenshots stay after the run: the build tree's folder for this program's output.
  static fs::path output_dir() {
    if (const char* dir = std::getenv("KIVO_TEST_OUTPUT_DIR"); dir != nullptr && *dir != '\0') return dir;
    return fs::temp_directory_path() / "kivo-shell-window-output";
  }

  std::vector<std::string> milestone_names(const RealWindow& window) const {
    std::vector<std::string> names;
    for (const auto& call : window.calls_named("record_startup_milestone")) {
      names.push_back(call.args.value("milestone", std::string()));
    }
    return names;
  }

  bool reached(const RealWindow& window, std::string_view milestone) const {
    return context::testing::pump_until([&] {
      const auto names = milestone_names(window);
      return std::ranges::find(names, milestone) != names.end();
    });
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  fs::path folder_;
};

TEST_F(ShellWindowTest, FreshProfileReachesUiReadyWithTheMilestonesInOrder) {
  auto window = open({}, true);
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->wait_for("document.querySelector('.splash-screen')"));
  window->screenshot("fresh-splash");
  ASSERT_TRUE(reached(*window, "ui_ready"));
  window->screenshot("fresh-frame");
  const std::vector<std::string> want = {"frontend_bootstrap_started", "frontend_module_loaded", "react_committed",
                                         "shell_visible", "splash_completed", "ui_ready"};
  const auto names = milestone_names(*window);
  std::vector<std::string> known;
  for (const auto& name : names) {
    if (std::ranges::find(want, name) != want.end()) known.push_back(name);
  }
  // "shell_visible" waits for the next animation frame after the first commit, and the splash's end
  // for its own timer: on a busy machine the frame may come after the timer. Both come before the
  // first frame painted after the splash.
  std::vector<std::string> late_frame = want;
  std::swap(late_frame[3], late_frame[4]);
  EXPECT_TRUE(known == want || known == late_frame) << fmt::format("{}", fmt::join(names, ", "));
  // The launch record keeps the last stage the page reported.
  std::ifstream state(root_ / "records" / "startup-state.json");
  std::stringstream text;
  text << state.rdbuf();
  EXPECT_NE(text.str().find("\"ui_ready\""), std::string::npos) << text.str();
  // The interface fonts come from the embedded table.
  EXPECT_EQ(window->script("await document.fonts.ready; return [...document.fonts].filter((f) => f.status === 'loaded')"
                           ".map((f) => f.family.replace(/\"/g, '')).filter((v, i, all) => all.indexOf(v) === i).sort();"),
            R"(["KivoInter","KivoOutfit"])");
  // The page's title stays the boot page's; the window keeps its entry's.
  EXPECT_EQ(window->script("return document.title;"), "\"KivoRVC\"");
  EXPECT_EQ(window->window->facts().title, "Kivo Daze");
}

TEST_F(ShellWindowTest, SidebarClickChangesTheSection) {
  auto window = open();
  ASSERT_TRUE(window);
  ASSERT_TRUE(reached(*window, "ui_ready"));
  ASSERT_TRUE(window->wait_for("!document.querySelector('.app-frame[inert], [inert] .sidebar')"));
  EXPECT_EQ(window->script("return document.querySelector('.sidebar-item[data-active]')?.getAttribute('aria-label');"),
            "\"Voice Conversion\"");
  ASSERT_TRUE(window->click("button", "Voice Lab"));
  EXPECT_TRUE(window->wait_for(
      "document.querySelector('.sidebar-item[data-active]')?.getAttribute('aria-label') === 'Voice Lab'"));
  ASSERT_TRUE(window->click("button", "Soundboard"));
  EXPECT_TRUE(window->wait_for(
      "document.querySelector('.sidebar-item[data-active]')?.getAttribute('aria-label') === 'Soundboard'"));
  EXPECT_TRUE(window->wait_for("document.querySelector('.app-main')?.textContent.includes('SOUNDBOARD')"));
  window->screenshot("sidebar-soundboard");
}

TEST_F(ShellWindowTest, ThemeButtonSwitchesAndTheChoiceSurvivesAReload) {
  auto window = open();
  ASSERT_TRUE(window);
  ASSERT_TRUE(reached(*window, "ui_ready"));
  EXPECT_EQ(window->script("return document.documentElement.dataset.theme;"), "\"dark\"");
  ASSERT_TRUE(window->click("button", "Switch to light theme"));
  EXPECT_TRUE(window->wait_for("document.documentElement.dataset.theme === 'light'"));
  EXPECT_EQ(window->script("return localStorage.getItem('kivorvc-theme');"), "\"light\"");
  window->screenshot("theme-light");
  ASSERT_TRUE(window->reload());
  EXPECT_TRUE(window->wait_for("document.documentElement.dataset.theme === 'light'"));
  EXPECT_TRUE(window->wait_for("!!document.querySelector('[aria-label=\"Switch to dark theme\"]')"));
}

TEST_F(ShellWindowTest, RefusedMainScriptShowsTheGermanCardAndRestartsInSafeMode) {
  RealWindowOptions options;
  options.local_storage = {{"kivorvc_language", "de"}};
  // The loader is the page's entry; the main script is the chunk it imports.
  options.refuse = [](std::string_view uri) {
    return uri.find("/assets/main-") != std::string_view::npos && uri.ends_with(".js");
  };
  // The real binding would relaunch this program.
  options.answered_here = {{"restart_in_safe_mode", nullptr}};
  auto window = open(std::move(options));
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->wait_for("document.getElementById('kivo-boot-fallback')?.classList.contains('kivo-boot-visible')",
                               std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - window->opened_at, std::chrono::seconds(10));
  const auto names = milestone_names(*window);
  EXPECT_NE(std::ranges::find(names, "frontend_module_failed"), names.end());
  window->screenshot("module-failure-de");
  ASSERT_TRUE(window->click("button", "Im abgesicherten Modus neu starten"));
  ASSERT_TRUE(window->wait_for_call("restart_in_safe_mode"));
  EXPECT_EQ(window->calls_named("restart_in_safe_mode").front().args, base::json::Value::object());
}

// A German window names the effects of the native side's registry and describes the built-in fast
// voices in German, though the native side sends both in English, and finds an effect by the
// German word typed into the Voice Lab's search.
TEST_F(ShellWindowTest, TheVoiceLabAndTheFastVoicesSpeakGerman) {
  RealWindowOptions options;
  options.local_storage = {{"kivorvc_language", "de"}};
  auto window = open(std::move(options));
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->wait_for("!document.querySelector('.app-frame[inert]') && !!document.querySelector('.sidebar')"));
  const auto shown = [&](std::string_view selector) {
    return window->script(fmt::format("return [...document.querySelectorAll({})].map((el) => el.textContent).join(' | ');",
                                      base::json::quote(selector)));
  };

  ASSERT_TRUE(window->click("tab", "HyperliteKI"));
  ASSERT_TRUE(window->wait_for("document.querySelectorAll('.fast-voice-card .hint').length === 4")) << shown(".fast-voice-card");
  EXPECT_EQ(shown(".fast-voice-card .hint"), "\"Klar \u00B7 wendig | Warm \u00B7 verspielt | Samtig \u00B7 gelassen | Hell \u00B7 elastisch\"");
  window->screenshot("fast-voices-de");

  ASSERT_TRUE(window->click("button", "Stimmlabor"));
  ASSERT_TRUE(window->wait_for("document.querySelectorAll('.lab-card-name').length === 38")) << shown(".lab-card-name");
  // The popular effects first, each by its German name (some are the loans German music software uses).
  EXPECT_TRUE(shown(".lab-card-name").starts_with(
      "\"Tonh\u00F6henverschiebung | Formantverschiebung | Harmonizer | Hall | Delay | Chorus | Roboterstimme | Bitcrusher | Telefon | "))
      << shown(".lab-card-name");
  ASSERT_TRUE(window->click("button", "Effekte suchen"));
  ASSERT_TRUE(window->wait_for("document.activeElement?.classList.contains('lab-search')"));
  ASSERT_TRUE(window->type("hall"));
  EXPECT_TRUE(window->wait_for("document.querySelectorAll('.lab-card-name').length === 3")) << shown(".lab-card-name");
  EXPECT_EQ(shown(".lab-card-name"), "\"Hall | FDN-Hall | Faltungshall\"");
  // Tuning one (beside the library, or in a dialog in a narrow window): its name and its controls.
  ASSERT_TRUE(window->click("button", "Hall einstellen"));
  ASSERT_TRUE(window->wait_for("!!document.querySelector('.lab-tuning-head h3')"));
  EXPECT_EQ(shown(".lab-tuning-head h3"), "\"Hall\"");
  EXPECT_EQ(shown(".lab-tuning .lab-control-head > span:first-child"), "\"Raumgr\u00F6\u00DFe | D\u00E4mpfung | Mischung\"");
  window->screenshot("voice-lab-de");
}

TEST_F(ShellWindowTest, DefaultEndpointsRequestNothingOutsideTheOwnOrigins) {
  auto window = open();
  ASSERT_TRUE(window);
  ASSERT_TRUE(reached(*window, "ui_ready"));
  window->pump_for(std::chrono::seconds(1));
  const std::string outside = window->script(
      "return performance.getEntriesByType('resource').map((e) => e.name)"
      ".filter((u) => !u.startsWith('kivo://localhost/') && !u.startsWith('asset://localhost/'));");
  EXPECT_EQ(outside, "[]");
  EXPECT_EQ(window->script("return window.__KIVO_BUILD_SETTINGS__.analyticsHost;"), "\"\"");
}

TEST_F(ShellWindowTest, SafeModeBannerNamesTheStartOption) {
  RealWindowOptions options;
  // The process's own launch was normal; this window's page is told of a safe-mode start.
  options.answered_here = {{"get_startup_status",
                            {{"safeMode", true}, {"safeModeReason", "argument"}, {"safeModeEntryPath", nullptr},
                             {"previousLaunchSafeMode", false}, {"consecutiveFailedStarts", 0}, {"rendererReloads", 0}}}};
  auto window = open(std::move(options));
  ASSERT_TRUE(window);
  ASSERT_TRUE(reached(*window, "ui_ready"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.app-main [role=status]')"));
  const std::string text = window->script("return document.querySelector('.app-main [role=status]').textContent;");
  EXPECT_NE(text.find("Kivo was started with the safe-mode option."), std::string::npos) << text;
  window->screenshot("safe-mode-banner");
}

TEST_F(ShellWindowTest, ClosingWithThePromptArmedAsksThenClosesAfterSaving) {
  RealWindowOptions options;
  options.local_storage = {{"kivo_onboarding_complete", "true"}};
  auto window = open(std::move(options));
  ASSERT_TRUE(window);
  ASSERT_TRUE(reached(*window, "ui_ready"));
  ASSERT_TRUE(context::testing::pump_until([&] {
    const auto armed = window->calls_named("set_startup_prompt_armed");
    return !armed.empty() && armed.back().args.value("armed", false);
  }));
  window->window->focus();
  window->pump_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(window->key("alt+F4"));
  ASSERT_TRUE(window->wait_for("document.querySelector('.startup-prompt')"));
  EXPECT_FALSE(*window->destroyed);
  EXPECT_TRUE(window->wait_for("[...document.querySelectorAll('.startup-prompt button')].some((b) => b.textContent === 'Save and close')"));
  window->screenshot("startup-prompt-close");
  // The choice the prompt opens with is the tray start, or without a tray the one that writes no
  // autostart entry: the highlighted "Save and close" must not switch on a start at sign-in.
  const std::string preselected = window->script(
      "const tray = document.querySelector('.startup-prompt input[value=tray]');"
      "const checked = document.querySelector('.startup-prompt input[type=radio]:checked');"
      "return (tray.disabled ? 'no tray ' : 'tray ') + (checked ? checked.value : 'none');");
  EXPECT_TRUE(preselected == "\"tray tray\"" || preselected == "\"no tray off\"") << preselected;
  ASSERT_TRUE(window->click("radio", "Don't start automatically"));
  ASSERT_TRUE(window->click("button", "Save and close"));
  ASSERT_TRUE(window->wait_for_call("finish_window_close"));
  const auto mode = window->calls_named("set_startup_mode");
  ASSERT_EQ(mode.size(), 1u);
  EXPECT_EQ(mode[0].args, (base::json::Value{{"mode", "off"}}));
  const auto resolved = window->calls_named("resolve_startup_prompt");
  ASSERT_FALSE(resolved.empty());
  EXPECT_EQ(resolved.back().args, (base::json::Value{{"outcome", "saved"}}));
  EXPECT_GE(window->calls_named("finish_window_close")[0].at - resolved.back().at, std::chrono::milliseconds(400));
  EXPECT_TRUE(context::testing::pump_until([&] { return *window->destroyed; }, std::chrono::seconds(10)));
}

// Records the default sink's monitor of the PulseAudio server in PULSE_SERVER as 16-bit mono at
// 48 kHz until destroyed; `peak` reads what was recorded.
class MonitorRecording {
 public:
  explicit MonitorRecording(fs::path file) : file_(std::move(file)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("parec", "parec", "--device=@DEFAULT_MONITOR@", "--format=s16le", "--rate=48000", "--channels=1",
               "--latency-msec=20", file_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~MonitorRecording() { stop(); }
  // Whether the recorder is capturing: it has written a tenth of a second, silence included. On a
  // busy machine parec may take longer to connect than the page takes to play a short cue.
  bool started() {
    return context::testing::pump_until(
        [&] {
          std::error_code error;
          const auto size = fs::file_size(file_, error);
          return !error && size >= 9600;
        },
        std::chrono::seconds(10));
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The largest absolute sample, 0..32768.
  int peak() {
    stop();
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int largest = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                    (static_cast<unsigned char>(bytes[i + 1]) << 8));
      largest = std::max(largest, std::abs(static_cast<int>(sample)));
    }
    return largest;
  }

 private:
  fs::path file_;
  pid_t pid_ = -1;
};

// A page condition: the sidebar marks `label`'s section active.
std::string active_section_is(std::string_view label) {
  return fmt::format("document.querySelector('.sidebar-item[data-active]')?.getAttribute('aria-label') === {}",
                     base::json::quote(label));
}

TEST_F(ShellWindowTest, SidebarClickPlaysItsCueOnTheDefaultOutput) {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr || !std::string_view(server).starts_with("unix:") || !fs::exists(server + 5)) {
    GTEST_SKIP() << "no private PulseAudio server (kivo_pulse fixture)";
  }
  auto window = open();
  ASSERT_TRUE(window);
  ASSERT_TRUE(reached(*window, "ui_ready"));
  fs::create_directories(folder_);
  // The first press creates the page's audio output, whose start may swallow that first cue. A
  // loaded machine may hand a click to the page seconds after it was made: each press is waited
  // for, so that its cue falls in the stretch recorded for it.
  ASSERT_TRUE(window->click("button", "Voice Lab"));
  ASSERT_TRUE(window->wait_for(active_section_is("Voice Lab")));
  window->pump_for(std::chrono::seconds(2));
  // Between cues the page is silent; the soft navigation cue (about -50 to -42 dBFS here) stands
  // above anything the quiet stretch may hold.
  constexpr int kQuietCeiling = 64;
  {
    MonitorRecording quiet(folder_ / "quiet.raw");
    ASSERT_TRUE(quiet.started());
    window->pump_for(std::chrono::milliseconds(600));
    EXPECT_LT(quiet.peak(), kQuietCeiling);
  }
  MonitorRecording recording(folder_ / "nav.raw");
  ASSERT_TRUE(recording.started());
  window->pump_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(window->click("button", "Studio"));
  ASSERT_TRUE(window->wait_for(active_section_is("Studio")));
  window->pump_for(std::chrono::milliseconds(1500));
  EXPECT_GT(recording.peak(), kQuietCeiling);
}

// A local analytics service on 127.0.0.1: answers the page's preflight and appends every posted
// body to a file, one per line. Ends with the test.
class LocalAnalyticsService {
 public:
  explicit LocalAnalyticsService(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder);
    const std::string script = R"PY(
import http.server, sys, pathlib
folder = pathlib.Path(sys.argv[1])
class Handler(http.server.BaseHTTPRequestHandler):
    def cors(self):
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Access-Control-Allow-Methods", "POST, OPTIONS")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
    def do_OPTIONS(self):
        self.send_response(204); self.cors(); self.end_headers()
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        with open(folder / "received", "ab") as out: out.write(self.path.encode() + b" " + body + b"\n")
        self.send_response(200); self.cors(); self.send_header("Content-Length", "0"); self.end_headers()
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
(folder / "port.tmp").write_text(str(server.server_port)); (folder / "port.tmp").rename(folder / "port")
server.serve_forever()
)PY";
    const std::string path = (folder / "service.py").string();
    std::ofstream(path) << script;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", path.c_str(), folder.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~LocalAnalyticsService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // "http://127.0.0.1:<port>", once the service listens.
  std::string origin() {
    context::testing::pump_until([&] { return fs::exists(folder_ / "port"); }, std::chrono::seconds(10));
    std::ifstream in(folder_ / "port");
    int port = 0;
    in >> port;
    return fmt::format("http://127.0.0.1:{}", port);
  }
  std::string received() const {
    std::ifstream in(folder_ / "received");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
};

TEST_F(ShellWindowTest, LocalAnalyticsEndpointReceivesTheLaunchsQueuedEvents) {
  LocalAnalyticsService service(folder_ / "service");
  RealWindowOptions options;
  options.settings.analytics_host = service.origin();
  options.settings.analytics_key = "test-key";
  auto window = open(std::move(options));
  ASSERT_TRUE(window);
  ASSERT_TRUE(reached(*window, "ui_ready"));
  EXPECT_TRUE(context::testing::pump_until(
      [&] { return service.received().find("\"event\":\"ui_ready\"") != std::string::npos; }))
      << service.received();
  const std::string received = service.received();
  EXPECT_TRUE(received.starts_with("/batch/ ")) << received;
  EXPECT_NE(received.find("\"api_key\":\"test-key\""), std::string::npos);
  // Captured before the client started, sent once it did.
  EXPECT_NE(received.find("\"event\":\"app_launched\""), std::string::npos) << received;
}

}  // namespace kivo::app::shell_window_test
