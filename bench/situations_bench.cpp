// Situations, in the same run as their baselines:
//  - the situations view with 20 situations of 500-id pools over a 1,000-sound library (real files
//    in a temporary data folder) against loading the resolved soundboard alone. Counter
//    x_soundboard_view = view time over soundboard time: what the boards document, the playable
//    set's file checks and the pools cost on top of the library.
//  - reading an 8 MiB situation export into the checked catalogue against a bare strict-JSON parse
//    of the same bytes. Counter x_bare_parse = catalogue time over parse time.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/soundboard/situation_pool/situation_boards.h"
#include "app/soundboard/situation_pool/situation_pool.h"
#include "app/soundboard/situation_source/source_catalogue.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/sha256.h"
#include "kivo-base/uuid.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSounds = 1000;
constexpr int kSituations = 20;
constexpr int kPoolIds = 500;

// The second string is the media host that large_export writes into its hrefs. Change both
// together, because the same site value goes to parse_source_catalogue.
const kivo::app::SoundboardSite kSite = kivo::app::soundboard_site_of("https://sounds.example", "media.sounds.example");

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_SituationsViewOfLargePools(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("kivo-situations-bench-" + kivo::base::uuid_v4());
  kivo::platform::PathEnvironment environment;
  environment.home = home.string();
  environment.xdg_data_home = (home / "data").string();
  environment.executable = home / "bin" / "kivo-daze";
  const kivo::platform::Paths paths(environment);
  const auto locations = kivo::app::soundboard_library_paths(paths).value();
  fs::create_directories(locations.user_dir / "imports");
  // The catalogue folder sits under share, next to the bin folder named in environment.executable.
  // Its library.json lists no sounds, so the 1,000 user sounds below make up the library.
  fs::create_directories(home / "share" / "kivo-daze" / "sounds");
  if (!kivo::base::write_file_atomic(home / "share" / "kivo-daze" / "sounds" / "library.json",
                                     R"({"sounds": [], "boards": ["default"]})", 0644)) {
    // SkipWithError doesn't leave the function. Setup goes on, but the measuring loop then runs no
    // iteration, and control moves on to remove_all at the end.
    state.SkipWithError("catalogue not written");
  }
  kivo::app::SoundboardOverlayV2 document;
  document.situation_media_migrated = true;
  document.legacy_migration_completed = true;
  for (int i = 0; i < kSounds; ++i) {
    kivo::app::SoundRecord sound;
    sound.id = "user-" + std::to_string(i);
    sound.name = "Sound " + std::to_string(i);
    sound.relative_path = "imports/" + std::to_string(i) + ".wav";
    sound.source = kivo::app::UserImportSource{};
    document.user_sounds.push_back(sound);
    if (!kivo::base::write_file_atomic(locations.user_dir / sound.relative_path, "RIFF", 0644)) {
      state.SkipWithError("sound file not written");
    }
  }
  if (!kivo::app::save_soundboard_library(locations, document)) state.SkipWithError("library not saved");

  kivo::app::SituationBoards boards;
  const auto builtins = kivo::app::parse_bundled_situations().value();
  // The built-in situations supply the keys, so the loop stops at their number when it is below
  // kSituations.
  for (int s = 0; s < kSituations && s < static_cast<int>(builtins.size()); ++s) {
    std::vector<std::string>& pool = boards.local_sound_ids[builtins[static_cast<std::size_t>(s)].id];
    // Stepping by 7 modulo 1,200 gives 500 different ids, as 7 and 1,200 share no factor. The
    // range runs 200 past the library, so some ids name no sound: with s = 0, i = 142 gives 994,
    // which exists, and i = 143 gives 1001, which doesn't.
    for (int i = 0; i < kPoolIds; ++i) pool.push_back("user-" + std::to_string((i * 7 + s) % (kSounds + 200)));
    std::sort(pool.begin(), pool.end());
    // unique drops just adjacent repeats, hence the sort first. The order is by text, not by
    // number: "user-10" comes before "user-2".
    pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
  }
  const auto bytes = kivo::app::serialize_situation_boards(boards).value();
  if (!kivo::base::write_file_atomic(locations.user_dir / kivo::app::kSituationBoardsFileName, bytes, 0644)) {
    state.SkipWithError("boards not written");
  }

  Clock::duration view{}, soundboard{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto built = kivo::app::build_situations_view(paths, kSite);
    if (!built) state.SkipWithError(built.error().text().c_str());
    benchmark::DoNotOptimize(built);
    view += Clock::now() - start;

    start = Clock::now();
    // The temporary result is destroyed before the clock is read again, so its release counts
    // towards soundboard. built lives to the end of the iteration, so its release falls outside
    // view.
    benchmark::DoNotOptimize(kivo::app::load_soundboard_view(paths));
    soundboard += Clock::now() - start;
  }
  state.counters["x_soundboard_view"] = seconds(view) / seconds(soundboard);
  fs::remove_all(home);
}
// The reported time per iteration takes in the view and its baseline together; the counter is what
// separates them.
BENCHMARK(BM_SituationsViewOfLargePools)->Unit(benchmark::kMillisecond);

// An export of about 8 MiB: 1,000 situations of up to 500 sounds, addresses on the media host.
std::string large_export() {
  std::string out = R"({"schemaVersion":1,"situations":[)";
  // The size is tested before each situation, so the last one may run past 8,000,000. At roughly
  // 10.7 kB per situation, the size ends the loop at about 745 situations, before the count of
  // 1,000 does, and the result stays below 8 MiB.
  for (int s = 0; s < 1000 && out.size() < 8'000'000; ++s) {
    if (s > 0) out += ',';
    out += R"({"id":"sit_)" + std::to_string(s) + R"(","slug":"moment-)" + std::to_string(s) +
           R"(","label":"A moment","description":"When it happens.","image":"/assets/situations/)" + std::to_string(s) +
           R"(.webp","choices":[)";
    for (int i = 0; i < 60; ++i) {
      if (i > 0) out += ',';
      // s * 1000 + i differs for each choice, since i stays below 1,000: s = 2, i = 5 gives 2005.
      // Every href thus gets its own hash, while the ids snd_0 to snd_59 repeat in each situation.
      const std::string revision = kivo::base::sha256_hex(kivo::base::sha256(std::to_string(s * 1000 + i)));
      out += R"({"id":"snd_)" + std::to_string(i) + R"(","label":"Sound )" + std::to_string(i) +
             R"(","href":"https://media.sounds.example/audio/)" + revision + R"(.mp3","duration":1500,"rating":"g"})";
    }
    out += "]}";
  }
  return out + "]}";
}

void BM_SourceCatalogueOfLargeExport(benchmark::State& state) {
  const std::string bytes = large_export();
  if (bytes.size() > kivo::app::kSourceCatalogueLimitBytes) state.SkipWithError("export over the limit");
  Clock::duration catalogue{}, parse{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto parsed = kivo::app::parse_source_catalogue(bytes, kSite);
    if (!parsed) state.SkipWithError(parsed.error().text().c_str());
    benchmark::DoNotOptimize(parsed);
    catalogue += Clock::now() - start;

    start = Clock::now();
    benchmark::DoNotOptimize(kivo::base::json::parse(bytes));
    parse += Clock::now() - start;
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["x_bare_parse"] = seconds(catalogue) / seconds(parse);
}
BENCHMARK(BM_SourceCatalogueOfLargeExport)->Unit(benchmark::kMillisecond);

}  // namespace
