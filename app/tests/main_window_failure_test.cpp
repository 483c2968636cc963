#include "app/shell/startup_recovery/main_window_failure.h"

#include <gtest/gtest.h>

#include <string>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/startup_recovery/run_failure.h"
#include "app/tests/startup_recovery_test_support.h"

namespace kivo::app::main_window_failure_test {
namespace {

// Scenarios run in children without a display: every dialog answers its cancel id (close).
class StartupFailureTest : public testing::LogsFolderTest {
 protected:
  template <class Body>
  int scenario(bool begin, Body&& body) {
    return testing::run_in_child([&] {
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      configure_startup_records({nullptr, logs_});
      if (begin) begin_startup_state();
      body();
    });
  }
  std::string diagnostics() { return testing::file_text(logs_ / "startup-diagnostic.txt"); }
  StartupStateRecord record() {
    auto parsed = parse_startup_state(testing::file_text(logs_ / "startup-state.json"));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    return parsed.value_or(StartupStateRecord{});
  }
};

TEST_F(StartupFailureTest, AtStartUpAFailureIsRecordedAndTheProcessEndsWithOne) {
  const struct Case {
    const char* name;
    MainWindowError error;
    std::string_view stage;
    std::string_view diagnostic;
  } cases[] = {
      {"runtime missing", {"webview2_runtime_missing", true}, "webview_runtime_missing", "webview2 runtime missing"},
      {"creation failed", {"hresult_0x80004005", false}, "webview_create_failed", "webview2 window creation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(logs_);
    EXPECT_EQ(scenario(true, [&] { handle_main_window_failure(c.error, false); }), 1);
    const auto state = record();
    EXPECT_EQ(state.stage, c.stage);
    EXPECT_EQ(state.error_code, c.error.code);
    EXPECT_NE(diagnostics().find(c.diagnostic), std::string::npos);
  }
}

TEST_F(StartupFailureTest, InARunningInstanceTheProgramKeepsRunning) {
  EXPECT_EQ(scenario(true,
                     [&] {
                       record_startup_stage("ui_ready");
                       handle_main_window_failure({"window_create_failed", false}, true);
                       EXPECT_TRUE(main_window_failed());
                     }),
            0);
  EXPECT_EQ(record().stage, "ui_ready") << "a start that ended keeps its record";
  EXPECT_NE(diagnostics().find("webview2 window creation failed"), std::string::npos);
}

TEST_F(StartupFailureTest, ErrorCodeKeepsItsFirst48CharactersAndFollowsTheCurrentStage) {
  EXPECT_EQ(scenario(true,
                     [&] {
                       const std::string long_code = std::string(47, 'a') + "\xC3\xA9" + "tail";
                       record_startup_failure("webview_create_failed", long_code);
                       record_startup_failure("webview_create_failed", "second");
                       EXPECT_TRUE(with_startup_state([](const StartupStateRecord& r) {
                         EXPECT_EQ(r.error_code, "second") << "the current stage takes the newer code";
                       }));
                       record_startup_failure("webview_create_failed", std::string(47, 'b') + "\xC3\xA9" + "tail");
                       EXPECT_TRUE(with_startup_state([](const StartupStateRecord& r) {
                         EXPECT_EQ(r.error_code, std::string(47, 'b') + "\xC3\xA9");
                       }));
                       record_startup_stage("shell_visible");
                       record_startup_failure("webview_create_failed", "third");
                       EXPECT_TRUE(with_startup_state([](const StartupStateRecord& r) {
                         EXPECT_EQ(r.stage, "shell_visible");
                         EXPECT_NE(r.error_code, "third");
                       }));
                     }),
            0);
}

TEST_F(StartupFailureTest, ARunFailureShowsItsDialogOnlyWhenNoWindowFailureDidBefore) {
  EXPECT_EQ(scenario(true, [&] { handle_run_failure(base::fail("no display").error()); }), 0);
  EXPECT_EQ(record().stage, "app_run_failed");
  EXPECT_EQ(record().error_code, "app_run_failed");
  EXPECT_NE(diagnostics().find("app run failed"), std::string::npos);

  std::filesystem::remove_all(logs_);
  EXPECT_EQ(scenario(true,
                     [&] {
                       set_main_window_failed();
                       handle_run_failure(base::fail("no display").error());
                     }),
            0);
  EXPECT_EQ(record().stage, "app_run_failed");
  EXPECT_EQ(record().error_code, std::nullopt) << "the dialog's failure record is written by the first failure only";
}

}  // namespace
}  // namespace kivo::app::main_window_failure_test
