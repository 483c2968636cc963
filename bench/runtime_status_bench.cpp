// The optional runtime's status through the dispatcher against get_status, timed in turns within
// one run on a profile in a temporary folder holding an installed state, a voice
// library and the core model folder; counters in microseconds per call and their ratio. Each call
// is answered through the GLib main context, as on the window.

#include <glib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "app/base/commands/command_table.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/inference/runtime_package/runtime_selection_state.h"
#include "app/shell/application/application_commands.h"
#include "kivo-base/clock.h"
#include "kivo-base/uuid.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace kivo::bench::runtime_status_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Dispatches `name` and pumps the main context until its answer is in.
void call_once(const app::commands::CommandRegistry& registry, const app::commands::CommandContext& context,
               const std::string& name, bool& ok) {
  // The reply lambda holds references to this flag and to the caller's `ok`. That is sound because
  // the function leaves only once the reply has run, so each command must answer for the loop
  // below to end.
  bool answered = false;
  platform::shell::Invocation call;
  call.name = name;
  call.payload = base::json::Value::object();
  call.window.label = "main";
  call.reply = platform::shell::InvokeReply([&answered, &ok](bool success, std::string json) {
    benchmark::DoNotOptimize(json);
    // One failed answer keeps `ok` false for the rest of the run, since later successes are
    // combined with it by `&&`.
    ok = ok && success;
    answered = true;
  });
  // The wait that follows iterates the main context without blocking, so it spins instead of
  // sleeping, and a reply that is already queued is picked up at once. Both commands are measured
  // with this same wait.
  app::commands::invoke_handler(registry, context, std::move(call));
  while (!answered) g_main_context_iteration(nullptr, FALSE);
}

void BM_RuntimeStatusAgainstGetStatus(benchmark::State& state) {
  // The random part of the name gives each run a folder of its own, so leftovers of another run
  // can't change the state being read.
  const fs::path home = fs::temp_directory_path() / ("kivo-runtime-status-bench-" + base::uuid_v4());
  platform::PathEnvironment environment;
  environment.home = home.string();
  environment.xdg_data_home = (home / "data").string();
  environment.xdg_state_home = (home / "state").string();
  environment.xdg_config_home = (home / "config").string();
  environment.executable = home / "bin" / "kivo-daze";
  auto paths = std::make_shared<platform::Paths>(environment);
  // The folder is taken from `Paths`, not put together by hand, so the files written below lie
  // under the same data directory that the commands are given through the "Paths" state.
  const fs::path data = *paths->roaming_data_dir();
  fs::create_directories(data / "runtime-packs");
  fs::create_directories(data / "models");
  app::RuntimeSelectionState installed;
  installed.state = app::RuntimePackageState::installed_unverified;
  installed.selected_package_version = "1.24.4-cu12";
  // Without this file the run would time a profile with no installed runtime, so a failed save
  // ends the process before any number is reported.
  if (!app::RuntimeSelectionState::save(data / "runtime-packs" / "runtime-state.json", installed)) std::abort();
  std::ofstream(data / "voices.json") << R"({"voices":[],"activeVoiceId":null})";

  platform::shell::StateRegistry states;
  states.add(typeid(app::RuntimeDistributionCoordinator), "RuntimeDistributionCoordinator",
             std::make_shared<app::RuntimeDistributionCoordinator>());
  states.add(typeid(platform::Paths), "Paths", paths);
  app::commands::CommandContext context;
  // The context holds a plain pointer, so `states` has to stay alive, and in place, until the last
  // call has returned.
  context.states = &states;
  // Built once, ahead of the loop, so neither counter includes the cost of filling the command
  // table.
  const app::commands::CommandRegistry registry = app::application_commands();

  double status_us = 0;
  double baseline_us = 0;
  std::size_t calls = 0;
  bool ok = true;
  for (auto _ : state) {
    // Both commands run in every iteration, one right after the other, so a slow spell of the
    // machine tends to reach both sums and not just one side of the ratio.
    auto start = Clock::now();
    call_once(registry, context, "get_optional_runtime_distribution_status", ok);
    status_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    start = Clock::now();
    call_once(registry, context, "get_status", ok);
    baseline_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ++calls;
  }
  fs::remove_all(home);
  if (!ok) state.SkipWithError("a command failed");
  state.counters["runtime_status_us_per_call"] = status_us / static_cast<double>(calls);
  state.counters["get_status_us_per_call"] = baseline_us / static_cast<double>(calls);
  // Both sums cover the same number of calls, so the ratio needs no division by `calls`: 300 us
  // against 150 us gives 2, whether the figures are totals or means.
  state.counters["ratio"] = status_us / baseline_us;
}
BENCHMARK(BM_RuntimeStatusAgainstGetStatus)->Unit(benchmark::kMicrosecond);

}  // namespace kivo::bench::runtime_status_bench
