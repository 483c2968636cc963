/*
 * Feeds numeric failure kinds to on_webview_process_failed and checks the response, the stage and
 * the diagnostic lines that follow. The scenarios run in a child process, where the records are
 * pointed at the test's folder and the startup state is begun before a failure is reported, so
 * reload counts do not carry over between tests. Whether ui_ready was recorded decides the
 * outcome: after it renderer failures ask for a reload, before it failures are just recorded.
 */
#include "app/shell/startup_recovery/process_failure.h"

#include <gtest/gtest.h>

#include <string>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/tests/startup_recovery_test_support.h"

namespace kivo::app::process_failure_test {
namespace {

using R = ProcessFailureResponse;

class ProcessFailureTest : public testing::LogsFolderTest {
 protected:
  template <class Body>
  void scenario(Body&& body) {
    // Checks that fail inside the child are not known to this process; the exit code of 0 carries
    // the result back.
    EXPECT_EQ(testing::run_in_child([&] {
                configure_startup_records({nullptr, logs_});
                begin_startup_state();
                body();
              }),
              0);
  }
  // The search resumes one character after the last hit, so this counts occurrences in the whole
  // text, not lines.
  std::size_t diagnostic_count(std::string_view event) {
    const auto text = testing::file_text(logs_ / "startup-diagnostic.txt");
    std::size_t count = 0;
    for (auto at = text.find(event); at != std::string::npos; at = text.find(event, at + 1)) ++count;
    return count;
  }
};

TEST(ProcessFailureCategories, KindsMapToTheirStages) {
  const struct Case {
    int kind;
    std::string_view stage;
  } cases[] = {{0, "webview_browser_process_exited"},      {1, "webview_render_process_exited"},
               {2, "webview_render_process_unresponsive"}, {3, "webview_render_process_exited"},
               {4, "webview_process_failed_other"},        {5, "webview_process_failed_other"},
               {6, "webview_gpu_process_exited"},          {7, "webview_process_failed_other"},
               {9, "webview_process_failed_other"},        {12, "webview_process_failed_other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(process_failure_stage(c.kind), c.stage);
  }
}

TEST_F(ProcessFailureTest, AfterUiReadyThreeRendererFailuresReloadAndTheFourthDoesNothing) {
  scenario([&] {
    record_startup_stage("ui_ready");
    // Kinds 1 and 2 draw on one allowance of three reloads: the first, third and fifth steps use
    // it up, and the 6 and 0 between them cost nothing.
    const struct Step {
      int kind;
      R want;
    } steps[] = {{1, R::kReload}, {6, R::kNothing}, {2, R::kReload}, {0, R::kNothing},
                 {1, R::kReload}, {1, R::kNothing}, {2, R::kNothing}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.kind);
      EXPECT_EQ(on_webview_process_failed(step.kind), step.want);
    }
    EXPECT_EQ(renderer_reload_count(), 3u);
    EXPECT_EQ(diagnostic_count("webview reloaded after renderer failure"), 3u);
    EXPECT_TRUE(with_startup_state([](const StartupStateRecord& record) { EXPECT_EQ(record.stage, "ui_ready"); }));
  });
}

TEST_F(ProcessFailureTest, BeforeUiReadyEachCategoryIsRecordedOnce) {
  scenario([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(on_webview_process_failed(2), R::kNothing);
    EXPECT_EQ(diagnostic_count("webview render process unresponsive"), 1u);
    EXPECT_EQ(on_webview_process_failed(1), R::kNothing);
    EXPECT_EQ(on_webview_process_failed(3), R::kNothing);
    EXPECT_EQ(diagnostic_count("webview render process exited"), 1u) << "kinds 1 and 3 share their stage";
    EXPECT_EQ(on_webview_process_failed(12), R::kNothing);
    EXPECT_TRUE(with_startup_state([](const StartupStateRecord& record) {
      EXPECT_EQ(record.stage, "webview_process_failed_other");
      // An earlier stage keeps its elapsed time after a later one has replaced it as the current
      // stage.
      EXPECT_TRUE(record.stage_elapsed_ms.contains("webview_render_process_unresponsive"));
    }));
    EXPECT_EQ(renderer_reload_count(), 0u);
  });
}

}  // namespace
}  // namespace kivo::app::process_failure_test
