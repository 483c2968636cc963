#pragma once
// The user's soundboard library document, `library.v2.json`, and its reader and writer.
//
//   auto read = read_library_document(paths.library_path);   // none (no file), a document or a text
//   auto bytes = serialize_library_document(document);        // checked, two-space indented JSON
//
// The document holds what the user added to the built-in catalogue or changed about it. Both
// operations run the document check (library_validation.h); a document that fails it is never
// returned and never written. Reading refuses a repeated member name anywhere except among the
// keys of `bundled_overrides` (the later entry wins); unknown members are skipped, so the next
// save drops them. Writing emits every member in its fixed order with no final line break.
//
// Pure apart from the file read; callers hold the library lock (library_loading.h).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/soundboard/soundboard_library/sound_records.h"
#include "kivo-base/error.h"

namespace kivo::app {

// The colour of an override: not overridden (none), cleared (a value holding none) or a colour.
// Both of the first two are stored as null and read back as not overridden.
using ColorOverride = std::optional<std::optional<std::string>>;

struct SoundOverride {
  std::optional<std::string> name{};
  std::optional<std::string> icon{};
  std::optional<std::string> category{};
  std::optional<std::vector<std::string>> tags{};
  ColorOverride color{};

  bool is_empty() const { return !name && !icon && !category && !tags && !color; }
  friend bool operator==(const SoundOverride&, const SoundOverride&) = default;
};

struct BoardRecord {
  std::string id{};
  std::string name{};
  std::uint32_t order = 0;

  friend bool operator==(const BoardRecord&, const BoardRecord&) = default;
};

struct SoundPlacement {
  std::string id{};
  std::string sound_id{};
  std::string board_id{};
  std::uint32_t order = 0;

  friend bool operator==(const SoundPlacement&, const SoundPlacement&) = default;
};

struct SoundboardBinding {
  std::string sound_id{};
  std::string combination{};

  friend bool operator==(const SoundboardBinding&, const SoundboardBinding&) = default;
};

struct TrashedSoundRecord {
  SoundRecord sound{};
  std::vector<SoundPlacement> placements{};
  std::optional<SoundboardBinding> binding{};

  friend bool operator==(const TrashedSoundRecord&, const TrashedSoundRecord&) = default;
};

struct LegacyMigrationWarning {
  std::string sound_id{};
  std::string code{};  // "unsafe_legacy_path" or "duplicate_or_empty_sound_id"

  friend bool operator==(const LegacyMigrationWarning&, const LegacyMigrationWarning&) = default;
};

inline constexpr std::uint32_t kSoundboardSchemaVersion = 2;

struct SoundboardOverlayV2 {
  bool situation_media_migrated = false;
  std::uint32_t schema_version = kSoundboardSchemaVersion;
  bool legacy_migration_completed = false;
  std::vector<SoundRecord> user_sounds{};
  std::vector<SoundRecord> community_sounds{};
  std::vector<SoundRecord> uninstalled_community_sounds{};
  std::map<std::string, SoundOverride> bundled_overrides{};  // byte order of the built-in ids
  std::vector<BoardRecord> user_boards{};
  std::vector<SoundPlacement> placements{};
  std::set<std::string> hidden_bundled_sound_ids{};  // byte order
  std::vector<SoundboardBinding> bindings{};
  std::vector<SoundboardBinding> removed_bindings{};
  std::vector<TrashedSoundRecord> trash{};  // oldest first
  std::vector<LegacyMigrationWarning> migration_warnings{};

  friend bool operator==(const SoundboardOverlayV2&, const SoundboardOverlayV2&) = default;
};

// none: the file does not exist. Errors: the capped read's texts (library_paths.h), "The soundboard
// library metadata is invalid" for bytes that are not a document, or the document check's text.
base::Result<std::optional<SoundboardOverlayV2>> read_library_document(const std::filesystem::path& path);

// The bytes to store. Errors: the document check's text; "Soundboard metadata exceeds the
// supported size" when the text would be longer than the capped read accepts (it could never be
// loaded again); "Failed to serialize soundboard metadata".
base::Result<std::string> serialize_library_document(const SoundboardOverlayV2& document);

// The document form alone, without the check or the size bound; the reader's own message on failure.
base::Result<SoundboardOverlayV2> parse_library_document(std::string_view bytes);
std::string write_library_document(const SoundboardOverlayV2& document);

}  // namespace kivo::app
