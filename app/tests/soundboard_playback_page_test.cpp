// Soundboard playback and global shortcuts end to end: the real page on the test display, the test
// PulseAudio server with "Kivo Test Headphones" as the default sink and "Kivo Test Cable" as the
// live route's cable, parec on both monitors, and xdotool on the keyboard.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/control/control_server/shortcut_worker.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "app/tests/command_page_support.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/json.h"
#include "kivo_test_paths.h"
#include "platform/webview.h"
#include "platform/picked_files.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace kivo::app::soundboard_playback_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using base::json::Value;
using namespace std::chrono_literals;

// Recorder passes the same rate to parec as literal text, so the two have to change together.
constexpr int kRateHz = 48000;

// parec recording one monitor as 32-bit float until stopped, its two channels averaged here: the
// servers' own downmix differs (PulseAudio averages, PipeWire keeps the power, 3 dB more).
class Recorder {
 public:
  Recorder(std::string source, fs::path file) : file_(std::move(file)) {
    pid_ = ::fork();
    // The child replaces itself with parec. If that fails, _exit ends it with 127 without running
    // the test process's exit handlers in the copy. A failed fork leaves pid_ at -1, so nothing is
    // killed later and wait_until_recording() gives up.
    if (pid_ == 0) {
      const std::string out = file_.string();
      ::execlp("parec", "parec", "-d", source.c_str(), "--format=float32le", "--rate=48000", "--channels=2", "--raw",
               "--latency-msec=10", out.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // Ends parec even when a failed assertion leaves the scope early; after an explicit stop() there
  // is no process left to signal.
  ~Recorder() { stop(); }
  // True once the recorder is connected and writing (50 ms of samples on disk).
  bool wait_until_recording() const {
    for (int i = 0; i < 1000; ++i) {
      std::error_code error;
      // 48000 / 20 frames × 2 channels × 4 bytes = 19,200 bytes. On an error file_size returns the
      // largest possible number, which would pass the comparison, hence the check of `error`.
      if (fs::file_size(file_, error) >= kRateHz / 20 * 2 * sizeof(float) && !error) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<float> stop() {
    // The guard matters: kill() with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);
      // Waiting for the exit lets parec finish its file before it is read, and reaps the child.
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The divisions drop an incomplete sample or frame at the end: 19,203 bytes give 4800 floats
    // and 2400 averaged samples.
    std::vector<float> stereo(bytes.size() / sizeof(float));
    std::memcpy(stereo.data(), bytes.data(), stereo.size() * sizeof(float));
    std::vector<float> samples(stereo.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
    return samples;
  }

 private:
  fs::path file_;
  pid_t pid_ = -1;
};

// The RMS level in dB of 10 ms windows; the tone's span is where it is above -40 dBFS.
struct ToneSpan {
  double seconds = 0.0;
  double level_db = -200.0;  // the mean RMS of the windows inside the span
};

// Adds up the loud windows rather than measuring from the first to the last, so silence before,
// after or within the tone does not count, wherever the recording began.
ToneSpan tone_span(const std::vector<float>& samples) {
  constexpr std::size_t kWindow = kRateHz / 100;
  std::size_t loud = 0;
  double energy = 0.0;
  std::size_t counted = 0;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    double sum = 0.0;
    for (std::size_t i = at; i < at + kWindow; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const double rms = std::sqrt(sum / kWindow);
    // 1e-12 keeps the logarithm finite for digital silence; -40 dB corresponds to an RMS of 0.01.
    if (20.0 * std::log10(rms + 1e-12) > -40.0) {
      ++loud;
      energy += sum;
      counted += kWindow;
    }
  }
  ToneSpan span;
  // For example, 200 loud windows × 480 / 48000 = 2.0 s. Without a loud window the level below
  // stays at -200, which also avoids a division by zero.
  span.seconds = static_cast<double>(loud * kWindow) / kRateHz;
  if (counted > 0) span.level_db = 20.0 * std::log10(std::sqrt(energy / static_cast<double>(counted)));
  return span;
}

// The reference for the recorded levels. Channels stay interleaved and the file's own rate is not
// considered, so only the level of the result is used, not its seconds. A file that cannot be
// opened gives -200.
double file_level_db(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return -200.0;
  std::vector<float> samples(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  return tone_span(samples).level_db;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The soundboard and shortcut states are shared between the app and the fixture, so a test can
// look at them directly next to what the page reports.
class PlaybackPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    if (std::getenv("PULSE_SERVER") == nullptr || run("pactl info > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no test sound server (run under the kivo_pulse fixture)";
    }
    ASSERT_EQ(run("pactl set-default-sink kivo_test_headphones"), 0);
    root_ = fs::temp_directory_path() / fmt::format("kivo-playback-page-{}", ::getpid());
    fs::remove_all(root_);
    soundboard_testing::write_file(root_ / "share" / "kivo-daze" / "sounds" / "library.json",
                                   R"({"sounds":[],"boards":["default"]})");
    auto page = testing::open_command_page(context_, root_, root_ / "webview", nullptr, [this](shell::AppBuilder& builder) {
      builder.manage(soundboard_);
      builder.manage(shortcuts_);
    });
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
    install_global_shortcut_handler(*app_);
    start_shortcut_worker(*app_);
    // Collects the playback events from here on. The list is not cleared between the parts of a
    // test, so the phase counts are running totals.
    script(R"(
      const bridge = window.__KIVO_BRIDGE__;
      window.heard = [];
      const handler = bridge.transformCallback((e) => window.heard.push(e.payload));
      await bridge.invoke("plugin:event|listen", {event: "soundboard-playback-state", target: {kind: "Any"}, handler});
      return null;)");
  }
  void TearDown() override {
    // The shortcuts are global to the display, so they are released while the app still exists.
    // The block also ends the hold on the registration before the app is destroyed. After a skip
    // there is no app and nothing to release.
    if (app_) {
      auto registration = hold(shortcuts_->registration);
      for (const auto& [id, hotkey] : registration->registered) {
        // The pointer is copied out, so the lock around the facility is not held during the call.
        if (auto facility = *hold(shortcuts_->facility)) facility->unregister_hotkey(hotkey);
      }
      registration->registered.clear();
    }
    app_.reset();
    fs::remove_all(root_);
  }

  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }
  // Returns the answer as it came, with "ok" or "error", for calls whose refusal is the expected
  // result; ok() is for those that have to succeed.
  Value invoke(std::string_view name, const Value& args = Value::object()) {
    const std::string result = script(fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                                                  name, args.dump()));
    return testing::json(testing::json(result).get<std::string>());
  }
  Value ok(std::string_view name, const Value& args = Value::object()) {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer["ok"] : Value();
  }
  Value heard() { return testing::json(script("return window.heard;")); }
  std::size_t count_phase(std::string_view phase) {
    std::size_t n = 0;
    for (const Value& e : heard()) n += e.value("phase", "") == phase ? 1 : 0;
    return n;
  }
  // With a condition that stays false this is a plain delay that keeps the page's events flowing,
  // which a sleep would hold up.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return context::testing::pump_until(done, limit);
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::shared_ptr<SoundboardState> soundboard_ = std::make_shared<SoundboardState>();
  std::shared_ptr<SoundboardShortcuts> shortcuts_ = std::make_shared<SoundboardShortcuts>();
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(PlaybackPageTest, SoundsPlayToTheSpeakersAndTheCableAndShortcutsPlayThem) {
  // The live route goes to the test cable.
  Value settings = ok("get_settings");
  settings["outputDevice"] = "Kivo Test Cable";
  settings["virtualCableProvider"] = "linux_kivo_daze_sink";
  ok("update_settings", Value{{"settings", settings}});

  const fs::path picked = root_ / "picked" / "tone-1khz.mp3";
  fs::create_directories(picked.parent_path());
  fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone-1khz.mp3", picked);
  platform::remember_picked_file(picked, platform::PickedFor::kReading);
  const Value imported = ok("sb_import_sound", Value{{"filePath", picked.string()}});
  ASSERT_EQ(imported.value("outcome", ""), "imported");
  const std::string id = imported["sound"].value("id", "");
  const Value view = ok("sb_get_soundboard_view");
  EXPECT_NE(view.dump().find(R"("boardId":"board-default")"), std::string::npos);

  // A whole play, recorded on both monitors.
  {
    Recorder speakers("kivo_test_headphones.monitor", root_ / "speakers.raw");
    Recorder cable("kivo_test_cable.monitor", root_ / "cable.raw");
    // Playing earlier would cut the start of the tone from a recording and shorten its span.
    ASSERT_TRUE(speakers.wait_until_recording() && cable.wait_until_recording());
    const Value played = ok("sb_play_sound", Value{{"soundId", id}});
    const auto duration_ms = played.value("durationMs", 0);
    // The tone is two seconds long; MP3 encoding pads the ends, hence the tolerance.
    EXPECT_NEAR(duration_ms, 2000, 60);
    ASSERT_TRUE(pump_until([&] { return count_phase("completed") == 1; }, 10s)) << heard().dump();
    EXPECT_EQ(heard()[0].value("durationMs", 0), duration_ms);
    const double file_db = file_level_db(picked);
    for (Recorder* recorder : {&speakers, &cable}) {
      const ToneSpan span = tone_span(recorder->stop());
      // A device thread held up on a loaded machine costs a few blocks at most (the route ends at
      // the sound's length + 100 ms).
      EXPECT_NEAR(span.seconds, duration_ms / 1000.0, 0.25);
      // The playback gain of 0.8 lowers the level by 20 × log10(1 / 0.8) = 1.94 dB.
      EXPECT_NEAR(file_db - span.level_db, 1.9, 0.5);
    }
  }

  // A stop silences both within 150 ms.
  {
    Recorder speakers("kivo_test_headphones.monitor", root_ / "speakers-stop.raw");
    Recorder cable("kivo_test_cable.monitor", root_ / "cable-stop.raw");
    ASSERT_TRUE(speakers.wait_until_recording() && cable.wait_until_recording());
    ok("sb_play_sound", Value{{"soundId", id}});
    // The second start counted since SetUp, the first being that of the whole play above.
    ASSERT_TRUE(pump_until([&] { return count_phase("started") == 2; }));
    const auto started = std::chrono::steady_clock::now();
    pump_until([] { return false; }, 500ms);
    EXPECT_EQ(ok("sb_stop_sound", Value{{"soundId", id}}), Value(1));
    // Taken after the stop has been answered, so the call's own time is part of the allowance:
    // 0.55 s measured permits up to 0.70 s of tone.
    const double played_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(pump_until([&] { return count_phase("stopped") == 1; }));
    // Records on past the stop, so a sound that went on playing would lengthen the span and fail
    // the limit.
    std::this_thread::sleep_for(300ms);
    for (Recorder* recorder : {&speakers, &cable}) {
      const ToneSpan span = tone_span(recorder->stop());
      EXPECT_LT(span.seconds, played_s + 0.15);
      // Guards against a pass on a recording that holds no tone.
      EXPECT_GT(span.seconds, 0.3);
    }
  }

  // Ctrl+Shift+K held for a second plays the sound once.
  const Value bound = ok("sb_set_binding", Value{{"soundId", id}, {"combination", "Ctrl+Shift+K"}});
  EXPECT_EQ(bound.value(id, ""), "Ctrl+Shift+K");
  EXPECT_EQ(ok("sb_get_shortcut_errors"), Value::array());
  const std::size_t before = count_phase("started");
  // A held key can repeat on X, so the count shows that repeats start no further plays; the extra
  // 300 ms after the first match would catch a late one.
  ASSERT_EQ(run("xdotool keydown ctrl+shift+k"), 0);
  pump_until([] { return false; }, 1s);
  ASSERT_EQ(run("xdotool keyup ctrl+shift+k"), 0);
  ASSERT_TRUE(pump_until([&] { return count_phase("started") == before + 1; }));
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(count_phase("started"), before + 1);
  ok("sb_stop_all");

  // Paused while the window has the focus: a press plays nothing.
  window_->focus();
  if (pump_until([&] { return window_->is_focused(); }, 3s)) {
    EXPECT_EQ(ok("sb_set_shortcuts_paused", Value{{"paused", true}}), Value());
    EXPECT_TRUE(hold(shortcuts_->registration)->paused);
    const std::size_t paused_before = count_phase("started");
    ASSERT_EQ(run("xdotool key ctrl+shift+k"), 0);
    // That nothing starts can only be seen by waiting, so a press gets half a second to have an
    // effect.
    pump_until([] { return false; }, 500ms);
    EXPECT_EQ(count_phase("started"), paused_before);
    EXPECT_EQ(ok("sb_set_shortcuts_paused", Value{{"paused", false}}), Value());
  } else {
    ADD_FAILURE() << "the main window did not take the focus";
  }

  // A combination this test's own connection grabbed first is refused by the system.
  Display* own = XOpenDisplay(nullptr);
  ASSERT_NE(own, nullptr);
  // The server grants a key combination on the root window to one client at a time, so the app's
  // later request for it is refused.
  XGrabKey(own, XKeysymToKeycode(own, XStringToKeysym("j")), ControlMask | ShiftMask, DefaultRootWindow(own), True,
           GrabModeAsync, GrabModeAsync);
  // Xlib buffers requests; the sync makes sure that the server has the grab before the app asks
  // for the same keys.
  XSync(own, False);
  ok("sb_import_legacy_bindings", Value{{"bindings", Value{{id, "Ctrl+Shift+K"}}}});
  ok("sb_set_binding", Value{{"soundId", id}, {"combination", Value()}});
  const Value refused = invoke("sb_set_binding", Value{{"soundId", id}, {"combination", "Ctrl+Shift+J"}});
  EXPECT_EQ(refused.value("error", ""), "That shortcut is unavailable or used by another app. Try another combination.");
  // The import itself succeeds although the keys are taken: the refusal appears in the shortcut
  // errors, prefixed with the combination.
  ok("sb_import_legacy_bindings", Value{{"bindings", Value{{id, "Ctrl+Shift+J"}}}});
  const Value want_errors =
      Value::array({"Ctrl+Shift+J: That shortcut is unavailable or used by another app. Try another combination."});
  EXPECT_EQ(ok("sb_get_shortcut_errors"), want_errors);
  // Closing the connection also gives up its grab.
  XCloseDisplay(own);
}

}  // namespace
}  // namespace kivo::app::soundboard_playback_page_test
