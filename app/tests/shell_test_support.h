#pragma once
// What the shell and file-log tests share: the stages a run appended to startup-diagnostic.txt,
// and the log files' places.

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/tests/startup_recovery_test_support.h"

namespace kivo::app::testing {

// The stage texts of the blocks in `logs`/startup-diagnostic.txt, in order.
inline std::vector<std::string> diagnostic_stages(const std::filesystem::path& logs) {
  std::vector<std::string> stages;
  const std::string text = file_text(logs / "startup-diagnostic.txt");
  const std::regex stage(R"(\] ([^\n]*)\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), stage); it != std::sregex_iterator(); ++it) {
    stages.push_back((*it)[1]);
  }
  return stages;
}

// The two log files in the test's logs folder (not created).
class LogFilesTest : public LogsFolderTest {
 protected:
  std::filesystem::path current() const { return logs_ / "kivorvc.log"; }
  std::filesystem::path previous() const { return logs_ / "kivorvc.previous.log"; }
};

}  // namespace kivo::app::testing
