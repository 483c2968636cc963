#pragma once
// The `voice` section of config.json: the voice model used last, pitch settings, the pitch
// extractor and model generation, the effect switch and active preset, the inference device
// choice, saved effect calibrations and the index rate. Storage only; texts stay as read.
//
// Plain value; a copy is deep. Any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "kivo-base/json.h"

namespace kivo::base::json {
class TextWriter;
}

namespace kivo::app {

// The hardware identity of a chosen GPU adapter. Keys "vendorId", "pciDeviceId", "name".
struct GpuHardwareIdentity {
  std::uint32_t vendor_id = 0;      // PCI vendor id
  std::uint32_t pci_device_id = 0;  // PCI device id
  std::string name;                 // the adapter's description

  friend bool operator==(const GpuHardwareIdentity&, const GpuHardwareIdentity&) = default;
};

// Calibration key (a preset's name, or its id followed by "#graph") to parameter values.
using DspCalibrations = std::map<std::string, std::map<std::string, double>>;

// Members in the order the file lists them; every key is always written, none as null.
struct VoiceConfig {
  std::optional<std::string> last_model_path;
  std::int32_t pitch_shift = 0;       // semitones
  std::int32_t pitch_range_max = 12;  // semitones; see effective_pitch_range
  std::string pitch_type = "rmvpe";
  std::string rvc_version = "v2";
  std::int32_t speaker_id = 0;
  bool dsp_enabled = false;
  std::optional<std::string> active_voice_preset;
  std::optional<std::string> active_voice_preset_id;
  std::string gpu_preference = "gpu";
  std::optional<std::int32_t> gpu_device_id;
  std::optional<std::string> gpu_adapter_luid;
  std::optional<GpuHardwareIdentity> gpu_adapter_identity;
  DspCalibrations dsp_calibration;
  float index_rate = 0.0f;

  // An object (unknown keys skipped, missing keys defaulted) or an array of at most 15 values.
  // The identity takes an object (unknown keys skipped) or an array of exactly its three values.
  // An index_rate beyond the f32 range stores the default 0.0. Reader messages name
  // "struct VoiceConfig" and "struct GpuHardwareIdentity".
  static std::expected<VoiceConfig, std::string> deserialize(const base::json::Value& value);
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const VoiceConfig&, const VoiceConfig&) = default;
};

}  // namespace kivo::app
