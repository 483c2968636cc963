/*
 * Tests how the inference worker loads a voice, from the arithmetic of the warmup signal up to a
 * complete load request given to handle_worker_request. The first tests call the geometry, input,
 * settings and warmup functions directly. The fixture then puts lambdas over a fake sysfs tree and
 * a scripted voice in place of the worker's services, so a test can make a chosen step fail and
 * count how far the load got. The GPU identity is checked before the runtime is prepared and again
 * after both warmup passes, and a failed load leaves no pipeline in the worker state.
 */
#include "app/inference/inference_worker/worker_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/inference/gpu/gpu_enumeration.h"
#include "app/inference/inference_worker/worker_handlers.h"
#include "app/tests/worker_test_support.h"
#include "platform/tests/fake_sysfs.h"

namespace kivo::app::worker_load_test {
namespace {

using worker_testing::ScriptedVoiceScript;
using worker_testing::scripted_pipeline;
using worker_testing::text_of;

// The expected values can be recomputed by hand. In the first case the second value is 6144 *
// 40000 / 16000 = 15360. The third is 15360 + 480 + 4096 + 4096 = 24032, rounded up to a multiple
// of 128: 24064. The fourth is 24064 * 16000 / 40000 = 9625, rounded down to a multiple of 160:
// 9600.
TEST(WarmupGeometryTest, WindowFollowsTheOutputRate) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint32_t block, extra, crossfade;
    WarmupGeometry want;  // A, I, T, N, S, L
  };
  // The fifth value depends on the extra count: 4096 * 16000 / 40000 = 1638, rounded down to a
  // multiple of 160, gives 1600. For block 0 the fourth value would come to 320 in the same way,
  // but 1280 is expected, so a lower bound applies. The largest counts give 4,294,967,295 * 12 =
  // 51,539,607,540 as the second value, far beyond 32 bits.
  const std::vector<Case> cases = {
      {"40 kHz live defaults", 40000, 6144, 4096, 4096, {480, 15360, 24064, 9600, 1600, 6144}},
      {"block 0 counts as 160", 40000, 0, 0, 0, {480, 400, 896, 1280, 0, 160}},
      {"48 kHz", 48000, 4800, 2400, 960, {576, 14400, 18432, 6080, 800, 4800}},
      {"rate 0 counts as 1", 0, 6144, 4096, 4096, {0, 0, 8192, 131'072'000, 65'536'000, 6144}},
      {"largest counts stay in 64 bits", 192000, 0xFFFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFF,
       {2304, 51'539'607'540, 60'129'544'448, 5'010'795'360, 357'913'920, 0xFFFF'FFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MarlquistSettings settings = worker_warmup_settings({c.block, c.extra, c.crossfade});
    EXPECT_EQ(warmup_geometry(c.rate, settings), c.want);
  }
}

TEST(WarmupGeometryTest, InputIsSilenceThenAFadedTone) {
  const WarmupGeometry geometry = warmup_geometry(40000, worker_warmup_settings({6144, 4096, 4096}));
  const std::vector<float> input = warmup_input(geometry);
  ASSERT_EQ(input.size(), 9600u);
  // The tone fills the last block of 6144 samples, which leaves 9600 - 6144 = 3456 samples of
  // silence before it.
  const std::size_t tone_start = 9600 - 6144;
  // Largest absolute sample in the half-open range from..to. Without the absolute value, a
  // negative swing would go unnoticed.
  const auto peak = [&](std::size_t from, std::size_t to) {
    float most = 0.0f;
    for (std::size_t i = from; i < to; ++i) most = std::max(most, std::fabs(input[i]));
    return most;
  };
  EXPECT_EQ(peak(0, tone_start), 0.0f);
  const float tone_peak = peak(tone_start, input.size());
  // The upper bound is the full amplitude, 0.08 * 1.25 = 0.1. The lower bound leaves room for
  // samples that do not fall exactly on a crest.
  EXPECT_GT(tone_peak, 0.085f);
  EXPECT_LE(tone_peak, 0.1f);
  // Faded over 320 samples at both ends.
  EXPECT_EQ(input[tone_start], 0.0f);
  EXPECT_EQ(input.back(), 0.0f);
  // Ten samples into a linear fade of 320 the level can reach at most 0.1 * 10 / 320 = 0.003125;
  // the 1e-6 absorbs float rounding.
  EXPECT_LT(std::fabs(input[tone_start + 10]), 0.08f * 1.25f * 10.0f / 320.0f + 1e-6f);
}

// Three different numbers are used so that two swapped fields would show. Comparing the whole
// struct also proves that the remaining settings stay at their defaults.
TEST(WarmupSettingsTest, RequestGeometryOverTheLaunchDefaults) {
  MarlquistSettings want = default_voice_pipeline_config();
  want.block_size_ms = 1;
  want.extra_samples = 2;
  want.crossfade_size = 3;
  EXPECT_EQ(worker_warmup_settings({1, 2, 3}), want);
}

TEST(WarmupTest, PassFailuresNameTheirPassAndLeaveThePipelineReset) {
  struct Case {
    const char* name;
    // The number of the conversion call to disturb, counted from 1. Zero disturbs none, and no
    // case sets both.
    int fail_on_call, empty_on_call;
    std::string want_prefix;  // empty: success
  };
  const std::vector<Case> cases = {
      {"both passes convert", 0, 0, ""},
      {"pass 1 fails", 1, 0, "[VOICE_WARMUP_FAILED] Voice warmup pass 1 failed: "},
      {"pass 2 fails", 2, 0, "[VOICE_WARMUP_FAILED] Voice warmup pass 2 failed: "},
      {"pass 1 answers nothing", 0, 1, "[VOICE_WARMUP_FAILED] Voice warmup pass 1 returned no audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pipeline reports its calls and speakers back into this object, so the script is declared
    // first and outlives the pipeline.
    ScriptedVoiceScript script;
    script.fail_on_call = c.fail_on_call;
    script.empty_on_call = c.empty_on_call;
    auto pipeline = scripted_pipeline(script);
    MarlquistSettings settings = worker_warmup_settings({6144, 4096, 4096});
    settings.speaker_id = 3;
    auto warmed = warm_up_worker_pipeline(*pipeline, 40000, settings);
    if (c.want_prefix.empty()) {
      // The streamed error is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(warmed.has_value()) << warmed.error();
      EXPECT_EQ(script.calls, 2);
      EXPECT_EQ(warmed->passes_completed, 2u);
      EXPECT_GT(warmed->output_samples, 0u);
    } else {
      ASSERT_FALSE(warmed.has_value());
      EXPECT_TRUE(warmed.error().starts_with(c.want_prefix)) << warmed.error();
      // One of the two numbers is zero, so the sum is the call that was disturbed. A failure in
      // pass 1 must stop after 1 call, and one in pass 2 after 2.
      EXPECT_EQ(script.calls, c.fail_on_call + c.empty_on_call);
    }
    // Speaker 3 is set above so that a warmup which ignored the caller's settings would be
    // noticed.
    EXPECT_EQ(script.speakers.front(), 3);
  }
}

// ---- the load request ------------------------------------------------------------------------

constexpr std::string_view kRtxName = "NVIDIA Corporation GA104 [GeForce RTX 3070]";

// Holds one worker and everything it depends on. Tests steer the services through the members
// below before calling load(), then read the counters and state_ to see which steps ran.
class WorkerLoadTest : public ::testing::Test {
 protected:
  WorkerLoadTest() {
    // This card enumerates as device 0 with 8589934592 / 1048576 = 8192 MB. Its slot 0000:01:00.0
    // shows up as the adapter id 00000000:00000100, with the bus number in the second-lowest byte.
    sysfs_.add(platform::testing::FakeDrmCard{.index = 0, .vendor = "0x10de", .device = "0x2484",
                                              .slot = "0000:01:00.0", .driver = "nvidia",
                                              .vram_total_bytes = "8589934592"});
    // A second, virtual card without a memory size, so the tests can request a device that is
    // present and must still be rejected.
    sysfs_.add(platform::testing::FakeDrmCard{.index = 1, .vendor = "0x1ab8", .device = "0x4005",
                                              .slot = "0000:02:00.0", .driver = "virtio-pci",
                                              .vram_total_bytes = std::nullopt});
    sysfs_.add_module_version("nvidia", "550.54.14");
    // Counts the enumerations and, once the configured number has passed, returns an empty list as
    // if the GPU had been unplugged in the middle of a load.
    services_.enumerate_adapters = [this] {
      ++enumerations_;
      if (gpu_removed_after_ > 0 && enumerations_ > gpu_removed_after_) return std::vector<DxgiAdapter>{};
      return enumerate_gpu_adapters(GpuSources{sysfs_.root(), names, &cache_});
    };
    services_.prepare_runtime = [this](const WorkerRuntimeConfig&, const core::RvcPipelineConfig*) {
      ++preparations_;
      return runtime_result_;
    };
    // The config is recorded before the error check, so a test can see what was requested even
    // when creation is made to fail.
    services_.create_pipeline = [this](const core::RvcPipelineConfig& config) {
      created_config_ = config;
      if (pipeline_error_) return core::RvcResult<std::unique_ptr<core::RvcPipeline>>(std::unexpected(*pipeline_error_));
      return core::RvcResult<std::unique_ptr<core::RvcPipeline>>(scripted_pipeline(script_));
    };
  }

  // Stands in for a device name lookup and decides by vendor alone. The names must match the
  // recorded adapters exactly, because the identity check compares them.
  static std::string names(std::uint32_t vendor, std::uint32_t) {
    return vendor == 0x10de ? std::string(kRtxName) : "Parallels, Inc. Virtual Display Adapter";
  }

  // The adapter as the application recorded it when the GPU was chosen.
  static DxgiAdapter recorded_rtx() {
    // Memory (4096) and driver (531.0) deliberately differ from the fake card's 8192 and
    // 550.54.14, so a match proves that these two are not part of the identity.
    return DxgiAdapter{0, std::string(kRtxName), 4096, "00000000:00000100", 0x10de, 0x2484, "531.0", false, false};
  }

  static WorkerLoadRequest cpu_load() {
    return worker_testing::cpu_load_request({"/opt/libonnxruntime.so", "/packs", false}, "p.onnx", "e.onnx",
                                            "v.onnx");
  }

  // Takes raw text so that malformed payloads can be sent too. The request is handled before this
  // function returns, while the local bytes are still alive.
  WorkerReply load(const std::string& payload) {
    const Bytes bytes = to_bytes(payload);
    WorkerRequest request{kWorkerLoad, bytes, 1, state_};
    return handle_worker_request(request, services_);
  }
  WorkerReply load(const WorkerLoadRequest& request) { return load(*write_worker_message(request)); }

  // Uses EXPECT and an early return because the ASSERT macros work only in functions returning
  // void. After a failure the caller gets a default response, and its own comparison can fail as
  // well.
  WorkerReadyResponse ready_of(const WorkerReply& reply) {
    EXPECT_TRUE(reply.has_value()) << reply.error().code << " " << reply.error().detail;
    if (!reply) return {};
    EXPECT_EQ(reply->kind, kWorkerReady);
    auto ready = read_worker_message<WorkerReadyResponse>(reply->payload);
    EXPECT_TRUE(ready.has_value()) << text_of(reply->payload);
    return ready.value_or(WorkerReadyResponse{});
  }

  platform::testing::FakeSysfs sysfs_;
  base::ManualClock clock_;
  // Initialised from clock_ and reads sysfs_, so both must stay declared above it.
  GpuDriverVersionCache cache_{clock_, [this] { return query_gpu_driver_versions(sysfs_.root()); }};
  WorkerServices services_;
  WorkerState state_;
  ScriptedVoiceScript script_;
  std::expected<RuntimePreparation, std::string> runtime_result_ = RuntimePreparation{"base_cpu_loaded", false};
  std::optional<core::RvcError> pipeline_error_;
  std::optional<core::RvcPipelineConfig> created_config_;
  int enumerations_ = 0;
  // Number of enumerations that still see the cards; 0 means they never disappear. With 1, the
  // first check passes and the second finds nothing.
  int gpu_removed_after_ = 0;
  int preparations_ = 0;
};

TEST_F(WorkerLoadTest, CpuLoadChecksNoGpuAndAnswersReady) {
  WorkerLoadRequest request = cpu_load();
  // A recorded GPU and a CUDA embedder are both present, yet neither may trigger an enumeration
  // when the general and voice backends run on the CPU.
  request.expected_gpu = recorded_rtx();
  request.pipeline.pitch_type = WirePitchType::kCrepe;
  request.pipeline.embedder_execution_backend = ExecutionBackend::Cuda;
  request.pipeline.model_is_half = true;
  EXPECT_EQ(ready_of(load(request)),
            (WorkerReadyResponse{40000, ExecutionBackend::Cpu, "base_cpu_loaded", false, std::nullopt}));
  EXPECT_EQ(enumerations_, 0);
  ASSERT_NE(state_.pipeline, nullptr);
  ASSERT_TRUE(created_config_.has_value());
  EXPECT_EQ(created_config_->pitch_type, core::PitchType::CrepeOnnx);
  EXPECT_EQ(created_config_->embedder_execution_backend, ExecutionBackend::Cuda);
  EXPECT_EQ(created_config_->model_is_half, true);
  EXPECT_EQ(created_config_->rvc_model, "v.onnx");
  // The config asks for 48000 while the ready reply above says 40000: the reported rate comes from
  // the created pipeline, not from the request.
  EXPECT_EQ(created_config_->target_sr, 48000u);
}

// The failing cases are ordered by how far the check gets: no expected GPU, then a device id that
// differs from the request, then no equal adapter among the enumerated ones.
TEST_F(WorkerLoadTest, GpuIdentityCases) {
  DxgiAdapter renamed = recorded_rtx();
  renamed.name += " Ti";
  DxgiAdapter other_device = recorded_rtx();
  other_device.device_id = 1;
  // Device id 1 equals the id requested in its case, so the request check passes and the refusal
  // comes from the comparison with the enumerated adapters.
  DxgiAdapter virtual_adapter{1, "Parallels, Inc. Virtual Display Adapter", 0, "00000000:00000200", 0x1ab8, 0x4005,
                              std::nullopt, false, true};
  struct Case {
    const char* name;
    ExecutionBackend general;
    std::optional<ExecutionBackend> voice;
    std::int32_t directml_device_id;
    std::optional<DxgiAdapter> expected;
    std::string failure;  // empty: matched
  };
  const std::vector<Case> cases = {
      {"DirectML without an expected GPU", ExecutionBackend::DirectMl, std::nullopt, 0, std::nullopt,
       "The selected GPU is unavailable. Reload your voice to refresh GPU selection."},
      {"voice on DirectML, other device id", ExecutionBackend::Cpu, ExecutionBackend::DirectMl, 0, other_device,
       "The GPU request does not match the selected adapter."},
      {"name differs", ExecutionBackend::DirectMl, std::nullopt, 0, renamed,
       "GPU availability changed while loading your voice. Reload the voice to select an available GPU."},
      {"a virtual adapter never matches", ExecutionBackend::DirectMl, std::nullopt, 1, virtual_adapter,
       "GPU availability changed while loading your voice. Reload the voice to select an available GPU."},
      {"driver and memory may differ", ExecutionBackend::Cpu, ExecutionBackend::DirectMl, 0, recorded_rtx(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A worker that already owns a pipeline refuses another load, so cases must not inherit one.
    // The preparation count restarts for the same reason.
    state_.pipeline.reset();
    preparations_ = 0;
    runtime_result_ = RuntimePreparation{"bundled_loaded", true};
    WorkerLoadRequest request = cpu_load();
    request.pipeline.gpu_preference = GpuPreference::Required;
    request.pipeline.execution_backend = c.general;
    // The voice override alone is enough to require the GPU check, even when the general backend
    // is the CPU.
    request.pipeline.rvc_execution_backend = c.voice;
    request.pipeline.directml_device_id = c.directml_device_id;
    request.expected_gpu = c.expected;
    const WorkerReply reply = load(request);
    if (c.failure.empty()) {
      const WorkerReadyResponse ready = ready_of(reply);
      ASSERT_TRUE(ready.active_gpu.has_value());
      // The adapter as enumerated now, with its own driver version and memory.
      EXPECT_EQ(*ready.active_gpu, (DxgiAdapter{0, std::string(kRtxName), 8192, "00000000:00000100", 0x10de, 0x2484,
                                                "550.54.14", false, false}));
      EXPECT_TRUE(ready.bundled_directml_active);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), (WorkerFailure{"WORKER_GPU_IDENTITY_CHANGED", c.failure}));
      // No preparation may have run: a wrong GPU has to be refused before any runtime is set up.
      EXPECT_EQ(preparations_, 0);
      EXPECT_EQ(state_.pipeline, nullptr);
    }
  }
}

TEST_F(WorkerLoadTest, GpuGoneAfterWarmUpFailsTheSecondCheck) {
  WorkerLoadRequest request = cpu_load();
  request.pipeline.gpu_preference = GpuPreference::Preferred;
  request.pipeline.execution_backend = ExecutionBackend::DirectMl;
  request.expected_gpu = recorded_rtx();
  gpu_removed_after_ = 1;
  const WorkerReply reply = load(request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, "WORKER_GPU_IDENTITY_CHANGED");
  // Both warmup passes ran, so the first check succeeded and the refusal came from the one after
  // them.
  EXPECT_EQ(script_.calls, 2);
  EXPECT_EQ(state_.pipeline, nullptr);
}

TEST_F(WorkerLoadTest, RefusedRequestsAndFailedStepsLeaveTheWorkerEmpty) {
  std::string unknown_in_warmup = *write_worker_message(cpu_load());
  // Inserts an extra key in front of a known one; 14 is the length of the quoted name. The JSON
  // stays well formed, so the refusal can only concern the key.
  unknown_in_warmup.replace(unknown_in_warmup.find(R"("extraSamples")"), 14, R"("x":1,"extraSamples")");
  std::string unknown_in_runtime = *write_worker_message(cpu_load());
  unknown_in_runtime.replace(unknown_in_runtime.find(R"("runtimePacksRoot")"), 18, R"("dll":"","runtimePacksRoot")");
  struct Case {
    const char* name;
    std::string payload;
    std::expected<RuntimePreparation, std::string> runtime;
    std::optional<core::RvcError> pipeline_error;
    WorkerFailure want;
  };
  const auto ok = RuntimePreparation{"base_cpu_loaded", false};
  // The oversized payload is all spaces, which a parser would report as a premature end. Getting
  // the size message shows that the length is tested before parsing.
  const std::vector<Case> cases = {
      {"payload above 524,288 bytes", std::string(524'289, ' '), ok, std::nullopt,
       {"WORKER_LOAD_INVALID", "worker control payload is too large"}},
      {"not JSON", "{", ok, std::nullopt, {"WORKER_LOAD_INVALID", "EOF while parsing an object at line 1 column 1"}},
      {"unknown key in warmup", unknown_in_warmup, ok, std::nullopt,
       {"WORKER_LOAD_INVALID",
        "unknown field `x`, expected one of `blockSizeSamples`, `extraSamples`, `crossfadeSamples`"}},
      {"unknown key in runtime", unknown_in_runtime, ok, std::nullopt,
       {"WORKER_LOAD_INVALID",
        "unknown field `dll`, expected one of `baseRuntimeDll`, `runtimePacksRoot`, `useOptionalRuntime`"}},
      {"runtime preparation", *write_worker_message(cpu_load()),
       std::unexpected("runtime selection changed before worker startup"), std::nullopt,
       {"WORKER_RUNTIME_FAILED", "runtime selection changed before worker startup"}},
      {"pipeline creation", *write_worker_message(cpu_load()), ok, core::RvcError::model_load("bad voice"),
       {"WORKER_PIPELINE_FAILED", "Failed to load ONNX model: bad voice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outcomes are assigned on each round, which also clears an error left by the case
    // before. No pipeline reset is needed because no case succeeds.
    runtime_result_ = c.runtime;
    pipeline_error_ = c.pipeline_error;
    const WorkerReply reply = load(c.payload);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.want);
    EXPECT_EQ(state_.pipeline, nullptr);
  }
}

TEST_F(WorkerLoadTest, WarmUpFailureInPassTwoThenALoadIsAccepted) {
  script_.fail_on_call = 2;
  const WorkerReply failed = load(cpu_load());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "WORKER_WARMUP_FAILED");
  EXPECT_TRUE(failed.error().detail.starts_with("[VOICE_WARMUP_FAILED] Voice warmup pass 2 failed: "))
      << failed.error().detail;
  EXPECT_EQ(state_.pipeline, nullptr);

  // Resets the call counter as well as the planned failure, so the next load starts with a fresh
  // script in the same worker.
  script_ = ScriptedVoiceScript{};
  EXPECT_EQ(ready_of(load(cpu_load())).runtime_status, "base_cpu_loaded");
  EXPECT_NE(state_.pipeline, nullptr);
  // The refusal depends on a pipeline being stored: the failed load did not block the second one,
  // but the successful load blocks this one.
  const WorkerReply second = load(cpu_load());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), (WorkerFailure{"WORKER_ALREADY_LOADED", "worker already owns a pipeline"}));
}

TEST_F(WorkerLoadTest, ReadyRateIsTheRateAtCreation) {
  script_.rate = 40000;
  script_.rate_after_first_run = 32000;
  EXPECT_EQ(ready_of(load(cpu_load())).target_sample_rate, 40000u);
  // Confirms that the rate really changed during warmup; otherwise the check above would pass
  // without proving anything.
  EXPECT_EQ(script_.rate, 32000u);
}

}  // namespace
}  // namespace kivo::app::worker_load_test
