#include "resample/rational_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

namespace kivo::audio::resample_detail {
namespace {

constexpr double kCutoff = 0.95;        // of the lower Nyquist frequency
constexpr double kZeroCrossings = 16.0;  // of the sinc on each side of the centre
constexpr double kKaiserBeta = 9.0;      // about 90 dB stop-band attenuation

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// The modified Bessel function of the first kind and order zero, by its power series
// sum_k ((x/2)^k / k!)^2, summed to double precision; for x <= 9 it ends within some 25 terms.
// Not std::cyl_bessel_i: libstdc++ computes that through lgamma, which writes the process-wide
// signgam, so resamplers built on two threads at once (two soundboard plays) would race on it.
double bessel_i0(double x) {
  const double half = x / 2.0;
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 100; ++k) {
    term *= half / k;
    const double squared = term * term;
    sum += squared;
    if (squared <= sum * 1e-17) break;
  }
  return sum;
}

}  // namespace

RationalResampler::RationalResampler(std::uint32_t input_rate, std::uint32_t output_rate, std::size_t chunk_frames)
    : chunk_frames_(chunk_frames) {
  const std::uint64_t g = std::gcd(std::uint64_t{input_rate}, std::uint64_t{output_rate});
  m_ = static_cast<std::size_t>(input_rate / g);
  l_ = static_cast<std::size_t>(output_rate / g);
  const std::size_t wanted = std::max<std::size_t>(chunk_frames / 2, 1);
  const std::size_t blocks = (wanted + m_ - 1) / m_;
  block_in_ = blocks * m_;
  block_out_ = blocks * l_;
  // The blocks a call can complete, and the one it can leave part-emitted.
  max_output_ = ((block_in_ - 1 + chunk_frames) / block_in_ + 1) * block_out_;

  const double band = std::min(1.0, static_cast<double>(l_) / static_cast<double>(m_));
  const double fc = kCutoff * band;
  const double half_width = kZeroCrossings / fc;
  taps_ = 2 * static_cast<std::size_t>(std::ceil(half_width));
  const double centre = static_cast<double>(taps_) / 2.0;
  delay_out_ = static_cast<std::size_t>(std::llround(centre * static_cast<double>(l_) / static_cast<double>(m_)));

  const double i0_beta = bessel_i0(kKaiserBeta);
  table_.assign(l_ * taps_, 0.0f);
  std::vector<double> row(taps_);
  for (std::size_t p = 0; p < l_; ++p) {
    double sum = 0.0;
    for (std::size_t m = 0; m < taps_; ++m) {
      const double x = static_cast<double>(m) + static_cast<double>(p) / static_cast<double>(l_) - centre;
      const double r = x / centre;
      const double w = std::abs(r) >= 1.0 ? 0.0 : bessel_i0(kKaiserBeta * std::sqrt(1.0 - r * r)) / i0_beta;
      row[m] = fc * sinc(fc * x) * w;
      sum += row[m];
    }
    float* out = &table_[p * taps_];
    for (std::size_t m = 0; m < taps_; ++m) out[taps_ - 1 - m] = static_cast<float>(row[m] / sum);
  }
  buffer_.assign(taps_ - 1 + block_in_ - 1 + chunk_frames, 0.0f);
}

std::size_t RationalResampler::process(std::span<const float> input, std::span<float> out, Emit emit) noexcept {
  const std::size_t history = taps_ - 1;
  std::memcpy(&buffer_[history + queued_], input.data(), input.size() * sizeof(float));
  queued_ += input.size();

  std::size_t produced = 0;
  std::size_t offset = 0;
  const std::size_t step_whole = m_ / l_;
  const std::size_t step_phase = m_ % l_;
  for (;;) {
    const std::size_t available = queued_ - offset;
    const bool whole = available >= block_in_;
    if (emitted_ == block_out_) {
      // Every output of the block is out; its input is dropped once all of it has arrived.
      if (!whole) break;
      offset += block_in_;
      emitted_ = 0;
      base_ = 0;
      phase_ = 0;
      continue;
    }
    if (!whole && emit == Emit::kWholeBlocks) break;
    // Output frame `emitted_` of the block reads input frames up to `base_` of it.
    if (base_ >= available) break;
    const float* coeffs = &table_[phase_ * taps_];
    const float* x = &buffer_[offset + base_];
    float acc = 0.0f;
    for (std::size_t j = 0; j < taps_; ++j) acc += coeffs[j] * x[j];
    out[produced++] = acc;
    ++emitted_;
    base_ += step_whole;
    phase_ += step_phase;
    if (phase_ >= l_) {
      phase_ -= l_;
      ++base_;
    }
  }
  if (offset > 0) {
    std::memmove(buffer_.data(), &buffer_[offset], (history + queued_ - offset) * sizeof(float));
    queued_ -= offset;
  }
  return produced;
}

}  // namespace kivo::audio::resample_detail
