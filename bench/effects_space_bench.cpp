// Cost of the reverbs, the vocoder, the robotifier, the whisper and the granular freeze: each
// processes one second of generated voice-like audio at 48 kHz per iteration, in blocks of 128,
// 480 and 960 frames, with settings that make it work (a long convolution, a melody on a supersaw
// with 32 bands, a looping freeze with scatter).
//
// The baseline is a copy of the same blocks, timed in the same loop. Counters: realtime_fraction =
// effect time / audio time (the share of one core the effect needs in real time), copy_ratio =
// effect time / copy time. Ratios, not absolute times, compare across machines.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "effects/granular/granular.h"
#include "effects/reverb/reverb.h"
#include "effects/reverb_fdn/reverb_fdn.h"
#include "effects/reverb_ir/reverb_ir.h"
#include "effects/robotifier/robotifier.h"
#include "effects/vocoder/vocoder.h"
#include "effects/whisper/whisper.h"
#include "kivo-base/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::base::json::Value;
using kivo::dsp::Effect;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kAudioSamples = kRate;  // one second per iteration
constexpr double kAudioSeconds = 1.0;

struct BenchCase {
  const char* name;
  std::function<std::unique_ptr<Effect>()> make;
  Value params;
};

template <class T>
std::function<std::unique_ptr<Effect>()> maker() {
  return [] { return std::make_unique<T>(); };
}

std::vector<BenchCase> cases() {
  const Value melody = Value::array({Value{{"note", 60}, {"beats", 0.5}}, Value{{"note", 64}, {"beats", 0.5}},
                                     Value{{"note", 67}, {"beats", 0.5}}, Value{{"note", 0}, {"beats", 0.5}}});
  return {
      {"reverb_ir_hall", maker<kivo::dsp::ReverbIr>(), Value{{"mix", 0.3}, {"ir_preset", "hall"}}},
      {"reverb_ir_room", maker<kivo::dsp::ReverbIr>(), Value{{"mix", 0.3}, {"ir_preset", "room"}}},
      {"reverb_fdn", maker<kivo::dsp::ReverbFdn>(), Value{{"room_size", 0.7}, {"damping", 0.4}, {"mix", 0.3}}},
      {"reverb", maker<kivo::dsp::Reverb>(), Value{{"room_size", 0.7}, {"damping", 0.5}, {"mix", 0.3}}},
      {"vocoder_16_saw", maker<kivo::dsp::Vocoder>(),
       Value{{"carrier_freq", 110}, {"num_bands", 16}, {"attack_ms", 5}, {"release_ms", 50}, {"mix", 1.0}}},
      {"vocoder_32_supersaw_melody", maker<kivo::dsp::Vocoder>(),
       Value{{"carrier_freq", 110}, {"num_bands", 32}, {"attack_ms", 5}, {"release_ms", 50}, {"mix", 1.0},
             {"waveform", "supersaw"}, {"melody", melody}}},
      {"robotifier_sine", maker<kivo::dsp::Robotifier>(), Value{{"frequency", 150}, {"depth", 0.8}, {"mix", 0.7}}},
      {"whisper", maker<kivo::dsp::Whisper>(), Value{{"intensity", 0.8}, {"breathiness", 0.6}, {"mix", 1.0}}},
      {"granular_freeze_scatter", maker<kivo::dsp::Granular>(),
       Value{{"grain_ms", 100}, {"freeze", true}, {"crossfade", 0.1}, {"stutter_rate", 4}, {"scatter", 0.5},
             {"pitch_ratio", 1.5}, {"mix", 1.0}}},
  };
}

// A 140 Hz voice-like tone with two harmonics and a little seeded noise.
std::vector<float> voice_like_audio() {
  std::mt19937 generator(11);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  std::vector<float> samples(kAudioSamples);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    samples[n] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 140.0 * t) +
                                    0.1 * std::sin(2.0 * std::numbers::pi * 280.0 * t) +
                                    0.05 * std::sin(2.0 * std::numbers::pi * 420.0 * t)) +
                 noise(generator);
  }
  return samples;
}

void run_effect(benchmark::State& state, const BenchCase& c) {
  const std::size_t block_samples = static_cast<std::size_t>(state.range(0));
  std::unique_ptr<Effect> effect = c.make();
  if (auto applied = effect->set_params(c.params); !applied) {
    std::fprintf(stderr, "%s: %s\n", c.name, applied.error().text().c_str());
    std::abort();
  }
  const std::vector<float> audio = voice_like_audio();
  std::vector<float> block(block_samples);
  std::vector<float> copy(block_samples);

  Clock::duration effect_time{};
  Clock::duration copy_time{};
  for (auto _ : state) {
    for (std::size_t offset = 0; offset + block_samples <= audio.size(); offset += block_samples) {
      const auto source = audio.begin() + static_cast<std::ptrdiff_t>(offset);
      const Clock::time_point start = Clock::now();
      std::copy_n(source, block_samples, copy.begin());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
      const Clock::time_point copied = Clock::now();
      std::copy_n(source, block_samples, block.begin());
      effect->process(block, kRate);
      benchmark::DoNotOptimize(block.data());
      benchmark::ClobberMemory();
      const Clock::time_point processed = Clock::now();
      copy_time += copied - start;
      effect_time += processed - copied;
    }
  }
  const double effect_seconds = std::chrono::duration<double>(effect_time).count();
  const double copy_seconds = std::chrono::duration<double>(copy_time).count();
  const double audio_seconds = kAudioSeconds * static_cast<double>(state.iterations());
  state.counters["realtime_fraction"] = effect_seconds / audio_seconds;
  state.counters["copy_ratio"] = copy_seconds > 0.0 ? effect_seconds / copy_seconds : 0.0;
}

const bool kRegistered = [] {
  for (BenchCase& c : cases()) {
    const std::string name = std::string("BM_Effect/") + c.name;
    benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& state) { run_effect(state, c); })
        ->Arg(128)
        ->Arg(480)
        ->Arg(960)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
