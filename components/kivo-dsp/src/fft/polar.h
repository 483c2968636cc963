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

// results[k] = ln(values[k]) and results[k] = exp(values[k]) for a frame's bins at once, by the
// same kind of polynomials (Cephes logf and expf): within 3 units in the last place of the maths
// library over the normal range. Special values as the library gives them: ln of 0 is -infinity,
// of a negative number or NaN NaN, of +infinity +infinity; exp of NaN is NaN, above 88.72
// +infinity, below -103.9 zero (results under about 1.2e-38 are subnormal, or zero where the
// processor flushes them). The two spans have the same size and may be the same span.
void natural_logs(std::span<const float> values, std::span<float> results) noexcept;
void exponentials(std::span<const float> values, std::span<float> results) noexcept;

}  // namespace kivo::dsp
