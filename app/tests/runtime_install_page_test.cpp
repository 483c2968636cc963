// The optional runtime's install, cancel, retry and removal from the real embedded page on the
// test display, against a local HTTPS server standing in for the download host, with a package
// signed by a key the test makes.
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/gpu_runtime/runtime_setup/runtime_install.h"
#include "app/tests/command_page_support.h"
#include "app/tests/https_download_server.h"
#include "app/tests/runtime_archive_test_support.h"

namespace kivo::app::runtime_install_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;

// Drives the page's own bridge with scripts and checks what the page hears back, together with the
// files left on disk. The suite starts GTK and the start-up records once, SetUp writes a good and
// a tampered package under root_, and open starts the server with its reply lists and then the
// page, whose install services are pointed at that server. The order of the steps in the test
// matters: each install takes the next reply from both lists and begins from the state that the
// step before it left.
const std::string kVersion = "1.24.4-cu12-cudnn9.1";
// The server's routes are built from this path and must equal what the app asks for. The version
// is spelled out again here and in the archive name in open, so all three places change together
// with kVersion.
const std::string kDir = "/optional-runtimes/nvidia-cuda/1.24.4-cu12-cudnn9.1/linux-x64/";
// The 300,000 repeated bytes deflate to very little, so the served archive stays small. A stall
// after 100 bytes still falls inside it, since the local headers of four entries take 30 bytes
// each before their names.
const std::vector<std::pair<std::string, std::string>> kFiles{
    {"libonnxruntime.so", "onnx runtime library"},
    {"libonnxruntime_providers_shared.so", "shared provider"},
    {"libonnxruntime_providers_cuda.so", std::string(300'000, 'c')},
};
const std::string kLicense = "MIT licence text";

class RuntimeInstallPageTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart, and remove_all clears what an earlier process with
  // the same id may have left. The start-up records take clock_ by address, so clock_ is static
  // and outlives each fixture object.
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("kivo-runtime-install-page-{}", ::getpid());
    fs::remove_all(root_);
    has_display_ = context::testing::start_gtk_on_test_display();
    configure_startup_records({&clock_, root_ / "state" / "logs"});
    begin_startup_state();
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run. TearDown still is, with both
    // pointers null, which reset accepts.
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    fs::create_directories(root_ / "files");
    // One good package, one whose provider has other bytes of the signed size.
    std::vector<testing::ArchiveEntry> good, tampered;
    for (const auto& [name, content] : kFiles) good.push_back({"linux-x64/" + name, content});
    good.push_back({"licenses/LICENSE.txt", kLicense});
    tampered = good;
    // Other letters but the same 20 bytes in length, so neither a size check nor the entry list
    // gives it away.
    tampered[0].content = "ONNX runtime library";
    testing::write_zip(root_ / "files" / "good.zip", good);
    testing::write_zip(root_ / "files" / "tampered.zip", tampered);
    testing::write_bytes(root_ / "files" / "good.json",
                         testing::manifest_for_archive(root_ / "files" / "good.zip", kFiles, kLicense, key_, kVersion));
    // The file digests come from kFiles, while the package size and digest come from tampered.zip
    // itself. The download therefore matches its manifest, and the install finds the altered
    // library.
    testing::write_bytes(root_ / "files" / "tampered.json",
                         testing::manifest_for_archive(root_ / "files" / "tampered.zip", kFiles, kLicense, key_, kVersion));
  }
  // The app ends first, while the server that its downloads talk to is still up.
  void TearDown() override {
    app_.reset();
    server_.reset();
  }

  // Serves the manifests and archives in turn, a stalled body after the first install.
  void open(const std::string& archive_replies, const std::string& manifest_replies) {
    // The server has to exist before the page is opened, because the hook below takes a copy of
    // its client options.
    server_ = std::make_unique<https_test_support::HttpsDownloadServer>(
        root_ / "server", "{\"" + kDir + "runtime-manifest.json\": " + manifest_replies + ", \"" + kDir +
                              "optional-nvidia-runtime-1.24.4-cu12-cudnn9.1-linux-x64.zip\": " + archive_replies + "}");
    auto setup = std::make_shared<RuntimeInstallSetup>();
    // options is held by value, but keys_ is read through this, so the fixture must outlive the
    // app's installs; TearDown sees to that by ending app_.
    setup->adjust = [this, options = server_->client_options()](RuntimeInstallServices& services) {
      services.transport.client = options;
      // Without this the build's own host would be used, which is empty, and an install would end
      // as unavailable before sending a request.
      services.host = "cdn.test";
      services.keys = keys_;
    };
    auto page = testing::open_command_page(context_, root_, root_ / "webview", nullptr, [setup](shell::AppBuilder& builder) {
      builder.manage(setup);
      builder.manage(std::make_shared<RuntimeDistributionCoordinator>());
    });
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }
  // extra is pasted in front of the closing brace, so it has to begin with a comma, as in ,
  // "stall_after": 100.
  std::string file_reply(const std::string& name, const std::string& extra = "") const {
    return R"({"status": 200, "body_file": ")" + (root_ / "files" / name).string() + "\"" + extra + "}";
  }
  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  const context::ApplicationContext context_ = context::build_application_context();
  testing::RuntimeKeyPair key_ = testing::make_runtime_key("kivo-test-signing-01");
  std::vector<TrustedRuntimeKey> keys_{key_.trusted};
  std::unique_ptr<https_test_support::HttpsDownloadServer> server_;
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(RuntimeInstallPageTest, InstallCancelRetryAndRemoveFromThePage) {
  // Replies in turn: the good package; a stalled body (cancelled); the tampered package.
  open("[" + file_reply("good.zip") + ", " + file_reply("good.zip", R"(, "stall_after": 100)") + ", " +
           file_reply("tampered.zip") + "]",
       "[" + file_reply("good.json") + ", " + file_reply("good.json") + ", " + file_reply("tampered.json") + "]");
  const fs::path packs = root_ / "data" / "daze.marlquist.app" / "runtime-packs";
  // Which of the two installs wins is open, so the results are told apart by ok and error, not by
  // position. The number of archive events depends on how the body arrives, so just the one at
  // index 1 and "archive 100" are kept for the comparison.
  const std::string installed = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.heard = [];
    const handler = bridge.transformCallback((e) => window.heard.push(e.payload.stage + " " + e.payload.percent));
    await bridge.invoke("plugin:event|listen", {event: "optional-runtime-download-progress", target: {kind: "Any"}, handler});
    const outcome = async (promise) => {
      try { return {ok: await promise}; } catch (e) { return {error: e.code + " " + e.retryable}; }
    };
    // Two installs at once: whichever begins first runs, the other is refused.
    const both = await Promise.all([outcome(bridge.invoke("install_optional_runtime")),
                                    outcome(bridge.invoke("install_optional_runtime"))]);
    const done = both.find((o) => o.ok).ok;
    const refused = both.find((o) => o.error);
    const heard = window.heard.filter((e, i, all) => !e.startsWith("archive") || i === 1 || e === "archive 100");
    return [done.state, done.selectedPackageVersion, done.deviceSelection, refused, heard];)");
  EXPECT_EQ(installed, R"(["installed_unverified",")" + kVersion +
                           R"(",null,{"error":"ALREADY_RUNNING true"},)"
                           R"(["manifest 100","archive 0","archive 100","installing 0","installing 100"]])");
  const fs::path version_dir = packs / "nvidia-cuda" / kVersion;
  EXPECT_EQ(testing::read_bytes(version_dir / "runtime-manifest.json"), testing::read_bytes(root_ / "files" / "good.json"));
  EXPECT_TRUE(fs::is_directory(version_dir / "linux-x64"));
  EXPECT_TRUE(fs::is_directory(version_dir / "licenses"));

  // Removal is scheduled; the cancelled and tampered installs then start from an absent state, and
  // the retry of the quarantined package finds no intact package to return to.
  const std::string removed = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const r = await bridge.invoke("remove_optional_runtime");
    return [r.state, r.packageVersion, r.restartRequired];)");
  EXPECT_EQ(removed, R"(["pending_removal",")" + kVersion + R"(",true])");
  // The removal is merely pending until a restart, so the package and its record are still there.
  // Deleting the folder gives the next install a profile without a record.
  fs::remove_all(packs);

  // The 1,500 ms give the install time to fetch its manifest and reach the stalled body, where the
  // cancel finds it still running. The second cancel is sent after the first install has ended, so
  // it has nothing to stop and returns false.
  const std::string cancelled = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const outcome = async (promise) => {
      try { return {ok: await promise}; } catch (e) { return {error: e.code + " " + e.retryable}; }
    };
    const running = outcome(bridge.invoke("install_optional_runtime"));
    await new Promise((resolve) => setTimeout(resolve, 1500));
    const told = await bridge.invoke("cancel_optional_runtime_installation");
    const ended = await running;
    const idle = await bridge.invoke("cancel_optional_runtime_installation");
    const tampered = await outcome(bridge.invoke("install_optional_runtime"));
    const retried = await outcome(bridge.invoke("retry_optional_runtime"));
    return [told, ended, idle, tampered, retried];)");
  // The word after each code is the retryable flag: a cancelled install may be tried again, a
  // tampered package may not.
  EXPECT_EQ(cancelled, R"([true,{"error":"CANCELLED true"},false,{"error":"INSTALLATION_FAILED false"},)"
                       R"({"error":"PACKAGE_VERIFICATION_FAILED false"}])");
  auto state = RuntimeSelectionState::load(packs / "runtime-state.json");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, RuntimePackageState::quarantined);
  EXPECT_EQ(state->failure_code, "OPTIONAL_RUNTIME_INSTALL_REJECTED");
  // Covers the cancelled and the tampered download: neither may leave its archive file behind.
  for (const auto& entry : fs::directory_iterator(packs)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".runtime-download-")) << entry.path();
  }
}

}  // namespace
}  // namespace kivo::app::runtime_install_page_test
