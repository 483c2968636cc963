// The optional runtime's status and preparation from the real embedded page on the test display:
// a fresh profile; the fixture package on this machine without an NVIDIA card; a fake NVIDIA card
// mapped by the scripted driver library with the program's real provider child (which rejects
// CUDA here); then, after a retry, a scripted passing provider child and the real model child.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/gpu_runtime/runtime_setup/runtime_preparation_commands.h"
#include "app/tests/command_page_support.h"
#include "model_preflight_test_support.h"

namespace kivo::app::runtime_preparation_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;

class RuntimePreparationPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / fmt::format("kivo-runtime-preparation-page-{}", ::getpid());
    fs::remove_all(root_);
    has_display_ = context::testing::start_gtk_on_test_display();
    configure_startup_records({&clock_, root_ / "state" / "logs"});
    begin_startup_state();
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    auto setup = std::make_shared<RuntimePreparationSetup>();
    setup->adjust_status = [this](RuntimeStatusSources& sources) {
      sources.adapters = [this] { return adapters_; };
    };
    setup->adjust_preparation = [this](RuntimePreparationServices& services) {
      services.adapters = [this] { return adapters_; };
      services.map_device = [](const DxgiAdapter& adapter) {
        const std::vector<fs::path> dirs{fs::path(KIVO_FAKE_LIBCUDA_DIR) / "full"};
        return map_adapter_to_cuda_device(adapter, dirs);
      };
      services.executable = executable_;
    };
    auto page = testing::open_command_page(context_, root_, root_ / "webview", nullptr, [setup](shell::AppBuilder& builder) {
      builder.manage(setup);
      builder.manage(std::make_shared<RuntimeDistributionCoordinator>());
    });
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
    ::setenv("KIVO_FAKE_CUDA_BUS_IDS", "0000:01:00.0", 1);
  }
  void TearDown() override { app_.reset(); }

  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }
  // One preparation from the page and the status after it. The program's start-up maintenance may
  // still hold the runtime's folders on a loaded machine, and a preparation then answers the
  // retryable ALREADY_RUNNING: ask again, as the page's user would, until the maintenance is done.
  std::string prepare_and_status() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string answer = prepare_and_status_once();
    while (answer.find("\"ALREADY_RUNNING\"") != std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      answer = prepare_and_status_once();
    }
    return answer;
  }

  std::string prepare_and_status_once() {
    return script(R"(
      const bridge = window.__KIVO_BRIDGE__;
      window.heard = [];
      if (!window.listening) {
        window.listening = true;
        const handler = bridge.transformCallback((e) => window.heard.push(e.payload.stage));
        await bridge.invoke("plugin:event|listen", {event: "optional-runtime-preparation-progress", target: {kind: "Any"}, handler});
      }
      let prepared;
      try { prepared = {ok: await bridge.invoke("prepare_optional_runtime")}; } catch (e) { prepared = {error: e}; }
      const status = await bridge.invoke("get_optional_runtime_distribution_status");
      return {prepared, status, heard: window.heard};)");
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
  std::vector<DxgiAdapter> adapters_;
  fs::path executable_ = fs::path(KIVO_WORKER_TEST_KEY_EXECUTABLE);
};

TEST_F(RuntimePreparationPageTest, StatusAndPreparationFromThePage) {
  // A fresh profile: nothing offered (no download host in this build), nothing installed.
  const auto fresh = base::json::parse(prepare_and_status()).value();
  EXPECT_EQ(fresh["status"]["available"], false);
  EXPECT_TRUE(fresh["status"]["packageVersion"].is_null());
  EXPECT_EQ(fresh["status"]["state"], "absent");
  EXPECT_EQ(fresh["status"]["restartRequired"], false);
  EXPECT_EQ(fresh["prepared"]["error"]["code"], "NOT_READY");
  EXPECT_TRUE(fresh["prepared"]["error"]["detailCode"].is_null());
  EXPECT_EQ(fresh["prepared"]["error"]["retryable"], false);

  // The fixture package, installed_unverified, with the tone voice and the pinned core models; this
  // machine has no NVIDIA card.
  const fs::path data = root_ / "data" / "daze.marlquist.app";
  const auto profile = testing::make_model_check_profile(data, true);
  ASSERT_TRUE(RuntimeSelectionState::save(profile.root / "runtime-state.json", profile.package.state));
  const auto no_card = base::json::parse(prepare_and_status()).value();
  EXPECT_EQ(no_card["prepared"]["error"]["code"], "DEVICE_UNAVAILABLE");
  EXPECT_EQ(no_card["prepared"]["error"]["detailCode"], "NVIDIA_ADAPTER_UNAVAILABLE");
  EXPECT_EQ(no_card["status"]["nvidiaAdapterDetected"], false);

  // A fake NVIDIA card at PCI 0000:01:00.0, which the scripted driver library maps to CUDA device
  // 0; the real provider child finds no working CUDA provider.
  DxgiAdapter card;
  card.device_id = 1;
  card.name = "NVIDIA GeForce RTX 4070";
  card.vram_mb = 12282;
  card.adapter_luid = "00000000:00000100";
  card.vendor_id = kNvidiaVendorId;
  card.pci_device_id = 0x2786;
  adapters_ = {card};
  const auto rejected = base::json::parse(prepare_and_status()).value();
  EXPECT_EQ(rejected["prepared"]["error"]["code"], "PROVIDER_PREFLIGHT_FAILED") << rejected.dump();
  EXPECT_EQ(rejected["prepared"]["error"]["detailCode"], "CUDA_PROVIDER_REJECTED");
  EXPECT_EQ(rejected["prepared"]["error"]["retryable"], false);
  EXPECT_EQ(rejected["heard"], base::json::Value::array({"resolving_device", "provider_preflight"}));
  EXPECT_EQ(rejected["status"]["state"], "quarantined");
  EXPECT_EQ(rejected["status"]["failureCode"], "OPTIONAL_RUNTIME_CUDA_PROVIDER_REJECTED");
  EXPECT_EQ(rejected["status"]["nvidiaAdapterDetected"], true);

  // After a retry: a scripted provider child that passes, and the program's real model child.
  const std::string retried = script(R"(return await window.__KIVO_BRIDGE__.invoke("retry_optional_runtime");)");
  EXPECT_NE(retried.find("installed_unverified"), std::string::npos) << retried;
  executable_ = root_ / "child.py";
  std::ofstream(executable_) << "#!/usr/bin/python3\nimport json, os, sys\n"
                                "if sys.argv[1] != '--kivo-optional-runtime-preflight':\n"
                             << "    os.execv('" << std::string(KIVO_WORKER_TEST_KEY_EXECUTABLE) << "', ['kivo-daze'] + sys.argv[1:])\n"
                                "r = json.load(open(sys.argv[2]))\n"
                                "r.update(status='provider_ready', checks=[{'provider':'cpu','deviceId':0,'ready':True},"
                                "{'provider':'cuda','deviceId':r['deviceSelection']['cudaDeviceId'],'ready':True}], failureCode=None)\n"
                                "open(os.path.join(os.path.dirname(sys.argv[2]), 'result.json'), 'x').write("
                                "json.dumps(r, separators=(',', ':')) + '\\n')\n";
  fs::permissions(executable_, fs::perms::owner_all);
  const auto ready = base::json::parse(prepare_and_status()).value();
  ASSERT_TRUE(ready["prepared"].contains("ok")) << ready.dump();
  EXPECT_EQ(ready["prepared"]["ok"]["state"], "pending_activation");
  EXPECT_EQ(ready["prepared"]["ok"]["restartRequired"], true);
  EXPECT_EQ(ready["prepared"]["ok"]["deviceResolution"], "auto_selected_best_eligible_nvidia");
  EXPECT_EQ(ready["status"]["restartRequired"], true);
  EXPECT_EQ(ready["status"]["state"], "pending_activation");
  for (const auto& entry : fs::directory_iterator(profile.root)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".preflight-") || name.starts_with(".model-preflight-")) << name;
  }
}

}  // namespace
}  // namespace kivo::app::runtime_preparation_page_test
