#pragma once
// Magnitudes and phases of a spectrum's bins, and bins from magnitudes and phases, for the
// frame-based effects that convert every bin of every frame. The compiler vectorises both loops:
// the angle and the sine and cosine are polynomial approximations (Cephes single precision,
// S. L. Moshier, "Methods and Programs for Mathematical Functions", 1989) instead of calls into
// the maths library, which cannot be vectorised.
//
// Accuracy: phases within 3e-7 rad of atan2, in [-pi, pi] with atan2's signs (also for -0);
// magnitudes are sqrt(re^2 + im^2) in single precision, so components must stay between about
// 1e-18 and 1e18 in size (their squares normal numbers; audio spectra are far inside); sine and
// cosine within 2e-7 of the exact values for |phase| <= 8192. A larger or undefined phase gives an
// unspecified but finite direction. Allocates nothing; safe on the audio thread.

#include <complex>
#include <span>

namespace kivo::dsp {

// magnitudes[k] = |bins[k]|, phases[k] = arg(bins[k]); all three spans have the same size.
void to_polar(std::span<const std::complex<float>> bins, std::span<float> magnitudes,
              std::span<float> phases) noexcept;

// bins[k] = magnitudes[k] (cos phases[k], sin phases[k]); all three spans have the same size.
void from_polar(std::span<const float> magnitudes, std::span<const float> phases,
                std::span<std::complex<float>> bins) noexcept;

// sines[k] = sin(phases[k]) for the slowly swept delays of the reverbs, which take a block's sines at
// once instead of one call into the maths library per sample and line; within 2e-7 of the exact
// values for |phase| <= 8192, as from_polar. The two spans have the same size.
void sines(std::span<const float> phases, std::span<float> sines) noexcept;

}  // namespace kivo::dsp
