/*
 * Builds the filter in one pass that multiplies each ideal sinc tap by its window value and adds
 * up the sum used for scaling.
 */
#include "helpers/kaiser_lowpass.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kivo::dsp {
namespace {

double bessel_i0(double x) {
  const double half = x / 2.0;
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 49; ++k) {
    // `term` is (x/2)^k / k!, and its square is the series term. For x = 2 the sum runs 1, 2,
    // 2.25, 2.278.
    term *= half / k;
    const double squared = term * term;
    sum += squared;
    if (squared < 1e-12 * sum) break;
  }
  return sum;
}

}  // namespace

std::vector<double> design_kaiser_lowpass(std::size_t taps, double beta) {
  std::vector<double> h(taps);
  const double m = static_cast<double>(taps - 1) / 2.0;
  const double i0_beta = bessel_i0(beta);
  double sum = 0.0;
  for (std::size_t j = 0; j < taps; ++j) {
    const double e = static_cast<double>(j) - m;
    const double ideal = e == 0.0 ? 0.25 : std::sin(std::numbers::pi * e / 4.0) / (std::numbers::pi * e);
    const double ratio = e / m;
    const double window = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / i0_beta;
    h[j] = ideal * window;
    sum += h[j];
  }
  // A tap sum of 1 gives a constant input unity gain.
  for (double& tap : h) tap /= sum;
  return h;
}

}  // namespace kivo::dsp
