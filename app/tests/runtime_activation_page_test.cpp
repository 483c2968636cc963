// A voice activated from the real embedded page on the optional runtime package: the fixture
// package pending activation with the device evidence of a fake NVIDIA card (a fake sysfs tree
// and the scripted driver library), the tone voice and the fixture core models. The program's own
// worker loads the package's ONNX Runtime, whose CPU build opens the CUDA sessions on the CPU, and
// the first warm voice makes the package active; a scripted worker that fails the requested rung
// leaves only the CPU rung, on the base runtime, which quarantines the package.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/gpu_runtime/runtime_setup/provider_readiness.h"
#include "app/inference/gpu/gpu_enumeration.h"
#include "app/inference/gpu/gpu_selection.h"
#include "app/inference/gpu/system_facts.h"
#include "app/inference/inference_runtime/active_runtime.h"
#include "app/inference/runtime_package/cuda_device_mapping.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_activation/voice_activation_commands.h"
#include "app/live/voice_activation/warmed_commit.h"
#include "app/tests/command_page_support.h"
#include "app/tests/full_size_model_files.h"
#include "model_preflight_test_support.h"
#include "platform/tests/fake_sysfs.h"

namespace kivo::app::runtime_activation_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;

const base::Clock& still_clock() {
  static const base::ManualClock clock;
  return clock;
}

// The program's own worker, trusting the build tree's signing key.
WorkerLauncher program_worker() {
  WorkerSpawnOptions options;
  options.command = {KIVO_WORKER_TEST_KEY_EXECUTABLE, {"--kivo-inference-worker"}};
  options.clock = &still_clock();
  return default_worker_launcher(options);
}

// The scripted worker fails a load that asks for a GPU; the program's own worker takes the CPU rung.
WorkerLauncher gpu_failing_worker() {
  return [cpu = program_worker()](const WorkerLaunch& launch, std::chrono::nanoseconds timeout) {
    if (launch.request.pipeline.gpu_preference == core::GpuPreference::CpuOnly) return cpu(launch, timeout);
    WorkerSpawnOptions options;
    options.command = {KIVO_SCRIPTED_WORKER, {"serve", "load_fail=WORKER_PIPELINE_FAILED"}};
    options.clock = &still_clock();
    return default_worker_launcher(options)(launch, timeout);
  };
}

class RuntimeActivationPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("kivo-runtime-activation-page-{}", ::getpid());
    fs::remove_all(root_);
    has_display_ = context::testing::start_gtk_on_test_display();
    configure_startup_records({&clock_, root_ / "state" / "logs"});
    begin_startup_state();
    // The card of the package's device evidence: PCI 0000:01:00.0, DRM card 0, CUDA device 0.
    sysfs_ = std::make_unique<platform::testing::FakeSysfs>();
    sysfs_->add(platform::testing::FakeDrmCard{.index = 0, .vendor = "0x10de", .device = "0x2786",
                                               .slot = "0000:01:00.0", .driver = "nvidia",
                                               .vram_total_bytes = "12878610432"});
    sysfs_->add_module_version("nvidia", "550.54.14");
    ::setenv("KIVO_FAKE_CUDA_BUS_IDS", "0000:01:00.0", 1);
  }
  static void TearDownTestSuite() {
    sysfs_.reset();
    ::unsetenv("KIVO_FAKE_CUDA_BUS_IDS");
    fs::remove_all(root_);
  }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // The tone voice, the core models and the fixture package, pending activation with the card's
    // evidence, as a preparation leaves them before the restart.
    fs::remove_all(data_);
    profile_ = testing::make_model_check_profile(data_, true);
    pending_ = profile_.state;
    pending_.state = RuntimePackageState::pending_activation;
    ASSERT_TRUE(RuntimeSelectionState::save(profile_.root / kRuntimeStateFileName, pending_));

    // This process's runtime selection, made afresh for each test's application: the settings
    // under the test folder, the fake card and the scripted driver library.
    RuntimeDeviceSources devices = system_runtime_device_sources(testing::paths_under(root_));
    devices.adapters = [this] { return adapters(); };
    devices.map_device = map_device;
    selector_ = std::make_unique<RuntimeSelector>(
        [] { return std::expected<fs::path, std::string>(fs::path(KIVO_ONNXRUNTIME_DEFAULT_LIBRARY)); },
        optional_runtime_store(profile_.root, trusted_runtime_manifest_keys(), devices));
    readiness_.select_runtime = [this] { return selection(); };
    readiness_.resolve_runtime = [this](ExecutionBackend backend) {
      return resolve_onnxruntime_library(*selector_, backend);
    };
    readiness_.map_device = map_device;
    // This build's ONNX Runtime has no CUDA provider for the check's worker to start: the card's
    // provider is taken to start, as on a machine with the card.
    readiness_.probe = [this](const WorkerProviderProbeRequest& request) -> std::expected<void, std::string> {
      probes_.push_back(request);
      return {};
    };
    readiness_.system_version = [] { return read_windows_version(); };
    readiness_.hardware_generation = [] { return std::uint64_t{0}; };
    readiness_.clock = &still_clock();
  }
  void TearDown() override {
    app_.reset();
    voice_.live->release_ai_voice();
  }

  static std::expected<RuntimeDeviceSelection, CudaDeviceMappingError> map_device(const DxgiAdapter& adapter) {
    const std::vector<fs::path> dirs{fs::path(KIVO_FAKE_LIBCUDA_DIR) / "full"};
    return map_adapter_to_cuda_device(adapter, dirs);
  }
  std::vector<DxgiAdapter> adapters() {
    return enumerate_gpu_adapters(
        GpuSources{sysfs_->root(), [](std::uint32_t, std::uint32_t) { return std::string("NVIDIA GeForce RTX 4070"); },
                   &driver_versions_});
  }
  std::expected<InferenceRuntimeSelection, std::string> selection() {
    auto selected = selector_->select();
    if (!selected) return std::unexpected(selected.error());
    return **selected;
  }

  // Opens the page with the voice load's services on this test's selection and `launcher`.
  void open_page(WorkerLauncher launcher) {
    VoiceLoadServices services = default_voice_load_services(testing::paths_under(root_));
    // The profile's core models are the generated graphs at their own sizes, which the preflight
    // reads; the voice loads them at the published sizes, which every reader of them requires.
    const fs::path core_models = root_ / "core-models";
    if (!fs::exists(core_models)) {
      auto written = testing::write_full_size_core_models(core_models, testing::core_fixture("contentvec_unit12.onnx"),
                                                          testing::core_fixture("rmvpe_constant.onnx"));
      ASSERT_TRUE(written) << written.error();
    }
    services.models_dir = [core_models]() -> std::expected<fs::path, std::string> { return core_models; };
    services.launcher = std::move(launcher);
    services.clock = &still_clock();
    services.select_runtime = [this] { return selection(); };
    services.runtime_gate = [this] { return ensure_ai_voice_runtime(cpu_feature_mask(), *selector_); };
    services.worker_runtime = [this](ExecutionBackend backend) {
      return resolve_onnxruntime_library(*selector_, backend);
    };
    services.select_gpu = [this](const VoiceConfig& voice, core::GpuPreference preference) {
      const ProviderCheck check = [this](const DxgiAdapter& adapter) {
        return map_runtime_devices(readiness_, readiness_cache_, adapter);
      };
      return auto_select_gpu(voice, adapters(), check, preference);
    };
    auto page = testing::open_command_page(context_, root_, root_ / "webview", &base::real_clock(), [&](shell::AppBuilder& builder) {
      builder.manage(std::make_shared<VoiceActivationServices>(VoiceActivationServices{services}));
    }, testing::returning_user_storage(), voice_);
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }

  // Activates the tone voice as the page does: its answer or error, and, once `event` has arrived,
  // the payloads of the worker's ready and recovery events.
  base::json::Value activate(const std::string& event) {
    const std::string answer = testing::page_script(*window_, R"(
      const bridge = window.__KIVO_BRIDGE__;
      window.heard = {"inference-worker-ready": [], "gpu-recovery-applied": []};
      for (const name of Object.keys(window.heard)) {
        const handler = bridge.transformCallback((e) => window.heard[name].push(e.payload));
        await bridge.invoke("plugin:event|listen", {event: name, target: {kind: "Any"}, handler});
      }
      try {
        return {ok: await bridge.invoke("activate_rvc_voice", {id: "tone-voice"})};
      } catch (e) {
        return {error: e};
      })");
    EXPECT_TRUE(context::testing::pump_until([&] {
      return testing::page_script(*window_, fmt::format("return window.heard[\"{}\"].length > 0;", event)) == "true";
    })) << event << " did not arrive; the activation answered " << answer;
    base::json::Value reply = base::json::Value::object();
    reply["answer"] = base::json::parse(answer).value_or(base::json::Value());
    const std::string heard = testing::page_script(*window_, "return window.heard;");
    reply["heard"] = base::json::parse(heard).value_or(base::json::Value());
    return reply;
  }

  // The memory map of the live voice's worker.
  std::string worker_maps() {
    std::shared_ptr<InferenceWorkerClient> client = *hold(*voice_.live->state().inference_worker);
    EXPECT_TRUE(client);
    if (!client) return {};
    auto slot = client->shares().slot->lock();
    return testing::read_whole_file(fmt::format("/proc/{}/maps", (*slot)->active->channel->pid()));
  }
  std::string package_library() {
    return fs::canonical(profile_.package.version_dir / "linux-x64" / "libonnxruntime.so").string();
  }
  static std::string base_library() { return fs::canonical(KIVO_ONNXRUNTIME_DEFAULT_LIBRARY).string(); }

  RuntimeSelectionState saved_state() {
    auto saved = RuntimeSelectionState::load(profile_.root / kRuntimeStateFileName);
    EXPECT_TRUE(saved.has_value());
    return saved.value_or(RuntimeSelectionState{});
  }
  bool marker_left() { return fs::exists(profile_.root / "runtime-activation-attempt.json"); }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  static inline std::unique_ptr<platform::testing::FakeSysfs> sysfs_;
  const context::ApplicationContext context_ = context::build_application_context();
  const fs::path data_ = root_ / "data" / "daze.marlquist.app";
  testing::ModelCheckProfile profile_;
  RuntimeSelectionState pending_;
  base::ManualClock driver_clock_;
  GpuDriverVersionCache driver_versions_{driver_clock_, [] { return query_gpu_driver_versions(sysfs_->root()); }};
  std::unique_ptr<RuntimeSelector> selector_;
  ProviderReadinessServices readiness_;
  ProviderReadinessCache readiness_cache_;
  std::vector<WorkerProviderProbeRequest> probes_;
  // The application's live voice, one per test.
  testing::TestLiveVoice voice_;
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(RuntimeActivationPageTest, TheFirstWarmVoiceOnThePackageMakesItActive) {
  open_page(program_worker());
  const base::json::Value reply = activate("inference-worker-ready");
  ASSERT_TRUE(reply["answer"].contains("ok")) << reply.dump();
  EXPECT_EQ(fs::path(reply["answer"]["ok"]["modelPath"].get<std::string>()),
            fs::canonical(data_ / "voices" / "tone-voice" / "model.onnx"));

  // The selection kept the package; the card's provider was checked on its CUDA device.
  const auto chosen = selection();
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->source, RuntimeSource::OptionalNvidiaCuda);
  ASSERT_EQ(probes_.size(), 1u);
  EXPECT_EQ(probes_[0].backend, ExecutionBackend::Cuda);
  EXPECT_EQ(probes_[0].device_id, 0u);
  EXPECT_TRUE(probes_[0].runtime.use_optional_runtime);

  // The worker warmed on the package's runtime with no recovery.
  const base::json::Value& ready = reply["heard"]["inference-worker-ready"];
  ASSERT_EQ(ready.size(), 1u) << reply.dump();
  EXPECT_EQ(ready[0]["runtimeStatus"], "optional_runtime_loaded");
  EXPECT_EQ(ready[0]["activeBackend"], "CUDA");
  EXPECT_EQ(reply["heard"]["gpu-recovery-applied"].size(), 0u);
  const std::string maps = worker_maps();
  EXPECT_NE(maps.find(package_library()), std::string::npos) << "the worker did not map " << package_library();
  EXPECT_EQ(maps.find(base_library()), std::string::npos) << "the worker mapped the base runtime";

  // The package is active, remembered as the last good one, and the marker is gone.
  const RuntimeSelectionState after = saved_state();
  EXPECT_EQ(after.state, RuntimePackageState::active);
  EXPECT_EQ(after.last_known_good_package_version, pending_.selected_package_version);
  EXPECT_EQ(after.selected_package_version, pending_.selected_package_version);
  EXPECT_EQ(after.device_selection, pending_.device_selection);
  EXPECT_EQ(after.failure_code, std::nullopt);
  EXPECT_FALSE(marker_left());
}

TEST_F(RuntimeActivationPageTest, AVoiceThatOnlyWarmsOnTheCpuQuarantinesThePackage) {
  open_page(gpu_failing_worker());
  const base::json::Value reply = activate("gpu-recovery-applied");
  ASSERT_TRUE(reply["answer"].contains("ok")) << reply.dump();
  const base::json::Value& recovery = reply["heard"]["gpu-recovery-applied"];
  ASSERT_EQ(recovery.size(), 1u) << reply.dump();
  EXPECT_EQ(recovery[0]["mode"], "cpu_fallback");
  EXPECT_EQ(recovery[0]["activeBackend"], "CPU fallback");
  // The CPU rung runs on the base runtime, not on the package whose GPU load failed.
  const base::json::Value& ready = reply["heard"]["inference-worker-ready"];
  ASSERT_EQ(ready.size(), 1u) << reply.dump();
  EXPECT_EQ(ready[0]["runtimeStatus"], "base_cpu_loaded");
  const std::string maps = worker_maps();
  EXPECT_NE(maps.find(base_library()), std::string::npos) << "the worker did not map " << base_library();
  EXPECT_EQ(maps.find(package_library()), std::string::npos) << "the CPU rung mapped the package's runtime";

  const RuntimeSelectionState after = saved_state();
  EXPECT_EQ(after.state, RuntimePackageState::quarantined);
  EXPECT_EQ(after.failure_code, "OPTIONAL_RUNTIME_CUDA_VOICE_FALLBACK");
  EXPECT_EQ(after.selected_package_version, pending_.selected_package_version);
  EXPECT_EQ(after.last_known_good_package_version, std::nullopt);
  EXPECT_FALSE(marker_left());
}

}  // namespace
}  // namespace kivo::app::runtime_activation_page_test
