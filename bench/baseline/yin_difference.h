#pragma once
// A baseline for bench/pitch_v2_bench.cpp: the YIN difference function of kivo-dsp/yin.h built
// for the base instruction set only, for the baseline pitch tracker (baseline/f0_tracker.h).

#include <cstddef>
#include <span>

namespace kivo::bench::baseline {

// As kivo::dsp::yin_difference.
void yin_difference(std::span<const float> x, std::size_t window, std::span<float> out) noexcept;

}  // namespace kivo::bench::baseline
