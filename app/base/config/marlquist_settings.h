#pragma once
// The live voice's flat settings object (camelCase keys): model files, pitch, block sizes,
// devices and cable, input processing and conversion switches. The application holds one live
// instance; the front end reads it whole (`get_settings`) and replaces it whole (`update_settings`).
// Never stored on disk.
//
// Plain value; a copy is deep. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kivo-base/error.h"
#include "kivo-base/json.h"

namespace kivo::base::json {
class TextWriter;
}

namespace kivo::app {

// Members in key order; the initializers are the values at launch.
struct MarlquistSettings {
  std::optional<std::string> pitch_model_path;
  std::string pitch_type = "rmvpe";
  std::optional<std::string> embedder_model_path;
  std::optional<std::string> rvc_model_path;
  std::string rvc_version = "v2";
  std::int32_t pitch_shift = 0;         // semitones
  std::uint32_t block_size_ms = 6144;   // a sample count, the key's name notwithstanding
  std::uint32_t extra_samples = 4096;   // samples
  std::uint32_t crossfade_size = 4096;  // samples
  std::int64_t speaker_id = 0;
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;
  std::optional<std::string> virtual_cable_provider;
  std::optional<std::string> virtual_cable_output_id;
  std::optional<std::string> virtual_cable_input_id;
  bool rvc_enabled = true;
  bool dsp_enabled = false;
  bool neural_denoise_enabled = true;
  std::string noise_suppression_backend = "rnnoise";
  float silence_threshold = 0.0003f;
  bool highpass_enabled = false;
  bool echo_cancellation_enabled = false;
  std::string rvc_tail_cleanup_mode = "soft_fade";
  std::string rvc_silence_gate_mode = "preprocessor_vad";
  std::string rvc_processing_profile = "volume_aware";
  float index_rate = 0.0f;
  std::optional<std::uint32_t> model_sample_rate;  // Hz
  std::optional<bool> model_is_half;

  // An object (unknown keys ignored; 16 keys required) or an array of at least 26 and at most 28
  // values in key order. Messages name "struct MarlquistSettings".
  static std::expected<MarlquistSettings, std::string> deserialize(const base::json::Value& value);
  // All 28 keys in order, none as null.
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const MarlquistSettings&, const MarlquistSettings&) = default;
};

// The live voice settings at launch, before the saved settings are applied.
MarlquistSettings default_voice_pipeline_config();

// The checks `update_settings` makes on a read object before it replaces the live one: the three
// sample counts fit their 21-bit fields, and the pitch shift lies within the pitch range
// (effective_pitch_range of the voice section's pitch_range_max). Messages of check_sample_counts
// and check_pitch_shift.
base::Result<void> check_settings_update(const MarlquistSettings& settings, std::int32_t pitch_range_max);

}  // namespace kivo::app
