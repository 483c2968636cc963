#pragma once
// Pieces of short-time Fourier processing shared by the spectral pitch effects (pitch correction
// and the spectral pitch and formant shifter): the analysis window, phase wrapping and the
// cepstral spectral envelope. Real-time safe except `periodic_hann`, which allocates.

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "fft/complex_fft.h"
#include "fft/real_fft.h"

namespace kivo::dsp {

// w[n] = 0.5 (1 - cos(2 pi n / size)), n = 0..size-1, in single precision. Squared copies of it
// spaced size / 4 apart sum to 1.5.
std::vector<float> periodic_hann(std::size_t size);

// phase - round(phase / 2 pi) 2 pi, rounding halves away from zero: into [-pi, pi]. Inline, with
// the rounding std::round does, because frames call it for every bin.
inline float principal_angle(float phase) noexcept {
  constexpr float kTurn = 2.0f * std::numbers::pi_v<float>;
  constexpr float kWholeFrom = 8388608.0f;  // 2^23: from here on every float is a whole number
  const float turns = phase / kTurn;
  float nearest = turns;  // also infinite or undefined
  if (std::fabs(turns) < kWholeFrom) {
    const float whole = std::copysign(static_cast<float>(static_cast<std::int32_t>(turns)), turns);
    const float rest = turns - whole;  // exact
    nearest = rest >= 0.5f ? whole + 1.0f : (rest <= -0.5f ? whole - 1.0f : whole);
  }
  return phase - nearest * kTurn;
}

// positive_angle for a phase outside [0, 2 pi).
float positive_angle_remainder(float phase) noexcept;

// phase brought into [0, 2 pi): remainder by 2 pi, plus 2 pi when negative (the remainder exactly
// as std::fmod gives it, without its cost for the phases a frame produces).
inline float positive_angle(float phase) noexcept {
  constexpr float kTurn = 2.0f * std::numbers::pi_v<float>;
  if (phase >= 0.0f && phase < kTurn) return phase;
  return positive_angle_remainder(phase);
}

// principal_angle and positive_angle of every value of `phases`, in place, with exactly their
// results, in vector lanes over the frame (most values of a frame need the remainder) where one
// call per bin stays scalar: principal_angles by the compiler's vectoriser, positive_angles written
// out in lanes.
void principal_angles(std::span<float> phases) noexcept;
void positive_angles(std::span<float> phases) noexcept;

// The spectral envelope of `magnitudes` (the fft.size() / 2 + 1 bins of a real frame) by
// cepstral smoothing: the log magnitudes (floored at 1e-10) mirrored onto the whole circle, an
// inverse transform scaled by 1 / size, the quefrencies [zero_from, zero_to) set to 0, a forward
// transform, and exp of the real part. `work` holds fft.size() values; `envelope` receives one
// value per bin.
void cepstral_envelope(ComplexFft& fft, std::span<const float> magnitudes, std::size_t zero_from,
                       std::size_t zero_to, std::span<std::complex<float>> work,
                       std::span<float> envelope) noexcept;

// The same envelope through real transforms of the same length, at half the cost: the mirrored
// log magnitudes are real and even, so is their cepstrum. `cepstrum` holds fft.size() values and
// `bins` fft.bins().
void cepstral_envelope(RealFft& fft, std::span<const float> magnitudes, std::size_t zero_from, std::size_t zero_to,
                       std::span<float> cepstrum, std::span<std::complex<float>> bins,
                       std::span<float> envelope) noexcept;

// The envelope `cepstral_envelope` gives when it keeps only the quefrencies below `kept` and their
// mirror images (zero_from = kept, zero_to = size - kept + 1), from direct cosine sums over those
// quefrencies instead of two transforms: for kept = 35 of 1024 about a quarter of the work. The
// sums are in single precision; they agree with the transforms to rounding.
class LowQuefrencyEnvelope {
 public:
  static constexpr std::size_t kMaxKept = 40;  // a multiple of 8

  // size even, 1 <= kept <= min(size / 2, kMaxKept). Allocates the cosine table.
  LowQuefrencyEnvelope(std::size_t size, std::size_t kept);

  // magnitudes and envelope hold size / 2 + 1 values. Allocates nothing.
  void compute(std::span<const float> magnitudes, std::span<float> envelope) noexcept;

 private:
  std::size_t size_;
  std::size_t bins_;
  std::size_t kept_;
  std::vector<float> cosines_;  // bins_ rows of kMaxKept: cos(2 pi k j / size) at [k kMaxKept + j]
  std::vector<float> log_magnitudes_;  // bins_
  std::array<float, kMaxKept> cepstrum_{};  // 2 c[j] for 0 < j < kept_, zero elsewhere
};

}  // namespace kivo::dsp
