// Starting a soundboard play of a 5 s MP3 on the virtual host, with the sound already in the
// decoded-sound cache and with an empty cache, against a bare libsndfile decode of the same file
// in the same run ("x_bare_decode").
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "kivo-base/clock.h"
#include "kivo-base/uuid.h"
#include "platform/virtual_audio_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace kivo;

// A home folder with the library and one 5 s MP3 sound "user-five".
struct Library {
  // A fresh UUID keeps two fixtures from sharing a folder. This member has to stay above `paths`,
  // whose initializer reads it: members are initialized in declaration order.
  fs::path home = fs::temp_directory_path() / ("kivo-playback-bench-" + base::uuid_v4());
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

  // Directories come first, because neither `fopen` nor `sf_open` creates missing parents. The
  // record saved last names the MP3 relative to `user_dir`, so its path must stay in step with
  // `file`.
  Library() {
    auto locations = app::soundboard_library_paths(paths).value();
    fs::create_directories(locations.user_dir / "imports");
    fs::create_directories(home / "share" / "kivo-daze" / "sounds");
    std::FILE* catalogue = std::fopen((home / "share" / "kivo-daze" / "sounds" / "library.json").c_str(), "w");
    // An empty `sounds` list leaves "user-five", stored in the user document below, as the sound
    // to play.
    std::fputs(R"({"sounds":[],"boards":["default"]})", catalogue);
    std::fclose(catalogue);
    file = locations.user_dir / "imports" / "five.mp3";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
    std::vector<float> samples(48000 * 5 * 2);
    // One sine runs through the interleaved floats, so each channel advances two steps, 0.1 rad,
    // per frame: 0.1 * 48000 / 2π is about 764 Hz. The right channel is 0.05 rad ahead of the
    // left.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    // The count is in frames, not floats: 240,000 stereo frames use up all 480,000 values.
    sf_writef_float(out, samples.data(), 48000 * 5);
    // Closing finishes the file, so it has to happen before anything decodes it.
    sf_close(out);
    app::SoundboardOverlayV2 document;
    document.situation_media_migrated = true;
    document.legacy_migration_completed = true;
    app::SoundRecord record;
    record.id = "user-five";
    record.name = "Five";
    record.relative_path = "imports/five.mp3";
    record.source = app::UserImportSource{};
    document.user_sounds.push_back(record);
    (void)app::save_soundboard_library(locations, document);
  }
  ~Library() { fs::remove_all(home); }
};

// Mean wall time of one decode over five passes. Opening, allocating the buffer and closing are
// included in each pass.
double bare_decode_ns(const fs::path& file) {
  constexpr int kReps = 5;
  const auto start = Clock::now();
  for (int r = 0; r < kReps; ++r) {
    SF_INFO info{};
    SNDFILE* in = sf_open(file.c_str(), SFM_READ, &info);
    std::vector<short> samples(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_short(in, samples.data(), info.frames);
    sf_close(in);
    benchmark::DoNotOptimize(samples.data());
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kReps;
}

base::ManualClock& bench_clock() {
  // `routing()` calls this while building its own static, so the clock is complete first and is
  // destroyed after the routing that was given it.
  static base::ManualClock clock;
  return clock;
}

std::shared_ptr<app::PipelineSettings> pipeline() {
  static auto settings = app::PipelineSettings::create();
  return settings;
}

// The audio routes' state over a virtual host with one output.
app::AudioRouting& routing() {
  static auto host = std::make_shared<platform::audio::VirtualAudioHost>();
  // The static initializer runs once, however often `routing()` is called. A plain call here would
  // add another "Speakers" on every benchmark iteration.
  static const bool added = [] {
    host->set_default_output(host->add_device({.name = "Speakers"}));
    return true;
  }();
  (void)added;
  static auto routing = app::AudioRouting::create(bench_clock(), host);
  return *routing;
}

// The baseline is taken once, before the loop. `total_ns` covers the start call alone, whereas the
// benchmark's own time also includes building the state, filling the cache and stopping.
void run(benchmark::State& state, bool cached) {
  Library library;
  const double baseline = bare_decode_ns(library.file);
  auto pipeline_ptr = pipeline();
  double total_ns = 0.0;
  for (auto _ : state) {
    // A new state per iteration brings its own decoded-sound cache, so an earlier iteration's
    // decode can't turn the uncached case into a cached one.
    auto soundboard = std::make_unique<app::SoundboardState>();
    if (cached) (void)app::load_sound_cached(library.file, *soundboard->decoded_sounds);
    const auto start = Clock::now();
    auto started = app::start_sound_playback(library.paths, {}, "user-five", *soundboard, *pipeline_ptr, routing(),
                                             soundboard->stop_generation.load());
    total_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (!started) state.SkipWithError(started.error().message.c_str());
    // Sessions are stopped before their state goes out of scope and before the next iteration
    // starts its own.
    app::stop_all_sound_sessions(*soundboard);
  }
  // Mean start time over the baseline: 20 starts taking 8 ms in total against a 20 ms decode give
  // 0.4 / 20 = 0.02.
  state.counters["x_bare_decode"] = total_ns / static_cast<double>(state.iterations()) / baseline;
}

void BM_StartCachedSound(benchmark::State& state) { run(state, true); }
void BM_StartUncachedSound(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_StartCachedSound)->Iterations(20)->UseRealTime();
BENCHMARK(BM_StartUncachedSound)->Iterations(10)->UseRealTime();

}  // namespace
