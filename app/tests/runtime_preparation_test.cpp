// The optional runtime's status and its preparation: the status object from faked sources, the
// choice of the NVIDIA adapter, the details of the two checks' failures, and whole preparations on
// the fixture package with fake adapters, a fake CUDA mapping and a python script standing in for
// both children.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/gpu_runtime/runtime_setup/runtime_preparation.h"
#include "app/gpu_runtime/runtime_setup/runtime_status.h"
#include "config_test_support.h"
#include "kivo-base/unique_fd.h"
#include "model_preflight_test_support.h"

namespace kivo::app::runtime_preparation_test {
namespace {

namespace fs = std::filesystem;
using PS = RuntimePackageState;

DxgiAdapter nvidia(std::int32_t id, std::uint64_t vram_mb, std::string luid) {
  DxgiAdapter a;
  a.device_id = id;
  a.name = "NVIDIA GeForce " + std::to_string(id);
  a.vram_mb = vram_mb;
  a.adapter_luid = std::move(luid);
  a.vendor_id = 4318;
  return a;
}

// ---- Status ------------------------------------------------------------------------------------

class RuntimeStatusTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    packs_ = folder_ / "runtime-packs";
    fs::create_directories(packs_);
    sources_.distribution = [] {
      return std::expected<RuntimeDistributionUrls, RuntimeDistributionError>(
          std::unexpected(RuntimeDistributionError{RuntimeDistributionError::Code::UNAVAILABLE, false}));
    };
    sources_.packs_dir = [this] { return std::expected<fs::path, std::string>(packs_); };
    sources_.selection = [this] { return selection_; };
    sources_.adapters = [this] { return adapters_; };
    sources_.data_dir = [this] { return std::optional(folder_); };
    sources_.library = [] { return VoiceLibrary{}; };
    sources_.operation = [this] { return operation_; };
    sources_.backend = [this] { return backend_; };
  }
  void save(PS state) {
    RuntimeSelectionState s;
    s.state = state;
    s.selected_package_version = "1.24.4-cu12";
    if (state == PS::pending_activation || state == PS::active) {
      s.last_known_good_package_version = state == PS::active ? s.selected_package_version : std::nullopt;
      s.device_selection = RuntimeDeviceSelection{"00000000:00000100", 0, 0};
    }
    ASSERT_TRUE(RuntimeSelectionState::save(packs_ / "runtime-state.json", s)) << runtime_package_state_name(state);
  }
  OptionalRuntimeDistributionStatus status() {
    auto got = optional_runtime_status(sources_);
    EXPECT_TRUE(got);
    return got.value_or(OptionalRuntimeDistributionStatus{});
  }

  fs::path packs_;
  RuntimeStatusSources sources_;
  std::optional<InferenceRuntimeSelection> selection_ = InferenceRuntimeSelection{};
  std::vector<DxgiAdapter> adapters_;
  std::optional<RuntimeOperationSnapshot> operation_;
  BackendActivationSnapshot backend_;
};

TEST_F(RuntimeStatusTest, AFreshProfileIsAbsentWithNothingOffered) {
  EXPECT_EQ(status().json(),
            "{\"backendCompiled\":true,\"nvidiaAdapterDetected\":false,\"available\":false,\"packageVersion\":null,"
            "\"state\":\"absent\",\"installedPackageVersion\":null,\"runtimeSelected\":false,\"runtimeActive\":false,"
            "\"runtimeRejectionCode\":null,\"failureCode\":null,\"assetsReady\":false,\"restartRequired\":false,"
            "\"inProgress\":false,\"operationPackageVersion\":null,\"operation\":null,\"stage\":null}");
}

TEST_F(RuntimeStatusTest, SelectionActivityAndRestartFollowTheStateAndTheProcess) {
  struct Case {
    const char* name;
    PS state;
    RuntimeSource source;
    std::optional<std::string> rejection;
    std::optional<std::string> live_backend;
    bool selected, active, restart;
  };
  const Case cases[] = {
      {"pending, base runtime in this process", PS::pending_activation, RuntimeSource::BaseDirectMl, {}, {}, false, false, true},
      {"pending, package selected", PS::pending_activation, RuntimeSource::OptionalNvidiaCuda, {}, {}, true, false, false},
      {"active on CUDA", PS::active, RuntimeSource::OptionalNvidiaCuda, {}, "CUDA", true, true, false},
      {"active on directml", PS::active, RuntimeSource::OptionalNvidiaCuda, {}, "directml", true, false, false},
      {"active but rejected", PS::active, RuntimeSource::OptionalNvidiaCuda, "PACKAGE_REJECTED", "cuda", false, false, false},
      {"pending removal", PS::pending_removal, RuntimeSource::OptionalNvidiaCuda, {}, "cuda", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.state);
    selection_->source = c.source;
    selection_->rejection = c.rejection ? std::optional(RuntimeRejection{*c.rejection, "note"}) : std::nullopt;
    backend_.active_backend.reset();
    if (c.live_backend) backend_.active_backend = ActiveBackend{"cuda", *c.live_backend};
    const auto s = status();
    EXPECT_EQ(s.runtime_selected, c.selected);
    EXPECT_EQ(s.runtime_active, c.active);
    EXPECT_EQ(s.restart_required, c.restart);
    EXPECT_EQ(s.runtime_rejection_code, c.rejection);
    EXPECT_EQ(s.installed_package_version, "1.24.4-cu12");
  }
}

TEST_F(RuntimeStatusTest, OnlyAHardwareNvidiaAdapterCounts) {
  DxgiAdapter remote = nvidia(0, 0, "00000000:00000100");
  remote.is_virtual = true;
  DxgiAdapter software = nvidia(1, 0, "00000000:00000200");
  software.is_software = true;
  adapters_ = {remote, software};
  EXPECT_FALSE(status().nvidia_adapter_detected);
  adapters_.push_back(nvidia(2, 8192, "00000000:00000300"));
  EXPECT_TRUE(status().nvidia_adapter_detected);
}

TEST_F(RuntimeStatusTest, AssetsNeedAGuideVoiceAndBothCoreModelsOfTheirExactSizes) {
  const RuntimeRvcModelContract contract{48000, false, 768, true, "v2", "web", 5, 1};
  VoiceLibrary library;
  library.voices.push_back(testing::guide_voice_entry("guide", contract));
  sources_.library = [&library] { return library; };
  fs::create_directories(folder_ / "models");
  fs::create_directories(folder_ / "voices" / "guide");
  const auto sized = [](const fs::path& path, std::uintmax_t size) {
    std::ofstream(path, std::ios::trunc).close();
    fs::resize_file(path, size);
  };
  sized(folder_ / "models" / "rmvpe.onnx", 362'003'174);
  sized(folder_ / "models" / "contentvec.onnx", 378'550'151);
  sized(folder_ / "voices" / "guide" / "model.onnx", 10);
  EXPECT_TRUE(status().assets_ready);

  sized(folder_ / "models" / "contentvec.onnx", 378'550'150);
  EXPECT_FALSE(status().assets_ready);

  sized(folder_ / "elsewhere.onnx", 378'550'151);
  fs::remove(folder_ / "models" / "contentvec.onnx");
  fs::create_symlink(folder_ / "elsewhere.onnx", folder_ / "models" / "contentvec.onnx");
  EXPECT_FALSE(status().assets_ready) << "a link to the right file";

  fs::remove(folder_ / "models" / "contentvec.onnx");
  sized(folder_ / "models" / "contentvec.onnx", 378'550'151);
  fs::remove(folder_ / "voices" / "guide" / "model.onnx");
  EXPECT_FALSE(status().assets_ready) << "no guide voice with a model file";
}

TEST_F(RuntimeStatusTest, TheRunningOperationIsShownAndFailuresAreObjects) {
  operation_ = RuntimeOperationSnapshot{"1.24.4-cu12", RuntimeOperation::distribution, RuntimeStage::downloading_archive, false};
  auto s = status();
  EXPECT_TRUE(s.in_progress);
  EXPECT_EQ(s.operation, RuntimeOperation::distribution);
  EXPECT_EQ(s.stage, RuntimeStage::downloading_archive);
  EXPECT_NE(s.json().find("\"operation\":\"distribution\",\"stage\":\"downloading_archive\""), std::string::npos);
  operation_.reset();
  s = status();
  EXPECT_FALSE(s.in_progress);
  EXPECT_EQ(s.operation_package_version, std::nullopt);

  std::ofstream(packs_ / "runtime-state.json") << "not json";
  auto unreadable = optional_runtime_status(sources_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().serialize(), "{\"code\":\"STORAGE_FAILURE\",\"retryable\":false}");
  sources_.packs_dir = [] { return std::expected<fs::path, std::string>(std::unexpected("no data folder")); };
  auto no_folder = optional_runtime_status(sources_);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().serialize(), "{\"code\":\"STORAGE_FAILURE\",\"retryable\":true}");
}

// ---- Adapter choice and details -------------------------------------------------------------------

TEST(PreparationAdapterChoice, RecordedIdentitiesFirstThenTheLargestLastEnumerated) {
  const auto a = nvidia(0, 8192, "00000000:00000100");
  const auto b = nvidia(1, 8192, "00000000:00000200");
  const auto small = nvidia(2, 4096, "00000000:00000300");
  DxgiAdapter remote = nvidia(3, 24576, "00000000:00000400");
  remote.is_virtual = true;
  const RuntimeDeviceSelection evidence{"00000000:00000300", 0, 0};
  struct Case {
    const char* name;
    std::vector<DxgiAdapter> adapters;
    std::optional<std::string> luid;
    bool device_id;
    std::optional<RuntimeDeviceSelection> evidence;
    std::optional<std::int32_t> want;
    DeviceResolution resolution;
  };
  const Case cases[] = {
      {"equal memory, last wins", {a, b}, {}, false, {}, 1, DeviceResolution::auto_selected_best_eligible_nvidia},
      {"configured", {a, b, small}, "00000000:00000300", false, {}, 2, DeviceResolution::configured_stable_identity},
      {"state evidence", {a, b, small}, {}, false, evidence, 2, DeviceResolution::runtime_state_stable_identity},
      {"configured adapter gone", {a, b}, "00000000:00000900", false, {}, 1, DeviceResolution::recovered_best_eligible_nvidia},
      {"device id recorded", {a, small}, {}, true, {}, 0, DeviceResolution::recovered_best_eligible_nvidia},
      {"only a remote adapter", {remote}, {}, false, {}, std::nullopt, DeviceResolution::auto_selected_best_eligible_nvidia},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chosen = choose_preparation_adapter(c.adapters, c.luid, c.device_id, c.evidence);
    ASSERT_EQ(chosen.has_value(), c.want.has_value());
    if (!chosen) continue;
    EXPECT_EQ(chosen->adapter.device_id, *c.want);
    EXPECT_EQ(chosen->resolution, c.resolution);
  }
}

TEST(PreparationDetails, EveryCheckFailureHasTheDetailOfItsName) {
  using K = ProviderPreflightFailure::Kind;
  const std::pair<ProviderPreflightFailure, std::string_view> provider[] = {
      {{K::ReportCode, "PACKAGE_REJECTED"}, "PROVIDER_PACKAGE_REJECTED"},
      {{K::ReportCode, "SECURE_LOAD_FAILED"}, "PROVIDER_SECURE_LOAD_FAILED"},
      {{K::ReportCode, "ORT_INITIALIZATION_FAILED"}, "PROVIDER_ORT_INITIALIZATION_FAILED"},
      {{K::ReportCode, "CPU_PROVIDER_REJECTED"}, "CPU_PROVIDER_REJECTED"},
      {{K::ReportCode, "CUDA_PROVIDER_REJECTED"}, "CUDA_PROVIDER_REJECTED"},
      {{K::DeviceSelectionInvalid, ""}, "PROVIDER_DEVICE_EVIDENCE_INVALID"},
      {{K::PathInvalid, ""}, "PROVIDER_STORAGE_INVALID"},
      {{K::StateUnreadable, ""}, "PROVIDER_STATE_INVALID"},
      {{K::WrongState, ""}, "PROVIDER_NOT_AWAITING_PREFLIGHT"},
      {{K::RunDirectoryNotCreated, ""}, "PROVIDER_WORKSPACE_UNAVAILABLE"},
      {{K::Cancelled, ""}, "PROVIDER_PREFLIGHT_CANCELLED"},
      {{K::SetupFailure, ""}, "PROVIDER_CHILD_LAUNCH_FAILED"},
      {{K::TimedOut, ""}, "PROVIDER_CHILD_TIMEOUT"},
      {{K::Crashed, ""}, "PROVIDER_CHILD_CRASHED"},
      {{K::InvalidReport, ""}, "PROVIDER_INVALID_REPORT"},
      {{K::StateChanged, ""}, "PROVIDER_STATE_CHANGED"},
      {{K::PackageRejected, ""}, "PROVIDER_PACKAGE_REJECTED"},
  };
  for (const auto& [failure, want] : provider) {
    SCOPED_TRACE(want);
    EXPECT_EQ(preparation_detail_code_name(provider_failure_detail(failure)), want);
  }
  using F = ModelPreflightFailure;
  const std::pair<F, std::string_view> model[] = {
      {F::ReportPackageRejected, "MODEL_PACKAGE_REJECTED"}, {F::AssetsUnavailable, "MODEL_ASSETS_UNAVAILABLE"},
      {F::AssetsRejected, "MODEL_ASSETS_REJECTED"},          {F::SecureLoadFailed, "MODEL_SECURE_LOAD_FAILED"},
      {F::OrtInitializationFailed, "MODEL_ORT_INITIALIZATION_FAILED"},
      {F::ContractRejected, "MODEL_CONTRACT_REJECTED"},      {F::PipelineCreationFailed, "MODEL_PIPELINE_CREATION_FAILED"},
      {F::WarmupFailed, "MODEL_WARMUP_FAILED"},              {F::NotProduced, "MODEL_INVALID_REPORT"},
      {F::PathInvalid, "MODEL_STORAGE_INVALID"},             {F::StateUnreadable, "MODEL_STATE_INVALID"},
      {F::WrongState, "MODEL_NOT_AWAITING_PREFLIGHT"},       {F::DeviceEvidenceMissing, "MODEL_DEVICE_EVIDENCE_MISSING"},
      {F::RunDirectoryNotCreated, "MODEL_WORKSPACE_UNAVAILABLE"},
      {F::Cancelled, "MODEL_PREFLIGHT_CANCELLED"},           {F::SetupFailure, "MODEL_CHILD_LAUNCH_FAILED"},
      {F::TimedOut, "MODEL_CHILD_TIMEOUT"},                  {F::Crashed, "MODEL_CHILD_CRASHED"},
      {F::InvalidReport, "MODEL_INVALID_REPORT"},            {F::StateChanged, "MODEL_STATE_CHANGED"},
      {F::PackageRejected, "MODEL_PACKAGE_REJECTED"},
  };
  for (const auto& [failure, want] : model) {
    SCOPED_TRACE(want);
    EXPECT_EQ(preparation_detail_code_name(model_failure_detail(failure)), want);
  }
}

// ---- Whole preparations ----------------------------------------------------------------------------

class PreparationTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    profile_ = testing::make_model_check_profile(folder_ / "data", false);
    packs_ = profile_.root;
    save_state(profile_.package.state);
    adapters_ = {nvidia(0, 8192, "00000000:00000100")};
    services_.adapters = [this] { return adapters_; };
    services_.map_device = [this](const DxgiAdapter& adapter) -> std::expected<RuntimeDeviceSelection, CudaDeviceMappingError> {
      ++mapped_;
      if (adapter.device_id == hidden_) return std::unexpected(CudaDeviceMappingError::kNoMatch);
      return RuntimeDeviceSelection{adapter.adapter_luid, static_cast<std::uint32_t>(adapter.device_id),
                                    static_cast<std::uint32_t>(adapter.device_id)};
    };
    services_.recorded_gpu = [] { return std::pair<std::optional<std::string>, bool>{}; };
    services_.library = [this] { return load_voice_library(profile_.data / "voices.json"); };
    services_.emit = [this](std::string_view event, base::json::Value payload) {
      EXPECT_EQ(event, "optional-runtime-preparation-progress");
      stages_.push_back(payload["stage"].get<std::string>());
    };
    services_.executable = child("", "");
  }

  void save_state(const RuntimeSelectionState& state) {
    ASSERT_TRUE(RuntimeSelectionState::save(packs_ / "runtime-state.json", state));
  }
  RuntimeSelectionState saved() const {
    return RuntimeSelectionState::load(packs_ / "runtime-state.json").value_or(RuntimeSelectionState{});
  }

  // A python child answering both checks: it repeats the request, passes unless told otherwise by
  // `provider` or `model` (python statements run on the report `r` before it is written).
  fs::path child(const std::string& provider, const std::string& model) {
    const fs::path script = folder_ / "child.py";
    std::ofstream(script) << "#!/usr/bin/python3\nimport json, sys, os, time\n"
                             "req = json.load(open(sys.argv[2]))\nr = dict(req)\n"
                             "if sys.argv[1] == '--kivo-optional-runtime-preflight':\n"
                             "    r.update(status='provider_ready', checks=[{'provider':'cpu','deviceId':0,'ready':True},"
                             "{'provider':'cuda','deviceId':req['deviceSelection']['cudaDeviceId'],'ready':True}], failureCode=None)\n"
                             "    code = 0\n"
                          << (provider.empty() ? "" : "    " + provider + "\n")
                          << "else:\n"
                             "    r.update(status='model_ready', targetSampleRate=req['rvcContract']['sampleRate'],"
                             " passesCompleted=2, outputSamples=960, failureCode=None)\n"
                             "    code = 0\n"
                          << (model.empty() ? "" : "    " + model + "\n")
                          << "open(os.path.join(os.path.dirname(sys.argv[2]), 'result.json'), 'x').write("
                             "json.dumps(r, separators=(',', ':')) + '\\n')\nsys.exit(code)\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  std::expected<PreparationResult, PreparationError> prepare() {
    auto start = begin_runtime_preparation(coordinator_, nullptr, std::expected<fs::path, std::string>(packs_));
    if (!start) return std::unexpected(start.error());
    return run_runtime_preparation(*start, services_);
  }

  void expect_no_run_folders() const {
    for (const auto& entry : fs::directory_iterator(packs_)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".preflight-") || name.starts_with(".model-preflight-")) << name;
    }
  }

  testing::ModelCheckProfile profile_;
  fs::path packs_;
  std::vector<DxgiAdapter> adapters_;
  std::int32_t hidden_ = -1;
  int mapped_ = 0;
  std::vector<std::string> stages_;
  RuntimePreparationServices services_;
  RuntimeDistributionCoordinator coordinator_;
};

TEST_F(PreparationTest, BothChecksPassingMoveThePackageToPendingActivation) {
  auto result = prepare();
  ASSERT_TRUE(result) << result.error().json();
  EXPECT_EQ(result->json(),
            "{\"state\":\"pending_activation\",\"packageVersion\":\"" + *profile_.state.selected_package_version +
                "\",\"restartRequired\":true,\"deviceResolution\":\"auto_selected_best_eligible_nvidia\"}");
  const std::vector<std::string> stages{"resolving_device", "provider_preflight", "model_preflight", "preparing_restart"};
  EXPECT_EQ(stages_, stages);
  const auto state = saved();
  EXPECT_EQ(state.state, PS::pending_activation);
  EXPECT_EQ(state.device_selection, (RuntimeDeviceSelection{"00000000:00000100", 0, 0}));
  EXPECT_FALSE(runtime_operation_snapshot(coordinator_));
  expect_no_run_folders();

  // Again: nothing left to do but to say a restart is due.
  stages_.clear();
  result = prepare();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->restart_required);
  EXPECT_EQ(stages_, std::vector<std::string>{"resolving_device"});
}

TEST_F(PreparationTest, ARejectedCudaProviderQuarantinesThePackage) {
  services_.executable = child("r.update(status='rejected', failureCode='CUDA_PROVIDER_REJECTED'); "
                               "r['checks'][1]['ready'] = False; code = 2",
                               "");
  auto result = prepare();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().json(),
            "{\"code\":\"PROVIDER_PREFLIGHT_FAILED\",\"detailCode\":\"CUDA_PROVIDER_REJECTED\",\"retryable\":false}");
  EXPECT_EQ(saved().state, PS::quarantined);
  EXPECT_EQ(saved().failure_code, "OPTIONAL_RUNTIME_CUDA_PROVIDER_REJECTED");
  expect_no_run_folders();
}

TEST_F(PreparationTest, DevicesAreResolvedBeforeAnyCheck) {
  struct Case {
    const char* name;
    std::vector<DxgiAdapter> adapters;
    std::int32_t hidden;
    std::string want;  // the error's JSON, or empty for success
  };
  DxgiAdapter remote = nvidia(0, 8192, "00000000:00000100");
  remote.is_virtual = true;
  const Case cases[] = {
      {"only a remote adapter", {remote}, -1,
       "{\"code\":\"DEVICE_UNAVAILABLE\",\"detailCode\":\"NVIDIA_ADAPTER_UNAVAILABLE\",\"retryable\":false}"},
      {"the only adapter hidden from CUDA", {nvidia(0, 8192, "00000000:00000100")}, 0,
       "{\"code\":\"DEVICE_UNAVAILABLE\",\"detailCode\":\"CUDA_ADAPTER_NOT_FOUND\",\"retryable\":false}"},
      {"the best adapter hidden, another visible", {nvidia(0, 8192, "00000000:00000100"), nvidia(1, 4096, "00000000:00000200")},
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_state(profile_.package.state);
    adapters_ = c.adapters;
    hidden_ = c.hidden;
    auto result = prepare();
    if (c.want.empty()) {
      ASSERT_TRUE(result) << result.error().json();
      EXPECT_EQ(saved().device_selection->adapter_luid, "00000000:00000200");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().json(), c.want);
      EXPECT_EQ(saved(), profile_.package.state);
    }
  }
}

TEST_F(PreparationTest, StatesDecideWhereAPreparationStartsOrWhyItCannot) {
  auto active = profile_.state;
  active.state = PS::active;
  active.last_known_good_package_version = active.selected_package_version;
  active.device_selection = RuntimeDeviceSelection{"00000000:00000100", 0, 0};
  save_state(active);
  auto result = prepare();
  ASSERT_TRUE(result) << result.error().json();
  EXPECT_FALSE(result->restart_required);
  EXPECT_EQ(result->state, PS::active);
  EXPECT_EQ(saved(), active);

  fs::remove(packs_ / "runtime-state.json");
  result = prepare();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().json(), "{\"code\":\"NOT_READY\",\"detailCode\":null,\"retryable\":false}");
  EXPECT_EQ(mapped_, 1);

  // Evidence for another adapter: reset, and the provider check runs again.
  auto ready = profile_.state;
  ready.device_selection = RuntimeDeviceSelection{"00000000:00000900", 0, 0};
  save_state(ready);
  stages_.clear();
  result = prepare();
  ASSERT_TRUE(result) << result.error().json();
  EXPECT_EQ(result->device_resolution, DeviceResolution::recovered_best_eligible_nvidia);
  EXPECT_EQ(stages_[1], "provider_preflight");

  // A leftover activation marker stops the restart step; the state stays model_ready.
  auto model_ready = profile_.state;
  model_ready.state = PS::model_ready;
  save_state(model_ready);
  std::ofstream(packs_ / "runtime-activation-attempt.json") << "{}";
  result = prepare();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().json(), "{\"code\":\"ACTIVATION_FAILED\",\"detailCode\":null,\"retryable\":true}");
  EXPECT_EQ(saved(), model_ready);
}

TEST_F(PreparationTest, ASecondPreparationIsRefusedAndACancelStopsTheModelCheck) {
  auto first = begin_runtime_preparation(coordinator_, nullptr, std::expected<fs::path, std::string>(packs_));
  ASSERT_TRUE(first);
  auto second = begin_runtime_preparation(coordinator_, nullptr, std::expected<fs::path, std::string>(packs_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().json(), "{\"code\":\"ALREADY_RUNNING\",\"detailCode\":null,\"retryable\":true}");

  save_state(profile_.state);  // provider_ready
  // The model check says through a FIFO that it runs, then waits to be cancelled.
  const fs::path running = folder_ / "model-check-running";
  ASSERT_EQ(::mkfifo(running.c_str(), 0600), 0);
  const base::UniqueFd told(::open(running.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(told.is_open());
  services_.executable = child("", "open('" + running.string() + "', 'w').write('r'); time.sleep(60)");
  std::jthread cancel([&] {
    pollfd said{.fd = told.get(), .events = POLLIN, .revents = 0};
    EXPECT_EQ(::poll(&said, 1, 20'000), 1) << "the model check never ran";
    cancel_optional_runtime_operation(coordinator_);
  });
  auto result = run_runtime_preparation(*first, services_);
  cancel.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().json(), "{\"code\":\"CANCELLED\",\"detailCode\":null,\"retryable\":true}");
  EXPECT_EQ(saved(), profile_.state);
  EXPECT_FALSE(runtime_operation_snapshot(coordinator_));
  expect_no_run_folders();
}

}  // namespace
}  // namespace kivo::app::runtime_preparation_test
