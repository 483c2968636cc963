#pragma once
// Measuring a recorded tone: its RMS and its frequency over a window (also over its whole, unbroken
// cycles only), the amplitude of one frequency in it, and medians over windows, so that the
// glitches of a real stream on a loaded machine do not decide a result.
//
//   const Measured m = measure(recording, begin, length, 48000);
//   EXPECT_NEAR(m.frequency_hz, 1000.0, 5.0);

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace kivo::audio::testing {

struct Measured {
  double rms = 0.0;
  double frequency_hz = 0.0;  // 0 when fewer than two positive-going zero crossings
};

// RMS and the frequency from positive-going zero crossings (linearly interpolated) over
// x[begin, begin + length).
inline Measured measure(std::span<const float> x, std::size_t begin, std::size_t length, std::uint32_t rate) {
  double energy = 0.0;
  double first_crossing = -1.0;
  double last_crossing = -1.0;
  int crossings = 0;
  for (std::size_t i = begin; i < begin + length; ++i) {
    energy += static_cast<double>(x[i]) * x[i];
    if (i > begin && x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first_crossing < 0.0) first_crossing = at;
      last_crossing = at;
      ++crossings;
    }
  }
  Measured m;
  m.rms = std::sqrt(energy / static_cast<double>(length));
  if (crossings > 1) m.frequency_hz = (crossings - 1) * static_cast<double>(rate) / (last_crossing - first_crossing);
  return m;
}

// Like `measure`, over the whole cycles of x[begin, begin + length) between positive-going zero
// crossings, leaving out every cycle whose length differs from the median cycle's by more than a
// tenth: the cycles that a fragment a real stream dropped, or a stretch of silence it played,
// cuts through. The tone's frequency and level stay exact; falls back to `measure` with fewer than
// three crossings.
inline Measured measure_whole_cycles(std::span<const float> x, std::size_t begin, std::size_t length,
                                     std::uint32_t rate) {
  std::vector<double> crossings;
  for (std::size_t i = begin + 1; i < begin + length; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  }
  if (crossings.size() < 3) return measure(x, begin, length, rate);
  std::vector<double> periods(crossings.size() - 1);
  for (std::size_t k = 0; k + 1 < crossings.size(); ++k) periods[k] = crossings[k + 1] - crossings[k];
  std::vector<double> sorted = periods;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double typical = sorted[sorted.size() / 2];
  double energy = 0.0;
  std::size_t samples = 0;
  double cycle_time = 0.0;
  std::size_t cycles = 0;
  for (std::size_t k = 0; k < periods.size(); ++k) {
    if (std::fabs(periods[k] - typical) > typical / 10.0) continue;
    cycle_time += periods[k];
    ++cycles;
    // The samples from just after one crossing up to the one just before the next.
    const auto from = static_cast<std::size_t>(crossings[k]) + 1;
    const auto to = static_cast<std::size_t>(crossings[k + 1]) + 1;
    for (std::size_t i = from; i < to; ++i) energy += static_cast<double>(x[i]) * x[i];
    samples += to - from;
  }
  if (cycles == 0 || samples == 0) return measure(x, begin, length, rate);
  return {std::sqrt(energy / static_cast<double>(samples)), static_cast<double>(cycles) * rate / cycle_time};
}

// The peak amplitude of the `hz` component of x[begin, begin + length) (Goertzel): a pure tone
// of amplitude A at `hz` gives about A.
inline double amplitude_at(std::span<const float> x, std::size_t begin, std::size_t length, double hz,
                           std::uint32_t rate) {
  if (length == 0) return 0.0;
  const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * hz / static_cast<double>(rate));
  double s1 = 0.0;
  double s2 = 0.0;
  for (std::size_t i = begin; i < begin + length; ++i) {
    const double s = x[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(length);
}

inline double median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// Medians of the RMS and of the frequency (each over whole cycles, `measure_whole_cycles`) over
// consecutive windows of `window` samples in x[begin, end).
inline Measured median_over_windows(std::span<const float> x, std::size_t begin, std::size_t end, std::size_t window,
                                    std::uint32_t rate) {
  std::vector<double> levels;
  std::vector<double> frequencies;
  for (std::size_t at = begin; at + window <= end; at += window) {
    const Measured m = measure_whole_cycles(x, at, window, rate);
    levels.push_back(m.rms);
    frequencies.push_back(m.frequency_hz);
  }
  if (levels.empty()) return {};
  return {median(levels), median(frequencies)};
}

// `frames` samples of a sine of `amplitude` (peak) at `frequency_hz`, starting at phase 0.
inline std::vector<float> sine(double frequency_hz, float amplitude, std::size_t frames, std::uint32_t rate) {
  std::vector<float> out(frames);
  for (std::size_t n = 0; n < frames; ++n) {
    out[n] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(n) /
                                                     static_cast<double>(rate)));
  }
  return out;
}

inline double to_db(double ratio) { return 20.0 * std::log10(ratio); }

struct QuietRun {
  std::size_t at = 0;
  std::size_t length = 0;
};

// The longest run of samples in x[begin, end) whose magnitude stays below `threshold`. A tone
// crosses zero in a few samples; a lost or silenced block leaves a run of milliseconds.
inline QuietRun longest_quiet_run(std::span<const float> x, std::size_t begin, std::size_t end, float threshold) {
  QuietRun longest;
  QuietRun run;
  for (std::size_t n = begin; n < std::min(end, x.size()); ++n) {
    if (std::fabs(x[n]) < threshold) {
      if (run.length == 0) run.at = n;
      ++run.length;
      if (run.length > longest.length) longest = run;
    } else {
      run.length = 0;
    }
  }
  return longest;
}

}  // namespace kivo::audio::testing
