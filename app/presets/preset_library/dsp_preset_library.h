#pragma once
// The effect preset library, read from disk at every use.
//
//   auto dirs = resolve_dsp_preset_dirs(paths);
//   DspPresetLibrary library = collect_dsp_presets(*dirs);   // one entry per id, in list order
//   for (const DspPresetIssue& issue : library.issues) show(issue.fileName, issue.message);
//
// load_dsp_preset_library reads, in this order, the user store (documents of every version), the
// older user folder (legacy voice files), the factory voice files and, while the graph engine is
// on, the factory graph presets (F/graph, or F/graph-v31 in their place while voice updates are
// on), and registers the factory carriers and songs below each factory folder's parent once per
// process. A file that cannot be used becomes a DspPresetIssue; nothing fails the load. Every file
// is read with a cap one byte above the preset limit, so a larger file gets the parsers' "preset
// exceeds the 65536 byte limit" and a FIFO or device fails at once instead of blocking the listing.
//
// collect_dsp_presets then hides the user and legacy presets that tombstones name, keeps one entry
// per document id (user before legacy before factory, then the highest revision; two different
// documents under one id and revision give a "conflicting_document_revision" issue), orders the
// list by source, lower-cased name and id, and marks names used more than once.
//
// Nothing is cached and no lock is taken but the factory assets' own. Any thread, concurrently.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "kivo-dsp/carrier_assets.h"
#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_document_v2.h"
#include "kivo-dsp/song_library.h"

namespace kivo::app {

// The program's version that every preset is checked against.
std::string_view dsp_preset_app_version();

// Read cap of every preset and tombstone file: one byte over the preset limit, so that a larger file
// is refused by the parsers' own size check.
inline constexpr std::uint64_t kPresetFileReadCap = dsp::MAX_PRESET_BYTES + 1;

enum class DspPresetSource : std::uint8_t { factory = 0, user = 1, legacy_user = 2 };
// "factory", "user", "legacy_user".
std::string_view dsp_preset_source_text(DspPresetSource source);

enum class DspPresetGraphVersion : std::uint8_t { overlay, only };

struct DspPresetEntry {
  std::string id;
  std::uint32_t revision = 0;
  std::string name;
  std::string icon;
  std::string description;
  std::string category;
  std::vector<std::string> tags;
  std::string cpuTier;
  std::optional<std::string> communityPublicId;
  std::optional<std::uint32_t> communityRevision;
  std::optional<std::string> communityCreatorHandle;
  std::optional<std::string> forkedFrom;
  DspPresetSource source = DspPresetSource::user;
  std::uint32_t schemaVersion = 1;
  bool isFactory = false;
  bool isLegacy = false;
  bool nameConflict = false;
  std::string fileName;
  std::optional<DspPresetGraphVersion> graphVersion;
  dsp::DspPresetDocumentV1 document;  // the v1 face for a graph-only entry
  std::filesystem::path path;
  std::optional<dsp::DspPresetDocumentV2> graph;  // present exactly with graphVersion
};

struct DspPresetIssue {
  std::string fileName;
  std::string code;
  std::string message;
  DspPresetSource source = DspPresetSource::user;

  friend bool operator==(const DspPresetIssue&, const DspPresetIssue&) = default;
};

struct DspPresetLibrary {
  std::vector<DspPresetEntry> presets;
  std::vector<DspPresetIssue> issues;
};

// The last component of `path` when it exists and is valid UTF-8, else "unknown.json".
std::string preset_file_name(const std::filesystem::path& path);

// The entries of `folder` whose name ends in ".json" (case-sensitive) after a first character,
// folders included, sorted by path (bytes); a folder that cannot be listed gives none.
std::vector<std::filesystem::path> list_json_files_sorted(const std::filesystem::path& folder);

// The source key of a voice file: "factory", "user" or "legacy-user", "/" and the lower-cased file
// name; a factory file whose name is one of the current factory voice files uses its former name.
std::string classify_legacy_voice_file(DspPresetSource source, const std::filesystem::path& path);

// The factory carriers and songs below asset roots, registered once per root and process. Tests
// build their own with their own registry and song library.
class FactoryAssets {
 public:
  // A null registry stands for the process-wide one.
  FactoryAssets(dsp::GuardedCarrierRegistry* carriers, dsp::SongLibrary& songs) : carriers_(carriers), songs_(songs) {}
  // Registers P/assets/carriers and P/assets/songs unless P was handled before (also after a
  // failure). Problems are logged ("voice carriers unavailable: ...", "bundled songs unavailable:
  // ..."), never returned. Concurrent callers of one root wait and then skip it.
  void register_root(const std::filesystem::path& root);

 private:
  dsp::GuardedCarrierRegistry* carriers_;
  dsp::SongLibrary& songs_;
  std::mutex processed_lock_;
  std::vector<std::filesystem::path> processed_;  // P/assets/carriers of every handled root
};

// Registers into the process-wide carrier registry and song library.
FactoryAssets& process_factory_assets();

// At start, before any use of the store: removes the temporaries (".<name>.<uuid>.tmp") that
// writes killed before their publishing rename left in the user preset folder and the tombstones
// folder. Reads no preset and resolves no other folder. The number removed.
std::size_t remove_user_preset_temporaries(const platform::Paths& paths);

// The raw library: every usable file of every folder (several entries of one id possible) and the
// issues, in load order.
DspPresetLibrary load_dsp_preset_library(const DspPresetDirs& dirs, FactoryAssets& assets = process_factory_assets());

// One deleted preset: the file <documentId>.json in the tombstone folder.
struct DspPresetTombstoneV1 {
  std::uint32_t schemaVersion = 1;
  std::string documentId;
  std::string name;
  DspPresetSource source = DspPresetSource::user;
  std::uint32_t revision = 0;
  std::int64_t deletedAtUnix = 0;
};

// Reads a tombstone file's bytes: a JSON object (unknown keys ignored) or the six values in order.
// The error is the reader's text with its line and column.
std::expected<DspPresetTombstoneV1, std::string> parse_dsp_preset_tombstone(std::string_view bytes);
// Checks a read tombstone against the file it came from; the first broken rule's message.
std::expected<void, std::string> load_dsp_preset_tombstone(const DspPresetTombstoneV1& tombstone,
                                                           const std::filesystem::path& path);
// The valid tombstones of the folder in file order; one "invalid_preset_tombstone" issue per other file.
std::vector<DspPresetTombstoneV1> load_dsp_preset_tombstones(const std::filesystem::path& folder,
                                                             std::vector<DspPresetIssue>& issues);

// Orders `presets`, keeps one entry per id and marks name conflicts; appends the conflict issues.
// The merge of collect_dsp_presets without tombstones, for the preset store's restore.
void sort_and_dedup_presets(std::vector<DspPresetEntry>& presets, std::vector<DspPresetIssue>& issues);

// The merged list every command sees.
DspPresetLibrary collect_dsp_presets(const DspPresetDirs& dirs, FactoryAssets& assets = process_factory_assets());
// The entry of the merged list with exactly this id.
std::optional<DspPresetEntry> find_dsp_preset(const DspPresetDirs& dirs, std::string_view id,
                                              FactoryAssets& assets = process_factory_assets());

}  // namespace kivo::app
