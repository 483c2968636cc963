/*
 * Applies a batch of key and value changes to the stored settings. Each known key has a setter in
 * one table, which converts the JSON value, replaces unsuitable input with a fallback and stores
 * the result in an AppConfig. The batch is checked for size and repeated keys first; then, under
 * the file lock, the settings are loaded, changed in memory and saved once. Bad values therefore
 * do not fail a batch, while an unknown key does, and nothing from that batch is saved.
 */
#include "app/base/config/config_updates.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/base/config/app_config.h"
#include "app/base/config/cable_endpoint_name.h"
#include "app/base/config/live_parameters_record.h"
#include "app/base/config/live_settings.h"
#include "app/base/config/setting_values.h"
#include "kivo-base/json_record.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

using base::json::Value;
using Setter = std::function<void(AppConfig&, const Value&)>;

// An empty string is still text and is kept; only other JSON types, null included, take the
// fallback.
std::string text_or(const Value& value, std::string_view fallback) {
  return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// Any value that is not text, such as null, clears the setting.
std::optional<std::string> text_or_none(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Without the Unicode white space at both ends; none when nothing is left.
std::optional<std::string> trimmed_or_none(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  std::int32_t end = length;
  // The character is decoded through a separate index, so begin moves only past confirmed white
  // space. With "  Mic " begin stops at 2 and the loop below brings end from 6 to 5, leaving the
  // three bytes of "Mic".
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    // ICU reports a malformed sequence as a negative value. Trimming stops there and the bytes
    // stay in the text.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  // Text made up of white space alone is used up by the first loop, so the second does not run.
  if (begin == end) return std::nullopt;
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// A non-negative JSON integer (the reader keeps those unsigned; values built in memory may not).
std::optional<std::uint64_t> non_negative(const Value& value) {
  // The unsigned form is tested first because is_number_integer also accepts it, and a large
  // unsigned value would turn negative when read as signed. A number with a fraction part, even
  // 5.0, gives none.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// A non-negative JSON integer reduced modulo 2^32.
std::optional<std::uint32_t> unsigned32(const Value& value) {
  const auto number = non_negative(value);
  if (!number) return std::nullopt;
  // The conversion keeps the low 32 bits: 4294967297 becomes 1.
  return static_cast<std::uint32_t>(*number);
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> signed64(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // 9223372036854775807 is the largest value that passes; one more gives none instead of
    // wrapping to a negative number.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The low 32 bits taken as a signed number.
std::optional<std::int32_t> signed32(const Value& value) {
  const auto number = signed64(value);
  if (!number) return std::nullopt;
  // Going through unsigned types keeps the bit pattern: -1 stays -1, 4294967295 also becomes -1,
  // and 2147483648 becomes -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*number)));
}

// A number not finite as f32 stores the fallback: it would be written as null and refused on load.
float finite_f32(const Value& value, float fallback) {
  // Covers both a value that cannot be read as a float and one that turns infinite in the
  // conversion.
  auto number = base::json::read_value<float>(value);
  return number && std::isfinite(*number) ? *number : fallback;
}

// Only a JSON true gives true; the number 1 and the text "true" both give false.
bool boolean(const Value& value) { return value.is_boolean() && value.get<bool>(); }

// The key is an owned string because the audio paths are put together at run time and no literal
// exists for them to point to.
struct KeyEntry {
  std::string key;
  Setter set;
};

// The path of a stored live setting: its file key, as its table row declares it.
std::string audio_path(StoredField member) { return "audio." + std::string(live_setting(member).file_key); }

// The stored live settings take their paths from their table rows (live_settings.h), the file's
// defaults and the engine's ranges.
const std::array<KeyEntry, 36>& key_table() {
  // Static, so the setters below can use it without capturing anything and it outlives every call
  // to them. It must stay in step with no other list: the fallbacks come straight from
  // AudioConfig's initial values.
  static const AudioConfig defaults;
  // The array size must equal the number of rows. More rows would not compile, and fewer would
  // leave entries at the end with no setter to call. The echo cancellation row ignores its value
  // and stores false, which matches what the migration does to older files.
  static const std::array<KeyEntry, 36> table{{
      {"audio.input_device", [](AppConfig& c, const Value& v) { c.audio.input_device = text_or_none(v); }},
      {"audio.output_device",
       [](AppConfig& c, const Value& v) {
         auto name = text_or_none(v);
         // A name that is not recognised as a virtual cable clears the setting, so the previous
         // device is not kept.
         c.audio.output_device = name && classify_cable_endpoint_name(*name) ? name : std::nullopt;
       }},
      {"audio.monitor_device", [](AppConfig& c, const Value& v) { c.audio.monitor_device = text_or_none(v); }},
      {"audio.monitor_device_id", [](AppConfig& c, const Value& v) { c.audio.monitor_device_id = text_or_none(v); }},
      {"audio.preferred_input_device",
       [](AppConfig& c, const Value& v) { c.audio.preferred_input_device = trimmed_or_none(v); }},
      {"audio.preferred_input_device_id",
       [](AppConfig& c, const Value& v) { c.audio.preferred_input_device_id = trimmed_or_none(v); }},
      {"audio.preferred_monitor_device",
       [](AppConfig& c, const Value& v) { c.audio.preferred_monitor_device = trimmed_or_none(v); }},
      {"audio.preferred_monitor_device_id",
       [](AppConfig& c, const Value& v) { c.audio.preferred_monitor_device_id = trimmed_or_none(v); }},
      {"audio.device_preferences_version",
       [](AppConfig& c, const Value& v) {
         const auto number = non_negative(v);
         // Checked before narrowing, so 255 is stored and 256 gives none instead of wrapping to 0.
         c.audio.device_preferences_version =
             number && *number <= 255 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*number)) : std::nullopt;
       }},
      {audio_path(&AudioConfig::output_volume_percent),
       [](AppConfig& c, const Value& v) {
         // The fallback is chosen before the cap is applied: -5 or text gives the default 100, and
         // a large number is cut to the maximum. The cap sees the value after its reduction to 32
         // bits, so 4294967297 is stored as 1.
         c.audio.output_volume_percent =
             std::min(unsigned32(v).value_or(defaults.output_volume_percent), kMaxOutputVolumePercent);
       }},
      {audio_path(&AudioConfig::monitor_volume_percent),
       [](AppConfig& c, const Value& v) {
         // Same order as for the output volume, with the monitor's own default and maximum.
         c.audio.monitor_volume_percent =
             std::min(unsigned32(v).value_or(defaults.monitor_volume_percent), kMaxMonitorVolumePercent);
       }},
      {audio_path(&AudioConfig::block_size), [](AppConfig& c, const Value& v) { c.audio.block_size = unsigned32(v).value_or(defaults.block_size); }},
      {audio_path(&AudioConfig::extra_samples), [](AppConfig& c, const Value& v) { c.audio.extra_samples = unsigned32(v).value_or(defaults.extra_samples); }},
      {audio_path(&AudioConfig::crossfade_size), [](AppConfig& c, const Value& v) { c.audio.crossfade_size = unsigned32(v).value_or(defaults.crossfade_size); }},
      {audio_path(&AudioConfig::neural_denoise_enabled), [](AppConfig& c, const Value& v) { c.audio.neural_denoise_enabled = boolean(v); }},
      {audio_path(&AudioConfig::noise_suppression_backend),
       [](AppConfig& c, const Value& v) { c.audio.noise_suppression_backend = normalize_noise_suppression_backend(v); }},
      {audio_path(&AudioConfig::silence_threshold),
       [](AppConfig& c, const Value& v) { c.audio.silence_threshold = finite_f32(v, defaults.silence_threshold); }},
      {audio_path(&AudioConfig::highpass_enabled), [](AppConfig& c, const Value& v) { c.audio.highpass_enabled = boolean(v); }},
      {audio_path(&AudioConfig::echo_cancellation_enabled), [](AppConfig& c, const Value&) { c.audio.echo_cancellation_enabled = false; }},
      {audio_path(&AudioConfig::rvc_tail_cleanup_mode),
       [](AppConfig& c, const Value& v) { c.audio.rvc_tail_cleanup_mode = normalize_rvc_tail_cleanup_mode(text_or(v, "legacy")); }},
      {audio_path(&AudioConfig::rvc_silence_gate_mode),
       [](AppConfig& c, const Value& v) {
         // A value that is not text enters the normaliser as the file's default mode. The tail
         // cleanup row above differs: its fallback "legacy" is not the default that a missing key
         // gets.
         c.audio.rvc_silence_gate_mode = normalize_rvc_silence_gate_mode(text_or(v, "preprocessor_vad"));
       }},
      {audio_path(&AudioConfig::rvc_processing_profile),
       [](AppConfig& c, const Value& v) {
         // The type test must come first, because get_ref throws on a value that is not a string.
         // Only two results are possible: text that is not an alternate gives "gate_based",
         // everything else "volume_aware".
         c.audio.rvc_processing_profile =
             !v.is_string() || rvc_processing_profile_is_alternate(v.get_ref<const std::string&>()) ? "volume_aware"
                                                                                                    : "gate_based";
       }},
      {audio_path(&AudioConfig::pitch_shift), [](AppConfig& c, const Value& v) { c.audio.pitch_shift = signed32(v).value_or(defaults.pitch_shift); }},
      {"voice.pitch_shift", [](AppConfig& c, const Value& v) { c.voice.pitch_shift = signed32(v).value_or(0); }},
      {"voice.pitch_type", [](AppConfig& c, const Value& v) { c.voice.pitch_type = text_or(v, "rmvpe"); }},
      {"voice.active_voice_preset", [](AppConfig& c, const Value& v) { c.voice.active_voice_preset = text_or_none(v); }},
      {"voice.active_voice_preset_id",
       [](AppConfig& c, const Value& v) { c.voice.active_voice_preset_id = text_or_none(v); }},
      {"voice.gpu_preference", [](AppConfig& c, const Value& v) { c.voice.gpu_preference = text_or(v, "gpu"); }},
      {"voice.gpu_device_id", [](AppConfig& c, const Value& v) { c.voice.gpu_device_id = signed32(v); }},
      {"voice.dsp_enabled", [](AppConfig& c, const Value& v) { c.voice.dsp_enabled = boolean(v); }},
      {"voice.index_rate", [](AppConfig& c, const Value& v) { c.voice.index_rate = finite_f32(v, 0.0f); }},
      {"ui.lab_panel_open", [](AppConfig& c, const Value& v) { c.ui.lab_panel_open = boolean(v); }},
      {"ui.soft_prompt_last_shown",
       [](AppConfig& c, const Value& v) { c.ui.soft_prompt_last_shown = signed64(v).value_or(0); }},
      {"ui.soft_prompt_count", [](AppConfig& c, const Value& v) { c.ui.soft_prompt_count = unsigned32(v).value_or(0); }},
      {"ui.total_voice_switches",
       [](AppConfig& c, const Value& v) { c.ui.total_voice_switches = unsigned32(v).value_or(0); }},
      {"ui.pitch_tip_dismissed", [](AppConfig& c, const Value& v) { c.ui.pitch_tip_dismissed = boolean(v); }},
  }};
  return table;
}

// Compares the full path exactly, including letter case. The returned pointer stays valid because
// the table is static; null means the key is unknown.
const Setter* find_setter(std::string_view key) {
  for (const KeyEntry& entry : key_table()) {
    if (entry.key == key) return &entry.set;
  }
  return nullptr;
}

}  // namespace

// The value is kept as JSON, since the type it should have is known only once its key has selected
// a setter.
std::expected<ConfigSettingUpdate, std::string> ConfigSettingUpdate::deserialize(const Value& value) {
  static const base::json::FieldTable<ConfigSettingUpdate> fields{
      base::json::field("key", &ConfigSettingUpdate::key),
      base::json::field("value", &ConfigSettingUpdate::value),
  };
  return base::json::read_record_with(value, "ConfigSettingUpdate", fields);
}

// The checks that need no settings come before the lock and the load, so a batch refused by them
// does not touch the disk.
base::Result<void> apply_config_updates(const std::filesystem::path& path,
                                        std::span<const ConfigSettingUpdate> updates) {
  if (updates.empty() || updates.size() > kMaxConfigUpdateBatch) {
    return base::fail(fmt::format("Config update batch must contain 1-{} fields", kMaxConfigUpdateBatch));
  }
  // The set holds views into the caller's updates, which must stay unchanged until the log line at
  // the end has been built.
  std::set<std::string_view> keys;
  for (const ConfigSettingUpdate& update : updates) {
    // Without this check the later of two equal keys would silently win.
    if (!keys.insert(update.key).second) return base::fail("Duplicate config key: " + update.key);
  }
  // Held until the function returns. If it were released between load and save, another writer's
  // change made in that gap would be overwritten.
  std::lock_guard lock(config_file_lock());
  // An unreadable file does not stop the update: the load returns defaults, and the save then
  // writes those with the new values applied.
  AppConfig config = AppConfig::load_from(path);
  for (const ConfigSettingUpdate& update : updates) {
    const Setter* set = find_setter(update.key);
    // Earlier updates of the batch have changed only the local config, so returning here drops
    // them too.
    if (set == nullptr) return base::fail("Unknown config key: " + update.key);
    (*set)(config, update.value);
  }
  if (auto saved = config.save_to(path); !saved) return saved;
  std::vector<std::string> quoted;
  // The log names the keys in sorted order, as the set holds them, and leaves out their values.
  for (const std::string_view key : keys) quoted.push_back(fmt::format("\"{}\"", key));
  base::logger("app.config")->debug("Persisted config fields: {{{}}}", fmt::join(quoted, ", "));
  return {};
}

}  // namespace kivo::app
