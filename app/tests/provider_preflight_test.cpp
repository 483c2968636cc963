// The provider check's documents, its reading of the child's report with a shell script standing
// in for the child, the confirmation against the state file and the package, and the quarantine.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/gpu_runtime/runtime_preflight/preflight_child.h"
#include "app/gpu_runtime/runtime_preflight/provider_preflight.h"
#include "config_test_support.h"
#include "kivo-base/uuid.h"
#include "runtime_preflight_test_support.h"

namespace kivo::app::provider_preflight_test {
namespace {

namespace fs = std::filesystem;
using Kind = ProviderPreflightFailure::Kind;

// The fields follow the declared order of the aggregate. The two device ids differ, 0 and 1, so
// that mixing them up shows in a test. The hash is 64 filler characters, the length of a SHA-256
// in hex; the fixture replaces it, the nonce and the version to match a real package.
RuntimeProviderPreflightRequest sample_request() {
  return {1, "0f8fad5b-d9cb-469f-a165-70867728950e", "1.24.4-cu12", std::string(64, 'a'),
          RuntimeDeviceSelection{"00000000:00000100", 0, 1}};
}

// Builds a report that passes: it echoes the request's identity and has cpu on device 0 followed
// by cuda on device 1. That 1 is written out, so it fits requests whose CUDA device id is 1, as in
// sample_request.
RuntimeProviderPreflightReport report_for(const RuntimeProviderPreflightRequest& request) {
  return {1, request.nonce, request.package_version, request.manifest_sha256, request.device_selection,
          "provider_ready", {{"cpu", 0, true}, {"cuda", 1, true}}, std::nullopt};
}

TEST(ProviderPreflightDocuments, RequestAndReportAreCompactInDeclaredOrderAndReadBack) {
  const auto request = sample_request();
  // Comparing the whole text pins the key order and the absence of white space, which comparing
  // parsed values would not notice.
  EXPECT_EQ(write_provider_preflight_request(request),
            "{\"schemaVersion\":1,\"nonce\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"packageVersion\":\"1.24.4-cu12\","
            "\"manifestSha256\":\"" + std::string(64, 'a') +
                "\",\"deviceSelection\":{\"adapterLuid\":\"00000000:00000100\",\"directmlDeviceId\":0,\"cudaDeviceId\":1}}");
  EXPECT_EQ(read_provider_preflight_request(write_provider_preflight_request(request)), request);
  const auto report = report_for(request);
  const std::string text = write_provider_preflight_report(report);
  // The empty failure code is written as an explicit null and not left out, although the reader
  // accepts both forms.
  EXPECT_TRUE(text.ends_with(",\"status\":\"provider_ready\",\"checks\":[{\"provider\":\"cpu\",\"deviceId\":0,\"ready\":true},"
                             "{\"provider\":\"cuda\",\"deviceId\":1,\"ready\":true}],\"failureCode\":null}"))
      << text;
  EXPECT_EQ(read_provider_preflight_report(text), report);
}

TEST(ProviderPreflightDocuments, ReportsAreReadStrictly) {
  const std::string good = write_provider_preflight_report(report_for(sample_request()));
  // With the closing brace gone, a case can append another key or cut back to an earlier one and
  // then close the object again.
  const std::string body = good.substr(0, good.size() - 1);  // without the closing brace
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // The replacements hit the first check, the cpu one, and their lengths are those of the text
  // searched for: 13 characters for "ready":true} and 12 for "deviceId":0. The latter does not
  // match inside "directmlDeviceId", which has no quote before its capital D. The last "null" in
  // the text is the failure code's value.
  const Case cases[] = {
      {"as written", good, true},
      {"trailing line feed", good + "\n", true},
      {"failureCode absent", body.substr(0, body.rfind(",\"failureCode\"")) + "}", true},
      {"extra key", body + ",\"extra\":1}", false},
      {"repeated key", body + ",\"status\":\"rejected\"}", false},
      {"missing checks", std::string("{\"schemaVersion\":1}"), false},
      {"trailing text", good + "x", false},
      {"unknown failure code", body.substr(0, body.rfind("null")) + "\"OTHER\"}", false},
      {"check with extra key",
       std::string(good).replace(good.find("\"ready\":true}"), 13, "\"ready\":true,\"x\":0}"), false},
      {"device id as string", std::string(good).replace(good.find("\"deviceId\":0"), 12, "\"deviceId\":\"0\""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_provider_preflight_report(c.text).has_value(), c.readable);
  }
}

// A failure either has a machine code or none. Time-outs, cancelling, setup problems and a changed
// state give no code, while a crash, an invalid report and a rejected package do.
TEST(ProviderPreflightFailures, MachineCodesFollowTheFailure) {
  struct Case {
    ProviderPreflightFailure failure;
    std::optional<std::string_view> code;
  };
  // Report codes mostly just gain a prefix, but ORT_INITIALIZATION_FAILED is also shortened to
  // ORT_INIT_FAILED. PACKAGE_REJECTED from the child and Kind::PackageRejected, found without its
  // report, end in the same code.
  const Case cases[] = {
      {{Kind::ReportCode, "PACKAGE_REJECTED"}, "OPTIONAL_RUNTIME_PACKAGE_REJECTED"},
      {{Kind::ReportCode, "SECURE_LOAD_FAILED"}, "OPTIONAL_RUNTIME_SECURE_LOAD_FAILED"},
      {{Kind::ReportCode, "ORT_INITIALIZATION_FAILED"}, "OPTIONAL_RUNTIME_ORT_INIT_FAILED"},
      {{Kind::ReportCode, "CPU_PROVIDER_REJECTED"}, "OPTIONAL_RUNTIME_CPU_PROVIDER_REJECTED"},
      {{Kind::ReportCode, "CUDA_PROVIDER_REJECTED"}, "OPTIONAL_RUNTIME_CUDA_PROVIDER_REJECTED"},
      {{Kind::Crashed, ""}, "OPTIONAL_RUNTIME_PREFLIGHT_CRASHED"},
      {{Kind::InvalidReport, ""}, "OPTIONAL_RUNTIME_PREFLIGHT_INVALID_REPORT"},
      {{Kind::PackageRejected, ""}, "OPTIONAL_RUNTIME_PACKAGE_REJECTED"},
      {{Kind::DeviceSelectionInvalid, ""}, std::nullopt},
      {{Kind::PathInvalid, ""}, std::nullopt},
      {{Kind::StateUnreadable, ""}, std::nullopt},
      {{Kind::WrongState, ""}, std::nullopt},
      {{Kind::RunDirectoryNotCreated, ""}, std::nullopt},
      {{Kind::Cancelled, ""}, std::nullopt},
      {{Kind::SetupFailure, ""}, std::nullopt},
      {{Kind::TimedOut, ""}, std::nullopt},
      {{Kind::StateChanged, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failure.kind));
    EXPECT_EQ(ProviderPreflightFailure::code(c.failure), c.code);
  }
}

// Installs a test package and builds a request that matches it. A test writes a script with
// child(), passes it to run() and then looks at both the result and the state file through
// saved_state().
class ProviderPreflightTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    package_ = testing::install_test_runtime_package(folder_, false);
    root_ = fs::canonical(package_.packs);
    // The sample's nonce, version and hash are placeholders; they are replaced so that the request
    // describes the installed package. The devices stay as in the sample.
    request_ = sample_request();
    request_.nonce = base::uuid_v4();
    request_.package_version = *package_.state.selected_package_version;
    // The hash is taken over the file's raw bytes, so even added white space in the manifest makes
    // it differ.
    request_.manifest_sha256 = base::sha256_hex(base::sha256(testing::read_whole_file(package_.version_dir / "runtime-manifest.json")));
  }

  // A child that copies `report` (when given) to result.json, runs `extra` and exits with `status`.
  fs::path child(const std::optional<std::string>& report, int status, const std::string& extra = "") {
    // Without a report the script has no copy line either, so a report.txt left by an earlier case
    // is not picked up. The added line feed is one the reader accepts.
    if (report) std::ofstream(folder_ / "report.txt", std::ios::binary) << *report << "\n";
    const fs::path script = folder_ / "child.sh";
    // The script takes the folder of its second argument as the run directory and leaves
    // result.json there. The extra commands come after the copy and before the exit, so they take
    // effect while the run is still waiting for the child.
    std::ofstream(script) << "#!/bin/sh\nRUN=$(dirname \"$2\")\n"
                          << (report ? "cp \"" + (folder_ / "report.txt").string() + "\" \"$RUN/result.json\"\n" : "")
                          << extra << "\nexit " << status << "\n";
    // A newly written file is not executable, and the script is started as a program.
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  std::expected<RuntimeProviderPreflightReport, ProviderPreflightFailure> run(const fs::path& program) {
    auto folder = create_preflight_run_directory(root_, provider_preflight_kind());
    EXPECT_TRUE(folder) << folder.error();
    auto result = run_provider_preflight(root_, package_.state, request_, *folder, stop_.get_token(), clock_, program);
    // The run directory is removed after a failure as well as a success, so cases that call run()
    // in a loop do not pile up folders.
    remove_preflight_directory(root_, *folder);
    return result;
  }

  RuntimeSelectionState saved_state() const {
    auto state = RuntimeSelectionState::load(root_ / "runtime-state.json");
    EXPECT_TRUE(state);
    // A state that cannot be loaded fails the test above, and the default value lets the remaining
    // checks still run.
    return state.value_or(RuntimeSelectionState{});
  }

  // package_.state keeps the state as installed. Runs take it as what the state file should still
  // hold, and tests compare the file with it to show that nothing was written.
  testing::InstalledTestPackage package_;
  fs::path root_;
  RuntimeProviderPreflightRequest request_;
  base::ManualClock clock_;
  std::stop_source stop_;
};

TEST_F(ProviderPreflightTest, APassingReportRecordsProviderReadyWithTheRequestedDevices) {
  auto report = report_for(request_);
  auto result = run(child(write_provider_preflight_report(report), 0));
  ASSERT_TRUE(result) << static_cast<int>(result.error().kind);
  EXPECT_EQ(*result, report);
  const auto state = saved_state();
  EXPECT_EQ(state.state, RuntimePackageState::provider_ready);
  EXPECT_EQ(state.device_selection, request_.device_selection);
  EXPECT_EQ(state.failure_code, std::nullopt);
  EXPECT_EQ(state.selected_package_version, package_.state.selected_package_version);
  // Looks for run directories left in the packs folder, which are recognised by their name's
  // prefix.
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".preflight-")) << entry.path();
  }
}

TEST_F(ProviderPreflightTest, ReportsThatDoNotProveBothProvidersFailWithoutWritingTheState) {
  struct Case {
    const char* name;
    std::function<void(RuntimeProviderPreflightReport&)> change;
    std::optional<std::string> raw;  // a report text in place of the changed one
    int status;
    ProviderPreflightFailure want;
  };
  // A proper rejection needs the status, the failed check and the code together; the cases below
  // drop or change one part at a time.
  const auto reject_cuda = [](RuntimeProviderPreflightReport& r) {
    r.status = "rejected";
    r.checks[1].ready = false;
    r.failure_code = "CUDA_PROVIDER_REJECTED";
  };
  // A report that does not fit the request is InvalidReport whatever the exit status: the foreign
  // nonce exits with 2 and carries a valid code, yet the code is not used. When the report does
  // fit, a passing one with exit 3 or a rejection without a code becomes Crashed. A missing report
  // is InvalidReport after exit 0 and exit 2 alike.
  const Case cases[] = {
      {"cuda rejected", reject_cuda, std::nullopt, 2, {Kind::ReportCode, "CUDA_PROVIDER_REJECTED"}},
      {"rejected without a code", [](auto& r) { r.status = "rejected"; }, std::nullopt, 2, {Kind::Crashed, ""}},
      {"passing report with a failing exit", [](auto&) {}, std::nullopt, 3, {Kind::Crashed, ""}},
      {"cpu check on device 1", [](auto& r) { r.checks[0].device_id = 1; }, std::nullopt, 0, {Kind::InvalidReport, ""}},
      {"checks in the order cuda, cpu", [](auto& r) { std::swap(r.checks[0], r.checks[1]); }, std::nullopt, 0,
       {Kind::InvalidReport, ""}},
      {"another cuda device", [](auto& r) { r.checks[1].device_id = 2; }, std::nullopt, 0, {Kind::InvalidReport, ""}},
      {"one check", [](auto& r) { r.checks.pop_back(); }, std::nullopt, 0, {Kind::InvalidReport, ""}},
      {"another nonce with a failing exit",
       [&](auto& r) {
         reject_cuda(r);
         r.nonce = base::uuid_v4();
       },
       std::nullopt, 2, {Kind::InvalidReport, ""}},
      {"another device adapter", [](auto& r) { r.device_selection.adapter_luid = "00000000:00000200"; }, std::nullopt, 0,
       {Kind::InvalidReport, ""}},
      {"no report after exit 0", {}, std::string(), 0, {Kind::InvalidReport, ""}},
      {"no report after exit 2", {}, std::string(), 2, {Kind::InvalidReport, ""}},
      {"not JSON", {}, std::string("{"), 2, {Kind::InvalidReport, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = report_for(request_);
    // The raw cases leave change empty, and calling an empty std::function would throw.
    if (c.change) c.change(report);
    // An empty raw string means that the child writes no report, while an unset one means that the
    // changed report is used.
    const std::optional<std::string> text =
        c.raw ? (c.raw->empty() ? std::nullopt : c.raw) : std::optional(write_provider_preflight_report(report));
    auto result = run(child(text, c.status));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
    // Since a failed run leaves the file as it was, the next case starts from the same installed
    // state.
    EXPECT_EQ(saved_state(), package_.state);
  }
}

TEST_F(ProviderPreflightTest, AStateChangedDuringTheRunIsNeverOverwritten) {
  RuntimeSelectionState other = package_.state;
  other.state = RuntimePackageState::quarantined;
  other.failure_code = "OPTIONAL_RUNTIME_ACTIVATION_CRASHED";
  std::ofstream(folder_ / "other-state.json", std::ios::binary) << RuntimeSelectionState::to_json(other);
  // The report passes and the exit is 0, so the one thing in the way is the state file, which the
  // script swaps while the run is under way. The swapped-in state must survive untouched.
  auto result = run(child(write_provider_preflight_report(report_for(request_)), 0,
                          "cp \"" + (folder_ / "other-state.json").string() + "\" \"" +
                              (root_ / "runtime-state.json").string() + "\""));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::StateChanged);
  EXPECT_EQ(saved_state(), other);
}

TEST_F(ProviderPreflightTest, AManifestChangedDuringTheRunRejectsThePackage) {
  // One added space leaves the manifest valid JSON but changes its hash, so the package no longer
  // matches the request even though the child reported success.
  auto result = run(child(write_provider_preflight_report(report_for(request_)), 0,
                          "printf ' ' >> \"" + (package_.version_dir / "runtime-manifest.json").string() + "\""));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::PackageRejected);
  EXPECT_EQ(ProviderPreflightFailure::code(result.error()), "OPTIONAL_RUNTIME_PACKAGE_REJECTED");
  EXPECT_EQ(saved_state(), package_.state);
}

TEST_F(ProviderPreflightTest, PreconditionsNeedAnInstalledUnverifiedPackageOfAKnownVersion) {
  auto package = check_runtime_preflight_preconditions(root_ / "nvidia-cuda", package_.state);
  ASSERT_TRUE(package) << package.error().text();
  EXPECT_EQ(package->manifest.package_version, request_.package_version);

  // This state is still installed_unverified but has lost its version, which is refused with a
  // different message from the default state further down, which is not installed at all.
  RuntimeSelectionState without_version = package_.state;
  without_version.selected_package_version.reset();
  auto refused = check_runtime_preflight_preconditions(root_ / "nvidia-cuda", without_version);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid manifest: installed runtime state requires a package version");

  RuntimeSelectionState absent;
  refused = check_runtime_preflight_preconditions(root_ / "nvidia-cuda", absent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid manifest: provider preflight requires installed_unverified state");
}

// The file is compared with the state passed in before it is replaced. The second call passes the
// same old state, but the file is quarantined by then, so the first failure code is kept.
TEST_F(ProviderPreflightTest, QuarantineAfterAFailureOnlyReplacesTheStateTheRunStartedFrom) {
  quarantine_runtime_after_preflight(root_ / "runtime-state.json", package_.state,
                                     "OPTIONAL_RUNTIME_CUDA_PROVIDER_REJECTED");
  auto state = saved_state();
  EXPECT_EQ(state.state, RuntimePackageState::quarantined);
  EXPECT_EQ(state.failure_code, "OPTIONAL_RUNTIME_CUDA_PROVIDER_REJECTED");

  // The file now differs from the state the caller saw: nothing changes.
  quarantine_runtime_after_preflight(root_ / "runtime-state.json", package_.state, "OPTIONAL_RUNTIME_PREFLIGHT_CRASHED");
  EXPECT_EQ(saved_state(), state);
}

TEST_F(ProviderPreflightTest, CancellingEndsTheRunAsCancelledWithoutACode) {
  // The stop is requested before the run begins, and the child would sleep for 30 seconds, so the
  // result has to come from the stop request and not from the child's exit.
  stop_.request_stop();
  auto result = run(child(std::nullopt, 0, "sleep 30"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
  EXPECT_EQ(ProviderPreflightFailure::code(result.error()), std::nullopt);
  EXPECT_EQ(saved_state(), package_.state);
}

}  // namespace
}  // namespace kivo::app::provider_preflight_test
