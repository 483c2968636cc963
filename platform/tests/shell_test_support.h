#pragma once
// Helpers for the shell's tests: each case that starts GTK runs in a forked child on the test
// display of the Xvfb fixture (KIVO_XVFB_DISPLAY_FILE names the file that holds its name).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace kivo::platform::shell_test_support {

// Runs `body` in a forked child; its exit code (1 after a failed expectation, 128 + signal).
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

inline bool use_test_display() {
  std::ifstream in(KIVO_XVFB_DISPLAY_FILE);
  std::string display;
  if (!(in >> display)) return false;
  ::setenv("DISPLAY", display.c_str(), 1);
  return true;
}

}  // namespace kivo::platform::shell_test_support
