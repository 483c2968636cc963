// Voice activation: the attempt record's operations, the failure classification, the model path
// checks, the loading ladder on scripted workers and the activation command end to end on the
// scripted worker.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <string_view>
#include <utility>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/base/config/marlquist_settings.h"
#include "app/inference/gpu/gpu_selection.h"
#include "app/inference/inference_protocol/worker_client.h"
#include "app/inference/inference_runtime/model_fingerprints.h"
#include "app/inference/inference_runtime/model_ready_cache.h"
#include "app/inference/runtime_package/runtime_activation_marker.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "app/library/voice_library/custom_voices.h"
#include "app/library/voice_library/voice_library.h"
#include "app/library/voice_library/voice_library_commands.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_activation/backend_attempts.h"
#include "app/live/voice_activation/voice_activation_commands.h"
#include "app/live/voice_activation/voice_loading.h"
#include "app/live/voice_activation/warmed_commit.h"
#include "app/live/voice_controls/voice_apply.h"
#include "app/live/voice_controls/voice_publication.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/shell/application/start_steps.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "app/tests/command_test_support.h"
#include "app/tests/config_test_support.h"
#include "app/tests/full_size_model_files.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/base64.h"
#include "kivo-base/clock.h"
#include "kivo-base/files.h"
#include "kivo-base/poison_mutex.h"
#include "kivo_test_paths.h"
#include "platform/picked_files.h"

namespace kivo::app::voice_activation_test {

namespace fs = std::filesystem;
using testing::CommandTest;
using testing::json;

// The failure text, or "" on success.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

const base::Clock& still_clock() {
  static const base::ManualClock clock;
  return clock;
}

BackendActivationStore fresh_store() {
  return BackendActivationStore{std::make_shared<base::PoisonMutex<BackendActivationState>>(),
                                std::make_shared<std::atomic<std::uint64_t>>(0)};
}

// Events as the window would receive them, in order.
struct EventLog {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::pair<std::string, base::json::Value>>> events =
      std::make_shared<std::vector<std::pair<std::string, base::json::Value>>>();

  BackendEventSink sink() const {
    return [mutex = mutex, events = events](std::string name, base::json::Value payload) {
      std::lock_guard lock(*mutex);
      events->emplace_back(std::move(name), std::move(payload));
    };
  }
  std::vector<std::string> payloads(const std::string& name) const {
    std::lock_guard lock(*mutex);
    std::vector<std::string> out;
    for (const auto& [event, payload] : *events) {
      if (event == name) out.push_back(payload.is_string() ? payload.get<std::string>() : payload.dump());
    }
    return out;
  }
  std::optional<base::json::Value> last(const std::string& name) const {
    std::lock_guard lock(*mutex);
    for (auto it = events->rbegin(); it != events->rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return std::nullopt;
  }
};

// ---- the attempt record -------------------------------------------------------------------------

TEST(BackendAttemptsTest, ASecondBeginIsRefusedAndOnlyTheRevisionMoves) {
  BackendActivationStore store = fresh_store();
  auto first = begin_backend_activation_attempt(store, "CPU", std::nullopt);
  ASSERT_TRUE(first.has_value());
  const BackendActivationSnapshot before = store.snapshot();
  const std::uint64_t revision = store.revision->load();
  auto second = begin_backend_activation_attempt(store, "DirectML", 1);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "backend activation attempt already in progress");
  EXPECT_EQ(store.snapshot(), before);
  EXPECT_EQ(store.revision->load(), revision + 1);
}

TEST(BackendAttemptsTest, RefusalsNameWhatWasWrong) {
  BackendActivationStore store = fresh_store();
  EXPECT_EQ(advance_backend_activation_phase(store, 1, BackendActivationPhase::kRuntimeValid).error(),
            "no backend activation attempt is in progress");
  const std::uint64_t old_id = begin_backend_activation_attempt(store, "CPU", std::nullopt)->attempt_id;
  ASSERT_TRUE(fail_backend_activation_attempt(store, old_id, ActivationFailureStage::kUnknown,
                                              ActivationFailureComponent::kPipeline, "X")
                  .has_value());
  const std::uint64_t id = begin_backend_activation_attempt(store, "CPU", std::nullopt)->attempt_id;
  const std::string stale = fmt::format("stale backend activation attempt: expected {}, received {}", id, old_id);
  EXPECT_EQ(advance_backend_activation_phase(store, old_id, BackendActivationPhase::kRuntimeValid).error(), stale);
  EXPECT_EQ(set_backend_activation_adapter(store, old_id, 2).error(), stale);
  EXPECT_EQ(fail_backend_activation_attempt(store, old_id, ActivationFailureStage::kUnknown,
                                            ActivationFailureComponent::kPipeline, "X")
                .error(),
            stale);
  EXPECT_EQ(advance_backend_activation_phase(store, id, BackendActivationPhase::kProviderReady).error(),
            "illegal backend activation transition: Checking -> ProviderReady; expected RuntimeValid");
  ASSERT_TRUE(set_backend_activation_adapter(store, id, 3).has_value());
  for (auto phase : {BackendActivationPhase::kRuntimeValid, BackendActivationPhase::kProviderReady}) {
    ASSERT_TRUE(advance_backend_activation_phase(store, id, phase).has_value());
  }
  EXPECT_EQ(set_backend_activation_adapter(store, id, 4).error(),
            "adapter cannot change after provider validation; current phase is ProviderReady");
  for (auto phase : {BackendActivationPhase::kSessionsReady, BackendActivationPhase::kModelReady}) {
    ASSERT_TRUE(advance_backend_activation_phase(store, id, phase).has_value());
  }
  EXPECT_EQ(advance_backend_activation_phase(store, id, BackendActivationPhase::kModelReady).error(),
            "backend activation is already model-ready");
  const BackendActivationSnapshot last = store.snapshot();
  const auto& running = std::get<ActivationAttemptState::InProgress>(last.attempt.value);
  EXPECT_EQ(running.adapter_id, 3);
}

TEST(BackendAttemptsTest, AFailureKeepsTheActiveBackendAndTheGuardMarksOnlyRunningAttempts) {
  BackendActivationStore store = fresh_store();
  const ActiveBackend active{"CPU", "CPU", std::nullopt, std::nullopt, 7, BackendActivationMode::kCpu};
  store.lock()->active_backend = active;
  EventLog log;
  std::uint64_t id = 0;
  {
    id = begin_backend_activation_attempt(store, "CPU", std::nullopt)->attempt_id;
    BackendActivationAttemptGuard guard(log.sink(), store, id);
  }
  BackendActivationSnapshot after = store.snapshot();
  EXPECT_EQ(after.active_backend, active);
  ASSERT_TRUE(after.last_failure.has_value());
  EXPECT_EQ(after.last_failure->code, "VOICE_ACTIVATION_ABORTED");
  EXPECT_EQ(std::get<ActivationAttemptState::Failed>(after.attempt.value).failure, *after.last_failure);
  EXPECT_EQ(log.payloads("backend-activation-changed").size(), 1u);
  {
    // An attempt that already failed is left as it is, without an event.
    BackendActivationAttemptGuard guard(log.sink(), store, id);
  }
  EXPECT_EQ(store.snapshot(), after);
  EXPECT_EQ(log.payloads("backend-activation-changed").size(), 1u);
}

TEST(BackendAttemptsTest, RecipesNameTheirBackendAndMode) {
  struct Case {
    std::uint8_t recipe;
    std::string label;
    std::string active;
    BackendActivationMode mode;
    std::string text;
  };
  const Case cases[] = {
      {0, "DirectML", "DirectML", BackendActivationMode::kFullGpu, "requested_backend"},
      {0, "cPu", "cPu", BackendActivationMode::kCpu, "requested_backend"},
      {0, "CPUs", "CPUs", BackendActivationMode::kFullGpu, "requested_backend"},
      {1, "CUDA", "CUDA + CPU ContentVec", BackendActivationMode::kHybridCpuContentVec, "hybrid_cpu_contentvec"},
      {2, "CUDA", "CPU fallback", BackendActivationMode::kCpu, "cpu_fallback"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(active_backend_label(c.recipe, c.label), c.active) << c.label;
    EXPECT_EQ(backend_activation_mode_for(c.recipe, c.label), c.mode) << c.label;
    EXPECT_EQ(recovery_recipe_text(c.recipe), c.text);
  }
}

// ---- failure classification --------------------------------------------------------------------

TEST(FailureClassificationTest, PipelineFailuresFallIntoTheirStages) {
  struct Case {
    std::string error;
    ProviderFailureClass expected;
  };
  const Case cases[] = {
      {"Invalid dimensions for input: x; ContentVec run failed", {"VOICE_MODEL_CONTRACT_INCOMPATIBLE", "model_contract"}},
      {"[UNSUPPORTED_RVC_GRAPH] no", {"VOICE_MODEL_CONTRACT_INCOMPATIBLE", "model_contract"}},
      {"ContentVec run failed: The Parameter Is Incorrect",
       {"DML_CONTENTVEC_INVALID_ARGUMENT", "contentvec_inference"}},
      {"CONTENTVEC_INFERENCE_FAILED 80070057", {"DML_CONTENTVEC_INVALID_ARGUMENT", "contentvec_inference"}},
      {"contentvec_session_create_failed", {"CONTENTVEC_GPU_EXECUTION_FAILED", "contentvec_inference"}},
      {"anything else", {"GPU_PIPELINE_WARMUP_FAILED", "model_warmup"}},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_pipeline_failure(c.error), c.expected) << c.error;

  using core::ExecutionBackend;
  EXPECT_EQ(classify_provider_validation_failure("0x887A0004", ExecutionBackend::DirectMl).code,
            "DML_DEVICE_INTERFACE_UNSUPPORTED");
  EXPECT_EQ(classify_provider_validation_failure("other", ExecutionBackend::DirectMl).code,
            "DML_PROVIDER_VALIDATION_FAILED");
  EXPECT_EQ(classify_provider_validation_failure("887a0004", ExecutionBackend::Cuda).code,
            "CUDA_PROVIDER_VALIDATION_FAILED");
  EXPECT_EQ(classify_provider_validation_failure("x", ExecutionBackend::Auto),
            (ProviderFailureClass{"GPU_PROVIDER_VALIDATION_FAILED", "provider_registration"}));

  const auto contract = backend_activation_failure_for_stage(4, "CUDA", {"C", "model_contract"});
  EXPECT_EQ(contract.stage, ActivationFailureStage::kWarmupValidation);
  EXPECT_EQ(contract.component, ActivationFailureComponent::kRvc);
  const auto provider = backend_activation_failure_for_stage(4, "CUDA", {"P", "provider_registration"});
  EXPECT_EQ(provider.stage, ActivationFailureStage::kDeviceProvider);
  EXPECT_EQ(provider.component, ActivationFailureComponent::kProvider);
  EXPECT_EQ(backend_activation_failure_for_stage(4, "CUDA", {"U", "elsewhere"}).stage, ActivationFailureStage::kUnknown);
}

TEST(FailureClassificationTest, MemoryNoticeComparesRealAdapters) {
  auto adapter = [](std::uint64_t mb, bool software = false) {
    DxgiAdapter a;
    a.vram_mb = mb;
    a.is_software = software;
    return a;
  };
  const std::vector<DxgiAdapter> alone{adapter(513), adapter(4096, true)};
  EXPECT_EQ(gpu_selection_notice(adapter(512), alone), "low_dedicated_memory");
  EXPECT_EQ(gpu_selection_notice(adapter(513), alone), std::nullopt);
  const std::vector<DxgiAdapter> bigger{adapter(513), adapter(8192)};
  EXPECT_EQ(gpu_selection_notice(adapter(513), bigger), "lower_memory_gpu");
}

// ---- model path checks --------------------------------------------------------------------------

class ModelPathTest : public testing::TempFolderTest {
 protected:
  std::string file(const std::string& name, std::uint64_t size) {
    const fs::path path = folder_ / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: no blocks written
    ::close(fd);
    return path.string();
  }
};

TEST_F(ModelPathTest, SizeAndExtensionLimits) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"exact.onnx", 1024, std::nullopt},
      {"small.onnx", 1023, "File too small to be a valid ONNX model"},
      {"ten.onnx", kMaxVoiceModelBytes, std::nullopt},
      {"over.onnx", kMaxVoiceModelBytes + 1, "File too large (>10GB) to be a valid ONNX model"},
      {"UPPER.ONNX", 2048, std::nullopt},
      {".onnx", 2048, "Invalid file type: expected .onnx extension"},
      {"nodot", 2048, "Invalid file type: expected .onnx extension"},
      {"voice.pt", 2048, "Invalid file type: expected .onnx, got .pt"},
  };
  for (const Case& c : cases) {
    auto checked = validate_voice_model_path(file(c.name, c.size));
    if (c.error) {
      EXPECT_EQ(error_of(checked), *c.error) << c.name;
    } else {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << error_of(checked);
    }
  }
  EXPECT_EQ(error_of(validate_voice_model_path("")), "Model path cannot be empty");
  const std::string missing = (folder_ / "missing.onnx").string();
  EXPECT_EQ(error_of(validate_voice_model_path(missing)), "File not found: " + missing);
  fs::create_directories(folder_ / "dir.onnx");
  EXPECT_EQ(error_of(validate_voice_model_path((folder_ / "dir.onnx").string())), "Path is not a file");
}

// ---- loading ------------------------------------------------------------------------------------

WorkerLauncher scripted_launcher(std::vector<std::string> arguments = {"serve"}) {
  WorkerSpawnOptions options;
  options.command = WorkerCommand{KIVO_SCRIPTED_WORKER, std::move(arguments)};
  options.clock = &still_clock();
  return default_worker_launcher(options);
}

// Scripted launches: a rung that fails returns its text; the others start the scripted worker.
struct LaunchScript {
  std::function<std::optional<std::string>(const WorkerLaunch&)> failure;
  std::shared_ptr<std::vector<WorkerLaunch>> launches = std::make_shared<std::vector<WorkerLaunch>>();

  WorkerLauncher launcher() const {
    return [failure = failure, launches = launches, real = scripted_launcher()](
               const WorkerLaunch& launch,
               std::chrono::nanoseconds timeout) -> std::expected<std::unique_ptr<InferenceWorkerProcess>, WorkerError> {
      launches->push_back(launch);
      if (failure) {
        if (auto text = failure(launch)) return std::unexpected(WorkerError{"WORKER_PIPELINE_FAILED", *text, true});
      }
      return real(launch, timeout);
    };
  }
};

// A voice library, core model stand-ins and the live services on the scripted worker.
class VoiceLoadTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    live_->release_ai_voice();
    reset_backend_activation(backend_activation_store(*live_->state().switching));
    models_ = folder_ / "models";
    fs::create_directories(models_);
    ASSERT_TRUE(testing::write_core_model_stand_ins(models_));
    write_bytes(models_ / "libonnxruntime.so", 16);
    fs::create_directories(voices_dir(*paths_) / "ana");
    write_bytes(voices_dir(*paths_) / "ana" / "model.onnx", 4096);
    VoiceEntry entry;
    entry.id = "ana";
    entry.name = "Ana";
    entry.model_path = "ana/model.onnx";
    entry.pitch_shift = -4;
    entry.source = VoiceSource::kCustom;
    entry.sample_rate = 40000;
    library_.voices.push_back(entry);
    save_library();
    services_.launcher = launches_.launcher();
    services_.models_dir = [this]() -> std::expected<fs::path, std::string> { return models_; };
    services_.select_runtime = [this]() -> std::expected<InferenceRuntimeSelection, std::string> {
      InferenceRuntimeSelection selection;
      selection.backend = runtime_backend_;
      selection.runtime_library = models_ / "libonnxruntime.so";
      return selection;
    };
    services_.runtime_gate = []() -> std::expected<void, std::string> { return {}; };
    services_.worker_runtime = [this](ExecutionBackend backend) -> std::expected<WorkerRuntimeConfig, std::string> {
      runtime_backends_.push_back(backend);
      return WorkerRuntimeConfig{"/nonexistent/libonnxruntime.so", "", false};
    };
    services_.select_gpu = [this](const VoiceConfig&,
                                  core::GpuPreference) -> std::expected<std::optional<DxgiAdapter>, std::string> {
      if (gpu_failure_) return std::unexpected(*gpu_failure_);
      return std::nullopt;
    };
    services_.clock = &still_clock();
  }
  void TearDown() override {
    live_->release_ai_voice();
    reset_backend_activation(backend_activation_store(*live_->state().switching));
    CommandTest::TearDown();
  }

  static void write_bytes(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
  }
  void save_library() { ASSERT_TRUE(save_voice_library(library_, voice_library_path(*paths_)).has_value()); }

  VoiceLoadContext context() { return VoiceLoadContext{events_.sink(), *paths_, services_}; }
  MarlquistSettings voice_settings() {
    MarlquistSettings settings = default_voice_pipeline_config();
    settings.rvc_model_path = (voices_dir(*paths_) / "ana" / "model.onnx").string();
    return settings;
  }
  std::expected<std::string, std::string> load(std::optional<VoiceEntry> voice = std::nullopt) {
    auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
    EXPECT_TRUE(lease.has_value());
    return load_voice_pipeline(*live_, *clock_, context(), voice_settings(), std::move(voice), {}, std::move(*lease));
  }
  std::optional<ActiveBackend> active() { return backend_activation_store(*live_->state().switching).snapshot().active_backend; }

  fs::path models_;
  VoiceLibrary library_;
  LaunchScript launches_;
  VoiceLoadServices services_;
  EventLog events_;
  core::ExecutionBackend runtime_backend_ = core::ExecutionBackend::Cpu;
  std::optional<std::string> gpu_failure_;
  std::vector<ExecutionBackend> runtime_backends_;
};

TEST_F(VoiceLoadTest, TheBaseRuntimeLoadsOnTheCpuAndCommitsTheWorker) {
  auto loaded = load(library_.voices[0]);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, "requested_backend");
  ASSERT_EQ(launches_.launches->size(), 1u);
  const WirePipelineConfig& pipeline = launches_.launches->front().request.pipeline;
  EXPECT_EQ(pipeline.gpu_preference, core::GpuPreference::CpuOnly);
  EXPECT_EQ(pipeline.execution_backend, core::ExecutionBackend::Cpu);
  EXPECT_EQ(pipeline.target_sr, 48000u);
  EXPECT_EQ(pipeline.final_proj_path, std::nullopt);
  EXPECT_EQ(pipeline.pitch_model, (models_ / "rmvpe.onnx").string());
  EXPECT_EQ(events_.payloads("model-load-stage"), (std::vector<std::string>{"loading", "warming", "ready"}));
  EXPECT_EQ(events_.payloads("gpu-recovery-applied").size(), 0u);
  EXPECT_EQ(events_.payloads("backend-activation-changed").size(), 7u);  // begin, 4 phases, adapter, commit
  ASSERT_TRUE(active().has_value());
  EXPECT_EQ(active()->active_backend, "CPU");
  EXPECT_EQ(active()->mode, BackendActivationMode::kCpu);
  EXPECT_NE(*hold(*live_->state().inference_worker), nullptr);
  EXPECT_EQ(live_->state().library_voice->id(), std::optional<std::string>("ana"));
  EXPECT_EQ(hold(live_->state().pipeline->voice_pipeline_settings)->pitch_shift, -4);
  EXPECT_EQ(load_voice_library(voice_library_path(*paths_)).active_voice_id, std::optional<std::string>("ana"));
  const auto ready = events_.last("inference-worker-ready");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ((*ready)["activationMode"], "cpu");
  EXPECT_EQ((*ready)["activeBackend"], "CPU");
}

TEST_F(VoiceLoadTest, ASelectedVoicePublishesItsPublicationAtTheLoadsCommit) {
  VoicePublication publication;
  publication.combination = "c1";
  publication.tuning = VoiceTuning{3, -50};
  publication.ai_off = false;
  auto activated = activate_selected_rvc_voice(*live_, *clock_, context(), "ana", std::move(publication));
  ASSERT_TRUE(activated.has_value()) << activated.error();
  EXPECT_EQ(activated->model_path, (voices_dir(*paths_) / "ana" / "model.onnx").string());
  EXPECT_EQ(activated->pitch_shift, 3);  // the combination's tuning over the voice's own -4
  EXPECT_NE(*hold(*live_->state().inference_worker), nullptr);
  EXPECT_EQ(live_->state().library_voice->combination(), std::optional<std::string>("c1"));
  EXPECT_EQ(live_->state().live_parameters->current().pitch_semitones, 3);
  EXPECT_EQ(live_->state().live_parameters->current().formant_hundredths, -50);
  EXPECT_FALSE((*live_->state().switching->voice_switch_slot->lock())->owner);
  live_->state().live_parameters->set(&LiveParameters::formant_hundredths, 0);
  live_->state().library_voice->set_combination(std::nullopt);
}

TEST_F(VoiceLoadTest, AnAiVoiceTargetLoadsUnderTheRuntimeUseAndCommitsItsPlan) {
  int audio_starts = 0;
  VoiceApplyContext apply;
  apply.clock = clock_;
  apply.live = live_;
  apply.paths = *paths_;
  apply.events = events_.sink();
  apply.runtime = coordinator_;
  apply.load_services = services_;
  apply.start_audio = [&audio_starts]() -> std::expected<std::string, std::string> {
    ++audio_starts;
    return std::string("Audio passthrough started");
  };
  live_->state().audio_start_deferred.store(true);

  // Runtime maintenance refuses the load; nothing is left marked.
  hold(coordinator_->inner)->changing = true;
  auto refused = apply_dsp_chain_state(apply, {VoiceTarget::Kind::kRvc, "ana"}, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRuntimeMaintenanceRefusalText);
  EXPECT_FALSE(live_->state().switching->voice_activation_busy.load());
  EXPECT_EQ(*hold(*live_->state().inference_worker), nullptr);
  hold(coordinator_->inner)->changing = false;

  auto applied = apply_dsp_chain_state(apply, {VoiceTarget::Kind::kRvc, "ana"}, std::nullopt, false);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_NE(*hold(*live_->state().inference_worker), nullptr);
  EXPECT_EQ(live_->state().library_voice->id(), std::optional<std::string>("ana"));
  EXPECT_FALSE(live_->state().switching->voice_activation_busy.load());
  EXPECT_EQ(hold(coordinator_->inner)->users, 0u);
  EXPECT_FALSE((*live_->state().switching->voice_switch_slot->lock())->owner);
  EXPECT_EQ(audio_starts, 1);
  EXPECT_EQ(events_.payloads("control-state-changed").empty(), false);
  live_->state().audio_start_deferred.store(false);
}

TEST_F(VoiceLoadTest, TheLadderFallsBackRungByRung) {
  runtime_backend_ = core::ExecutionBackend::DirectMl;
  struct Case {
    std::string name;
    std::optional<std::string> gpu_failure;
    std::function<std::optional<std::string>(const WorkerLaunch&)> failure;
    std::expected<std::string, std::string> expected;
    std::size_t launches;
    std::optional<std::string> recovery_code;
  };
  auto on_gpu = [](std::string text) {
    return [text](const WorkerLaunch& launch) -> std::optional<std::string> {
      if (launch.request.pipeline.gpu_preference == core::GpuPreference::CpuOnly) return std::nullopt;
      return text;
    };
  };
  const Case cases[] = {
      {"provider validation fails", "no adapter 887A0004", nullptr, "cpu_fallback", 1,
       "DML_DEVICE_INTERFACE_UNSUPPORTED"},
      {"contentvec on the gpu fails",
       std::nullopt,
       [](const WorkerLaunch& launch) -> std::optional<std::string> {
         if (launch.request.pipeline.embedder_execution_backend == core::ExecutionBackend::Cpu) return std::nullopt;
         return std::string("contentvec run failed");
       },
       "hybrid_cpu_contentvec",
       2,
       "CONTENTVEC_GPU_EXECUTION_FAILED"},
      {"the gpu warm-up fails", std::nullopt, on_gpu("warm-up broke"), "cpu_fallback", 2, "GPU_PIPELINE_WARMUP_FAILED"},
      {"every rung fails",
       std::nullopt,
       [](const WorkerLaunch& launch) -> std::optional<std::string> {
         return launch.request.pipeline.gpu_preference == core::GpuPreference::CpuOnly ? "cpu broke"
                                                                                        : "contentvec run failed";
       },
       std::unexpected(std::string("[WORKER_PIPELINE_FAILED] contentvec run failed | Automatic CPU recovery also "
                                   "failed: [WORKER_PIPELINE_FAILED] cpu broke")),
       3,
       std::nullopt},
      {"the model does not fit", std::nullopt, on_gpu("Invalid dimensions for input"),
       std::unexpected(std::string(kModelContractMessage)), 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launches_.launches->clear();
    launches_.failure = c.failure;
    services_.launcher = launches_.launcher();
    gpu_failure_ = c.gpu_failure;
    events_ = EventLog{};
    EXPECT_EQ(load(), c.expected);
    EXPECT_EQ(launches_.launches->size(), c.launches);
    const auto recovery = events_.last("gpu-recovery-applied");
    EXPECT_EQ(recovery.has_value(), c.recovery_code.has_value());
    if (recovery && c.recovery_code) {
      EXPECT_EQ((*recovery)["failureCode"], *c.recovery_code);
    }
    if (!c.expected) {
      EXPECT_EQ(events_.payloads("model-load-stage").back(), "idle");
    }
    reset_backend_activation(backend_activation_store(*live_->state().switching));
  }
}

TEST_F(VoiceLoadTest, ARefusedPhaseEndsTheRungWithTheStateError) {
  // The attempt is still checking its runtime, so the rung may not mark its sessions ready.
  const BackendActivationStore store = backend_activation_store(*live_->state().switching);
  auto begun = begin_backend_activation_attempt(store, "CPU", std::nullopt);
  ASSERT_TRUE(begun) << begun.error();
  VoiceLoaderInput input{WorkerLoadRequest{}, 0, std::nullopt, begun->attempt_id, store, events_.sink(),
                         launches_.launcher()};
  auto loaded = load_voice_attempt(input, WorkerLaunch{input.load, input.load.pipeline.execution_backend});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Backend activation state error: illegal backend activation transition: Checking -> "
                            "SessionsReady; expected RuntimeValid");
  reset_backend_activation(store);
}

// A voice warmed on the optional runtime package: the package's first activation is committed
// after the requested recipe, left pending when the selection names another package, and the
// package is quarantined when only the CPU recipe ran. The marker exists while the worker loads
// and is gone afterwards whatever the outcome.
TEST_F(VoiceLoadTest, TheOptionalRuntimeIsSettledByTheWarmUp) {
  using S = RuntimePackageState;
  struct Case {
    std::string name;
    std::string selected_version;
    std::optional<std::string> gpu_failure;
    S after;
    std::optional<std::string> failure_code;
  };
  const Case cases[] = {
      {"warmed on the package", "1.24.4-cu12", std::nullopt, S::active, std::nullopt},
      {"another package selected", "1.25.0-cu12", std::nullopt, S::pending_activation, std::nullopt},
      {"only the cpu recipe ran", "1.24.4-cu12", "no adapter 887A0004", S::quarantined,
       "OPTIONAL_RUNTIME_CUDA_VOICE_FALLBACK"},
  };
  auto packs = runtime_packs_dir(*paths_);
  ASSERT_TRUE(packs.has_value()) << packs.error();
  const fs::path marker = *packs / "runtime-activation-attempt.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(*packs);
    fs::create_directories(*packs);
    RuntimeSelectionState pending;
    pending.state = S::pending_activation;
    pending.selected_package_version = "1.24.4-cu12";
    pending.device_selection = RuntimeDeviceSelection{"00000000:0000ABCD", 0, 0};
    ASSERT_TRUE(RuntimeSelectionState::save(*packs / "runtime-state.json", pending));
    services_.select_runtime = [&]() -> std::expected<InferenceRuntimeSelection, std::string> {
      InferenceRuntimeSelection selection;
      selection.source = RuntimeSource::OptionalNvidiaCuda;
      selection.backend = core::ExecutionBackend::Cuda;
      selection.package_version = c.selected_version;
      selection.runtime_library = models_ / "libonnxruntime.so";
      return selection;
    };
    bool marked_while_loading = false;
    launches_.failure = [&](const WorkerLaunch&) -> std::optional<std::string> {
      marked_while_loading = fs::exists(marker);
      return std::nullopt;
    };
    services_.launcher = launches_.launcher();
    gpu_failure_ = c.gpu_failure;
    runtime_backends_.clear();
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The runtime section is asked for the pipeline's backend: CUDA, or the CPU after a failed GPU check.
    EXPECT_EQ(runtime_backends_, std::vector<ExecutionBackend>{c.gpu_failure ? ExecutionBackend::Cpu
                                                                               : ExecutionBackend::Cuda});
    EXPECT_TRUE(marked_while_loading);
    EXPECT_FALSE(fs::exists(marker));
    auto after = RuntimeSelectionState::load(*packs / "runtime-state.json");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->state, c.after);
    EXPECT_EQ(after->failure_code, c.failure_code);
    reset_backend_activation(backend_activation_store(*live_->state().switching));
  }
}

// The worker confirms the chosen adapter only for a DirectML pipeline: a CUDA worker names no
// adapter in its ready reply, so asking it for one would fail every CUDA load.
TEST_F(VoiceLoadTest, OnlyADirectMlLoadAsksTheWorkerForTheChosenAdapter) {
  DxgiAdapter card;
  card.device_id = 0;
  card.name = "NVIDIA GeForce RTX 4070";
  card.adapter_luid = "00000000:00000100";
  card.vendor_id = 4318;
  services_.select_gpu = [&card](const VoiceConfig&,
                                 core::GpuPreference) -> std::expected<std::optional<DxgiAdapter>, std::string> {
    return card;
  };
  for (const auto& [backend, asks] : {std::pair{core::ExecutionBackend::DirectMl, true},
                                      std::pair{core::ExecutionBackend::Cuda, false}}) {
    SCOPED_TRACE(static_cast<int>(backend));
    runtime_backend_ = backend;
    launches_.launches->clear();
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(*loaded, "requested_backend");
    ASSERT_EQ(launches_.launches->size(), 1u);
    const WorkerLoadRequest& request = launches_.launches->front().request;
    EXPECT_EQ(request.pipeline.execution_backend, backend);
    EXPECT_EQ(request.expected_gpu.has_value(), asks);
    reset_backend_activation(backend_activation_store(*live_->state().switching));
  }
}

// The selection's per-model backends reach the pipeline unless the load runs on the CPU: on the
// optional package the content encoder stays on the CPU while the pitch tracker and the voice run
// on CUDA.
TEST_F(VoiceLoadTest, TheSelectionsPerModelBackendsReachTheWorkerUnlessTheLoadIsOnTheCpu) {
  using core::ExecutionBackend;
  for (const auto& [backend, overrides] : {std::pair{ExecutionBackend::Cuda, true}, std::pair{ExecutionBackend::Cpu, false}}) {
    SCOPED_TRACE(static_cast<int>(backend));
    services_.select_runtime = [this, backend]() -> std::expected<InferenceRuntimeSelection, std::string> {
      InferenceRuntimeSelection selection;
      selection.backend = backend;
      selection.pitch_backend = ExecutionBackend::Cuda;
      selection.embedder_backend = ExecutionBackend::Cpu;
      selection.voice_model_backend = ExecutionBackend::Cuda;
      selection.runtime_library = models_ / "libonnxruntime.so";
      return selection;
    };
    launches_.launches->clear();
    auto loaded = load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_EQ(launches_.launches->size(), 1u);
    const WirePipelineConfig& pipeline = launches_.launches->front().request.pipeline;
    using Backend = std::optional<ExecutionBackend>;
    EXPECT_EQ(pipeline.pitch_execution_backend, overrides ? Backend(ExecutionBackend::Cuda) : std::nullopt);
    EXPECT_EQ(pipeline.embedder_execution_backend, overrides ? Backend(ExecutionBackend::Cpu) : std::nullopt);
    EXPECT_EQ(pipeline.rvc_execution_backend, overrides ? Backend(ExecutionBackend::Cuda) : std::nullopt);
    reset_backend_activation(backend_activation_store(*live_->state().switching));
  }
}

// The CPU rung after a failed load on the optional runtime package runs on the base runtime.
TEST_F(VoiceLoadTest, TheCpuRungLeavesTheOptionalRuntime) {
  runtime_backend_ = core::ExecutionBackend::Cuda;
  services_.worker_runtime = [](ExecutionBackend backend) -> std::expected<WorkerRuntimeConfig, std::string> {
    return WorkerRuntimeConfig{"/base/libonnxruntime.so", "/data/runtime-packs", backend == ExecutionBackend::Cuda};
  };
  launches_.failure = [](const WorkerLaunch& launch) -> std::optional<std::string> {
    if (launch.request.pipeline.gpu_preference == core::GpuPreference::CpuOnly) return std::nullopt;
    return std::string("CUDA session creation failed");
  };
  services_.launcher = launches_.launcher();
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(*loaded, "cpu_fallback");
  ASSERT_EQ(launches_.launches->size(), 2u);
  const WorkerRuntimeConfig& requested = (*launches_.launches)[0].request.runtime;
  const WorkerRuntimeConfig& cpu = (*launches_.launches)[1].request.runtime;
  EXPECT_TRUE(requested.use_optional_runtime);
  EXPECT_FALSE(cpu.use_optional_runtime);
  EXPECT_EQ(cpu.base_runtime_dll, requested.base_runtime_dll);
  EXPECT_EQ(cpu.runtime_packs_root, requested.runtime_packs_root);
  reset_backend_activation(backend_activation_store(*live_->state().switching));
}

TEST_F(VoiceLoadTest, ANewerSelectionCancelsTheCommitAndRestoresTheLibrary) {
  library_.active_voice_id = "other";
  save_library();
  launches_.failure = [this](const WorkerLaunch&) -> std::optional<std::string> {
    // A direct change overtakes the lease while the worker loads.
    auto change = VoiceSwitchSlot::begin_direct_change(*live_->state().switching->voice_switch_slot);
    EXPECT_TRUE(change.has_value());
    return std::nullopt;
  };
  services_.launcher = launches_.launcher();
  EXPECT_EQ(load(library_.voices[0]), std::unexpected(std::string(kVoiceActivationCancelledText)));
  EXPECT_EQ(load_voice_library(voice_library_path(*paths_)).active_voice_id, std::optional<std::string>("other"));
  EXPECT_EQ(*hold(*live_->state().inference_worker), nullptr);
  const BackendActivationSnapshot after = backend_activation_store(*live_->state().switching).snapshot();
  ASSERT_TRUE(after.last_failure.has_value());
  EXPECT_EQ(after.last_failure->code, "VOICE_ACTIVATION_CANCELLED");
}

TEST_F(VoiceLoadTest, ACommitBeforeModelReadyKeepsTheLiveWorker) {
  BackendActivationStore store = backend_activation_store(*live_->state().switching);
  const std::uint64_t id = begin_backend_activation_attempt(store, "CPU", std::nullopt)->attempt_id;
  for (auto phase : {BackendActivationPhase::kRuntimeValid, BackendActivationPhase::kProviderReady,
                     BackendActivationPhase::kSessionsReady}) {
    ASSERT_TRUE(advance_backend_activation_phase(store, id, phase).has_value());
  }
  auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
  ASSERT_TRUE(lease.has_value());
  WarmedBackendCommit commit;
  commit.clock = clock_;
  commit.live = live_.get();
  commit.attempt_id = id;
  commit.active_backend = "CPU";
  commit.pipeline = std::make_shared<InferenceWorkerClient>(nullptr, WorkerLaunch{}, scripted_launcher(), still_clock());
  auto refused = commit_warmed_backend(std::move(*lease), std::move(commit));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(commit_refusal_text(refused.error()),
            "Failed to publish warmed backend: backend activation cannot commit from SessionsReady; model_ready is "
            "required");
  EXPECT_EQ(*hold(*live_->state().inference_worker), nullptr);
}

// A core model file that ONNX Runtime cannot parse is named with its folder; other failures of
// the same stages keep their own text.
TEST(InvalidCoreModel, TheTextNamesTheFileThatIsNoModelAndWhereItLies) {
  const fs::path models = "/home/user/.local/share/daze.marlquist.app/models";
  struct Case {
    const char* name;
    std::string error;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"content encoder",
       "Failed to load ONNX model: [CONTENTVEC_SESSION_CREATE_FAILED] Failed to load ONNX model: Load model from "
       "/m/contentvec.onnx failed:Protobuf parsing failed.",
       "[CONTENTVEC_SESSION_CREATE_FAILED] The AI engine file contentvec.onnx in " + models.string() +
           " is not a valid model. Replace it with the published contentvec.onnx."},
      {"pitch tracker", "[PITCH_SESSION_CREATE_FAILED] [ONNXRuntimeError] : 7 : INVALID_PROTOBUF : Load model failed",
       "[PITCH_SESSION_CREATE_FAILED] The AI engine file rmvpe.onnx in " + models.string() +
           " is not a valid model. Replace it with the published rmvpe.onnx."},
      {"a provider failure", "[CONTENTVEC_SESSION_CREATE_FAILED] Execution provider error: CUDA is not available", std::nullopt},
      {"the voice itself", "[RVC_SESSION_CREATE_FAILED] Protobuf parsing failed.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invalid_core_model_message(c.error, models / "contentvec.onnx", models / "rmvpe.onnx"), c.want);
  }
}

TEST_F(VoiceLoadTest, EarlyRefusalsStartNothing) {
  live_->state().studio_conversion_active->store(true);
  EXPECT_EQ(load(), std::unexpected(std::string("Wait for the Studio conversion to finish before changing voices.")));
  live_->state().studio_conversion_active->store(false);
  fs::remove(models_ / "contentvec.onnx");
  // The text names the missing file and the folder it goes in, and no tool that does not exist.
  EXPECT_EQ(error_of(load()), "The AI engine file contentvec.onnx is not on this computer at its published size. Place it in " +
                                  models_.string() + " (or in the folder KIVORVC_MODELS_DIR names).");
  EXPECT_TRUE(launches_.launches->empty());
  EXPECT_EQ(backend_activation_store(*live_->state().switching).snapshot().attempt.value.index(), 0u);
}

// ---- the commands -------------------------------------------------------------------------------

class ActivationCommandTest : public VoiceLoadTest {
 protected:
  void SetUp() override {
    VoiceLoadTest::SetUp();
    states_.add(typeid(VoiceActivationServices), "VoiceActivationServices",
                std::make_shared<VoiceActivationServices>(VoiceActivationServices{services_}));
    states_.add(typeid(SessionEventSink), "SessionEventSink", std::make_shared<SessionEventSink>(events_.sink()));
    auto runtime = base::AsyncRuntime::start({.worker_threads = 1, .blocking_threads = 3});
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    context_.runtime = runtime_.get();
  }
  void TearDown() override {
    runtime_.reset();
    VoiceLoadTest::TearDown();
  }

  std::unique_ptr<base::AsyncRuntime> runtime_;
};

TEST_F(ActivationCommandTest, ActivationAnswersTheModelAndClampedPitch) {
  library_.voices[0].pitch_shift = 30;
  save_library();
  auto answer = call("activate_rvc_voice", R"({"id":"ana"})");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->json;
  const std::string model = (voices_dir(*paths_) / "ana" / "model.onnx").string();
  EXPECT_EQ(json(answer->json), json(fmt::format(R"({{"modelPath":"{}","pitchShift":12}})", model)));
  EXPECT_EQ(live_->state().switching->voice_activation_busy.load(), false);
  EXPECT_EQ(hold(live_->state().pending_voice->record)->has_value(), false);

  auto unknown = call("activate_rvc_voice", R"({"id":"nobody"})");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(json(unknown->json), json(R"("Voice not found: nobody")"));
}

// A reload of the session settings through the page: update_settings names the model, load_models
// opens it. Whatever lies at a path outside the library, the answer is the same and no worker starts.
TEST_F(ActivationCommandTest, ALoadOpensOnlyWhatTheLibraryOrADialogVouchesFor) {
  const auto reload_with = [&](const std::string& model) {
    auto settings = call("get_settings");
    EXPECT_TRUE(settings.has_value() && settings->ok);
    base::json::Value changed = json(settings->json);
    changed["rvcModelPath"] = model;
    base::json::Value payload = base::json::Value::object();
    payload["settings"] = std::move(changed);
    auto stored = call_with("update_settings", std::move(payload));
    EXPECT_TRUE(stored.has_value() && stored->ok) << (stored ? stored->json : "none");
    auto answer = call("load_models");
    EXPECT_TRUE(answer.has_value());
    return answer ? (answer->ok ? "ok " : "refused ") + answer->json : std::string("none");
  };
  write_bytes(folder_ / "elsewhere.onnx", 4096);
  write_bytes(folder_ / "voice.pt", 4096);
  fs::create_directories(folder_ / "folder.onnx");
  {
    const int fd = ::open((folder_ / "huge.onnx").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxVoiceModelBytes + 1)), 0);  // sparse
    ::close(fd);
  }
  fs::create_directories(voices_dir(*paths_) / "bob");
  write_bytes(voices_dir(*paths_) / "bob" / "model.onnx", 4096);  // a folder no library entry names
  const std::string outside[] = {
      (folder_ / "missing.onnx").string(),
      (folder_ / "folder.onnx").string(),
      (folder_ / "voice.pt").string(),
      (folder_ / "huge.onnx").string(),
      (folder_ / "elsewhere.onnx").string(),
      (voices_dir(*paths_) / "bob" / "model.onnx").string(),
      (voices_dir(*paths_) / "ana" / ".." / ".." / "elsewhere.onnx").string(),
      "elsewhere.onnx",
      "/etc/passwd",
  };
  const std::string refused = R"(refused "Invalid voice model: the model is not a voice of your library")";
  for (const std::string& path : outside) {
    SCOPED_TRACE(path);
    EXPECT_EQ(reload_with(path), refused);
  }
  EXPECT_TRUE(launches_.launches->empty());

  const std::string library_model = (voices_dir(*paths_) / "ana" / "model.onnx").string();
  for (const std::string& path : {library_model, std::string("ana/model.onnx"), (voices_dir(*paths_) / "ana" / "." / "model.onnx").string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(reload_with(path), R"(ok "requested_backend")");
    ASSERT_FALSE(launches_.launches->empty());
    EXPECT_EQ(launches_.launches->back().request.pipeline.rvc_model, fs::canonical(library_model).string());
  }

  write_bytes(folder_ / "chosen.onnx", 4096);
  platform::remember_picked_file(folder_ / "chosen.onnx", platform::PickedFor::kReading);
  EXPECT_EQ(reload_with((folder_ / "chosen.onnx").string()), R"(ok "requested_backend")");
  EXPECT_EQ(launches_.launches->back().request.pipeline.rvc_model, fs::canonical(folder_ / "chosen.onnx").string());
}

TEST_F(ActivationCommandTest, BusyAndMaintenanceRefusals) {
  {
    auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
    ASSERT_TRUE(lease.has_value());
    auto answer = call("activate_rvc_voice", R"({"id":"ana"})");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(json(answer->json), base::json::Value(std::string(kVoiceActivationBusyText)));
  }
  live_->state().switching->voice_activation_busy.store(true);
  auto flagged = call("activate_rvc_voice", R"({"id":"ana"})");
  ASSERT_TRUE(flagged.has_value());
  EXPECT_EQ(json(flagged->json), base::json::Value(std::string(kVoiceLoadingBusyText)));
  live_->state().switching->voice_activation_busy.store(false);

  hold(coordinator_->inner)->changing = true;
  auto maintenance = call("activate_rvc_voice", R"({"id":"ana"})");
  hold(coordinator_->inner)->changing = false;
  ASSERT_TRUE(maintenance.has_value());
  EXPECT_EQ(json(maintenance->json), base::json::Value(std::string(kRuntimeMaintenanceBusyText)));
  EXPECT_TRUE(events_.payloads("model-load-stage").empty());
  EXPECT_EQ(hold(live_->state().pending_voice->record)->has_value(), false);
  EXPECT_EQ(hold(coordinator_->inner)->users, 0u);
}

// ---- the library's file commands ----------------------------------------------------------------

TEST_F(ActivationCommandTest, ListingAndUnloadingTheActiveVoice) {
  auto listed = call("list_rvc_voices");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->json, "[" + library_.voices[0].serialize() + "]");

  ASSERT_TRUE(call("activate_rvc_voice", R"({"id":"ana"})")->ok);
  ASSERT_NE(*hold(*live_->state().inference_worker), nullptr);
  live_->state().studio_conversion_active->store(true);
  EXPECT_EQ(json(call("unload_rvc_voice")->json),
            base::json::Value("Wait for the Studio conversion to finish before unloading the voice."));
  live_->state().studio_conversion_active->store(false);
  live_->state().switching->voice_activation_busy.store(true);
  EXPECT_EQ(json(call("unload_rvc_voice")->json),
            base::json::Value("[VOICE_ACTIVATION_BUSY] Wait for the current voice to finish loading"));
  EXPECT_EQ(load_voice_library(voice_library_path(*paths_)).active_voice_id, std::optional<std::string>("ana"));
  live_->state().switching->voice_activation_busy.store(false);

  auto unloaded = call("unload_rvc_voice");
  ASSERT_TRUE(unloaded.has_value());
  EXPECT_TRUE(unloaded->ok);
  EXPECT_EQ(json(unloaded->json), base::json::Value("Voice unloaded"));
  EXPECT_EQ(*hold(*live_->state().inference_worker), nullptr);
  EXPECT_EQ(live_->state().library_voice->id(), std::nullopt);
  EXPECT_EQ(load_voice_library(voice_library_path(*paths_)).active_voice_id, std::nullopt);
  EXPECT_FALSE(live_->state().switching->voice_activation_busy.load());
}

TEST_F(ActivationCommandTest, VoicePicturesAndBase64Files) {
  EXPECT_EQ(call("get_voice_image_path", R"({"id":"ana"})")->json, "null");
  library_.voices[0].image_path = "ana/avatar.png";
  save_library();
  EXPECT_EQ(call("get_voice_image_path", R"({"id":"ana"})")->json, "null");  // not on disk
  write_bytes(voices_dir(*paths_) / "ana" / "avatar.png", 3);
  EXPECT_EQ(json(call("get_voice_image_path", R"({"id":"ana"})")->json),
            base::json::Value((voices_dir(*paths_) / "ana" / "avatar.png").string()));
  EXPECT_EQ(call("get_voice_image_path", R"({"id":"ANA"})")->json, "null");

  struct Case {
    std::string name;
    std::string media;
  };
  for (const Case& c : {Case{"a.jpg", "image/jpeg"}, Case{"a.JPG", "image/png"}, Case{"a.webp", "image/webp"},
                        Case{".png", "image/png"}, Case{"a.gif", "image/gif"}, Case{"noext", "image/png"}}) {
    EXPECT_EQ(image_media_type((folder_ / c.name).string()), c.media) << c.name;
  }
  std::ofstream(folder_ / "pic.webp") << "foob";
  EXPECT_EQ(read_image_as_base64((folder_ / "pic.webp").string()), "data:image/webp;base64,Zm9vYg==");
  EXPECT_EQ(read_file_as_base64((folder_ / "pic.webp").string()), "Zm9vYg==");
  const std::string missing = (folder_ / "none.png").string();
  EXPECT_EQ(read_image_as_base64(missing), std::unexpected("File not found: " + missing));
  EXPECT_EQ(error_of(read_file_as_base64(folder_.string())).rfind("Failed to read file: ", 0), 0u);
  EXPECT_EQ(error_of(read_image_as_base64(folder_.string())).rfind("Failed to read image: ", 0), 0u);
}

// The first bytes of the kinds of file the page reads and the import takes.
using namespace std::string_view_literals;
constexpr std::string_view kPngBytes = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv;
constexpr std::string_view kJpegBytes = "\xff\xd8\xff\xe0\0\x10JFIF\0"sv;
constexpr std::string_view kWavBytes = "RIFF\x24\0\0\0WAVEfmt "sv;
constexpr std::string_view kIndexBytes = "IwFl\x00\x03\0\0\0\0\0\0"sv;
constexpr std::string_view kPrivateKeyBytes = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"sv;

void write_private(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ActivationCommandTest, ThePageReadsOnlyChosenFilesAndWhatTheProgramMadeOfThatKind) {
  const fs::path outside = folder_ / "outside";
  const fs::path data = *paths_->roaming_data_dir();
  write_private(outside / "secret.txt", "foob");
  write_private(outside / "chosen.pth", "foob");
  write_private(voices_dir(*paths_) / "ana" / "avatar.png", kPngBytes);
  write_private(voices_dir(*paths_) / "ana" / "unnamed.png", kPngBytes);
  write_private(voices_dir(*paths_) / "ana" / "key.png", kPrivateKeyBytes);
  write_private(data / "temp" / "cropped_avatar_1700000000123.png", kPngBytes);
  write_private(data / "tts" / "outputs" / "tts_1.wav", kWavBytes);
  write_private(data / "tts" / "outputs" / "notes.wav", kPrivateKeyBytes);
  write_private(data / "studio" / "outputs" / "studio_1.wav", kWavBytes);
  write_private(data / "studio" / "inputs" / "take.wav", kWavBytes);
  write_private(data / "config.json", "{\"accountToken\": \"secret\"}");
  write_private(*paths_->local_state_dir() / "control" / "private" / "key.pem", kPrivateKeyBytes);
  fs::create_symlink(outside / "secret.txt", voices_dir(*paths_) / "ana" / "link.png");
  platform::remember_picked_file(outside / "chosen.pth", platform::PickedFor::kReading);
  library_.voices[0].image_path = "ana/avatar.png";
  VoiceEntry keyed = library_.voices[0];
  keyed.id = "keyed";
  keyed.image_path = "ana/key.png";
  library_.voices.push_back(keyed);
  save_library();
  struct Case {
    const char* name;
    fs::path path;
    bool image_read;
    bool file_read;
  };
  const Case cases[] = {
      {"a voice's picture", voices_dir(*paths_) / "ana" / "avatar.png", true, false},
      {"a picture no voice names", voices_dir(*paths_) / "ana" / "unnamed.png", false, false},
      {"a voice's picture that is not a picture", voices_dir(*paths_) / "ana" / "key.png", false, false},
      {"a cropped avatar", data / "temp" / "cropped_avatar_1700000000123.png", true, false},
      {"a speech output", data / "tts" / "outputs" / "tts_1.wav", false, true},
      {"a speech output that is not audio", data / "tts" / "outputs" / "notes.wav", false, false},
      {"a Studio output", data / "studio" / "outputs" / "studio_1.wav", false, true},
      {"a Studio take", data / "studio" / "inputs" / "take.wav", false, true},
      {"the settings", data / "config.json", false, false},
      {"a key of the state folder", *paths_->local_state_dir() / "control" / "private" / "key.pem", false, false},
      {"a file chosen in a dialog", outside / "chosen.pth", true, true},
      {"a file nobody chose", outside / "secret.txt", false, false},
      {"a system file", "/etc/passwd", false, false},
      {"a link in the data folder to a file outside", voices_dir(*paths_) / "ana" / "link.png", false, false},
      {"a relative path", "secret.txt", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [command, read] : {std::pair<std::string, bool>{"read_image_as_base64", c.image_read},
                                        std::pair<std::string, bool>{"read_file_as_base64", c.file_read}}) {
      auto answer = call(command, base::json::Value{{"path", c.path.string()}}.dump());
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->ok, read) << command << ": " << answer->json;
      if (!read) {
        EXPECT_NE(answer->json.find("the file was not chosen in a file dialog"), std::string::npos) << answer->json;
      }
    }
  }
}

TEST(PageFileKinds, FirstBytesShowWhatAFileIs) {
  struct Case {
    const char* name;
    std::string_view head;
    bool image;
    bool index;
    bool audio;
  };
  const Case cases[] = {
      {"PNG", kPngBytes, true, false, false},
      {"JPEG", kJpegBytes, true, false, false},
      {"GIF", "GIF89a\x01\0\x01\0"sv, true, false, false},
      {"WebP", "RIFF\x24\0\0\0WEBPVP8 "sv, true, false, false},
      {"WAV", kWavBytes, false, false, true},
      {"MP3 with a tag", "ID3\x04\0\0\0\0\0\0"sv, false, false, true},
      {"MP3 frame", "\xff\xfb\x90\x64", false, false, true},
      {"an inverted-list index", kIndexBytes, false, true, false},
      {"a flat index", "IxF2\x00\x01"sv, false, true, false},
      {"a private key", kPrivateKeyBytes, false, false, false},
      {"an ONNX model", "\x08\x07\x12\x07pytorch", false, false, false},
      {"nothing", "", false, false, false},
      {"a short I", "I", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_accepted_image(c.head), c.image);
    EXPECT_EQ(is_retrieval_index(c.head), c.index);
    EXPECT_EQ(is_program_audio(c.head), c.audio);
  }
}

TEST_F(ActivationCommandTest, StoredAvatarsAndConvertedModels) {
  const base::ManualClock clock(base::Clock::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
  struct Case {
    std::string data;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"data:image/jpeg;base64,Zm9vYg==", "foob"},
      {"Zm9vYg==", "foob"},
      {"data:image/png;base64,YmFy", "bar"},
      {"data:image/gif;base64,Zm9vYg==", std::nullopt},
  };
  for (const Case& c : cases) {
    auto saved = save_cropped_avatar(*paths_, clock, c.data);
    if (!c.bytes) {
      EXPECT_EQ(error_of(saved).rfind("Failed to decode image data: ", 0), 0u) << c.data;
      continue;
    }
    ASSERT_TRUE(saved.has_value()) << c.data;
    EXPECT_EQ(fs::path(*saved).filename(), "cropped_avatar_1700000000123.png");
    EXPECT_EQ(*base::read_file_capped(*saved, 100), *c.bytes);
  }
  auto model = write_temp_onnx(*paths_, clock, "Zm9vYg==");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(fs::path(*model), voices_dir(*paths_) / "_pth_converted_1700000000123.onnx");
  EXPECT_EQ(error_of(write_temp_onnx(*paths_, clock, "not base64!")).rfind("Invalid base64 data: ", 0), 0u);
  const base::ManualClock before_1970(base::Clock::WallTime(std::chrono::milliseconds(-5)));
  EXPECT_EQ(fs::path(*write_temp_onnx(*paths_, before_1970, "")).filename(), "_pth_converted_0.onnx");
}

// The page's converted models: one pending at a time, none over the import's model limit (judged
// before decoding: the text lies in untouched, unbacked pages), and none left after a start.
TEST_F(ActivationCommandTest, ConvertedModelsAreBoundedSingleAndSweptAtStart) {
  const auto converted = [&] {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(voices_dir(*paths_))) {
      if (item.path().filename().string().starts_with("_pth_converted_")) names.push_back(item.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto at = [](std::int64_t ms) { return base::ManualClock(base::Clock::WallTime(std::chrono::milliseconds(ms))); };

  const std::size_t over = (kVoiceModelFileLimitBytes + 2) / 3 * 4 + 4;
  void* pages = ::mmap(nullptr, over, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const auto refused = write_temp_onnx(*paths_, at(1), std::string_view(static_cast<const char*>(pages), over));
  ::munmap(pages, over);
  EXPECT_EQ(error_of(refused), "Failed to write converted model: the model is larger than the 1536 MB a voice model may hold");
  EXPECT_TRUE(converted().empty());

  ASSERT_TRUE(write_temp_onnx(*paths_, at(2), "Zm9vYg==").has_value());
  auto second = write_temp_onnx(*paths_, at(3), "YmFy");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(converted(), std::vector<std::string>{"_pth_converted_3.onnx"});
  EXPECT_EQ(*base::read_file_capped(*second, 100), "bar");

  // Files of that name anywhere but directly in the voices folder are no conversion of the page.
  write_bytes(voices_dir(*paths_) / "ana" / "_pth_converted_7.onnx", 16);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    prepare_own_folders_and_stores(*paths_);
    EXPECT_TRUE(converted().empty());
    EXPECT_TRUE(fs::exists(voices_dir(*paths_) / "ana" / "model.onnx"));
    EXPECT_TRUE(fs::exists(voices_dir(*paths_) / "ana" / "_pth_converted_7.onnx"));
  }
}

// ---- custom voice import and deletion -----------------------------------------------------------

class CustomVoiceTest : public ActivationCommandTest {
 protected:
  void SetUp() override {
    ActivationCommandTest::SetUp();
    states_.add(typeid(CustomVoiceProbeOverride), "CustomVoiceProbeOverride",
                std::make_shared<CustomVoiceProbeOverride>(CustomVoiceProbeOverride{
                    [this](const std::string& path) -> std::expected<core::WorkerModelInfo, std::string> {
                      probed_.push_back(path);
                      if (probe_failure_) return std::unexpected(*probe_failure_);
                      return core::WorkerModelInfo{40000, false, 768, true, "v2", "web", 4, 1};
                    }}));
    source_ = folder_ / "source.onnx";
    std::ofstream(source_, std::ios::binary) << std::string(3000, '\x07') << "model bytes";
    platform::remember_picked_file(source_, platform::PickedFor::kReading);
  }
  // A file the user chose in the file dialog.
  fs::path chosen(const std::string& name, std::string_view bytes) {
    write_private(folder_ / name, bytes);
    platform::remember_picked_file(folder_ / name, platform::PickedFor::kReading);
    return folder_ / name;
  }
  // Every file below the data folder, by its bytes.
  std::set<std::string> stored_contents() const {
    std::set<std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(*paths_->roaming_data_dir())) {
      if (entry.is_regular_file()) contents.insert(*base::read_file_capped(entry.path(), 1 << 20));
    }
    return contents;
  }
  std::optional<testing::Answer> create(const std::string& name, std::optional<std::string> index = std::nullopt,
                                        std::optional<std::string> image = std::nullopt) {
    base::json::Value payload = base::json::Value::object();
    payload["name"] = name;
    payload["modelSourcePath"] = source_.string();
    payload["indexSourcePath"] = index ? base::json::Value(*index) : base::json::Value();
    payload["imageSourcePath"] = image ? base::json::Value(*image) : base::json::Value();
    return call_with("create_rvc_voice", payload);
  }
  std::vector<std::string> probed_;
  std::optional<std::string> probe_failure_;
  fs::path source_;
};

TEST_F(CustomVoiceTest, AnImportCopiesTheFilesAndAppendsTheEntry) {
  auto created = create("  Ana's Voice #2 ", chosen("voice.index", kIndexBytes).string(),
                        chosen("face.JPG", kJpegBytes).string());
  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(created->ok) << created->json;
  const base::json::Value entry = json(created->json);
  const std::string id = entry["id"];
  EXPECT_EQ(id, "anas_voice_2_1700000000");
  EXPECT_EQ(entry["name"], "Anas Voice 2");
  EXPECT_EQ(entry["imagePath"], id + "/avatar.JPG");
  EXPECT_EQ(entry["indexPath"], id + "/model.index");
  EXPECT_EQ(entry["source"], "custom");
  EXPECT_EQ(entry["sampleRate"], 40000);
  EXPECT_EQ(probed_, std::vector<std::string>{source_.string()});
  EXPECT_EQ(*base::read_file_capped(voices_dir(*paths_) / id / "model.onnx", 1 << 20),
            *base::read_file_capped(source_, 1 << 20));
  auto listed = json(call("list_rvc_voices")->json);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["id"], id);

  // The same name in the same second gets a folder of its own.
  auto again = create("  Ana's Voice #2 ");
  ASSERT_TRUE(again.has_value() && again->ok);
  EXPECT_EQ(json(again->json)["id"], id + "_2");
  EXPECT_EQ(json(again->json)["imagePath"], nullptr);
  EXPECT_TRUE(fs::exists(voices_dir(*paths_) / id / "avatar.JPG"));
  EXPECT_FALSE(fs::exists(voices_dir(*paths_) / (id + "_2") / "avatar.JPG"));
}

// A model converted from a checkpoint is written into the voices folder on its way into a voice:
// once the voice holds its copy, the folder holds the voices only; a refused import keeps it for
// the retry, and a model the user chose elsewhere is never touched.
TEST_F(CustomVoiceTest, AConvertedModelLeavesNoTemporaryFileBehind) {
  const auto converted_leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(voices_dir(*paths_))) {
      if (item.path().filename().string().starts_with("_pth_converted_")) names.push_back(item.path().filename());
    }
    return names;
  };
  for (int n = 0; n < 4; ++n) {
    const base::ManualClock clock(base::Clock::WallTime(std::chrono::milliseconds(1'700'000'000'000 + n)));
    auto written = write_temp_onnx(*paths_, clock, "Zm9vYg==");
    ASSERT_TRUE(written.has_value());
    source_ = *written;
    if (n == 0) {
      probe_failure_ = "[WORKER_PROBE_FAILED] broken";
      ASSERT_FALSE(create("Refused")->ok);
      EXPECT_TRUE(fs::exists(*written)) << "a refused import keeps the converted model for the retry";
      probe_failure_.reset();
    }
    auto created = create(fmt::format("Converted {}", n));
    ASSERT_TRUE(created.has_value() && created->ok) << (created ? created->json : "");
    const std::string id = json(created->json)["id"];
    EXPECT_EQ(*base::read_file_capped(voices_dir(*paths_) / id / "model.onnx", 100), "foob");
  }
  EXPECT_TRUE(converted_leftovers().empty()) << fmt::format("{}", fmt::join(converted_leftovers(), ", "));
  source_ = chosen("_pth_converted_9.onnx", "bytes");
  ASSERT_TRUE(create("Chosen")->ok);
  EXPECT_TRUE(fs::exists(source_)) << "only the voices folder's own converted models are removed";
}

TEST_F(CustomVoiceTest, RefusedImportsLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::optional<std::string> probe_failure;
    std::optional<std::string> index;
    std::string expected;
  };
  const std::string missing_index = (folder_ / "missing.index").string();
  platform::remember_picked_file(missing_index, platform::PickedFor::kReading);
  const Case cases[] = {
      {"!!!", std::nullopt, std::nullopt,
       "[VOICE_IMPORT_NAME_INVALID] Choose a voice name without file-path characters."},
      {"Con", std::nullopt, std::nullopt,
       "[VOICE_IMPORT_NAME_INVALID] Choose a voice name without file-path characters."},
      {"Voice", "[UNSUPPORTED_RVC_GRAPH] no phone input", std::nullopt,
       "[VOICE_IMPORT_MODEL_INCOMPATIBLE] This file isn't a compatible AI voice. Choose an RVC voice model and try "
       "again."},
      {"Voice", "[WORKER_PROBE_FAILED] broken", std::nullopt,
       "[VOICE_IMPORT_MODEL_INCOMPATIBLE] Kivo couldn't read this AI voice model. It may be damaged or use an "
       "unsupported format."},
      {"Voice", std::nullopt, missing_index,
       "[VOICE_IMPORT_STORAGE_UNAVAILABLE] Kivo couldn't save this voice. Free some space or check that the app data "
       "folder is writable, then try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe_failure_ = c.probe_failure;
    auto answer = create(c.name, c.index);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(json(answer->json), base::json::Value(c.expected));
    EXPECT_FALSE(fs::exists(voices_dir(*paths_) / "voice_1700000000"));
    EXPECT_EQ(load_voice_library(voice_library_path(*paths_)).voices.size(), 1u);
  }
}

// The page names the voice's files: a file no dialog handed over is refused before anything is
// copied, and so is a chosen file that is not what it is meant to be.
TEST_F(CustomVoiceTest, AnImportTakesOnlyChosenFilesOfTheirKind) {
  const std::string not_chosen = "[VOICE_IMPORT_FILE_NOT_CHOSEN] Choose the voice's model, index and picture in the file dialog.";
  const std::string not_an_index =
      "[VOICE_IMPORT_INDEX_INVALID] This file isn't a voice index. Choose the .index file that came with the model, "
      "or leave the index out.";
  const std::string not_a_picture =
      "[VOICE_IMPORT_IMAGE_INVALID] This picture isn't a PNG, JPEG, WebP or GIF image. Choose another picture.";
  const fs::path secret = folder_ / "private" / "id.pem";
  write_private(secret, kPrivateKeyBytes);
  const fs::path unchosen_model = folder_ / "private" / "model.onnx";
  write_private(unchosen_model, "model bytes");
  const fs::path cropped = *paths_->roaming_data_dir() / "temp" / "cropped_avatar_1700000000123.png";
  write_private(cropped, kPngBytes);
  struct Case {
    const char* name;
    std::optional<fs::path> model;
    std::optional<fs::path> index;
    std::optional<fs::path> image;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"a picture no dialog handed over", std::nullopt, std::nullopt, secret, not_chosen},
      {"an index no dialog handed over", std::nullopt, secret, std::nullopt, not_chosen},
      {"a model no dialog handed over", unchosen_model, std::nullopt, std::nullopt, not_chosen},
      {"a chosen key as the picture", std::nullopt, std::nullopt, chosen("key.pem", kPrivateKeyBytes), not_a_picture},
      {"a chosen picture named otherwise", std::nullopt, std::nullopt, chosen("face.pem", kPngBytes), not_a_picture},
      {"a chosen key as the index", std::nullopt, chosen("key.index", kPrivateKeyBytes), std::nullopt, not_an_index},
      {"the cropped avatar", std::nullopt, std::nullopt, cropped, std::nullopt},
      {"chosen files of their kinds", std::nullopt, chosen("a.index", kIndexBytes), chosen("a.png", kPngBytes),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path model = c.model.value_or(source_);
    base::json::Value payload = base::json::Value::object();
    payload["name"] = "Voice";
    payload["modelSourcePath"] = model.string();
    payload["indexSourcePath"] = c.index ? base::json::Value(c.index->string()) : base::json::Value();
    payload["imageSourcePath"] = c.image ? base::json::Value(c.image->string()) : base::json::Value();
    probed_.clear();
    const auto folders_before = std::distance(fs::directory_iterator(voices_dir(*paths_)), fs::directory_iterator());
    auto answer = call_with("create_rvc_voice", payload);
    ASSERT_TRUE(answer.has_value());
    if (!c.refused) {
      EXPECT_TRUE(answer->ok) << answer->json;
      continue;
    }
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(json(answer->json), base::json::Value(*c.refused));
    EXPECT_TRUE(probed_.empty()) << "nothing is probed before the files are checked";
    EXPECT_EQ(std::distance(fs::directory_iterator(voices_dir(*paths_)), fs::directory_iterator()), folders_before);
    EXPECT_FALSE(stored_contents().contains(std::string(kPrivateKeyBytes)))
        << "the key's bytes reached the program's folder";
    EXPECT_EQ(load_voice_library(voice_library_path(*paths_)).voices.size(), 1u);
  }
  // Nothing of the refused files can be read back through a voice's picture either.
  for (const VoiceEntry& voice : load_voice_library(voice_library_path(*paths_)).voices) {
    if (!voice.image_path) continue;
    auto read = call("read_image_as_base64",
                     base::json::Value{{"path", (voices_dir(*paths_) / *voice.image_path).string()}}.dump());
    ASSERT_TRUE(read.has_value() && read->ok) << voice.id;
    EXPECT_EQ(json(read->json), base::json::Value("data:image/png;base64," + base::base64_encode(kPngBytes)));
  }
}

// Every importer refuses a FIFO at once instead of waiting for a writer that never comes.
TEST_F(CustomVoiceTest, ImportersRefuseAFifoAtOnce) {
  for (const char* name : {"pipe.onnx", "pipe.index", "pipe.png", "pipe.wav", "pipe.json", "pipe.mid"}) {
    ASSERT_EQ(::mkfifo((folder_ / name).c_str(), 0600), 0);
    platform::remember_picked_file(folder_ / name, platform::PickedFor::kReading);
  }
  const auto at = [&](const char* name) { return (folder_ / name).string(); };
  const auto voice = [&](const char* model, const char* index, const char* image) {
    base::json::Value payload = base::json::Value::object();
    payload["name"] = "Piped";
    payload["modelSourcePath"] = model ? at(model) : source_.string();
    payload["indexSourcePath"] = index ? base::json::Value(at(index)) : base::json::Value();
    payload["imageSourcePath"] = image ? base::json::Value(at(image)) : base::json::Value();
    return payload;
  };
  struct Case {
    const char* name;
    std::string command;
    base::json::Value payload;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"a voice's model", "create_rvc_voice", voice("pipe.onnx", nullptr, nullptr),
       "[VOICE_IMPORT_MODEL_INCOMPATIBLE] Kivo couldn't read this AI voice model. It may be damaged or use an "
       "unsupported format."},
      {"a voice's index", "create_rvc_voice", voice(nullptr, "pipe.index", nullptr),
       "[VOICE_IMPORT_INDEX_INVALID] This file isn't a voice index. Choose the .index file that came with the model, "
       "or leave the index out."},
      {"a voice's picture", "create_rvc_voice", voice(nullptr, nullptr, "pipe.png"),
       "[VOICE_IMPORT_IMAGE_INVALID] This picture isn't a PNG, JPEG, WebP or GIF image. Choose another picture."},
      {"a soundboard sound", "sb_import_sound", base::json::Value{{"filePath", at("pipe.wav")}}, std::nullopt},
      {"a situation sound", "sb_import_situation_sound", base::json::Value{{"filePath", at("pipe.wav")}},
       std::nullopt},
      {"a Studio input", "studio_import_audio", base::json::Value{{"path", at("pipe.wav")}}, std::nullopt},
      {"an effect preset", "import_dsp_preset", base::json::Value{{"filePath", at("pipe.json")}}, std::nullopt},
      {"an effect preset's preview", "preview_import_dsp_preset", base::json::Value{{"filePath", at("pipe.json")}},
       std::nullopt},
      {"a MIDI song", "import_midi_song", base::json::Value{{"path", at("pipe.mid")}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probed_.clear();
    const auto started = std::chrono::steady_clock::now();
    auto answer = call_with(c.command, c.payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok) << answer->json;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (c.text) {
      EXPECT_EQ(json(answer->json), base::json::Value(*c.text));
    }
    EXPECT_TRUE(probed_.empty());
  }
}

// The page names the file every importer reads: one no file dialog handed over is refused by each,
// and nothing of it reaches the program's folders.
TEST_F(CustomVoiceTest, ImportersReadOnlyFilesADialogHandedOver) {
  const fs::path elsewhere = folder_ / "elsewhere";
  write_private(elsewhere / "a.wav", kWavBytes);
  write_private(elsewhere / "a.json", R"({"schemaVersion":1,"documentId":"unchosen","name":"Unchosen"})");
  write_private(elsewhere / "a.mid", "MThd\0\0\0\x06\0\0\0\x01\0\x60"sv);
  const auto at = [&](const char* name) { return (elsewhere / name).string(); };
  struct Case {
    const char* name;
    std::string command;
    base::json::Value payload;
    std::string text;
  };
  const std::string sound_text = "Failed to import the sound: choose the file in the file dialog";
  const std::string preset_text = "Failed to import the preset: choose the file in the file dialog";
  const Case cases[] = {
      {"a soundboard sound", "sb_import_sound", base::json::Value{{"filePath", at("a.wav")}}, sound_text},
      {"a situation sound", "sb_import_situation_sound", base::json::Value{{"filePath", at("a.wav")}}, sound_text},
      {"an effect preset", "import_dsp_preset", base::json::Value{{"filePath", at("a.json")}}, preset_text},
      {"an effect preset's preview", "preview_import_dsp_preset", base::json::Value{{"filePath", at("a.json")}},
       preset_text},
      {"a MIDI song", "import_midi_song", base::json::Value{{"path", at("a.mid")}},
       "Failed to import the song: choose the MIDI file in the file dialog"},
  };
  const auto stored = [&] {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(*paths_->roaming_data_dir())) files += entry.is_regular_file();
    return files;
  };
  const std::size_t before = stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call_with(c.command, c.payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(json(answer->json), base::json::Value(c.text));
  }
  EXPECT_EQ(stored(), before);
}

TEST_F(CustomVoiceTest, DeletionRemovesTheEntryTheFolderAndTheLiveVoice) {
  ASSERT_TRUE(call("activate_rvc_voice", R"({"id":"ana"})")->ok);
  live_->state().library_voice->set_combination("combo");
  auto missing = call("delete_rvc_voice", R"({"id":"nobody"})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(json(missing->json), base::json::Value("Voice not found: nobody"));
  EXPECT_EQ(live_->state().library_voice->combination(), std::nullopt);

  auto deleted = call("delete_rvc_voice", R"({"id":"ana"})");
  ASSERT_TRUE(deleted.has_value());
  ASSERT_TRUE(deleted->ok) << deleted->json;
  EXPECT_EQ(json(deleted->json), json(R"({"voiceSource":"custom"})"));
  EXPECT_FALSE(fs::exists(voices_dir(*paths_) / "ana"));
  const VoiceLibrary after = load_voice_library(voice_library_path(*paths_));
  EXPECT_TRUE(after.voices.empty());
  EXPECT_EQ(after.active_voice_id, std::nullopt);
  EXPECT_EQ(*hold(*live_->state().inference_worker), nullptr);
  EXPECT_FALSE(live_->state().switching->voice_activation_busy.load());

  // An entry with an empty id goes; the voices folder stays.
  VoiceEntry blank;
  blank.source = VoiceSource::kCommunity;
  library_.voices = {blank};
  save_library();
  auto emptied = call("delete_rvc_voice", R"({"id":""})");
  ASSERT_TRUE(emptied.has_value() && emptied->ok);
  EXPECT_EQ(json(emptied->json), json(R"({"voiceSource":"community"})"));
  EXPECT_TRUE(fs::exists(voices_dir(*paths_)));
}

// ---- the model-ready cache ----------------------------------------------------------------------

TEST_F(VoiceLoadTest, TheSecondLoadOfAVoiceFindsItsEvidence) {
  const fs::path cache = model_ready_cache_path(*paths_);
  ASSERT_TRUE(load().has_value());
  auto first = read_model_ready_cache(cache);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->records.size(), 1u);
  EXPECT_EQ(first->records[0].activation_mode, BackendActivationMode::kCpu);
  EXPECT_EQ(first->records[0].active_backend, "CPU");
  EXPECT_EQ(first->records[0].identity.adapter, std::nullopt);
  EXPECT_EQ(hold(model_ready_cache_status())->status, "recorded");

  reset_backend_activation(backend_activation_store(*live_->state().switching));
  events_ = EventLog{};
  std::string status_after_lookup;
  launches_.failure = [&](const WorkerLaunch&) -> std::optional<std::string> {
    status_after_lookup = hold(model_ready_cache_status())->status;
    return std::nullopt;
  };
  services_.launcher = launches_.launcher();
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(status_after_lookup, "hit");
  EXPECT_EQ(read_model_ready_cache(cache)->records.size(), 1u);
}

TEST_F(VoiceLoadTest, CacheFilesThatCannotBeUsed) {
  const fs::path cache = model_ready_cache_path(*paths_);
  fs::create_directories(cache.parent_path());
  struct Case {
    std::string text;
    bool error;
  };
  const Case cases[] = {
      {R"({"schemaVersion":2,"records":[{"broken":true}]})", false},
      {R"({"schemaVersion":1.0,"records":[]})", false},
      {"{not json", true},
      {R"({"schemaVersion":1,"records":[{"cacheKey":"k","identity":{}}]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(cache, std::ios::trunc) << c.text;
    auto read = read_model_ready_cache(cache);
    EXPECT_EQ(read.has_value(), !c.error);
    if (read) {
      EXPECT_TRUE(read->records.empty());
    }
    ModelReadyIdentity identity;
    identity.requested_backend = "CPU";
    record_model_ready_evidence(model_ready_cache_status(), cache, still_clock(), identity, "CPU",
                                BackendActivationMode::kCpu);
    auto rewritten = read_model_ready_cache(cache);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->records.size(), 1u);
  }
}

TEST_F(VoiceLoadTest, TheNewestSixtyFourRecordsStay) {
  const fs::path cache = model_ready_cache_path(*paths_);
  ModelReadyCache full;
  for (std::uint64_t i = 0; i < 64; ++i) {
    ModelReadyIdentity identity;
    identity.pitch_type = std::to_string(i);
    full.records.push_back({model_ready_cache_key(identity), identity, "CPU", BackendActivationMode::kCpu, 1000 - i});
  }
  // An edited record: its identity no longer gives its key, so it is never a hit.
  full.records[0].identity.rvc_version = "edited";
  fs::create_directories(cache.parent_path());
  std::ofstream(cache) << model_ready_cache_text(full);
  lookup_model_ready_cache(model_ready_cache_status(), cache, full.records[0].identity);
  EXPECT_EQ(hold(model_ready_cache_status())->status, "miss");
  lookup_model_ready_cache(model_ready_cache_status(), cache, full.records[1].identity);
  EXPECT_EQ(hold(model_ready_cache_status())->status, "hit");
  EXPECT_EQ(hold(model_ready_cache_status())->prior_verified_at_unix_seconds, 999u);

  ModelReadyIdentity fresh;
  fresh.pitch_type = "fresh";
  const base::ManualClock later(base::Clock::WallTime(std::chrono::seconds(5000)));
  record_model_ready_evidence(model_ready_cache_status(), cache, later, fresh, "CPU", BackendActivationMode::kCpu);
  auto after = read_model_ready_cache(cache);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->records.size(), 64u);
  EXPECT_EQ(after->records.front().identity, fresh);
  EXPECT_EQ(after->records.back().verified_at_unix_seconds, 938u);  // 937, the oldest, dropped

  const base::ManualClock before_1970(base::Clock::WallTime(std::chrono::seconds(-10)));
  ModelReadyIdentity old;
  old.pitch_type = "old";
  record_model_ready_evidence(model_ready_cache_status(), cache, before_1970, old, "CPU", BackendActivationMode::kCpu);
  EXPECT_EQ(hold(model_ready_cache_status())->prior_verified_at_unix_seconds, 0u);
  EXPECT_EQ(read_model_ready_cache(cache)->records.size(), 64u);  // sorts last, so it is the one dropped

  const std::string text = model_ready_identity_text(fresh);
  EXPECT_EQ(text.rfind(R"({"schemaVersion":1,"appVersion":"","osVersion":"","architecture":"x86_64",)", 0), 0u);
  EXPECT_LT(text.find("\"adapter\":null"), text.find("\"runtimeFiles\":[]"));
  EXPECT_LT(text.find("\"modelSampleRate\":null"), text.find("\"modelIsHalf\":null"));
}

TEST_F(ActivationCommandTest, PrefetchRunsOnePassAtATime) {
  ::setenv("KIVORVC_MODELS_DIR", models_.c_str(), 1);
  const std::uint64_t hashed = fingerprint_hash_count();
  EXPECT_EQ(run_voice_model_prefetch(*paths_) >= 2u, true);  // the two core models at least
  EXPECT_GE(fingerprint_hash_count(), hashed + 2);
  EXPECT_EQ(call("prefetch_voice_models")->json, "null");
  ::unsetenv("KIVORVC_MODELS_DIR");
}

// ---- GPU choice ---------------------------------------------------------------------------------

DxgiAdapter gpu(std::int32_t id, std::string name, std::uint64_t vram, std::string luid = "") {
  DxgiAdapter adapter;
  adapter.device_id = id;
  adapter.name = std::move(name);
  adapter.vram_mb = vram;
  adapter.adapter_luid = std::move(luid);
  adapter.vendor_id = 0x10de;
  adapter.pci_device_id = 0x2204;
  return adapter;
}

TEST(GpuSelectionTest, AdaptersAreChosenAndProvedAsConfigured) {
  const GpuHardwareIdentity twin{0x10de, 0x2204, "Twin"};
  const std::vector<DxgiAdapter> twins{gpu(0, "Twin", 8192, "0:1"), gpu(1, "Twin", 8192, "0:2")};
  EXPECT_EQ(find_configured_adapter(twins, true, "0:2", twin)->value().device_id, 1);
  EXPECT_EQ(find_configured_adapter(twins, true, std::nullopt, twin).error(),
            "More than one GPU matches your selection. Choose your GPU again in Settings.");
  EXPECT_EQ(find_configured_adapter(twins, false, "0:2", twin).value(), std::nullopt);

  std::vector<std::string> probed;
  std::set<std::string> failing;
  ProviderCheck check = [&](const DxgiAdapter& adapter) -> std::expected<void, std::string> {
    probed.push_back(adapter.name);
    if (failing.contains(adapter.name)) return std::unexpected(std::string("no provider"));
    return {};
  };
  VoiceConfig configured;
  configured.gpu_device_id = 1;
  configured.gpu_adapter_identity = twin;
  configured.gpu_adapter_luid = "0:2";
  failing = {"Twin"};
  EXPECT_EQ(auto_select_gpu(configured, twins, check, core::GpuPreference::Required).error(),
            "Selected GPU 'Twin' could not start GPU acceleration: no provider");
  EXPECT_EQ(probed.size(), 1u);  // no other adapter is tried

  const std::vector<DxgiAdapter> pair{gpu(0, "Small", 4096), gpu(1, "Big", 8192)};
  failing = {"Big"};
  probed.clear();
  EXPECT_EQ(auto_select_gpu(VoiceConfig{}, pair, check, core::GpuPreference::Required)->value().name, "Small");
  EXPECT_EQ(probed, (std::vector<std::string>{"Big", "Small"}));
  failing = {"Big", "Small"};
  EXPECT_EQ(auto_select_gpu(VoiceConfig{}, pair, check, core::GpuPreference::Required).error(),
            "No compatible GPU adapter passed the provider check. Big: no provider | Small: no provider");
  DxgiAdapter software = gpu(0, "Basic Render", 0);
  software.is_software = true;
  EXPECT_EQ(auto_select_gpu(VoiceConfig{}, std::vector<DxgiAdapter>{software}, check, core::GpuPreference::Required)
                .error(),
            "No hardware GPU adapter was found");
  EXPECT_EQ(auto_select_gpu(VoiceConfig{}, pair, check, core::GpuPreference::CpuOnly).value(), std::nullopt);
}

}  // namespace kivo::app::voice_activation_test
