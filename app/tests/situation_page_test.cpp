// Situations end to end from the real page on the test display: a situation made of an imported
// WAV, played to "Kivo Test Headphones" (the test PulseAudio server's default sink, recorded with
// parec) and stopped; then the outside site's catalogue and an import read from a stand-in HTTPS
// site on 127.0.0.1, and an import the page cancels.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/tests/command_page_support.h"
#include "app/tests/https_download_server.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/json.h"
#include "kivo-base/sha256.h"
#include "kivo_test_paths.h"
#include "platform/webview.h"
#include "platform/picked_files.h"

namespace kivo::app::situation_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using base::json::Value;
using namespace std::chrono_literals;

// Drives one real page on the test display through the life of a situation and checks what the
// page, the sound server and the stored files show. The fixture starts a local HTTPS server, opens
// the page with the soundboard and situation states it also holds itself, and hooks two event
// lists into the page before any command runs. The test sends its commands through the page's
// bridge and reads those lists back. Its steps build on one another: the situation made first is
// played, edited and stopped later, and event counts include the plays of earlier steps.
int run(const std::string& command) { return std::system(command.c_str()); }

// Seconds of the recording (mono float at 48 kHz) whose 10 ms windows are above -40 dBFS.
double loud_seconds(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops a trailing part of a sample, which a recorder stopped in the middle of a
  // write can leave behind. A recording that is absent or empty gives no samples and so 0 seconds.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  // 480 samples at 48 kHz are 10 ms, so 100 windows make a second. With 35 loud windows the result
  // is 0.35. A last window that is not full is left out.
  constexpr std::size_t kWindow = 480;
  std::size_t loud = 0;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    double sum = 0.0;
    for (std::size_t i = at; i < at + kWindow; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    // The level is the window's RMS, so -40 dBFS is an RMS of 0.01. The tiny added term keeps
    // log10 away from zero: pure silence comes out as -240 dB instead of minus infinity.
    if (20.0 * std::log10(std::sqrt(sum / kWindow) + 1e-12) > -40.0) ++loud;
  }
  return static_cast<double>(loud) / 100.0;
}

class SituationPageTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the result goes into a static member that SetUp reads before each
  // test.
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    if (std::getenv("PULSE_SERVER") == nullptr || run("pactl info > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no test sound server (run under the kivo_pulse fixture)";
    }
    // Plays go to the default sink, and the recorder listens to the monitor of this same sink, so
    // the two names must stay in step.
    ASSERT_EQ(run("pactl set-default-sink kivo_test_headphones"), 0);
    // The process id keeps two runs at the same time out of each other's folders. The folder is
    // also emptied first, because an earlier run with the same id may have left files.
    root_ = fs::temp_directory_path() / fmt::format("kivo-situation-page-{}", ::getpid());
    fs::remove_all(root_);
    // An empty built-in library means that the sounds in play are the ones the test imports
    // itself.
    soundboard_testing::write_file(root_ / "share" / "kivo-daze" / "sounds" / "library.json",
                                   R"({"sounds":[],"boards":["default"]})");
    // Must come before the page opens, since it also sets the client options on the situation
    // state that is handed to the app below.
    serve_site();
    auto page = testing::open_command_page(context_, root_, root_ / "webview", nullptr, [this](shell::AppBuilder& builder) {
      builder.manage(soundboard_);
      builder.manage(situations_);
    });
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
    // Both listeners are awaited here, before the first command, so no event of a later play or
    // import can be missed. The lists are never cleared, which is why the test counts events
    // across plays.
    script(R"(
      const bridge = window.__KIVO_BRIDGE__;
      window.plays = [];
      window.progress = [];
      const plays = bridge.transformCallback((e) => window.plays.push(e.payload));
      const progress = bridge.transformCallback((e) => window.progress.push(e.payload));
      await bridge.invoke("plugin:event|listen", {event: "soundboard-playback-state", target: {kind: "Any"}, handler: plays});
      await bridge.invoke("plugin:event|listen", {event: "situation-import-progress", target: {kind: "Any"}, handler: progress});
      return null;)");
  }
  // The app goes first, while the server it may still be talking to exists, and the folder goes
  // last because the app and the server both use files in it.
  void TearDown() override {
    app_.reset();
    server_.reset();
    fs::remove_all(root_);
  }

  // "sit_TEN" lists ten sounds and PNG artwork; "sit_SLOW" one sound whose download never ends.
  void serve_site() {
    std::string choices;
    std::string replies;
    // Each audio path is the SHA-256 of the bytes served there, both taken from the same string,
    // so they cannot drift apart. Sound 0 becomes "snd_100" and sound 9 "snd_109".
    for (int i = 0; i < 10; ++i) {
      const std::string bytes = "RIFF page sound " + std::to_string(i);
      const std::string revision = base::sha256_hex(base::sha256(bytes));
      choices += fmt::format(R"({}{{"id":"snd_{}","label":"Sound {}","href":"https://cdn.test/audio/{}.wav","duration":1}})",
                             i ? "," : "", 100 + i, i, revision);
      // Every reply starts with a comma because the replies are appended after the slow sound's
      // entry in the server's table. The choices form a list of their own, so there the first one
      // has none.
      replies += fmt::format(R"(,"/audio/{}.wav": [{{"status": 200, "body_file": "{}"}}])", revision, served("s" + std::to_string(i), bytes));
    }
    const std::string slow = base::sha256_hex(base::sha256("slow"));
    const std::string list = fmt::format(
        R"({{"schemaVersion":1,"situations":[{{"id":"sit_TEN","slug":"ten","label":"Ten","description":"","image":"/assets/situations/ten.png","choices":[{}]}},)"
        R"({{"id":"sit_SLOW","slug":"slow","label":"Slow","description":"","choices":[{{"id":"snd_1","label":"Slow","href":"https://cdn.test/audio/{}.wav","duration":1}}]}}]}})",
        choices, slow);
    server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
        root_ / "server", fmt::format(R"({{"/exports/situations.v1.json": [{{"status": 200, "body_file": "{}"}}],)"
                                      R"("/assets/situations/ten.png": [{{"status": 200, "body_file": "{}"}}],)"
                                      R"("/audio/{}.wav": [{{"status": 200, "body": "slow", "stall_after": 1}}]{}}})",
                                      served("list.json", list), served("ten.png", std::string("\x89PNG\r\n\x1a\n", 8) + "art"),
                                      slow, replies));
    auto options = server_->client_options();
    // These options let the names web.test and cdn.test reach the local server and let its
    // certificate be accepted. They are set on the shared state, so the commands called from the
    // page use them too.
    situations_->client_options = SourceClientOptions{.connect_to = options.connect_to, .ca_file = options.ca_file};
  }
  // Writes the bytes to disk and returns the path, which goes into the server's reply table as
  // "body_file".
  std::string served(const std::string& name, const std::string& bytes) {
    soundboard_testing::write_file(root_ / "served" / name, bytes);
    return (root_ / "served" / name).string();
  }

  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }
  // The arguments are pasted into the script as JSON, which is also a valid JavaScript object. A
  // rejected call is caught and returned as {"error": ...}, so a failing command does not make the
  // script itself fail.
  Value invoke(std::string_view name, const Value& args = Value::object()) {
    const std::string result = script(fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                                                  name, args.dump()));
    // Parsed twice: the script returns a string made by JSON.stringify, and page_script hands that
    // string back encoded as JSON once more.
    return testing::json(testing::json(result).get<std::string>());
  }
  // For calls that must succeed. A rejection is recorded with the command's name and its full
  // answer, and the caller gets a null value.
  Value ok(std::string_view name, const Value& args = Value::object()) {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer["ok"] : Value();
  }
  Value heard(std::string_view list) { return testing::json(script(fmt::format("return window.{};", list))); }
  // Reads the whole list from the page on each call, so it can be used as the condition of
  // pump_until.
  std::size_t count_phase(std::string_view phase) {
    std::size_t n = 0;
    for (const Value& e : heard("plays")) n += e.value("phase", "") == phase ? 1 : 0;
    return n;
  }
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return context::testing::pump_until(done, limit);
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  // Declared before app_, so the context is built first and destroyed after the app opened with
  // it.
  const context::ApplicationContext context_ = context::build_application_context();
  std::shared_ptr<SoundboardState> soundboard_ = std::make_shared<SoundboardState>();
  std::shared_ptr<SituationState> situations_ =
      std::make_shared<SituationState>(soundboard_site_of("https://web.test", "cdn.test"));
  std::unique_ptr<https_test_support::HttpsDownloadServer> server_;
  std::unique_ptr<shell::App> app_;
  // Not owned here. It comes with the page, so it must not be used once TearDown has reset the
  // app.
  platform::webview::Window* window_ = nullptr;
};

TEST_F(SituationPageTest, ASituationIsMadePlayedStoppedAndImported) {
  const fs::path picked = root_ / "picked" / "tone.wav";
  fs::create_directories(picked.parent_path());
  fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.wav", picked);
  // The path is registered for reading before the command names it, and the command gets exactly
  // the same path as text.
  platform::remember_picked_file(picked, platform::PickedFor::kReading);
  const Value imported = ok("sb_import_situation_sound", Value{{"filePath", picked.string()}, {"situationId", Value()}});
  ASSERT_EQ(imported.value("outcome", ""), "imported");
  EXPECT_EQ(imported["sound"].value("poolOnly", false), true);
  const std::string sound_id = imported["sound"].value("id", "");
  // No "situationId" is sent, so a new situation is made and gets an id of its own. The later save
  // passes that id and changes this one instead.
  const Value saved = ok("sb_save_custom_situation", Value{{"name", "Door"}, {"description", ""}, {"icon", "ghost"},
                                                           {"soundIds", Value::array({sound_id})}});
  const std::string situation_id = saved.value("situationId", "");
  ASSERT_TRUE(situation_id.starts_with("local_"));

  // A play is heard on the headphones and its events carry the situation.
  {
    const fs::path recording = root_ / "headphones.raw";
    // The child only replaces itself with parec. If that fails it leaves through _exit, so it
    // never runs the test's own cleanup or goes on as a second copy of the test.
    const pid_t recorder = ::fork();
    if (recorder == 0) {
      ::execlp("parec", "parec", "-d", "kivo_test_headphones.monitor", "--format=float32le", "--rate=48000",
               "--channels=1", "--raw", "--latency-msec=10", recording.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 10 seconds until 9600 bytes are recorded, which is 2400 float samples or 50 ms.
    // Playing sooner could lose the start of the sound, because the recorder may not be connected
    // yet.
    for (int i = 0; i < 1000 && !(fs::exists(recording) && fs::file_size(recording) >= 9600); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    const Value played = ok("sb_play_situation", Value{{"situationId", situation_id}});
    EXPECT_EQ(played.value("soundId", ""), sound_id);
    ASSERT_TRUE(pump_until([&] { return count_phase("completed") == 1; })) << heard("plays").dump();
    ::kill(recorder, SIGINT);
    ::waitpid(recorder, nullptr, 0);
    // The recording also holds the silence before and after the play, so only loud windows are
    // counted, not its length.
    EXPECT_GT(loud_seconds(recording), 0.3);
    for (const Value& e : heard("plays")) EXPECT_EQ(e.value("situationId", ""), situation_id);
  }

  // A stop ends a play of a two-second sound with one "stopped".
  const fs::path long_tone = root_ / "picked" / "tone-1khz.mp3";
  fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone-1khz.mp3", long_tone);
  platform::remember_picked_file(long_tone, platform::PickedFor::kReading);
  const std::string long_id = ok("sb_import_situation_sound", Value{{"filePath", long_tone.string()}})["sound"].value("id", "");
  // Replaces the pool with the long sound alone, so the next play cannot pick the short one and
  // end before the stop arrives.
  ok("sb_save_custom_situation", Value{{"situationId", situation_id}, {"name", "Door"}, {"description", ""},
                                       {"icon", "ghost"}, {"soundIds", Value::array({long_id})}});
  ok("sb_play_situation", Value{{"situationId", situation_id}});
  // The first play already left one "started" in the list, so the second one marks this play as
  // running.
  ASSERT_TRUE(pump_until([&] { return count_phase("started") == 2; }));
  EXPECT_EQ(ok("sb_stop_situation", Value{{"situationId", situation_id}}), Value(1));
  ASSERT_TRUE(pump_until([&] { return count_phase("stopped") == 1; }));
  // The condition is never true, so this pumps for the full 300 ms and gives a second "stopped"
  // the time to show up before the count is checked again.
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(count_phase("stopped"), 1u);

  // The outside site's catalogue and an import of its ten sounds.
  const Value catalogue = ok("sb_browse_source_situations", Value{{"refresh", true}});
  ASSERT_EQ(catalogue["situations"].size(), 2u);
  const std::string operation = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const Value view =
      ok("sb_import_source_situation", Value{{"situationId", "sit_TEN"}, {"poolSize", 10}, {"operationId", operation}});
  const Value progress = heard("progress");
  // Ten sounds give eleven progress events, and the last one reports all ten as completed.
  ASSERT_EQ(progress.size(), 11u) << progress.dump();
  EXPECT_EQ(progress[10].value("completed", 0), 10);
  bool shown = false;
  for (const Value& entry : view["situations"]) {
    if (entry.value("id", "") != "sit_TEN") continue;
    shown = true;
    EXPECT_EQ(entry["localSoundIds"].size(), 10u);
    EXPECT_TRUE(entry.value("image", "").starts_with("data:image/png;base64,"));
  }
  EXPECT_TRUE(shown) << view.dump();

  // An import the page cancels while its download waits leaves the document as it was.
  const fs::path boards = root_ / "data" / "daze.marlquist.app" / "sounds" / "situation-boards-v1.json";
  const std::string before = soundboard_testing::read_file(boards);
  // Both outcomes of the import become a plain value, so the script can return the message of a
  // rejection. The 500 ms pause lets the import get as far as its stalled download before the
  // cancel is sent.
  const std::string cancelled = script(fmt::format(R"(
      const bridge = window.__KIVO_BRIDGE__;
      const importing = bridge.invoke("sb_import_source_situation",
          {{situationId: "sit_SLOW", poolSize: 10, operationId: "{0}"}}).then(() => "finished", (e) => e);
      await new Promise((done) => setTimeout(done, 500));
      await bridge.invoke("sb_cancel_situation_import", {{operationId: "{0}"}});
      return await importing;)",
                                                   "{1f8fad5b-d9cb-469f-a165-70867728950e}"));
  EXPECT_EQ(testing::json(cancelled), "Import cancelled. Your existing pool has been kept.");
  // The file is compared as text, so even a rewrite that changed only the formatting would be
  // noticed.
  EXPECT_EQ(soundboard_testing::read_file(boards), before);
}

}  // namespace
}  // namespace kivo::app::situation_page_test
