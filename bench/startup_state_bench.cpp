// Recording one start-up stage (lock, serialize, write a temporary, rename it over
// startup-state.json) against a plain write of the same bytes to a file in the same folder.
// Counter: x_plain_write = stage time over plain write time, both from the same run.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "kivo-base/uuid.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_RecordStartupStage(benchmark::State& state) {
  const fs::path folder = fs::temp_directory_path() / ("kivo-startup-bench-" + kivo::base::uuid_v4());
  kivo::app::configure_startup_records({nullptr, folder});
  kivo::app::begin_startup_state();
  for (const char* stage : {"webview_page_load_started", "frontend_bootstrap_started", "react_committed"}) {
    kivo::app::record_startup_stage(stage);
  }
  const fs::path plain = folder / "plain.json";
  Clock::duration staged{}, written{};
  for (auto _ : state) {
    // The stage is forgotten first so that every iteration records it anew.
    kivo::app::with_startup_state([](kivo::app::StartupStateRecord& r) { r.stage_elapsed_ms.erase("audio_ready"); });
    auto start = Clock::now();
    benchmark::DoNotOptimize(kivo::app::record_startup_stage("audio_ready"));
    staged += Clock::now() - start;

    std::string bytes;
    kivo::app::with_startup_state([&bytes](kivo::app::StartupStateRecord& r) {
      bytes = kivo::app::write_startup_state(r);
    });
    start = Clock::now();
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    ::close(fd);
    written += Clock::now() - start;
  }
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["x_plain_write"] = seconds(staged) / seconds(written);
  fs::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_RecordStartupStage)->Unit(benchmark::kMicrosecond);
