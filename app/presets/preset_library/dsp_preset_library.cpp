/*
 * Builds the list of effect presets from the user store, the legacy voice folders and the factory
 * folder. collect_dsp_presets drives it: load everything, drop what tombstones hide, then remove
 * duplicates and sort. Files of every kind end up as a DspPresetEntry with a v1 document, and
 * graph presets carry their graph beside it. A file that cannot be used becomes an issue in the
 * library and does not stop the load. The list is rebuilt on each call; what persists is the
 * FactoryAssets record of asset roots already registered, guarded by its own lock.
 */
#include "app/presets/preset_library/dsp_preset_library.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/base/logging/startup_state.h"
#include "app/presets/preset_library/preset_compatibility.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/temporaries.h"
#include "kivo-base/unicode.h"
#include "kivo-dsp/legacy_voice_preset.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_parse.h"

namespace kivo::base::json {

// dsp_preset_source_text indexes this array with the enumerator's numeric value, so the names must
// stay in the order of the enum.
template <>
struct EnumTraits<app::DspPresetSource> {
  static constexpr std::array<std::string_view, 3> kNames{"factory", "user", "legacy_user"};
};

template <>
struct RecordTraits<app::DspPresetTombstoneV1> {
  using R = app::DspPresetTombstoneV1;
  static constexpr std::string_view kName = "DspPresetTombstoneV1";
  static constexpr RecordOptions kOptions{UnknownFields::kIgnore, true};
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("schemaVersion", &R::schemaVersion), field("documentId", &R::documentId),
                                     field("name", &R::name),           field("source", &R::source),
                                     field("revision", &R::revision),   field("deletedAtUnix", &R::deletedAtUnix)};
    return table;
  }
};

}  // namespace kivo::base::json

namespace kivo::app {
namespace fs = std::filesystem;
namespace {

// Issue codes, one per kind of input. A user store file that cannot be read or parsed gets
// kInvalidV1 whatever it was meant to be, since its kind is known only after parsing.
constexpr std::string_view kInvalidV1 = "invalid_v1_preset";
constexpr std::string_view kInvalidGraph = "invalid_graph_preset";
constexpr std::string_view kInvalidLegacy = "invalid_legacy_preset";
constexpr std::string_view kInvalidTombstone = "invalid_preset_tombstone";
constexpr std::string_view kConflictingRevision = "conflicting_document_revision";

// The factory voice files that carry new names in this release, with the names their ids were
// derived from.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kFormerFactoryFileNames{{
    {"banana.json", "banana_buddy.json"},
    {"symbiote.json", "goo_beast.json"},
    {"dark_lord.json", "shadow_lord.json"},
    {"tin_tyrant.json", "metal_tyrant.json"},
    {"evil_clown.json", "scary_clown.json"},
    {"masked_brute.json", "masked_villain.json"},
    {"disco_robot.json", "robot_disco.json"},
    {"dark_commander.json", "dark_general.json"},
    {"bounty_hunter.json", "armored_hunter.json"},
    {"cartoon_mouse.json", "squeaky_mouse.json"},
    {"space_trooper.json", "star_trooper.json"},
}};

// The whole file under the preset cap; "preset exceeds the 65536 byte limit" for a larger one, as
// the parsers would say for the whole text.
std::expected<std::string, std::string> read_preset_file(const fs::path& path) {
  auto bytes = base::read_file_capped(path, kPresetFileReadCap);
  if (bytes) return std::move(*bytes);
  // An oversized file gets the parsers' wording; other read errors keep their own text.
  if (std::holds_alternative<base::CappedReadError::TooLarge>(bytes.error().kind)) {
    return std::unexpected(fmt::format("preset exceeds the {} byte limit", dsp::MAX_PRESET_BYTES));
  }
  return std::unexpected(bytes.error().text());
}

bool is_regular_file_followed(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error));
}

// From 3 to 128 ASCII letters, digits, '-', '.' or '_'. "ab" is too short and "a/b" has a refused
// character. As no slash can pass, an id followed by ".json" stays a single file name, which the
// tombstone check relies on.
bool is_document_id(std::string_view id) {
  return id.size() >= 3 && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
         });
}

// Folds A to Z only; other bytes, including those of non-ASCII letters, must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// " at line L column C" of the end of the text: where a record reader's fault is placed.
std::string end_of_text_position(std::string_view text) {
  const std::size_t last_break = text.rfind('\n');
  const auto line = static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1;
  const std::size_t column = last_break == std::string_view::npos ? text.size() : text.size() - last_break - 1;
  return fmt::format(" at line {} column {}", line, column);
}

// Fills the listing fields from the document and keeps the document itself. The community fields
// stay unset when it has no public provenance.
DspPresetEntry entry_from_v1(const fs::path& path, DspPresetSource source, dsp::DspPresetDocumentV1 document,
                             bool is_legacy) {
  DspPresetEntry entry;
  entry.id = document.document_id;
  entry.revision = document.revision;
  entry.name = document.metadata.name;
  entry.icon = document.metadata.icon;
  entry.description = document.metadata.description;
  entry.category = document.metadata.category;
  entry.tags = document.metadata.tags;
  entry.cpuTier = document.metadata.cpu_tier;
  if (document.public_provenance) {
    entry.communityPublicId = document.public_provenance->community_preset_id;
    entry.communityRevision = document.public_provenance->community_revision;
    entry.communityCreatorHandle = document.public_provenance->creator_handle;
    entry.forkedFrom = document.public_provenance->forked_from;
  }
  entry.source = source;
  entry.schemaVersion = document.schema_version;
  entry.isFactory = source == DspPresetSource::factory;
  entry.isLegacy = is_legacy;
  entry.fileName = preset_file_name(path);
  // The move must follow the copies above, which read from the same document.
  entry.document = std::move(document);
  entry.path = path;
  return entry;
}

// The v1 face of a graph preset: its identity, metadata and provenance over a single neutral gain.
std::expected<DspPresetEntry, std::string> entry_from_graph(const fs::path& path, DspPresetSource source,
                                                            dsp::DspPresetDocumentV2 graph) {
  // Checked before the id is written into the v1 text, so a bad one is reported as a graph fault.
  if (!is_document_id(graph.document_id)) return std::unexpected(std::string("invalid graph preset document_id"));
  // The face is written as JSON text and read back by the v1 reader, so the graph's metadata,
  // version text and provenance have to satisfy the same reader as a real v1 file.
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("schema");
  out.string(dsp::kPresetSchema);
  out.key("schema_version");
  out.unsigned_integer(1);
  out.key("document_id");
  out.string(graph.document_id);
  out.key("revision");
  out.unsigned_integer(graph.revision);
  out.key("metadata");
  graph.metadata.serialize(out);
  out.key("compatibility");
  out.begin_object();
  out.key("minimum_app_version");
  out.string(graph.compatibility.minimum_app_version);
  out.key("required_effects");
  // Names the one effect that the chain below contains, so the two must be changed together.
  out.begin_array();
  out.string("gain");
  out.end_array();
  out.key("required_capabilities");
  out.begin_array();
  out.end_array();
  out.end_object();
  out.key("chain");
  out.begin_array();
  out.begin_object();
  out.key("effect_instance_id");
  out.string("graph-only-stand-in");
  out.key("type");
  out.string("gain");
  out.key("enabled");
  out.boolean(true);
  out.key("params");
  out.begin_object();
  out.key("gain_db");
  out.f64(0.0);
  out.end_object();
  out.end_object();
  out.end_array();
  if (graph.public_provenance) {
    out.key("public_provenance");
    graph.public_provenance->serialize(out);
  }
  out.end_object();
  // A refusal by the v1 reader becomes the fault of the graph file, and the preset is left out of
  // the list.
  auto face = dsp::DspPresetDocumentV1::deserialize(out.text());
  if (!face) return std::unexpected(std::move(face.error().message));
  DspPresetEntry entry = entry_from_v1(path, source, std::move(*face), false);
  // The face declares version 1, so the entry's version is set again from the graph. This has to
  // come before the graph is moved from below.
  entry.schemaVersion = graph.schema_version;
  entry.graphVersion = DspPresetGraphVersion::only;
  entry.graph = std::move(graph);
  return entry;
}

// Records the display name of the file, not its full path.
void add_issue(std::vector<DspPresetIssue>& issues, const fs::path& path, std::string_view code, std::string message,
               DspPresetSource source) {
  issues.push_back(DspPresetIssue{preset_file_name(path), std::string(code), std::move(message), source});
}

// Reads both document kinds from one folder. Each failure is recorded against its file and the
// loop goes on, so one damaged preset does not hide the others.
void load_user_store(const DspPresetDirs& dirs, DspPresetLibrary& library) {
  (void)base::remove_stale_temporaries_in(dirs.user_dir);
  for (const fs::path& path : list_json_files_sorted(dirs.user_dir)) {
    auto bytes = read_preset_file(path);
    if (!bytes) {
      add_issue(library.issues, path, kInvalidV1, std::move(bytes.error()), DspPresetSource::user);
      continue;
    }
    auto parsed = dsp::parse_any_dsp_preset(*bytes);
    if (!parsed) {
      add_issue(library.issues, path, kInvalidV1, std::move(parsed.error().message), DspPresetSource::user);
      continue;
    }
    if (auto* v1 = std::get_if<dsp::DspPresetDocumentV1>(&*parsed)) {
      library.presets.push_back(entry_from_v1(path, DspPresetSource::user, std::move(*v1), false));
      continue;
    }
    // With the graph engine off, a graph file is passed over without an issue: it is valid, just
    // not usable at present.
    if (!dirs.graph_engine_enabled) continue;
    auto& graph = std::get<dsp::DspPresetDocumentV2>(*parsed);
    // A graph that needs a different app version is reported and not listed. The check reads the
    // graph and so stands before it is moved into the entry.
    if (auto compatible = check_preset_app_compatibility(graph.compatibility, dsp_preset_app_version()); !compatible) {
      add_issue(library.issues, path, kInvalidGraph, std::move(compatible.error()), DspPresetSource::user);
      continue;
    }
    auto entry = entry_from_graph(path, DspPresetSource::user, std::move(graph));
    if (!entry) {
      add_issue(library.issues, path, kInvalidGraph, std::move(entry.error()), DspPresetSource::user);
      continue;
    }
    library.presets.push_back(std::move(*entry));
  }
}

// Converts older voice files to v1 documents, for the legacy and the factory folder alike. Both
// kinds are marked as legacy in the entry; the source tells them apart.
void load_voice_files(const fs::path& folder, DspPresetSource source, DspPresetLibrary& library) {
  for (const fs::path& path : list_json_files_sorted(folder)) {
    auto bytes = read_preset_file(path);
    if (!bytes) {
      add_issue(library.issues, path, kInvalidLegacy, std::move(bytes.error()), source);
      continue;
    }
    auto legacy = dsp::LegacyVoicePreset::deserialize(*bytes);
    if (!legacy) {
      add_issue(library.issues, path, kInvalidLegacy, std::move(legacy.error().message), source);
      continue;
    }
    auto document = dsp::legacy_preset_to_v1(*legacy, classify_legacy_voice_file(source, path));
    if (!document) {
      add_issue(library.issues, path, kInvalidLegacy, std::move(document.error().message), source);
      continue;
    }
    library.presets.push_back(entry_from_v1(path, source, std::move(*document), true));
  }
}

// Needs the factory voice files to be in the library already, because a graph with a matching
// voice file is attached to that entry and does not get one of its own.
void load_factory_graphs(const DspPresetDirs& dirs, const fs::path& factory, DspPresetLibrary& library) {
  const fs::path updates = factory / "graph-v31";
  for (const fs::path& path : list_json_files_sorted(factory / "graph")) {
    const std::string file_name = preset_file_name(path);
    fs::path read_from = path;
    // An update replaces a graph of the same file name and is never listed by itself: a file found
    // only in "graph-v31" is not loaded. If the chosen update fails to parse, an issue is added
    // and the older graph is not tried.
    if (dirs.voice_updates_enabled && path.has_filename() && is_regular_file_followed(updates / path.filename())) {
      read_from = updates / path.filename();
    }
    auto bytes = read_preset_file(read_from);
    if (!bytes) {
      add_issue(library.issues, path, kInvalidGraph, std::move(bytes.error()), DspPresetSource::factory);
      continue;
    }
    auto graph = dsp::parse_graph_preset_document(*bytes);
    if (!graph) {
      add_issue(library.issues, path, kInvalidGraph, std::move(graph.error().message), DspPresetSource::factory);
      continue;
    }
    if (auto compatible = check_preset_app_compatibility(graph->compatibility, dsp_preset_app_version()); !compatible) {
      add_issue(library.issues, path, kInvalidGraph, std::move(compatible.error()), DspPresetSource::factory);
      continue;
    }
    // The parent folder test limits matches to voice files directly in this factory folder.
    // Entries added by this loop have the "graph" folder as parent, so one graph cannot pair with
    // another.
    const auto paired = std::ranges::find_if(library.presets, [&](const DspPresetEntry& entry) {
      return entry.source == DspPresetSource::factory && entry.path.parent_path() == factory &&
             equal_ignoring_ascii_case(entry.fileName, file_name);
    });
    if (paired != library.presets.end()) {
      // The entry keeps the id, name and v1 document of the voice file; the graph's own id and
      // metadata are not copied to it.
      paired->graph = std::move(*graph);
      paired->graphVersion = DspPresetGraphVersion::overlay;
      continue;
    }
    auto entry = entry_from_graph(path, DspPresetSource::factory, std::move(*graph));
    if (!entry) {
      add_issue(library.issues, path, kInvalidGraph, std::move(entry.error()), DspPresetSource::factory);
      continue;
    }
    library.presets.push_back(std::move(*entry));
  }
}

// Lower ranks win: a user preset stands before a legacy one, and that before a factory one. Both
// sorts and the duplicate rule use this order, so a change here affects which copy survives as
// well as the display.
int source_rank(DspPresetSource source) {
  switch (source) {
    case DspPresetSource::user:
      return 0;
    case DspPresetSource::legacy_user:
      return 1;
    case DspPresetSource::factory:
      return 2;
  }
  return 2;
}

// The hash is taken over the entry's v1 document; none when it cannot be computed.
std::optional<std::string> content_hash_of(const DspPresetEntry& entry) {
  auto hash = dsp::preset_content_hash_v1(entry.document);
  if (!hash) return std::nullopt;
  return std::move(*hash);
}

// Names that differ in case or outer white space share a key: " Robot " and "robot" both give
// "robot".
std::string name_key(std::string_view name) {
  return base::unicode::to_lower_full(base::unicode::trim_white_space(name));
}

}  // namespace

std::string_view dsp_preset_app_version() { return app_version(); }

std::string_view dsp_preset_source_text(DspPresetSource source) {
  return base::json::EnumTraits<DspPresetSource>::kNames[static_cast<std::size_t>(source)];
}

// The name shown to users and compared elsewhere, not a path to open. A path without a usable
// name, or with one that is not UTF-8, gives "unknown.json".
std::string preset_file_name(const fs::path& path) {
  if (!path.has_filename()) return "unknown.json";
  std::string name = path.filename().string();
  if (name == ".." || name == "." || !base::is_valid_utf8(name)) return "unknown.json";
  return name;
}

std::vector<fs::path> list_json_files_sorted(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  // A folder that is missing or cannot be opened yields an empty list, not an error, so a fresh
  // install simply has no user presets.
  if (error) return paths;
  // Incrementing with an error code keeps a failing directory read from throwing; the paths found
  // up to then are returned.
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path& path = it->path();
    if (!path.has_filename()) continue;
    // Only the extension must be UTF-8: a stem that is not is listed, as "unknown.json".
    const std::string name = path.filename().string();
    if (name == "..") continue;
    const std::size_t dot = name.rfind('.');
    // The extension is compared exactly and needs something before its dot: "a.b.json" is listed,
    // while "a.JSON" and ".json" are not. File type is not checked here, so a folder named
    // "x.json" is listed as well.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    paths.push_back(path);
  }
  // Directory order is unspecified, so sorting makes the load order, and with it the order of
  // issues, repeatable.
  std::stable_sort(paths.begin(), paths.end());
  return paths;
}

// Builds the "origin/name" text that goes into the v1 conversion. A factory "Banana.json" is
// lower-cased, mapped to its former name and gives "factory/banana_buddy.json". The same file in
// the legacy user folder gives "legacy-user/banana.json", since former names apply to factory
// files only.
std::string classify_legacy_voice_file(DspPresetSource source, const fs::path& path) {
  // The file name is lower-cased as the listing shows it; "unknown.json" stands for a name that is
  // missing or not UTF-8.
  std::string name = base::unicode::to_lower_full(preset_file_name(path));
  std::string_view origin = "user";
  if (source == DspPresetSource::factory) {
    origin = "factory";
    for (const auto& [current, former] : kFormerFactoryFileNames) {
      if (name == current) {
        name = std::string(former);
        break;
      }
    }
  } else if (source == DspPresetSource::legacy_user) {
    origin = "legacy-user";
  }
  return fmt::format("{}/{}", origin, name);
}

void FactoryAssets::register_root(const fs::path& root) {
  const fs::path carriers = root / "assets" / "carriers";
  // Held through the whole registration, so a second thread with the same root waits until its
  // carriers and songs are in place, and then returns at the check below.
  const std::scoped_lock lock(processed_lock_);
  if (std::ranges::find(processed_, carriers) != processed_.end()) return;
  // Logs "registered <n> voice carriers from <folder>" or "voice carriers unavailable: <error>";
  // a missing manifest is silent.
  if (carriers_ != nullptr) {
    (void)dsp::register_carrier_manifest(*carriers_, root);
  } else {
    (void)dsp::register_carrier_manifest(root);
  }

  const fs::path songs = root / "assets" / "songs";
  // A missing song manifest is passed over quietly; a manifest that fails to load is logged as a
  // warning.
  if (is_regular_file_followed(songs / "manifest.json")) {
    const auto log = base::logger("app.presets");
    auto registered = dsp::load_bundled_songs(songs_, root / "assets");
    if (registered) {
      log->info("registered {} songs from {}", *registered, songs.string());
    } else {
      log->warn("bundled songs unavailable: {}", registered.error());
    }
  }
  // Reached even when carriers or songs failed to load, so a root is tried once and later library
  // loads do not repeat the work or its log lines.
  processed_.push_back(carriers);
}

FactoryAssets& process_factory_assets() {
  static FactoryAssets assets{nullptr, dsp::SongLibrary::instance()};
  return assets;
}

// Returns how many files were removed from both folders, or 0 when there is no app data folder.
std::size_t remove_user_preset_temporaries(const platform::Paths& paths) {
  const auto app_data = paths.roaming_data_dir();
  if (!app_data) return 0;
  // The folders of resolve_dsp_preset_dirs, named here so that the start runs no song loading.
  const fs::path presets = *app_data / "dsp-presets";
  return base::remove_stale_temporaries_in(presets / "v1") + base::remove_stale_temporaries_in(presets / "tombstones");
}

// Voice files of the factory folders must be loaded before their graphs, which look for entries to
// pair with. The result may still hold duplicates and deleted presets; collect_dsp_presets deals
// with those.
DspPresetLibrary load_dsp_preset_library(const DspPresetDirs& dirs, FactoryAssets& assets) {
  DspPresetLibrary library;
  load_user_store(dirs, library);
  for (const fs::path& folder : dirs.legacy_dirs) load_voice_files(folder, DspPresetSource::legacy_user, library);
  for (const fs::path& folder : dirs.factory_dirs) load_voice_files(folder, DspPresetSource::factory, library);
  if (dirs.graph_engine_enabled) {
    for (const fs::path& folder : dirs.factory_dirs) {
      // The assets lie beside the presets folder, so its parent is the root: for "share/presets"
      // the carriers are looked for in "share/assets/carriers". With the graph engine off, neither
      // assets nor graphs are touched.
      if (folder.has_parent_path()) assets.register_root(folder.parent_path());
      load_factory_graphs(dirs, folder, library);
    }
  }
  return library;
}

// Repeated keys are refused, so a tombstone cannot name two documents. A syntax fault carries the
// parser's own text; a record fault gets the position of the end of the text added.
std::expected<DspPresetTombstoneV1, std::string> parse_dsp_preset_tombstone(std::string_view bytes) {
  auto value = base::json::parse(bytes, base::json::ReadOptions(base::json::DuplicateKeys::kRefuse));
  if (!value) return std::unexpected(value.error().text());
  auto tombstone = base::json::read_record<DspPresetTombstoneV1>(*value);
  if (!tombstone) return std::unexpected(tombstone.error() + end_of_text_position(bytes));
  return std::move(*tombstone);
}

// Checks a tombstone that has already been read; nothing is loaded here. The first failed rule
// gives the message.
std::expected<void, std::string> load_dsp_preset_tombstone(const DspPresetTombstoneV1& tombstone, const fs::path& path) {
  if (tombstone.schemaVersion != 1) {
    return std::unexpected(fmt::format("unsupported tombstone schema version {}", tombstone.schemaVersion));
  }
  if (!is_document_id(tombstone.documentId)) return std::unexpected(std::string("tombstone contains an unsafe document ID"));
  // The id "my-voice" must come from "my-voice.json", so a renamed or copied tombstone cannot hide
  // a preset.
  if (preset_file_name(path) != tombstone.documentId + ".json") {
    return std::unexpected(std::string("tombstone filename does not match its document ID"));
  }
  // The limit of 120 counts Unicode scalar values of the whole name, outer white space included,
  // while a name of white space alone is refused.
  if (base::unicode::trim_white_space(tombstone.name).empty() || base::unicode::scalar_count(tombstone.name) > 120) {
    return std::unexpected(std::string("tombstone contains an invalid preset name"));
  }
  if (tombstone.source == DspPresetSource::factory) return std::unexpected(std::string("factory presets cannot be tombstoned"));
  return {};
}

// Returns the valid tombstones and adds an issue for each of the others. An invalid one hides
// nothing. Its issue is filed under the user source, as the tombstone's own source field may be
// unreadable.
std::vector<DspPresetTombstoneV1> load_dsp_preset_tombstones(const fs::path& folder, std::vector<DspPresetIssue>& issues) {
  std::vector<DspPresetTombstoneV1> tombstones;
  for (const fs::path& path : list_json_files_sorted(folder)) {
    auto bytes = read_preset_file(path);
    if (!bytes) {
      add_issue(issues, path, kInvalidTombstone, std::move(bytes.error()), DspPresetSource::user);
      continue;
    }
    auto tombstone = parse_dsp_preset_tombstone(*bytes);
    if (!tombstone) {
      add_issue(issues, path, kInvalidTombstone, std::move(tombstone.error()), DspPresetSource::user);
      continue;
    }
    if (auto valid = load_dsp_preset_tombstone(*tombstone, path); !valid) {
      add_issue(issues, path, kInvalidTombstone, std::move(valid.error()), DspPresetSource::user);
      continue;
    }
    tombstones.push_back(std::move(*tombstone));
  }
  return tombstones;
}

// Works in four steps: order the entries so that the preferred copy of an id comes first, keep
// that copy, order the kept ones for display, then mark shared names.
void sort_and_dedup_presets(std::vector<DspPresetEntry>& presets, std::vector<DspPresetIssue>& issues) {
  std::stable_sort(presets.begin(), presets.end(), [](const DspPresetEntry& a, const DspPresetEntry& b) {
    if (source_rank(a.source) != source_rank(b.source)) return source_rank(a.source) < source_rank(b.source);
    if (a.id != b.id) return a.id < b.id;
    // Newer revisions come first, so with revisions 3 and 5 of one id in one source, 5 is kept.
    // The file name settles ties, so the choice between equal revisions does not depend on load
    // order.
    if (a.revision != b.revision) return a.revision > b.revision;
    return a.fileName < b.fileName;
  });
  std::vector<DspPresetEntry> kept;
  kept.reserve(presets.size());
  // After the pre-order, the entries of one id are adjacent within a source; the kept entry of an
  // id is found by a search over what is kept so far.
  for (DspPresetEntry& entry : presets) {
    const auto first = std::ranges::find_if(kept, [&](const DspPresetEntry& k) { return k.id == entry.id; });
    if (first == kept.end()) {
      kept.push_back(std::move(entry));
      continue;
    }
    // A copy from a lower-ranked source or with an older revision is dropped silently, as being
    // overridden is normal. What passes this test has the same source and the same revision as the
    // kept one.
    if (source_rank(first->source) < source_rank(entry.source) ||
        (first->source == entry.source && entry.revision < first->revision)) {
      continue;
    }
    const auto kept_hash = content_hash_of(*first);
    const auto later_hash = content_hash_of(entry);
    // Equal content under the same id and revision is a plain duplicate and needs no report.
    // Otherwise the later copy is dropped too, but with an issue, because one revision number
    // should not stand for two contents.
    if (kept_hash == later_hash) continue;
    add_issue(issues, entry.path, kConflictingRevision,
              fmt::format("preset ID '{}' has conflicting revision {}", entry.id, entry.revision), entry.source);
  }
  struct Keyed {
    std::string lower_name;
    std::size_t index;
  };
  std::vector<Keyed> keys;
  keys.reserve(kept.size());
  // Names are lower-cased once per entry instead of at each comparison, and the sort moves small
  // keys while the entries stay where the indices point.
  for (std::size_t index = 0; index < kept.size(); ++index) keys.push_back({base::unicode::to_lower_full(kept[index].name), index});
  std::stable_sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
    const DspPresetEntry& left = kept[a.index];
    const DspPresetEntry& right = kept[b.index];
    if (source_rank(left.source) != source_rank(right.source)) return source_rank(left.source) < source_rank(right.source);
    if (a.lower_name != b.lower_name) return a.lower_name < b.lower_name;
    // Ids are unique among the kept entries, so this last comparison leaves no ties.
    return left.id < right.id;
  });
  std::vector<DspPresetEntry> ordered;
  ordered.reserve(kept.size());
  // Moving out has to wait for the sort to end, since its comparison reads the entries through
  // their indices.
  for (const Keyed& key : keys) ordered.push_back(std::move(kept[key.index]));

  std::vector<std::string> name_keys;
  name_keys.reserve(ordered.size());
  for (const DspPresetEntry& entry : ordered) name_keys.push_back(name_key(entry.name));
  for (std::size_t index = 0; index < ordered.size(); ++index) {
    // The count includes the entry itself, hence more than one. With "Robot", " robot " and
    // "Giant", the first two are marked. Copies dropped above no longer count, so an overridden
    // preset causes no name conflict.
    ordered[index].nameConflict = std::ranges::count(name_keys, name_keys[index]) > 1;
  }
  presets = std::move(ordered);
}

DspPresetLibrary collect_dsp_presets(const DspPresetDirs& dirs, FactoryAssets& assets) {
  DspPresetLibrary library = load_dsp_preset_library(dirs, assets);
  const auto tombstones = load_dsp_preset_tombstones(dirs.tombstones_dir, library.issues);
  if (!tombstones.empty()) {
    // Must run before duplicates are removed. If a user preset and a factory preset share an id,
    // the user copy would win there and then be erased, leaving neither; in this order the factory
    // preset comes back.
    std::erase_if(library.presets, [&](const DspPresetEntry& entry) {
      if (entry.source == DspPresetSource::factory) return false;
      return std::ranges::any_of(tombstones, [&](const DspPresetTombstoneV1& t) { return t.documentId == entry.id; });
    });
  }
  sort_and_dedup_presets(library.presets, library.issues);
  return library;
}

// Collects the whole library for each lookup, so the result follows the same rules as the list: a
// deleted or overridden copy is not found. None when no entry has the id, which is compared
// exactly.
std::optional<DspPresetEntry> find_dsp_preset(const DspPresetDirs& dirs, std::string_view id, FactoryAssets& assets) {
  DspPresetLibrary library = collect_dsp_presets(dirs, assets);
  for (DspPresetEntry& entry : library.presets) {
    if (entry.id == id) return std::move(entry);
  }
  return std::nullopt;
}

}  // namespace kivo::app
