// Cost of the background scenes and carrier preparation, each against a baseline in the same run:
//  - every procedural bed rendered at 48 kHz: realtime_fraction = render time / 24 s of bed, and
//    x_loudness = render time / one integrated-loudness measurement of the finished pair;
//  - SceneRenderer::render_block with two players (a switch in progress) in 1024-frame blocks:
//    x_copy = render time / a plain stereo copy of the same frames, realtime_fraction per second
//    of audio;
//  - a 60 s carrier resampled from 48000 to 44100 Hz: realtime_fraction = resampling time / 60 s,
//    x_decode = resampling time / decoding the same carrier's 16-bit WAV data.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "kivo-dsp/loudness.h"
#include "kivo-dsp/procedural_beds.h"
#include "kivo-dsp/scene_renderer.h"
#include "sources/assets/resampler.h"
#include "sources/assets/wav_reader.h"

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
// Shared by the beds, the block renderer and the carrier, so durations follow from it: `kRate * 4`
// frames are four seconds and `kRate / 4` frames a quarter of one.
constexpr std::uint32_t kRate = 48000;

// Converts to floating-point seconds, so short durations keep their fraction when they are
// divided.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times two adjoining stretches with three clock readings: start to middle is the rendering,
// middle to end the loudness measurement of the bed just made. The bed must outlive the
// measurement, because `pair` only views its two channels.
void BM_ProceduralBed(benchmark::State& state, const char* name) {
  Clock::duration render{};
  Clock::duration measure{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto bed = kivo::dsp::render_procedural_bed(name, kRate);
    const auto middle = Clock::now();
    const std::span<const float> pair[] = {bed->left, bed->right};
    benchmark::DoNotOptimize(kivo::dsp::measure_integrated_loudness(pair, kRate));
    const auto end = Clock::now();
    render += middle - start;
    measure += end - middle;
  }
  // Each iteration renders one bed of 24 s, so 0.48 s of rendering over 2 iterations gives 0.48 /
  // 48 = 0.01 of real time.
  state.counters["realtime_fraction"] = seconds(render) / (24.0 * state.iterations());
  state.counters["x_loudness"] = seconds(render) / seconds(measure);
}
// The second argument only labels the benchmark in the report; the quoted string is what reaches
// `name` and picks the bed.
BENCHMARK_CAPTURE(BM_ProceduralBed, rain, "rain")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProceduralBed, wind, "wind")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProceduralBed, cave, "cave")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProceduralBed, ocean, "ocean")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProceduralBed, forest, "forest")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProceduralBed, fireplace, "fireplace")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProceduralBed, space_hum, "space_hum")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProceduralBed, room_tone, "room_tone")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProceduralBed, city_night, "city_night")->Unit(benchmark::kMillisecond);

// Fills a four-second stereo bed with xorshift noise, which is the same on every run for the same
// seed. The seed must not be 0: shifts and xors of zero stay zero, and every sample would then be
// -0.5.
std::shared_ptr<const kivo::dsp::SceneBed> noise_bed(std::uint32_t seed) {
  auto bed = std::make_shared<kivo::dsp::SceneBed>();
  bed->frame_count = kRate * 4;
  bed->left.resize(bed->frame_count);
  bed->right.resize(bed->frame_count);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < bed->frame_count; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Dropping 8 of the 32 bits leaves 24, which a float holds exactly. Scaling by 2^-24 gives 0
    // up to just under 1, and the offset moves that to -0.5 up to just under 0.5. A shifted value
    // of 0x800000, for example, becomes 0.5 and then 0.
    bed->left[i] = static_cast<float>(x >> 8) * 0x1p-24f - 0.5f;
    // The generator steps again before the right channel, so the two channels get different
    // samples.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    bed->right[i] = static_cast<float>(x >> 8) * 0x1p-24f - 0.5f;
  }
  bed->crossfade = kRate / 4;
  bed->rate = kRate;
  return bed;
}

void BM_SceneRenderBlockTwoPlayers(benchmark::State& state) {
  constexpr std::size_t kFrames = kivo::dsp::SceneRenderer::kMaxBlockFrames;
  // Integer division drops the rest: with 1024-frame blocks, 48000 / 1024 gives 46 blocks, or
  // 47104 frames, about 0.98 s.
  constexpr std::size_t kBlocks = kRate / kFrames;  // about one second per iteration
  kivo::dsp::SceneSpec scene_spec;
  scene_spec.width = 0.7;
  kivo::dsp::SceneRenderer renderer;
  renderer.start_scene(kivo::dsp::make_bed_player(noise_bed(1), scene_spec, -20.0));
  // The second start is what puts two players in the renderer. The loop below writes through both
  // `current` and `previous`, so both starts have to come before it.
  renderer.start_scene(kivo::dsp::make_bed_player(noise_bed(2), scene_spec, -20.0));
  // The voice activity changes twice inside the block, at 100 and at 700, so every rendered block
  // includes the handling of a change in each direction.
  const std::vector<kivo::dsp::VoiceActivityChange> changes{{100, true}, {700, false}};
  const auto source = noise_bed(3);
  std::vector<float> out_left(kFrames), out_right(kFrames);
  Clock::duration render{};
  Clock::duration copy{};
  for (auto _ : state) {
    for (std::size_t block = 0; block < kBlocks; ++block) {
      // Both players stay in the mix: the switch fade is held midway.
      renderer.current->fade_gain = 0.5f;
      renderer.previous->fade_gain = 0.5f;
      // The clock starts after the two gains are reset, which keeps that reset out of the render
      // time.
      const auto start = Clock::now();
      benchmark::DoNotOptimize(renderer.render_block(kFrames, changes, kRate));
      benchmark::ClobberMemory();
      const auto middle = Clock::now();
      // The source is four seconds long and the last block ends at frame 47104, so the copy stays
      // within its 192000 frames. The offset moves with the block, so the baseline reads fresh
      // frames as it goes.
      std::copy_n(source->left.begin() + block * kFrames, kFrames, out_left.begin());
      std::copy_n(source->right.begin() + block * kFrames, kFrames, out_right.begin());
      benchmark::DoNotOptimize(out_left.data());
      benchmark::DoNotOptimize(out_right.data());
      // Makes the compiler treat the copied samples as read; otherwise it could drop the copy, and
      // the baseline would shrink to nothing.
      benchmark::ClobberMemory();
      const auto end = Clock::now();
      render += middle - start;
      copy += end - middle;
    }
  }
  // The cast makes this a floating-point division. In integers 47104 / 48000 would be 0, and the
  // fraction below would divide by zero.
  const double audio_seconds = double(kBlocks * kFrames) / kRate * state.iterations();
  state.counters["realtime_fraction"] = seconds(render) / audio_seconds;
  state.counters["x_copy"] = seconds(render) / seconds(copy);
}
BENCHMARK(BM_SceneRenderBlockTwoPlayers)->Unit(benchmark::kMillisecond);

void BM_CarrierResample60s(benchmark::State& state) {
  constexpr std::size_t kSamples = 60 * kRate;
  // Builds a mono 16-bit PCM WAV in memory. The `s` suffix is needed because the literal contains
  // zero bytes: as a plain C string it would end right after "RIFF".
  std::string bytes = "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0"s;
  // Appends a 32-bit value lowest byte first, as WAV requires: 48000 is 0xBB80 and goes out as 80
  // BB 00 00.
  const auto put32 = [&](std::uint32_t v) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(v >> (8 * b)));
  };
  put32(kRate);
  // Bytes per second: one channel of two-byte samples at 48000 Hz makes 96000.
  put32(kRate * 2);
  bytes += "\x02\0\x10\0data"s;
  // The data length is in bytes, not samples: 2,880,000 samples take 5,760,000 bytes.
  put32(kSamples * 2);
  for (std::size_t i = 0; i < kSamples; ++i) {
    const auto s = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 220.0 * i / kRate));
    // Low byte first again: a sample of 1000 is 0x03E8 and is stored as E8 03. Negative samples
    // keep their two's complement bits through the mask and the shift.
    bytes.push_back(static_cast<char>(s & 0xFF));
    bytes.push_back(static_cast<char>((s >> 8) & 0xFF));
  }
  const auto header = kivo::dsp::wav::read_header(bytes);
  // The carrier is decoded once ahead of the loop, so the resampler works on the very samples that
  // the decoding baseline produces from `bytes`.
  kivo::dsp::CarrierAsset asset{"bench", *kivo::dsp::wav::decode_samples(bytes, *header), {{0, kSamples}}, "", kRate};
  Clock::duration resample{};
  Clock::duration decode{};
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(kivo::dsp::resample_carrier(asset, 44100).samples.data());
    const auto middle = Clock::now();
    benchmark::DoNotOptimize(kivo::dsp::wav::decode_samples(bytes, *header)->data());
    const auto end = Clock::now();
    resample += middle - start;
    decode += end - middle;
  }
  state.counters["realtime_fraction"] = seconds(resample) / (60.0 * state.iterations());
  state.counters["x_decode"] = seconds(resample) / seconds(decode);
}
BENCHMARK(BM_CarrierResample60s)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
