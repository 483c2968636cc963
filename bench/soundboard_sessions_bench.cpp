// Thirty-two soundboard sessions on two outputs of a private PulseAudio server (scripts/
// pulse-test-daemon), side by side in one run:
//   BM_SixtyFourStreams/own:1     the 64 output streams of 32 two-route plays, each on a server
//                                 connection and loop thread of its own (how every stream opened)
//   BM_SixtyFourStreams/own:0     the same 64 streams sharing one connection (how the soundboard's
//                                 players open theirs)
//   BM_ThirtyTwoSessions          32 plays of a 30 s WAV through `start_sound_playback` on both
//                                 routes, then a 33rd
// Counters: streams opened and failed and whether the server then refused one more client (pactl's
// own), or sessions started, ended early and the 33rd's refusal; the process's threads, the
// server's clients and the process's CPU (percent of one core) while they play. The time is the
// time to open or start all of them.
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include "app/soundboard/soundboard_playback/soundboard_playback.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/voice_setup/app_state/pipeline_settings.h"
#include "engine_bench_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/uuid.h"
#include "platform/device_interface.h"

namespace {

namespace fs = std::filesystem;
namespace pa = kivo::platform::audio;
using Clock = std::chrono::steady_clock;
using namespace kivo;

kivo::bench::PrivatePulseServer& server() {
  static kivo::bench::PrivatePulseServer instance("soundboard-sessions");
  return instance;
}

double process_threads() {
  double count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(tasks);
  }
  return count;
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The process's CPU over one second of wall time, in percent of one core.
double cpu_percent_over_a_second() {
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return (process_cpu_seconds() - before) * 100.0;
}

// The server's clients; -1 when it refused pactl's own connection (at its client limit).
double server_clients() {
  const std::string listed = server().pactl("list short clients");
  if (listed.empty()) return -1;
  double lines = 0;
  for (const char c : listed) lines += c == '\n' ? 1 : 0;
  return lines;
}

void BM_SixtyFourStreams(benchmark::State& state) {
  if (server().error()) return state.SkipWithError(server().error()->c_str());
  const bool own = state.range(0) != 0;
  auto sink = server().device("Kivo Test Sink", false);
  auto cable = server().device("Kivo Test Cable", false);
  if (!sink || !cable) return state.SkipWithError("the private server lacks its sinks");
  double opened = 0;
  double failed = 0;
  double threads = 0;
  double clients = 0;
  double cpu = 0;
  double refused = 0;
  for (auto _ : state) {
    std::vector<pa::AudioStream> streams;
    const double threads_before = process_threads();
    const double clients_before = server_clients();
    for (int play = 0; play < 32; ++play) {
      for (pa::AudioDevice* device : {&*sink, &*cable}) {
        auto config = device->default_output_config();
        if (!config) {
          ++failed;
          continue;
        }
        pa::StreamConfig stream_config = config->stream_config();
        stream_config.share_connection = !own;
        auto stream = device->build_output_stream(
            stream_config, config->sample_format,
            [](pa::OutputBuffer& buffer, const pa::OutputCallbackInfo&) {
              if (float* out = buffer.as<float>()) std::fill(out, out + buffer.size(), 0.0f);
              return pa::CallbackStatus{};
            },
            [](const pa::DeviceError&) {});
        if (!stream || !stream->play()) {
          ++failed;
          continue;
        }
        streams.push_back(std::move(*stream));
      }
    }
    state.PauseTiming();
    cpu += cpu_percent_over_a_second();
    opened += static_cast<double>(streams.size());
    threads += process_threads() - threads_before;
    const double clients_now = server_clients();
    refused += clients_now < 0 ? 1 : 0;
    clients += clients_now < 0 ? 0 : clients_now - clients_before;
    streams.clear();
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["streams_opened"] = opened / runs;
  state.counters["streams_failed"] = failed / runs;
  state.counters["threads_added"] = threads / runs;
  state.counters["server_clients_added"] = clients / runs;
  state.counters["cpu_percent_playing"] = cpu / runs;
  state.counters["server_refused_a_new_client"] = refused / runs;
}
BENCHMARK(BM_SixtyFourStreams)->ArgName("own")->Arg(1)->Arg(0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A home folder with a library of one 30 s stereo WAV "user-long".
struct Library {
  fs::path home = fs::temp_directory_path() / ("kivo-sessions-bench-" + base::uuid_v4());
  platform::Paths paths{[&] {
    platform::PathEnvironment environment;
    environment.home = home.string();
    environment.xdg_data_home = (home / "data").string();
    environment.xdg_config_home = (home / "config").string();
    environment.xdg_state_home = (home / "state").string();
    environment.executable = home / "bin" / "kivo-daze";
    return environment;
  }()};

  Library() {
    auto locations = app::soundboard_library_paths(paths).value();
    fs::create_directories(locations.user_dir / "imports");
    fs::create_directories(home / "share" / "kivo-daze" / "sounds");
    std::FILE* catalogue = std::fopen((home / "share" / "kivo-daze" / "sounds" / "library.json").c_str(), "w");
    std::fputs(R"({"sounds":[],"boards":["default"]})", catalogue);
    std::fclose(catalogue);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* out = sf_open((locations.user_dir / "imports" / "long.wav").c_str(), SFM_WRITE, &info);
    std::vector<float> samples(48000 * 30 * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.01f * std::sin(static_cast<float>(i) * 0.05f);
    sf_writef_float(out, samples.data(), 48000 * 30);
    sf_close(out);
    app::SoundboardOverlayV2 document;
    document.situation_media_migrated = true;
    document.legacy_migration_completed = true;
    app::SoundRecord record;
    record.id = "user-long";
    record.name = "Long";
    record.relative_path = "imports/long.wav";
    record.source = app::UserImportSource{};
    document.user_sounds.push_back(record);
    (void)app::save_soundboard_library(locations, document);
  }
  ~Library() { fs::remove_all(home); }
};

void BM_ThirtyTwoSessions(benchmark::State& state) {
  if (server().error()) return state.SkipWithError(server().error()->c_str());
  Library library;
  auto pipeline = app::PipelineSettings::create();
  auto routing = app::AudioRouting::create(base::real_clock(), server().shared_host());
  {
    auto settings = hold(pipeline->voice_pipeline_settings);
    settings->output_device = "Kivo Test Cable";
    settings->virtual_cable_provider = "linux_kivo_daze_sink";
  }
  double started = 0;
  double failed = 0;
  double refused = 0;
  double cpu = 0;
  double threads = 0;
  double clients = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto soundboard = std::make_unique<app::SoundboardState>();
    const double threads_before = process_threads();
    const double clients_before = server_clients();
    state.ResumeTiming();
    for (int play = 0; play < 32; ++play) {
      auto begun = app::start_sound_playback(library.paths, {}, "user-long", *soundboard, *pipeline, *routing,
                                             soundboard->stop_generation.load());
      started += begun ? 1 : 0;
    }
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every route opened or failed by now
    cpu += cpu_percent_over_a_second();
    auto extra = app::start_sound_playback(library.paths, {}, "user-long", *soundboard, *pipeline, *routing,
                                           soundboard->stop_generation.load());
    refused += !extra && extra.error().text() == app::kSoundsBusy ? 1 : 0;
    threads += process_threads() - threads_before;
    clients += server_clients() - clients_before;
    failed += 32.0 - static_cast<double>(hold(*soundboard->sessions)->size());
    app::stop_all_sound_sessions(*soundboard);
    soundboard.reset();
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["sessions_started"] = started / runs;
  state.counters["sessions_ended_early"] = failed / runs;
  state.counters["thirty_third_refused_busy"] = refused / runs;
  state.counters["threads_added"] = threads / runs;
  state.counters["server_clients_added"] = clients / runs;
  state.counters["cpu_percent_playing"] = cpu / runs;
}
BENCHMARK(BM_ThirtyTwoSessions)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
