#pragma once
// Whole-file sample-rate conversion for offline work (speech and studio files) on the engine's
// block resampler.
//
//   auto at_16k = resample_offline(samples, 24000, 16000);   // ceil(n x 16000 / 24000) samples
//
// The input goes in blocks of 1,024 samples, the last one padded with zeros; the output is taken
// from the resampler's first sample on and cut to ceil(n x to / from) samples (fewer when the
// resampler gave fewer). Equal rates return the input unchanged. Allocates; never on an audio thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace kivo::app {

// The resampler's text on failure ("Resampler construction error: ..." for a rate of 0).
std::expected<std::vector<float>, std::string> resample_offline(std::span<const float> samples, std::uint32_t from_rate,
                                                                std::uint32_t to_rate);

}  // namespace kivo::app
