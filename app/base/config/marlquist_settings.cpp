/*
 * Reads, writes and checks the live voice's settings object. One ordered table of entries serves
 * both reading and writing, so the two cannot disagree on keys or order. Entries for settings the
 * engine follows are taken from the rows of `live_settings()`; the rest are declared here. Reading
 * does not go through `check_settings_update`, so a caller runs that on the result before putting
 * it live.
 */
#include "app/base/config/marlquist_settings.h"

#include "app/base/config/config_section.h"
#include "app/base/config/live_settings.h"
#include "app/base/config/setting_values.h"

namespace kivo::app {
namespace {

using config_detail::member;
using Text = std::optional<std::string>;
using M = MarlquistSettings;

// Required keys are plain fields; the others carry the value a missing key reads as.
template <class T>
config_detail::Entry<M> required(std::string_view key, T M::*pointer) {
  config_detail::Entry<M> entry = member(key, pointer, T{});
  // `member` gives the entry a value for a missing key; clearing that handler is what makes the
  // key required, so the `T{}` above never reaches a setting.
  entry.field.set_absent = {};
  return entry;
}

// The entry of a setting the engine follows, as its table row declares it.
config_detail::Entry<M> page(LiveField field) { return *live_setting(field).page; }

const config_detail::Section<M>& settings_section() {
  // Built on the first call, which also builds the table behind `live_settings()`. The order is
  // part of the format, since an array is read by position: a 26-value array leaves out just the
  // last two entries, so an entry inserted earlier shifts the meaning of those after it. A field
  // given to `page` must have a row with a document entry, because the optional is dereferenced
  // directly.
  static const config_detail::Section<M> section{
      "MarlquistSettings",
      {
          member("pitchModelPath", &M::pitch_model_path, Text()),
          required("pitchType", &M::pitch_type),
          member("embedderModelPath", &M::embedder_model_path, Text()),
          member("rvcModelPath", &M::rvc_model_path, Text()),
          required("rvcVersion", &M::rvc_version),
          page(&LiveParameters::pitch_semitones),
          page(&LiveParameters::block_samples),
          page(&LiveParameters::extra_samples),
          page(&LiveParameters::crossfade_samples),
          required("speakerId", &M::speaker_id),
          member("inputDevice", &M::input_device, Text()),
          member("outputDevice", &M::output_device, Text()),
          member("virtualCableProvider", &M::virtual_cable_provider, Text()),
          member("virtualCableOutputId", &M::virtual_cable_output_id, Text()),
          member("virtualCableInputId", &M::virtual_cable_input_id, Text()),
          required("rvcEnabled", &M::rvc_enabled),
          required("dspEnabled", &M::dsp_enabled),
          page(&LiveParameters::noise_suppression),
          page(&LiveParameters::noise_suppression_backend),
          page(&LiveParameters::silence_threshold_e4),
          page(&LiveParameters::high_pass),
          page(&LiveParameters::echo_cancellation),
          page(&LiveParameters::tail_cleanup_mode),
          page(&LiveParameters::silence_gate_mode),
          page(&LiveParameters::volume_aware),
          required("indexRate", &M::index_rate),
          member("modelSampleRate", &M::model_sample_rate, std::optional<std::uint32_t>()),
          member("modelIsHalf", &M::model_is_half, std::optional<bool>()),
      }};
  return section;
}

}  // namespace

std::expected<MarlquistSettings, std::string> MarlquistSettings::deserialize(const base::json::Value& value) {
  return settings_section().read(value);
}

void MarlquistSettings::serialize(base::json::TextWriter& out) const { settings_section().write(*this, out); }

MarlquistSettings default_voice_pipeline_config() { return MarlquistSettings{}; }

base::Result<void> check_settings_update(const MarlquistSettings& settings, std::int32_t pitch_range_max) {
  // Counts come first, so an object with a bad count and a bad pitch reports the count.
  if (auto counts = check_sample_counts(settings.block_size_ms, settings.extra_samples, settings.crossfade_size);
      !counts) {
    return counts;
  }
  // With a saved maximum of 30, which is no choice, the range is 12 and a shift of 13 is refused.
  return check_pitch_shift(settings.pitch_shift, effective_pitch_range(pitch_range_max));
}

}  // namespace kivo::app
