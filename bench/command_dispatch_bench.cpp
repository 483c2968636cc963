// The command dispatcher: looking a name's binding up in the application's registry (the fixed
// table's lookup and the row's slot) against a std::unordered_map of the same names, and the round trip of get_status and get_settings from the page through the
// dispatcher and back against an echo of the same window's bridge that skips the dispatcher.
//
// Lookup: every name of the table and as many unknown ones (wrong case, cut short, too long), the
// two structures timed in turns within one run; counters in nanoseconds per lookup and their ratio.
// Round trips: the page makes its calls one after another, so the time between two arrivals at
// the native side is one whole round trip (steady clock, microseconds); medians, 99th percentiles
// and ratios against the echo. Needs an X display: with neither DISPLAY nor KIVO_TEST_DISPLAY_FILE
// set, the benchmark starts its own through scripts/xvfb-test-display.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/base/commands/command_table.h"
#include "app/base/context/application_context.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/shell/bridge/page_bridge.h"
#include "app/shell/application/application_commands.h"
#include "app/shell/startup_recovery/status_commands.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/clock.h"
#include "main_window_page.h"
#include "own_display.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "round_trip_timing.h"

namespace kivo::bench::command_dispatch_bench {

namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace context = app::context;
using Clock = std::chrono::steady_clock;

std::vector<std::string> lookup_names() {
  std::vector<std::string> names;
  for (const auto& row : app::commands::command_table()) {
    names.emplace_back(row.name);
    std::string upper(row.name);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    names.push_back(upper);
  }
  names.emplace_back("get_stat");
  names.emplace_back(std::string(45, 'x'));
  return names;
}

void BM_NameLookup(benchmark::State& state) {
  const std::vector<std::string> names = lookup_names();
  const app::commands::CommandRegistry registry = app::application_commands();
  std::unordered_map<std::string_view, app::commands::Binding> map;
  for (const auto& row : app::commands::command_table()) map.emplace(row.name, registry.find(row.name));
  double table_ns = 0;
  double map_ns = 0;
  std::size_t lookups = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (const auto& name : names) benchmark::DoNotOptimize(registry.find(name));
    table_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    start = Clock::now();
    for (const auto& name : names) {
      const auto found = map.find(name);
      benchmark::DoNotOptimize(found == map.end() ? nullptr : &found->second);
    }
    map_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    lookups += names.size();
  }
  state.counters["table_ns_per_lookup"] = table_ns / static_cast<double>(lookups);
  state.counters["map_ns_per_lookup"] = map_ns / static_cast<double>(lookups);
  state.counters["ratio"] = table_ns / map_ns;
}
BENCHMARK(BM_NameLookup)->Unit(benchmark::kMicrosecond);

constexpr int kRounds = 10;
constexpr int kCallsPerRound = 300;
constexpr std::size_t kWarmUpCalls = 20;

std::vector<Clock::time_point> g_arrivals;

std::string calling_script(std::string_view command) {
  return fmt::format(R"(
    const call = () => window.__KIVO_BRIDGE__.invoke("{}");
    for (let i = 0; i < {}; ++i) await call();
    return null;)",
                     command, kCallsPerRound);
}

bool collect_round(std::vector<double>& times) { return bench::collect_round(g_arrivals, kWarmUpCalls, times); }

// The application's "main" window: "bench_echo" is answered by the bridge's handler at once,
// everything else goes to the dispatcher.
class CommandPage {
 public:
  bool open(const context::ApplicationContext& ctx, const fs::path& data) {
    auto runtime = base::AsyncRuntime::start({});
    if (!runtime) return false;
    std::shared_ptr<base::AsyncRuntime> shared_runtime = std::move(*runtime);
    return page_.open(ctx, data, [&](shell::AppBuilder& builder) {
      builder.manage(std::make_shared<platform::Paths>(platform::Paths(platform::PathEnvironment{
          .home = data.string(), .xdg_data_home = (data / "data").string(),
          .xdg_state_home = (data / "state").string(), .xdg_config_home = (data / "config").string(),
          .xdg_runtime_dir = {}, .executable = data / "kivo-daze"})));
      builder.manage(std::make_shared<app::RuntimeMutationCoordinator>());
      builder.manage(std::make_shared<app::StartupCompletion>());
      builder.invoke_handler(
          [dispatch = app::commands::make_invoke_handler(app::application_commands(), shared_runtime)](shell::Invocation&& call) {
            g_arrivals.push_back(Clock::now());
            if (call.name == "bench_echo") {
              call.reply.resolve(nullptr);
              return true;
            }
            return dispatch(std::move(call));
          });
    });
  }

  bool round(std::string_view command, std::vector<double>& times) {
    return page_.run(calling_script(command)) && collect_round(times);
  }

 private:
  MainWindowPage page_;
};

void BM_CommandRoundTrip(benchmark::State& state) {
  static OwnDisplay display;
  if (!context::testing::start_gtk_on_test_display()) {
    state.SkipWithError("no X display");
    return;
  }
  const auto ctx = context::build_application_context();
  const fs::path data = fs::temp_directory_path() / fmt::format("kivo-command-bench-{}", ::getpid());
  fs::remove_all(data);
  std::vector<double> echo;
  std::vector<double> status;
  std::vector<double> settings;
  bool ran = false;
  for (auto _ : state) {
    CommandPage page;
    ran = page.open(ctx, data);
    // Taking turns round by round, so a busy machine weighs on all three alike.
    for (int round = 0; ran && round < kRounds; ++round) {
      ran = page.round("bench_echo", echo) && page.round("get_status", status) && page.round("get_settings", settings);
    }
  }
  fs::remove_all(data);
  if (!ran) {
    state.SkipWithError("the page did not finish its calls");
    return;
  }
  state.counters["echo_median_us"] = percentile(echo, 0.5);
  state.counters["echo_p99_us"] = percentile(echo, 0.99);
  state.counters["get_status_median_us"] = percentile(status, 0.5);
  state.counters["get_status_p99_us"] = percentile(status, 0.99);
  state.counters["get_settings_median_us"] = percentile(settings, 0.5);
  state.counters["get_settings_p99_us"] = percentile(settings, 0.99);
  state.counters["get_status_ratio"] = percentile(status, 0.5) / percentile(echo, 0.5);
  state.counters["get_settings_ratio"] = percentile(settings, 0.5) / percentile(echo, 0.5);
}
BENCHMARK(BM_CommandRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace kivo::bench::command_dispatch_bench
