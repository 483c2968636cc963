// The provider readiness check on scripted services and a manual clock: how long verdicts are
// kept, what makes them stale, and the CUDA selection's device checks before the probe.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/gpu_runtime/runtime_setup/provider_readiness.h"

namespace kivo::app::provider_readiness_test {
namespace {

using namespace std::chrono_literals;

// Runs provider readiness checks through one cache, with scripted services in place of the real
// runtime, device mapping, probe and clock. The fixture's service lambdas read its members at the
// time of the call, so a test changes what the next check meets by assigning a member, advancing
// the clock or raising the generation. Each probe that runs is recorded, which makes the number of
// recorded probes the evidence for whether a verdict came from the cache or was worked out anew.
// Cards differ by LUID where a test needs separate verdicts.
DxgiAdapter card(std::string luid, std::int32_t device_id = 1) {
  DxgiAdapter adapter;
  adapter.device_id = device_id;
  adapter.name = "NVIDIA GeForce RTX 4070";
  adapter.adapter_luid = std::move(luid);
  adapter.vendor_id = kNvidiaVendorId;
  return adapter;
}

class ProviderReadinessTest : public ::testing::Test {
 protected:
  ProviderReadinessTest() {
    services_.select_runtime = [this]() -> std::expected<InferenceRuntimeSelection, std::string> { return selection_; };
    // The library path stays the same for either backend; only the last flag follows the backend.
    // A request that reaches the probe can therefore be told apart from the selection's own path.
    services_.resolve_runtime = [](ExecutionBackend backend) -> std::expected<WorkerRuntimeConfig, std::string> {
      return WorkerRuntimeConfig{"/base/libonnxruntime.so", "/packs", backend == ExecutionBackend::Cuda};
    };
    services_.map_device = [this](const DxgiAdapter&) -> std::expected<RuntimeDeviceSelection, CudaDeviceMappingError> {
      ++mappings_;
      return mapped_;
    };
    // The request is recorded before the scripted result is returned, so failing probes count too.
    services_.probe = [this](const WorkerProviderProbeRequest& request) -> std::expected<void, std::string> {
      probes_.push_back(request);
      return probe_result_;
    };
    services_.system_version = [] { return std::optional<std::string>("6 (1)"); };
    services_.hardware_generation = [this] { return generation_; };
    services_.clock = &clock_;
  }

  std::expected<void, std::string> check(const DxgiAdapter& adapter) { return cache_.check(services_, adapter); }

  base::ManualClock clock_;
  ProviderReadinessServices services_;
  ProviderReadinessCache cache_;
  InferenceRuntimeSelection selection_{.runtime_library = "/base/libonnxruntime.so"};
  std::expected<RuntimeDeviceSelection, CudaDeviceMappingError> mapped_ = RuntimeDeviceSelection{"00000000:00000100", 1, 0};
  // A default-constructed expected<void> holds success, so probes pass until a test assigns an
  // error.
  std::expected<void, std::string> probe_result_;
  std::vector<WorkerProviderProbeRequest> probes_;
  std::uint64_t generation_ = 1;
  int mappings_ = 0;
};

TEST_F(ProviderReadinessTest, AFailureIsProbedAgainAfter30SecondsAndAReadyVerdictAfter300OrAHardwareChange) {
  const DxgiAdapter adapter = card("00000000:00000100");
  probe_result_ = std::unexpected(std::string("[WORKER_FAILED] provider did not start"));
  EXPECT_EQ(check(adapter).error(), "[WORKER_FAILED] provider did not start");
  // The provider would start from here on, so the error repeated at 29 s can only be the kept
  // verdict. At exactly 30 s it has expired and the second probe succeeds.
  probe_result_ = {};
  clock_.advance(29s);
  EXPECT_EQ(check(adapter).error(), "[WORKER_FAILED] provider did not start");
  EXPECT_EQ(probes_.size(), 1u);
  clock_.advance(1s);
  EXPECT_TRUE(check(adapter));
  EXPECT_EQ(probes_.size(), 2u);

  // The ready verdict dates from 30 s on the clock: it still answers at 329 s and is probed again
  // at 330 s.
  clock_.advance(299s);
  EXPECT_TRUE(check(adapter));
  EXPECT_EQ(probes_.size(), 2u);
  clock_.advance(1s);
  EXPECT_TRUE(check(adapter));
  EXPECT_EQ(probes_.size(), 3u);

  // The clock stands still here, so age cannot explain the fourth probe.
  ++generation_;  // a device arrived or left
  EXPECT_TRUE(check(adapter));
  EXPECT_EQ(probes_.size(), 4u);
  // On the base runtime the probe asks for the selection's backend on the adapter's own index.
  EXPECT_EQ(probes_.back(), (WorkerProviderProbeRequest{{"/base/libonnxruntime.so", "/packs", false},
                                                         ExecutionBackend::Cpu, 1}));
  EXPECT_EQ(mappings_, 0);
}

TEST_F(ProviderReadinessTest, TheCudaSelectionProbesTheMappedDeviceOnlyWhenItMatchesTheEvidence) {
  selection_ = {.runtime_library = "/packs/p/libonnxruntime.so",
                .source = RuntimeSource::OptionalNvidiaCuda,
                .backend = ExecutionBackend::Cuda};
  struct Case {
    std::optional<RuntimeDeviceSelection> evidence;
    std::expected<RuntimeDeviceSelection, CudaDeviceMappingError> mapped;
    const char* failure;
  };
  // The last value, 2, differs from the card's device_id of 1, so the request expected below shows
  // that the mapped index is probed. The third case changes only this value, to 0, and is refused.
  const RuntimeDeviceSelection good{"00000000:00000100", 1, 2};
  const Case cases[] = {
      {std::nullopt, good, "optional runtime device evidence is missing"},
      {good, std::unexpected(CudaDeviceMappingError::kNoMatch),
       "optional runtime device mapping failed: selected graphics adapter has no matching CUDA device"},
      {good, RuntimeDeviceSelection{"00000000:00000100", 1, 0},
       "optional runtime device mapping changed; GPU readiness must be verified again"},
      {good, good, nullptr},
  };
  for (const Case& c : cases) {
    selection_.device_selection = c.evidence;
    mapped_ = c.mapped;
    probes_.clear();
    ++generation_;  // a fresh key for each case
    auto ready = check(card("00000000:00000100"));
    if (c.failure != nullptr) {
      // Asserted rather than expected, because reading error() from a successful result is
      // undefined.
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error(), c.failure);
      EXPECT_TRUE(probes_.empty());
    } else {
      ASSERT_TRUE(ready) << ready.error();
      ASSERT_EQ(probes_.size(), 1u);
      EXPECT_EQ(probes_[0], (WorkerProviderProbeRequest{{"/base/libonnxruntime.so", "/packs", true},
                                                        ExecutionBackend::Cuda, 2}));
    }
  }
}

TEST_F(ProviderReadinessTest, TheOldestOf64VerdictsMakesRoomAndAFailedSelectionIsTheVerdict) {
  for (int i = 0; i < 65; ++i) {
    EXPECT_TRUE(check(card(fmt::format("00000000:{:08X}", i))));
    // One second between checks gives every verdict its own age, so which one is oldest is
    // definite.
    clock_.advance(1s);
  }
  EXPECT_EQ(probes_.size(), 65u);
  EXPECT_TRUE(check(card(fmt::format("00000000:{:08X}", 64))));
  EXPECT_EQ(probes_.size(), 65u);
  // Card 0 was checked 65 s ago, well within the 300 s a ready verdict lasts. The extra probe
  // therefore comes from its removal when the 65th card was stored, while card 64 above is still
  // answered from the cache.
  EXPECT_TRUE(check(card(fmt::format("00000000:{:08X}", 0))));
  EXPECT_EQ(probes_.size(), 66u);

  services_.select_runtime = []() -> std::expected<InferenceRuntimeSelection, std::string> {
    return std::unexpected(std::string("AI runtime selection failed: bad state"));
  };
  // LUID 00000100 is 256 in hexadecimal, outside the 0 to 64 used above, so no verdict for this
  // card exists yet.
  EXPECT_EQ(check(card("00000000:00000100")).error(), "AI runtime selection failed: bad state");
  EXPECT_EQ(probes_.size(), 66u);
}

TEST_F(ProviderReadinessTest, OnlyThePackagesSelectionHasAGpuProviderToCheck) {
  EXPECT_EQ(map_runtime_devices(services_, cache_, card("00000000:00000100")).error(),
            "no GPU provider check is available for this runtime");
  EXPECT_TRUE(probes_.empty());
  // The evidence equals the fixture's default mapped_, index 0 included, so the device checks pass
  // and the probe runs once.
  selection_ = {.runtime_library = "/packs/p/libonnxruntime.so",
                .source = RuntimeSource::OptionalNvidiaCuda,
                .backend = ExecutionBackend::Cuda,
                .device_selection = RuntimeDeviceSelection{"00000000:00000100", 1, 0}};
  EXPECT_TRUE(map_runtime_devices(services_, cache_, card("00000000:00000100")));
  EXPECT_EQ(probes_.size(), 1u);
}

// A path that cannot be read still yields a fingerprint string, not an error.
TEST(RuntimeFileFingerprint, AnUnreadableFileIsZeroZero) {
  EXPECT_EQ(runtime_file_fingerprint("/nonexistent/DirectML.dll"), "0:0");
}

}  // namespace
}  // namespace kivo::app::provider_readiness_test
