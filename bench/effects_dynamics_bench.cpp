// Cost of the level, filter and distortion effects: each processes one second of generated
// voice-like audio at 48 kHz in 480-sample blocks per iteration, with parameters that make it work
// (compressor above threshold, pitch tracking on, and so on).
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

#include "effects/biquad/biquad.h"
#include "effects/bitcrusher/bitcrusher.h"
#include "effects/clipper/clipper.h"
#include "effects/compressor/compressor.h"
#include "effects/deesser/deesser.h"
#include "effects/distortion/distortion.h"
#include "effects/equalizer/equalizer.h"
#include "effects/resonator/resonator.h"
#include "effects/telephone/telephone.h"
#include "effects/wah_wah/wah_wah.h"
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
      {"compressor_peak", maker<kivo::dsp::Compressor>(),
       Value{{"threshold_db", -24}, {"ratio", 4}, {"attack_ms", 5}, {"release_ms", 80}, {"makeup_db", 3}, {"knee_db", 6}}},
      {"compressor_rms_auto_release", maker<kivo::dsp::Compressor>(),
       Value{{"threshold_db", -24}, {"ratio", 4}, {"attack_ms", 5}, {"release_ms", 80}, {"makeup_db", 3}, {"knee_db", 6},
             {"detection_mode", "rms"}, {"sidechain_hpf_hz", 100}, {"auto_release", true}}},
      {"clipper_soft", maker<kivo::dsp::Clipper>(), Value{{"threshold", 0.3}, {"mode", "Soft"}}},
      {"clipper_hard", maker<kivo::dsp::Clipper>(), Value{{"threshold", 0.3}, {"mode", "Hard"}}},
      {"biquad", maker<kivo::dsp::Biquad>(), Value{{"filter_type", "Bandpass"}, {"frequency", 1200}, {"q", 2}}},
      {"equalizer", maker<kivo::dsp::Equalizer>(),
       Value{{"low_gain", 3}, {"low_freq", 200}, {"low_mid_gain", -2}, {"mid_gain", 4}, {"mid_freq", 1500},
             {"mid_q", 1}, {"high_mid_gain", 2}, {"high_gain", -3}, {"high_freq", 8000}}},
      {"telephone", maker<kivo::dsp::Telephone>(), Value{{"mode", "telephone"}, {"mix", 1}}},
      {"deesser_split", maker<kivo::dsp::DeEsser>(),
       Value{{"threshold_db", -40}, {"reduction_db", -6}, {"frequency_hz", 6500}, {"bandwidth", 1}}},
      {"wah_wah_envelope", maker<kivo::dsp::WahWah>(),
       Value{{"freq_min", 300}, {"freq_max", 2000}, {"resonance", 3}, {"sensitivity", 0.7}, {"mix", 1}}},
      {"wah_wah_lfo", maker<kivo::dsp::WahWah>(),
       Value{{"freq_min", 300}, {"freq_max", 2000}, {"resonance", 3}, {"sensitivity", 0.7}, {"lfo_rate", 2}, {"mix", 1}}},
      {"distortion_soft", maker<kivo::dsp::Distortion>(), Value{{"drive", 5}, {"mode", "soft"}, {"tone", 0.6}, {"mix", 0.7}}},
      {"bitcrusher", maker<kivo::dsp::Bitcrusher>(),
       Value{{"bit_depth", 8}, {"downsample", 4}, {"jitter", 0.3}, {"mix", 0.7}, {"noise_floor", 0.1}}},
      {"resonator", maker<kivo::dsp::Resonator>(), Value{{"frequency", 150}, {"feedback", 0.7}, {"mix", 0.5}}},
      {"resonator_pitch_track", maker<kivo::dsp::Resonator>(),
       Value{{"frequency", 150}, {"feedback", 0.7}, {"mix", 0.5}, {"pitch_track", true}}},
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
