#pragma once
// The settings the live engine follows that the settings file stores, each declared once.
// `LiveParameters` is the record the engine takes whole (live_parameters_record.h;
// app/voice_setup/app_state/live_parameters.h publishes it); `live_settings()` is the table, one row
// per setting: the file's key with its reader and writer, the settings document's key
// (MarlquistSettings, the page's `get_settings`), the engine's field with its range and unit, and
// the conversion where the file stores a word and the engine a code. The file's `audio` section,
// the settings document, the restore at start and the setters go through the rows, so a key, a
// range and a conversion are written here and nowhere else. The engine's other fields are not
// stored here: the formant is the voice's, the output volume mode and the output channels are
// runtime switches with switches' own words.
//
//   LiveParameters values = engine_values_at_launch();
//   for (const LiveSetting& row : live_settings()) row.restore(saved.audio, limits, values);
//   const LiveSetting& row = live_setting(&AudioConfig::silence_threshold);  // a setter's row
//
// The file keeps what the user chose (any word, any float); the engine follows the row's
// reading of it: a word the engine knows as its code, a float at the engine's resolution, a
// number capped to the range. The table is built on first use and constant after; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/base/config/audio_config.h"
#include "app/base/config/config_section.h"
#include "app/base/config/live_parameters_record.h"
#include "app/base/config/marlquist_settings.h"

namespace kivo::app {

// What the restore needs beyond the audio section: the pitch range in force, in semitones each
// way (effective_pitch_range of the voice section's pitch_range_max).
struct LiveLimits {
  std::int32_t pitch_range_semitones = 12;
};

// The engine's field a row sets.
using LiveField = std::variant<bool LiveParameters::*, std::uint32_t LiveParameters::*, std::int32_t LiveParameters::*>;
// The file's member a row reads and writes.
using StoredField = std::variant<bool AudioConfig::*, std::uint32_t AudioConfig::*, std::int32_t AudioConfig::*,
                                 float AudioConfig::*, std::string AudioConfig::*>;

struct LiveSetting {
  std::string_view file_key;  // in config.json's `audio` section
  std::string_view page_key;  // in the settings document; empty when the document has none
  std::string_view unit;      // of the engine's field; empty for switches and codes
  LiveField field;
  StoredField stored;
  // The engine's range, in its unit (codes for words, 0 ... 1 for switches). The restore caps
  // the file's value into it; the pitch to the range in force (LiveLimits), which lies within,
  // and the silence threshold when the record is validated.
  std::int64_t min = 0;
  std::int64_t max = 0;
  // For a word: the word the file stores for each code, the code its index.
  std::span<const std::string_view> words;

  // The file's value: read with its default when missing, written in the section's order.
  config_detail::Entry<AudioConfig> file;
  // The document's value, when the document has one.
  std::optional<config_detail::Entry<MarlquistSettings>> page;
  // The engine's value read from the file's (the restore at start and every setter).
  std::function<void(const AudioConfig&, const LiveLimits&, LiveParameters&)> restore;
  // The file's value for the engine's (the word of a code, a float of the engine's resolution).
  std::function<void(const LiveParameters&, AudioConfig&)> store;
  // The document's value read from the file's (the restore at start and every setter): as
  // stored, except where the row says.
  std::function<void(const AudioConfig&, const LiveLimits&, MarlquistSettings&)> restore_page;
};

// Every row, in the order the file lists the keys.
std::span<const LiveSetting> live_settings();

// The row of a file member or of an engine field; a member no row declares is a bug (checked).
const LiveSetting& live_setting(StoredField stored);
const LiveSetting& live_setting(LiveField field);

// The engine's values at launch: every row's reading of the file's defaults, the other fields
// as LiveParameters starts them.
LiveParameters engine_values_at_launch();

// The engine's code for a word of a word row's field, as the restore reads it.
std::uint32_t live_code(std::uint32_t LiveParameters::*field, std::string_view word);

// The engine's silence threshold for a stored one: units of 1e-4, truncated; negative and NaN
// are 0, values beyond the range are capped when the record is validated.
std::uint32_t silence_threshold_e4(float threshold);

}  // namespace kivo::app
