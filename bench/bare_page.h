#pragma once
// The baseline every idle-cost figure stands beside: the bare WebKitGTK program
// (bench/bare_webkit_window.cpp) showing the built page from disk, in a home of its own.
//
//   auto cost = kivo::bench::bare_page::with_bare_page("idle", [](pid_t child) { return measure(child); });
//
// Needs DISPLAY set, BARE_WEBKIT_WINDOW defined by the benchmark's target and KIVO_FRONT_END_DIST
// among its test paths (or defined).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#ifndef KIVO_FRONT_END_DIST
#include "kivo_test_paths.h"
#endif

namespace kivo::bench::bare_page {

// Runs the bare program with the built page in a fresh home named after `label`, and from 5 s
// after its first frame on hands its process id to `measure`; none when it did not start.
template <class Measure>
auto with_bare_page(const std::string& label, Measure measure) -> std::optional<decltype(measure(pid_t{}))> {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / fmt::format("kivo-{}-bench-bare-{}", label, ::getpid());
  fs::remove_all(home);
  fs::create_directories(home / "cache");
  std::vector<std::string> variables = {"HOME=" + home.string(),
                                        "XDG_DATA_HOME=" + (home / "data").string(),
                                        "XDG_CACHE_HOME=" + (home / "cache").string(),
                                        "XDG_RUNTIME_DIR=" + home.string(),
                                        std::string("DISPLAY=") + std::getenv("DISPLAY")};
  std::vector<char*> environment;
  for (auto& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  std::string program = BARE_WEBKIT_WINDOW, dist = KIVO_FRONT_END_DIST, stay = "--stay";
  char* argv[] = {program.data(), dist.data(), stay.data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t child = -1;
  const int failed = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environment.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::optional<decltype(measure(pid_t{}))> measured;
  if (failed == 0) {
    std::string seen;
    char buffer[64];
    ssize_t got = 0;
    while (seen.find("first frame\n") == std::string::npos && (got = ::read(out[0], buffer, sizeof buffer)) > 0) {
      seen.append(buffer, static_cast<std::size_t>(got));
    }
    if (seen.find("first frame\n") != std::string::npos) {
      // Past the splash, as in the program's window.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      measured = measure(child);
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
  }
  ::close(out[0]);
  fs::remove_all(home);
  return measured;
}

}  // namespace kivo::bench::bare_page
