// The log commands through their bindings, on a log folder in a temporary home.
#include "app/base/logging/log_commands.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/tests/command_test_support.h"
#include "kivo-base/json.h"

namespace kivo::app::log_commands_test {

namespace fs = std::filesystem;
using testing::json;

constexpr std::string_view kFolderUnknown =
    R"("Failed to get log directory: the local data folder is unknown: neither XDG_STATE_HOME nor HOME is an absolute path")";

class LogCommandsTest : public testing::CommandTest {
 protected:
  fs::path logs() const { return folder_ / "state" / "daze.marlquist.app" / "logs"; }

  void write_log(const fs::path& name, std::string_view bytes) {
    fs::create_directories(logs());
    std::ofstream(logs() / name, std::ios::binary) << bytes;
  }

  // "ok <json>" or "refused <json>".
  std::string answer_of(std::string name, std::string_view payload = "{}") {
    const auto answer = call(std::move(name), payload);
    EXPECT_TRUE(answer.has_value());
    return answer ? (answer->ok ? "ok " : "refused ") + answer->json : "none";
  }

  std::set<std::string> names_in_logs() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs())) names.insert(entry.path().filename().string());
    return names;
  }

  void use_environment(platform::PathEnvironment environment) { *paths_ = platform::Paths(std::move(environment)); }
};

// `count` lines "line 1" … as a log.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += fmt::format("line {}\n", i);
  return text;
}

// The JSON array of "line first" … "line last".
std::string numbered_array(int first, int last) {
  std::vector<std::string> lines;
  for (int i = first; i <= last; ++i) lines.push_back(fmt::format("line {}", i));
  return base::json::Value(lines).dump();
}

TEST_F(LogCommandsTest, RecentLogsKeepTheLastLinesInFileOrder) {
  struct Case {
    std::string name;
    std::string log;
    std::string payload;
    std::string want;
  };
  const std::string long_line(20'000, 'y');
  // A "\r" as the buffer's last byte and its "\n" in the next read still make one line end.
  const std::string split_crlf(8'191, 'x');
  const Case cases[] = {
      {"more asked than held", "one\ntwo\nthree\n", R"({"lines":5})", R"(ok ["one","two","three"])"},
      {"default of 100", numbered_lines(150), "{}", "ok " + numbered_array(51, 150)},
      {"null is the default", numbered_lines(101), R"({"lines":null})", "ok " + numbered_array(2, 101)},
      {"a payload that is no object", numbered_lines(3), "[7]", "ok " + numbered_array(1, 3)},
      {"none asked", "one\ntwo\n", R"({"lines":0})", "ok []"},
      {"the largest count allocates nothing by it", "one\ntwo\nthree", R"({"lines":18446744073709551615})",
       R"(ok ["one","two","three"])"},
      {"line ends", "a\r\nb\n\n\nc\r", R"({"lines":10})", R"(ok ["a","b","","","c\r"])"},
      {"an empty log", "", "{}", "ok []"},
      {"lines across reads", split_crlf + "\r\n" + long_line + "\nend", R"({"lines":3})",
       fmt::format(R"(ok ["{}","{}","end"])", split_crlf, long_line)},
      {"ill-formed UTF-8", "ok \xC3\xA9\n\xFF" "bad\ncut \xE6\x97\n", "{}",
       "ok [\"ok \xC3\xA9\",\"\xEF\xBF\xBD" "bad\",\"cut \xEF\xBF\xBD\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_log("kivorvc.log", c.log);
    EXPECT_EQ(answer_of("get_recent_logs", c.payload), c.want);
  }
}

TEST_F(LogCommandsTest, RecentLogsWithoutALogFileSaySo) {
  EXPECT_EQ(answer_of("get_recent_logs"), R"(ok ["No log file found."])");
  // Old logs are not read in its place.
  write_log("kivorvc.previous.log", "older\n");
  EXPECT_EQ(answer_of("get_recent_logs"), R"(ok ["No log file found."])");
}

TEST_F(LogCommandsTest, RecentLogsStopAtAReadErrorWithWhatWasRead) {
  // A folder in the log's place opens, but its first read fails.
  fs::create_directories(logs() / "kivorvc.log");
  EXPECT_EQ(answer_of("get_recent_logs"), "ok []");
}

TEST_F(LogCommandsTest, RecentLogsDoNotWaitForAFifoInTheLogsPlace) {
  fs::create_directories(logs());
  ASSERT_EQ(::mkfifo((logs() / "kivorvc.log").c_str(), 0600), 0);
  EXPECT_EQ(answer_of("get_recent_logs"), "ok []");
}

TEST_F(LogCommandsTest, RecentLogsRefuseCountsThatAreNoUnsignedInteger) {
  for (const std::string_view payload : {R"({"lines":-1})", R"({"lines":1.5})", R"({"lines":"5"})"}) {
    SCOPED_TRACE(payload);
    const std::string answer = answer_of("get_recent_logs", payload);
    EXPECT_TRUE(answer.starts_with("refused \"invalid args `lines` for command `get_recent_logs`: ")) << answer;
  }
}

TEST_F(LogCommandsTest, LogDirectoryIsTheLocalStateLogsFolderAsText) {
  EXPECT_EQ(answer_of("get_log_directory"), "ok " + base::json::Value(logs().string()).dump());
  EXPECT_FALSE(fs::exists(logs()));

  platform::PathEnvironment environment;
  environment.xdg_state_home = (folder_ / "st\xFF" "ate").string();
  use_environment(environment);
  EXPECT_EQ(answer_of("get_log_directory"),
            "ok " + base::json::Value((folder_ / "st\xEF\xBF\xBD" "ate/daze.marlquist.app/logs").string()).dump());
}

TEST_F(LogCommandsTest, EveryLogCommandFailsWithoutALocalStateFolder) {
  use_environment({});
  for (const char* command : {"get_recent_logs", "get_log_directory", "clear_old_logs"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(answer_of(command), fmt::format("refused {}", kFolderUnknown));
  }
}

TEST_F(LogCommandsTest, ClearOldLogsDeletesOnlyLowerCaseLogNamesBesideTheCurrentLog) {
  for (const char* name : {"kivorvc.log", "kivorvc.previous.log", "notes.txt", "CAPS.LOG", ".log"}) write_log(name, "x\n");
  EXPECT_EQ(answer_of("clear_old_logs"), R"(ok "Cleared 1 old log files.")");
  EXPECT_EQ(names_in_logs(), (std::set<std::string>{"kivorvc.log", "notes.txt", "CAPS.LOG", ".log"}));

  // A folder named like a log is no log file: it stays and does not count.
  fs::create_directories(logs() / "archive.log");
  for (const char* name : {"a..log", "x.y.log", "..log", "kivorvc.log.1", "b.logs"}) write_log(name, "x\n");
  EXPECT_EQ(answer_of("clear_old_logs"), R"(ok "Cleared 3 old log files.")");
  EXPECT_EQ(names_in_logs(), (std::set<std::string>{"kivorvc.log", "notes.txt", "CAPS.LOG", ".log", "archive.log",
                                                    "kivorvc.log.1", "b.logs"}));
}

TEST_F(LogCommandsTest, ClearOldLogsCountsZeroOnAnEmptyFolderAndNeedsAFolder) {
  EXPECT_EQ(answer_of("clear_old_logs"), R"(ok "No logs to clear.")");
  fs::create_directories(logs());
  EXPECT_EQ(answer_of("clear_old_logs"), R"(ok "Cleared 0 old log files.")");
}

}  // namespace kivo::app::log_commands_test
