// Listen mode's rate conversion of one 5 ms chunk from a 44100 Hz microphone to a 48000 Hz
// output: the resampler kept for the whole listen session against a fresh resampler made for each
// chunk alone (its filter flushed with silence so the chunk comes out whole).
//
// Counters: ns_per_chunk; x_kept = time per chunk over the kept resampler's, measured in the same
// run; seam_dbfs = what remains of 100 joined chunks of a 440 Hz tone after removing the best
// fitting 440 Hz sine (the seams and drift between chunks; lower is cleaner).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "app/live/voice_session/listen_mode.h"
#include "kivo-audio/realtime_state.h"
#include "kivo-audio/resample.h"

namespace {

namespace audio = kivo::audio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMicRate = 44100;
constexpr std::uint32_t kOutRate = 48000;
constexpr std::size_t kChunk = 220;  // 5 ms at 44100 Hz
constexpr int kSeamChunks = 100;

std::vector<float> tone_chunk(std::size_t offset) {
  std::vector<float> out(kChunk);
  for (std::size_t i = 0; i < kChunk; ++i) {
    out[i] = 0.25f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(offset + i) / kMicRate));
  }
  return out;
}

// A resampler made for this chunk alone: fed the chunk and enough silence to flush its filter,
// cut to the chunk's length at the output rate.
void fresh_chunk(std::span<const float> chunk, std::vector<float>& out, std::vector<float>& padded) {
  audio::BlockResampler once(audio::kEffectsResamplerChunkFrames);
  padded.assign(chunk.begin(), chunk.end());
  padded.resize(chunk.size() + 256, 0.0f);
  (void)audio::resample_block(once, padded, kMicRate, kOutRate, out);
  const std::size_t delay = once.delay_frames();
  const std::size_t wanted = (chunk.size() * kOutRate + kMicRate / 2) / kMicRate;
  if (out.size() > delay) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(delay));
  out.resize(wanted, 0.0f);
}

double residual_dbfs(const std::vector<float>& samples) {
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double w = 2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kOutRate;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s, sc += s * c, cc += c * c, ys += samples[i] * s, yc += samples[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double energy = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double w = 2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kOutRate;
    const double r = samples[i] - (a * std::sin(w) + b * std::cos(w));
    energy += r * r;
  }
  return 10.0 * std::log10(std::max(energy / static_cast<double>(samples.size()), 1e-30));
}

// Nanoseconds per chunk and the joined tone's residual, for the kept (false) or fresh (true) way.
std::pair<double, double> run_way(bool fresh, int chunks) {
  kivo::app::ListenResampler kept(kMicRate, kOutRate);
  std::vector<float> out;
  out.reserve(4096);
  std::vector<float> padded;
  padded.reserve(4096);
  std::vector<float> joined;
  std::vector<std::vector<float>> inputs;
  for (int i = 0; i < kSeamChunks; ++i) inputs.push_back(tone_chunk(static_cast<std::size_t>(i) * kChunk));
  const auto start = Clock::now();
  for (int i = 0; i < chunks; ++i) {
    const std::vector<float>& chunk = inputs[static_cast<std::size_t>(i % kSeamChunks)];
    if (fresh) {
      fresh_chunk(chunk, out, padded);
    } else {
      (void)kept.carry(chunk, out);
    }
    benchmark::DoNotOptimize(out.data());
    if (i < kSeamChunks) joined.insert(joined.end(), out.begin(), out.end());
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / chunks;
  // The kept resampler's start-up (its filter delay) is left out of the seam measure.
  const std::size_t skip = fresh ? 0 : 2048;
  return {ns, residual_dbfs(std::vector<float>(joined.begin() + static_cast<std::ptrdiff_t>(skip), joined.end()))};
}

void BM_ListenChunk(benchmark::State& state) {
  const bool fresh = state.range(0) != 0;
  const auto [kept_ns, kept_seam] = run_way(false, 2000);
  double ns = 0;
  double seam = 0;
  for (auto _ : state) {
    std::tie(ns, seam) = run_way(fresh, 2000);
  }
  state.counters["ns_per_chunk"] = ns;
  state.counters["x_kept"] = ns / kept_ns;
  state.counters["seam_dbfs"] = seam;
  state.SetLabel(fresh ? "fresh resampler per chunk" : "kept resampler");
}

BENCHMARK(BM_ListenChunk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
