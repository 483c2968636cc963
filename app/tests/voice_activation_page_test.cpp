// A custom voice imported, activated, used, unloaded and deleted from the real embedded page in
// the context's "main" window on the test display, with real workers: the generated 440 Hz tone
// voice and core models, probed and loaded by `kivo-daze --kivo-inference-worker` children; the
// same voice chosen by a control action and by a global shortcut pressed with xdotool, heard on the
// private PulseAudio server's cable.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/control/control_server/action_executor.h"
#include "app/control/control_server/shortcut_worker.h"
#include "app/inference/inference_protocol/model_probe.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/inference/inference_runtime/model_ready_cache.h"
#include "app/library/voice_library/custom_voices.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_activation/voice_activation_commands.h"
#include "app/live/voice_session/session_helpers.h"
#include "app/shell/window_lifecycle/quit_sequence.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "app/tests/command_page_support.h"
#include "app/tests/full_size_model_files.h"
#include "app/tests/worker_test_support.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"
#include "support/tone_measure.h"
#include "platform/picked_files.h"

namespace kivo::app::voice_activation_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using context::testing::pump_until;

WorkerSpawnOptions worker_options() {
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &worker_testing::still_clock();
  return options;
}

class VoiceActivationPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("kivo-voice-activation-page-{}", ::getpid());
    fs::remove_all(root_);
    has_display_ = context::testing::start_gtk_on_test_display();
    configure_startup_records({&clock_, root_ / "state" / "logs"});
    begin_startup_state();
    // The core models under the names a models folder holds.
    const fs::path models = root_ / "models";
    fs::create_directories(models);
    // At the published sizes: voice activation counts a core model only at its size.
    if (auto written = testing::write_full_size_core_models(models, worker_testing::fixture("contentvec_unit12.onnx"),
                                                            worker_testing::fixture("rmvpe_constant.onnx"));
        !written) {
      FAIL() << written.error();
    }
    ::setenv("KIVORVC_MODELS_DIR", models.c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("KIVORVC_MODELS_DIR");
    fs::remove_all(root_);
  }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    auto page = testing::open_command_page(
        context_, root_, root_ / "webview", &base::real_clock(), [this](shell::AppBuilder& builder) {
          auto activation = std::make_shared<VoiceActivationServices>();
          activation->services = default_voice_load_services(testing::paths_under(root_), worker_options());
          builder.manage(activation);
          builder.manage(std::make_shared<CustomVoiceProbeOverride>(CustomVoiceProbeOverride{
              [](const std::string& path) { return probe_model_via_worker(probe_runtime_resolver(), path, worker_options()); }}));
          builder.manage(shortcuts_);
          builder.manage(std::make_shared<ControlActionRuntime>(voice_.live->state().live_parameters, testing::process_voice_switching(),
                                                                testing::paths_under(root_), base::real_clock()));
        }, testing::returning_user_storage(), voice_);
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
    // The program's global shortcuts: X11 key grabs whose presses run control actions.
    install_global_shortcut_handler(*app_);
    install_control_shortcut_executor(*app_);
    start_shortcut_worker(*app_);
  }
  void TearDown() override {
    if (app_) {
      auto registration = hold(shortcuts_->registration);
      for (const auto& [id, hotkey] : registration->registered) {
        if (auto facility = *hold(shortcuts_->facility)) facility->unregister_hotkey(hotkey);
      }
      registration->registered.clear();
    }
    if (app_) run_quit_audio_cleanup(*app_);
    app_.reset();
    EXPECT_TRUE(pump_until([] { return running_session_helpers() == 0; }));
  }

  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }

  // The voice the session's model commands loaded is the one start_conversion runs: a tone played
  // into the test microphone leaves the test cable at the tone voice's 440 Hz.
  void expect_the_cable_carries_the_loaded_voice() {
    auto pulse = platform::audio::make_pulse_audio_host();
    auto mic = audio::find_audio_device(*pulse, "Kivo Test Mic", false);
    auto cable = audio::find_audio_device(*pulse, "Monitor of Kivo Test Cable", true);
    ASSERT_TRUE(pulse->devices() && mic && cable) << "no test PulseAudio server (run under the kivo_pulse fixture)";
    auto recorder = audio::testing::SignalRecorder::start(*cable, 40 * 48000);
    ASSERT_TRUE(recorder) << recorder.error();
    auto player = audio::testing::SignalPlayer::start(*mic, audio::testing::sine(1000.0, 0.25f, 40 * 48000, 48000));
    ASSERT_TRUE(player) << player.error();
    const std::string started = script(R"(
      const bridge = window.__KIVO_BRIDGE__;
      const settings = await bridge.invoke("get_settings");
      await bridge.invoke("update_settings", {settings: {...settings, inputDevice: "Monitor of Kivo Test Mic",
                                                         outputDevice: "Kivo Test Cable",
                                                         virtualCableProvider: "linux_kivo_daze_sink"}});
      try { return {ok: await bridge.invoke("start_conversion")}; } catch (e) { return {error: e}; })");
    const auto reply = base::json::parse(started);
    ASSERT_TRUE(reply && (*reply)["ok"] == "Audio passthrough started") << started;
    expect_the_cable_settles_at(*recorder, 440.0);
    const auto stopped = base::json::parse(script(R"(return await window.__KIVO_BRIDGE__.invoke("stop_conversion");)"));
    EXPECT_TRUE(stopped && *stopped == "Voice conversion stopped");
  }

  // Waits (at most 60 s) until the last half second `recorder` took from the cable is `hz`.
  static void expect_the_cable_settles_at(audio::testing::SignalRecorder& recorder, double hz) {
    const std::size_t from = recorder.recorded_frames();
    double heard_hz = 0.0;
    const bool heard = pump_until(
        [&] {
          const std::vector<float> samples = recorder.samples();
          if (samples.size() < from + 48000) return false;
          const auto measured = audio::testing::median_over_windows(samples, samples.size() - 24000, samples.size(),
                                                                    2400, 48000);
          heard_hz = measured.frequency_hz;
          return measured.rms > 0.01 && std::fabs(measured.frequency_hz - hz) < 5.0;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(heard) << "the cable carried " << heard_hz << " Hz, not " << hz;
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  const context::ApplicationContext context_ = context::build_application_context();
  std::shared_ptr<SoundboardShortcuts> shortcuts_ = std::make_shared<SoundboardShortcuts>();
  // The application's live voice, one per test.
  testing::TestLiveVoice voice_;
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(VoiceActivationPageTest, AnImportedVoiceIsActivatedHeardUnloadedAndDeleted) {
  const fs::path sources = root_ / "sources";
  fs::create_directories(sources);
  const fs::path model = worker_testing::fixture("voice_tone_440.onnx");
  std::ofstream(sources / "voice.index", std::ios::binary) << "IwFl index";
  std::ofstream(sources / "face.png", std::ios::binary) << "\x89PNG\r\n\x1a\n png";
  std::ofstream(sources / "broken.onnx", std::ios::binary) << std::string(4096, '\x05');
  // The page names what the user chose in the file dialog.
  for (const fs::path& chosen : {model, sources / "voice.index", sources / "face.png", sources / "broken.onnx"}) {
    platform::remember_picked_file(chosen, platform::PickedFor::kReading);
  }

  const std::string created = script(fmt::format(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.stages = [];
    window.phases = [];
    const listen = async (name, push) => {{
      const handler = bridge.transformCallback((e) => push(e.payload));
      await bridge.invoke("plugin:event|listen", {{event: name, target: {{kind: "Any"}}, handler}});
    }};
    await listen("model-load-stage", (p) => window.stages.push(p));
    await listen("backend-activation-changed",
                 (p) => window.phases.push(p.attempt.phase ?? (p.active ? "active" : p.attempt.status)));
    const outcome = async (promise) => {{
      try {{ return {{ok: await promise}}; }} catch (e) {{ return {{error: e}}; }}
    }};
    const entry = await bridge.invoke("create_rvc_voice", {{name: "  Ana's Voice #2 ", modelSourcePath: {},
                                                          indexSourcePath: {}, imageSourcePath: {}}});
    const broken = await outcome(bridge.invoke("create_rvc_voice", {{name: "Broken", modelSourcePath: {},
                                                                    indexSourcePath: null, imageSourcePath: null}}));
    const listed = await bridge.invoke("list_rvc_voices");
    return {{entry, broken, listed: listed.map((v) => v.id)}};)",
                                                   base::json::Value(model.string()).dump(),
                                                   base::json::Value((sources / "voice.index").string()).dump(),
                                                   base::json::Value((sources / "face.png").string()).dump(),
                                                   base::json::Value((sources / "broken.onnx").string()).dump()));
  const base::json::Value reply = base::json::parse(created).value();
  const std::string id = reply["entry"]["id"].get<std::string>();
  EXPECT_EQ(reply["entry"]["name"], "Anas Voice 2");
  EXPECT_EQ(reply["entry"]["source"], "custom");
  EXPECT_EQ(reply["listed"], base::json::Value::array({id}));
  EXPECT_EQ(reply["broken"]["error"].get<std::string>().rfind("[VOICE_IMPORT_MODEL_INCOMPATIBLE] ", 0), 0u) << created;
  const platform::Paths paths = testing::paths_under(root_);
  EXPECT_EQ(*base::read_file_capped(voices_dir(paths) / id / "model.onnx", 1 << 26),
            *base::read_file_capped(model, 1 << 26));
  std::size_t folders = 0;
  for (const auto& folder : fs::directory_iterator(voices_dir(paths))) folders += folder.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 1u) << "the refused import left a folder";

  // Activation: the stages and every phase reach the page, and the worker is the live client.
  const std::string activated =
      script(fmt::format(R"(return await window.__KIVO_BRIDGE__.invoke("activate_rvc_voice", {{id: "{}"}});)", id));
  const base::json::Value answer = base::json::parse(activated).value();
  EXPECT_EQ(fs::path(answer["modelPath"].get<std::string>()), voices_dir(paths) / id / "model.onnx");
  EXPECT_TRUE(answer["pitchShift"].is_number()) << activated;
  ASSERT_TRUE(pump_until([&] { return script("return window.stages.includes('ready');") == "true"; }))
      << script("return window.stages;");
  const std::string stages = script("return window.stages.filter((s, i, all) => all.indexOf(s) === i);");
  EXPECT_LT(stages.find("\"loading\""), stages.find("\"warming\"")) << stages;
  EXPECT_LT(stages.find("\"warming\""), stages.find("\"ready\"")) << stages;
  const std::string phases = script("return window.phases.filter((s, i, all) => all.indexOf(s) === i);");
  for (const char* phase : {"checking", "sessions_ready", "model_ready", "active"}) {
    EXPECT_NE(phases.find(fmt::format("\"{}\"", phase)), std::string::npos) << phase << " missing from " << phases;
  }

  std::shared_ptr<InferenceWorkerClient> client = *hold(*voice_.live->state().inference_worker);
  ASSERT_TRUE(client);
  const std::uint32_t rate = client->reported_model_rate();
  std::vector<float> window(16000, 0.0f);
  for (std::size_t i = 0; i < window.size(); ++i) window[i] = 0.3f * std::sin(0.0785f * static_cast<float>(i));
  auto converted = client->convert_file_window_via_worker(window, 0, 0, std::chrono::seconds(60));
  ASSERT_TRUE(converted.has_value()) << converted.error();
  std::vector<float> heard(converted->samples.begin(), converted->samples.end());
  const auto tone = audio::testing::measure(heard, heard.size() / 4, heard.size() / 2, rate);
  EXPECT_NEAR(tone.frequency_hz, 440.0, 5.0);
  EXPECT_GT(tone.rms, 300.0);

  auto cache = read_model_ready_cache(model_ready_cache_path(paths));
  ASSERT_TRUE(cache.has_value());
  ASSERT_EQ(cache->records.size(), 1u);
  EXPECT_EQ(cache->records[0].activation_mode, BackendActivationMode::kCpu);

  // A second activation finds the record (the same identity, so still one record); unloading ends
  // the worker and clears the active voice.
  script(fmt::format(R"(return await window.__KIVO_BRIDGE__.invoke("activate_rvc_voice", {{id: "{}"}});)", id));
  EXPECT_EQ(read_model_ready_cache(model_ready_cache_path(paths))->records.size(), 1u);
  EXPECT_TRUE(hold(model_ready_cache_status())->exact_match);
  EXPECT_EQ(load_voice_library(voice_library_path(paths)).active_voice_id, id);
  client = *hold(*voice_.live->state().inference_worker);
  ASSERT_TRUE(client);
  pid_t worker = -1;
  {
    auto slot = client->shares().slot->lock();
    worker = (*slot)->active->channel->pid();
  }
  script(R"(return await window.__KIVO_BRIDGE__.invoke("unload_rvc_voice");)");
  EXPECT_EQ(*hold(*voice_.live->state().inference_worker), nullptr);
  EXPECT_EQ(load_voice_library(voice_library_path(paths)).active_voice_id, std::nullopt);
  client.reset();
  EXPECT_TRUE(pump_until([&] { return ::kill(worker, 0) != 0; })) << "the worker outlived the unload";

  const std::string deleted =
      script(fmt::format(R"(return await window.__KIVO_BRIDGE__.invoke("delete_rvc_voice", {{id: "{}"}});)", id));
  EXPECT_EQ(deleted, R"({"voiceSource":"custom"})");
  EXPECT_FALSE(fs::exists(voices_dir(paths) / id));
}

TEST_F(VoiceActivationPageTest, TheSessionsModelIsLoadedTunedConvertedAndUnloadedByItsCommands) {
  const fs::path sources = root_ / "model-sources";
  fs::create_directories(sources);
  const fs::path model = worker_testing::fixture("voice_tone_440.onnx");
  platform::remember_picked_file(model, platform::PickedFor::kReading);
  const std::string created = script(fmt::format(R"(
    const entry = await window.__KIVO_BRIDGE__.invoke("create_rvc_voice", {{name: "Tone", modelSourcePath: {},
                                                                            indexSourcePath: null, imageSourcePath: null}});
    return entry.id;)",
                                                   base::json::Value(model.string()).dump()));
  const std::string id = base::json::parse(created).value().get<std::string>();
  // A control action selects the AI voice as a shortcut or a companion would while the session
  // runs the dry voice with the AI layer off: it loads, with no voice-loading refusal, and is the
  // voice the cable carries from then on.
  {
    auto pulse = platform::audio::make_pulse_audio_host();
    auto mic = audio::find_audio_device(*pulse, "Kivo Test Mic", false);
    auto cable = audio::find_audio_device(*pulse, "Monitor of Kivo Test Cable", true);
    ASSERT_TRUE(pulse->devices() && mic && cable) << "no test PulseAudio server (run under the kivo_pulse fixture)";
    auto recorder = audio::testing::SignalRecorder::start(*cable, 60 * 48000);
    ASSERT_TRUE(recorder) << recorder.error();
    auto player = audio::testing::SignalPlayer::start(*mic, audio::testing::sine(1000.0, 0.25f, 60 * 48000, 48000));
    ASSERT_TRUE(player) << player.error();
    const std::string dry = script(R"(
      const bridge = window.__KIVO_BRIDGE__;
      await bridge.invoke("set_rvc_enabled", {enabled: false});
      const settings = await bridge.invoke("get_settings");
      await bridge.invoke("update_settings", {settings: {...settings, inputDevice: "Monitor of Kivo Test Mic",
                                                         outputDevice: "Kivo Test Cable",
                                                         virtualCableProvider: "linux_kivo_daze_sink"}});
      try { return {ok: await bridge.invoke("start_audio_passthrough")}; } catch (e) { return {error: e}; })");
    ASSERT_EQ(dry, R"({"ok":"Audio passthrough started"})");
    expect_the_cable_settles_at(*recorder, 1000.0);
    const std::string selected = script(fmt::format(R"(
      try {{
        return {{ok: await window.__KIVO_BRIDGE__.invoke("control_execute",
                                                        {{action: {{action: "select_voice", target: {{kind: "rvc", id: "{}"}}}}}})}};
      }} catch (e) {{ return {{error: e}}; }})",
                                                    id));
    EXPECT_EQ(selected, R"({"ok":null})");
    ASSERT_TRUE(*hold(*voice_.live->state().inference_worker)) << selected;
    EXPECT_FALSE(testing::process_voice_switching()->voice_activation_busy.load());
    EXPECT_TRUE(voice_.live->state().ai_processing_enabled->load());
    expect_the_cable_settles_at(*recorder, 440.0);
    const auto stopped = base::json::parse(script(R"(return await window.__KIVO_BRIDGE__.invoke("stop_conversion");)"));
    EXPECT_TRUE(stopped && *stopped == "Voice conversion stopped");
  }
  expect_the_cable_carries_the_loaded_voice();
  // The voice's activation puts its model into the session settings; the unload keeps them.
  script(fmt::format(R"(return await window.__KIVO_BRIDGE__.invoke("activate_rvc_voice", {{id: "{}"}});)", id));
  ASSERT_TRUE(*hold(*voice_.live->state().inference_worker));
  const std::uint32_t rate = (*hold(*voice_.live->state().inference_worker))->reported_model_rate();

  const std::string outcome = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.backend = [];
    window.controlChanges = 0;
    const listen = async (name, push) => {
      const handler = bridge.transformCallback((e) => push(e.payload));
      await bridge.invoke("plugin:event|listen", {event: name, target: {kind: "Any"}, handler});
    };
    await listen("backend-activation-changed", (p) => window.backend.push(p));
    await listen("control-state-changed", () => { window.controlChanges += 1; });
    const outcome = async (promise) => {
      try { return {ok: await promise}; } catch (e) { return {error: e}; }
    };
    const firstUnload = await outcome(bridge.invoke("unload_models"));
    const recipe = await outcome(bridge.invoke("load_models"));
    return {firstUnload, recipe};)");
  const base::json::Value loaded = base::json::parse(outcome).value();
  EXPECT_TRUE(loaded["firstUnload"]["ok"].is_null()) << outcome.substr(0, 400);
  EXPECT_EQ(loaded["recipe"]["ok"], "requested_backend") << outcome.substr(0, 400);
  expect_the_cable_carries_the_loaded_voice();

  const std::string used = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const outcome = async (promise) => {
      try { return {ok: await promise}; } catch (e) { return {error: e}; }
    };
    const tooHigh = await outcome(bridge.invoke("set_pitch_shift", {semitones: 13}));
    const inRange = await outcome(bridge.invoke("set_pitch_shift", {semitones: 0}));
    const wave = Array.from({length: 16000}, (_, i) => 0.3 * Math.sin(0.0785 * i));
    const converted = await outcome(bridge.invoke("convert_audio", {audio: wave}));
    const unloaded = await outcome(bridge.invoke("unload_models"));
    const notLoaded = await outcome(bridge.invoke("convert_audio", {audio: [0.1]}));
    return {tooHigh, inRange, converted, unloaded, notLoaded};)");
  const base::json::Value reply = base::json::parse(used).value();
  EXPECT_EQ(reply["tooHigh"]["error"], "Pitch shift must be between -12 and +12 semitones");
  EXPECT_TRUE(reply["inRange"]["ok"].is_null());
  ASSERT_TRUE(reply["converted"]["ok"].is_array()) << used.substr(0, 400);
  std::vector<float> heard;
  for (const auto& sample : reply["converted"]["ok"]) heard.push_back(sample.get<float>());
  ASSERT_GT(heard.size(), 4u);
  const auto tone = audio::testing::measure(heard, heard.size() / 4, heard.size() / 2, rate);
  EXPECT_NEAR(tone.frequency_hz, 440.0, 5.0);
  EXPECT_TRUE(reply["unloaded"]["ok"].is_null());
  EXPECT_EQ(reply["notLoaded"]["error"], "Models not loaded");
  EXPECT_EQ(*hold(*voice_.live->state().inference_worker), nullptr);

  ASSERT_TRUE(pump_until([&] { return script("return window.controlChanges >= 2;") == "true"; }));
  ASSERT_TRUE(pump_until([&] {
    return script("return window.backend.length > 0 && window.backend[window.backend.length - 1].active === null;") ==
           "true";
  })) << script("return window.backend;");
}

// The AI voice chosen by a global shortcut while the live voice runs on the test cable: xdotool
// presses the key on the test display, the program's key grab runs the bound control action, the
// tone voice loads, and the cable carries the voice's 440 Hz for the microphone's 1 kHz.
TEST_F(VoiceActivationPageTest, AGlobalShortcutSelectsTheAiVoiceTheCableThenCarries) {
  platform::remember_picked_file(worker_testing::fixture("voice_tone_440.onnx"), platform::PickedFor::kReading);
  const std::string created = script(fmt::format(R"(
    const entry = await window.__KIVO_BRIDGE__.invoke("create_rvc_voice", {{name: "Tone", modelSourcePath: {},
                                                                            indexSourcePath: null, imageSourcePath: null}});
    return entry.id;)",
                                                   base::json::Value(worker_testing::fixture("voice_tone_440.onnx")).dump()));
  const std::string id = base::json::parse(created).value().get<std::string>();
  auto pulse = platform::audio::make_pulse_audio_host();
  auto mic = audio::find_audio_device(*pulse, "Kivo Test Mic", false);
  auto cable = audio::find_audio_device(*pulse, "Monitor of Kivo Test Cable", true);
  ASSERT_TRUE(pulse->devices() && mic && cable) << "no test PulseAudio server (run under the kivo_pulse fixture)";
  auto recorder = audio::testing::SignalRecorder::start(*cable, 120 * 48000);
  ASSERT_TRUE(recorder) << recorder.error();
  auto player = audio::testing::SignalPlayer::start(*mic, audio::testing::sine(1000.0, 0.25f, 120 * 48000, 48000));
  ASSERT_TRUE(player) << player.error();
  const std::string started = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    await bridge.invoke("set_neural_denoise", {enabled: false});
    const settings = await bridge.invoke("get_settings");
    await bridge.invoke("update_settings", {settings: {...settings, inputDevice: "Monitor of Kivo Test Mic",
                                                       outputDevice: "Kivo Test Cable",
                                                       virtualCableProvider: "linux_kivo_daze_sink"}});
    try { await bridge.invoke("stop_conversion"); } catch (e) {}
    return await bridge.invoke("start_audio_passthrough");)");
  ASSERT_EQ(started, R"("Audio passthrough started")");
  ASSERT_EQ(*hold(*voice_.live->state().inference_worker), nullptr) << "a voice was loaded before the press";

  const std::string bound = script(fmt::format(R"(
    try {{
      return {{ok: await window.__KIVO_BRIDGE__.invoke("control_set_binding", {{id: "6c0e2f4a-1b3d-4e5f-8a7b-9c0d1e2f3a4b",
        binding: {{shortcut: "Ctrl+Shift+V", action: {{action: "select_voice", target: {{kind: "rvc", id: "{}"}}}}}}}})}};
    }} catch (e) {{ return {{error: e}}; }})",
                                               id));
  ASSERT_EQ(bound, R"({"ok":null})");
  ASSERT_EQ(std::system("xdotool key ctrl+shift+v"), 0);
  EXPECT_TRUE(pump_until([&] { return *hold(*voice_.live->state().inference_worker) != nullptr; }, std::chrono::seconds(120)))
      << "the shortcut loaded no voice";
  expect_the_cable_settles_at(*recorder, 440.0);
  EXPECT_FALSE(testing::process_voice_switching()->voice_activation_busy.load());
  script(R"(return await window.__KIVO_BRIDGE__.invoke("stop_conversion");)");
  script(R"(return await window.__KIVO_BRIDGE__.invoke("unload_rvc_voice");)");
}

}  // namespace
}  // namespace kivo::app::voice_activation_page_test
