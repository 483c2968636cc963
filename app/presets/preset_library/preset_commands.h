#pragma once
// The preset library as the window's commands see it: listings, lookups by name, renames,
// duplicates, exports, deleted presets and the migration of older voice files.
//
//   auto dirs = resolve_dsp_preset_dirs(paths);
//   auto found = find_preset_with_legacy_alias(*dirs, "  ROBOT DISCO ");   // the factory "Disco Robot"
//   auto entry = rename_dsp_preset(*dirs, found->id, "Mine");             // writes "<id>.r2.json"
//
// Nothing is cached: every call reads the library from disk again (collect_dsp_presets). No lock is
// taken; the store's writer never replaces a file, so two writers of one revision cannot both win.
// Blocks on file I/O: the commands run on the window's thread, never on the audio thread.
//
// Names are compared after trimming white space and full Unicode lower-casing, nothing else.
// Every failure is one message text; nothing is written when a check fails.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_store.h"
#include "kivo-base/clock.h"
#include "kivo-base/json_text_writer.h"
#include "platform/paths.h"
#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::app {

// ---- listing and lookup

// The library of the folders `paths` resolves to, or the folder service's message.
std::expected<DspPresetLibrary, std::string> list_dsp_preset_summaries(const platform::Paths& paths);

// The reply members, in reply order. Absent community fields are null; graphVersion is left out
// for a preset without graph document.
void write_dsp_preset_summary(base::json::TextWriter& out, const DspPresetEntry& entry);
void write_dsp_preset_issue(base::json::TextWriter& out, const DspPresetIssue& issue);
void write_dsp_preset_tombstone_summary(base::json::TextWriter& out, const DspPresetTombstoneV1& tombstone);
// {"presets":[…],"issues":[…]}
std::string dsp_preset_list_text(const DspPresetLibrary& library);
// The voice list: id, name, icon, description, category, tags, cpuTier, source, isFactory,
// isLegacy, nameConflict of each preset.
std::string voice_list_text(const std::vector<DspPresetEntry>& presets);
// The voice list of the library (empty when it cannot be listed), with one warning line per
// skipped file or for the failed listing.
std::string list_voices_text(const platform::Paths& paths);

// The first preset of the library, in its order, whose name matches `name`.
std::optional<DspPresetEntry> find_preset_by_name(const DspPresetDirs& dirs, std::string_view name);

// The current factory voice name a former one stands for; `name` is trimmed and lower-cased first.
std::optional<std::string_view> current_factory_voice_name(std::string_view former_name);

// The preset with exactly this document id; else the first with this name; else, for a former
// factory voice name, the factory preset of the current name (not a user or legacy preset that
// carries it: that one comes first in the library's order, and the lookup gives none).
std::optional<DspPresetEntry> find_preset_with_legacy_alias(const DspPresetDirs& dirs, std::string_view name);

// The document id find_preset_with_legacy_alias finds: "DSP preset not found: <name>" when none.
std::expected<std::string, std::string> resolve_dsp_preset(const DspPresetDirs& dirs, std::string_view name);

// ---- editing

// Store `document` as the next revision of the user or legacy preset `id` (rename, lab saves).
std::expected<DspPresetFileEntry, std::string> save_v1_preset_revision(const DspPresetDirs& dirs, std::string_view id,
                                                                       dsp::DspPresetDocumentV1 document);
std::expected<DspPresetFileEntry, std::string> save_user_preset_revision(const DspPresetDirs& dirs, std::string_view id,
                                                                         dsp::DspPresetDocumentV2 document);
// Store `document` as a new document under the id and revision it carries.
std::expected<DspPresetFileEntry, std::string> store_new_user_preset(const DspPresetDirs& dirs,
                                                                     dsp::DspPresetDocumentV1 document);
std::expected<DspPresetFileEntry, std::string> save_preset_as_new_document(const DspPresetDirs& dirs,
                                                                           dsp::DspPresetDocumentV2 document);

// "dsp-" and the 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_dsp_preset_id();

// The next revision of preset `id` under the trimmed `new_name`; factory presets are refused.
std::expected<DspPresetFileEntry, std::string> rename_dsp_preset(const DspPresetDirs& dirs, std::string_view id,
                                                                 std::string_view new_name);
// A new document `new_id` at revision 1, copied from preset `id` (its graph document when it has
// one), named the trimmed `new_name`, with forked_from naming `id`.
std::expected<DspPresetFileEntry, std::string> duplicate_dsp_preset(const DspPresetDirs& dirs, std::string_view id,
                                                                    std::string_view new_name,
                                                                    std::string_view new_id);
// Writes preset `id` to `file` (extension json in any case, checked before the library is read),
// never creating folders or replacing a file.
std::expected<DspPresetFileEntry, std::string> export_dsp_preset(const DspPresetDirs& dirs, std::string_view id,
                                                                 const std::filesystem::path& file);

// ---- deleted presets

// Writes the deletion record of the user or legacy preset `id`, deleted at `now`, reads it back and
// checks it; a record that fails a check is removed again, so a failed delete never hides a preset.
std::expected<DspPresetTombstoneV1, std::string> delete_dsp_preset(const DspPresetDirs& dirs, std::string_view id,
                                                                   base::Clock::WallTime now);
// The valid records, newest first; equal times by lower-cased name, ascending.
std::vector<DspPresetTombstoneV1> list_deleted_dsp_presets(const DspPresetDirs& dirs);
void sort_deleted_dsp_presets(std::vector<DspPresetTombstoneV1>& tombstones);
// Removes the record of `id` when the preset's file is still there; else the record stays.
std::expected<DspPresetFileEntry, std::string> restore_dsp_preset(const DspPresetDirs& dirs, std::string_view id);

// ---- migration of older voice files

enum class MigrationAction : std::uint8_t { copy, already_migrated, conflict, reject, write_failed };

struct MigrationItem {
  std::string sourceFile;
  std::optional<std::string> targetFile;
  std::optional<std::string> documentId;
  std::optional<std::string> name;
  MigrationAction action = MigrationAction::copy;
  std::optional<std::string> reason;
};

// What the migration does with each voice file of the older folders, in folder and path order.
// A dry run writes nothing; a real run writes each `copy` (reported as "copied" or "write_failed").
std::vector<MigrationItem> plan_legacy_preset_migration(const DspPresetDirs& dirs, bool write);
std::vector<MigrationItem> migrate_legacy_preset_files(const DspPresetDirs& dirs);
// The replies of the preview and the real run: items, then the counts of each action.
std::string migration_preview_text(const std::vector<MigrationItem>& items);
std::string migration_result_text(const std::vector<MigrationItem>& items);

// Binds list_dsp_presets, list_voices, get_dsp_preset, resolve_dsp_preset_id, export_dsp_preset,
// rename_dsp_preset, duplicate_dsp_preset, delete_dsp_preset, list_deleted_dsp_presets,
// restore_dsp_preset, preview_dsp_preset_migration and execute_dsp_preset_migration.
void register_presets_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
