// The choice between the base runtime and the optional GPU runtime package, its fallbacks and
// quarantine, and the process-wide selection through the optional runtime store.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/inference_runtime/active_runtime.h"
#include "app/inference/inference_runtime/runtime_preload.h"
#include "config_test_support.h"
#include "runtime_package_test_support.h"

namespace kivo::app::active_runtime_test {
namespace {

namespace fs = std::filesystem;
using S = RuntimePackageState;

// File names with their contents, used both to build the manifest and to write the package. The
// contents are plain text, since these tests verify files and never load them as libraries.
const std::vector<std::pair<std::string, std::string>> kFiles{
    {"libonnxruntime.so", "onnx runtime library"},
    {"libonnxruntime_providers_shared.so", "shared provider"},
    {"libonnxruntime_providers_cuda.so", "cuda provider"},
};
const std::string kLicense = "MIT licence text";
// The device evidence stored with a package. The first field is the adapter's LUID and the last
// one the CUDA device, so a mapping that ends in 1 no longer equals it.
const RuntimeDeviceSelection kDevice{"00000000:0000ABCD", 0, 0};

// Agrees with kDevice in both LUID and index; the revalidation cases below break one of these at a
// time.
DxgiAdapter device_card() {
  DxgiAdapter adapter;
  adapter.device_id = 0;
  adapter.name = "NVIDIA GeForce RTX 3060";
  adapter.adapter_luid = kDevice.adapter_luid;
  adapter.vendor_id = kNvidiaVendorId;
  return adapter;
}

// What the selection's device check sees: by default the card of kDevice, present and mapping to
// CUDA device 0, with no GPU configured.
struct Machine {
  std::optional<std::int32_t> configured;
  std::vector<DxgiAdapter> adapters{device_card()};
  // Returned whichever adapter is asked about, so a case can change the mapping without touching
  // the card.
  std::expected<RuntimeDeviceSelection, CudaDeviceMappingError> mapped = kDevice;
};

// Lays out a packs folder and a base library in a temporary folder. Tests install a signed
// package, write a state file, and then either verify directly, which only returns a choice, or go
// through a selector, which also saves state changes.
class ActiveRuntimeTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    // Has to come first, because the paths below are built on the base fixture's folder_.
    TempFolderTest::SetUp();
    packs_ = folder_ / "runtime-packs";
    fs::create_directories(packs_ / "nvidia-cuda");
    base_ = folder_ / "libonnxruntime.so";
    testing::write_test_file(base_, "base runtime");
  }
  // Signs the package with key_, so a manifest has to be altered before this call and not after
  // it.
  void install(RuntimeManifest manifest) {
    testing::write_runtime_package(packs_ / "nvidia-cuda", std::move(manifest), kFiles, kLicense, key_);
  }
  void install() { install(testing::runtime_manifest_for(kFiles, kLicense)); }
  // Writes the state file as an earlier run would have left it. The device can be left out for
  // states that carry no evidence.
  void set_state(S state, std::optional<RuntimeDeviceSelection> device = kDevice) {
    RuntimeSelectionState s;
    s.state = state;
    s.selected_package_version = "1.24.4-cu12";
    s.device_selection = device;
    // Only an active state records a last known good version; a pending one has not earned it yet.
    if (state == S::active) s.last_known_good_package_version = "1.24.4-cu12";
    ASSERT_TRUE(RuntimeSelectionState::save(packs_ / "runtime-state.json", s));
  }
  // With allow set to false, a pending package is not chosen even though its files and signature
  // are in order.
  std::expected<ActiveRuntimeChoice, std::string> verify(bool allow = true) {
    return verify_active_runtime(base_, packs_, allow, keys_);
  }
  // The sources read machine_ when they are called, not when they are built, so they always report
  // the fixture's current machine.
  RuntimeDeviceSources devices() {
    RuntimeDeviceSources sources;
    sources.configured_gpu_device_id = [this] { return machine_.configured; };
    sources.adapters = [this] { return machine_.adapters; };
    sources.map_device = [this](const DxgiAdapter&) { return machine_.mapped; };
    return sources;
  }
  // Joins the base library with a store over the same folder, keys and devices, so select() runs
  // the whole path including the write of the state file.
  RuntimeSelector selector() {
    return RuntimeSelector([this] { return std::expected<fs::path, std::string>(base_); },
                           optional_runtime_store(packs_, keys_, devices()));
  }

  testing::RuntimeKeyPair key_ = testing::make_runtime_key("kivo-test-signing-01");
  // Copies the trusted half of key_, which therefore has to be declared first.
  std::vector<TrustedRuntimeKey> keys_{key_.trusted};
  fs::path packs_;
  fs::path base_;
  Machine machine_;
};

TEST_F(ActiveRuntimeTest, ChoosesTheVerifiedPackage) {
  install();
  set_state(S::active);
  auto choice = verify();
  ASSERT_TRUE(choice) << choice.error();
  EXPECT_FALSE(choice->fallback_note) << *choice->fallback_note;
  EXPECT_EQ(choice->source, RuntimeSource::OptionalNvidiaCuda);
  EXPECT_EQ(choice->backend, ExecutionBackend::Cuda);
  EXPECT_EQ(choice->pitch_backend, ExecutionBackend::Cuda);
  // The package's backend is CUDA, but the embedder is given the CPU explicitly, so the backends
  // per role have to be read and not only the general one.
  EXPECT_EQ(choice->embedder_backend, ExecutionBackend::Cpu);
  EXPECT_EQ(choice->voice_model_backend, ExecutionBackend::Cuda);
  // The package's library lies under version and platform folders. Both sides are canonical paths,
  // so links in the temporary path cannot make them differ.
  EXPECT_EQ(choice->runtime_library, fs::canonical(packs_ / "nvidia-cuda" / "1.24.4-cu12" / "linux-x64" / "libonnxruntime.so"));
  EXPECT_EQ(choice->package_version, "1.24.4-cu12");
  EXPECT_EQ(choice->device_selection, kDevice);
  ASSERT_TRUE(choice->verified_package);
  // The state on disk already matches the result, so there is nothing to save.
  EXPECT_FALSE(choice->state_to_persist);
}

TEST_F(ActiveRuntimeTest, BaseRuntimeWithoutNote) {
  auto none = verify();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->runtime_library, fs::canonical(base_));
  EXPECT_EQ(none->source, RuntimeSource::BaseDirectMl);
  EXPECT_EQ(none->backend, ExecutionBackend::Cpu);
  // The base runtime sets no backend per role; the general backend, here the CPU, is the only one
  // given.
  EXPECT_FALSE(none->pitch_backend || none->embedder_backend || none->voice_model_backend);
  EXPECT_FALSE(none->fallback_note);
  // Earlier states are not looked at: no package is installed here at all.
  for (S state : {S::installed_unverified, S::provider_ready, S::model_ready}) {
    // Only installed_unverified is saved without a device. The other two carry evidence, and even
    // so they do not bring the package into use or leave a note.
    set_state(state, state == S::installed_unverified ? std::nullopt : std::optional(kDevice));
    auto choice = verify();
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->source, RuntimeSource::BaseDirectMl);
    EXPECT_FALSE(choice->fallback_note) << runtime_package_state_name(state);
  }
}

TEST_F(ActiveRuntimeTest, Fallbacks) {
  install();
  set_state(S::pending_activation);
  // The package itself is valid; it is the false argument that turns the pending state into a
  // fallback, reported as a changed device identity.
  auto not_allowed = verify(false);
  ASSERT_TRUE(not_allowed);
  EXPECT_EQ(not_allowed->fallback_note, "the optional runtime device mapping requires verification again");
  EXPECT_EQ(not_allowed->fallback_reason, RuntimeFallbackReason::DeviceIdentityChanged);

  // An active state without evidence never loads; the state file's refusal is the fallback.
  testing::write_test_file(packs_ / "runtime-state.json",
                           R"({"schemaVersion":1,"state":"active","selectedPackageVersion":"1.24.4-cu12"})");
  auto invalid = verify();
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->fallback_note, "invalid manifest: verified runtime state requires provider device evidence");
  EXPECT_EQ(invalid->fallback_reason, RuntimeFallbackReason::StateInvalid);
  // A state file that cannot be accepted is reported but not replaced, so no new state is handed
  // back.
  EXPECT_FALSE(invalid->state_to_persist);

  set_state(S::active);
  // The same package with an empty key list. An unknown key rejects the package but, unlike a hash
  // mismatch, does not quarantine it.
  auto untrusted = verify_active_runtime(base_, packs_, true, {});
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(untrusted->fallback_reason, RuntimeFallbackReason::PackageRejected);
  EXPECT_EQ(untrusted->fallback_note, "untrusted runtime signing key: kivo-test-signing-01");
  EXPECT_FALSE(untrusted->state_to_persist);
}

TEST_F(ActiveRuntimeTest, IntegrityFailureQuarantines) {
  install();
  set_state(S::active);
  // Replaces "cuda provider" with "CUDA provider". Both are 13 bytes long, so a check of the size
  // alone would pass and only the hash shows the change.
  testing::write_test_file(packs_ / "nvidia-cuda" / "1.24.4-cu12" / "linux-x64" / "libonnxruntime_providers_cuda.so",
                           "CUDA provider");
  auto choice = verify();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->source, RuntimeSource::BaseDirectMl);
  EXPECT_EQ(choice->runtime_library, fs::canonical(base_));
  EXPECT_EQ(choice->fallback_reason, RuntimeFallbackReason::PackageRejected);
  EXPECT_EQ(choice->fallback_note, "runtime file hash mismatch for libonnxruntime_providers_cuda.so");
  // The quarantine is returned as a state for the caller to save. It keeps the device and the last
  // known good version beside the failure code.
  ASSERT_TRUE(choice->state_to_persist);
  EXPECT_EQ(choice->state_to_persist->state, S::quarantined);
  EXPECT_EQ(choice->state_to_persist->failure_code, "OPTIONAL_RUNTIME_INTEGRITY_FAILED");
  EXPECT_EQ(choice->state_to_persist->device_selection, kDevice);
  EXPECT_EQ(choice->state_to_persist->last_known_good_package_version, "1.24.4-cu12");
  // Nothing was written by the check itself.
  EXPECT_EQ(RuntimeSelectionState::load(packs_ / "runtime-state.json")->state, S::active);
}

TEST_F(ActiveRuntimeTest, RangeExcludingThisVersionFallsBackWithoutQuarantine) {
  auto manifest = testing::runtime_manifest_for(kFiles, kLicense);
  // Set before the package is written, so the signature covers this range. The failure is then
  // about the version, 1.4.0 against at least 2.0.0, and not about integrity.
  manifest.app_version_range = ">=2.0.0";
  install(manifest);
  set_state(S::active);
  auto choice = verify();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->fallback_note, "app version 1.4.0 does not satisfy runtime requirement >=2.0.0");
  // The files are intact, so the state stays active on disk and no quarantine is recorded.
  EXPECT_FALSE(choice->state_to_persist);
}

TEST_F(ActiveRuntimeTest, BaseLibraryErrors) {
  // The link points to a valid base library and is still refused: the path itself has to be a real
  // file.
  fs::create_symlink(base_, folder_ / "link.so");
  fs::create_directories(folder_ / "dir.so");
  for (const char* name : {"link.so", "dir.so"}) {
    EXPECT_EQ(verify_active_runtime(folder_ / name, packs_, true, keys_).error(),
              "base ONNX Runtime is invalid: runtime must be a real file, not a link or reparse point");
  }
  // Trouble with the base library is an error and not a fallback note, because there is no further
  // runtime to fall back to.
  EXPECT_EQ(verify_active_runtime(folder_ / "missing.so", packs_, true, keys_).error(),
            "base ONNX Runtime is invalid: No such file or directory (0x00000002)");
}

TEST_F(ActiveRuntimeTest, SelectorPersistsTheQuarantine) {
  install();
  set_state(S::active);
  // Again a change of letter case at equal length, this time in the main library, so the hash is
  // what fails.
  testing::write_test_file(packs_ / "nvidia-cuda" / "1.24.4-cu12" / "linux-x64" / "libonnxruntime.so", "ONNX runtime library");
  RuntimeSelector chosen = selector();
  auto selection = chosen.select();
  ASSERT_TRUE(selection) << selection.error();
  EXPECT_EQ((*selection)->source, RuntimeSource::BaseDirectMl);
  // The selection still succeeds on the base runtime. The reason for leaving the package travels
  // beside it as a code and a detail text.
  ASSERT_TRUE((*selection)->rejection);
  EXPECT_EQ((*selection)->rejection->code, "PackageRejected");
  EXPECT_EQ((*selection)->rejection->detail, "runtime file hash mismatch for libonnxruntime.so");
  // Loaded back from disk: select() writes the quarantine that verification alone merely returns.
  auto saved = RuntimeSelectionState::load(packs_ / "runtime-state.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state, S::quarantined);
  EXPECT_EQ(saved->failure_code, "OPTIONAL_RUNTIME_INTEGRITY_FAILED");
}

TEST_F(ActiveRuntimeTest, SelectorUsesThePackage) {
  install();
  set_state(S::active);
  RuntimeSelector chosen = selector();
  auto selection = chosen.select();
  ASSERT_TRUE(selection) << selection.error();
  EXPECT_EQ((*selection)->source, RuntimeSource::OptionalNvidiaCuda);
  EXPECT_EQ((*selection)->backend, ExecutionBackend::Cuda);
  // The content encoder stays on the CPU beside the pitch tracker and the voice on CUDA.
  EXPECT_EQ((*selection)->pitch_backend, ExecutionBackend::Cuda);
  EXPECT_EQ((*selection)->embedder_backend, ExecutionBackend::Cpu);
  EXPECT_EQ((*selection)->voice_model_backend, ExecutionBackend::Cuda);
  EXPECT_EQ((*selection)->package_version, "1.24.4-cu12");
  // Comes from the stored device evidence, whose CUDA device is 0.
  EXPECT_EQ((*selection)->cuda_device_id, 0);
  EXPECT_FALSE((*selection)->rejection);

  // If the package folder could not be resolved, the selection fails with that text, although a
  // valid base library is at hand.
  RuntimeSelector unresolved([this] { return std::expected<fs::path, std::string>(base_); },
                             optional_runtime_store(
                                 std::unexpected(std::string("Failed to resolve runtime package directory: x")), keys_,
                                 devices()));
  EXPECT_EQ(unresolved.select().error(), "Failed to resolve runtime package directory: x");
}

// The package's device evidence is checked against the machine before the selection uses it;
// evidence that no longer holds sends the package back to installed_unverified on disk.
TEST_F(ActiveRuntimeTest, SelectorRevalidatesTheDeviceEvidence) {
  struct Case {
    std::string name;
    std::function<void(Machine&)> change;
    // True when the package must stay selected and its state unchanged; false when the evidence
    // has to be dropped.
    bool kept;
  };
  // Each change breaks one link between card and evidence. A configured GPU of 0 equals the card's
  // index and passes, while 1 names another card and fails; leaving the GPU unset passes as well.
  const Case cases[] = {
      {"the card still maps", [](Machine&) {}, true},
      {"the configured gpu is this card", [](Machine& m) { m.configured = 0; }, true},
      {"another gpu is configured", [](Machine& m) { m.configured = 1; }, false},
      {"no card", [](Machine& m) { m.adapters.clear(); }, false},
      {"the card is virtual", [](Machine& m) { m.adapters[0].is_virtual = true; }, false},
      {"the card has another index", [](Machine& m) { m.adapters[0].device_id = 1; }, false},
      {"another luid", [](Machine& m) { m.adapters[0].adapter_luid = "00000000:00000100"; }, false},
      {"another cuda device", [](Machine& m) { m.mapped = RuntimeDeviceSelection{kDevice.adapter_luid, 0, 1}; }, false},
      {"the driver is missing",
       [](Machine& m) { m.mapped = std::unexpected(CudaDeviceMappingError::kDriverUnavailable); }, false},
  };
  // One installation serves all cases, since they alter only the machine and the state file and
  // never the package's files.
  install();
  for (const Case& c : cases) {
    for (S state : {S::pending_activation, S::active}) {
      SCOPED_TRACE(c.name + (state == S::active ? " (active)" : " (pending)"));
      // A fresh machine for each run, so one case's change does not leak into the next.
      machine_ = Machine{};
      c.change(machine_);
      // Written again each time, because a failed case leaves installed_unverified behind, and
      // from that state the package would not be considered at all.
      set_state(state);
      RuntimeSelector chosen = selector();
      auto selection = chosen.select();
      ASSERT_TRUE(selection) << selection.error();
      EXPECT_EQ((*selection)->source, c.kept ? RuntimeSource::OptionalNvidiaCuda : RuntimeSource::BaseDirectMl);
      auto saved = RuntimeSelectionState::load(packs_ / "runtime-state.json");
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->state, c.kept ? state : S::installed_unverified);
      EXPECT_EQ(saved->device_selection.has_value(), c.kept);
      // Only the device evidence is dropped. The chosen version stays recorded, so the package is
      // still known as installed.
      EXPECT_EQ(saved->selected_package_version, "1.24.4-cu12");
    }
  }
}

TEST_F(ActiveRuntimeTest, WorkerVerificationOfThisBuild) {
  // This build trusts no key: the worker's verification keeps the base runtime and refuses the
  // package's contents when asked to check them.
  install();
  set_state(S::active);
  // Uses the build's own key list and not the fixture's keys_, so the signature that passes in the
  // other tests is unknown here.
  const RuntimeVerification verification = default_runtime_verification();
  auto selection = verification.verify_active_runtime(base_, packs_, true);
  ASSERT_TRUE(selection) << selection.error();
  EXPECT_FALSE(selection->uses_optional_runtime);
  EXPECT_EQ(selection->runtime_library, fs::canonical(base_));
  const std::vector<std::string> names{"libonnxruntime.so"};
  // The two checks differ in how they refuse: choosing a runtime quietly keeps the base library,
  // while checking the package's contents returns the error itself.
  EXPECT_EQ(verification.verify_runtime_package_contents(packs_ / "nvidia-cuda" / "1.24.4-cu12" / "linux-x64", names).error(),
            "untrusted runtime signing key: kivo-test-signing-01");
}

}  // namespace
}  // namespace kivo::app::active_runtime_test
