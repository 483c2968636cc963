/*
 * Maps saved names and numbers onto the values the program works with. The name and range readers
 * never fail: an unknown input falls back to a fixed choice. The two checks instead return an
 * error and change nothing, leaving the caller to keep or drop the value.
 */
#include "app/base/config/setting_values.h"

#include <algorithm>

#include <fmt/format.h>

#include "kivo-audio/preprocessing.h"

namespace kivo::app {

bool rvc_processing_profile_is_alternate(std::string_view profile) {
  return profile != "current" && profile != "gate_based";
}

std::string normalize_noise_suppression_backend(const base::json::Value& value) {
  if (!value.is_string()) return "auto";
  // `get_ref` needs a value that holds a string, hence the type test before it.
  switch (audio::parse_noise_suppression_backend(value.get_ref<const base::json::Value::string_t&>())) {
    case audio::NoiseSuppressionBackend::Auto: return "auto";
    case audio::NoiseSuppressionBackend::NvidiaMaxine: return "nvidia_maxine";
    case audio::NoiseSuppressionBackend::WebRtc: return "webrtc";
    case audio::NoiseSuppressionBackend::Rnnoise: return "rnnoise";
    case audio::NoiseSuppressionBackend::Off: return "off";
  }
  // Reached only if the parser returns a value outside the cases above.
  return "rnnoise";
}

std::string normalize_rvc_tail_cleanup_mode(std::string_view mode) {
  if (mode == "soft_fade" || mode == "fade_reset" || mode == "aggressive") return std::string(mode);
  return "legacy";
}

std::string normalize_rvc_silence_gate_mode(std::string_view mode) {
  // `||` binds tighter than `?:`, so either name gives "energy".
  return mode == "energy" || mode == "okada_energy" ? "energy" : "preprocessor_vad";
}

bool is_pitch_range_choice(std::int32_t semitones) {
  return std::ranges::find(kPitchRangeChoicesSemitones, semitones) != kPitchRangeChoicesSemitones.end();
}

std::int32_t effective_pitch_range(std::int32_t pitch_range_max) {
  // Falls back to the first choice, not the nearest: 30 gives 12, not 25.
  return is_pitch_range_choice(pitch_range_max) ? pitch_range_max : kPitchRangeChoicesSemitones.front();
}

base::Result<void> check_pitch_shift(std::int32_t pitch_semitones, std::int32_t range) {
  // Both ends are allowed: with range 12, -12 and 12 pass and 13 fails.
  if (pitch_semitones < -range || pitch_semitones > range) {
    return base::fail(fmt::format("Pitch shift must be between -{} and +{} semitones", range, range));
  }
  return {};
}

base::Result<void> check_sample_counts(std::uint32_t block_size, std::uint32_t extra_samples,
                                      std::uint32_t crossfade_size) {
  for (const std::uint32_t count : {block_size, extra_samples, crossfade_size}) {
    // The counts are unsigned, so zero is the only low value to refuse; 2097151 is the largest
    // that passes.
    if (count == 0 || count > kMaxSampleCount) {
      return base::fail("RVC block, extra-context, and crossfade values must be positive supported sample counts");
    }
  }
  return {};
}

}  // namespace kivo::app
