// What the visible window costs while nobody touches it: the processor time of the program (its
// own process with every thread, plus the WebKit processes it started) over 30 seconds with the
// main window open on the voice screen of a returning user, idle, then on its High Quality tab
// with the voice library, idle, then back on the voice screen listening to the test microphone
// (a 440 Hz tone played into it, the input meter moving), against a bare WebKitGTK program
// that shows the same built page from disk, idle, for the same time. The counters are CPU seconds
// per wall second (1.0 is one core busy) and their ratio, program / baseline. Beside them, over the
// same stretches, the wake-ups per second (voluntary and involuntary context switches of every
// thread: each sleep ends in one) of the program, of its "audio-passthrough" loop (also per 10 ms
// block) and of the sound server's processes, and the same of the bare page and of the server while
// only the bare page runs. The program's sound
// engine runs from start-up, passing the microphone through while the voice is paused: the
// `window` counters leave its threads out (the program's threads named audio-*, rvc-* and dsp-*,
// and the sound server client's loop), so they compare what the window costs with the bare page.
//
// Needs an X display: with neither DISPLAY nor KIVO_TEST_DISPLAY_FILE set, the benchmark starts
// its own through scripts/xvfb-test-display. The listening run needs the sound server of
// scripts/pulse-test-daemon (PULSE_SERVER naming its socket) and the factory effects
// (KIVORVC_PRESETS_DIR, e.g. build/share/kivo-daze/presets); without them that counter is left out
// and the label says why. Its figure includes the audio engine's own threads.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cmath>
#include <expected>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/tests/real_window_driver.h"
#include "kivo-base/clock.h"
#include "listening_window.h"
#include "own_display.h"
#include "process_tree.h"
#include "platform/pulse_audio_host.h"
#include "kivo-audio/device_selection.h"
#include "support/signal_io.h"

namespace {

namespace fs = std::filesystem;
namespace context = kivo::app::context;
namespace listening_window = kivo::bench::listening_window;
namespace process_tree = kivo::bench::process_tree;
using Clock = std::chrono::steady_clock;

constexpr auto kIdle = std::chrono::seconds(30);

std::string thread_name(const fs::path& task) {
  std::ifstream in(task / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The sound server's processes: those scripts/pulse-test-daemon recorded beside the socket that
// PULSE_SERVER names (the server, and for PipeWire its session manager and pulse service).
std::vector<pid_t> sound_server_processes() {
  const char* server = std::getenv("PULSE_SERVER");
  if (server == nullptr) return {};
  std::string socket = server;
  if (socket.starts_with("unix:")) socket = socket.substr(5);
  std::ifstream in(fs::path(socket).parent_path() / "pids");
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

struct Switches {
  long long tree = 0;         // every thread of the tree
  long long passthrough = 0;  // the program's audio-passthrough loop
  long long server = 0;       // the sound server's processes
};

Switches switches_now(pid_t root) {
  Switches now;
  std::error_code error;
  for (const auto& process : process_tree::below(process_tree::read_processes(), root, true)) {
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", process.pid), error)) {
      const auto switches = static_cast<long long>(process_tree::context_switches(task.path()));
      now.tree += switches;
      if (thread_name(task.path()) == "audio-passthrou") now.passthrough += switches;  // its name as the kernel keeps it
    }
  }
  for (const pid_t pid : sound_server_processes()) {
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
      now.server += static_cast<long long>(process_tree::context_switches(task.path()));
    }
  }
  return now;
}

// User and system time of `root` and every process below it.
double tree_cpu_seconds(pid_t root) {
  long long total = 0;
  for (const auto& process : process_tree::below(process_tree::read_processes(), root, true)) total += process.ticks;
  return process_tree::seconds_of(total);
}

// User and system time of the sound engine's threads in process `root`.
double engine_cpu_seconds(pid_t root) {
  long long total = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/task", root), error)) {
    const auto thread = process_tree::read_stat(entry.path() / "stat", 0);
    if (!thread) continue;
    const std::string& name = thread->command;
    if (!name.starts_with("audio-") && !name.starts_with("rvc-") && !name.starts_with("dsp-") && name != "threaded-ml") continue;
    total += thread->ticks;
  }
  return process_tree::seconds_of(total);
}

// Runs GTK's main loop for `time` as a program's own loop does, woken only by its sources (the
// window tests' pump also wakes every 20 ms, which would count against the program).
void run_main_loop_for(std::chrono::milliseconds time) {
  bool over = false;
  g_timeout_add(
      static_cast<guint>(time.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &over);
  while (!over) kivo::platform::webview::iterate_main_loop(true);
}

struct Busy {
  double all = 0;                  // CPU seconds per wall second of the tree under the root
  double window = 0;               // the same without the sound engine's threads
  double wakeups = 0;              // wake-ups per second of the tree's threads
  double passthrough_wakeups = 0;  // the same of its audio-passthrough loop
  double server_wakeups = 0;       // the same of the sound server's processes
};

// What the tree under `root` used while `pump` ran for kIdle.
template <class Pump>
Busy busy_over_idle(pid_t root, Pump pump) {
  const double before = tree_cpu_seconds(root);
  const double engine_before = engine_cpu_seconds(root);
  const Switches switches_before = switches_now(root);
  const auto start = Clock::now();
  pump();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const Switches switches_after = switches_now(root);
  const double all = (tree_cpu_seconds(root) - before) / wall;
  return {all, all - (engine_cpu_seconds(root) - engine_before) / wall,
          static_cast<double>(switches_after.tree - switches_before.tree) / wall,
          static_cast<double>(switches_after.passthrough - switches_before.passthrough) / wall,
          static_cast<double>(switches_after.server - switches_before.server) / wall};
}

// The bare program with the built page, from 5 s after its first frame on.
std::optional<Busy> bare_page_idle() {
  return listening_window::with_bare_page(
      "idle", [](pid_t child) { return busy_over_idle(child, [] { std::this_thread::sleep_for(kIdle); }); });
}

// A stretch's wake-ups as counters named `prefix`_...; the loop's also per 10 ms block.
void count_wakeups(benchmark::State& state, const std::string& prefix, const Busy& busy, bool with_loop) {
  state.counters[prefix + "_wakeups"] = busy.wakeups;
  if (with_loop) {
    state.counters[prefix + "_passthrough_wakeups"] = busy.passthrough_wakeups;
    state.counters[prefix + "_passthrough_wakeups_per_block"] = busy.passthrough_wakeups / 100.0;
  }
  if (!sound_server_processes().empty()) state.counters[prefix + "_server_wakeups"] = busy.server_wakeups;
}

// What the program used while the voice screen listened to the test microphone, a tone whose
// loudness rises and falls like speech playing into it; else why it could not run (no test sound
// server, listening did not start, the meter did not move).
std::expected<Busy, std::string> listening_busy(kivo::app::testing::RealWindow& shown) {
  auto player = listening_window::listen_to_speech_like_tone(shown, 45);
  if (!player) return std::unexpected(player.error());
  // Past the live dot's first pulses; then the meter has to show more than one reading.
  shown.pump_for(std::chrono::seconds(6));
  const std::string readings = shown.script(R"(
    const seen = new Set();
    for (let i = 0; i < 10; i++) {
      seen.add(document.querySelector('.input-meter')?.getAttribute('aria-valuenow'));
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return seen.size;)");
  if (readings == "1") return std::unexpected(std::string("the input meter did not move"));
  const Busy busy = busy_over_idle(::getpid(), [] { run_main_loop_for(kIdle); });
  shown.script("return String(await window.__KIVO_BRIDGE__.invoke('stop_conversion'));");
  return busy;
}

void BM_IdleWindowCpu(benchmark::State& state) {
  static kivo::bench::OwnDisplay display;
  if (!context::testing::start_gtk_on_test_display()) {
    state.SkipWithError("no X display");
    return;
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("kivo-idle-bench-{}", ::getpid());
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    fs::create_directories(root / "home" / name);
    ::setenv(name, (root / "home" / name).c_str(), 1);
  }
  for (auto _ : state) {
    const auto bare = bare_page_idle();
    if (!bare) {
      state.SkipWithError("the bare page did not show");
      break;
    }
    kivo::app::testing::RealWindowOptions options;
    options.root = root / "window";
    // On the real clock, so the audio loop of the listening run reads the microphone.
    options.clock = &kivo::base::real_clock();
    options.local_storage = kivo::app::testing::returning_user_storage();
    auto window = kivo::app::testing::open_real_window(std::move(options));
    if (!window) {
      state.SkipWithError(window.error().c_str());
      break;
    }
    auto& shown = **window;
    if (!shown.wait_for("document.querySelector('.app-frame:not([inert]) .sidebar') && !document.querySelector('.splash-screen')")) {
      state.SkipWithError("the window did not show its frame");
      break;
    }
    shown.pump_for(std::chrono::seconds(3));
    // What keeps repainting, if anything: the page's running animations.
    std::string label = shown.script("return document.getAnimations().map((a) => `${a.animationName} .${a.effect?.target?.classList?.[0]}`).join(' ');");
    const Busy idle = busy_over_idle(::getpid(), [] { run_main_loop_for(kIdle); });
    // The High Quality tab with the voice library, idle.
    shown.script("document.querySelector('.mode-tab--high-quality').click(); return 1;");
    if (!shown.wait_for("document.querySelector('.voice-workspace-layout--high-quality')")) {
      state.SkipWithError("the High Quality tab did not open");
      break;
    }
    shown.pump_for(std::chrono::seconds(3));
    const Busy library = busy_over_idle(::getpid(), [] { run_main_loop_for(kIdle); });
    // Back on the voice screen's Effects tab, listening, the input meter moving.
    shown.script("document.querySelector('.mode-tab--effects')?.click(); return 1;");
    const auto listening = listening_busy(shown);
    if (listening) {
      state.counters["listening_cores"] = listening->all;
      state.counters["listening_window_cores"] = listening->window;
      count_wakeups(state, "listening", *listening, true);
    } else {
      label += " (listening run left out: " + listening.error() + ")";
    }
    state.SetLabel(label);
    state.counters["library_cores"] = library.all;
    state.counters["bare_page_cores"] = bare->all;
    state.counters["idle_cores"] = idle.all;
    state.counters["idle_window_cores"] = idle.window;
    count_wakeups(state, "bare_page", *bare, false);
    count_wakeups(state, "idle", idle, true);
    count_wakeups(state, "library", library, true);
    // Under a tick's resolution over the whole time the baseline counts as one tick.
    const double baseline = std::max(bare->all, 1.0 / (static_cast<double>(::sysconf(_SC_CLK_TCK)) * 30.0));
    state.counters["idle_ratio"] = idle.all / baseline;
    state.counters["idle_window_ratio"] = idle.window / baseline;
  }
  fs::remove_all(root);
}
BENCHMARK(BM_IdleWindowCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
