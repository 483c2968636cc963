#pragma once
// What the start-up record tests share: a temporary logs folder, and scenarios run in a child
// process of their own because the records are process-wide and set once.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/tests/config_test_support.h"

namespace kivo::app::testing {

// The records' logs folder inside the test's temporary folder, not created: the records create it.
class LogsFolderTest : public TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    root_ = folder_;
    logs_ = root_ / "state" / "logs";
  }

  std::filesystem::path root_;
  std::filesystem::path logs_;
};

inline std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Runs `body` in a forked child; the child's assertion failures print there and make it exit 1.
// Returns the child's exit code (128 + signal when a signal ended it).
template <class Body>
int run_in_child(Body&& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `body` as run_in_child does, in a child whose records follow `setup` and whose launch has
// started.
template <class Body>
int run_in_launch(const StartupRecordsSetup& setup, Body&& body) {
  return run_in_child([&] {
    configure_startup_records(setup);
    begin_startup_state();
    body();
  });
}

}  // namespace kivo::app::testing
