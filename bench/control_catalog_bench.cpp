// The control catalogue and the control state as a controller asks for them.
//
// BM_ControlCatalog: build_control_catalog over a home with 100 user presets, 50 library voices
// (each with its model file), 500 user sounds and the built-in situations with pools of 25, against the loaders it
// runs, called bare in the same run (preset collection, voices.json, the fast-voice status, the
// controls document, the resolved soundboard, the situations view). Counter x_catalog_over_loaders:
// the price of the availability checks (a voice lookup, a model and a sound metadata read each).
//
// BM_ControlState: build_control_state with its JSON text against the window's `get_status` reply
// (app_status_json) of the same state. Counter x_state_over_status.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/control/control_server/control_catalog.h"
#include "app/control/control_server/control_state.h"
#include "app/inference/core_models/download_sources.h"
#include "app/library/beatrice_catalogue/beatrice_catalogue.h"
#include "app/library/voice_library/voice_library.h"
#include "app/live/hyperlite/hyperlite_activation.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/voice_controls/controls_document.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/shell/startup_recovery/status_commands.h"
#include "app/soundboard/situation_pool/situation_boards.h"
#include "app/soundboard/situation_pool/situation_pool.h"
#include "app/soundboard/situation_pool/situations.h"
#include "app/soundboard/situation_source/situation_site.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_playback/soundboard_state.h"
#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-base/uuid.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kivo::app;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string preset_text(int i) {
  return fmt::format(
      R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"preset-{}","revision":1,)"
      R"("metadata":{{"name":"Preset {}"}},"compatibility":{{"minimum_app_version":"1.0.0","required_effects":["gain"]}},)"
      R"("graph":{{"root":"g","nodes":[{{"kind":"effect","id":"g","type":"gain","params":{{"gain_db":-3.0}}}}]}}}})",
      i, i);
}

// A home with the catalogue's whole input.
struct Home {
  Home() {
    root = fs::temp_directory_path() / ("kivo-catalog-bench-" + kivo::base::uuid_v4());
    kivo::platform::PathEnvironment environment;
    environment.home = root.string();
    environment.xdg_data_home = (root / "data").string();
    environment.xdg_state_home = (root / "state").string();
    environment.xdg_config_home = (root / "config").string();
    environment.executable = root / "bin" / "kivo-daze";
    paths = std::make_unique<kivo::platform::Paths>(environment);
    const fs::path data = *paths->roaming_data_dir();
    for (int i = 0; i < 100; ++i) write_file(data / "dsp-presets" / "v1" / fmt::format("preset-{}.json", i), preset_text(i));

    VoiceLibrary library;
    for (int i = 0; i < 50; ++i) {
      VoiceEntry voice;
      voice.id = fmt::format("voice-{}", i);
      voice.name = fmt::format("Voice {}", i);
      voice.model_path = voice.id + "/model.onnx";
      voice.source = i % 2 == 0 ? VoiceSource::kBundled : VoiceSource::kCustom;
      write_file(voices_dir(*paths) / voice.model_path, "model");
      library.voices.push_back(voice);
    }
    ok = save_voice_library(library, voice_library_path(*paths)).has_value();

    write_file(root / "share" / "kivo-daze" / "sounds" / "library.json", R"({"sounds":[],"boards":["default"]})");
    SoundboardOverlayV2 document;
    document.situation_media_migrated = true;
    document.legacy_migration_completed = true;
    auto locations = soundboard_library_paths(*paths);
    ok = ok && locations.has_value();
    for (int i = 0; i < 500 && ok; ++i) {
      SoundRecord sound;
      sound.id = fmt::format("user-{}", i);
      sound.name = sound.id;
      sound.relative_path = fmt::format("imports/{}.wav", i);
      sound.source = UserImportSource{};
      write_file(locations->user_dir / sound.relative_path, "sound");
      document.user_sounds.push_back(sound);
    }
    ok = ok && save_soundboard_library(*locations, document).has_value();

    // A pool of 25 sounds for each built-in situation.
    SituationBoards boards;
    auto builtins = parse_bundled_situations();
    ok = ok && builtins.has_value();
    for (std::size_t s = 0; ok && s < builtins->size(); ++s) {
      std::vector<std::string>& pool = boards.local_sound_ids[(*builtins)[s].id];
      for (int i = 0; i < 25; ++i) pool.push_back(fmt::format("user-{}", (static_cast<int>(s) * 25 + i) % 500));
      std::sort(pool.begin(), pool.end());
    }
    auto bytes = serialize_situation_boards(boards);
    ok = ok && bytes.has_value();
    if (ok) write_file(locations->user_dir / kSituationBoardsFileName, *bytes);
  }
  ~Home() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  fs::path root;
  std::unique_ptr<kivo::platform::Paths> paths;
  bool ok = false;
};

LiveVoice& bench_live() {
  static LiveVoice live(kivo::base::real_clock(), AudioRouting::create(kivo::base::real_clock()), VoiceSwitching::create(), PipelineSettings::create());
  return live;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ControlCatalog(benchmark::State& state) {
  const Home home;
  if (!home.ok) state.SkipWithError("the home could not be written");
  LiveVoice& live = bench_live();
  SituationState situations(soundboard_site_of("https://sounds.example", "media.sounds.example"));
  const kivo::platform::Paths& paths = *home.paths;
  auto first = build_control_catalog(live, situations, paths);
  if (!first) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  const HyperliteContext fast{paths, catalogue_download_origin(download_sources_from_build().cdn_host)};

  Clock::duration catalog{}, loaders{};
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(build_control_catalog(live, situations, paths));
    catalog += Clock::now() - start;

    start = Clock::now();
    auto dirs = resolve_dsp_preset_dirs(paths);
    benchmark::DoNotOptimize(collect_dsp_presets(*dirs));
    benchmark::DoNotOptimize(load_voice_library_locked(paths));
    benchmark::DoNotOptimize(hyperlite_status_json(live, fast));
    benchmark::DoNotOptimize(with_voice_controls(paths));
    benchmark::DoNotOptimize(load_soundboard_view(paths));
    {
      const std::lock_guard boards(situations.boards_lock);
      benchmark::DoNotOptimize(build_situations_view(paths, situations.site));
    }
    loaders += Clock::now() - start;
  }
  state.counters["voices"] = static_cast<double>(first->voices.size());
  state.counters["sounds"] = static_cast<double>(first->sounds.size());
  state.counters["situations"] = static_cast<double>(first->situations.size());
  state.counters["x_catalog_over_loaders"] = seconds(catalog) / seconds(loaders);
}
BENCHMARK(BM_ControlCatalog)->Unit(benchmark::kMillisecond);

void BM_ControlState(benchmark::State& state) {
  LiveVoice& live = bench_live();
  SoundboardState soundboard;
  for (int i = 0; i < 8; ++i) {
    PlaybackSession session{fmt::format("user-{}", i)};
    if (i % 2 == 0) session.situation_id = "sit_rain";
    hold(*soundboard.sessions)->emplace(fmt::format("session-{}", i), std::move(session));
  }
  Clock::duration snapshot{}, status{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto built = build_control_state(live, soundboard);
    benchmark::DoNotOptimize(built->to_json());
    snapshot += Clock::now() - start;

    start = Clock::now();
    benchmark::DoNotOptimize(app_status_json(live));
    status += Clock::now() - start;
  }
  state.counters["x_state_over_status"] = seconds(snapshot) / seconds(status);
}
BENCHMARK(BM_ControlState)->Unit(benchmark::kMicrosecond);

}  // namespace
