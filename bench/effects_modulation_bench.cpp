// Cost of the modulation, delay and stereo-settings effects: each processes one second of
// generated voice-like audio at 48 kHz in 480-sample blocks per iteration, with settings that make
// it work hard (eight chorus voices, eight phaser stages, low-passed delay feedback, ducking).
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

#include "effects/chorus/chorus.h"
#include "effects/delay/delay.h"
#include "effects/ducking_echo/ducking_echo.h"
#include "effects/flanger/flanger.h"
#include "effects/phaser/phaser.h"
#include "effects/stereo_widener/stereo_widener.h"
#include "effects/tremolo/tremolo.h"
#include "kivo-base/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::base::json::Value;
using kivo::dsp::Effect;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kAudioSamples = kRate;  // one second per iteration
constexpr double kAudioSeconds = 1.0;
constexpr std::size_t kBlockSamples = 480;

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
  return {
      {"chorus_3_voices", maker<kivo::dsp::Chorus>(), Value{{"rate", 1.5}, {"depth", 3}, {"mix", 0.5}}},
      {"chorus_8_voices", maker<kivo::dsp::Chorus>(),
       Value{{"rate", 1.5}, {"depth", 3}, {"mix", 0.5}, {"voices", 8}, {"feedback", 0.4}}},
      {"flanger", maker<kivo::dsp::Flanger>(),
       Value{{"rate", 0.5}, {"depth", 0.7}, {"feedback", 0.5}, {"delay_ms", 10}, {"mix", 0.5}}},
      {"phaser_sine_4_stages", maker<kivo::dsp::Phaser>(),
       Value{{"rate", 0.5}, {"depth", 0.7}, {"feedback", 0.5}, {"mix", 0.5}}},
      {"phaser_triangle_8_stages", maker<kivo::dsp::Phaser>(),
       Value{{"rate", 0.5}, {"depth", 0.7}, {"feedback", 0.5}, {"mix", 0.5}, {"stages", 8}, {"lfo_shape", "triangle"}}},
      {"tremolo_sine", maker<kivo::dsp::Tremolo>(), Value{{"rate", 5}, {"depth", 0.5}}},
      {"tremolo_square", maker<kivo::dsp::Tremolo>(), Value{{"rate", 5}, {"depth", 0.5}, {"shape", "square"}}},
      {"stereo_widener", maker<kivo::dsp::StereoWidener>(), Value{{"delay_ms", 15}, {"width", 1}}},
      {"delay", maker<kivo::dsp::Delay>(), Value{{"delay_ms", 250}, {"feedback", 0.3}, {"mix", 0.5}}},
      {"delay_low_passed", maker<kivo::dsp::Delay>(),
       Value{{"delay_ms", 250}, {"feedback", 0.3}, {"mix", 0.5}, {"filter_hz", 3000}}},
      {"ducking_echo", maker<kivo::dsp::DuckingEcho>(),
       Value{{"delay_ms", 350}, {"feedback", 0.4}, {"echo_level", 0.6}, {"duck_amount", 0.8},
             {"duck_threshold_db", -30}, {"duck_attack_ms", 5}, {"duck_release_ms", 150}}},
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
  std::unique_ptr<Effect> effect = c.make();
  if (auto applied = effect->set_params(c.params); !applied) {
    std::fprintf(stderr, "%s: %s\n", c.name, applied.error().text().c_str());
    std::abort();
  }
  const std::vector<float> audio = voice_like_audio();
  std::vector<float> block(kBlockSamples);
  std::vector<float> copy(kBlockSamples);

  Clock::duration effect_time{};
  Clock::duration copy_time{};
  for (auto _ : state) {
    for (std::size_t offset = 0; offset + kBlockSamples <= audio.size(); offset += kBlockSamples) {
      const auto source = audio.begin() + static_cast<std::ptrdiff_t>(offset);
      const Clock::time_point start = Clock::now();
      std::copy_n(source, kBlockSamples, copy.begin());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
      const Clock::time_point copied = Clock::now();
      std::copy_n(source, kBlockSamples, block.begin());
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
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
