#pragma once
// The four-point fractional read of a circular delay line, shared by the chorus and the flanger.
//
// For a line of n samples whose write index is w, a delay of d samples reads position
// p = w - d (plus n when negative) and interpolates its four neighbours line[i - 1], line[i],
// line[i + 1], line[i + 2] (i = floor(p), indices modulo n) with the Catmull-Rom cubic, which
// passes through line[i] at t = 0 and line[i + 1] at t = 1 (t = p - floor(p)).
//
// The caller keeps d within [2, n - 3] (the chorus, which writes before it reads) or [2, n - 2]
// (the flanger, which reads before it writes), so that the four neighbours never reach across the
// write position into the oldest or the newest sample.

#include <cmath>
#include <cstddef>
#include <span>

#include "helpers/level_math.h"

namespace kivo::dsp {

// The Catmull-Rom cubic through b (t = 0) and c (t = 1), with a before b and e after c.
inline float catmull_rom(float a, float b, float c, float e, float t) noexcept {
  const float k1 = 0.5f * (c - a);
  const float k2 = a - 2.5f * b + 2.0f * c - 0.5f * e;
  const float k3 = 1.5f * (b - c) + 0.5f * (e - a);
  return ((k3 * t + k2) * t + k1) * t + b;
}

inline float read_fractional_delay(std::span<const float> line, std::size_t write_index,
                                   float delay_samples) noexcept {
  const std::size_t n = line.size();
  float position = static_cast<float>(write_index) - delay_samples;
  if (position < 0.0f) position += static_cast<float>(n);
  std::size_t i = static_cast<std::size_t>(count_from_float(std::floor(position)));
  if (i >= n) i %= n;
  const float t = position - std::trunc(position);
  // Neighbour indices wrapped without a division per read (n >= 1).
  const std::size_t before = i == 0 ? n - 1 : i - 1;
  const std::size_t after = i + 1 == n ? 0 : i + 1;
  const std::size_t after_next = after + 1 == n ? 0 : after + 1;
  return catmull_rom(line[before], line[i], line[after], line[after_next], t);
}

}  // namespace kivo::dsp
