/*
 * Builds the output waveform from pulses and shaped noise, frame by frame. Pitch drives a phase
 * track, each wrap of the phase adds one pulse, and a separate path filters random values into
 * overlapping noise frames. Both parts then go through the same post-filter with their own tails,
 * are summed, and pass through a queue that holds back the newest samples. Stages write past the
 * end of the call's samples, and that excess is saved in the state and added at the start of the
 * next call, so calls must arrive in stream order.
 */
#include "synthesis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivo::beatrice {
namespace {

constexpr std::size_t kPulseFft = 512;
constexpr std::size_t kNoiseFft = 480;
constexpr std::size_t kPostFft = 768;
// 768 - 240: the part of a filtered frame that reaches beyond its own 240 samples.
constexpr std::size_t kPostTail = 528;
constexpr std::size_t kNoiseTail = 240;
constexpr float kOutputRate = 24000.0f;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// "KIVOBEAT" read as a big-endian 64-bit number.
constexpr std::uint64_t kNoiseSeed = 0x4B49564F42454154ULL;

float finite_or_zero(float value) { return std::isfinite(value) ? value : 0.0f; }

// A pitch that cannot drive the phase (not finite, below zero) gives no pulses.
float usable_pitch(float hz) { return std::isfinite(hz) && hz >= 0.0f ? hz : 0.0f; }

void zero_non_finite(std::span<float> values) {
  for (float& v : values) {
    if (!std::isfinite(v)) v = 0.0f;
  }
}

// Buffers only grow, so one may be longer than the current call needs. Code that uses them must
// bound its work by n, not by size().
void ensure_size(std::vector<float>& v, std::size_t size) {
  if (v.size() < size) v.resize(size);
}

// Adds one pulse anchored at `anchor` (may be -1) from frame `frame` of the impulse responses.
void add_pulse(SynthState& s, std::span<const float> ir, std::span<const float> ir_window, std::size_t frames,
               std::size_t frame, std::int64_t anchor, float delta) {
  auto& h = s.bins512;
  // Rows 0 to 256 hold log magnitudes and rows 257 to 511 the phases of bins 1 to 255. Bins 0 and
  // 256 have no phase row and start from zero.
  for (std::size_t b = 0; b <= 256; ++b) {
    const float magnitude = std::exp(finite_or_zero(ir[frames * b + frame]));
    float theta = 0.0f;
    if (b >= 1 && b <= 255) {
      theta = finite_or_zero(ir[frames * (256 + b) + frame]);
      // Adding pi to odd bins rotates the response by half the transform, so its time origin lands
      // at sample 256 of the 512.
      if (b % 2 == 1) theta += std::numbers::pi_v<float>;
    }
    // A phase falling linearly with frequency delays the pulse by `delta` samples, which places it
    // between two output samples.
    theta -= kTwoPi * static_cast<float>(b) * delta / static_cast<float>(kPulseFft);
    h[b] = std::complex<float>(magnitude * std::cos(theta), magnitude * std::sin(theta));
  }
  // The mirrored conjugates give the upper half of a real signal's spectrum; the real part is
  // taken after the inverse.
  for (std::size_t b = 1; b <= 255; ++b) h[kPulseFft - b] = std::conj(h[b]);
  s.fft512.inverse(h);
  for (std::size_t m = 0; m < kPulseFft; ++m) {
    const std::int64_t at = anchor + static_cast<std::int64_t>(m);
    // With anchor -1 the pulse's first sample lies before this call and is dropped; sample 1 lands
    // at index 0. The largest anchor is n - 2, so the last write is at n + 509, inside the n + 512
    // buffer.
    if (at < 0) continue;
    s.voiced[static_cast<std::size_t>(at)] +=
        h[m].real() / static_cast<float>(kPulseFft) * finite_or_zero(ir_window[m]);
  }
}

// Convolves each 240-sample frame of `part` with that frame's 512 taps (linear, through 768-point
// transforms), overlap-adds into `buffer` and carries `tail` across calls.
void post_filter_part(SynthState& s, std::span<const float> part, std::span<const float> post_filter,
                      std::size_t frames, std::vector<float>& buffer, std::vector<float>& tail) {
  const std::size_t n = frames * kFrameOutputSamples;
  std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n + kPostTail), 0.0f);
  for (std::size_t k = 0; k < frames; ++k) {
    std::fill(s.signal768.begin(), s.signal768.end(), std::complex<float>{});
    std::fill(s.taps768.begin(), s.taps768.end(), std::complex<float>{});
    for (std::size_t m = 0; m < kFrameOutputSamples; ++m) s.signal768[m] = part[kFrameOutputSamples * k + m];
    for (std::size_t i = 0; i < kPostFilterRows; ++i) s.taps768[i] = finite_or_zero(post_filter[frames * i + k]);
    // 240 samples and 512 taps give 751 results, which fit in 768 points, so the circular product
    // equals the linear convolution.
    s.fft768.forward(s.signal768);
    s.fft768.forward(s.taps768);
    for (std::size_t b = 0; b < kPostFft; ++b) s.signal768[b] *= s.taps768[b];
    s.fft768.inverse(s.signal768);
    for (std::size_t m = 0; m < kPostFft; ++m) {
      buffer[kFrameOutputSamples * k + m] += s.signal768[m].real() / static_cast<float>(kPostFft);
    }
  }
  // The old tail is added before the new one is saved. With one or two frames n is below 528, and
  // the unused end of the old tail must carry over into the next call.
  for (std::size_t i = 0; i < kPostTail; ++i) buffer[i] += tail[i];
  std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(n), kPostTail, tail.begin());
  zero_non_finite(tail);
}

}  // namespace

SynthState::SynthState(std::size_t frames)
    : pulse_tail(kPulseFft, 0.0f),
      noise_tail(kNoiseTail, 0.0f),
      voiced_post_tail(kPostTail, 0.0f),
      noise_post_tail(kPostTail, 0.0f),
      fft480(kNoiseFft),
      fft512(kPulseFft),
      fft768(kPostFft),
      noise_state(kNoiseSeed),
      bins512(kPulseFft),
      bins480(kNoiseFft),
      signal768(kPostFft),
      taps768(kPostFft) {
  const std::size_t n = frames * kFrameOutputSamples;
  noise_history.reserve(kNoiseTail);
  output_queue.reserve(n + kHeldBackSamples + 1920);
  voiced.resize(n + kPulseFft);
  noise.resize(n + kNoiseTail);
  sequence.resize(kNoiseTail + n);
  filtered.resize(n + kPostTail);
  filtered_noise.resize(n + kPostTail);
  phase_track.resize(n);
}

// A xorshift step, which would stay at zero forever from a zero state. The top 24 bits fit a float
// exactly, so the largest result is 16777215 / 16777216, below 1. The phase and the noise share
// this sequence, so changing the number or order of draws changes all later noise.
float SynthState::draw() noexcept {
  std::uint64_t x = noise_state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  noise_state = x;
  return static_cast<float>(x >> 40) * (1.0f / 16777216.0f);
}

Result<void> synthesize_frames(SynthState& s, std::span<const float> ir, std::span<const float> aperiodicity,
                               std::span<const float> post_filter, std::span<const float> pitch_hz,
                               std::span<const float> ir_window, std::size_t frames, std::vector<float>& out) {
  if (ir.size() != kIrRows * frames) return fail("invalid IR shape");
  if (aperiodicity.size() != kAperiodicityRows * frames) return fail("invalid aperiodicity shape");
  if (post_filter.size() != ir.size()) return fail("invalid post-filter shape");
  if (pitch_hz.size() != frames) return fail("invalid pitch shape");
  if (ir_window.size() != kIrWindowLength) return fail("invalid IR window shape");

  const std::size_t n = frames * kFrameOutputSamples;
  ensure_size(s.voiced, n + kPulseFft);
  ensure_size(s.noise, n + kNoiseTail);
  ensure_size(s.sequence, kNoiseTail + n);
  ensure_size(s.filtered, n + kPostTail);
  ensure_size(s.filtered_noise, n + kPostTail);
  ensure_size(s.phase_track, n);
  // Zero frames pass the shape checks; returning here protects phi[0] and phi[n - 1] below and
  // draws nothing from the generator.
  if (n == 0) return {};

  // Phase track and pulses. The first call draws the starting phase; later ones continue from the
  // stored phase, so a wrap between two calls anchors its pulse at -1.
  std::fill(s.voiced.begin(), s.voiced.begin() + static_cast<std::ptrdiff_t>(n + kPulseFft), 0.0f);
  auto& phi = s.phase_track;
  std::size_t first = 0;
  bool have_previous = false;
  float previous = 0.0f;
  if (!s.phase_drawn) {
    // The drawn value is the phase of sample 0 itself, so advancing starts at sample 1.
    phi[0] = s.draw();
    s.phase_drawn = true;
    first = 1;
    previous = phi[0];
    have_previous = true;
  } else {
    previous = s.phase;
    have_previous = true;
  }
  for (std::size_t t = first; t < n; ++t) {
    // Pitch is held constant over a frame's 240 samples. At 240 Hz the phase grows by 0.01 per
    // sample and wraps once in 100 samples.
    const float hz = usable_pitch(pitch_hz[t / kFrameOutputSamples]);
    phi[t] = std::fmod(previous + hz / kOutputRate, 1.0f);
    previous = phi[t];
  }
  // s.phase still holds the last phase of the previous call here; it is replaced only after the
  // loop, so sample 0 can be compared with it.
  const float stored = s.phase;
  for (std::size_t t = (first == 1 ? 1 : 0); t < n && have_previous; ++t) {
    const float before = t == 0 ? stored : phi[t - 1];
    const float now = phi[t];
    if (now < before || std::isnan(now) || std::isnan(before)) {
      const std::int64_t anchor = static_cast<std::int64_t>(t) - 1;
      // Finds where between the two samples the phase reached 1. For before = 0.995 and now =
      // 0.005 it is 0.005 / 0.01 = 0.5, halfway after the anchor. The lower bound prevents
      // division by zero.
      const float delta = (1.0f - before) / std::max(now + 1.0f - before, 1e-12f);
      // The pulse takes its shape from the frame that holds its anchor: a wrap at t = 240 has
      // anchor 239 and uses frame 0. Anchor -1 counts as frame 0.
      const std::size_t frame =
          std::min(frames - 1, static_cast<std::size_t>(std::max<std::int64_t>(anchor, 0)) / kFrameOutputSamples);
      add_pulse(s, ir, ir_window, frames, frame, anchor, delta);
    }
  }
  s.phase = std::isfinite(phi[n - 1]) ? phi[n - 1] : 0.0f;

  for (std::size_t i = 0; i < kPulseFft; ++i) s.voiced[i] += s.pulse_tail[i];
  std::copy_n(s.voiced.begin() + static_cast<std::ptrdiff_t>(n), kPulseFft, s.pulse_tail.begin());
  zero_non_finite(s.pulse_tail);

  // Noise: the 240 values of history, then n new draws; each frame shapes a 480-sample stretch.
  if (s.noise_history.empty()) {
    for (std::size_t i = 0; i < kNoiseTail; ++i) s.noise_history.push_back(s.draw() - 0.5f);
  }
  std::copy(s.noise_history.begin(), s.noise_history.end(), s.sequence.begin());
  for (std::size_t i = 0; i < n; ++i) s.sequence[kNoiseTail + i] = s.draw() - 0.5f;
  // The last 240 values are kept because the next call's first frame starts with them; each frame
  // reads 480 values but advances by only 240.
  std::copy_n(s.sequence.begin() + static_cast<std::ptrdiff_t>(n), kNoiseTail, s.noise_history.begin());
  std::fill(s.noise.begin(), s.noise.begin() + static_cast<std::ptrdiff_t>(n + kNoiseTail), 0.0f);
  for (std::size_t k = 0; k < frames; ++k) {
    auto& y = s.bins480;
    for (std::size_t m = 0; m < kNoiseFft; ++m) y[m] = s.sequence[kFrameOutputSamples * k + m];
    s.fft480.forward(y);
    // Bin 0 has no gain row and is cleared, so row r belongs to bin r + 1. The upper half is
    // rebuilt after scaling to keep the result real.
    y[0] = 0.0f;
    for (std::size_t b = 1; b <= 240; ++b) y[b] *= finite_or_zero(aperiodicity[frames * (b - 1) + k]);
    for (std::size_t b = 1; b <= 239; ++b) y[kNoiseFft - b] = std::conj(y[b]);
    s.fft480.inverse(y);
    for (std::size_t m = 0; m < kNoiseFft; ++m) {
      // Windows 240 samples apart add up to 1: at m = 60 the weight is about 0.146 and at m = 300
      // about 0.854. Overlapping frames therefore keep an even level.
      const float hann = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(m) / static_cast<float>(kNoiseFft));
      s.noise[kFrameOutputSamples * k + m] += y[m].real() / static_cast<float>(kNoiseFft) * hann;
    }
  }
  for (std::size_t i = 0; i < kNoiseTail; ++i) s.noise[i] += s.noise_tail[i];
  std::copy_n(s.noise.begin() + static_cast<std::ptrdiff_t>(n), kNoiseTail, s.noise_tail.begin());
  zero_non_finite(s.noise_tail);

  // Only the first n samples are filtered. What lies beyond is already in the tails and would
  // otherwise be counted twice.
  post_filter_part(s, std::span<const float>(s.voiced).first(n), post_filter, frames, s.filtered, s.voiced_post_tail);
  post_filter_part(s, std::span<const float>(s.noise).first(n), post_filter, frames, s.filtered_noise,
                   s.noise_post_tail);

  for (std::size_t i = 0; i < n; ++i) s.output_queue.push_back(s.filtered[i] + s.filtered_noise[i]);
  // Four frames on a fresh state queue 960 samples, release 840 and keep 120; the next call then
  // holds 1080 and releases 960.
  if (s.output_queue.size() > kHeldBackSamples) {
    const std::size_t release = s.output_queue.size() - kHeldBackSamples;
    out.insert(out.end(), s.output_queue.begin(), s.output_queue.begin() + static_cast<std::ptrdiff_t>(release));
    s.output_queue.erase(s.output_queue.begin(), s.output_queue.begin() + static_cast<std::ptrdiff_t>(release));
  }
  return {};
}

}  // namespace kivo::beatrice
