// Text to speech end to end from the real embedded page on the test display, against a local HTTPS
// stand-in for the model hub serving the speech engine's generated Supertonic model: the page
// downloads the model with its progress events, sees it installed, speaks an English sentence with
// automatic language (its progress stages and a WAV at the model's rate in the outputs folder) and
// adds the speech to the soundboard as a sound tagged "tts". With the private PulseAudio server of
// scripts/pulse-test-daemon, speech converted into the generated tone voice on a real worker is
// added to the soundboard and played from it onto the test cable.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <sndfile.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/library/voice_library/voice_library.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/speech/tts/tts_download.h"
#include "app/speech/tts/tts_services.h"
#include "app/speech/tts/tts_voice_conversion.h"
#include "app/tests/command_page_support.h"
#include "app/tests/https_download_server.h"
#include "app/tests/tts_test_support.h"
#include "app/tests/worker_test_support.h"
#include "kivo-base/json.h"
#include "kivo_test_paths.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"

namespace kivo::app::tts_page_test {

namespace fs = std::filesystem;
using base::json::Value;

// Drives the speech commands through the page's own bridge in a real window and compares their
// replies, events and files with what ends up on disk and, in the second test, on an audio device.
// Each test prepares its files and services under root_, opens the page with those services
// managed by the app, and then runs scripts that download, synthesize and add in that order, since
// each command needs the result of the one before. The fixture owns the app and shuts it down
// before deleting the folder it works in.
class TtsPageTest : public ::testing::Test {
 protected:
  // GTK is started once for the whole suite; the result is kept in a static so that each test can
  // skip itself when there is no display.
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }
  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // The process id keeps parallel runs apart, and the removal clears what an earlier run with
    // the same id may have left.
    root_ = fs::temp_directory_path() / fmt::format("kivo-tts-page-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_ / "share" / "kivo-daze" / "sounds");
    // Written before a test opens the page, so the app starts with an empty catalogue that has
    // only the default board.
    std::ofstream(root_ / "share" / "kivo-daze" / "sounds" / "library.json") << R"({"sounds":[],"boards":["default"]})";
  }
  void TearDown() override {
    // The audio cleanup needs a living app, so it comes before the reset, and the folder goes
    // last. The check is needed because TearDown also runs after a skipped SetUp or a test that
    // stopped before the page opened.
    if (app_) run_quit_audio_cleanup(*app_);
    app_.reset();
    fs::remove_all(root_);
  }
  // Needs window_, so a test may call it only after opening the page.
  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }

  static inline bool has_display_ = false;
  fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<platform::shell::App> app_;
  // Set together with app_ from the opened page and not released here.
  platform::webview::Window* window_ = nullptr;
};

TEST_F(TtsPageTest, AModelIsDownloadedSpokenAndAddedToTheSoundboardFromThePage) {
  // The .test domain is reserved for testing and has no public host; the client options taken from
  // the server below are what make this address usable.
  const tts::TtsModelSpec entry = tts_testing::supertonic_entry("https://hub.test/tts");
  Value served = Value::object();
  // One route for each file of the model. The prefix /tts/ has to match the path of the base
  // address given to the entry above, or the downloads would ask for routes the server doesn't
  // have.
  for (const TtsDownloadItem& item : tts_download_items(entry)) {
    served["/tts/" + item.file_name] =
        Value::array({{{"status", 200}, {"body_file", (tts_testing::supertonic_fixture() / item.file_name).string()}}});
  }
  https_test_support::HttpsDownloadServer server(root_ / "server", served.dump());
  auto services = std::make_shared<TtsServices>();
  // The catalogue holds this one model, which is why the script can read its state from models[0].
  services->catalogue = {entry};
  services->downloads.http = server.client_options();
  // The services are handed over while the app is being built, so the page's commands use the
  // test's catalogue and server from the start.
  auto page = testing::open_command_page(context_, root_, root_ / "webview", nullptr,
                                         [&](platform::shell::AppBuilder& builder) { builder.manage(services); });
  ASSERT_TRUE(page) << page.error();
  app_ = std::move(page->app);
  window_ = page->window;

  // Both listeners are registered before the first command so that no early progress event is
  // lost. The pause of 100 ms before the summary gives events still on their way time to arrive,
  // because they reach the page separately from the command replies.
  const std::string answer = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.downloads = [];
    window.stages = [];
    const onDownload = bridge.transformCallback((e) => window.downloads.push(e.payload));
    const onSpeech = bridge.transformCallback((e) => window.stages.push(e.payload.percent + " " + e.payload.stage));
    await bridge.invoke("plugin:event|listen", {event: "tts-download-progress", target: {kind: "Any"}, handler: onDownload});
    await bridge.invoke("plugin:event|listen", {event: "tts-progress", target: {kind: "Any"}, handler: onSpeech});
    const downloaded = await bridge.invoke("tts_download_model", {modelId: "supertonic-test"});
    const listed = await bridge.invoke("tts_list_models");
    const spoken = await bridge.invoke("tts_synthesize", {request: {text: "Hello from the window.",
        modelId: "supertonic-test", voiceId: "M5", language: "auto"}});
    const sound = await bridge.invoke("tts_add_to_soundboard", {request: {outputPath: spoken.outputPath, name: "Greeting"}});
    await new Promise((resolve) => setTimeout(resolve, 100));
    const last = window.downloads[window.downloads.length - 1];
    return JSON.stringify({downloaded, installed: listed.models[0].installed, lastPart: last.part,
                           lastPercent: last.percent, language: spoken.language, rate: spoken.sampleRate,
                           output: spoken.outputPath, stages: window.stages, sound});)");
  // The answer is decoded twice: the script returns the text made by JSON.stringify, and that text
  // comes back wrapped as a JSON string itself.
  auto parsed = base::json::parse(answer);
  ASSERT_TRUE(parsed.has_value() && parsed->is_string()) << answer;
  auto result = base::json::parse(parsed->get<std::string>());
  ASSERT_TRUE(result.has_value()) << answer;
  // A successful download has no value to return, so the page receives null.
  EXPECT_TRUE((*result)["downloaded"].is_null()) << answer;
  EXPECT_EQ((*result)["installed"], true);
  // The last event has to belong to part 7 and stand at 100 percent, so a download that reports
  // its end too early fails here.
  EXPECT_EQ((*result)["lastPart"], 7);
  EXPECT_EQ((*result)["lastPercent"], 100.0);
  // The request said "auto"; the Latin letters of the sentence decide for English.
  EXPECT_EQ((*result)["language"], "en");
  // Without a voice conversion the file keeps the model's own rate, unlike the 48000 of the next
  // test.
  EXPECT_EQ((*result)["rate"], 44100);
  const fs::path output = (*result)["output"].get<std::string>();
  EXPECT_EQ(output.parent_path(), root_ / "data" / "daze.marlquist.app" / "tts" / "outputs");
  EXPECT_TRUE(fs::is_regular_file(output));
  // Comparing the whole list fixes the order as well as the texts, and also fails on a repeated or
  // additional stage.
  EXPECT_EQ((*result)["stages"], Value::array({"5 Preparing model\u2026", "15 Loading ONNX engine\u2026",
                                               "35 Synthesizing speech\u2026", "90 Writing audio\u2026", "100 Done"}));
  const std::string sound_id = (*result)["sound"].get<std::string>();
  const auto locations = soundboard_library_paths(testing::paths_under(root_));
  ASSERT_TRUE(locations.has_value());
  const auto document = read_library_document(locations->library_path);
  ASSERT_TRUE(document.has_value() && document->has_value());
  // Without this flag the loop would pass silently if no record had the returned id.
  bool found = false;
  for (const SoundRecord& record : (*document)->user_sounds) {
    if (record.id != sound_id) continue;
    found = true;
    EXPECT_EQ(record.name, "Greeting");
    EXPECT_EQ(record.tags, std::vector<std::string>{"tts"});
  }
  EXPECT_TRUE(found) << sound_id;
}

TEST_F(TtsPageTest, SpeechInTheToneVoiceIsAddedToTheSoundboardAndPlayedOnTheCable) {
  auto pulse = platform::audio::make_pulse_audio_host();
  // The variable must be set explicitly; otherwise the client library would fall back to a default
  // server, such as that of the user's desktop session, and the test would play there.
  if (std::getenv("PULSE_SERVER") == nullptr || !pulse->devices()) GTEST_SKIP() << "no PulseAudio server reachable";
  // PulseAudio offers what a sink plays as a monitor source, so recording this device captures
  // what reaches the cable.
  auto cable_monitor = audio::find_audio_device(*pulse, "Monitor of Kivo Test Cable", true);
  if (!cable_monitor) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";

  // The generated tone voice in the library, and the core models the conversion needs.
  const platform::Paths paths = testing::paths_under(root_);
  const fs::path models = root_ / "models";
  fs::create_directories(models);
  // The fixtures are copied under new names, because the conversion is given only the folder and
  // finds the models in it by file name.
  fs::copy_file(worker_testing::fixture("rmvpe_constant.onnx"), models / "rmvpe.onnx");
  fs::copy_file(worker_testing::fixture("contentvec_unit12.onnx"), models / "contentvec.onnx");
  fs::create_directories(voices_dir(paths) / "tone");
  fs::copy_file(worker_testing::fixture("voice_tone_440.onnx"), voices_dir(paths) / "tone" / "model.onnx");
  VoiceLibrary library;
  // The model path is relative to the voices folder, and the id is what the page later sends as
  // rvcVoiceId. The rate of 48000 is the one expected of the finished speech.
  library.voices.push_back(VoiceEntry{.id = "tone", .name = "Tone", .model_path = "tone/model.onnx", .sample_rate = 48000});
  ASSERT_TRUE(save_voice_library(library, voice_library_path(paths)).has_value());

  const tts::TtsModelSpec entry = tts_testing::supertonic_entry("https://hub.test/tts");
  Value served = Value::object();
  for (const TtsDownloadItem& item : tts_download_items(entry)) {
    served["/tts/" + item.file_name] =
        Value::array({{{"status", 200}, {"body_file", (tts_testing::supertonic_fixture() / item.file_name).string()}}});
  }
  https_test_support::HttpsDownloadServer server(root_ / "server", served.dump());
  auto services = std::make_shared<TtsServices>();
  services->catalogue = {entry};
  services->downloads.http = server.client_options();
  // The library voice conversion of this program, its worker the real kivo-daze.
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  // The paths, folder and options are captured by value because the services are shared with the
  // app, which lives until TearDown, after the locals of this test are gone.
  services->convert = [paths, models, options](const TtsSynthesizeRequest& request, std::vector<float> samples,
                                               std::uint32_t rate, std::optional<float> source_f0) {
    // The context points the conversion at the copied models and at the ONNX Runtime library of
    // the build. The folder for runtime packs doesn't exist, so a pack installed on the machine
    // can't change the result.
    SpeechConversionContext context{paths, {}, {}, [models]() -> std::expected<fs::path, std::string> { return models; },
                                    []() -> std::expected<WorkerRuntimeConfig, std::string> {
                                      return WorkerRuntimeConfig{KIVO_ONNXRUNTIME_DEFAULT_LIBRARY, "/nonexistent/runtime-packs",
                                                                 false};
                                    },
                                    default_worker_launcher(options)};
    return convert_speech_with_voice(context, request, samples, rate, source_f0);
  };
  auto page = testing::open_command_page(context_, root_, root_ / "webview", nullptr,
                                         [&](platform::shell::AppBuilder& builder) {
                                           builder.manage(services);
                                           // Needed in this test because it also plays a sound,
                                           // not just adds one.
                                           builder.manage(std::make_shared<SoundboardState>());
                                         });
  ASSERT_TRUE(page) << page.error();
  app_ = std::move(page->app);
  window_ = page->window;

  // The current settings are read and spread into the update, so only the output device and the
  // cable provider change. This happens before the playback further down, which has to go to the
  // test cable.
  const std::string answer = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const settings = await bridge.invoke("get_settings");
    await bridge.invoke("update_settings", {settings: {...settings, outputDevice: "Kivo Test Cable",
                                                       virtualCableProvider: "linux_kivo_daze_sink"}});
    await bridge.invoke("tts_download_model", {modelId: "supertonic-test"});
    const spoken = await bridge.invoke("tts_synthesize", {request: {text: "Hello from the window, in a tone.",
        modelId: "supertonic-test", voiceId: "M5", language: "auto", applyRvc: true, rvcVoiceId: "tone"}});
    const sound = await bridge.invoke("tts_add_to_soundboard", {request: {outputPath: spoken.outputPath, name: "Tone greeting"}});
    return JSON.stringify({rate: spoken.sampleRate, output: spoken.outputPath, sound});)");
  const auto result = base::json::parse(base::json::parse(answer).value().get<std::string>());
  ASSERT_TRUE(result.has_value()) << answer;
  // The voice's rate, not the 44100 of the speech model, shows that the converted samples were
  // written.
  EXPECT_EQ((*result)["rate"], 48000) << answer;

  // The speech file carries the voice's tone.
  std::vector<float> spoken;
  {
    SF_INFO format{};
    SNDFILE* file = sf_open((*result)["output"].get<std::string>().c_str(), SFM_READ, &format);
    ASSERT_NE(file, nullptr) << answer;
    // sf_readf_float counts frames and writes one value per channel for each, so the buffer must
    // hold frames times channels; the check for a single channel comes only afterwards.
    spoken.resize(static_cast<std::size_t>(format.frames * format.channels));
    sf_readf_float(file, spoken.data(), format.frames);
    sf_close(file);
    ASSERT_EQ(format.samplerate, 48000);
    ASSERT_EQ(format.channels, 1);
  }
  // Half a second at 48000. The middle half measured next then has at least 12000 samples, enough
  // for five windows of 2400.
  ASSERT_GT(spoken.size(), 24000u);
  // Only the middle half is measured, to keep the start and end of the speech out of it. A window
  // of 2400 samples lasts 50 ms, or 22 periods of a 440 Hz tone.
  const auto in_file = audio::testing::median_over_windows(spoken, spoken.size() / 4, spoken.size() * 3 / 4, 2400, 48000);
  EXPECT_NEAR(in_file.frequency_hz, 440.0, 10.0);

  // Played from the soundboard, the same tone reaches the cable.
  auto recorder = audio::testing::SignalRecorder::start(*cable_monitor, 10 * 48000);
  ASSERT_TRUE(recorder) << recorder.error();
  // Waits until a tenth of a second has really been recorded, since a started stream may not
  // deliver at once.
  ASSERT_TRUE(context::testing::pump_until([&] { return recorder->recorded_frames() >= 4800; }));
  // The listener is registered before the sound is played, so "started" can't slip past. The loop
  // waits at most 200 times 50 ms, ten seconds; if "completed" never comes, the script still
  // returns and the phases below fail to match instead of the test hanging. The doubled braces are
  // for fmt, which fills in only the sound id.
  const std::string played = script(fmt::format(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.playback = [];
    const handler = bridge.transformCallback((e) => window.playback.push(e.payload.phase));
    await bridge.invoke("plugin:event|listen", {{event: "soundboard-playback-state", target: {{kind: "Any"}}, handler}});
    const reply = await bridge.invoke("sb_play_sound", {{soundId: "{}"}});
    for (let i = 0; i < 200 && !window.playback.includes("completed"); ++i) {{
      await new Promise((resolve) => setTimeout(resolve, 50));
    }}
    return JSON.stringify({{durationMs: reply.durationMs, phases: window.playback}});)",
                                                (*result)["sound"].get<std::string>()));
  const auto playback = base::json::parse(base::json::parse(played).value().get<std::string>());
  ASSERT_TRUE(playback.has_value()) << played;
  EXPECT_EQ((*playback)["phases"], Value::array({"started", "completed"})) << played;
  // What the server still holds of the play reaches the recorder.
  context::testing::pump_until([] { return false; }, std::chrono::milliseconds(400));
  const std::vector<float> heard = recorder->samples();
  std::size_t loud = 0;
  // The recording is judged in blocks of 480 frames, 10 ms each. A block counts as loud as a whole
  // when its root mean square is above 0.01, and an incomplete block at the end is ignored.
  for (std::size_t at = 0; at + 480 <= heard.size(); at += 480) {
    double sum = 0.0;
    for (std::size_t i = at; i < at + 480; ++i) sum += static_cast<double>(heard[i]) * heard[i];
    if (std::sqrt(sum / 480) > 0.01) loud += 480;
  }
  const double spoken_seconds = static_cast<double>(spoken.size()) / 48000.0;
  // Half the length is enough, which leaves room for quiet stretches: a file of 2 seconds needs
  // more than 1 second of loud blocks.
  EXPECT_GT(static_cast<double>(loud) / 48000.0, spoken_seconds / 2) << "the cable stayed quiet";
  std::size_t first = 0;
  while (first < heard.size() && std::fabs(heard[first]) < 0.01f) ++first;
  // The range measured next ends 24000 samples after the onset and must lie inside the recording.
  // This also stops a silent recording, where first has run to the end.
  ASSERT_LT(first + 24000, heard.size());
  // Skips the first 0.1 s after the onset and measures the following 0.4 s, which is 19200 samples
  // or eight windows of 2400.
  const auto on_cable = audio::testing::median_over_windows(heard, first + 4800, first + 24000, 2400, 48000);
  EXPECT_NEAR(on_cable.frequency_hz, 440.0, 10.0);
}

}  // namespace kivo::app::tts_page_test
