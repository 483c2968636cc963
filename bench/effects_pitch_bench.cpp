// Cost of the pitch shifters: each processes one second of generated voice-like audio at 48 kHz in
// 480-sample blocks per iteration, shifting by +7 semitones (the formant-preserving shifter with
// full preservation, the double pitch with its copy and dry voice both sounding).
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

#include "effects/double_pitch/double_pitch.h"
#include "effects/formant_pitch/formant_pitch.h"
#include "effects/pitch_shift/pitch_shift.h"
#include "effects/pitch_shift_g/pitch_shift_g.h"
#include "effects/pitch_shift_psola/pitch_shift_psola.h"
#include "effects/pitch_shift_wsola/pitch_shift_wsola.h"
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
      {"pitch_shift_wsola", maker<kivo::dsp::WsolaPitch>(), Value{{"semitones", 7}, {"mix", 1}}},
      {"formant_pitch", maker<kivo::dsp::FormantPitch>(), Value{{"semitones", 7}, {"preserve", 1}, {"mix", 1}}},
      {"pitch_shift_psola", maker<kivo::dsp::PsolaPitch>(), Value{{"semitones", 7}, {"mix", 1}}},
      {"pitch_shift", maker<kivo::dsp::PitchShift>(), Value{{"semitones", 7}}},
      {"pitch_shift_g", maker<kivo::dsp::GranularPitch>(), Value{{"semitones", 7}}},
      {"double_pitch", maker<kivo::dsp::DoublePitch>(),
       Value{{"shift_semitones", 7}, {"harmony_level", 0.5}, {"dry_level", 1}}},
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
