#pragma once
// The anti-imaging low-pass of the 4x oversamplers: a windowed-sinc FIR cut at one eighth of the
// oversampled rate (the input's Nyquist frequency), shaped by a Kaiser window (J. F. Kaiser,
// "Nonrecursive digital filter design using the I0-sinh window function", 1974).
//
//   std::vector<double> taps = design_kaiser_lowpass(49, 7.0);  // the true-peak limiter's filter
//
// Tap j (m = (taps - 1) / 2, e = j - m) is sin(pi e / 4) / (pi e), 0.25 at e = 0, times
// I0(beta sqrt(max(0, 1 - (e / m)^2))) / I0(beta); the taps are then normalised to sum 1. I0 is its
// power series, summed until a term falls below 1e-12 of the running sum, at most 49 terms.
// `taps` must be odd and at least 3.
//
// Allocates; control thread.

#include <cstddef>
#include <vector>

namespace kivo::dsp {

std::vector<double> design_kaiser_lowpass(std::size_t taps, double beta);

}  // namespace kivo::dsp
