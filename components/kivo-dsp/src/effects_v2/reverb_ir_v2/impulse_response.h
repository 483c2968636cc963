#pragma once
// The synthetic impulse responses of the second-generation convolution reverb: band-split noise
// (below 400 Hz, 400..3000 Hz, above 3000 Hz) decaying exponentially with a time per band, faded in
// after the early reflections, plus a few three-sample early-reflection clicks, normalised to unit
// energy. Single precision throughout, so a preset always gives the same samples.
//
//   std::vector<float> ir = synthesize_impulse_response("hall", 1.0f, 0.5f, 48000, 0, false);
//
// Presets: "room" (also every unknown name), "hall", "plate", "booth", "helmet", "garage",
// "cathedral". The length is trunc(min((1.1 T + 0.08) x rate, 2.5 x rate)) samples for the decay
// time T = decay_scale x the preset's base decay, at least 128. The noise is a 32-bit xorshift seeded
// from `seed` and the byte length of the name, so names of equal length share one sequence. The
// stereo variant moves and flips early reflections for a decorrelated second channel.
//
// Both functions allocate; control thread.

#include <cstdint>
#include <string_view>
#include <vector>

namespace kivo::dsp {

// The seed of the reverb's second channel.
inline constexpr std::uint32_t kStereoImpulseSeed = 0x5EED51DE;

std::vector<float> synthesize_impulse_response(std::string_view preset, float decay_scale, float damping,
                                               std::uint32_t sample_rate, std::uint32_t seed, bool stereo_variant);

// Shapes the second channel's response in place: 2.5 ms of silence, a 2.5 ms quadratic fade-in, a
// fourth-order Butterworth high-pass at 200 Hz, then unit energy times 0.9 (energy 0.81).
void shape_stereo_impulse_response(std::vector<float>& samples, std::uint32_t sample_rate);

}  // namespace kivo::dsp
