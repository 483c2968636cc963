#pragma once
// What the entry tests share: program_entry run in a forked child with its own folders and
// environment, its standard output captured, and launch histories written as fixtures.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/logging/launch_history.h"
#include "app/shell/entry/program_entry.h"
#include "app/tests/config_test_support.h"
#include "app/tests/startup_recovery_test_support.h"

extern char** environ;

namespace kivo::app::entry_test_support {

struct ChildResult {
  int exit_code = -1;
  std::string output;
};

// Everything written to `fd` until its writers close it; closes it.
inline std::string read_until_closed(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// The exit code of a child, 128 + the signal when a signal ended it.
inline int wait_exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Spawned {
  pid_t pid = 0;
  int output = -1;  // the read end of its standard output
};

// Starts `argv` (the program's path first) with `environment` (empty: this process's), its
// standard output, and with `with_errors` its standard error too, into one pipe.
inline Spawned spawn_piped(std::vector<std::string> argv, std::vector<std::string> environment, bool with_errors) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (with_errors) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  Spawned spawned;
  EXPECT_EQ(::posix_spawn(&spawned.pid, args[0], &actions, nullptr, args.data(), environment.empty() ? environ : envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  spawned.output = out[0];
  return spawned;
}

// Runs `body` in a forked child whose standard output is captured; `body` ends the process.
inline ChildResult run_captured(const std::function<void()>& body) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[1]);
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 90 : 91);  // 91: the body returned
  }
  ::close(out[1]);
  ChildResult result;
  result.output = read_until_closed(out[0]);
  result.exit_code = wait_exit_code(child);
  return result;
}

inline LaunchSummary launch(std::string id, std::string outcome, bool reported = false) {
  LaunchSummary s;
  s.launch_id = std::move(id);
  s.app_version = "1.4.0";
  s.stage = "primary_instance_confirmed";
  s.outcome = std::move(outcome);
  s.ui_rendering_mode = "hardware";
  s.reported = reported;
  return s;
}

// A temporary home for the child: XDG folders point inside it, and the variables the entry and
// the rendering decision read start unset.
class EntryChildTest : public testing::TempFolderTest {
 protected:
  std::filesystem::path logs() const { return folder_ / "state" / "daze.marlquist.app" / "logs"; }

  void write_history(const std::vector<LaunchSummary>& launches) const {
    testing::write_text(logs() / "startup-history.json", write_startup_history(StartupHistory{1, launches}));
  }

  // Call first in the child.
  void isolate_child_environment() const {
    ::setenv("HOME", folder_.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder_ / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    for (const char* name : {"KIVO_LAUNCH_TRIGGER", "KIVO_WEBVIEW2_SOFTWARE_RENDERING",
                             "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "KIVO_ISOLATED_QA", "GIO_LAUNCHED_DESKTOP_FILE",
                             "GIO_LAUNCHED_DESKTOP_FILE_PID"}) {
      ::unsetenv(name);
    }
  }

  // program_entry with `arguments` after a program path, in an isolated child; `prepare` runs in
  // the child first, `run` is the application run.
  ChildResult enter(std::vector<std::string> arguments, ProcessRoles roles,
                    const std::function<void()>& prepare = {}) const {
    return run_captured([&] {
      isolate_child_environment();
      if (prepare) prepare();
      arguments.insert(arguments.begin(), "/opt/kivo-daze/bin/kivo-daze");
      program_entry(std::move(arguments), std::move(roles));
    });
  }
};

}  // namespace kivo::app::entry_test_support
