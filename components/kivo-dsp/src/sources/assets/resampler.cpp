/*
 * Converts a carrier to another rate by computing each section as a separate loop and appending it
 * to one new asset. For each output sample resample_carrier() finds the matching source position,
 * sums the taps around it weighted by window times sinc, and divides by the sum of the weights.
 * The window table is built on the first call and shared by later ones.
 */
#include "sources/assets/resampler.h"

#include <array>
#include <cmath>
#include <numbers>

namespace kivo::dsp {
namespace {

constexpr int kHalfTaps = 32;
constexpr std::size_t kTableSteps = 4096;

// Modified Bessel function of the first kind, order 0, by its power series.
double bessel_i0(double z) {
  const double half = z / 2.0;
  double sum = 1.0;
  double term = 1.0;
  for (int m = 1; m <= 49; ++m) {
    const double r = half / m;
    term *= r * r;
    sum += term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

// Kaiser window, beta 8, over half its width: entry l is the window at l / 4096 of the half width.
const std::array<double, kTableSteps + 2>& kaiser_table() {
  static const std::array<double, kTableSteps + 2> table = [] {
    std::array<double, kTableSteps + 2> t{};
    const double denominator = bessel_i0(8.0);
    for (std::size_t l = 0; l < kTableSteps; ++l) {
      const double x = static_cast<double>(l) / kTableSteps;
      t[l] = bessel_i0(8.0 * std::sqrt(1.0 - x * x)) / denominator;
    }
    return t;  // entries 4096 and 4097 stay 0
  }();
  return table;
}

}  // namespace

CarrierAsset resample_carrier(const CarrierAsset& asset, std::uint32_t rate) {
  const auto& table = kaiser_table();
  const double ratio = static_cast<double>(rate) / asset.rate;
  // Cycles per source sample. From 48000 to 24000 Hz the ratio is 0.5 and the cut-off 0.235; when
  // the rate goes up it stays at 0.47.
  const double cutoff = std::min(ratio, 1.0) * 0.5 * 0.94;

  std::size_t total = 0;
  for (const auto& [start, end] : asset.sections) {
    total += static_cast<std::size_t>(std::max(std::round(ratio * static_cast<double>(end - start)), 1.0));
  }
  CarrierAsset out;
  out.id = asset.id;
  out.sha256 = asset.sha256;
  out.rate = rate;
  out.samples.reserve(total);
  out.sections.reserve(asset.sections.size());

  for (const auto& [start, end] : asset.sections) {
    const float* x = asset.samples.data() + start;
    const auto len = static_cast<std::int64_t>(end - start);
    const auto new_len =
        static_cast<std::int64_t>(std::max(std::round(ratio * static_cast<double>(len)), 1.0));
    // Taken from the rounded length rather than from the ratio, so the output spans the loop
    // exactly: 3 samples at ratio 0.5 give round(1.5) = 2 outputs, 1.5 apart.
    const double step = static_cast<double>(len) / static_cast<double>(new_len);
    const std::uint64_t section_start = out.samples.size();
    for (std::int64_t n = 0; n < new_len; ++n) {
      const double pos = static_cast<double>(n) * step;
      const auto base = static_cast<std::int64_t>(std::floor(pos));
      double acc = 0.0;
      double wsum = 0.0;
      for (int k = -kHalfTaps; k <= kHalfTaps; ++k) {
        const double d = static_cast<double>(base + k) - pos;
        // u is at most 4096, so index + 1 reaches at most 4097, the last table entry.
        const double u = std::min(std::fabs(d) / (kHalfTaps + 1), 1.0) * kTableSteps;
        const auto index = static_cast<std::size_t>(u);
        const double frac = u - static_cast<double>(index);
        const double window = table[index] * (1.0 - frac) + table[index + 1] * frac;
        const double sinc =
            d == 0.0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * d) / (std::numbers::pi * d);
        const double weight = window * sinc;
        // The remainder keeps the sign of base + k: with len 100, -1 gives -1 and becomes 99.
        std::int64_t tap = (base + k) % len;
        if (tap < 0) tap += len;
        wsum += weight;
        acc += weight * x[tap];
      }
      // Dividing by the weight sum keeps a constant input at its level.
      out.samples.push_back(std::fabs(wsum) > 1e-9 ? static_cast<float>(acc / wsum) : 0.0f);
    }
    out.sections.emplace_back(section_start, out.samples.size());
  }
  return out;
}

}  // namespace kivo::dsp
