#pragma once
// What the window tests on the start-up recovery probe share: the test display, a probe started
// with the test's own folders, its exit and its relaunched child, and the /proc entries of a
// process. The teardown ends every process a case started.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/shell/startup_recovery/relaunch.h"
#include "app/tests/startup_recovery_test_support.h"
#include "kivo_test_paths.h"

namespace kivo::app::testing {

inline std::optional<std::string> test_display() {
  const char* file = std::getenv("KIVO_TEST_DISPLAY_FILE");
  if (file == nullptr) return std::nullopt;
  std::ifstream in(file);
  std::string display;
  if (!(in >> display)) return std::nullopt;
  return display;
}

// The NUL-separated entries of /proc/<pid>/<name>.
inline std::vector<std::string> proc_entries(int pid, const char* name) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, name), std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

inline bool contains(const std::vector<std::string>& entries, std::string_view wanted) {
  return std::ranges::find(entries, wanted) != entries.end();
}

inline std::optional<std::string> value_of(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// Ends a process that is not our child through a pidfd, so a reused pid is never hit.
inline void kill_by_pidfd(int pid) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
}

class RecoveryProbeTest : public TempFolderTest {
 protected:
  void SetUp() override {
    display_ = test_display();
    if (!display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    TempFolderTest::SetUp();
  }

  void TearDown() override {
    if (probe_ > 0 && !exit_code_) {
      ::kill(probe_, SIGKILL);
      ::waitpid(probe_, nullptr, 0);
    }
    if (!display_) return;
    // The relaunched probe and every web process of either probe carry the probe's folder in their
    // environment, also once the probe that started them is gone; they may still write caches into
    // the folder, so they end before it goes.
    end_processes_of(folder_);
    std::error_code failed;
    for (int attempt = 0; attempt < 50; ++attempt) {
      failed.clear();
      std::filesystem::remove_all(folder_, failed);
      if (!failed) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the test's folder could not be removed: " << failed.message() << " " << folder_;
  }

  // Ends every process whose environment names `folder` as the probe's folder, and waits until
  // each has gone (up to ten seconds).
  static void end_processes_of(const std::filesystem::path& folder) {
    const std::string mark = "KIVO_PROBE_DIR=" + folder.string();
    std::vector<int> ended;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string id = entry.path().filename().string();
      if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
      const int pid = std::stoi(id);
      if (pid == ::getpid() || !contains(proc_entries(pid, "environ"), mark)) continue;
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) continue;
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      ended.push_back(pidfd);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const int pidfd : ended) {
      pollfd gone{pidfd, POLLIN, 0};
      while (::poll(&gone, 1, 100) == 0 && std::chrono::steady_clock::now() < deadline) {
      }
      ::close(pidfd);
    }
  }

  // Starts the probe in `mode` with the test's folders and display; `environment` adds to them.
  void start_probe(const char* mode, std::vector<std::string> environment = {}) {
    environment.push_back("DISPLAY=" + *display_);
    environment.push_back("KIVO_PROBE_DIR=" + folder_.string());
    environment.push_back("HOME=" + folder_.string());
    environment.push_back("XDG_CONFIG_HOME=" + (folder_ / "config").string());
    environment.push_back("XDG_DATA_HOME=" + (folder_ / "data").string());
    environment.push_back("XDG_STATE_HOME=" + (folder_ / "state-home").string());
    environment.push_back("XDG_RUNTIME_DIR=" + folder_.string());
    for (const char* name : {"PATH", "LSAN_OPTIONS", "ASAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    auto started = spawn_detached(KIVO_STARTUP_RECOVERY_PROBE, KIVO_STARTUP_RECOVERY_PROBE, {mode}, environment);
    ASSERT_TRUE(started) << started.error();
    probe_ = *started;
  }

  // The probe's exit code once it ended within `limit`; a limit of 0 looks once.
  std::optional<int> wait_for_exit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      if (::waitpid(probe_, &status, WNOHANG) == probe_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      } else {
        break;
      }
    }
    return exit_code_;
  }

  bool wait_for_file(const std::filesystem::path& file, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::filesystem::exists(file);
  }

  // The pid the relaunched probe wrote, once it did.
  std::optional<int> relaunched() {
    if (folder_.empty() || !std::filesystem::exists(folder_ / "relaunched.pid")) return std::nullopt;
    return std::stoi(file_text(folder_ / "relaunched.pid"));
  }

  std::string diagnostics() { return file_text(folder_ / "state" / "logs" / "startup-diagnostic.txt"); }

  std::optional<std::string> display_;
  int probe_ = -1;
  std::optional<int> exit_code_;
};

}  // namespace kivo::app::testing
