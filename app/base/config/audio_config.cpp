/*
 * Defines how the audio settings are read from and written to JSON, through one table that serves
 * both directions. The table is put together from three runs of entries, the middle one taken from
 * the live settings table, and is then kept in a section object built on first use. deserialize
 * and serialize only forward to that section, so a change to the table changes both the accepted
 * input and the output.
 */
#include "app/base/config/audio_config.h"

#include <vector>

#include "app/base/config/config_section.h"
#include "app/base/config/live_settings.h"

namespace kivo::app {
namespace {

using config_detail::finite_f32;
using config_detail::left_out_when_none;
using config_detail::member;
using Text = std::optional<std::string>;

// The device members, then the settings the live engine follows (declared by their table), then
// the optional runtime switches.
std::vector<config_detail::Entry<AudioConfig>> audio_entries() {
  // Order matters twice: it is the order of the written keys and the meaning of each position in
  // the array form. There the first twelve values belong to these entries and the thirteenth to
  // the first live row, so an entry inserted in the middle would shift the values after it.
  std::vector<config_detail::Entry<AudioConfig>> entries{
      member("input_device", &AudioConfig::input_device, Text()),
      member("output_device", &AudioConfig::output_device, Text()),
      member("virtual_cable_provider", &AudioConfig::virtual_cable_provider, Text()),
      member("virtual_cable_output_id", &AudioConfig::virtual_cable_output_id, Text()),
      member("virtual_cable_input_id", &AudioConfig::virtual_cable_input_id, Text()),
      member("monitor_device", &AudioConfig::monitor_device, Text()),
      member("monitor_device_id", &AudioConfig::monitor_device_id, Text()),
      left_out_when_none("preferred_input_device", &AudioConfig::preferred_input_device),
      left_out_when_none("preferred_input_device_id", &AudioConfig::preferred_input_device_id),
      left_out_when_none("preferred_monitor_device", &AudioConfig::preferred_monitor_device),
      left_out_when_none("preferred_monitor_device_id", &AudioConfig::preferred_monitor_device_id),
      left_out_when_none("device_preferences_version", &AudioConfig::device_preferences_version),
  };
  // Each live row brings its own reader and writer, so its key and default are declared in that
  // table and not here.
  for (const LiveSetting& row : live_settings()) entries.push_back(row.file);
  entries.insert(entries.end(), {
      left_out_when_none("rvc_output_jitter_mode", &AudioConfig::rvc_output_jitter_mode),
      left_out_when_none("remote_buffer_default", &AudioConfig::remote_buffer_default),
      left_out_when_none("auto_block_step_up", &AudioConfig::auto_block_step_up),
      left_out_when_none("auto_block_mode", &AudioConfig::auto_block_mode),
      left_out_when_none("monitor_drift_compensation", &AudioConfig::monitor_drift_compensation),
      left_out_when_none("windows_cable_nudge", &AudioConfig::windows_cable_nudge),
      left_out_when_none("dsp_engine", &AudioConfig::dsp_engine),
      left_out_when_none("output_volume_mode", &AudioConfig::output_volume_mode),
      left_out_when_none("dsp_mixed_path", &AudioConfig::dsp_mixed_path),
      left_out_when_none("output_channels", &AudioConfig::output_channels),
      left_out_when_none("scene_id", &AudioConfig::scene_id),
      left_out_when_none("scene_volume_db", &AudioConfig::scene_volume_db),
      left_out_when_none("voice_updates", &AudioConfig::voice_updates),
  });
  return entries;
}

// Building inside a function delays the call to live_settings until the first read or write, which
// avoids depending on the order in which global objects are initialised.
const config_detail::Section<AudioConfig>& audio_section() {
  static const config_detail::Section<AudioConfig> section{"AudioConfig", audio_entries()};
  return section;
}

}  // namespace

// These four give AudioConfig its initial member values.
std::string default_noise_suppression_backend() { return "rnnoise"; }
std::string default_rvc_tail_cleanup_mode() { return "soft_fade"; }
std::string default_rvc_silence_gate_mode() { return "preprocessor_vad"; }
std::string default_rvc_processing_profile() { return "volume_aware"; }

// Fails with a message when a value does not fit its member; unknown keys do not cause an error.
std::expected<AudioConfig, std::string> AudioConfig::deserialize(const base::json::Value& value) {
  return audio_section().read(value);
}

void AudioConfig::serialize(base::json::TextWriter& out) const { audio_section().write(*this, out); }

}  // namespace kivo::app
