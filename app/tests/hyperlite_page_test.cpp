// Fast voices end to end from the real embedded page on the test display, against the private
// PulseAudio server of scripts/pulse-test-daemon and a local HTTPS stand-in for the maker's
// download host serving two voices over the generated F = 100 tone bundle (speaker 1: 220 Hz on
// every voiced frame) and a PNG portrait. The page refreshes the catalogue, downloads a voice,
// starts the audio with effects off (the dry tone on the cable), activates the fast voice (220 Hz
// on the cable), unloads it (the tone again), prepares the onboarding voices and asks for the
// native pack's state. Real time and real devices, so it runs alone.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/library/beatrice_catalogue/native_pack.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/hyperlite/hyperlite_commands.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/session_helpers.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/tests/command_page_support.h"
#include "app/tests/https_download_server.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/sha256.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::hyperlite_page_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using base::json::Value;
using namespace std::chrono_literals;
using context::testing::pump_until;

// A tone played into the mic sink comes out of that sink's monitor, which the page sets as its
// input device. The cable works the other way round: the application plays into it and the
// recorder listens on its monitor.
constexpr char kMicSink[] = "Kivo Test Mic";
constexpr char kMicSource[] = "Monitor of Kivo Test Mic";
constexpr char kCable[] = "Kivo Test Cable";
constexpr char kCableMonitor[] = "Monitor of Kivo Test Cable";
constexpr std::uint32_t kRate = 48000;
const char* const kGraphs[] = {"phone.onnx", "pitch.onnx", "acoustic.onnx"};

// The threads of this process whose system name begins with `prefix`.
int threads_named(std::string_view prefix) {
  // Linux lists one folder per thread under /proc/self/task, and its comm file holds the thread's
  // name cut to 15 characters. "hyperlite-infer" is exactly 15 long, so a longer prefix could not
  // match.
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ends between the listing and the read gives no line and is left out of the
    // count.
    if (std::getline(comm, name) && name.starts_with(prefix)) ++count;
  }
  return count;
}

fs::path tone_dir() { return fs::path(KIVO_BEATRICE_FIXTURE_DIR) / "tone100"; }

std::vector<float> sine(double hz, double seconds, float amplitude) {
  // A fraction of a sample is cut off: 55 s at 48,000 Hz gives 2,640,000 samples.
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The phase is worked out in double from the sample's index, so rounding does not add up over
    // a tone of a minute or so.
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  return out;
}

// The median frequency of the audible 50 ms windows of heard[from, to); 0 when none is audible.
double audible_frequency(const std::vector<float>& heard, std::size_t from, std::size_t to) {
  std::vector<double> frequencies;
  // 2400 samples are 50 ms at 48 kHz. A rest shorter than that is dropped, so the half second
  // measured later, 24,000 samples, gives ten windows.
  for (std::size_t at = from; at + 2400 <= to; at += 2400) {
    const auto m = audio::testing::measure_whole_cycles(heard, at, 2400, kRate);
    if (m.rms > 0.02) frequencies.push_back(m.frequency_hz);
  }
  if (frequencies.empty()) return 0.0;
  // Sorts just far enough to put the middle value in its place. With an even count it is the upper
  // of the two middle ones: for ten windows index 5, the sixth smallest. One window spoilt by a
  // gap therefore does not move the answer.
  std::nth_element(frequencies.begin(), frequencies.begin() + static_cast<std::ptrdiff_t>(frequencies.size() / 2),
                   frequencies.end());
  return frequencies[frequencies.size() / 2];
}

// Builds a catalogue entry whose sizes come from the fixture files and whose digests come from
// their manifest, so the entry follows the fixture when it is regenerated. The id is part of each
// URL, which keeps the two voices' downloads apart although their bytes are the same.
Value voice(const std::string& id, Value presentation) {
  // Both dereferences count on a fixture manifest that exists, stays within 1 MiB and parses.
  const Value bundle = *base::json::parse(*base::read_file_capped(tone_dir() / "manifest.json", 1 << 20));
  Value artifacts = Value::array();
  for (const char* file : kGraphs) {
    artifacts.push_back({{"filename", file},
                         {"sizeBytes", fs::file_size(tone_dir() / file)},
                         {"sha256", bundle["graphs"][file]},
                         {"url", "https://cdn.test/models/hyperlite/test/" + id + "/" + file}});
  }
  return {{"id", id},           {"revision", 1u},      {"name", id},          {"tone", "Tone"},
          {"accent", "violet"}, {"gender", "neutral"}, {"defaultPitchShift", 0}, {"speakerIndex", 1u},
          {"sortOrder", 0},     {"artifacts", artifacts}, {"bundle", bundle}, {"presentation", presentation}};
}

class HyperlitePageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The answer is kept for SetUp, which skips each test when there is no display.
    has_display_ = context::testing::start_gtk_on_test_display();
    // The process id keeps the folders of parallel runs apart; a folder left by an earlier process
    // with the same id is removed before use.
    root_ = fs::temp_directory_path() / fmt::format("kivo-hyperlite-page-{}", ::getpid());
    fs::remove_all(root_);
    configure_startup_records({&base::real_clock(), root_ / "state" / "logs"});
    begin_startup_state();
  }
  static void TearDownTestSuite() {
    fs::remove_all(root_);
  }

  void SetUp() override {
    // A skip in SetUp leaves out the test body, but GoogleTest still calls TearDown, which is why
    // app_ may be null there.
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    pulse_ = pa::make_pulse_audio_host();
    if (!pulse_->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
    // The last argument tells the directions apart: false for a sink that is played into, true for
    // a monitor that is recorded from.
    if (!audio::find_audio_device(*pulse_, kMicSink, false) || !audio::find_audio_device(*pulse_, kCableMonitor, true)) {
      GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";
    }
    // Noise suppression takes a steady tone out as noise within a second or two; the tone here
    // stands for a voice.
    ASSERT_TRUE(testing::switch_noise_suppression_off(*voice_.live->state().live_parameters, root_));
  }
  void TearDown() override {
    // The audio is shut down while the application still exists, then the application goes, and
    // only then is the count of session helpers expected to fall to zero.
    if (app_) run_quit_audio_cleanup(*app_);
    app_.reset();
    EXPECT_TRUE(pump_until([] { return running_session_helpers() == 0; }));
  }

  // Needs window_, so it can be called only once the test body has opened the page.
  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<pa::AudioHost> pulse_;
  // The application's live voice, one per test.
  testing::TestLiveVoice voice_;
  std::unique_ptr<platform::shell::App> app_;
  // A plain pointer handed out with the page, set together with app_ and not freed here.
  platform::webview::Window* window_ = nullptr;
};

TEST_F(HyperlitePageTest, ACatalogueVoiceIsDownloadedActivatedAndUnloadedFromThePage) {
  // The host: the catalogue, the portrait and both voices' graphs.
  fs::create_directories(root_ / "served");
  // The eight bytes are the PNG signature; the text added after it is no picture data, so the file
  // passes for a PNG by its beginning alone.
  std::string art("\x89PNG\r\n\x1A\n", 8);
  art += "a portrait";
  std::ofstream(root_ / "served" / "goth.png", std::ios::binary) << art;
  // Taken over the same bytes that were just written for the server, so the digest in the
  // catalogue matches the portrait that is served.
  const std::string digest = base::sha256_hex(base::sha256(art));
  Value goth = voice("goth_mommy", {{"image", "https://cdn.test/hyperlite/beatrice/art/goth.png"},
                                    {"imageSha256", digest}, {"accentColor", "#c084fc"}, {"portraitScale", 1.0},
                                    {"portraitOffsetY", 0}, {"reelScale", 1.0}, {"reelOffsetY", 0}});
  // This portrait is a bundled one, so the entry has no digest and the server needs no path for
  // it.
  Value gojo = voice("gojo", {{"image", "bundled:kobo"}, {"accentColor", "#ffae45"}, {"portraitScale", 1.0},
                              {"portraitOffsetY", 0}, {"reelScale", 1.0}, {"reelOffsetY", 0}});
  Value catalogue = {{"schema", "kivo.hyperlite.beatrice-catalogue.v1"}, {"revision", "test.1"},
                     {"voices", Value::array({goth, gojo})}};
  std::ofstream(root_ / "served" / "catalogue.json") << catalogue.dump();
  Value served = Value::object();
  // Each path maps to a list of answers, here a list of one, whose body is read from a file.
  served["/hyperlite/beatrice/v1/manifest.json"] =
      Value::array({{{"status", 200}, {"body_file", (root_ / "served" / "catalogue.json").string()}}});
  served["/hyperlite/beatrice/art/goth.png"] =
      Value::array({{{"status", 200}, {"body_file", (root_ / "served" / "goth.png").string()}}});
  for (const char* id : {"goth_mommy", "gojo"}) {
    for (const char* file : kGraphs) {
      served[fmt::format("/models/hyperlite/test/{}/{}", id, file)] =
          Value::array({{{"status", 200}, {"body_file", (tone_dir() / file).string()}}});
    }
  }
  https_test_support::HttpsDownloadServer server(root_ / "server", served.dump());
  auto services = std::make_shared<HyperliteServices>();
  // The same host as in the URLs that voice() and the portrait entry write.
  services->cdn_host = "cdn.test";
  services->downloads.http = server.client_options();
  auto page = testing::open_command_page(context_, root_, root_ / "webview", &base::real_clock(),
                                         [&](platform::shell::AppBuilder& builder) { builder.manage(services); }, testing::returning_user_storage(), voice_);
  ASSERT_TRUE(page) << page.error();
  app_ = std::move(page->app);
  window_ = page->window;

  VoiceLibrary library;
  // Gives the library an active voice, so that the check after the activation can see it cleared.
  library.active_voice_id = "an-rvc-voice";
  const auto paths = testing::paths_under(root_);
  ASSERT_TRUE(save_voice_library(library, voice_library_path(paths)));

  // The listener is registered before the download starts, so the early reports are caught as
  // well. Reports and the command's reply reach the page separately; the pause of 100 ms lets the
  // last reports arrive before the highest percentage is taken.
  const std::string installed = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.percents = [];
    const handler = bridge.transformCallback((e) => window.percents.push(e.payload.percent));
    await bridge.invoke("plugin:event|listen", {event: "hyperlite-download-progress", target: {kind: "Any"}, handler});
    // The page's own voice screen may have refreshed the catalogue already; a second refresh
    // finds nothing new either way.
    await bridge.invoke("refresh_beatrice_catalogue");
    const second = await bridge.invoke("refresh_beatrice_catalogue");
    const downloaded = await bridge.invoke("download_hyperlite_voice", {voiceId: "goth_mommy"});
    await new Promise((resolve) => setTimeout(resolve, 100));
    const status = await bridge.invoke("get_hyperlite_status");
    const goth = status.voices.find((v) => v.id === "goth_mommy");
    return JSON.stringify([second, downloaded, Math.max(...window.percents), goth.installed,
                           goth.presentation.imageSrc.includes("/art/")]);)");
  // The page returns JSON text, which script() hands back encoded as JSON once more, hence the
  // outer quotes. In order: the second refresh fetched nothing, the download succeeded without a
  // value, progress reached 100, the voice is installed, and its portrait comes from the art
  // folder.
  EXPECT_EQ(installed, R"("[false,null,100,true,true]")");

  // Doubled braces are literal ones for fmt. The current settings are spread first, so just the
  // two devices and the cable provider change.
  const std::string started = script(fmt::format(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const settings = await bridge.invoke("get_settings");
    await bridge.invoke("update_settings", {{settings: {{...settings, inputDevice: "{}", outputDevice: "{}",
                                                         virtualCableProvider: "linux_kivo_daze_sink"}}}});
    return JSON.stringify(await bridge.invoke("start_audio_passthrough"));)",
                                                 kMicSource, kCable));
  EXPECT_EQ(started, R"("\"Audio passthrough started\"")");
  ASSERT_TRUE(voice_.live->state().audio_running->load());

  auto mic = audio::find_audio_device(*pulse_, kMicSink, false);
  auto cable_monitor = audio::find_audio_device(*pulse_, kCableMonitor, true);
  ASSERT_TRUE(mic && cable_monitor);
  // One tone of 55 s has to span the waits for the dry tone, the fast voice and the dry tone
  // again; the recording has room for 5 s more.
  constexpr std::size_t kRecordFrames = 60 * kRate;
  auto recorder = audio::testing::SignalRecorder::start(*cable_monitor, kRecordFrames);
  ASSERT_TRUE(recorder) << recorder.error();
  auto player = audio::testing::SignalPlayer::start(*mic, sine(440.0, 55.0, 0.3f));
  ASSERT_TRUE(player) << player.error();
  // The last half second, recorded at least a second after `from`, carries `hz`.
  auto hears = [&](double hz, std::size_t from) {
    const std::vector<float> heard = recorder->samples();
    // Keeps sound from before a switch out of the measurement. With `from` at 96,000 nothing is
    // judged until 144,000 samples exist, so the half second measured starts at sample 120,000 or
    // later.
    if (heard.size() < from + kRate) return false;
    // Silence measures as 0 Hz, far outside the 5 Hz allowed, so a quiet cable does not pass for
    // either tone.
    return std::fabs(audible_frequency(heard, heard.size() - kRate / 2, heard.size()) - hz) < 5.0;
  };
  ASSERT_TRUE(pump_until([&] { return hears(440.0, 0); }, 20s)) << "the dry tone did not reach the cable";

  const std::string activated = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const status = await bridge.invoke("activate_hyperlite_voice", {voiceId: "goth_mommy"});
    return JSON.stringify(status.activeVoiceId);)");
  EXPECT_EQ(activated, R"("\"goth_mommy\"")");
  // Activating a fast voice clears the active voice saved in the library.
  EXPECT_FALSE(load_voice_library(voice_library_path(paths)).active_voice_id.has_value());
  // Read after the command has replied, so what hears() measures was recorded with the new voice
  // already committed.
  std::size_t mark = recorder->samples().size();
  EXPECT_TRUE(pump_until([&] { return hears(220.0, mark); }, 20s)) << "the fast voice did not reach the cable";
  EXPECT_EQ(threads_named("hyperlite-infer"), 1) << "the session converts on its fast-voice thread";

  const std::string unloaded = script(R"(
    const status = await window.__KIVO_BRIDGE__.invoke("unload_hyperlite_voice");
    return JSON.stringify(status.activeVoiceId);)");
  // JSON.stringify turns null into the text null, which then arrives as a quoted string.
  EXPECT_EQ(unloaded, R"("null")");
  mark = recorder->samples().size();
  EXPECT_TRUE(pump_until([&] { return hears(440.0, mark); }, 20s)) << "the tone did not come back";
  stop_voice_conversion(*voice_.live, {});

  // Nothing of the native pack is installed in this test, so its download size must be the sum of
  // all the pins.
  std::uint64_t pinned = 0;
  for (const NativeGraphPin& pin : native_graph_pins()) pinned += pin.size_bytes;
  const std::string prepared = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const prepared = await bridge.invoke("prepare_onboarding_voice_models");
    const status = await bridge.invoke("get_hyperlite_status");
    const pack = await bridge.invoke("check_hyperlite_models_status");
    return JSON.stringify([prepared, status.voices.find((v) => v.id === "gojo").installed, pack.ready,
                           pack.totalDownloadSize]);)");
  // gojo was not downloaded earlier in the test, so its installed flag shows that the preparation
  // fetched it. The native pack is separate from the onboarding voices and stays not ready.
  EXPECT_EQ(prepared, fmt::format(R"("[null,true,false,{}]")", pinned));
}

}  // namespace kivo::app::hyperlite_page_test
