#pragma once
// The input stages the two algorithmic reverbs share: a pre-delay line and an early-reflection line
// read by eight fixed taps. Lengths are in samples and are laid out by the owning effect for its
// sample rate; `reserve`, `resize` and `layout` allocate (`resize` only beyond what was reserved),
// everything else runs on the audio thread without allocating.

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "helpers/level_math.h"

namespace kivo::dsp {

// A circular line written one sample at a time; reads look back a whole number of samples.
class ReverbLine {
 public:
  ReverbLine() = default;
  explicit ReverbLine(std::size_t length) : buffer_(length, 0.0f) {}

  // Room for `length` samples, so that a later `resize` up to it allocates nothing.
  void reserve(std::size_t length) { buffer_.reserve(length); }
  // Growing appends zeros, shrinking drops the end; length >= 1.
  void resize(std::size_t length) {
    buffer_.resize(length, 0.0f);
    if (write_ >= length) write_ = 0;
  }
  void clear() noexcept {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    write_ = 0;
  }
  std::size_t size() const noexcept { return buffer_.size(); }

  // The sample written `back` writes before the next one; 1 <= back <= size().
  float read_back(std::size_t back) const noexcept {
    // The index (write_ - back) modulo size() without a division: back never exceeds size().
    return buffer_[write_ >= back ? write_ - back : write_ + buffer_.size() - back];
  }
  void write(float x) noexcept {
    buffer_[write_] = x;
    if (++write_ == buffer_.size()) write_ = 0;
  }

 private:
  std::vector<float> buffer_;
  std::size_t write_ = 0;
};

struct EarlyTap {
  float time_s;
  float gain;
};
using EarlyTapTable = std::array<EarlyTap, 8>;

// Eight taps on one line; the sum of gain x tapped sample is scaled by 1/8.
class EarlyReflections {
 public:
  EarlyReflections(std::size_t length, float sample_rate, const EarlyTapTable& table) : line_(length) {
    layout(sample_rate, table);
  }

  void reserve(std::size_t length) { line_.reserve(length); }
  void resize(std::size_t length) { line_.resize(length); }
  std::size_t size() const noexcept { return line_.size(); }

  // Each tap's delay: time x rate truncated, clamped to 1 .. length - 1.
  void layout(float sample_rate, const EarlyTapTable& table) noexcept {
    for (std::size_t i = 0; i < table.size(); ++i) {
      const std::size_t delay = static_cast<std::size_t>(count_from_float(table[i].time_s * sample_rate));
      taps_[i] = Tap{std::clamp<std::size_t>(delay, 1, line_.size() - 1), table[i].gain};
    }
  }
  void clear() noexcept { line_.clear(); }

  // Writes v, then reads every tap counting back from the sample just written.
  float process(float v) noexcept {
    line_.write(v);
    float sum = 0.0f;
    for (const Tap& tap : taps_) sum += tap.gain * line_.read_back(tap.delay_samples + 1);
    return sum * 0.125f;
  }

 private:
  struct Tap {
    std::size_t delay_samples = 1;
    float gain = 0.0f;
  };

  ReverbLine line_;
  std::array<Tap, 8> taps_{};
};

}  // namespace kivo::dsp
