// list_dsp_presets from the page over 200 user presets and the factory voices the build ships,
// against get_status from the same page in the same run: the listing reads the whole library on
// the window's thread at every call, get_status reads a few values.
//
// The page makes its calls one after another, so the time between two arrivals at the native side
// is one whole round trip (steady clock, microseconds). Counters: medians and 99th percentiles of
// both, and the ratio of the medians. Needs an X display: with neither DISPLAY nor
// KIVO_TEST_DISPLAY_FILE set, the benchmark starts its own through scripts/xvfb-test-display.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/base/commands/command_table.h"
#include "app/base/context/application_context.h"
#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/preset_store.h"
#include "app/shell/application/application_commands.h"
#include "app/shell/startup_recovery/status_commands.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/clock.h"
#include "main_window_page.h"
#include "own_display.h"
#include "platform/paths.h"
#include "platform/shell.h"
#include "round_trip_timing.h"
#include "kivo-dsp/legacy_voice_preset.h"

namespace kivo::bench::preset_list_bench {

namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace context = app::context;
using Clock = std::chrono::steady_clock;

constexpr int kUserPresets = 200;
constexpr int kRounds = 5;
constexpr int kCallsPerRound = 60;
constexpr std::size_t kWarmUpCalls = 5;

std::vector<Clock::time_point> g_arrivals;

platform::Paths paths_under(const fs::path& data) {
  return platform::Paths(platform::PathEnvironment{.home = data.string(),
                                                   .xdg_data_home = (data / "data").string(),
                                                   .xdg_state_home = (data / "state").string(),
                                                   .xdg_config_home = (data / "config").string(),
                                                   .xdg_runtime_dir = {},
                                                   .executable = data / "kivo-daze"});
}

// 200 stored user presets of a few effects each.
bool write_user_presets(const fs::path& folder) {
  fs::create_directories(folder);
  for (int i = 0; i < kUserPresets; ++i) {
    auto legacy = dsp::LegacyVoicePreset::deserialize(fmt::format(
        R"({{"name":"Voice {}","icon":"x","effects":[{{"type":"gain","enabled":true,"params":{{"gain_db":-3}}}},)"
        R"({{"type":"gain","enabled":true,"params":{{"gain_db":{}}}}}]}})",
        i, -(i % 12)));
    if (!legacy) return false;
    auto document = dsp::import_legacy_voice_preset(*legacy, fmt::format("bench-{:03}", i), "1.0.0");
    if (!document) return false;
    document->revision = 1;
    if (!app::finalize_user_preset_document(*document)) return false;
    std::ofstream(folder / fmt::format("bench-{:03}.json", i), std::ios::binary)
        << document->serialize(base::json::Layout::kPretty);
  }
  return true;
}

class PresetPage {
 public:
  bool open(const context::ApplicationContext& ctx, const fs::path& data) {
    auto runtime = base::AsyncRuntime::start({});
    if (!runtime) return false;
    std::shared_ptr<base::AsyncRuntime> shared_runtime = std::move(*runtime);
    return page_.open(ctx, data, [&](shell::AppBuilder& builder) {
      builder.manage(std::make_shared<platform::Paths>(paths_under(data)));
      builder.manage(std::make_shared<app::RuntimeMutationCoordinator>());
      builder.manage(std::make_shared<app::StartupCompletion>());
      builder.invoke_handler(
          [dispatch = app::commands::make_invoke_handler(app::application_commands(), shared_runtime)](
              shell::Invocation&& call) {
            g_arrivals.push_back(Clock::now());
            return dispatch(std::move(call));
          });
    });
  }

  bool round(std::string_view command, std::vector<double>& times) {
    return page_.run(fmt::format(R"(
      for (let i = 0; i < {}; ++i) await window.__KIVO_BRIDGE__.invoke("{}");
      return null;)",
                                 kCallsPerRound, command)) &&
           collect_round(g_arrivals, kWarmUpCalls, times);
  }

 private:
  MainWindowPage page_;
};

void BM_PresetListRoundTrip(benchmark::State& state) {
  static OwnDisplay display;
  if (!context::testing::start_gtk_on_test_display()) {
    state.SkipWithError("no X display");
    return;
  }
  ::setenv("KIVORVC_PRESETS_DIR", KIVO_FACTORY_PRESETS_DIR, 1);
  const auto ctx = context::build_application_context();
  const fs::path data = fs::temp_directory_path() / fmt::format("kivo-preset-list-bench-{}", ::getpid());
  fs::remove_all(data);
  auto dirs = app::resolve_dsp_preset_dirs(paths_under(data));
  if (!dirs || !write_user_presets(dirs->user_dir)) {
    state.SkipWithError("the user presets could not be written");
    return;
  }
  std::vector<double> list;
  std::vector<double> status;
  bool ran = false;
  for (auto _ : state) {
    PresetPage page;
    ran = page.open(ctx, data);
    // Taking turns round by round, so a busy machine weighs on both alike.
    for (int round = 0; ran && round < kRounds; ++round) {
      ran = page.round("list_dsp_presets", list) && page.round("get_status", status);
    }
  }
  fs::remove_all(data);
  if (!ran) {
    state.SkipWithError("the page did not finish its calls");
    return;
  }
  state.counters["list_dsp_presets_median_us"] = percentile(list, 0.5);
  state.counters["list_dsp_presets_p99_us"] = percentile(list, 0.99);
  state.counters["get_status_median_us"] = percentile(status, 0.5);
  state.counters["get_status_p99_us"] = percentile(status, 0.99);
  state.counters["ratio"] = percentile(list, 0.5) / percentile(status, 0.5);
}
BENCHMARK(BM_PresetListRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace kivo::bench::preset_list_bench
