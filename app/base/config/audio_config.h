#pragma once
// The `audio` section of config.json: devices, volumes, block sizes, input processing and the
// live voice's optional runtime switches. Storage only: texts stay as read (the setting updates
// and the parts that apply a value normalise it), numbers keep their stored type.
//
// Plain value; a copy is deep. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "kivo-base/json.h"

namespace kivo::base::json {
class TextWriter;
}

namespace kivo::app {

std::string default_noise_suppression_backend();  // "rnnoise"
std::string default_rvc_tail_cleanup_mode();      // "soft_fade"
std::string default_rvc_silence_gate_mode();      // "preprocessor_vad"
std::string default_rvc_processing_profile();     // "volume_aware"

// Members in the order the file lists them. Members 1-7 are written as null when none; the other
// optional members are left out of the file when none.
struct AudioConfig {
  std::optional<std::string> input_device;
  std::optional<std::string> output_device;  // a virtual cable endpoint's name
  std::optional<std::string> virtual_cable_provider;
  std::optional<std::string> virtual_cable_output_id;
  std::optional<std::string> virtual_cable_input_id;
  std::optional<std::string> monitor_device;
  std::optional<std::string> monitor_device_id;
  std::optional<std::string> preferred_input_device;
  std::optional<std::string> preferred_input_device_id;
  std::optional<std::string> preferred_monitor_device;
  std::optional<std::string> preferred_monitor_device_id;
  std::optional<std::uint8_t> device_preferences_version;
  std::uint32_t output_volume_percent = 100;   // the live voice applies at most 400
  std::uint32_t monitor_volume_percent = 100;  // the live voice applies at most 200
  std::uint32_t block_size = 6144;             // samples
  std::uint32_t extra_samples = 4096;          // samples
  std::uint32_t crossfade_size = 4096;         // samples
  bool neural_denoise_enabled = true;
  std::string noise_suppression_backend = default_noise_suppression_backend();
  float silence_threshold = 0.0003f;
  bool highpass_enabled = false;
  bool echo_cancellation_enabled = false;
  std::string rvc_tail_cleanup_mode = default_rvc_tail_cleanup_mode();
  std::string rvc_silence_gate_mode = default_rvc_silence_gate_mode();
  std::string rvc_processing_profile = default_rvc_processing_profile();
  std::int32_t pitch_shift = 0;  // semitones
  std::optional<std::string> rvc_output_jitter_mode;
  std::optional<std::string> remote_buffer_default;
  std::optional<bool> auto_block_step_up;
  std::optional<std::string> auto_block_mode;
  std::optional<bool> monitor_drift_compensation;
  std::optional<bool> windows_cable_nudge;
  std::optional<std::string> dsp_engine;
  std::optional<std::string> output_volume_mode;
  std::optional<std::string> dsp_mixed_path;
  std::optional<std::string> output_channels;
  std::optional<std::string> scene_id;
  std::optional<double> scene_volume_db;  // dB
  std::optional<std::string> voice_updates;

  // An object (unknown keys skipped, missing keys defaulted) or an array of at most 39 values in
  // member order. A silence_threshold beyond the f32 range stores the default 0.0003. Errors are
  // the JSON layer's reader messages ("struct AudioConfig").
  static std::expected<AudioConfig, std::string> deserialize(const base::json::Value& value);
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

}  // namespace kivo::app
