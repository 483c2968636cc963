// The library view of a 2,000-sound library document (real files in a temporary data folder, the
// program's empty catalogue) against a bare strict-JSON parse of the same bytes, in the same run.
// Counter x_bare_parse = view time over parse time: what loading, checking, the path checks of every
// sound and building the view cost on top of reading the JSON.

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/uuid.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSounds = 2000;

// Builds 20 boards and 2,000 sounds with one placement each. The remainder i % 20 picks the board
// and the quotient i / 20 the place on it, so each board gets 100 sounds at 0 to 99: sound 47 goes
// to board-7 at 2.
kivo::app::SoundboardOverlayV2 large_document() {
  kivo::app::SoundboardOverlayV2 document;
  document.situation_media_migrated = true;
  document.legacy_migration_completed = true;
  for (int board = 0; board < 20; ++board) {
    document.user_boards.push_back({"board-" + std::to_string(board), "Board " + std::to_string(board),
                                    static_cast<std::uint32_t>(board)});
  }
  for (int i = 0; i < kSounds; ++i) {
    kivo::app::SoundRecord sound;
    sound.id = "user-" + std::to_string(i);
    sound.name = "Sound number " + std::to_string(i);
    sound.relative_path = "imports/" + std::to_string(i) + ".wav";
    sound.tags = {"bench", "tag" + std::to_string(i % 10)};
    sound.source = kivo::app::UserImportSource{.original_filename = std::to_string(i) + ".wav"};
    document.user_sounds.push_back(sound);
    const std::string board = "board-" + std::to_string(i % 20);
    document.placements.push_back({"placement-" + std::to_string(i), sound.id, board, static_cast<std::uint32_t>(i / 20)});
  }
  return document;
}

void BM_LibraryViewOfLargeDocument(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("kivo-soundboard-bench-" + kivo::base::uuid_v4());
  kivo::platform::PathEnvironment environment;
  environment.home = home.string();
  environment.xdg_data_home = (home / "data").string();
  environment.executable = home / "bin" / "kivo-daze";
  const kivo::platform::Paths paths(environment);
  const auto locations = kivo::app::soundboard_library_paths(paths).value();
  fs::create_directories(locations.user_dir / "imports");
  fs::create_directories(home / "share" / "kivo-daze" / "sounds");
  if (!kivo::base::write_file_atomic(home / "share" / "kivo-daze" / "sounds" / "library.json",
                                     R"({"sounds": [], "boards": ["default"]})", 0644)) {
    state.SkipWithError("catalogue not written");
  }
  // The step of 2 writes files for the even sounds alone, so 1,000 of the 2,000 records point at a
  // missing file and the view meets both outcomes of its path checks.
  for (int i = 0; i < kSounds; i += 2) {
    if (!kivo::base::write_file_atomic(locations.user_dir / "imports" / (std::to_string(i) + ".wav"), "RIFF", 0644)) {
      state.SkipWithError("sound file not written");
    }
  }
  if (!kivo::app::save_soundboard_library(locations, large_document())) state.SkipWithError("save failed");
  // Read back after the save, so the baseline parses the very bytes that were written to
  // library_path, not a second serialisation of the document.
  const std::string bytes = kivo::base::read_file_capped(locations.library_path, kivo::app::kSoundboardFileCapBytes).value();

  // The braces start both sums at zero; a duration declared without them would hold an
  // indeterminate value.
  Clock::duration view{}, parse{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto loaded = kivo::app::load_library_view(paths);
    if (!loaded) state.SkipWithError(loaded.error().text().c_str());
    benchmark::DoNotOptimize(loaded);
    // loaded is still alive here, so freeing the view isn't counted. The parse result below is a
    // temporary, freed before the clock is read.
    view += Clock::now() - start;

    start = Clock::now();
    // Works on bytes already in memory, whereas load_library_view gets just the paths, so reading
    // the file is part of the ratio.
    benchmark::DoNotOptimize(kivo::base::json::parse(bytes));
    parse += Clock::now() - start;
  }
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["bytes"] = static_cast<double>(bytes.size());
  // Both sums cover the same iterations, so the count cancels out: 40 ms of view against 10 ms of
  // parsing per pass gives 4.
  state.counters["x_bare_parse"] = seconds(view) / seconds(parse);
  fs::remove_all(home);
}
BENCHMARK(BM_LibraryViewOfLargeDocument)->Unit(benchmark::kMillisecond);

}  // namespace
