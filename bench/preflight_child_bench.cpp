// A preflight run with a child that exits at once (/bin/true): run_preflight_child (run folder,
// request written new and flushed, silent spawn, pidfd polled every 25 ms, report looked for)
// against a bare posix_spawn and waitpid of the same program. Both run in one benchmark; the
// counter "ratio" is the preflight run's time over the bare one's.

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <stop_token>

#include <benchmark/benchmark.h>

#include "app/gpu_runtime/runtime_preflight/preflight_child.h"
#include "kivo-base/clock.h"
#include "kivo-base/uuid.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kExitAtOnce = "/bin/true";

double bare_spawn_seconds() {
  const auto start = Clock::now();
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, kExitAtOnce, nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_PreflightRunAgainstBareSpawn(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / ("kivo-preflight-bench-" + kivo::base::uuid_v4());
  fs::create_directories(root);
  const kivo::base::RealClock clock;
  const std::stop_source never;
  const auto& kind = kivo::app::provider_preflight_kind();
  double run_total = 0.0;
  double bare_total = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto folder = kivo::app::create_preflight_run_directory(root, kind);
    if (!folder) std::abort();
    auto run = kivo::app::run_preflight_child(*folder, "{\"nonce\":\"bench\"}", kind, never.get_token(), clock, kExitAtOnce);
    benchmark::DoNotOptimize(run);
    kivo::app::remove_preflight_directory(root, *folder, kind);
    run_total += std::chrono::duration<double>(Clock::now() - start).count();
    bare_total += bare_spawn_seconds();
  }
  fs::remove_all(root);
  state.counters["run_ms"] = run_total * 1e3 / static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare_total * 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = run_total / bare_total;
}
BENCHMARK(BM_PreflightRunAgainstBareSpawn)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
