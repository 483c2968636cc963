// The commands from the real embedded page in the context's "main" window, on the test display:
// the page's bridge calls the dispatcher, the bindings answer, and the page sees the values in
// the order the commands write them.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/tests/command_page_support.h"
#include "app/tests/command_test_support.h"
#include "app/tests/shell_test_support.h"

namespace kivo::app::command_page_test {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using context::testing::pump_until;

// Sixteen required keys: the page sends only these.
constexpr std::string_view kRequiredSettings =
    R"({pitchType: "rmvpe", rvcVersion: "v2", pitchShift: -4, blockSizeMs: 9600, extraSamples: 4800,
        crossfadeSize: 2400, speakerId: 0, rvcEnabled: true, dspEnabled: false, neuralDenoiseEnabled: true,
        noiseSuppressionBackend: "rnnoise", silenceThreshold: 0.25, highpassEnabled: false,
        echoCancellationEnabled: false, rvcTailCleanupMode: "soft_fade", indexRate: 0.5})";

// Each test drives a freshly opened page, while the folder, the clock and the startup records
// belong to the whole suite. Settings saved by one test stay under `root_` for the next, so a test
// must write the settings it reads back.
class CommandPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    has_display_ = context::testing::start_gtk_on_test_display();
    root_ = fs::temp_directory_path() / fmt::format("kivo-command-page-{}", ::getpid());
    // Process ids are reused, so a run that ended before `TearDownTestSuite` may have left a
    // folder of this name with old settings and startup records in it.
    fs::remove_all(root_);
    // The launch starts once per process, as in the program.
    configure_startup_records({&clock_, root_ / "state" / "logs"});
    begin_startup_state();
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    // The skip returns from `SetUp` and keeps the test body from running, so `window_` is not used
    // while it is null.
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // The profile folder is new for every page (`webview-0`, then `webview-1`), so browser storage
    // does not carry over between tests.
    auto page = testing::open_command_page(context_, root_, root_ / fmt::format("webview-{}", counter_++));
    ASSERT_TRUE(page) << page.error();
    // The application has to outlive `SetUp`: `window_` is a bare pointer to a window it opened,
    // good only until `TearDown` resets `app_`.
    app_ = std::move(page->app);
    window_ = page->window;
  }

  void TearDown() override { app_.reset(); }

  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  // The startup records are given its address, so it is static like them. The page does not run on
  // it: `open_command_page` gets no clock here and falls back to the process's.
  static inline base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
  static inline int counter_ = 0;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(CommandPageTest, SettingsRoundTripFromThePage) {
  // For `fmt::format` the doubled braces are literal ones and the single `{}` takes
  // `kRequiredSettings`. The calls are awaited in turn, so the first read sees the first save, and
  // `outcome` turns a rejection into a value so that an error does not end the script.
  const std::string result = script(fmt::format(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const outcome = async (promise) => {{
      try {{ return {{ok: await promise}}; }} catch (e) {{ return {{error: e}}; }}
    }};
    const settings = {};
    // Written in the page, so the members stay in the order the page received them.
    return JSON.stringify([
      await outcome(bridge.invoke("update_settings", {{settings}})),
      await outcome(bridge.invoke("get_settings")),
      await outcome(bridge.invoke("update_settings", {{settings: {{...settings, pitchShift: 13}}}})),
      await outcome(bridge.invoke("get_Settings")),
    ]);)",
                                                kRequiredSettings));
  // The script returns a string, which arrives as JSON once more, so one parse uncovers the text
  // the page built. Comparing text rather than objects is what checks the member order.
  const auto text = base::json::parse(result);
  ASSERT_TRUE(text.has_value() && text->is_string()) << result;
  // The reply holds 28 members for the 16 sent: ten of the others are null, and
  // `rvcSilenceGateMode` and `rvcProcessingProfile` carry values the page did not send. A shift of
  // 13 is one past the limit.
  EXPECT_EQ(text->get<std::string>(),
            R"([{"ok":null},)"
            R"({"ok":{"pitchModelPath":null,"pitchType":"rmvpe","embedderModelPath":null,"rvcModelPath":null,)"
            R"("rvcVersion":"v2","pitchShift":-4,"blockSizeMs":9600,"extraSamples":4800,"crossfadeSize":2400,)"
            R"("speakerId":0,"inputDevice":null,"outputDevice":null,"virtualCableProvider":null,)"
            R"("virtualCableOutputId":null,"virtualCableInputId":null,"rvcEnabled":true,"dspEnabled":false,)"
            R"("neuralDenoiseEnabled":true,"noiseSuppressionBackend":"rnnoise","silenceThreshold":0.25,)"
            R"("highpassEnabled":false,"echoCancellationEnabled":false,"rvcTailCleanupMode":"soft_fade",)"
            R"("rvcSilenceGateMode":"preprocessor_vad","rvcProcessingProfile":"volume_aware","indexRate":0.5,)"
            R"("modelSampleRate":null,"modelIsHalf":null}},)"
            R"({"error":"Pitch shift must be between -12 and +12 semitones"},)"
            R"({"error":"Command get_Settings not found"}])");
}

TEST_F(CommandPageTest, StatusAndStartupFromThePage) {
  const std::string result = script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    const status = await bridge.invoke("get_status");
    const previous = await bridge.invoke("get_previous_startup_failure");
    const ready = await bridge.invoke("record_startup_milestone", {milestone: "ui_ready"});
    const unknown = [];
    for (const name of ["Get_Status", "get-status", "get_status ", "get_stat"]) {
      try { await bridge.invoke(name); unknown.push("answered"); } catch (e) { unknown.push(e); }
    }
    return [Object.keys(status), status.monitorRoute.phase, Object.keys(status.monitorRoute).length,
            previous, ready, unknown];)");
  // This script returns an array, so its JSON text is compared directly. The third unknown name
  // ends in a blank, hence the two spaces before `not found`.
  EXPECT_EQ(result, R"([["isRunning","isModelLoaded","pitchShift","blockSizeMs","monitorRoute","primaryOutputDegraded"],)"
                    R"("disabled",12,)"
                    R"(null,null,["Command Get_Status not found","Command get-status not found",)"
                    R"("Command get_status  not found","Command get_stat not found"]])");
  const fs::path logs = root_ / "state" / "logs";
  const auto record = parse_startup_state(testing::file_text(logs / "startup-state.json"));
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->outcome, StartupOutcome::kUiReady);
  // The page records milestones of its own while it starts, so the test searches for `ui_ready`
  // instead of comparing the whole list.
  const auto stages = testing::diagnostic_stages(logs);
  EXPECT_NE(std::find(stages.begin(), stages.end(), "ui_ready"), stages.end());
}

}  // namespace kivo::app::command_page_test
