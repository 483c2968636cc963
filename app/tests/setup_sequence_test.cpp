// The setup sequence's records and log lines for each kind of log folder, without the shell.
#include "app/shell/application/setup_sequence.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/account/sign_in/account_states.h"
#include "app/base/logging/file_logging.h"
#include "app/base/logging/startup_records.h"
#include "app/live/live_voice/live_voice.h"
#include "app/tests/shell_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"

namespace kivo::app::setup_sequence_test {
namespace {

using testing::diagnostic_stages;
using testing::file_text;

// Runs the real setup steps in a child process and then judges them from the parent by the files
// they leave. Each test picks a state home that makes the log folder usable, unresolvable or
// impossible to create, and passes it to run_steps. The stages come back from the startup records
// in logs_, a separate place from the app's own log folder, so they can be read even when no file
// log exists.
class SetupSequenceTest : public testing::LogsFolderTest {
 protected:
  // Runs the steps in a child with the records in logs_ and the local state folder `state`.
  void run_steps(std::optional<std::string> state_home) {
    platform::PathEnvironment environment;
    environment.xdg_state_home = std::move(state_home);
    environment.xdg_data_home = (root_ / "data").string();
    EXPECT_EQ(testing::run_in_child([&] {
                configure_startup_records({nullptr, logs_});
                // The log line expected below carries this name between the level and the target,
                // as in " INFO main app_lib:".
                base::set_current_thread_name("main");
                LiveVoice live(base::real_clock(), AudioRouting::create(base::real_clock()), VoiceSwitching::create(),
                               PipelineSettings::create());
                AccountSession account;
                run_setup_steps(platform::Paths(environment), live, account);
                // Queued lines must reach the file before the child ends, because the parent reads
                // the log afterwards.
                EXPECT_TRUE(drain_file_logging(std::chrono::seconds(1)));
              }),
              0);
  }
};

TEST_F(SetupSequenceTest, ReadyLogFolderGetsTheFileLogAndTheBanner) {
  run_steps((root_ / "state").string());
  EXPECT_EQ(diagnostic_stages(logs_),
            (std::vector<std::string>{"app setup entered", "app log directory ready", "file logging initialized",
                                      "app setup completed"}));
  const auto app_logs = root_ / "state" / "daze.marlquist.app" / "logs";
  const std::string log = file_text(app_logs / "kivorvc.log");
  // The leading \n demands a line break before the banner, and the time is matched by shape only.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n=== RVC Sorvel started at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d ===\n)")))
      << log;
  EXPECT_NE(log.find(" INFO main app_lib: RVC Sorvel starting...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("app_lib: Log directory: " + app_logs.string() + "\n"), std::string::npos);
  EXPECT_NE(log.find("app_lib: Loaded persisted config from " +
                     (root_ / "data" / "daze.marlquist.app" / "config.json").string() + "\n"),
            std::string::npos);
}

TEST_F(SetupSequenceTest, UnresolvableLogFolderRecordsNoFolderStage) {
  // With no state home, and no other folder but the data home set, there is nothing to derive a
  // log folder from.
  run_steps(std::nullopt);
  EXPECT_EQ(diagnostic_stages(logs_), (std::vector<std::string>{"app setup entered", "app setup completed"}));
}

TEST_F(SetupSequenceTest, LogFolderThatCannotBeCreatedGetsNoFileLog) {
  // A regular file takes the place of the logs folder's parent, so creating "logs" beneath it
  // fails.
  testing::write_text(root_ / "blocked" / "daze.marlquist.app", "a file where the folder belongs");
  run_steps((root_ / "blocked").string());
  EXPECT_EQ(diagnostic_stages(logs_), (std::vector<std::string>{"app setup entered", "app log directory unavailable",
                                                                "app setup completed"}));
}

}  // namespace
}  // namespace kivo::app::setup_sequence_test
