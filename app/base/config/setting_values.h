#pragma once
// How saved setting texts and numbers are read by the parts of the program that apply them: the
// names that setting updates store, the classification of the processing profile, the pitch range
// and the bounds of the conversion's three sample counts.
//
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kivo-base/error.h"
#include "kivo-base/json.h"

namespace kivo::app {

// False for "current" and "gate_based" (the gate-based profile), true for every other name
// ("volume_aware", "okada", "okada_reference", anything unrecognised: the volume-aware profile).
bool rvc_processing_profile_is_alternate(std::string_view profile);

// The name stored for a noise-suppression backend value, by the engine's exact, case-sensitive
// parser: "auto"; "nvidia_maxine" (also "nvidia", "maxine"); "webrtc" (also "webrtc_apm"); "off"
// (also "none"); "rnnoise" for every other string; "auto" for a value that is not a string.
std::string normalize_noise_suppression_backend(const base::json::Value& value);
// "soft_fade", "fade_reset" and "aggressive" as they are; every other text "legacy".
std::string normalize_rvc_tail_cleanup_mode(std::string_view mode);
// "energy" for "energy" and "okada_energy"; every other text "preprocessor_vad".
std::string normalize_rvc_silence_gate_mode(std::string_view mode);

// The pitch ranges a user may choose, in semitones each way: the first is the default, the last
// the widest pitch any control may ask for.
inline constexpr std::array<std::int32_t, 3> kPitchRangeChoicesSemitones{12, 25, 50};
inline constexpr std::int32_t kWidestPitchSemitones = kPitchRangeChoicesSemitones.back();
bool is_pitch_range_choice(std::int32_t semitones);
// The pitch range the live voice uses for a saved `pitch_range_max`: a choice as saved, any other
// value the default. Semitones.
std::int32_t effective_pitch_range(std::int32_t pitch_range_max);
// Fails with "Pitch shift must be between -{range} and +{range} semitones" outside ±range.
base::Result<void> check_pitch_shift(std::int32_t pitch_semitones, std::int32_t range);

// The largest block, extra-context or crossfade count a setting takes: 21 bits, samples at 16 kHz.
inline constexpr std::uint32_t kMaxSampleCount = (1u << 21) - 1;
// Each count must lie in 1..kMaxSampleCount, else "RVC block, extra-context, and crossfade values
// must be positive supported sample counts".
base::Result<void> check_sample_counts(std::uint32_t block_size, std::uint32_t extra_samples,
                                       std::uint32_t crossfade_size);

}  // namespace kivo::app
