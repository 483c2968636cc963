// Cold start of kivo-daze, from the process start to the setup sequence's end (its "app setup
// completed" diagnostic stage, then SIGTERM), against a bare GTK program that opens and closes a
// window. Rounds alternate between the two in one run, each kivo-daze round with fresh folders;
// the counters are the medians and their ratio (kivo-daze / bare GTK).
//
// Needs an X display: without DISPLAY the benchmark starts its own through
// scripts/xvfb-test-display.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

std::string display_name() {
  if (const char* display = std::getenv("DISPLAY"); display != nullptr) return display;
  static const fs::path dir = fs::temp_directory_path() / fmt::format("kivo-start-bench-display-{}", ::getpid());
  static const bool started =
      std::system(fmt::format("'{}' start '{}' >/dev/null", KIVO_XVFB_SCRIPT, dir.string()).c_str()) == 0;
  static const int stop_at_exit = std::atexit(
      [] { (void)std::system(fmt::format("'{}' stop '{}' >/dev/null", KIVO_XVFB_SCRIPT, dir.string()).c_str()); });
  (void)stop_at_exit;
  std::ifstream in(dir / "display");
  std::string name;
  if (!started || !(in >> name)) return {};
  return name;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& variables) {
  std::vector<std::string> owned = variables;
  std::vector<char*> environment;
  for (auto& variable : owned) environment.push_back(variable.data());
  environment.push_back(nullptr);
  std::string path = program;
  char* arguments[] = {path.data(), nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, path.c_str(), nullptr, nullptr, arguments, environment.data()) != 0) return -1;
  return child;
}

bool setup_completed(const fs::path& diagnostic) {
  std::ifstream in(diagnostic);
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find("] app setup completed\n") != std::string::npos;
}

std::optional<double> kivo_daze_round(const std::string& display, int round) {
  const fs::path home = fs::temp_directory_path() / fmt::format("kivo-start-bench-{}-{}", ::getpid(), round);
  fs::remove_all(home);
  const fs::path diagnostic = home / "state" / "daze.marlquist.app" / "logs" / "startup-diagnostic.txt";
  const auto start = Clock::now();
  const pid_t child = spawn(KIVO_DAZE, {"HOME=" + home.string(), "XDG_STATE_HOME=" + (home / "state").string(),
                                        "XDG_DATA_HOME=" + (home / "data").string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string(),
                                        "XDG_RUNTIME_DIR=" + home.string(), "DISPLAY=" + display});
  if (child < 0) return std::nullopt;
  std::optional<double> took;
  while (Clock::now() - start < std::chrono::seconds(30)) {
    if (setup_completed(diagnostic)) {
      took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    if (::waitpid(child, nullptr, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(home);
  return took;
}

std::optional<double> bare_gtk_round(const std::string& display) {
  const auto start = Clock::now();
  const pid_t child = spawn(BARE_GTK_WINDOW, {"DISPLAY=" + display});
  if (child < 0) return std::nullopt;
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_ColdStartToSetupCompleted(benchmark::State& state) {
  const std::string display = display_name();
  if (display.empty()) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) {
    std::vector<double> app;
    std::vector<double> bare;
    for (int round = 0; round < kRounds; ++round) {
      const auto a = kivo_daze_round(display, round);
      const auto b = bare_gtk_round(display);
      if (!a || !b) {
        state.SkipWithError("a round failed");
        return;
      }
      app.push_back(*a);
      bare.push_back(*b);
    }
    state.counters["kivo_daze_ms"] = median(app);
    state.counters["bare_gtk_ms"] = median(bare);
    state.counters["ratio"] = median(app) / median(bare);
  }
}
BENCHMARK(BM_ColdStartToSetupCompleted)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
