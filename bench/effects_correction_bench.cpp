// Cost of the pitch-correction family: the harmony voice shifter, the spectral pitch and formant
// shifter, and the pitch correction, harmonizer and spectral pitch effects. Each processes one
// second of generated voice-like audio at 48 kHz per iteration in blocks of 128, 480 and 960
// samples, with settings that make it work (a voiced, shifted signal; both harmony voices; formant
// correction on).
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
#include <span>
#include <string>
#include <vector>

#include "effects/autotune/autotune.h"
#include "effects/harmonizer/harmonizer.h"
#include "effects/harmony_shifter/harmony_shifter.h"
#include "effects/signalsmith_pitch/signalsmith_pitch.h"
#include "effects/stft_shifter/stft_shifter.h"
#include "kivo-base/json.h"

namespace {

using Clock = std::chrono::steady_clock;
using kivo::base::json::Value;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kAudioSamples = kRate;  // one second per iteration
constexpr double kAudioSeconds = 1.0;

// Processes one block in place.
using BlockProcessor = std::function<void(std::span<float>)>;

struct BenchCase {
  const char* name;
  std::function<BlockProcessor()> make;
};

template <class T>
std::function<BlockProcessor()> effect(Value params) {
  return [params] {
    auto instance = std::make_shared<T>();
    if (auto applied = instance->set_params(params); !applied) {
      std::fprintf(stderr, "%s\n", applied.error().text().c_str());
      std::abort();
    }
    return BlockProcessor([instance](std::span<float> block) { instance->process(block, kRate); });
  };
}

std::vector<BenchCase> cases() {
  return {
      {"harmony_shifter_fifth",
       [] {
         auto shifter = std::make_shared<kivo::dsp::HarmonyShifter>();
         return BlockProcessor([shifter](std::span<float> block) {
           for (float& sample : block) sample = shifter->process_sample(sample, 1.4983);
         });
       }},
      {"stft_shifter_80ms",
       [] {
         std::shared_ptr<kivo::dsp::SpectralShifter> shifter = kivo::dsp::SpectralShifter::create(kRate, 80.0f);
         auto output = std::make_shared<std::vector<float>>(256);
         return BlockProcessor([shifter, output](std::span<float> block) {
           for (std::size_t start = 0; start < block.size(); start += 256) {
             const std::size_t n = std::min<std::size_t>(256, block.size() - start);
             shifter->process(block.subspan(start, n), std::span(*output).first(n), 5.0f, 0.0f, true);
             std::copy_n(output->begin(), n, block.begin() + static_cast<std::ptrdiff_t>(start));
           }
         });
       }},
      {"signalsmith_pitch", effect<kivo::dsp::SignalsmithPitch>(Value{{"semitones", 5}, {"mix", 0.8}})},
      {"signalsmith_pitch_formants_20ms",
       effect<kivo::dsp::SignalsmithPitch>(Value{{"semitones", -4}, {"formant_semitones", 3}, {"window_ms", 20}})},
      {"autotune", effect<kivo::dsp::AutoTune>(Value{{"speed", 0.8}, {"mix", 1}, {"scale", "major"}})},
      {"autotune_formant_correct",
       effect<kivo::dsp::AutoTune>(Value{{"speed", 0.8}, {"mix", 1}, {"scale", "major"}, {"formant_correct", 1}})},
      {"harmonizer_two_voices",
       effect<kivo::dsp::Harmonizer>(Value{{"interval_1", 4}, {"interval_2", 7}, {"level_1", 0.6}, {"level_2", 0.5},
                                           {"mix", 0.7}, {"scale", "major"}})},
  };
}

// A 140 Hz voice-like tone 30 cents sharp with two harmonics and a little seeded noise.
std::vector<float> voice_like_audio() {
  std::mt19937 generator(11);
  std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
  const double f0 = 140.0 * std::exp2(0.3 / 12.0);
  std::vector<float> samples(kAudioSamples);
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    samples[n] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * f0 * t) +
                                    0.1 * std::sin(2.0 * std::numbers::pi * 2.0 * f0 * t) +
                                    0.05 * std::sin(2.0 * std::numbers::pi * 3.0 * f0 * t)) +
                 noise(generator);
  }
  return samples;
}

void run_case(benchmark::State& state, const BenchCase& c) {
  const auto block_samples = static_cast<std::size_t>(state.range(0));
  BlockProcessor process = c.make();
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
      process(block);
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
    const std::string name = std::string("BM_Correction/") + c.name;
    benchmark::RegisterBenchmark(name.c_str(), [c](benchmark::State& state) { run_case(state, c); })
        ->Arg(128)
        ->Arg(480)
        ->Arg(960)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
