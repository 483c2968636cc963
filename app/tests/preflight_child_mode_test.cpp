// The program as a preflight child, started from its real command line (the test link, which
// trusts the build tree's key): the dispatch, the run folder's layout, the request's checks, and
// the provider check on an installed package with the real ONNX Runtime on a machine without CUDA;
// then the parent's whole run with that child, its quarantine and the run folder's removal.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/gpu_runtime/runtime_model_preflight/preflight_child_mode.h"
#include "app/gpu_runtime/runtime_preflight/preflight_child.h"
#include "app/gpu_runtime/runtime_preflight/provider_preflight.h"
#include "config_test_support.h"
#include "kivo-base/uuid.h"
#include "platform/child_process.h"
#include "runtime_preflight_test_support.h"

namespace kivo::app::preflight_child_mode_test {
namespace {

namespace fs = std::filesystem;

// Starts the built program as a preflight child and judges it by its exit status together with the
// result.json it leaves or does not leave. A refused request and a failed provider check both end
// with status 2, so the file is what tells them apart. The fixtures build the folder tree
// <packs>/<run>/request.json, first with free text for the layout check, then around an installed
// test package with a request made to match it. The last test also takes the parent's side, from
// the run folder through the failure code to the quarantined state on disk. Here -1 stands for a
// child that could not be started or gave no exit status, a value no test expects.
int run_program(const std::vector<std::string>& arguments) {
  auto child = platform::ChildProcess::spawn_silent(KIVO_WORKER_TEST_KEY_EXECUTABLE, arguments);
  EXPECT_TRUE(child);
  if (!child) return -1;
  return child->wait().value_or(-1);
}

TEST(PreflightChildModeDispatch, OnlyTheSecondArgumentNamesAPreflightAndItNeedsExactlyOnePath) {
  using Line = std::vector<std::string>;
  struct Case {
    const char* name;
    Line line;
    std::optional<int> want;
  };
  // No value means the command line is not a preflight and the program goes on as usual; a number
  // is the exit status to end with. The flag counts at index 1 only, so with "x" before it the
  // line is an ordinary one. In the last row the dispatch succeeds and the absent request file
  // leads to the 2.
  const Case cases[] = {
      {"no arguments", Line{"kivo-daze"}, std::nullopt},
      {"flag as third argument", Line{"kivo-daze", "x", "--kivo-optional-runtime-preflight"}, std::nullopt},
      {"flag alone", Line{"kivo-daze", "--kivo-optional-runtime-preflight"}, 2},
      {"flag and two paths", Line{"kivo-daze", "--kivo-optional-runtime-preflight", "a", "b"}, 2},
      {"model flag alone", Line{"kivo-daze", "--kivo-optional-runtime-model-preflight"}, 2},
      {"flag and a missing request", Line{"kivo-daze", "--kivo-optional-runtime-preflight", "/nonexistent/request.json"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_runtime_preflight_mode(c.line), c.want);
  }
  // The same answers from a real process. The program name is not in this list, so the flag given
  // first here is the child's second argument.
  EXPECT_EQ(run_program({"--kivo-optional-runtime-preflight"}), 2);
  EXPECT_EQ(run_program({"--kivo-optional-runtime-preflight", "a", "b"}), 2);
}

class PreflightChildModeTest : public testing::TempFolderTest {
 protected:
  // <folder>/<packs>/<run>/request.json holding `text`.
  fs::path request_in(const std::string& run, const std::string& text = "{}", const std::string& packs = "runtime-packs",
                      const std::string& name = "request.json") {
    const fs::path dir = folder_ / packs / run;
    fs::create_directories(dir);
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // path is handed to a check or a child.
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  }
};

TEST_F(PreflightChildModeTest, TheRunFolderMustHaveTheLayoutTheParentMakes) {
  // The prefix has 11 bytes and the UUID 36, so a real run folder's name has 47 bytes and stays
  // under the limit of 64 that the cases below probe with 11 + 53 and 11 + 54.
  const std::string run = ".preflight-" + base::uuid_v4();
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    bool accepted;
  };
  // The rows hold functions, not paths, because the folder is emptied before each row and the
  // files have to be made after that. The accepted request of 8192 blanks shows that this check
  // looks at size and encoding but does not parse the JSON.
  const Case cases[] = {
      {"a parent's run folder", [&] { return request_in(run); }, true},
      {"a name of 64 bytes", [&] { return request_in(".preflight-" + std::string(53, 'a')); }, true},
      {"a name of 65 bytes", [&] { return request_in(".preflight-" + std::string(54, 'a')); }, false},
      {"another prefix", [&] { return request_in(".model-preflight-" + base::uuid_v4()); }, false},
      {"a root not named runtime-packs", [&] { return request_in(run, "{}", "runtime-pack"); }, false},
      {"a request named in other letter case", [&] { return request_in(run, "{}", "runtime-packs", "Request.json"); }, false},
      {"an empty request", [&] { return request_in(run, ""); }, false},
      {"a request over 8192 bytes", [&] { return request_in(run, std::string(8193, ' ')); }, false},
      {"a request of 8192 bytes", [&] { return request_in(run, std::string(8192, ' ')); }, true},
      {"a request that is not UTF-8", [&] { return request_in(run, "\xff"); }, false},
      {"an existing result",
       [&] {
         auto path = request_in(run);
         std::ofstream(path.parent_path() / "result.json") << "x";
         return path;
       },
       false},
      {"a result link to nowhere",
       [&] {
         auto path = request_in(run);
         // A plain existence test follows links and would call this result absent, so the check
         // has to look at the link itself.
         fs::create_symlink(folder_ / "nowhere", path.parent_path() / "result.json");
         return path;
       },
       false},
      {"a linked request",
       [&] {
         auto path = request_in(run);
         // The target is the very file that was acceptable a moment ago, so the link alone is the
         // reason for the refusal.
         fs::rename(path, folder_ / "elsewhere.json");
         fs::create_symlink(folder_ / "elsewhere.json", path);
         return path;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Most rows use the same run name. A result.json or a packs folder left by one row would
    // otherwise decide the next.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const fs::path request = c.make();
    auto layout = check_preflight_child_layout(request, provider_preflight_kind());
    EXPECT_EQ(layout.has_value(), c.accepted) << (layout ? "" : layout.error());
    if (layout) {
      // The layout holds canonical paths, so the expected ones are resolved too; a temporary
      // folder reached through a link would not compare equal otherwise.
      EXPECT_EQ(layout->root, fs::canonical(folder_ / "runtime-packs"));
      EXPECT_EQ(layout->run_directory, fs::canonical(request.parent_path()));
    }
  }
}

class ProviderChildTest : public PreflightChildModeTest {
 protected:
  // Has to run before anything else in a test, since it sets the root, the package and the
  // request. With false the package carries a library that is not ONNX Runtime, which is enough
  // where the child should stop earlier or fail to initialise it.
  void install(bool real_onnxruntime = true) {
    package_ = testing::install_test_runtime_package(folder_, real_onnxruntime);
    root_ = fs::canonical(package_.packs);
    // The digest is taken from the manifest's bytes on disk and the version from the package's own
    // state, so the untouched request matches and a test can spoil a single field.
    request_ = {1, base::uuid_v4(), *package_.state.selected_package_version,
                base::sha256_hex(base::sha256(testing::read_whole_file(package_.version_dir / "runtime-manifest.json"))),
                RuntimeDeviceSelection{"00000000:00000100", 0, 0}};
  }
  // Runs the real child on `text` in a fresh run folder; its exit status.
  int run_child(const std::string& text) {
    // A new name for each call keeps an earlier run's result.json from being taken for this one's.
    run_dir_ = root_ / (".preflight-" + base::uuid_v4());
    fs::create_directory(run_dir_);
    std::ofstream(run_dir_ / "request.json", std::ios::binary) << text << "\n";
    return run_program({"--kivo-optional-runtime-preflight", (run_dir_ / "request.json").string()});
  }

  testing::InstalledTestPackage package_;
  fs::path root_;
  fs::path run_dir_;
  RuntimeProviderPreflightRequest request_;
};

// The package has no usable ONNX Runtime, and a child that got as far as loading it would write an
// ORT_INITIALIZATION_FAILED report. The absent result.json therefore shows that the request was
// refused before that step.
TEST_F(ProviderChildTest, RequestsThatDoNotMatchEndTheChildWithoutAReport) {
  install(false);
  struct Case {
    const char* name;
    std::function<void(RuntimeProviderPreflightRequest&)> change;
  };
  // The digest rows cover form and content separately: 63 digits and a 'g' are malformed, while 64
  // digits of another digest are well formed and fail only when compared with the manifest.
  const Case cases[] = {
      {"schema 2", [](auto& r) { r.schema_version = 2; }},
      {"nonce not a UUID", [](auto& r) { r.nonce = "not-a-uuid"; }},
      {"empty package version", [](auto& r) { r.package_version.clear(); }},
      {"another package version", [](auto& r) { r.package_version = "9.9.9"; }},
      {"63 digits", [](auto& r) { r.manifest_sha256.pop_back(); }},
      {"a non-hexadecimal digit", [](auto& r) { r.manifest_sha256[0] = 'g'; }},
      {"another manifest digest", [](auto& r) { r.manifest_sha256 = std::string(64, '0'); }},
      {"a CUDA device out of range", [](auto& r) { r.device_selection.cuda_device_id = 64; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = request_;
    c.change(request);
    EXPECT_EQ(run_child(write_provider_preflight_request(request)), 2);
    EXPECT_FALSE(fs::exists(run_dir_ / "result.json"));
  }
  EXPECT_EQ(run_child("{\"schemaVersion\":1}"), 2);
  EXPECT_FALSE(fs::exists(run_dir_ / "result.json"));

  // A package that is not installed_unverified any more.
  RuntimeSelectionState other = package_.state;
  // The request still matches the package, so the saved state is the only ground for refusal. This
  // comes last because the file stays changed, and later requests would be refused for the same
  // reason.
  other.state = RuntimePackageState::quarantined;
  other.failure_code = "OPTIONAL_RUNTIME_PREFLIGHT_CRASHED";
  ASSERT_TRUE(RuntimeSelectionState::save(root_ / "runtime-state.json", other));
  EXPECT_EQ(run_child(write_provider_preflight_request(request_)), 2);
  EXPECT_FALSE(fs::exists(run_dir_ / "result.json"));
}

TEST_F(ProviderChildTest, AnExistingResultIsLeftByteForByte) {
  install(false);
  run_dir_ = root_ / (".preflight-" + base::uuid_v4());
  fs::create_directory(run_dir_);
  std::ofstream(run_dir_ / "request.json") << write_provider_preflight_request(request_) << "\n";
  // The folder is filled by hand instead of through run_child, because the result has to be there
  // before the child starts.
  std::ofstream(run_dir_ / "result.json", std::ios::binary) << "left by another run\n";
  EXPECT_EQ(run_program({"--kivo-optional-runtime-preflight", (run_dir_ / "request.json").string()}), 2);
  EXPECT_EQ(testing::read_whole_file(run_dir_ / "result.json"), "left by another run\n");
}

TEST_F(ProviderChildTest, ALibraryThatIsNoOnnxRuntimeReportsAFailedInitialisationWithoutChecks) {
  install(false);
  ASSERT_EQ(run_child(write_provider_preflight_request(request_)), 2);
  auto report = read_provider_preflight_report(testing::read_whole_file(run_dir_ / "result.json"));
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->status, "rejected");
  EXPECT_EQ(report->failure_code, "ORT_INITIALIZATION_FAILED");
  // No entry for cpu or cuda: with initialisation failed, neither provider was tried. The report
  // is still written and still carries the identity of the request, although the status is 2 as
  // for a refusal.
  EXPECT_TRUE(report->checks.empty());
  EXPECT_TRUE(preflight_identity_matches(request_, *report, 1));
}

TEST_F(ProviderChildTest, WithoutCudaTheRealChildReportsCpuReadyAndCudaRejectedAndThePackageIsQuarantined) {
  install(true);
  const std::string text = write_provider_preflight_request(request_);
  ASSERT_EQ(run_child(text), 2);
  const std::string written = testing::read_whole_file(run_dir_ / "result.json");
  ASSERT_TRUE(written.ends_with("}\n")) << written;
  auto report = read_provider_preflight_report(written);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->status, "rejected");
  EXPECT_EQ(report->failure_code, "CUDA_PROVIDER_REJECTED");
  // The order counts in this comparison: cpu on device 0 passed first, then cuda on device 0
  // failed. A working CPU provider does not save the report from being rejected.
  const std::vector<RuntimeProviderPreflightCheck> checks{{"cpu", 0, true}, {"cuda", 0, false}};
  EXPECT_EQ(report->checks, checks);
  struct stat info{};
  ASSERT_EQ(::stat((run_dir_ / "result.json").c_str(), &info), 0);
  // The mask keeps the nine permission bits, so the result must be readable and writable by its
  // owner and closed to the group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The parent's whole run with this child.
  base::RealClock clock;
  std::stop_source stop;
  auto folder = create_preflight_run_directory(root_, provider_preflight_kind());
  ASSERT_TRUE(folder) << folder.error();
  // The second run gets its own nonce, so the report of the direct run above cannot answer for it.
  request_.nonce = base::uuid_v4();
  auto result = run_provider_preflight(root_, package_.state, request_, *folder, stop.get_token(), clock,
                                       KIVO_WORKER_TEST_KEY_EXECUTABLE);
  // The folder can go before the result is looked at, since the failure carries the child's code
  // itself and no longer needs the file.
  remove_preflight_directory(root_, *folder);
  EXPECT_FALSE(fs::exists(*folder));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ProviderPreflightFailure{ProviderPreflightFailure::Kind::ReportCode, "CUDA_PROVIDER_REJECTED"}));
  const auto code = ProviderPreflightFailure::code(result.error());
  ASSERT_TRUE(code);
  quarantine_runtime_after_preflight(root_ / "runtime-state.json", package_.state, *code);
  auto state = RuntimeSelectionState::load(root_ / "runtime-state.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RuntimePackageState::quarantined);
  // The child's CUDA_PROVIDER_REJECTED reaches the state file with OPTIONAL_RUNTIME_ in front. The
  // state is loaded from disk again, so the test sees what was saved and not the copy in package_.
  EXPECT_EQ(state->failure_code, "OPTIONAL_RUNTIME_CUDA_PROVIDER_REJECTED");
}

}  // namespace
}  // namespace kivo::app::preflight_child_mode_test
