// The file log's cost to the emitting thread: one record through the installed pipeline (format
// on the caller, queue, written by the writer thread) against the same record into spdlog's null
// sink, and a burst of 200,000 records, which must never make the emitter wait: the counters show
// the longest single emit, the records the full queue dropped and the ratios.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "app/base/logging/file_logging.h"
#include "app/base/logging/startup_records.h"
#include "kivo-base/log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kBurstRecords = 200'000;

// The pipeline, installed once into a temporary folder for the whole program.
const fs::path& log_folder() {
  static const fs::path folder = [] {
    auto dir = fs::temp_directory_path() / "kivo-file-log-bench";
    fs::remove_all(dir);
    kivo::app::configure_startup_records({nullptr, dir});  // its outcome stage stays in the folder
    kivo::app::FileLoggingOptions options;
    options.read_filter_variable = [] { return std::optional<std::string>("info"); };
    options.install_bridge = [] { return true; };
    kivo::app::init_file_logging(dir, options);
    return dir;
  }();
  return folder;
}

double g_null_sink_ns = 0;

void BM_EmitIntoNullSink(benchmark::State& state) {
  spdlog::logger log("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  log.set_level(spdlog::level::info);
  int i = 0;
  const auto start = Clock::now();
  for (auto _ : state) log.info("[bench] record {} of the run", ++i);
  g_null_sink_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                   static_cast<double>(state.iterations());
}
BENCHMARK(BM_EmitIntoNullSink);

void BM_EmitIntoFileLog(benchmark::State& state) {
  (void)log_folder();
  const auto log = kivo::base::logger("bench");
  int i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    log->info("[bench] record {} of the run", ++i);
    // Keeps the queue from filling, which would turn the measure into the cost of a drop.
    if (i % 50'000 == 0) {
      state.PauseTiming();
      kivo::app::drain_file_logging(std::chrono::seconds(5));
      state.ResumeTiming();
    }
  }
  const double per_record_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                               static_cast<double>(state.iterations());
  if (g_null_sink_ns > 0) state.counters["ratio_to_null_sink"] = per_record_ns / g_null_sink_ns;
  kivo::app::drain_file_logging(std::chrono::seconds(5));
}
BENCHMARK(BM_EmitIntoFileLog);

void BM_BurstNeverWaits(benchmark::State& state) {
  (void)log_folder();
  const auto log = kivo::base::logger("bench");
  double longest_ns = 0;
  double total_ns = 0;
  const std::uint64_t dropped_before = kivo::app::dropped_log_records();
  for (auto _ : state) {
    for (int i = 0; i < kBurstRecords; ++i) {
      const auto start = Clock::now();
      log->info("[bench] burst record {}", i);
      const double took = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      longest_ns = std::max(longest_ns, took);
      total_ns += took;
    }
    state.PauseTiming();
    kivo::app::drain_file_logging(std::chrono::seconds(10));
    state.ResumeTiming();
  }
  const double mean_ns = total_ns / (static_cast<double>(state.iterations()) * kBurstRecords);
  state.counters["mean_emit_ns"] = mean_ns;
  state.counters["longest_emit_us"] = longest_ns / 1000;
  state.counters["dropped"] = static_cast<double>(kivo::app::dropped_log_records() - dropped_before);
  if (g_null_sink_ns > 0) state.counters["mean_ratio_to_null_sink"] = mean_ns / g_null_sink_ns;
}
BENCHMARK(BM_BurstNeverWaits)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
