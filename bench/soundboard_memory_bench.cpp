// The memory of plays of a sound at the soundboard's length limit: a 599 s stereo FLAC at 44.1 kHz
// (written by sox), played on both routes (the default output and the cable, 48 kHz streams of a
// private PulseAudio server, scripts/pulse-test-daemon), side by side in one run:
//   copy per play   every route copies the cached samples and its player converts that copy into
//                   a buffer of its own (the player's append of a whole sound)
//   shared          `start_sound_playback`: every route plays the one converted form the cache
//                   keeps and counts
// Arg: plays at once. Counters, in MB: the process's resident memory before (with the decoded
// sound cached) and its peak while the plays start (VmHWM, reset through /proc/self/clear_refs),
// for each way, the cache's own count of its bytes, and x_copy_over_shared of the peaks' growth.
// BM_DifferentLongSounds: that many different 599 s stereo FLACs at the given rate started at once
// through `start_sound_playback`; counters: plays started and refused, routes that failed (a
// conversion to the streams' 48 kHz that did not fit), the resident memory before and its peak,
// and the bytes the cache counts as held (all within its 512 MiB budget).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "engine_bench_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/uuid.h"
#include "kivo-audio/sound_player.h"
#include "platform/event_payload.h"
#include "platform/device_interface.h"

namespace {

namespace fs = std::filesystem;
namespace pa = kivo::platform::audio;
using namespace kivo;

constexpr double kMegabyte = 1024.0 * 1024.0;

kivo::bench::PrivatePulseServer& server() {
  static kivo::bench::PrivatePulseServer instance("soundboard-memory");
  return instance;
}

// A /proc/self/status figure in MB ("VmRSS", "VmHWM").
double status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  }
  return 0.0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A home folder whose library holds "user-long", the 599 s FLAC.
struct Library {
  fs::path home = fs::temp_directory_path() / ("kivo-memory-bench-" + base::uuid_v4());
  platform::Paths paths{[&] {
    platform::PathEnvironment environment;
    environment.home = home.string();
    environment.xdg_data_home = (home / "data").string();
    environment.xdg_config_home = (home / "config").string();
    environment.xdg_state_home = (home / "state").string();
    environment.executable = home / "bin" / "kivo-daze";
    return environment;
  }()};
  fs::path file;
  bool written = false;

  explicit Library(int sounds = 1, int rate_hz = 44100) {
    auto locations = app::soundboard_library_paths(paths).value();
    fs::create_directories(locations.user_dir / "imports");
    fs::create_directories(home / "share" / "kivo-daze" / "sounds");
    std::ofstream(home / "share" / "kivo-daze" / "sounds" / "library.json") << R"({"sounds":[],"boards":["default"]})";
    app::SoundboardOverlayV2 document;
    document.situation_media_migrated = true;
    document.legacy_migration_completed = true;
    written = true;
    for (int n = 0; n < sounds; ++n) {
      // "user-long", "user-long-1", ...: different sounds (tones of different pitch).
      const std::string stem = n == 0 ? "long" : "long-" + std::to_string(n);
      const fs::path path = locations.user_dir / "imports" / (stem + ".flac");
      if (n == 0) file = path;
      const std::string command = "sox -q -n -r " + std::to_string(rate_hz) + " -c 2 -b 16 '" + path.string() + "' synth 599 sine " +
                                  std::to_string(440 + 20 * n) + " vol 0.05";
      written = written && std::system(command.c_str()) == 0 && fs::exists(path);
      app::SoundRecord record;
      record.id = "user-" + stem;
      record.name = stem;
      record.relative_path = "imports/" + stem + ".flac";
      record.source = app::UserImportSource{};
      document.user_sounds.push_back(record);
    }
    (void)app::save_soundboard_library(locations, document);
  }
  ~Library() { fs::remove_all(home); }
};

// The copy-per-play way, `plays` times on both routes: the peak growth in MB over `before`.
double copy_per_play_peak(int plays, const app::DecodedSound& sound, pa::AudioDevice& speakers, pa::AudioDevice& cable) {
  std::vector<std::unique_ptr<audio::SoundPlayer>> players;
  for (int play = 0; play < plays; ++play) {
    for (pa::AudioDevice* device : {&speakers, &cable}) {
      auto player = audio::SoundPlayer::open(*device);
      if (!player) continue;
      audio::PlayableSound copy{*sound.samples, sound.sample_rate, sound.channels};
      (void)(*player)->append(copy);
      players.push_back(std::move(*player));
    }
  }
  const double peak = status_mb("VmHWM");
  for (auto& player : players) player->stop();
  return peak;
}

void BM_PlaysOfALongSound(benchmark::State& state) {
  if (server().error()) return state.SkipWithError(server().error()->c_str());
  auto speakers = server().device("Kivo Test Sink", false);
  auto cable = server().device("Kivo Test Cable", false);
  if (!speakers || !cable) return state.SkipWithError("the private server lacks its sinks");
  Library library;
  if (!library.written) return state.SkipWithError("sox could not write the 599 s FLAC");
  static std::shared_ptr<app::PipelineSettings> pipeline = app::PipelineSettings::create();
  static std::shared_ptr<app::AudioRouting> routing = app::AudioRouting::create(base::real_clock(), server().shared_host());
  {
    auto settings = hold(pipeline->voice_pipeline_settings);
    settings->output_device = "Kivo Test Cable";
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
  }
  const int plays = static_cast<int>(state.range(0));
  double copy_before = 0, copy_peak = 0, shared_before = 0, shared_peak = 0, cache_mb = 0;
  for (auto _ : state) {
    {
      app::DecodedSoundCache cache;
      auto sound = app::load_sound_cached(library.file, cache);
      if (!sound) return state.SkipWithError(sound.error().text().c_str());
      copy_before += status_mb("VmRSS");
      reset_peak();
      copy_peak += copy_per_play_peak(plays, *sound, *speakers, *cable);
    }
    {
      auto soundboard = std::make_unique<app::SoundboardState>();
      (void)app::load_sound_cached(library.file, *soundboard->decoded_sounds);
      shared_before += status_mb("VmRSS");
      reset_peak();
      std::vector<std::string> sessions;
      for (int play = 0; play < plays; ++play) {
        auto started = app::start_sound_playback(library.paths, {}, "user-long", *soundboard, *pipeline, *routing,
                                                 soundboard->stop_generation.load());
        if (!started) return state.SkipWithError(started.error().text().c_str());
      }
      // Every route has its buffer queued once the cache holds the converted form and no charge.
      for (int i = 0; i < 600 && (soundboard->decoded_sounds->charged_bytes() != 0 ||
                                  soundboard->decoded_sounds->stored_bytes() <= 599ull * 44100 * 2 * sizeof(float));
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      shared_peak += status_mb("VmHWM");
      cache_mb += static_cast<double>(soundboard->decoded_sounds->stored_bytes()) / kMegabyte;
      app::stop_all_sound_sessions(*soundboard);
      soundboard.reset();
    }
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["copy_rss_before_mb"] = copy_before / runs;
  state.counters["copy_peak_mb"] = copy_peak / runs;
  state.counters["shared_rss_before_mb"] = shared_before / runs;
  state.counters["shared_peak_mb"] = shared_peak / runs;
  state.counters["shared_cache_mb"] = cache_mb / runs;
  const double copy_growth = (copy_peak - copy_before) / runs;
  const double shared_growth = (shared_peak - shared_before) / runs;
  state.counters["x_copy_over_shared"] = shared_growth > 0 ? copy_growth / shared_growth : 0.0;
}
void BM_DifferentLongSounds(benchmark::State& state) {
  if (server().error()) return state.SkipWithError(server().error()->c_str());
  const int sounds = static_cast<int>(state.range(0));
  Library library(sounds, static_cast<int>(state.range(1)));
  if (!library.written) return state.SkipWithError("sox could not write the 599 s FLACs");
  static std::shared_ptr<app::PipelineSettings> pipeline = app::PipelineSettings::create();
  static std::shared_ptr<app::AudioRouting> routing = app::AudioRouting::create(base::real_clock(), server().shared_host());
  {
    auto settings = hold(pipeline->voice_pipeline_settings);
    settings->output_device = "Kivo Test Cable";
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
  }
  double before = 0, peak = 0, held_mb = 0, started = 0, refused = 0;
  std::atomic<int> failed_routes{0};
  const app::BackendEventSink events = [&](std::string event, base::json::Value payload) {
    constexpr std::string_view kPlaybackState = "soundboard-playback-state";
    if (std::string_view(event) != kPlaybackState) return;
    const base::json::Value value = platform::shell::event_payload_value(payload);
    if (!value.is_object()) return;
    const auto routes = value.find("failureRoutes");
    if (routes != value.end() && routes->is_array()) failed_routes += static_cast<int>(routes->size());
  };
  for (auto _ : state) {
    auto soundboard = std::make_unique<app::SoundboardState>();
    before += status_mb("VmRSS");
    reset_peak();
    for (int n = 0; n < sounds; ++n) {
      const std::string id = n == 0 ? "user-long" : "user-long-" + std::to_string(n);
      auto play = app::start_sound_playback(library.paths, events, id, *soundboard, *pipeline, *routing,
                                            soundboard->stop_generation.load());
      (play ? started : refused) += 1;
    }
    // The routes convert and queue their forms; then nothing is in progress.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 600 && soundboard->decoded_sounds->charged_bytes() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peak += status_mb("VmHWM");
    held_mb += static_cast<double>(soundboard->decoded_sounds->held_bytes()) / kMegabyte;
    app::stop_all_sound_sessions(*soundboard);
    soundboard.reset();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["plays_started"] = started / runs;
  state.counters["plays_refused"] = refused / runs;
  state.counters["routes_failed"] = failed_routes.load() / runs;
  state.counters["rss_before_mb"] = before / runs;
  state.counters["peak_mb"] = peak / runs;
  state.counters["growth_mb"] = (peak - before) / runs;
  state.counters["held_mb"] = held_mb / runs;
}
BENCHMARK(BM_DifferentLongSounds)->ArgNames({"sounds", "hz"})->Args({8, 44100})->Args({8, 48000})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK(BM_PlaysOfALongSound)->ArgName("plays")->Arg(1)->Arg(6)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
