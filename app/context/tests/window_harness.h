#pragma once
// Helpers for programs that open real windows of the application context under a test display:
// connecting to the display of the Xvfb fixture and driving the GTK main loop until a condition
// holds, with an upper bound instead of fixed sleeps.

#include <glib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kivo-base/error.h"
#include "platform/webview.h"

namespace kivo::app::context::testing {

// Points DISPLAY at the fixture's display when KIVO_TEST_DISPLAY_FILE names one, then starts GTK.
// False when there is no display to test on.
inline bool start_gtk_on_test_display() {
  if (const char* file = std::getenv("KIVO_TEST_DISPLAY_FILE"); file != nullptr) {
    std::ifstream in(file);
    std::string display;
    if (!(in >> display)) return false;
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  if (std::getenv("DISPLAY") == nullptr) return false;
  return platform::webview::start_gtk().has_value();
}

// Runs the main loop until `done()` holds or `limit` has passed; returns `done()`.
template <class Done>
bool pump_until(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Wakes the blocking iteration now and then, so the deadline is noticed without busy waiting.
  const guint ticker = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) platform::webview::iterate_main_loop(true);
  g_source_remove(ticker);
  return done();
}

// What every thread of this process is doing, for the message of a test that found the process
// stuck: gdb's backtraces, threads with the same innermost frames told once with their count and
// names, each frame cut to its function. Says why when gdb is missing or cannot attach.
inline std::string thread_backtraces(int frames = 14) {
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string command = "timeout 180 gdb -nx -batch -p " + std::to_string(::getpid()) +
                              " -ex 'set pagination off' -ex 'thread apply all bt " + std::to_string(frames) +
                              "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(no thread backtraces: gdb could not be started)";
  std::string text;
  char chunk[4096];
  while (std::size_t got = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, got);
  ::pclose(pipe);
  // "Thread 3 (Thread 0x7f.. (LWP 12) "name"):" opens a thread; "#N  0x.. in function (args) at file:line" its frames.
  std::map<std::string, std::vector<std::string>> stacks;  // frames -> thread names
  std::string name, frames_text;
  auto close_thread = [&] {
    if (!name.empty()) stacks[frames_text].push_back(name);
    name.clear();
    frames_text.clear();
  };
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Thread ", 0) == 0) {
      close_thread();
      const auto open = line.find(" \"");
      const auto close = line.rfind('"');
      name = open == std::string::npos || close <= open + 2 ? "?" : line.substr(open + 2, close - open - 2);
    } else if (!name.empty() && line.rfind("#", 0) == 0) {
      std::string frame = line.substr(line.find_first_not_of(' ', line.find(' ')));
      if (const auto in = frame.find(" in "); frame.rfind("0x", 0) == 0 && in != std::string::npos) frame = frame.substr(in + 4);
      const auto at = frame.rfind(" at ");
      const std::string where = at == std::string::npos ? "" : frame.substr(at);
      if (const auto args = frame.find(" ("); args != std::string::npos) frame = frame.substr(0, args);
      if (frame.size() > 140) frame = frame.substr(0, 140) + "...";
      // The C library's own frames below the innermost one say nothing more.
      const bool libc = where.rfind(" at ./", 0) == 0 || where.rfind(" at ../", 0) == 0;
      if (libc && !frames_text.empty()) continue;
      frames_text += "    " + frame + where + "\n";
    }
  }
  close_thread();
  if (stacks.empty()) return "(no thread backtraces: gdb could not attach)";
  std::string out = "threads of the test process:\n";
  for (const auto& [stack, names] : stacks) {
    out += "  " + std::to_string(names.size()) + " x";
    for (std::size_t i = 0; i < names.size() && i < 6; ++i) out += " " + names[i];
    if (names.size() > 6) out += " ...";
    out += "\n" + stack;
  }
  return out;
}

// The awaited result of `body` (an async function body) as JSON. A script that does not finish
// fails with what every thread was doing then.
inline base::Result<std::string> run_script(platform::webview::Window& window, std::string body,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::optional<base::Result<std::string>> result;
  window.run_script(std::move(body), [&result](base::Result<std::string> r) { result = std::move(r); });
  if (!pump_until([&] { return result.has_value(); }, limit)) {
    return base::fail("the script did not finish; " + thread_backtraces());
  }
  return *result;
}

}  // namespace kivo::app::context::testing
