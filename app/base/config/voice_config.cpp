/*
 * Maps the `voice` section to and from JSON through one table of entries that both directions
 * share. Most members use the common helpers; the adapter identity and the calibration map bring
 * their own writers because they are nested. Reading is strict for calibrations: the first value
 * of a wrong type ends the read with its message.
 */
#include "app/base/config/voice_config.h"

#include "app/base/config/config_section.h"

// Describes the identity record to the generic reader. The specialisation has to stand before the
// first use that would instantiate the template for this type. Its key spellings must match those
// written in identity_entry, or a saved identity would not read back.
template <>
struct kivo::base::json::RecordTraits<kivo::app::GpuHardwareIdentity> {
  using Identity = kivo::app::GpuHardwareIdentity;
  static constexpr std::string_view kName = "GpuHardwareIdentity";
  static const FieldTable<Identity>& fields() {
    static const FieldTable<Identity> table{
        field("vendorId", &Identity::vendor_id),
        field("pciDeviceId", &Identity::pci_device_id),
        field("name", &Identity::name),
    };
    return table;
  }
};

namespace kivo::app {
namespace {

using base::json::TextWriter;
using base::json::Value;
using config_detail::Entry;
using config_detail::finite_f32;
using config_detail::member;
using Text = std::optional<std::string>;

// Builds the two-level map in a local object, so an error at any depth returns only the message
// and no partial result.
std::expected<DspCalibrations, std::string> read_calibrations(const Value& value) {
  if (!value.is_object()) return std::unexpected(base::json::invalid_type(value, "a map"));
  DspCalibrations calibrations;
  for (const auto& [key, params] : value.get_ref<const Value::object_t&>()) {
    if (!params.is_object()) return std::unexpected(base::json::invalid_type(params, "a map"));
    // The outer entry is created before its parameters are read, so a key with an empty object
    // survives: {"a": {}} gives "a" with an empty map.
    std::map<std::string, double>& values = calibrations[key];
    for (const auto& [param, number] : params.get_ref<const Value::object_t&>()) {
      auto read = base::json::read_value<double>(number);
      if (!read) return std::unexpected(std::move(read.error()));
      values[param] = *read;
    }
  }
  return calibrations;
}

Entry<VoiceConfig> calibration_entry() {
  base::json::Field<VoiceConfig> field{
      "dsp_calibration", {},
      [](const Value& value, VoiceConfig& voice) -> std::expected<void, std::string> {
        // The member is replaced only after the whole map has been read; on failure `voice` keeps
        // the calibrations it had.
        auto read = read_calibrations(value);
        if (!read) return std::unexpected(std::move(read.error()));
        voice.dsp_calibration = std::move(*read);
        return {};
      },
      [](VoiceConfig& voice) { voice.dsp_calibration.clear(); },
      {}};
  return Entry<VoiceConfig>{std::move(field), [](const VoiceConfig& voice, TextWriter& out) {
                              out.key("dsp_calibration");
                              out.begin_object();
                              // Both maps iterate in key order, so the output is sorted and equal
                              // calibrations give the same text whatever order they were read in.
                              for (const auto& [key, params] : voice.dsp_calibration) {
                                out.key(key);
                                out.begin_object();
                                for (const auto& [param, number] : params) {
                                  out.key(param);
                                  out.f64(number, base::json::kDocumentF64Format);
                                }
                                out.end_object();
                              }
                              out.end_object();
                            }};
}

// Combines the generic field, which reads through the traits above, with a handwritten writer. The
// entry starts with an empty writer, so the assignment below has to happen before it is returned.
Entry<VoiceConfig> identity_entry() {
  Entry<VoiceConfig> entry{base::json::field("gpu_adapter_identity", &VoiceConfig::gpu_adapter_identity,
                                            std::optional<GpuHardwareIdentity>()),
                           {}};
  entry.write = [](const VoiceConfig& voice, TextWriter& out) {
    out.key("gpu_adapter_identity");
    // The key is written even without an identity, and the early return keeps the object below
    // from dereferencing an empty optional.
    if (!voice.gpu_adapter_identity) {
      out.null();
      return;
    }
    out.begin_object();
    out.key("vendorId");
    out.unsigned_integer(voice.gpu_adapter_identity->vendor_id);
    out.key("pciDeviceId");
    out.unsigned_integer(voice.gpu_adapter_identity->pci_device_id);
    out.key("name");
    out.string(voice.gpu_adapter_identity->name);
    out.end_object();
  };
  return entry;
}

// The table is built on the first call and reused afterwards; initialisation of a function-local
// static is thread-safe. Entries follow the member order of VoiceConfig, which gives array input
// its positions: the second value is pitch_shift, the fifteenth index_rate.
const config_detail::Section<VoiceConfig>& voice_section() {
  const VoiceConfig defaults;
  static const config_detail::Section<VoiceConfig> section{
      "VoiceConfig",
      {
          member("last_model_path", &VoiceConfig::last_model_path, Text()),
          member("pitch_shift", &VoiceConfig::pitch_shift, defaults.pitch_shift),
          member("pitch_range_max", &VoiceConfig::pitch_range_max, defaults.pitch_range_max),
          member("pitch_type", &VoiceConfig::pitch_type, defaults.pitch_type),
          member("rvc_version", &VoiceConfig::rvc_version, defaults.rvc_version),
          member("speaker_id", &VoiceConfig::speaker_id, defaults.speaker_id),
          member("dsp_enabled", &VoiceConfig::dsp_enabled, defaults.dsp_enabled),
          member("active_voice_preset", &VoiceConfig::active_voice_preset, Text()),
          member("active_voice_preset_id", &VoiceConfig::active_voice_preset_id, Text()),
          member("gpu_preference", &VoiceConfig::gpu_preference, defaults.gpu_preference),
          member("gpu_device_id", &VoiceConfig::gpu_device_id, std::optional<std::int32_t>()),
          member("gpu_adapter_luid", &VoiceConfig::gpu_adapter_luid, Text()),
          identity_entry(),
          calibration_entry(),
          finite_f32("index_rate", &VoiceConfig::index_rate, defaults.index_rate),
      }};
  return section;
}

}  // namespace

std::expected<VoiceConfig, std::string> VoiceConfig::deserialize(const Value& value) {
  return voice_section().read(value);
}

void VoiceConfig::serialize(TextWriter& out) const { voice_section().write(*this, out); }

}  // namespace kivo::app
