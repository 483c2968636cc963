/*
 * Joins successive converted blocks without clicks by overlapping them where their waveforms agree
 * best (SOLA). `sola_crossfade` keeps the faded-out samples that follow each emitted block,
 * searches the start of the next output for the offset that correlates best with them, and fades
 * the new block in over them from there. The kept samples and the ready flag live in the shared
 * state and link one call to the next, so blocks must arrive in order. The scoring has a scalar
 * and an AVX2/FMA form, chosen at run time.
 */
#include "kivo-audio/crossfade.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "kivo-audio/realtime_state.h"

namespace kivo::audio {

namespace {

// Blocks shorter than this many samples are not joined; silence is emitted instead.
constexpr std::uint64_t kMinBlockFrame = 480;
// Keeps the norm above zero, so the division by it is defined, and marks silence: a candidate with
// no energy has exactly this norm.
constexpr float kNormFloor = 0.000001f;

// Casting a double that does not fit the integer type is undefined, so negative values and NaN
// become 0 and values that are too large become the maximum. The test is written as a negation so
// that NaN takes the first branch.
std::uint64_t to_samples(double value) noexcept {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

}  // namespace

// Rebuilds the windows only when the length changes and returns whether it did. For 1000 samples,
// the first 100 keep the old sound alone, the last 100 the new sound alone, and the 800 between
// them blend.
bool ensure_crossfade_windows(CrossfadeWindows& windows, std::uint64_t n) {
  if (windows.present && windows.length == n && windows.lead_fraction == 0.1f && windows.end_fraction == 0.9f) {
    return false;
  }
  const float nf = static_cast<float>(n);
  const auto lo = static_cast<std::uint64_t>(0.1f * nf);
  const auto hi = static_cast<std::uint64_t>(0.9f * nf);
  const std::uint64_t span = std::max<std::uint64_t>(saturating_sub(hi, lo), 1);
  windows.fade_out.assign(n, 0.0f);
  windows.fade_in.assign(n, 0.0f);
  constexpr float kHalfPi = 0.5f * std::numbers::pi_v<float>;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i < lo) {
      windows.fade_out[i] = 1.0f;
    } else if (i < hi) {
      const float t = static_cast<float>(i - lo) / static_cast<float>(span);
      // The squares of these two cosines add up to 1 at each step, so sound that is equal on both
      // sides keeps its level. Halfway, each weight is 0.5.
      const float out = std::cos(t * kHalfPi);
      const float in = std::cos((1.0f - t) * kHalfPi);
      windows.fade_out[i] = out * out;
      windows.fade_in[i] = in * in;
    } else {
      windows.fade_in[i] = 1.0f;
    }
  }
  windows.present = true;
  windows.length = n;
  windows.lead_fraction = 0.1f;
  windows.end_fraction = 0.9f;
  return true;
}

// Returns the dot product of both spans and the norm of `x` alone. The norm of `y` is left out
// because `y` is the same kept tail for each offset, so it would scale all scores alike and not
// change which one wins.
SolaScoreParts sola_dot_and_norm_scalar(std::span<const float> x, std::span<const float> y) noexcept {
  const std::size_t n = std::min(x.size(), y.size());
  float dot[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float energy[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      dot[lane] += x[i + lane] * y[i + lane];
      energy[lane] += x[i + lane] * x[i + lane];
    }
  }
  float d = (dot[0] + dot[1]) + (dot[2] + dot[3]);
  float e = (energy[0] + energy[1]) + (energy[2] + energy[3]);
  for (; i < n; ++i) {
    d += x[i] * y[i];
    e += x[i] * x[i];
  }
  return {d, std::sqrt(e) + kNormFloor};
}

namespace {

// Folds eight lanes to four, then two, then one. The shuffle brings lane 1 down to lane 0 for the
// last addition.
__attribute__((target("avx2,fma"))) float horizontal_sum(__m256 v) noexcept {
  const __m128 low = _mm256_castps256_ps128(v);
  const __m128 high = _mm256_extractf128_ps(v, 1);
  __m128 sum = _mm_add_ps(low, high);
  sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 0x55));
  return _mm_cvtss_f32(sum);
}

}  // namespace

// Needs a CPU with AVX2 and FMA; call it through `sola_dot_and_norm`, which checks. Its sums are
// rounded in another order than the scalar ones, so the last bits can differ.
__attribute__((target("avx2,fma"))) SolaScoreParts sola_dot_and_norm_fma(std::span<const float> x,
                                                                         std::span<const float> y) noexcept {
  const std::size_t n = std::min(x.size(), y.size());
  const float* px = x.data();
  const float* py = y.data();
  __m256 dot[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  __m256 energy[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // Four separate accumulators let the multiply-adds overlap instead of each waiting for the one
    // before it.
    for (int k = 0; k < 4; ++k) {
      const __m256 a = _mm256_loadu_ps(px + i + 8 * k);
      const __m256 b = _mm256_loadu_ps(py + i + 8 * k);
      dot[k] = _mm256_fmadd_ps(a, b, dot[k]);
      energy[k] = _mm256_fmadd_ps(a, a, energy[k]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_loadu_ps(px + i);
    const __m256 b = _mm256_loadu_ps(py + i);
    dot[0] = _mm256_fmadd_ps(a, b, dot[0]);
    energy[0] = _mm256_fmadd_ps(a, a, energy[0]);
  }
  float d = horizontal_sum(_mm256_add_ps(_mm256_add_ps(dot[0], dot[1]), _mm256_add_ps(dot[2], dot[3])));
  float e = horizontal_sum(_mm256_add_ps(_mm256_add_ps(energy[0], energy[1]), _mm256_add_ps(energy[2], energy[3])));
  for (; i < n; ++i) {
    d += px[i] * py[i];
    e += px[i] * px[i];
  }
  return {d, std::sqrt(e) + kNormFloor};
}

bool sola_fma_available() noexcept {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

SolaScoreParts sola_dot_and_norm(std::span<const float> x, std::span<const float> y) noexcept {
  return sola_fma_available() ? sola_dot_and_norm_fma(x, y) : sola_dot_and_norm_scalar(x, y);
}

// Converts lengths from the model rate to the output rate and fits the block into what the model
// returned. From 40000 to 48000 Hz, a block of 10000 becomes 12000 and a crossfade of 2000 becomes
// 2400, with a search range of 576. An output of 14976 samples leaves room for the full 12000,
// while 13976 leaves only 11000.
SolaSizes sola_sizes(std::uint64_t output_len, std::uint64_t block_len, std::uint64_t crossfade_samples,
                     std::uint32_t model_rate, std::uint32_t out_rate) noexcept {
  SolaSizes s;
  const double in_rate = static_cast<double>(model_rate);
  const double rate = static_cast<double>(out_rate);
  s.expected_frame = to_samples(static_cast<double>(block_len) * rate / in_rate);
  s.crossfade_frame =
      std::min(s.expected_frame, to_samples(static_cast<double>(crossfade_samples) / in_rate * rate));
  s.sola_search_frame = to_samples(rate * 0.012);
  s.block_frame = std::min(
      std::max<std::uint64_t>(saturating_sub(saturating_sub(output_len, s.crossfade_frame), s.sola_search_frame), 1),
      s.expected_frame);
  s.needed = s.block_frame + s.crossfade_frame + s.sola_search_frame;
  return s;
}

void sola_crossfade(RealtimeState& state, std::span<const float> output, std::uint64_t block_len,
                    std::uint32_t model_rate, std::uint32_t out_rate, std::vector<float>& emitted) {
  RealtimeShared& shared = *state.shared;
  const SolaSizes s =
      sola_sizes(output.size(), block_len, shared.crossfade_samples.load(), model_rate, out_rate);
  if (s.block_frame < kMinBlockFrame) {
    state.log.log(spdlog::level::warn, "SOLA: output too short (len={}, needed={}+{}+{}), returning silence",
                  output.size(), s.block_frame, s.crossfade_frame, s.sola_search_frame);
    // Returns before the kept tail is touched, so the next block that is long enough still joins
    // to the last one emitted.
    emitted.assign(std::max(s.expected_frame, kMinBlockFrame), 0.0f);
    return;
  }
  state.log.log(spdlog::level::trace, "SOLA: block_frame={}, crossfade_frame={}, sola_search_frame={}, output_len={}",
                s.block_frame, s.crossfade_frame, s.sola_search_frame, output.size());

  std::vector<float>& padded = state.conversion_scratch.sola_padded;
  if (output.size() < s.needed) {
    padded.assign(s.needed - output.size(), 0.0f);
    padded.insert(padded.end(), output.begin(), output.end());
    output = padded;
  }
  // Works on the newest samples only; whatever the model returned ahead of them is skipped. With
  // 20000 samples and 14976 needed, the region starts at 5024.
  const std::span<const float> tail_region = output.subspan(output.size() - s.needed);

  auto kept = shared.sola_buffer.lock();
  auto windows = state.crossfade_windows.lock();
  ensure_crossfade_windows(*windows, s.crossfade_frame);
  const std::vector<float>& fade_out = windows->fade_out;
  const std::vector<float>& fade_in = windows->fade_in;

  std::uint64_t offset = 0;
  // Without a kept tail, or with the ready flag cleared, there is nothing to join to, so the block
  // goes out from offset 0 without a fade.
  const bool warm = !kept->empty() && shared.sola_ready.load();
  if (!warm) {
    state.log.log(spdlog::level::debug, "SOLA warmup - emitting first block, initializing buffer");
    emitted.assign(tail_region.begin(), tail_region.begin() + static_cast<std::ptrdiff_t>(s.block_frame));
  } else {
    const std::uint64_t kept_len = kept->size();
    // This comes down to the kept tail being no longer than the present crossfade. A longer one,
    // left from before the crossfade was shortened, skips the search and joins at offset 0.
    if (s.crossfade_frame + s.sola_search_frame >= s.sola_search_frame + kept_len) {
      const std::uint64_t tries = std::min(s.crossfade_frame + s.sola_search_frame - kept_len, s.sola_search_frame);
      float best = -3.4028235e38f;
      for (std::uint64_t k = 0; k < tries; ++k) {
        const SolaScoreParts parts = sola_dot_and_norm(tail_region.subspan(k, kept_len), *kept);
        // Dividing by the norm keeps a loud stretch from winning on level alone. Silent candidates
        // score 0, and the strict comparison below leaves the earliest of equal offsets in place.
        const float score = parts.norm > kNormFloor ? parts.dot / parts.norm : 0.0f;
        if (score > best) {
          best = score;
          offset = k;
        }
      }
    }
    emitted.assign(tail_region.begin() + static_cast<std::ptrdiff_t>(offset),
                   tail_region.begin() + static_cast<std::ptrdiff_t>(offset + s.block_frame));
    const std::uint64_t blend = std::min({kept_len, s.crossfade_frame, s.block_frame});
    // The kept samples were already multiplied by the fade-out when they were saved, so only the
    // new block is weighted here.
    for (std::uint64_t i = 0; i < blend; ++i) emitted[i] = emitted[i] * fade_in[i] + (*kept)[i];
  }

  kept->clear();
  std::uint64_t copied = 0;
  if (offset < s.sola_search_frame) {
    copied = std::min<std::uint64_t>(s.crossfade_frame, fade_out.size());
    // Starts right behind the emitted block, so that the next block continues from where this one
    // stopped. At offset 100 with a block of 12000, samples 100 to 12099 go out and the tail
    // begins at 12100.
    const std::uint64_t start = s.block_frame + offset;
    for (std::uint64_t i = 0; i < copied; ++i) kept->push_back(tail_region[start + i] * fade_out[i]);
  }
  if (copied == 0) {
    const std::uint64_t last = std::min(s.crossfade_frame, s.needed);
    const std::uint64_t count = std::min<std::uint64_t>(fade_out.size(), last);
    const std::uint64_t start = s.needed - last;
    for (std::uint64_t i = 0; i < count; ++i) kept->push_back(tail_region[start + i] * fade_out[i]);
  }
  shared.sola_ready.store(true);
}

}  // namespace kivo::audio
