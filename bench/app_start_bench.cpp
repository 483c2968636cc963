// Cold start of kivo-daze, in two figures:
//  - from the process start to the setup sequence's end (its "app setup completed" diagnostic
//    stage), against a bare GTK program that opens and closes a window;
//  - from the process start to the front end's first painted frame in the main window (the page's
//    "shell_visible" milestone, which it reports from its first animation frame after mounting),
//    against a bare WebKitGTK program that opens one window, loads the same built page from disk
//    and reports its first animation frame after loading. This is the wait a user sees.
// Rounds alternate between the program and its baseline in one run, each round with fresh
// folders; the counters are the medians and their ratio (kivo-daze / baseline).
//
// A round ends when every process it started has ended: the program and whatever it started (the
// page's web and network processes, workers), which this process reaps as their subreaper. Only
// then are the round's folders removed, so no process of the round still writes its caches there.
// The program's own processes must end with it: one still running kProcessGrace after the program
// ended is killed and the benchmark fails, naming it.
//
// Needs an X display: without DISPLAY the benchmark starts its own through
// scripts/xvfb-test-display.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
// How long a process of a round may outlive the round's program: WebKit's web process ends at the
// latest 10 s after its program's connection closed (its own watchdog; it takes that long now and
// then when the program ends during the page's start), so a process still there after 20 s is one
// the program left behind.
constexpr auto kProcessGrace = std::chrono::seconds(20);

std::string display_name() {
  if (const char* display = std::getenv("DISPLAY"); display != nullptr) return display;
  static const fs::path dir = fs::temp_directory_path() / fmt::format("kivo-start-bench-display-{}", ::getpid());
  static const bool started =
      std::system(fmt::format("'{}' start '{}' >/dev/null", KIVO_XVFB_SCRIPT, dir.string()).c_str()) == 0;
  static const int stop_at_exit = std::atexit([] {
    (void)std::system(fmt::format("'{}' stop '{}' >/dev/null", KIVO_XVFB_SCRIPT, dir.string()).c_str());
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  });
  (void)stop_at_exit;
  std::ifstream in(dir / "display");
  std::string name;
  if (!started || !(in >> name)) return {};
  return name;
}

// The program file of each round's program, by process id.
std::vector<std::pair<pid_t, std::string>>& programs() {
  static std::vector<std::pair<pid_t, std::string>> started;
  return started;
}

std::string program_of(pid_t child) {
  for (const auto& [pid, program] : programs())
    if (pid == child) return fs::path(program).filename().string();
  return "its program";
}

// Makes this process the subreaper of what the rounds start, once: a process whose parent ended
// is then reparented here, not to init, and end_round() can wait for it. Called after the test
// display started, whose servers are left to init.
void reap_orphans_here() {
  static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)done;
}

// Starts `program` with `arguments` and only `variables` as its environment, in a process group of
// its own (which what it starts joins); with `output`, its standard output goes to that descriptor.
pid_t spawn(const std::string& program, std::vector<std::string> arguments, std::vector<std::string> variables,
            int output = -1) {
  reap_orphans_here();
  std::vector<char*> environment;
  for (auto& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t child = -1;
  const int failed = posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;
  programs().emplace_back(child, program);
  return child;
}

// The processes below this one (any depth), from /proc, with their command names.
std::vector<std::pair<pid_t, std::string>> descendants() {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (process, its parent)
  std::vector<std::pair<pid_t, std::string>> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    parents.emplace_back(pid, parent);
    names.emplace_back(pid, stat.substr(open + 1, close - open - 1));
  }
  std::vector<std::pair<pid_t, std::string>> found;
  std::vector<pid_t> frontier{::getpid()};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (std::size_t i = 0; i < parents.size(); ++i) {
      if (parents[i].second != parent) continue;
      found.push_back(names[i]);
      frontier.push_back(parents[i].first);
    }
  }
  return found;
}

// What outlived a round's program, for the benchmark's error; empty when nothing did.
std::string& lingering() {
  static std::string text;
  return text;
}

// Whether the round's program `child` has ended (left unreaped).
bool ended_early(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// Waits for the round whose program is `child` to end: reaps the program (unless reaped already),
// then waits until every other process of the round has ended and been reaped too. A process still
// there kProcessGrace after the program ended is named in lingering() and killed.
void wait_for_round(pid_t child) {
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  const auto ended = Clock::now();
  bool killed = false;
  while (true) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped > 0) continue;
    if (reaped < 0 && errno == ECHILD) return;
    if (!killed && Clock::now() - ended > kProcessGrace) {
      for (const auto& [pid, name] : descendants()) {
        if (lingering().empty())
          lingering() = fmt::format("a process of the round outlived {} by {} s:", program_of(child),
                                    kProcessGrace.count());
        lingering() += fmt::format(" {} ({})", name, pid);
        ::kill(pid, SIGKILL);
      }
      ::kill(-child, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Asks the round's program to end (SIGTERM) and waits for the whole round.
void end_round(pid_t child) {
  ::kill(child, SIGTERM);
  wait_for_round(child);
}

bool diagnostic_has(const fs::path& diagnostic, std::string_view stage) {
  std::ifstream in(diagnostic);
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find(fmt::format("] {}\n", stage)) != std::string::npos;
}

// The environment of a round with its own folders under `home` (the cache folder made, since
// Mesa's shader cache does not create its parents).
std::vector<std::string> fresh_environment(const fs::path& home, const std::string& display) {
  fs::create_directories(home / "cache");
  return {"HOME=" + home.string(),
          "XDG_STATE_HOME=" + (home / "state").string(),
          "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_CACHE_HOME=" + (home / "cache").string(),
          "XDG_RUNTIME_DIR=" + home.string(),
          "DISPLAY=" + display};
}

// Process start to the diagnostic `stage` of a kivo-daze started with fresh folders.
std::optional<double> kivo_daze_round(const std::string& display, int round, std::string_view stage) {
  const fs::path home = fs::temp_directory_path() / fmt::format("kivo-start-bench-{}-{}", ::getpid(), round);
  fs::remove_all(home);
  const fs::path diagnostic = home / "state" / "daze.marlquist.app" / "logs" / "startup-diagnostic.txt";
  const auto start = Clock::now();
  fs::create_directories(home);
  const pid_t child = spawn(KIVO_DAZE, {}, fresh_environment(home, display));
  if (child < 0) return std::nullopt;
  std::optional<double> took;
  while (Clock::now() - start < std::chrono::seconds(90)) {
    if (diagnostic_has(diagnostic, stage)) {
      took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    if (ended_early(child)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  end_round(child);
  fs::remove_all(home);
  return took;
}

std::optional<double> bare_gtk_round(const std::string& display) {
  const auto start = Clock::now();
  const pid_t child = spawn(BARE_GTK_WINDOW, {}, {"DISPLAY=" + display});
  if (child < 0) return std::nullopt;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  wait_for_round(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return took;
}

// Process start to the bare WebKitGTK program's report of its page's first frame.
std::optional<double> bare_webkit_round(const std::string& display, int round) {
  const fs::path home = fs::temp_directory_path() / fmt::format("kivo-start-bench-bare-{}-{}", ::getpid(), round);
  fs::remove_all(home);
  fs::create_directories(home);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const auto start = Clock::now();
  const pid_t child = spawn(BARE_WEBKIT_WINDOW, {KIVO_FRONT_END_DIST}, fresh_environment(home, display), pipe_fds[1]);
  ::close(pipe_fds[1]);
  std::optional<double> took;
  if (child >= 0) {
    std::string seen;
    char buffer[64];
    ssize_t got = 0;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
      seen.append(buffer, static_cast<std::size_t>(got));
      if (seen.find("first frame\n") != std::string::npos) {
        took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
    }
    end_round(child);
  }
  ::close(pipe_fds[0]);
  fs::remove_all(home);
  return took;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Alternates kivo-daze rounds up to `stage` with rounds of the baseline, and reports both medians
// and their ratio; `baseline_counter` names the baseline's median.
template <class BaselineRound>
void compare_start(benchmark::State& state, std::string_view stage, const char* baseline_counter,
                   BaselineRound baseline_round) {
  const std::string display = display_name();
  if (display.empty()) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) {
    std::vector<double> app;
    std::vector<double> baseline;
    for (int round = 0; round < kRounds; ++round) {
      const auto a = kivo_daze_round(display, round, stage);
      const auto b = baseline_round(display, round);
      if (!lingering().empty()) {
        state.SkipWithError(lingering().c_str());
        return;
      }
      if (!a || !b) {
        state.SkipWithError(!a ? "kivo-daze did not reach the stage" : "the baseline did not finish");
        return;
      }
      app.push_back(*a);
      baseline.push_back(*b);
    }
    state.counters["kivo_daze_ms"] = median(app);
    state.counters[baseline_counter] = median(baseline);
    state.counters["ratio"] = median(app) / median(baseline);
  }
}

void BM_ColdStartToSetupCompleted(benchmark::State& state) {
  compare_start(state, "app setup completed", "bare_gtk_ms",
                [](const std::string& display, int) { return bare_gtk_round(display); });
}
BENCHMARK(BM_ColdStartToSetupCompleted)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ColdStartToFirstFrame(benchmark::State& state) {
  compare_start(state, "shell_visible", "bare_webkit_ms", bare_webkit_round);
}
BENCHMARK(BM_ColdStartToFirstFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
