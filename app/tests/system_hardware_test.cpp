// The system hardware report and the AI runtime report: the facts read from /proc and sysfs
// documents, the warnings by their thresholds, the GPU facts of the DRM adapters and the active
// voice, the encodings, and the runtime report's fallbacks and key order on the process's state.
#include "app/inference/diagnostics/system_hardware.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/base/config/app_config.h"
#include "app/inference/diagnostics/ai_runtime_report.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "app/tests/command_test_support.h"

namespace kivo::app::system_hardware_test {
namespace {

using testing::json;

constexpr std::uint64_t kGib = 1073741824;

DxgiAdapter adapter(std::int32_t id, std::string name, std::uint64_t vram_mb, bool software = false) {
  return DxgiAdapter{id, std::move(name), vram_mb, fmt::format("00000000:0000{:04X}", id), 0x1002, 0x73bf,
                     "6.8.0", software, false};
}

HardwareFacts healthy() {
  HardwareFacts facts;
  facts.cpu_brand = "  AMD Ryzen 7 5800X 8-Core Processor ";
  facts.cpu_threads = 16;
  facts.cpu_cores = 8;
  facts.total_ram_bytes = 32 * kGib;
  facts.available_ram_bytes = 20 * kGib;
  facts.adapters = {adapter(0, "Radeon RX 6800", 16384)};
  facts.os_version = "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)";
  facts.disk_type = "SSD";
  facts.free_bytes = 100 * kGib;
  return facts;
}

std::vector<std::string> codes(const SystemHardwareReport& report) {
  std::vector<std::string> out;
  for (const SystemWarning& warning : report.warnings) out.push_back(warning.code);
  return out;
}

TEST(SystemHardwareTest, ProcAndSysfsDocumentsGiveTheCpuAndMemoryFacts) {
  const std::string cpuinfo =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:  Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz \n\n"
      "processor\t: 1\nmodel name\t: other\n";
  EXPECT_EQ(cpu_brand_from_cpuinfo(cpuinfo), "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz");
  EXPECT_EQ(processor_count_from_cpuinfo(cpuinfo), 2u);
  EXPECT_EQ(cpu_brand_from_cpuinfo("processor : 0\n"), std::nullopt);

  const MemoryFacts memory = memory_from_meminfo("MemTotal:       16318480 kB\nMemFree: 1 kB\nMemAvailable:   8000000 kB\n");
  EXPECT_EQ(memory.total_bytes, std::uint64_t{16318480} * 1024);
  EXPECT_EQ(memory.available_bytes, std::uint64_t{8000000} * 1024);

  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("kivo-cpu-topology-" + base::uuid_v4());
  EXPECT_EQ(physical_core_count(root), std::nullopt);
  // Four threads on two cores of one package, and a second package.
  const int layout[][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {3, 0, 1}, {4, 1, 0}};
  for (const auto& [cpu, package, core] : layout) {
    const auto topology = root / "devices" / "system" / "cpu" / fmt::format("cpu{}", cpu) / "topology";
    std::filesystem::create_directories(topology);
    std::ofstream(topology / "physical_package_id") << package << "\n";
    std::ofstream(topology / "core_id") << core << "\n";
  }
  std::filesystem::create_directories(root / "devices" / "system" / "cpu" / "cpufreq");
  EXPECT_EQ(physical_core_count(root), 3u);
  std::filesystem::remove_all(root);
}

TEST(SystemHardwareTest, WarningsFollowTheirThresholds) {
  EXPECT_TRUE(build_system_hardware_report(healthy()).warnings.empty());

  struct Case {
    const char* name;
    std::function<void(HardwareFacts&)> change;
    std::vector<std::string> codes;
    std::string message;  // of the first warning, when given
  };
  const Case cases[] = {
      {"7.9 GB", [](HardwareFacts& f) { f.total_ram_bytes = static_cast<std::uint64_t>(7.9 * kGib); },
       {"low_ram"}, "Low RAM (7.9 GB) \u2014 AI voice models need 8 GB+"},
      {"8.0 GB", [](HardwareFacts& f) { f.total_ram_bytes = 8 * kGib; },
       {"limited_ram"}, "Limited RAM (8.0 GB) \u2014 performance may be reduced"},
      {"12.0 GB", [](HardwareFacts& f) { f.total_ram_bytes = 12 * kGib; }, {}, ""},
      {"unknown free space", [](HardwareFacts& f) { f.free_bytes.reset(); }, {}, ""},
      {"1.5 GB free", [](HardwareFacts& f) { f.free_bytes = kGib + kGib / 2; },
       {"low_disk"}, "Low disk space (1.5 GB free) \u2014 model downloads need ~1 GB"},
      {"512 MiB, Radeon RX name", [](HardwareFacts& f) { f.adapters = {adapter(0, "AMD Radeon RX 550", 512)}; }, {}, ""},
      {"512 MiB, plain name", [](HardwareFacts& f) { f.adapters = {adapter(0, "Intel UHD Graphics 620", 512)}; },
       {"no_dedicated_gpu"}, "No dedicated GPU detected (Intel UHD Graphics 620)"},
      {"no adapter", [](HardwareFacts& f) { f.adapters.clear(); },
       {"no_dedicated_gpu"}, "No dedicated GPU detected (Unknown GPU)"},
      {"no BMI2", [](HardwareFacts& f) { f.bmi2 = false; }, {"ai_cpu_unsupported"}, "AI voices are not supported on this CPU"},
      {"two cores", [](HardwareFacts& f) { f.cpu_cores = 2; },
       {"low_cpu_cores"}, "Low CPU core count (2 cores) \u2014 real-time processing may stutter"},
      {"HDD", [](HardwareFacts& f) { f.disk_type = "HDD"; },
       {"hdd_detected"}, "HDD detected \u2014 model loading will be slower than SSD"},
      {"everything", [](HardwareFacts& f) {
         f.total_ram_bytes = 4 * kGib; f.adapters.clear(); f.bmi2 = false; f.cpu_cores.reset(); f.cpu_threads = 2;
         f.free_bytes = kGib; f.disk_type = "HDD";
       },
       {"low_ram", "no_dedicated_gpu", "ai_cpu_unsupported", "low_cpu_cores", "low_disk", "hdd_detected"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HardwareFacts facts = healthy();
    c.change(facts);
    const SystemHardwareReport report = build_system_hardware_report(facts);
    EXPECT_EQ(codes(report), c.codes);
    if (!c.message.empty() && !report.warnings.empty()) {
      EXPECT_EQ(report.warnings[0].message, c.message);
    }
  }
}

TEST(SystemHardwareTest, GpuFactsComeFromTheChosenAdapterAndTheActiveVoice) {
  HardwareFacts facts = healthy();
  facts.adapters = {adapter(0, "Microsoft Basic Render Driver", 0, true)};
  SystemHardwareReport report = build_system_hardware_report(facts);
  EXPECT_EQ(report.gpu_name, "Microsoft Basic Render Driver");
  EXPECT_EQ(report.gpu_vram_mb, 0u);
  EXPECT_EQ(report.gpu_adapter_luid, "00000000:00000000");
  EXPECT_EQ(report.gpu_driver_version, "6.8.0");
  // Device 0 is the fallback id; without it the three facts stay absent.
  facts.adapters = {adapter(3, "Microsoft Basic Render Driver", 0, true)};
  report = build_system_hardware_report(facts);
  EXPECT_EQ(report.gpu_name, "Microsoft Basic Render Driver");
  EXPECT_EQ(report.gpu_vram_mb, std::nullopt);
  EXPECT_EQ(report.gpu_adapter_luid, std::nullopt);

  const DxgiAdapter small = adapter(0, "Radeon RX 6600", 8192);
  const DxgiAdapter large = adapter(1, "Radeon RX 7900", 24576);
  facts.adapters = {small, large};
  facts.active.backend = "DirectML";
  facts.active.gpu = small;
  EXPECT_EQ(codes(build_system_hardware_report(facts)), std::vector<std::string>{"another_gpu_available"});
  facts.adapters = {large};
  report = build_system_hardware_report(facts);
  EXPECT_EQ(codes(report), std::vector<std::string>{"active_gpu_unavailable"});
  EXPECT_EQ(report.warnings[0].message, "Your voice's GPU (Radeon RX 6600) is no longer available.");
  EXPECT_EQ(report.active_gpu_name, "Radeon RX 6600");
  facts.active = ActiveVoiceFacts{"Hyperlite"};
  report = build_system_hardware_report(facts);
  EXPECT_TRUE(report.warnings.empty());
  EXPECT_EQ(report.active_voice_backend, "Hyperlite");
  EXPECT_EQ(report.active_gpu_name, std::nullopt);
}

class ProcessStateTest : public testing::CommandTest {};

TEST_F(ProcessStateTest, WithoutAWorkerTheReportsSayItWasNotStarted) {
  *hold(*live_->state().inference_worker) = nullptr;
  const ActiveVoiceFacts idle = read_active_voice_facts(live_->running_voice());
  EXPECT_EQ(idle.preload_status, "isolated_worker_not_started");
  EXPECT_FALSE(idle.bundled_active);
  EXPECT_EQ(idle.backend, std::nullopt);

  base::ManualClock clock;
  *hold(*live_->state().inference_worker) =
      std::make_shared<InferenceWorkerClient>(nullptr, WorkerLaunch{}, WorkerLauncher{}, clock);
  EXPECT_EQ(read_active_voice_facts(live_->running_voice()).preload_status, "worker_unavailable");
  *hold(*live_->state().inference_worker) = nullptr;

  const RunningVoiceProbe running_voice([this] { return live_->running_voice(); });
  const SystemHardwareReport report = probe_system_hardware(running_voice, *paths_);
  EXPECT_EQ(report.os_name, "Linux");
  EXPECT_EQ(report.gpu_backend, "CPU");
  EXPECT_GT(report.cpu_threads, 0u);
  EXPECT_GE(report.cpu_threads, report.cpu_cores);
  EXPECT_GT(report.total_ram_gb, 0.0f);
  const base::json::Value encoded = json(report.serialize());
  EXPECT_EQ(encoded.size(), 19u);
  EXPECT_EQ(encoded["directmlPreloadStatus"], "isolated_worker_not_started");
  EXPECT_TRUE(report.serialize().starts_with(R"({"cpuBrand":)"));
}

TEST_F(ProcessStateTest, RuntimeReportFallsBackAndKeepsItsKeysSorted) {
  *hold(*live_->state().inference_worker) = nullptr;
  *backend_activation_store(*live_->state().switching).lock() = BackendActivationState{};
  hold(live_->state().pipeline->voice_pipeline_settings)->rvc_model_path = "/voices/robin/Model.ONNX";
  {
    std::lock_guard lock(config_file_lock());
    AppConfig config;
    config.voice.gpu_device_id = 4;
    ASSERT_TRUE(config.save_to(config_file()).has_value());
  }
  const std::filesystem::path runtime = folder_ / "runtime" / "libonnxruntime.so";
  std::filesystem::create_directories(folder_ / "runtime" / "DirectML.dll");
  std::ofstream(runtime) << "library";

  const RunningVoiceProbe running_voice([this] { return live_->running_voice(); });
  const base::json::Value report = collect_ai_runtime_report(*live_->state().pipeline, *live_->state().switching, running_voice, *paths_,
                                                             {adapter(0, "Radeon RX 6800", 16384)}, runtime);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"aiRuntimeFiles", "appVersion", "arch", "backend", "backend_activation",
                                            "blockSize", "directmlPreload", "dspEnabled", "gpuDeviceId",
                                            "gpuPreference", "gpus", "modelReadyCache", "os", "osVersion",
                                            "pitchType", "rvcEnabled", "rvcModelConfigured", "rvcModelFileType",
                                            "rvcVersion", "selectedGpu"}));
  EXPECT_EQ(report["backend"], "none");
  EXPECT_EQ(report["backend_activation"]["active"], base::json::Value());
  EXPECT_EQ(report["backend_activation"]["attempt"], json(R"({"status": "idle"})"));
  EXPECT_EQ(report["directmlPreload"],
            json(R"({"bundledActive": false, "processModel": "isolated_worker", "status": "isolated_worker_not_started"})"));
  EXPECT_EQ(report["gpuDeviceId"], 4);
  EXPECT_EQ(report["selectedGpu"], base::json::Value());
  EXPECT_EQ(report["os"], "linux");
  EXPECT_EQ(report["rvcModelFileType"], "onnx");
  EXPECT_EQ(report["rvcModelConfigured"], true);
  EXPECT_EQ(report["gpus"][0]["name"], "Radeon RX 6800");
  const base::json::Value& files = report["aiRuntimeFiles"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], json(R"({"exists": true, "name": "libonnxruntime.so", "sizeBytes": 7})"));
  // A folder of that name is no file, though its metadata can be read.
  EXPECT_EQ(files[1]["name"], "DirectML.dll");
  EXPECT_EQ(files[1]["exists"], false);
  EXPECT_TRUE(files[1]["sizeBytes"].is_number());
  EXPECT_EQ(report["modelReadyCache"],
            json(R"({"exactMatch": false, "priorActivationMode": null, "priorActiveBackend": null,
                     "priorVerifiedAtUnixSeconds": null, "status": "not_checked"})"));
  EXPECT_EQ(collect_ai_runtime_report(*live_->state().pipeline, *live_->state().switching, running_voice, *paths_, {}, std::nullopt)["aiRuntimeFiles"], json("[]"));
  hold(live_->state().pipeline->voice_pipeline_settings)->rvc_model_path.reset();
}

TEST(AiRuntimeReportTest, ModelFileTypeFromTheFileName) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},      {"/v/model.ONNX", "onnx"}, {"/v/model", std::nullopt},
      {"/v/.onnx", std::nullopt},        {"/v/model.", ""},         {"/v/..", std::nullopt},
      {"/v/archive.tar.PTH", "pth"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(model_file_type(path), type) << path.value_or("none");
}

}  // namespace
}  // namespace kivo::app::system_hardware_test
