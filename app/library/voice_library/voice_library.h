#pragma once
// The voice library file, voices.json: the installed AI voices and the active one.
//
//   std::lock_guard lock(VOICE_LIBRARY_LOCK);                 // every change, load to save
//   const auto path = voice_library_path(paths);
//   VoiceLibrary library = load_voice_library(path);          // never fails: empty when unreadable
//   library.voices.push_back(entry);
//   if (auto saved = save_voice_library(library, path); !saved) return saved.error();
//
// Reading is strict: one JSON object, duplicate keys refused, unknown keys skipped, integers in
// their type's range (2.0 is no integer), `source` one of its five texts exactly. A file that
// cannot be read or parsed loads as the empty library and is copied aside first
// (preserve_unreadable_settings_file); a save does not replace such a file until a copy exists
// ("Failed to keep a copy of the unreadable settings file: {}"), so no voice is lost unseen.
//
// Writing: two-space indented JSON, keys in table order, every key present (none as null), a final
// line feed, replaced atomically. Loads and saves take no lock; callers hold VOICE_LIBRARY_LOCK
// (never poisoned, not re-entrant). Any thread; they block on the disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/commands/command_table.h"
#include "app/voice_setup/app_state/loaded_voice_model.h"
#include "kivo-base/clock.h"
#include "kivo-base/error.h"
#include "kivo-base/json_text_writer.h"
#include "platform/paths.h"
#include "kivo-core/probe.h"

namespace kivo::app {

// The largest voices.json that is read, bytes (inclusive).
inline constexpr std::uint64_t VOICE_LIBRARY_READ_LIMIT = 33'554'432;
// The pitch-defaults revision this build applies.
inline constexpr std::uint32_t CURRENT_PITCH_DEFAULTS_VERSION = 1;

// `VoiceSource`, where a voice came from, is the live session's record's
// (app/voice_setup/app_state/loaded_voice_model.h).

// "bundled", "community", "custom", "vocarium_catalog", "unknown".
std::string_view voice_source_text(VoiceSource source);
std::optional<VoiceSource> voice_source_from_text(std::string_view text);  // exact, case included

struct VoiceEntry {
  std::string id{};
  std::string name{};
  std::string model_path{};  // relative to voices_dir ("<id>/model.onnx") or absolute
  std::optional<std::string> index_path{};
  std::optional<std::string> image_path{};
  std::optional<std::uint32_t> sample_rate{};
  std::string created_at{};  // RFC 3339, "+00:00"
  std::int32_t pitch_shift = 0;
  VoiceSource source = VoiceSource::kUnknown;
  std::optional<bool> is_half{};
  std::optional<std::uint32_t> emb_channels{};
  std::optional<bool> requires_f0{};
  std::optional<std::string> rvc_version{};
  std::optional<std::string> input_style{};
  std::optional<std::uint64_t> input_count{};
  std::optional<std::uint64_t> output_count{};

  VoiceEntry clone() const { return *this; }
  // "rvc-v2-f16-40k-768-f0-web", or "unclassified" when a fact is missing or of an unknown value.
  std::string model_class() const;
  // Takes the probe's eight model facts.
  void set_model_facts(const core::WorkerModelInfo& info);
  // The front-end form: one compact object, the sixteen keys in file order.
  std::string serialize() const;

  friend bool operator==(const VoiceEntry&, const VoiceEntry&) = default;
};

struct VoiceLibrary {
  std::vector<VoiceEntry> voices;
  std::optional<std::string> active_voice_id;
  std::uint32_t pitch_defaults_version = 0;

  friend bool operator==(const VoiceLibrary&, const VoiceLibrary&) = default;
};

// Guards every load-change-save of voices.json in the process. When both are held,
// MODEL_DOWNLOAD_LOCK is taken first.
extern std::mutex VOICE_LIBRARY_LOCK;

// "voices.json" in the roaming data folder ("./voices.json" when unknown). Creates nothing.
std::filesystem::path voice_library_path(const platform::Paths& paths);
// "voices" in the roaming data folder ("./voices" when unknown). Creates nothing.
std::filesystem::path voices_dir(const platform::Paths& paths);
// The core models' folder of this process (resolve_models_dir): $KIVORVC_MODELS_DIR, the roaming
// data folder's "models", beside the executable, the working folder in development builds, the
// resource folder. Creates nothing.
std::expected<std::filesystem::path, std::string> process_models_dir(const platform::Paths& paths);

// The library, or the empty one (see above); logs what it found.
VoiceLibrary load_voice_library(const std::filesystem::path& path);
// Under VOICE_LIBRARY_LOCK, for callers that only read.
VoiceLibrary load_voice_library_locked(const platform::Paths& paths);
// The library as the file holds it; none when the file is missing or cannot be read whole (where
// load_voice_library would answer the empty library). Sets nothing aside and logs nothing.
std::optional<VoiceLibrary> read_intact_voice_library(const std::filesystem::path& path);

// The entries of a library file that read one by one, in file order: a file that parses as JSON
// gives every element of its "voices" that reads as an entry, whatever else of it does not read.
// None for a file that is missing, not a regular file, over VOICE_LIBRARY_READ_LIMIT or not JSON.
std::vector<VoiceEntry> read_voice_entries_leniently(const std::filesystem::path& path);

// The file's bytes: indented, final line feed.
std::string voice_library_text(const VoiceLibrary& library);
// Failures: the texts of write_config_atomically ("Failed to create config directory: ...",
// "Failed to replace config atomically: ...", "Failed to keep a copy of the unreadable settings
// file: ...").
base::Result<void> save_voice_library(const VoiceLibrary& library, const std::filesystem::path& path);

// The largest voice model file any import takes, bytes (1.5 GiB): well above every real voice
// model, and the bound of what a conversion in the page may produce.
inline constexpr std::uint64_t kVoiceModelFileLimitBytes = 1'610'612'736;

// The largest voice picture that is kept, bytes.
inline constexpr std::uint64_t kVoicePictureLimitBytes = 8 * 1024 * 1024;

// The current UTC time in the library's form ("2026-12-15T12:34:56.789+00:00"); the real clock
// when none is given.
std::string voice_created_at_now(const base::Clock* clock);

// 9 for the community voices that need a raised pitch, 0 for every other id.
std::int32_t community_voice_pitch_default(std::string_view voice_id);

// The once-per-start step that brings the library to CURRENT_PITCH_DEFAULTS_VERSION: entries whose
// pitch is 0 take their community default; saved even when nothing changed; a library already at a
// non-zero revision is left alone and not written. Logs its outcome; returns the save's failure.
base::Result<void> apply_community_pitch_defaults(const platform::Paths& paths);

struct BuiltInVoiceAvatar {
  std::string_view voice_id;
  std::string_view path;  // on the maker's web site: "/ios-app/voices/egirl.webp"
};
// The avatars of the twelve built-in voices.
std::span<const BuiltInVoiceAvatar> built_in_voice_avatars();
// The avatar path of a built-in voice (exact id), none for any other id.
std::optional<std::string_view> built_in_voice_avatar(std::string_view voice_id);

// Binds get_active_rvc_voice (the active voice id, or null).
void register_voice_library_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
