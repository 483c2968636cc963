// Keeping the optional runtime: the scheduled removal, the retry of a quarantined package, the
// recording of an installed package and the purges of left-overs, and the start-up pass that
// repairs what an interrupted operation left behind.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/gpu_runtime/runtime_setup/runtime_install.h"
#include "app/gpu_runtime/runtime_setup/startup_runtime_maintenance.h"
#include "app/inference/runtime_package/runtime_activation_marker.h"
#include "app/tests/config_test_support.h"
#include "app/tests/runtime_archive_test_support.h"
#include "kivo-base/log.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app::runtime_maintenance_test {
namespace {

namespace fs = std::filesystem;
using Code = RuntimeMaintenanceCode;

const std::string kVersion = "1.24.4-cu12-cudnn9.1";
const std::string kUuid = "3f2b8c1e-9d4a-4e6f-b1c2-0a9e8d7c6b5a";
// The contents are short strings, not real libraries, so these tests exercise file checks and
// state changes without loading anything. The tests find the written files under the `linux-x64`
// folder of the version folder.
const std::vector<std::pair<std::string, std::string>> kFiles{
    {"libonnxruntime.so", "onnx runtime library"},
    {"libonnxruntime_providers_shared.so", "shared provider"},
    {"libonnxruntime_providers_cuda.so", "cuda provider"},
};
const std::string kLicense = "MIT licence text";

MaintenanceFailure failure(bool retryable, Code code) { return {retryable, code}; }

// Each test gets a fresh fixture, and with it its own coordinators, signing key and paths. Within
// one test the scoped blocks share all of these, so a block must give back what it takes (the user
// count, the running operation, an altered file) before the next one starts.
class RuntimeKeepingTest : public testing::TempFolderTest {
 protected:
  // The paths are built from `folder_`, so the base set-up has to run first. The two folders are
  // not created here, because some tests begin by checking what happens when `runtime-packs` does
  // not exist.
  void SetUp() override {
    TempFolderTest::SetUp();
    packs_ = folder_ / "runtime-packs";
    nvidia_ = packs_ / "nvidia-cuda";
  }
  fs::path state_path() const { return packs_ / "runtime-state.json"; }
  // Fills in the optional fields that go with the given state, so a test need not assemble a
  // consistent record by hand. For example, `verifying` with "1.25.0-cu12" gets just that version,
  // `quarantined` also gets a failure code, and `absent` gets neither version nor code.
  RuntimeSelectionState state_of(RuntimePackageState state, std::string version = kVersion) {
    RuntimeSelectionState record;
    record.state = state;
    if (state != RuntimePackageState::absent) record.selected_package_version = version;
    if (state == RuntimePackageState::quarantined) record.failure_code = "SOMETHING_FAILED";
    // These four states carry a chosen device; the others are left without one.
    if (state == RuntimePackageState::active || state == RuntimePackageState::pending_activation ||
        state == RuntimePackageState::provider_ready || state == RuntimePackageState::model_ready) {
      record.device_selection = RuntimeDeviceSelection{"00000000:0000ABCD", 0, 0};
    }
    return record;
  }
  // The assertion is fatal for this helper alone: a failed save records a failure and returns
  // here, but the calling test goes on.
  void write_state(const RuntimeSelectionState& record) {
    fs::create_directories(packs_);
    ASSERT_TRUE(RuntimeSelectionState::save(state_path(), record));
  }
  // Loads from disk on each call, so a check sees what an operation actually saved and not an
  // object it returned.
  RuntimeSelectionState read_state() { return RuntimeSelectionState::load(state_path()).value(); }
  // Writes a package signed with `key_`, whose trusted half is in `keys_`, so it verifies as long
  // as a test does not alter it. The default range admits the "1.4.0" that the start-up tests pass
  // in. Returns the version folder below `nvidia_`.
  fs::path install_package(const std::string& version = kVersion, const std::string& range = ">=1.2.0 <2.0.0") {
    fs::create_directories(nvidia_);
    RuntimeManifest manifest = testing::runtime_manifest_for(kFiles, kLicense, version);
    manifest.app_version_range = range;
    return testing::write_runtime_package(nvidia_, manifest, kFiles, kLicense, key_);
  }

  testing::RuntimeKeyPair key_ = testing::make_runtime_key("kivo-test-signing-01");
  // Initialised from `key_`, so it must stay declared after it: members are initialised in
  // declaration order.
  std::vector<TrustedRuntimeKey> keys_{key_.trusted};
  RuntimeDistributionCoordinator coordinator_;
  RuntimeMutationCoordinator mutation_;
  fs::path packs_, nvidia_;
};

TEST_F(RuntimeKeepingTest, RemovalIsScheduledForTheNextStart) {
  {
    SCOPED_TRACE("no folder, then no state file");
    EXPECT_EQ(remove_optional_runtime(coordinator_, mutation_, packs_)->json(),
              R"({"state":"absent","packageVersion":null,"restartRequired":false})");
    fs::create_directories(packs_);
    EXPECT_EQ(remove_optional_runtime(coordinator_, mutation_, packs_)->json(),
              R"({"state":"absent","packageVersion":null,"restartRequired":false})");
    // Asking to remove a runtime that was not there answers "absent" without creating a state file
    // as a side effect.
    EXPECT_FALSE(fs::exists(state_path()));
  }
  {
    SCOPED_TRACE("a voice uses the active runtime");
    write_state(state_of(RuntimePackageState::active));
    // The raw bytes are kept so that the later comparison also catches a rewrite of the file with
    // equal values.
    const std::string before = testing::read_bytes(state_path());
    // The guard returned by `hold` is a temporary that ends with this statement, so the lock is
    // not still held by the test when the removal below runs.
    hold(mutation_.inner)->users = 1;
    EXPECT_EQ(remove_optional_runtime(coordinator_, mutation_, packs_).error(), failure(true, Code::AlreadyRunning));
    hold(mutation_.inner)->users = 0;
    EXPECT_EQ(testing::read_bytes(state_path()), before);
    // The refused call must not leave its own operation registered, or later calls would be turned
    // away as already running.
    EXPECT_FALSE(runtime_operation_snapshot(coordinator_));
  }
  {
    SCOPED_TRACE("an installation in progress");
    write_state(state_of(RuntimePackageState::downloading));
    // While this operation is registered the removal is refused as retryable. Once `finish` has
    // run, the same `downloading` record on disk gives a different answer: the state itself does
    // not allow a removal, and repeating the call would not help.
    auto install = begin_runtime_operation(coordinator_, &mutation_, kVersion, RuntimeOperation::distribution,
                                           RuntimeStage::downloading_archive);
    EXPECT_EQ(remove_optional_runtime(coordinator_, mutation_, packs_).error(), failure(true, Code::AlreadyRunning));
    install->finish();
    EXPECT_EQ(remove_optional_runtime(coordinator_, mutation_, packs_).error(), failure(false, Code::InvalidState));
  }
  {
    SCOPED_TRACE("a quarantined package, twice");
    RuntimeSelectionState quarantined = state_of(RuntimePackageState::quarantined);
    quarantined.last_known_good_package_version = "1.20.0-cu12";
    write_state(quarantined);
    // The first round starts from `quarantined`, the second from the `pending_removal` record that
    // the first one saved. Both must give the same answer, so a repeated request is harmless.
    for (int round = 0; round < 2; ++round) {
      auto removed = remove_optional_runtime(coordinator_, mutation_, packs_);
      ASSERT_TRUE(removed);
      EXPECT_EQ(removed->json(), R"({"state":"pending_removal","packageVersion":")" + kVersion + R"(","restartRequired":true})");
      const RuntimeSelectionState saved = read_state();
      EXPECT_EQ(saved.state, RuntimePackageState::pending_removal);
      // Scheduling keeps the version to delete but drops the failure code, the last good version
      // and the device, so nothing from the quarantined record is carried along.
      EXPECT_FALSE(saved.failure_code || saved.last_known_good_package_version || saved.device_selection);
    }
    EXPECT_FALSE(hold(mutation_.inner)->changing);
  }
  {
    SCOPED_TRACE("a state file that fails its checks");
    fs::create_directories(packs_);
    // Valid JSON without the remaining fields. Such a file is refused as an invalid state, unlike
    // a missing file, which counts as "absent".
    testing::write_bytes(state_path(), "{\"schemaVersion\":1}");
    EXPECT_EQ(remove_optional_runtime(coordinator_, mutation_, packs_).error(), failure(false, Code::InvalidState));
  }
  EXPECT_EQ(maintenance_failure_json(failure(true, Code::StateCommitFailed)),
            R"({"code":"STATE_COMMIT_FAILED","retryable":true})");
}

TEST_F(RuntimeKeepingTest, RetryReturnsAnIntactQuarantinedPackage) {
  const fs::path version_dir = install_package();
  {
    SCOPED_TRACE("nothing to retry");
    // The package on disk is intact here, so the refusal comes from the recorded state alone.
    write_state(state_of(RuntimePackageState::installed_unverified));
    EXPECT_EQ(retry_optional_runtime(coordinator_, mutation_, packs_, keys_).error(), failure(false, Code::InvalidState));
  }
  write_state(state_of(RuntimePackageState::quarantined));
  {
    SCOPED_TRACE("a voice uses the runtime");
    hold(mutation_.inner)->users = 1;
    EXPECT_EQ(retry_optional_runtime(coordinator_, mutation_, packs_, keys_).error(), failure(true, Code::AlreadyRunning));
    hold(mutation_.inner)->users = 0;
    EXPECT_FALSE(runtime_operation_snapshot(coordinator_));
  }
  {
    SCOPED_TRACE("an altered file");
    const std::string original = testing::read_bytes(version_dir / "linux-x64" / "libonnxruntime.so");
    // The replacement has the same 20 bytes in length and differs just in the case of four
    // letters, so a comparison of file sizes would miss it; the content has to be checked.
    testing::write_bytes(version_dir / "linux-x64" / "libonnxruntime.so", "ONNX runtime library");
    EXPECT_EQ(retry_optional_runtime(coordinator_, mutation_, packs_, keys_).error(),
              failure(false, Code::PackageVerificationFailed));
    EXPECT_EQ(read_state().state, RuntimePackageState::quarantined);
    // Puts the original bytes back, since the successful retry below uses the same package.
    testing::write_bytes(version_dir / "linux-x64" / "libonnxruntime.so", original);
  }
  {
    SCOPED_TRACE("intact");
    // A retry does not make the runtime active again. It clears the failure code and returns the
    // package to `installed_unverified`, from where it has to be prepared anew.
    auto retried = retry_optional_runtime(coordinator_, mutation_, packs_, keys_);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->json(),
              R"({"state":"installed_unverified","packageVersion":")" + kVersion + R"(","preparationRequired":true})");
    EXPECT_EQ(read_state().state, RuntimePackageState::installed_unverified);
    EXPECT_FALSE(read_state().failure_code);
    EXPECT_FALSE(hold(mutation_.inner)->changing);
    EXPECT_FALSE(runtime_operation_snapshot(coordinator_));
  }
  {
    SCOPED_TRACE("a range that excludes this version");
    // The old package is deleted first so that the same version can be written with another range.
    // Files and signature are in order this time, which leaves the range as the reason for the
    // refusal.
    fs::remove_all(nvidia_);
    install_package(kVersion, ">=2.0.0");
    write_state(state_of(RuntimePackageState::quarantined));
    EXPECT_EQ(retry_optional_runtime(coordinator_, mutation_, packs_, keys_).error(),
              failure(false, Code::PackageVerificationFailed));
  }
}

TEST_F(RuntimeKeepingTest, RecordingAndPurges) {
  const fs::path version_dir = install_package();
  auto manifest = load_installed_manifest_file(version_dir, keys_);
  ASSERT_TRUE(manifest);
  // The paths are canonical, and the description stays valid for the cases below because they
  // change the state record and not the package, up to the point where the folder is moved.
  const InstalledRuntimeArchive installed{*manifest, fs::canonical(version_dir), fs::canonical(version_dir) / "linux-x64"};
  // Each case breaks one condition: the first has the right version in the wrong state, the second
  // the right state with version 1.25.0-cu12 against the installed 1.24.4-cu12-cudnn9.1.
  const struct {
    const char* name;
    RuntimeSelectionState state;
    std::string expected;
  } refusals[] = {
      {"downloading", state_of(RuntimePackageState::downloading),
       "invalid manifest: installed runtime package can only be recorded from verifying"},
      {"another version", state_of(RuntimePackageState::verifying, "1.25.0-cu12"),
       "invalid manifest: runtime state and installed package versions differ"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    write_state(c.state);
    EXPECT_EQ(reconcile_runtime_state_with_installed_package(state_path(), installed).error().text(), c.expected);
    // A refused recording leaves the saved record as it was.
    EXPECT_EQ(read_state(), c.state);
  }
  write_state(state_of(RuntimePackageState::verifying));
  auto recorded = reconcile_runtime_state_with_installed_package(state_path(), installed);
  ASSERT_TRUE(recorded) << recorded.error().text();
  EXPECT_EQ(read_state().state, RuntimePackageState::installed_unverified);
  {
    SCOPED_TRACE("a version folder straight in runtime-packs");
    // The folder is moved one level up, out of `nvidia-cuda`. The state is set back to `verifying`
    // with the matching version, so the location is what gets refused.
    const fs::path stray = packs_ / kVersion;
    fs::rename(version_dir, stray);
    write_state(state_of(RuntimePackageState::verifying));
    InstalledRuntimeArchive elsewhere = installed;
    elsewhere.version_dir = stray;
    EXPECT_EQ(reconcile_runtime_state_with_installed_package(state_path(), elsewhere).error().text(),
              "invalid manifest: installed runtime package directory escapes its verified parent directory");
  }

  // With no left-overs present the purges succeed with a count of zero; finding nothing is not an
  // error.
  EXPECT_EQ(purge_archived_runtime_states(packs_).value(), 0u);
  EXPECT_EQ(purge_runtime_removal_staging(nvidia_).value(), 0u);
  EXPECT_EQ(purge_runtime_install_staging(nvidia_).value(), 0u);
  EXPECT_EQ(purge_runtime_download_archives(packs_).value(), 0u);

  // Of these four files, two have names the purges accept. The archive without a UUID and the
  // download ending in `.zip` must survive, which shows that a matching prefix is not enough for
  // deletion.
  testing::write_bytes(packs_ / (".runtime-state-invalid-" + kUuid + ".json"), "x");
  testing::write_bytes(packs_ / ".runtime-state-invalid-not-a-uuid.json", "x");
  testing::write_bytes(packs_ / (".runtime-download-" + kUuid + ".part"), "x");
  testing::write_bytes(packs_ / (".runtime-download-" + kUuid + ".zip"), "x");
  EXPECT_EQ(purge_archived_runtime_states(packs_).value(), 1u);
  EXPECT_TRUE(fs::exists(packs_ / ".runtime-state-invalid-not-a-uuid.json"));
  EXPECT_EQ(purge_runtime_download_archives(packs_).value(), 1u);
  EXPECT_TRUE(fs::exists(packs_ / (".runtime-download-" + kUuid + ".zip")));
  // The purge above has already deleted this file, so removing an archive that is gone counts as
  // success.
  EXPECT_TRUE(remove_runtime_download_archive(packs_, packs_ / (".runtime-download-" + kUuid + ".part")));

  // The name matches an archived state, but it is a folder where a file is expected. The purge
  // reports an unsafe layout instead of deleting it.
  fs::create_directory(packs_ / (".runtime-state-invalid-" + kUuid + ".json"));
  EXPECT_EQ(purge_archived_runtime_states(packs_).error(), failure(false, Code::UnsafePackageLayout));
  const fs::path removal = nvidia_ / (".remove-" + kUuid);
  // An unknown file inside a removal folder stops the purge, and the file is still there
  // afterwards.
  testing::write_test_file(removal / "unexpected.txt", "x");
  EXPECT_EQ(purge_runtime_removal_staging(nvidia_).error(), failure(false, Code::UnsafePackageLayout));
  EXPECT_TRUE(fs::exists(removal / "unexpected.txt"));
}

class StartupRuntimeMaintenanceTest : public RuntimeKeepingTest {
 protected:
  // Runs the pass and returns its log lines ("level|text").
  std::vector<std::string> run() {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%l|%v");
    // The log sinks are shared by the process, so the capturing sink is installed just for the
    // pass and taken out again afterwards. The local pointer keeps it alive until its lines have
    // been read.
    base::set_log_sinks({sink});
    run_startup_runtime_maintenance(packs_, keys_, "1.4.0");
    base::set_log_sinks({});
    return sink->last_formatted();
  }
  // Compares whole lines, level included. The newline is added because spdlog's formatter ends
  // each formatted message with one.
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line + "\n") != lines.end();
  }
  void write_marker(const std::string& version) {
    RuntimeActivationAttemptRecord record;
    record.nonce = kUuid;
    record.package_version = version;
    record.app_version = "1.4.0";
    record.process_id = 1;
    ASSERT_TRUE(write_runtime_activation_marker(packs_ / "runtime-activation-attempt.json", record));
  }
};

TEST_F(StartupRuntimeMaintenanceTest, UnreadableStateFiles) {
  EXPECT_TRUE(run().empty()) << "no runtime-packs folder: nothing to do or say";
  fs::create_directories(packs_);
  {
    SCOPED_TRACE("oversized");
    // One byte more than 64 KiB. The file is reported and left in place at its full size.
    testing::write_bytes(state_path(), std::string(65537, ' '));
    const auto lines = run();
    EXPECT_TRUE(has(lines, "warning|Preserved oversized optional runtime state (65537 bytes); package mutation is disabled"));
    EXPECT_EQ(fs::file_size(state_path()), 65537u);
  }
  {
    SCOPED_TRACE("a future schema");
    // The state name is unknown as well, yet the file is reported as coming from a future schema
    // and not as malformed, so it stays in place byte for byte instead of being archived.
    testing::write_bytes(state_path(), R"({"schemaVersion": 7, "state": "teleported"})");
    EXPECT_TRUE(has(run(), "warning|Preserved optional runtime state from future schema 7; package mutation is disabled"));
    EXPECT_EQ(testing::read_bytes(state_path()), R"({"schemaVersion": 7, "state": "teleported"})");
  }
  {
    SCOPED_TRACE("not JSON: set aside, an older archive first deleted");
    const fs::path older = packs_ / (".runtime-state-invalid-" + kUuid + ".json");
    testing::write_bytes(older, "old");
    testing::write_bytes(state_path(), "garbage");
    const auto lines = run();
    EXPECT_FALSE(fs::exists(older));
    // The new archive's name is not known in advance, so it is looked up by prefix. Exactly one
    // may remain: the old one is deleted, and the unreadable content is kept under the new name
    // while a default record takes its place.
    std::vector<fs::path> archives;
    for (const auto& entry : fs::directory_iterator(packs_)) {
      if (entry.path().filename().string().starts_with(".runtime-state-invalid-")) archives.push_back(entry.path());
    }
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(testing::read_bytes(archives[0]), "garbage");
    EXPECT_EQ(read_state(), RuntimeSelectionState{});
    EXPECT_TRUE(has(lines, "warning|Archived malformed optional runtime state as " + archives[0].filename().string() +
                               "; package recovery is deferred until next startup"));
  }
}

TEST_F(StartupRuntimeMaintenanceTest, InterruptedActivationsAndInstallations) {
  install_package();
  {
    SCOPED_TRACE("a crashed activation");
    // A marker for the same version beside a `pending_activation` record means that the activation
    // started and did not finish. The package is quarantined, and the marker is removed so that
    // the next start does not report the crash again.
    write_state(state_of(RuntimePackageState::pending_activation));
    write_marker(kVersion);
    const auto lines = run();
    EXPECT_EQ(read_state().state, RuntimePackageState::quarantined);
    EXPECT_EQ(read_state().failure_code, "OPTIONAL_RUNTIME_ACTIVATION_CRASHED");
    EXPECT_FALSE(fs::exists(packs_ / "runtime-activation-attempt.json"));
    EXPECT_TRUE(has(lines, "warning|Recovered interrupted optional runtime activation: package=" + kVersion +
                               " quarantined=true marker_removed=true"));
  }
  {
    SCOPED_TRACE("a marker left beside an active runtime");
    // The same marker beside an `active` record is read differently: the activation had completed
    // and just the marker was left, so the state stays unchanged.
    write_state(state_of(RuntimePackageState::active));
    write_marker(kVersion);
    const auto lines = run();
    EXPECT_EQ(read_state().state, RuntimePackageState::active);
    EXPECT_FALSE(fs::exists(packs_ / "runtime-activation-attempt.json"));
    EXPECT_TRUE(has(lines, "warning|Cleaned completed optional runtime activation marker: package=" + kVersion +
                               " marker_removed=true"));
  }
  {
    SCOPED_TRACE("a verification that finished on disk");
    // The record still says `verifying`, but the complete package is on disk and passes its
    // checks. The pass finishes the step, and the left-over download is deleted and counted.
    write_state(state_of(RuntimePackageState::verifying));
    testing::write_bytes(packs_ / (".runtime-download-" + kUuid + ".part"), "x");
    const auto lines = run();
    EXPECT_EQ(read_state().state, RuntimePackageState::installed_unverified);
    EXPECT_TRUE(has(lines, "info|Recovered completed optional runtime installation: package=" + kVersion +
                               " removed_downloads=1"));
  }
  {
    SCOPED_TRACE("a verification whose files do not match");
    write_state(state_of(RuntimePackageState::verifying));
    // Again a change that keeps the length. The package can no longer be adopted, so the same
    // `verifying` record ends in quarantine instead of `installed_unverified`.
    testing::write_bytes(nvidia_ / kVersion / "linux-x64" / "libonnxruntime.so", "ONNX runtime library");
    const auto lines = run();
    EXPECT_EQ(read_state().state, RuntimePackageState::quarantined);
    EXPECT_EQ(read_state().failure_code, "OPTIONAL_RUNTIME_INSTALL_RECOVERY_REJECTED");
  }
  {
    SCOPED_TRACE("a download cut short");
    // A partial download is not resumed: its file is deleted and the record goes back to `absent`.
    write_state(state_of(RuntimePackageState::downloading));
    testing::write_bytes(packs_ / (".runtime-download-" + kUuid + ".part"), "x");
    EXPECT_TRUE(has(run(), "warning|Recovered interrupted optional runtime download: removed_downloads=1"));
    EXPECT_EQ(read_state().state, RuntimePackageState::absent);
  }
}

TEST_F(StartupRuntimeMaintenanceTest, RemovalsAndOrphans) {
  install_package();
  // Properly signed but not named by the state record, which makes it an orphan that the pass may
  // delete. The two folders below carry no such proof.
  install_package("1.23.0-cu12");
  fs::create_directories(nvidia_ / (".install-" + kUuid) / "linux-x64");
  fs::create_directories(nvidia_ / "not a version");
  {
    SCOPED_TRACE("orphans: a verified version nobody selects goes, the rest stays");
    write_state(state_of(RuntimePackageState::installed_unverified));
    const auto lines = run();
    EXPECT_FALSE(fs::exists(nvidia_ / "1.23.0-cu12"));
    EXPECT_TRUE(fs::exists(nvidia_ / kVersion));
    EXPECT_TRUE(fs::exists(nvidia_ / (".install-" + kUuid)));
    EXPECT_TRUE(has(lines, "info|Removed verified orphan optional runtime packages: 1.23.0-cu12"));
    EXPECT_TRUE(has(lines, "info|Preserved 1 unverified optional runtime storage entries"));
  }
  {
    SCOPED_TRACE("a scheduled removal");
    // This is the record that `remove_optional_runtime` saves. The deletion itself happens here,
    // at the next start, and the record then becomes `absent`. The count is 1 because the other
    // version was already removed as an orphan.
    write_state(state_of(RuntimePackageState::pending_removal));
    const auto lines = run();
    EXPECT_FALSE(fs::exists(nvidia_ / kVersion));
    EXPECT_EQ(read_state().state, RuntimePackageState::absent);
    EXPECT_TRUE(has(lines, "info|Completed optional runtime removal: package=" + kVersion + " removed_directories=1"));
  }
}

}  // namespace
}  // namespace kivo::app::runtime_maintenance_test
