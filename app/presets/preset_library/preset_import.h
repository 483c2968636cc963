#pragma once
// Bringing a preset file into the library: a portable v1 preset, a portable graph preset or an old
// voice file, in two steps (a preview that writes nothing, then a commit that reads the file again)
// or, for flat and legacy files, in one.
//
//   auto preview = preview_preset_import(dirs, "/home/a/voice.json", new_dsp_preset_id(), "1.4.0");
//   if (preview && preview->canConfirm)
//     auto entry = commit_preset_import(dirs, path, preview->proposedId, "My voice", preview->sourceHash);
//
// The commit trusts nothing of the preview but the id, the name and the hash the window passes
// back: a file edited in between fails the hash check ("the selected voice file changed after
// preview; ..."), and the library is decided again. Files are read capped one byte above the
// preset limit, so a larger file is refused as the parsers refuse the whole text.
//
// Every failure is one message text; a failed step writes nothing. Blocks on file I/O; any thread
// but the audio thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/commands/command_table.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/presets/preset_library/preset_store.h"
#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::app {

enum class PresetImportFormat : std::uint8_t { portable_v1 = 0, legacy = 1, portable_graph = 2 };
enum class PresetImportAction : std::uint8_t {
  create = 0,
  add_revision = 1,
  already_exists = 2,
  import_as_copy = 3,
  restore_required = 4,
};

// "portable_v1", "legacy", "portable_graph".
std::string_view preset_import_format_text(PresetImportFormat format);
// "create", "add_revision", "already_exists", "import_as_copy", "restore_required".
std::string_view preset_import_action_text(PresetImportAction action);

struct PresetImportPreview {
  std::string sourceFile;
  PresetImportFormat format = PresetImportFormat::portable_v1;
  std::optional<std::string> originalId;
  std::string proposedId;
  std::string sourceHash;
  std::string name;
  std::uint32_t revision = 0;
  std::uint64_t effectCount = 0;
  PresetImportAction action = PresetImportAction::create;
  bool nameConflict = false;
  std::optional<std::string> conflictingName;
  bool canConfirm = false;

  // The reply object, members in the order above.
  std::string to_json() const;
};

// A graph document (compatibility checked), none for a file that is no graph preset (the flat
// readers report its faults), or the message: a JSON object whose schema_version is 2 or more that
// no reader accepts gives "this voice file cannot be imported: <parser's text>".
std::expected<std::optional<dsp::DspPresetDocumentV2>, std::string> parse_graph_import_candidate(
    const std::filesystem::path& path, std::string_view app_version);

struct ImportablePreset {
  dsp::DspPresetDocumentV1 document;
  bool legacy = false;
};

// A v1 document as read, or an old voice file converted under `proposed_id`; graph files refused.
std::expected<ImportablePreset, std::string> parse_importable_preset(const std::filesystem::path& path,
                                                                     std::string_view proposed_id,
                                                                     std::string_view app_version);

std::expected<PresetImportPreview, std::string> preview_preset_import(const DspPresetDirs& dirs,
                                                                      const std::filesystem::path& path,
                                                                      std::string_view proposed_id,
                                                                      std::string_view app_version);

std::expected<DspPresetFileEntry, std::string> commit_preset_import(const DspPresetDirs& dirs,
                                                                    const std::filesystem::path& path,
                                                                    std::string_view proposed_id,
                                                                    std::string_view proposed_name,
                                                                    std::string_view expected_source_hash);

// The one-step import of a flat or legacy file: a v1 file keeps its id, a legacy one gets
// `proposed_id`; stored as a new document.
std::expected<DspPresetFileEntry, std::string> import_dsp_preset_file(const DspPresetDirs& dirs,
                                                                      const std::filesystem::path& path,
                                                                      std::string_view proposed_id);

// Binds import_dsp_preset, preview_import_dsp_preset and confirm_import_dsp_preset.
void register_preset_import_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
