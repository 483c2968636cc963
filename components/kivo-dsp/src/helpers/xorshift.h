#pragma once
// The 32-bit xorshift generator (G. Marsaglia, "Xorshift RNGs", J. Stat. Softw. 8(14), 2003,
// shifts 13, 17, 5) that gives several effects their noise and random values. Each effect owns one
// with its own fixed seed, so its output repeats exactly after a reseed. The seed must not be 0
// (0 is a fixed point).

#include <cstdint>

namespace kivo::dsp {

class Xorshift32 {
 public:
  explicit constexpr Xorshift32(std::uint32_t seed) noexcept : state_(seed) {}

  // Advances one step and returns the new state.
  constexpr std::uint32_t next() noexcept {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

  // Advances one step; the new state converted to f32, times 2^-32: 0 <= u <= 1 (rounding to f32
  // can reach 1 for states near 2^32).
  constexpr float next_unit() noexcept { return static_cast<float>(next()) * 0x1p-32f; }

  constexpr void reseed(std::uint32_t seed) noexcept { state_ = seed; }
  constexpr std::uint32_t state() const noexcept { return state_; }

 private:
  std::uint32_t state_;
};

}  // namespace kivo::dsp
