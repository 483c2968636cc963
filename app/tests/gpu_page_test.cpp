// The GPU and system commands from the real embedded page on the test display: the GPU information
// before and after a voice is activated on a real worker (the generated 440 Hz tone voice), the
// stored preference, the adapter list and the compatibility report against this machine's DRM
// cards, and the system report of this machine.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/inference/gpu/gpu_enumeration.h"
#include "app/inference/inference_protocol/model_probe.h"
#include "app/library/voice_library/custom_voices.h"
#include "app/live/voice_activation/voice_activation_commands.h"
#include "app/tests/command_page_support.h"
#include "app/tests/full_size_model_files.h"
#include "app/tests/worker_test_support.h"
#include "kivo-base/json.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"
#include "platform/picked_files.h"

namespace kivo::app::gpu_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;

// Both the voice loading services and the model probe start their workers with these options, so
// the two run the same executable on the same test clock.
WorkerSpawnOptions worker_options() {
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &worker_testing::still_clock();
  return options;
}

class GpuPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps parallel runs of this test apart. The folder is shared by
    // the tests of this suite, so voices and settings written by one are still on disk for the
    // next, although each test opens its own app.
    root_ = fs::temp_directory_path() / fmt::format("kivo-gpu-page-{}", ::getpid());
    // A folder left behind by an earlier process with the same id would bring its old voices and
    // settings along.
    fs::remove_all(root_);
    // Done once for the whole process; the result is kept so that each test can skip itself
    // instead of failing where no display exists.
    has_display_ = context::testing::start_gtk_on_test_display();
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
    // Removed only after the last test, since the app of each test works inside it.
    fs::remove_all(root_);
  }

  void SetUp() override {
    // A skip in SetUp leaves out the test body, but TearDown still runs; app_ is then null, and
    // resetting it does nothing.
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    auto page = testing::open_command_page(
        context_, root_, root_ / "webview", &base::real_clock(), [](shell::AppBuilder& builder) {
          // These services are registered while the app is being built, so the commands find the
          // test's worker options from their first call on.
          auto activation = std::make_shared<VoiceActivationServices>();
          activation->services = default_voice_load_services(testing::paths_under(root_), worker_options());
          builder.manage(activation);
          // Importing a voice probes its model first. This override sends that probe through a
          // worker started with the same options, instead of the one the app would pick by itself.
          builder.manage(std::make_shared<CustomVoiceProbeOverride>(CustomVoiceProbeOverride{
              [](const std::string& path) { return probe_model_via_worker(probe_runtime_resolver(), path, worker_options()); }}));
        });
    ASSERT_TRUE(page) << page.error();
    // The fixture takes ownership of the app, while window_ stays a plain pointer that it never
    // deletes. It must not be used once app_ has been reset.
    app_ = std::move(page->app);
    window_ = page->window;
  }
  void TearDown() override { app_.reset(); }

  // Runs a bridge command inside the page and brings the outcome back as JSON: {"ok": result} when
  // the promise resolves, {"error": reason} when it rejects. The arguments are pasted into the
  // script as JavaScript source, so unquoted keys and spread syntax work, but string values must
  // arrive already quoted and escaped.
  base::json::Value invoke(std::string_view command, std::string_view args = "{}") {
    const std::string text = testing::page_script(
        *window_, fmt::format(R"(
          try {{ return {{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}; }}
          catch (e) {{ return {{error: e}}; }})",
                              command, args));
    auto parsed = base::json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    // Text that does not parse has been reported above; a null value lets the test go on to its
    // own checks.
    return parsed.value_or(base::json::Value());
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  // Declared before app_, so it is destroyed after the app that was opened with it.
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(GpuPageTest, GpuInformationFollowsTheActivatedVoice) {
  // Read before anything is activated: the new app has no model even though the shared folder may
  // hold voices of earlier tests.
  const base::json::Value before = invoke("get_gpu_info")["ok"];
  EXPECT_EQ(before["activeBackend"], "No model loaded");
  EXPECT_EQ(before["modelLoaded"], false);
  EXPECT_EQ(before["compiledBackend"], "CPU");

  const std::string model = worker_testing::fixture("voice_tone_440.onnx");
  // The model's path is recorded as picked for reading before the page names it as a source,
  // because the page itself never opened a file dialog here.
  platform::remember_picked_file(model, platform::PickedFor::kReading);
  // dump() turns the path into a quoted and escaped literal, which is what the pasted script
  // needs; the bare path would be a syntax error.
  const base::json::Value entry =
      invoke("create_rvc_voice", fmt::format(R"({{name: "Tone", modelSourcePath: {}, indexSourcePath: null,
                                                 imageSourcePath: null}})",
                                             base::json::Value(model).dump()))["ok"];
  // The id is used in the next command, so the test stops here if the voice was not created.
  ASSERT_TRUE(entry.contains("id")) << entry.dump();
  const base::json::Value activated =
      invoke("activate_rvc_voice", fmt::format(R"({{id: {}}})", entry["id"].dump()));
  ASSERT_TRUE(activated.contains("ok")) << activated.dump();

  const base::json::Value after = invoke("get_gpu_info")["ok"];
  EXPECT_EQ(after["activeBackend"], "CPU");
  EXPECT_EQ(after["modelLoaded"], true);
  // Three separate commands report the activation, and they must agree that the voice runs on the
  // CPU.
  EXPECT_EQ(invoke("get_backend_activation")["ok"]["active"]["mode"], "cpu");
  const base::json::Value status = invoke("get_daze_ai_processing_status")["ok"];
  EXPECT_EQ(status["modelLoaded"], true);
  EXPECT_EQ(status["activationMode"], "cpu");
  EXPECT_EQ(status["recoveryPhase"], "ready");
  invoke("unload_rvc_voice");
}

TEST_F(GpuPageTest, PreferenceAdaptersCompatibilityAndSystemReportAgreeWithThisMachine) {
  const platform::Paths paths = testing::paths_under(root_);
  // The page's "DirectML" is not stored as written: it is normalised to "gpu", both in the
  // settings file and in what the page reads back.
  EXPECT_EQ(invoke("set_gpu_preference", R"({preference: "DirectML"})")["ok"], base::json::Value());
  EXPECT_EQ(read_app_config_locked(paths).voice.gpu_preference, "gpu");
  EXPECT_EQ(invoke("get_gpu_preference")["ok"], "gpu");

  // Enumerated directly in the test process, so the expected values follow whatever cards the
  // machine has, including none.
  const std::vector<DxgiAdapter> cards = enumerate_gpu_adapters();
  const base::json::Value listed = invoke("list_gpu_adapters")["ok"];
  ASSERT_EQ(listed.size(), cards.size()) << listed.dump();
  // Software and virtual adapters do not count as hardware. A machine with only those expects the
  // same status as one without cards.
  const bool any_hardware =
      std::ranges::any_of(cards, [](const DxgiAdapter& a) { return !a.is_software && !a.is_virtual; });
  for (const char* command : {"probe_gpu_compatibility", "refresh_gpu_compatibility"}) {
    const base::json::Value report = invoke(command)["ok"];
    EXPECT_EQ(report["adapters"].size(), cards.size()) << report.dump();
    EXPECT_EQ(report["backend"], "CPU");
    // The base runtime has no GPU provider: a hardware adapter fails with the runtime missing.
    EXPECT_EQ(report["status"], any_hardware ? "provider_failed" : "no_hardware_adapter") << report.dump();
    // Only adapters marked as failed have their code checked; the others may carry a different
    // status.
    for (const base::json::Value& adapter : report["adapters"]) {
      if (adapter["status"] == "failed") {
        EXPECT_EQ(adapter["code"], "GPU_RUNTIME_MISSING");
      }
    }
  }
  // With the CPU chosen the answer no longer depends on the cards found above.
  invoke("set_gpu_preference", R"({preference: "cpu"})");
  EXPECT_EQ(invoke("probe_gpu_compatibility")["ok"]["status"], "cpu_selected");

  const base::json::Value system = invoke("get_system_info")["ok"];
  EXPECT_EQ(system["osName"], "Linux");
  EXPECT_GT(system["cpuThreads"].get<std::uint64_t>(), 0u);
  EXPECT_GT(system["totalRamGb"].get<double>(), 0.0);
  EXPECT_NE(system["cpuBrand"], "Unknown CPU");
  EXPECT_GT(system["appDataFreeGb"].get<double>(), 0.0);
  // No voice has been activated in this test, so the report is taken with no worker started for
  // one.
  EXPECT_EQ(system["directmlPreloadStatus"], "isolated_worker_not_started");
}

// With the live voice running on the private PulseAudio server: converted blocks are counted while
// a tone plays into the microphone, and switching the AI voice off and on starts the figures afresh.
TEST_F(GpuPageTest, TheProcessingStatusCountsTheLiveVoicesBlocksAndTheAiSwitchRestartsThem) {
  auto pulse = platform::audio::make_pulse_audio_host();
  // Asking for the devices is what contacts the server, so an unreachable one shows here and the
  // test is skipped rather than failed.
  if (auto probe = pulse->devices(); !probe) GTEST_SKIP() << "no PulseAudio server reachable";
  // The sink is looked up as an output, since the tone is played into it; the app listens to the
  // same sink through its monitor, named as the input device below.
  auto mic = audio::find_audio_device(*pulse, "Kivo Test Mic", false);
  if (!mic) GTEST_SKIP() << "the server lacks the sinks of scripts/pulse-test-daemon";

  const std::string model = worker_testing::fixture("voice_tone_440.onnx");
  platform::remember_picked_file(model, platform::PickedFor::kReading);
  const base::json::Value entry =
      invoke("create_rvc_voice", fmt::format(R"({{name: "Live", modelSourcePath: {}, indexSourcePath: null,
                                                 imageSourcePath: null}})",
                                             base::json::Value(model).dump()))["ok"];
  ASSERT_TRUE(entry.contains("id")) << entry.dump();
  ASSERT_TRUE(invoke("activate_rvc_voice", fmt::format(R"({{id: {}}})", entry["id"].dump())).contains("ok"));
  const base::json::Value settings = invoke("get_settings")["ok"];
  // The current settings are spread first and the named keys follow, so these override their old
  // values and the rest stays as it was.
  ASSERT_TRUE(invoke("update_settings", fmt::format(R"({{settings: {{...{}, inputDevice: "Monitor of Kivo Test Mic",
                                                        outputDevice: "Kivo Test Cable",
                                                        virtualCableProvider: "linux_kivo_daze_sink"}}}})",
                                                    settings.dump()))
                  .contains("ok"));
  ASSERT_TRUE(invoke("start_conversion").contains("ok"));
  ASSERT_TRUE(invoke("set_rvc_enabled", "{enabled: true}").contains("ok"));
  // With passthrough on, the sound could bypass the conversion whose blocks are counted below.
  ASSERT_TRUE(invoke("set_passthrough", "{enabled: false}").contains("ok"));

  // Twenty seconds at 48 kHz are 960000 samples, enough to keep the microphone fed through the
  // waits below. At 1000 Hz one cycle takes 48 samples.
  std::vector<float> tone(static_cast<std::size_t>(20 * 48000));
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
  }
  auto player = audio::testing::SignalPlayer::start(*mic, std::move(tone));
  ASSERT_TRUE(player) << player.error();

  const auto completed = [&] { return invoke("get_daze_ai_processing_status")["ok"]["completedBlocks"].get<std::uint64_t>(); };
  std::uint64_t first = 0;
  // The wait keeps the page's event loop turning and stores the last count it read in first, which
  // the checks below compare against.
  ASSERT_TRUE(context::testing::pump_until([&] { return (first = completed()) >= 2; })) << "no block was converted";
  const base::json::Value running = invoke("get_daze_ai_processing_status")["ok"];
  EXPECT_EQ(running["modelLoaded"], true);
  EXPECT_EQ(running["activeBackend"], "CPU");
  EXPECT_EQ(running["activationMode"], "cpu");
  EXPECT_EQ(running["audioRunning"], true);
  EXPECT_TRUE(running["smoothedProcessingMs"].is_number()) << running.dump();
  // A rise above first shows that the count follows the running voice and did not stop after its
  // first blocks.
  EXPECT_TRUE(context::testing::pump_until([&] { return completed() > first; })) << "the count stopped at " << first;

  ASSERT_TRUE(invoke("set_rvc_enabled", "{enabled: false}").contains("ok"));
  const base::json::Value off = invoke("get_daze_ai_processing_status")["ok"];
  // Switching off clears the figures at once, before the voice is switched on again.
  EXPECT_EQ(off["completedBlocks"], 0u);
  EXPECT_TRUE(off["health"].is_null());
  ASSERT_TRUE(invoke("set_rvc_enabled", "{enabled: true}").contains("ok"));
  // New blocks may finish before the question is answered, so the bound is not zero: with first at
  // 2, a count from 0 to 3 passes.
  EXPECT_LT(completed(), first + 2);

  // Conversion stops before the voice it uses is unloaded.
  invoke("stop_conversion");
  invoke("unload_rvc_voice");
}

}  // namespace
}  // namespace kivo::app::gpu_page_test
