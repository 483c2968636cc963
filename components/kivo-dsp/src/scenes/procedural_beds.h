#pragma once
// The building blocks of the procedural beds, for the beds themselves and their tests.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kivo-dsp/procedural_beds.h"

namespace kivo::dsp::beds {

enum class FilterMode : int { LowPass = 0, HighPass = 1, BandPass = 2 };

// `count` samples of pink noise from the xorshift stream `seed` through a state-variable filter at
// `cutoff_hz` (clamped to 5 Hz .. 0.49 x rate) with damping 1 / max(q, 0.05).
std::vector<float> filtered_pink_noise(std::size_t count, std::uint32_t rate, std::uint32_t seed, FilterMode mode,
                                       float cutoff_hz, float q);

struct ResonantEvents {
  float per_second;
  float low_hz, high_hz;
  float shortest_ms, longest_ms;
  float smallest_gain, largest_gain;
};

// Adds decaying resonant clicks (band-pass Q 6, started between 1 s and 22 s of a 24 s loop) into
// mid and side, which have the same length; returns how many events were drawn.
std::size_t add_resonant_events(std::vector<float>& mid, std::vector<float>& side, std::uint32_t rate,
                                std::uint32_t seed, const ResonantEvents& events);

// Wind: band-passed pink noise whose centres and level drift every 64 samples.
std::pair<std::vector<float>, std::vector<float>> render_wind_pair(std::size_t count, std::uint32_t rate);

// Samples per channel of a bed at `rate`: 24 x rate in f32, truncated.
std::size_t bed_length(std::uint32_t rate);

// Events of a recipe: floor(count x per_second / rate), in f32 (rain 1440 at 24 s).
std::size_t event_count(std::size_t count, std::uint32_t rate, float per_second);

// First sample of the event window (1 s into a 24 s loop) and its span (21 s at 24 s).
struct EventWindow {
  std::size_t margin;
  std::size_t span;
};
EventWindow event_window(std::size_t count, std::uint32_t rate);

}  // namespace kivo::dsp::beds
