// What the input meter costs the window's web process: the processor time of the WebKit web
// process of the program's main window over 20 seconds while the voice screen listens to the test
// microphone through an effect (a 440 Hz tone whose loudness rises and falls like speech, so the
// meter moves with every reading), against the web process of a bare WebKitGTK program that shows
// the same built page from disk, idle, for the same time. The counters are CPU seconds per wall
// second (1.0 is one core busy): each web process alone, and the meter's cost over the bare page
// (their difference), which a meter that moves only its own composited layers keeps small.
//
// Needs an X display (with neither DISPLAY nor KIVO_TEST_DISPLAY_FILE set, the benchmark starts its
// own through scripts/xvfb-test-display), the sound server of scripts/pulse-test-daemon
// (PULSE_SERVER naming its socket) and the factory effects (KIVORVC_PRESETS_DIR, e.g.
// build/share/kivo-daze/presets); without them it skips and says why.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
using Clock = std::chrono::steady_clock;

constexpr auto kMeasured = std::chrono::seconds(20);

// CPU seconds (user and system) of the WebKit web processes below `root`. The kernel keeps the
// first 15 characters of a command name: "WebKitWebProces".
double web_process_cpu_seconds(pid_t root) {
  namespace process_tree = kivo::bench::process_tree;
  long long total = 0;
  for (const auto& process : process_tree::below(process_tree::read_processes(), root, false)) {
    if (process.command.starts_with("WebKitWebProces")) total += process.ticks;
  }
  return process_tree::seconds_of(total);
}

// CPU seconds per wall second of the web processes below `root` while `pump` runs.
template <class Pump>
double web_cores_while(pid_t root, Pump pump) {
  const double before = web_process_cpu_seconds(root);
  const auto start = Clock::now();
  pump();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return (web_process_cpu_seconds(root) - before) / wall;
}

// Runs GTK's main loop for `time` as the program's own loop does, woken only by its sources.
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

// The bare program's web process with the built page, from 5 s after its first frame on.
std::optional<double> bare_page_web_cores() {
  return listening_window::with_bare_page(
      "meter", [](pid_t child) { return web_cores_while(child, [] { std::this_thread::sleep_for(kMeasured); }); });
}

// The program's web process while the voice screen listens through an effect and the meter moves;
// else why it could not run.
std::expected<double, std::string> meter_web_cores(kivo::app::testing::RealWindow& shown) {
  auto player = listening_window::listen_to_speech_like_tone(shown, 40);
  if (!player) return std::unexpected(player.error());
  shown.pump_for(std::chrono::seconds(6));
  const std::string moves = shown.script(R"(
    const seen = new Set();
    for (let i = 0; i < 10; i++) {
      seen.add(document.querySelector('.input-meter-bar')?.style.transform);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return seen.size;)");
  if (moves == "1") return std::unexpected(std::string("the input meter did not move"));
  const double busy = web_cores_while(::getpid(), [] { run_main_loop_for(kMeasured); });
  shown.script("return String(await window.__KIVO_BRIDGE__.invoke('stop_conversion'));");
  return busy;
}

void BM_WindowMeterCpu(benchmark::State& state) {
  static kivo::bench::OwnDisplay display;
  if (!context::testing::start_gtk_on_test_display()) {
    state.SkipWithError("no X display");
    return;
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("kivo-meter-bench-{}", ::getpid());
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    fs::create_directories(root / "home" / name);
    ::setenv(name, (root / "home" / name).c_str(), 1);
  }
  for (auto _ : state) {
    const auto bare = bare_page_web_cores();
    if (!bare) {
      state.SkipWithError("the bare page did not show");
      break;
    }
    kivo::app::testing::RealWindowOptions options;
    options.root = root / "window";
    // On the real clock, so the audio loop reads the microphone.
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
    shown.script("document.querySelector('.mode-tab--effects')?.click(); return 1;");
    shown.pump_for(std::chrono::seconds(3));
    const auto meter = meter_web_cores(shown);
    if (!meter) {
      state.SkipWithError(("the meter run could not start: " + meter.error()).c_str());
      break;
    }
    state.counters["bare_page_web_cores"] = *bare;
    state.counters["meter_web_cores"] = *meter;
    state.counters["meter_over_bare_cores"] = *meter - *bare;
  }
  fs::remove_all(root);
}
BENCHMARK(BM_WindowMeterCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
