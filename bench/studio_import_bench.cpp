// Importing a 300 s stereo 44.1 kHz MP3 as a studio input against libsndfile's bare decode of the
// same file into memory, in the same run. Counter x_bare_decode = import time over bare time: the
// import decodes the same way, so what it adds is the mono mix, the WAV write and its rename.
// The MP3 is written once at the start through libsndfile's LAME writer.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include "app/speech/studio/studio_import.h"
#include "app/speech/studio/studio_workspace.h"
#include "kivo-base/uuid.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRateHz = 44'100;
// 13,230,000 frames, a whole number of the one-second blocks `write_mp3` writes. A length that
// isn't a multiple of 44,100 would be rounded up to the next block.
constexpr sf_count_t kFrames = 300LL * kRateHz;

// Encodes second by second, so memory holds 88,200 floats instead of the whole signal. Returns
// false when the file can't be opened or a block is written short; the file is closed in either
// write outcome.
bool write_mp3(const fs::path& path) {
  SF_INFO info{};
  info.samplerate = kRateHz;
  info.channels = 2;
  info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  std::vector<float> block(2 * 44'100);
  bool complete = true;
  for (sf_count_t at = 0; at < kFrames && complete; at += 44'100) {
    for (std::size_t i = 0; i < 44'100; ++i) {
      // Time comes from the absolute frame, not the index in the block, so both sines run on
      // without a jump at block borders: the second block starts at t = 1.0.
      const double t = static_cast<double>(at + static_cast<sf_count_t>(i)) / kRateHz;
      block[2 * i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * 220.0 * t));
      block[2 * i + 1] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 330.0 * t));
    }
    complete = sf_writef_float(file, block.data(), 44'100) == 44'100;
  }
  sf_close(file);
  return complete;
}

// Returns the number of samples over all channels, or 0 if the file doesn't open.
std::size_t bare_decode(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return 0;
  std::vector<short> samples;
  // The reported frame count only sizes the reservation, with negative values clamped to 0. The
  // read loop decides the real length.
  samples.reserve(static_cast<std::size_t>(std::max<sf_count_t>(info.frames, 0) * info.channels));
  std::vector<short> chunk(8192 * static_cast<std::size_t>(info.channels));
  sf_count_t got = 0;
  while ((got = sf_readf_short(file, chunk.data(), 8192)) > 0) {
    // `got` counts frames, so a final stereo read of 100 frames appends 200 samples and leaves the
    // stale rest of the chunk out.
    samples.insert(samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
  }
  sf_close(file);
  return samples.size();
}

void BM_StudioImportFiveMinuteMp3(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("kivo-studio-import-bench-" + kivo::base::uuid_v4());
  kivo::platform::PathEnvironment environment;
  environment.home = home.string();
  environment.xdg_data_home = (home / "data").string();
  environment.executable = home / "bin" / "kivo-daze";
  const kivo::platform::Paths paths(environment);
  fs::create_directories(home);
  const fs::path source = home / "five-minutes.mp3";
  if (!write_mp3(source)) {
    state.SkipWithError("could not write the MP3");
    return;
  }
  auto workspace = kivo::app::prepare_studio_workspace(paths);
  if (!workspace) {
    state.SkipWithError(workspace.error().c_str());
    return;
  }

  Clock::duration imported{}, bare{};
  // The benchmark's timer is never paused, so its reported time covers the import, the removal and
  // the bare decode. The counters use the two separate sums instead.
  for (auto _ : state) {
    auto start = Clock::now();
    auto info = kivo::app::studio_import_audio_blocking(source, "five-minutes.mp3", *workspace);
    if (!info) state.SkipWithError(info.error().c_str());
    imported += Clock::now() - start;
    // Removed after the import's time has been added, so deletion doesn't count towards it.
    if (info) fs::remove(info->path);
    benchmark::DoNotOptimize(info);

    start = Clock::now();
    benchmark::DoNotOptimize(bare_decode(source));
    bare += Clock::now() - start;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["x_bare_decode"] = seconds(imported) / seconds(bare);
  // Seconds of audio imported per second of work: three imports taking 6 s in total give 900 / 6 =
  // 150.
  state.counters["realtime_factor"] =
      300.0 * static_cast<double>(state.iterations()) / seconds(imported);
  fs::remove_all(home);
}
BENCHMARK(BM_StudioImportFiveMinuteMp3)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
