// Cost of the sound sources per 10 ms block (480 frames) at 48 kHz as a fraction of real time, each
// timed side by side with the first-generation "granular" freeze on the same voice-like audio
// (x_granular = source time / granular time):
//   - the song source with twelve voices sounding: four-tone "hold" chords every quarter beat
//     ring into each other's releases, in the supersaw and in the choir timbre;
//   - the synth with eight supersaw voices following the voice;
//   - the loop player in a crossfade that never ends (2 ms crossfades restarted by every length
//     switch of 64-sample sections).

#include "effect_bench_support.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "effects/granular/granular.h"
#include "kivo-base/json.h"
#include "kivo-base/sha256.h"
#include "kivo-dsp/carrier_assets.h"
#include "kivo-dsp/song.h"
#include "kivo-dsp/song_library.h"
#include "kivo-dsp/source_factory.h"

namespace {

using kivo::base::json::Value;

// A song whose lead layer strikes Am7 every quarter beat and lets each chord ring for that long.
bool register_dense_song() {
  static const bool registered = [] {
    auto document = kivo::dsp::parse_song_document(
        R"({"schema":"kivo.song","version":1,"id":"bench-dense","title":"Dense",)"
        R"("provenance":{"author":"K","licence":"K","melody":"K","origin":"kivo"},)"
        R"("key":"A","scale":"minor","tempo_bpm":120,"variations":[{"id":"a","label":"A","chords":"Am7:4",)"
        R"("lead":{"pattern":"hold","rate":0.25,"octave":4,"gate":1}}]})");
    return document && kivo::dsp::SongLibrary::instance().add_song(*document).has_value();
  }();
  return registered;
}

void run_against_granular(benchmark::State& state, kivo::dsp::Effect& source) {
  const std::vector<float> audio = kivo::bench::voice_like_audio();
  kivo::dsp::Granular granular;
  Value settings = granular.params();
  settings["grain_ms"] = Value(60);
  settings["freeze"] = Value(true);
  settings["mix"] = Value(1.0);
  if (!granular.set_params(settings)) {
    state.SkipWithError("granular refused its settings");
    return;
  }
  const auto [source_s, granular_s] = kivo::bench::time_pair(
      state, audio, [&](std::span<float> block) { source.process(block, kivo::bench::kRate); },
      [&](std::span<float> block) { granular.process(block, kivo::bench::kRate); });
  state.counters["realtime_fraction"] = source_s / (kivo::bench::kAudioSeconds * state.iterations());
  state.counters["x_granular"] = granular_s > 0.0 ? source_s / granular_s : 0.0;
}

void run_source(benchmark::State& state, const char* id, const Value& params) {
  auto source = kivo::dsp::create_source(id);
  if (auto applied = source->set_params(params); !applied) {
    state.SkipWithError(applied.error().message.c_str());
    return;
  }
  run_against_granular(state, *source);
}

void BM_SongSourceTwelveVoicesSupersaw(benchmark::State& state) {
  if (!register_dense_song()) return state.SkipWithError("the dense song did not register");
  run_source(state, "song", Value{{"songs", {"bench-dense"}}, {"advance", 0}, {"timbre", "supersaw"}});
}
BENCHMARK(BM_SongSourceTwelveVoicesSupersaw)->Unit(benchmark::kMillisecond);

void BM_SongSourceTwelveVoicesChoir(benchmark::State& state) {
  if (!register_dense_song()) return state.SkipWithError("the dense song did not register");
  run_source(state, "song", Value{{"songs", {"bench-dense"}}, {"advance", 0}, {"timbre", "choir"}});
}
BENCHMARK(BM_SongSourceTwelveVoicesChoir)->Unit(benchmark::kMillisecond);

void BM_SynthEightSupersawVoicesFollowing(benchmark::State& state) {
  run_source(state, "synth", Value{{"waveform", 2}, {"notes", {0, 3, 7, 10, 12, 15, 19, 24}}, {"follow", 1}});
}
BENCHMARK(BM_SynthEightSupersawVoicesFollowing)->Unit(benchmark::kMillisecond);

void BM_LoopPlayerInACrossfade(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "kivo-sources-bench";
  std::filesystem::create_directories(dir);
  // A 16-bit mono WAV of 256 samples of a ramp, four sections of 64 samples.
  std::string data;
  for (int n = 0; n < 256; ++n) {
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>((n - 128) * 200));
    data.push_back(static_cast<char>(v & 0xFF));
    data.push_back(static_cast<char>(v >> 8));
  }
  const auto u32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  const std::string fmt = u32(16) + std::string("\x01\x00\x01\x00", 4) + u32(48000) + u32(96000) +
                          std::string("\x02\x00\x10\x00", 4);
  const std::string body = "WAVEfmt " + fmt + "data" + u32(static_cast<std::uint32_t>(data.size())) + data;
  const std::string bytes = "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
  const std::filesystem::path path = dir / "ramp.wav";
  std::ofstream(path, std::ios::binary) << bytes;
  kivo::dsp::lock_carrier_registry()->register_carrier(
      "bench-ramp", kivo::dsp::CarrierRegistration{path, kivo::base::sha256_hex(kivo::base::sha256(bytes)),
                                                   {{0, 64}, {64, 128}, {128, 192}, {192, 256}}, 48000});
  run_source(state, "loop_player", Value{{"asset", "bench-ramp"}, {"advance", 0}, {"crossfade_ms", 2}});
}
BENCHMARK(BM_LoopPlayerInACrossfade)->Unit(benchmark::kMillisecond);

}  // namespace
