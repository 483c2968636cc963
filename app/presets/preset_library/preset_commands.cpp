/*
 * Answers the preset commands: listing, lookup, export, rename, duplicate, delete, restore and the
 * migration of older voice files. A binding resolves the preset folders, calls one of the store
 * functions and returns JSON text or the function's error message; the voice list alone turns a
 * failure into an empty array. The store functions keep no state between calls: they read the
 * library from disk again, check source, name and revision against it, and only then write. An
 * edit writes a file for the next revision, and a delete writes a tombstone record that hides the
 * preset until a restore removes the record.
 */
#include "app/presets/preset_library/preset_commands.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/presets/preset_library/preset_compatibility.h"
#include "kivo-base/files.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"
#include "kivo-base/uuid.h"
#include "platform/picked_files.h"
#include "kivo-dsp/legacy_voice_preset.h"
#include "kivo-dsp/preset_hash.h"

namespace kivo::app {
namespace fs = std::filesystem;
namespace {

auto voice_list_log() { return base::logger("app.presets.voices"); }

using base::json::Layout;
using base::json::TextWriter;
using commands::Arg;
using commands::Outcome;
using commands::Reply;
using commands::State;

// Former display names of the factory voices (lower case) and the names the voices carry now.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kFormerFactoryVoiceNames{{
    {"banana buddy", "Banana"},
    {"goo beast", "Symbiote"},
    {"shadow lord", "Dark Lord"},
    {"metal tyrant", "Tin Tyrant"},
    {"scary clown", "Evil Clown"},
    {"masked villain", "Masked Brute"},
    {"robot disco", "Disco Robot"},
    {"dark general", "Dark Commander"},
    {"armored hunter", "Bounty Hunter"},
    {"squeaky mouse", "Cartoon Mouse"},
    {"star trooper", "Space Trooper"},
}};

// Revisions are 32-bit, so a preset at 4294967295 has no successor. Both save functions refuse it
// before adding one, because the unsigned sum would wrap to 0 and rank below the older revisions.
constexpr std::uint32_t kLastRevision = std::numeric_limits<std::uint32_t>::max();

// The form under which two names count as the same: " Dark Lord " and "dark lord" share the key
// "dark lord". The former names in the table above are already written in this form, so a key can
// be compared with them directly.
std::string name_key(std::string_view name) {
  return base::unicode::to_lower_full(base::unicode::trim_white_space(name));
}

// Lookups by id and by name share this wording, so `what` is whichever of the two the caller was
// given.
std::string not_found(std::string_view what) { return fmt::format("DSP preset not found: {}", what); }
std::string name_taken(std::string_view name) { return fmt::format("a DSP preset named '{}' already exists", name); }

// Returns a pointer into `presets`, which is valid only while that vector lives unchanged, or null
// when no entry has the name. Among several entries with the same name key the first in list order
// wins.
const DspPresetEntry* first_named(const std::vector<DspPresetEntry>& presets, std::string_view name) {
  const std::string key = name_key(name);
  for (const DspPresetEntry& entry : presets) {
    if (name_key(entry.name) == key) return &entry;
  }
  return nullptr;
}

// The name check of every store operation: a preset of another document that carries the name.
std::expected<void, std::string> check_name_free(const DspPresetDirs& dirs, std::string_view name,
                                                 std::string_view own_id) {
  // The search runs over the merged library, so a preset hidden by a tombstone does not hold its
  // name, while a factory voice does. `own_id` lets a preset keep its own name, or change just its
  // case, when a new revision of it is saved.
  auto named = find_preset_by_name(dirs, name);
  if (named && named->id != own_id) return std::unexpected(name_taken(name));
  return {};
}

// Writes null for a missing value instead of leaving the key out, so a reader can count on the
// member being there.
void optional_text(TextWriter& out, std::string_view key, const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

void write_tags(TextWriter& out, const std::vector<std::string>& tags) {
  out.key("tags");
  out.begin_array();
  for (const std::string& tag : tags) out.string(tag);
  out.end_array();
}

// The system's text of a failed read: the error's own message for an I/O error.
std::string read_error_text(const base::CappedReadError& error) {
  if (const auto* io = std::get_if<base::CappedReadError::Io>(&error.kind)) return io->error.message();
  return error.text();
}

// Looks at the path itself and does not follow a symbolic link, so a link whose target is gone
// still counts as existing: the name is taken either way. The error-code overload keeps a failed
// query from throwing.
bool exists_at(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Writes the six members that parse_dsp_preset_tombstone reads back. delete_dsp_preset parses the
// stored text again and compares it with the record, so a key or value format changed here has to
// change in the parser too.
std::string tombstone_text(const DspPresetTombstoneV1& record) {
  TextWriter out(Layout::kPretty);
  out.begin_object();
  out.key("schemaVersion");
  out.unsigned_integer(record.schemaVersion);
  out.key("documentId");
  out.string(record.documentId);
  out.key("name");
  out.string(record.name);
  out.key("source");
  out.string(dsp_preset_source_text(record.source));
  out.key("revision");
  out.unsigned_integer(record.revision);
  out.key("deletedAtUnix");
  out.signed_integer(record.deletedAtUnix);
  out.end_object();
  return out.take();
}

// One plan has two wordings. A preview tells what would happen ("copy", "reject") and an executed
// run what did happen ("copied", "rejected"); the other three actions read the same in both.
std::string_view action_text(MigrationAction action, bool write) {
  switch (action) {
    case MigrationAction::copy:
      return write ? "copied" : "copy";
    case MigrationAction::already_migrated:
      return "already_migrated";
    case MigrationAction::conflict:
      return "conflict";
    case MigrationAction::reject:
      return write ? "rejected" : "reject";
    case MigrationAction::write_failed:
      return "write_failed";
  }
  // The switch has no default, so a compiler can warn about a new enumerator that lacks a text.
  // This return serves only a value outside the listed ones.
  return "conflict";
}

std::string migration_text(const std::vector<MigrationItem>& items, bool write) {
  TextWriter out(Layout::kCompact);
  out.begin_object();
  out.key("items");
  out.begin_array();
  for (const MigrationItem& item : items) {
    out.begin_object();
    out.key("sourceFile");
    out.string(item.sourceFile);
    optional_text(out, "targetFile", item.targetFile);
    optional_text(out, "documentId", item.documentId);
    optional_text(out, "name", item.name);
    out.key("action");
    out.string(action_text(item.action, write));
    optional_text(out, "reason", item.reason);
    out.end_object();
  }
  out.end_array();
  // The totals are counted from the same items that were just written, so the list and the counts
  // cannot disagree.
  const auto count = [&](MigrationAction action) {
    return static_cast<std::uint64_t>(std::ranges::count(items, action, &MigrationItem::action));
  };
  // A preview writes no files and so has no count of failed writes. The empty key fills the fifth
  // place, because the conditional expression in the loop below needs two arrays of the same type,
  // and the length is part of that type.
  const std::array<std::pair<std::string_view, MigrationAction>, 5> preview{{
      {"copyCount", MigrationAction::copy},
      {"alreadyMigratedCount", MigrationAction::already_migrated},
      {"conflictCount", MigrationAction::conflict},
      {"rejectCount", MigrationAction::reject},
      {"", MigrationAction::write_failed},
  }};
  const std::array<std::pair<std::string_view, MigrationAction>, 5> result{{
      {"copiedCount", MigrationAction::copy},
      {"alreadyMigratedCount", MigrationAction::already_migrated},
      {"conflictCount", MigrationAction::conflict},
      {"rejectedCount", MigrationAction::reject},
      {"writeFailedCount", MigrationAction::write_failed},
  }};
  // Zero counts are written as well. An executed run with two copied files and one rejected file
  // ends with copiedCount 2, alreadyMigratedCount 0, conflictCount 0, rejectedCount 1 and
  // writeFailedCount 0.
  for (const auto& [key, action] : write ? result : preview) {
    if (key.empty()) continue;
    out.key(key);
    out.unsigned_integer(count(action));
  }
  out.end_object();
  return out.take();
}

// `answer` over the preset folders of `paths`, or the folder service's message.
template <class Answer>
Outcome with_dirs(const platform::Paths& paths, Answer answer) {
  // The folders are resolved again for each call and live only until this function returns, so
  // `answer` may use the reference during its call but must not keep it.
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return commands::fail(dirs.error().message);
  return answer(*dirs);
}

// Serves the operations that return a stored file's entry. T needs a to_json() whose result
// Reply::text accepts.
template <class T>
Outcome entry_reply(const std::expected<T, std::string>& result) {
  if (!result) return commands::fail(result.error());
  return Reply::text(result->to_json());
}

}  // namespace

// ---- listing and lookup

std::expected<DspPresetLibrary, std::string> list_dsp_preset_summaries(const platform::Paths& paths) {
  // Only folders that cannot be resolved are an error here. An unusable preset file becomes an
  // issue inside the library and leaves the rest of the list intact.
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return std::unexpected(dirs.error().message);
  return collect_dsp_presets(*dirs);
}

namespace {

// The members a preset's listings share, from "name" to "cpuTier".
void write_descriptive_fields(TextWriter& out, const DspPresetEntry& entry) {
  // The caller must have an object open. Both write_dsp_preset_summary and voice_list_text come
  // through here, so a member added or renamed changes both listings at once.
  out.key("name");
  out.string(entry.name);
  out.key("icon");
  out.string(entry.icon);
  out.key("description");
  out.string(entry.description);
  out.key("category");
  out.string(entry.category);
  write_tags(out, entry.tags);
  out.key("cpuTier");
  out.string(entry.cpuTier);
}

}  // namespace

// Describes an entry without its document or its path: of the file's location only the file name
// goes out. An unset community field or forkedFrom is written as null.
void write_dsp_preset_summary(TextWriter& out, const DspPresetEntry& entry) {
  out.begin_object();
  out.key("id");
  out.string(entry.id);
  out.key("revision");
  out.unsigned_integer(entry.revision);
  write_descriptive_fields(out, entry);
  optional_text(out, "communityPublicId", entry.communityPublicId);
  out.key("communityRevision");
  if (entry.communityRevision) {
    out.unsigned_integer(*entry.communityRevision);
  } else {
    out.null();
  }
  optional_text(out, "communityCreatorHandle", entry.communityCreatorHandle);
  optional_text(out, "forkedFrom", entry.forkedFrom);
  out.key("source");
  out.string(dsp_preset_source_text(entry.source));
  out.key("schemaVersion");
  out.unsigned_integer(entry.schemaVersion);
  out.key("isFactory");
  out.boolean(entry.isFactory);
  out.key("isLegacy");
  out.boolean(entry.isLegacy);
  out.key("nameConflict");
  out.boolean(entry.nameConflict);
  out.key("fileName");
  out.string(entry.fileName);
  // Unlike the optional members above, this key is left out when unset. Its absence is how a
  // reader recognises a preset without a graph.
  if (entry.graphVersion) {
    out.key("graphVersion");
    out.string(*entry.graphVersion == DspPresetGraphVersion::only ? "only" : "overlay");
  }
  out.end_object();
}

void write_dsp_preset_issue(TextWriter& out, const DspPresetIssue& issue) {
  out.begin_object();
  out.key("source");
  out.string(dsp_preset_source_text(issue.source));
  out.key("fileName");
  out.string(issue.fileName);
  out.key("code");
  out.string(issue.code);
  out.key("message");
  out.string(issue.message);
  out.end_object();
}

// This is the form for replies, not the one stored on disk: the id stands under "id" instead of
// "documentId", and the schema version is left out. tombstone_text writes the stored form.
void write_dsp_preset_tombstone_summary(TextWriter& out, const DspPresetTombstoneV1& tombstone) {
  out.begin_object();
  out.key("id");
  out.string(tombstone.documentId);
  out.key("name");
  out.string(tombstone.name);
  out.key("source");
  out.string(dsp_preset_source_text(tombstone.source));
  out.key("revision");
  out.unsigned_integer(tombstone.revision);
  out.key("deletedAtUnix");
  // The member is written unsigned, so a negative time is raised to 0 first. Without that step -1
  // would come out as 18446744073709551615.
  out.unsigned_integer(static_cast<std::uint64_t>(std::max<std::int64_t>(tombstone.deletedAtUnix, 0)));
  out.end_object();
}

// Presets and issues keep the order they have in the library. An empty library still gives both
// keys, each with an empty array.
std::string dsp_preset_list_text(const DspPresetLibrary& library) {
  TextWriter out(Layout::kCompact);
  out.begin_object();
  out.key("presets");
  out.begin_array();
  for (const DspPresetEntry& entry : library.presets) write_dsp_preset_summary(out, entry);
  out.end_array();
  out.key("issues");
  out.begin_array();
  for (const DspPresetIssue& issue : library.issues) write_dsp_preset_issue(out, issue);
  out.end_array();
  out.end_object();
  return out.take();
}

// A bare array with fewer members than the full summary: no revision, community data, schema
// version, file name or graph version. It has no place for issues either, so a caller has to
// report those another way, as list_voices_text does through the log.
std::string voice_list_text(const std::vector<DspPresetEntry>& presets) {
  TextWriter out(Layout::kCompact);
  out.begin_array();
  for (const DspPresetEntry& entry : presets) {
    out.begin_object();
    out.key("id");
    out.string(entry.id);
    write_descriptive_fields(out, entry);
    out.key("source");
    out.string(dsp_preset_source_text(entry.source));
    out.key("isFactory");
    out.boolean(entry.isFactory);
    out.key("isLegacy");
    out.boolean(entry.isLegacy);
    out.key("nameConflict");
    out.boolean(entry.nameConflict);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

// Has no error result. Folders that cannot be resolved give an empty array, so to the receiver
// this looks the same as having no voices; the cause is found in the log. Skipped files are logged
// again at each call, since the library is read anew each time.
std::string list_voices_text(const platform::Paths& paths) {
  auto library = list_dsp_preset_summaries(paths);
  if (!library) {
    voice_list_log()->warn("DSP preset discovery failed: {}", library.error());
    return "[]";
  }
  for (const DspPresetIssue& issue : library->issues) {
    voice_list_log()->warn("DSP preset skipped [{}] {}: {}", issue.code, issue.fileName, issue.message);
  }
  return voice_list_text(library->presets);
}


std::optional<DspPresetEntry> find_preset_by_name(const DspPresetDirs& dirs, std::string_view name) {
  // The library exists only inside this call, so the match is returned as a copy and not as the
  // pointer that first_named gives.
  DspPresetLibrary library = collect_dsp_presets(dirs);
  if (const DspPresetEntry* found = first_named(library.presets, name)) return *found;
  return std::nullopt;
}

std::optional<std::string_view> current_factory_voice_name(std::string_view former_name) {
  // Case and outer white space do not matter: " Goo Beast " becomes the key "goo beast" and gives
  // "Symbiote". The returned view points into the constant table and stays valid after the call.
  const std::string key = name_key(former_name);
  for (const auto& [former, current] : kFormerFactoryVoiceNames) {
    if (key == former) return current;
  }
  return std::nullopt;
}

// Makes up to three attempts over one reading of the library: the exact id, then the present name,
// then the former name of a factory voice. A preset that exists under the given name therefore
// wins over an alias: a user preset called "Goo Beast" is found itself, and "Symbiote" only when
// there is no such preset.
std::optional<DspPresetEntry> find_preset_with_legacy_alias(const DspPresetDirs& dirs, std::string_view name) {
  DspPresetLibrary library = collect_dsp_presets(dirs);
  for (const DspPresetEntry& entry : library.presets) {
    // Ids are compared byte for byte, without the trimming and lower-casing that names get. The
    // whole list is searched for an id before any name is tried, so a preset whose name equals
    // another one's id cannot shadow it.
    if (entry.id == name) return entry;
  }
  if (const DspPresetEntry* found = first_named(library.presets, name)) return *found;
  const auto current = current_factory_voice_name(name);
  if (!current) return std::nullopt;
  const DspPresetEntry* found = first_named(library.presets, *current);
  // A former name may lead to a factory voice only. If the first preset called "Symbiote" belongs
  // to the user, "goo beast" finds nothing, because that preset is not the voice that once had the
  // old name.
  if (found == nullptr || found->source != DspPresetSource::factory) return std::nullopt;
  return *found;
}

// Accepts an id as well as a name. An id that exists comes back unchanged, so a caller need not
// know which of the two it holds.
std::expected<std::string, std::string> resolve_dsp_preset(const DspPresetDirs& dirs, std::string_view name) {
  auto found = find_preset_with_legacy_alias(dirs, name);
  if (!found) return std::unexpected(not_found(name));
  return std::move(found->id);
}

// ---- editing

std::expected<DspPresetFileEntry, std::string> save_v1_preset_revision(const DspPresetDirs& dirs, std::string_view id,
                                                                       dsp::DspPresetDocumentV1 document) {
  // The checks run from the stored entry to the new document, and nothing is written until each
  // has passed. A legacy preset may be edited too: its next revision goes to the user folder,
  // where it ranks before the legacy file in the merge, and the older file stays as it is.
  const auto entry = find_dsp_preset(dirs, id);
  if (!entry) return std::unexpected(not_found(id));
  if (entry->source == DspPresetSource::factory) {
    return std::unexpected(std::string("factory voices are read-only; save this draft as a new voice"));
  }
  if (auto free = check_name_free(dirs, document.metadata.name, id); !free) return std::unexpected(free.error());
  // The id comes from the argument and the revision from the stored entry, whatever the draft
  // carried in those fields. A stored revision 4 gives revision 5 even if the draft still says 2.
  document.document_id = std::string(id);
  if (entry->revision == kLastRevision) return std::unexpected(std::string("preset revision limit reached"));
  document.revision = entry->revision + 1;
  // Finalizing runs after the id and revision are set, so it works on the document as it will be
  // stored.
  if (auto done = finalize_user_preset_document(document); !done) return std::unexpected(done.error());
  // The path includes the new revision, so earlier revisions keep their own files. Writes into the
  // user folder pass true as the last argument, whereas export_dsp_preset passes false for a file
  // elsewhere.
  return write_user_preset_file(document, user_preset_revision_path(dirs.user_dir, id, document.revision), true);
}

std::expected<DspPresetFileEntry, std::string> save_user_preset_revision(const DspPresetDirs& dirs, std::string_view id,
                                                                         dsp::DspPresetDocumentV2 document) {
  // The graph counterpart of save_v1_preset_revision, with the same order of checks and the same
  // handling of id and revision. A change to the rules for saving a revision usually belongs in
  // both.
  const auto entry = find_dsp_preset(dirs, id);
  if (!entry) return std::unexpected(not_found(id));
  if (entry->source == DspPresetSource::factory) {
    return std::unexpected(std::string("factory voices are read-only; save this voice as a new voice"));
  }
  // An empty optional is unequal to any value, so this refuses a voice without a graph as well as
  // one whose graph is an overlay. Only a voice that exists solely as a graph gets a further graph
  // revision.
  if (entry->graphVersion != DspPresetGraphVersion::only) {
    return std::unexpected(std::string("this voice is not a graph voice; save it as a new voice"));
  }
  if (auto free = check_name_free(dirs, document.metadata.name, id); !free) return std::unexpected(free.error());
  document.document_id = std::string(id);
  if (entry->revision == kLastRevision) return std::unexpected(std::string("preset revision limit reached"));
  document.revision = entry->revision + 1;
  if (auto done = finalize_graph_preset_document(document); !done) return std::unexpected(done.error());
  return write_graph_preset_file(document, user_preset_revision_path(dirs.user_dir, id, document.revision), true);
}

std::expected<DspPresetFileEntry, std::string> store_new_user_preset(const DspPresetDirs& dirs,
                                                                     dsp::DspPresetDocumentV1 document) {
  // Finalizing comes first here, so the name and id that are checked below are those the file will
  // carry.
  if (auto done = finalize_user_preset_document(document); !done) return std::unexpected(done.error());
  if (auto free = check_name_free(dirs, document.metadata.name, document.document_id); !free) {
    return std::unexpected(free.error());
  }
  // A first revision is stored under its id alone. Later ones get their path from
  // user_preset_revision_path.
  auto path = user_preset_path(dirs.user_dir, document.document_id);
  if (!path) return std::unexpected(path.error());
  return write_user_preset_file(document, *path, true);
}

std::expected<DspPresetFileEntry, std::string> save_preset_as_new_document(const DspPresetDirs& dirs,
                                                                           dsp::DspPresetDocumentV2 document) {
  // An id that cannot form a path is refused before the document is finalized or the library is
  // read.
  auto path = user_preset_path(dirs.user_dir, document.document_id);
  if (!path) return std::unexpected(path.error());
  if (auto done = finalize_graph_preset_document(document); !done) return std::unexpected(done.error());
  if (auto free = check_name_free(dirs, document.metadata.name, document.document_id); !free) {
    return std::unexpected(free.error());
  }
  // Asks the library and not just the target path, because a preset with this id may live in
  // another file, such as that of a later revision or a factory preset.
  if (find_dsp_preset(dirs, document.document_id)) {
    return std::unexpected(std::string("a voice with this identity already exists"));
  }
  return write_graph_preset_file(document, *path, true);
}

// A UUID in text form has 32 hexadecimal digits and four hyphens. Without the hyphens the id is
// "dsp-" and the 32 digits, 36 characters in all.
std::string new_dsp_preset_id() {
  std::string hex = base::uuid_v4();
  std::erase(hex, '-');
  return "dsp-" + hex;
}

// A rename is a new revision in which only the name differs. The save function called at the end
// looks the preset up again and repeats the name check, and it takes the revision number from that
// second lookup.
std::expected<DspPresetFileEntry, std::string> rename_dsp_preset(const DspPresetDirs& dirs, std::string_view id,
                                                                 std::string_view new_name) {
  const auto entry = find_dsp_preset(dirs, id);
  if (!entry) return std::unexpected(not_found(id));
  if (entry->source == DspPresetSource::factory) {
    return std::unexpected(std::string("factory voices are read-only; duplicate this voice before renaming it"));
  }
  const std::string name(base::unicode::trim_white_space(new_name));
  // Compared exactly after trimming, so "Dark Lord " for "Dark Lord" is refused as no change,
  // while "dark lord" is a real rename. The latter also passes the name check below when the
  // preset itself is the holder of that name.
  if (name == entry->name) return std::unexpected(std::string("the voice already has that name"));
  if (auto free = check_name_free(dirs, name, id); !free) return std::unexpected(free.error());
  // A graph-only voice has to be saved as a graph, since its `document` is just a v1 face of it.
  // Other voices, including those with an overlay graph, are renamed in their v1 document.
  if (entry->graphVersion == DspPresetGraphVersion::only && entry->graph) {
    dsp::DspPresetDocumentV2 graph = entry->graph->clone();
    graph.metadata.name = name;
    return save_user_preset_revision(dirs, id, std::move(graph));
  }
  dsp::DspPresetDocumentV1 document = entry->document;
  document.metadata.name = name;
  return save_v1_preset_revision(dirs, id, std::move(document));
}

std::expected<DspPresetFileEntry, std::string> duplicate_dsp_preset(const DspPresetDirs& dirs, std::string_view id,
                                                                    std::string_view new_name,
                                                                    std::string_view new_id) {
  // There is no factory check, because the source is only read. Duplicating is thus the way to get
  // an editable voice from a factory one, as the refusal in rename_dsp_preset tells the user.
  const auto entry = find_dsp_preset(dirs, id);
  if (!entry) return std::unexpected(not_found(id));
  const std::string name(base::unicode::trim_white_space(new_name));
  // Keeps provenance the source already has and replaces only forked_from, which names the direct
  // source. If B was copied from A and C from B, then C names B and not A. The lambda serves both
  // document versions, as their provenance has the same type.
  const auto fork = [&](std::optional<dsp::DspPresetPublicProvenance>& provenance) {
    if (!provenance) provenance.emplace();
    provenance->forked_from = std::string(id);
  };
  // Tests for the graph itself, not for graph-only as rename_dsp_preset does. A voice with an
  // overlay graph is therefore duplicated as a graph document.
  if (entry->graph) {
    dsp::DspPresetDocumentV2 copy = entry->graph->clone();
    copy.document_id = std::string(new_id);
    // The copy begins its own history under its new id: a source at revision 7 gives a copy at
    // revision 1.
    copy.revision = 1;
    copy.metadata.name = name;
    fork(copy.public_provenance);
    return save_preset_as_new_document(dirs, std::move(copy));
  }
  dsp::DspPresetDocumentV1 copy = entry->document;
  copy.document_id = std::string(new_id);
  copy.revision = 1;
  copy.metadata.name = name;
  fork(copy.public_provenance);
  return store_new_user_preset(dirs, std::move(copy));
}

std::expected<DspPresetFileEntry, std::string> export_dsp_preset(const DspPresetDirs& dirs, std::string_view id,
                                                                 const fs::path& file) {
  // The command binding makes the same check before it looks at the chosen path. This one covers
  // callers that use the function directly, and it stops a wrong extension before the library is
  // read.
  if (auto extension = check_preset_file_extension(file); !extension) return std::unexpected(extension.error());
  auto document = load_finalized_preset_document(dirs, id);
  if (!document) return std::unexpected(document.error());
  // The document's version picks the writer. The std::get below relies on the variant holding a v1
  // document whenever it holds no graph, so a further document version would need a branch of its
  // own here or the call would throw.
  if (auto* graph = std::get_if<dsp::DspPresetDocumentV2>(&*document)) return write_graph_preset_file(*graph, file, false);
  return write_user_preset_file(std::get<dsp::DspPresetDocumentV1>(*document), file, false);
}

// ---- deleted presets

std::expected<DspPresetTombstoneV1, std::string> delete_dsp_preset(const DspPresetDirs& dirs, std::string_view id,
                                                                   base::Clock::WallTime now) {
  const auto entry = find_dsp_preset(dirs, id);
  if (!entry) return std::unexpected(not_found(id));
  if (entry->source == DspPresetSource::factory) return std::unexpected(std::string("factory voices cannot be deleted"));
  // The cast cuts toward zero: 0.4 seconds before the epoch becomes 0 and is accepted, while 1.2
  // seconds before it becomes -1 and is refused.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  if (since_epoch.count() < 0) return std::unexpected(std::string("system clock error: time is before the Unix epoch"));
  // Name, source and revision are copied into the record because list_deleted_dsp_presets reads
  // the tombstones alone and does not open the deleted presets.
  const DspPresetTombstoneV1 record{.schemaVersion = 1,
                                    .documentId = std::string(id),
                                    .name = entry->name,
                                    .source = entry->source,
                                    .revision = entry->revision,
                                    .deletedAtUnix = since_epoch.count()};
  auto path = user_preset_path(dirs.tombstones_dir, id);
  if (!path) return std::unexpected(path.error());
  // The record has to pass the rules for stored tombstones before a folder or file is made. A
  // record that breaks them would be skipped when the folder is read, and the preset would stay
  // visible after its deletion.
  if (auto valid = load_dsp_preset_tombstone(record, *path); !valid) return std::unexpected(valid.error());

  const fs::path folder = path->parent_path();
  if (folder.empty()) return std::unexpected(std::string("deleted voice destination has no parent directory"));
  std::error_code error;
  base::create_own_folders(folder, error);
  if (error) return std::unexpected(fmt::format("failed to create deleted voice directory: {}", error.message()));
  // Gives the plain message in the ordinary case. If another delete publishes its record between
  // this look and the write, the write that does not replace files still refuses the second one.
  if (exists_at(*path)) return std::unexpected(std::string("this voice is already deleted"));

  // The writer removes its temporary on every failure and publishes without replacing a file.
  const std::string text = tombstone_text(record);
  if (auto written = base::write_file_atomic_no_replace(*path, text, 0644, kPresetFileReadCap); !written) {
    const std::string reason = written.error().error.message();
    // The failed step selects the message. The publishing step alone leaves the switch, because
    // its failure has two possible meanings that are told apart below.
    switch (written.error().step) {
      case base::AtomicWriteStep::kCreateTemporary:
        return std::unexpected(fmt::format("failed to create temporary deleted voice record: {}", reason));
      case base::AtomicWriteStep::kWriteTemporary:
        return std::unexpected(fmt::format("failed to write deleted voice record: {}", reason));
      case base::AtomicWriteStep::kSyncTemporary:
        return std::unexpected(fmt::format("failed to flush deleted voice record: {}", reason));
      case base::AtomicWriteStep::kCheckSize:
        return std::unexpected(fmt::format("failed to serialize deleted voice record: {}", written.error().text()));
      case base::AtomicWriteStep::kReplace:
        break;
    }
    // Publishing also fails when another delete of the same preset came first. A record now at the
    // path shows that case; otherwise the system's reason is reported.
    if (exists_at(*path)) return std::unexpected(std::string("this voice is already deleted"));
    return std::unexpected(fmt::format("failed to publish deleted voice record: {}", reason));
  }

  // From here on the record is published: any failed check takes it back.
  const auto take_back = [&](std::string message) -> std::expected<DspPresetTombstoneV1, std::string> {
    // A record left behind would hide the preset although the delete was reported as failed. An
    // error of the removal itself is dropped, so the caller hears about the problem that led here.
    std::error_code ignored;
    fs::remove(*path, ignored);
    return std::unexpected(std::move(message));
  };
  // Reads the record back through the same parser and rules that the tombstone listing relies on,
  // so success means that the stored file can be used and not merely that a write returned.
  auto stored_bytes = base::read_file_capped(*path, kPresetFileReadCap);
  if (!stored_bytes) {
    return take_back(fmt::format("failed to verify deleted voice record: {}", read_error_text(stored_bytes.error())));
  }
  auto stored = parse_dsp_preset_tombstone(*stored_bytes);
  if (!stored) return take_back(fmt::format("stored deleted voice record is invalid: {}", stored.error()));
  if (auto valid = load_dsp_preset_tombstone(*stored, *path); !valid) return take_back(valid.error());
  // The type has no equality operator, so the fields are compared by hand. A field added to the
  // record has to be added here and in tombstone_text, or its loss on disk would go unnoticed.
  if (stored->documentId != record.documentId || stored->name != record.name || stored->source != record.source ||
      stored->revision != record.revision || stored->deletedAtUnix != record.deletedAtUnix) {
    return take_back("stored deleted voice record did not match the request");
  }
  return record;
}

// The latest deletion comes first; within the same second the lower-cased name decides, and the
// stable sort keeps file order if that is equal too. Records b at 200, a at 100 and C at 200
// become b, C, a.
void sort_deleted_dsp_presets(std::vector<DspPresetTombstoneV1>& tombstones) {
  std::ranges::stable_sort(tombstones, [](const DspPresetTombstoneV1& a, const DspPresetTombstoneV1& b) {
    if (a.deletedAtUnix != b.deletedAtUnix) return a.deletedAtUnix > b.deletedAtUnix;
    return base::unicode::to_lower_full(a.name) < base::unicode::to_lower_full(b.name);
  });
}

// Issues about unusable tombstone files are dropped, so the caller gets the valid records and no
// sign that others were skipped.
std::vector<DspPresetTombstoneV1> list_deleted_dsp_presets(const DspPresetDirs& dirs) {
  std::vector<DspPresetIssue> ignored;
  std::vector<DspPresetTombstoneV1> tombstones = load_dsp_preset_tombstones(dirs.tombstones_dir, ignored);
  sort_deleted_dsp_presets(tombstones);
  return tombstones;
}

std::expected<DspPresetFileEntry, std::string> restore_dsp_preset(const DspPresetDirs& dirs, std::string_view id) {
  // The record is found by its path, built from the id just as delete_dsp_preset built it. It must
  // parse and pass the tombstone rules before the library is read, so a damaged record stays in
  // place and is reported.
  auto path = user_preset_path(dirs.tombstones_dir, id);
  if (!path) return std::unexpected(path.error());
  auto bytes = base::read_file_capped(*path, kPresetFileReadCap);
  if (!bytes) return std::unexpected(fmt::format("failed to read deleted voice: {}", read_error_text(bytes.error())));
  auto record = parse_dsp_preset_tombstone(*bytes);
  if (!record) return std::unexpected(fmt::format("invalid deleted voice record: {}", record.error()));
  if (auto valid = load_dsp_preset_tombstone(*record, *path); !valid) return std::unexpected(valid.error());

  // collect_dsp_presets would hide the very preset that is wanted here, as its tombstone still
  // exists. The raw library is loaded and merged without tombstones instead.
  DspPresetLibrary library = load_dsp_preset_library(dirs);
  sort_and_dedup_presets(library.presets, library.issues);
  // The merge has left one entry per id, so this is the revision that becomes visible again. A
  // factory entry is not accepted, since factory voices cannot be deleted and the record must
  // therefore stand for another preset.
  const auto retained = std::ranges::find_if(library.presets, [&](const DspPresetEntry& entry) {
    return entry.id == id && entry.source != DspPresetSource::factory;
  });
  // Tested before the record is removed. Otherwise a restore without a voice file would delete the
  // record, the last trace of the preset, and bring nothing back.
  if (retained == library.presets.end()) {
    return std::unexpected(std::string("the retained voice file is missing; restore was not changed"));
  }
  std::error_code error;
  // fs::remove returns false without an error when the file does not exist, for instance after
  // another restore of the same preset. Both outcomes are failures here, and the message tells
  // them apart.
  if (!fs::remove(*path, error) || error) {
    return std::unexpected(fmt::format("failed to restore deleted voice: {}",
                                       error ? error.message() : std::string("the record is already gone")));
  }
  // For a graph-only voice the reply is built from its v1 face, the form that `document` holds for
  // such an entry.
  return preset_list_entry(retained->document, retained->path);
}

// ---- migration of older voice files

std::vector<MigrationItem> plan_legacy_preset_migration(const DspPresetDirs& dirs, bool write) {
  // Each source file yields exactly one item, and a problem with one file ends only that file's
  // turn. A preview and an executed run go through the same decisions; `write` decides just
  // whether a planned copy is carried out.
  std::vector<MigrationItem> items;
  // Target names claimed so far, across the older folders together. In a preview nothing reaches
  // the disk, so without this set two files with the same target would both be announced as
  // copies.
  std::set<std::string> claimed;
  for (const fs::path& folder : dirs.legacy_dirs) {
    for (const fs::path& source : list_json_files_sorted(folder)) {
      // The item is added before anything can fail, so a file that cannot be read is still listed.
      // The reference stays valid for the turn because no further item is added until the next
      // file.
      MigrationItem& item = items.emplace_back();
      item.sourceFile = preset_file_name(source);
      const auto reject = [&](std::string reason) {
        item.action = MigrationAction::reject;
        item.reason = std::move(reason);
      };
      auto bytes = base::read_file_capped(source, kPresetFileReadCap);
      if (!bytes) {
        reject(fmt::format("failed to read preset: {}", read_error_text(bytes.error())));
        continue;
      }
      auto legacy = dsp::LegacyVoicePreset::deserialize(*bytes);
      if (!legacy) {
        reject(legacy.error().message);
        continue;
      }
      // The source key holds no folder, only "legacy-user/" and the lower-cased file name.
      // Robot.json in one folder and robot.json in another therefore give the same key,
      // "legacy-user/robot.json".
      auto document =
          dsp::legacy_preset_to_v1(*legacy, classify_legacy_voice_file(DspPresetSource::legacy_user, source));
      if (!document) {
        reject(document.error().message);
        continue;
      }
      auto hash = dsp::preset_content_hash_v1(*document);
      if (!hash) {
        reject(hash.error().message);
        continue;
      }
      document->content_hash = *hash;
      // From here on the item carries its target, id and name, so a conflict or failed write can
      // be traced to them. A file rejected above leaves these three empty, and they are written as
      // null.
      const std::string target_name = document->document_id + ".json";
      item.targetFile = target_name;
      item.documentId = document->document_id;
      item.name = document->metadata.name;
      const auto conflict = [&](std::string reason) {
        item.action = MigrationAction::conflict;
        item.reason = std::move(reason);
      };
      // The insertion is also the test: `second` is false when the name is already in the set. The
      // first file in folder order keeps the name, even if its own turn ended as a conflict or a
      // failed write.
      if (!claimed.insert(target_name).second) {
        conflict("multiple legacy files resolve to the same stable ID");
        continue;
      }
      const fs::path target = dirs.user_dir / target_name;
      if (!exists_at(target)) {
        // The action is set before any write. A preview stops with it as the plan, and an executed
        // run keeps it on success and changes it only when the write fails.
        item.action = MigrationAction::copy;
        if (!write) continue;
        if (auto written = write_user_preset_file(*document, target, true); !written) {
          item.action = MigrationAction::write_failed;
          item.reason = written.error();
        }
        continue;
      }
      // A target that exists is not replaced, whatever it holds. It is read only to tell an
      // earlier migration of the same voice from other content, and a target that cannot be read
      // counts as a conflict.
      auto target_bytes = base::read_file_capped(target, kPresetFileReadCap);
      if (!target_bytes) {
        conflict(fmt::format("target file is not a valid v1 preset: {}", read_error_text(target_bytes.error())));
        continue;
      }
      auto existing = dsp::DspPresetDocumentV1::deserialize(*target_bytes);
      if (!existing) {
        conflict(fmt::format("target file is not a valid v1 preset: {}", existing.error().message));
        continue;
      }
      // Computes the hash anew with the stored hash field cleared, so a target whose content was
      // changed without updating that field still counts as different. The parameter is a copy,
      // which leaves both documents as they were.
      const auto hash_of = [](dsp::DspPresetDocumentV1 copy) -> std::optional<std::string> {
        copy.content_hash.reset();
        auto computed = dsp::preset_content_hash_v1(copy);
        if (!computed) return std::nullopt;
        return *computed;
      };
      if (existing->document_id != document->document_id || hash_of(*existing) != hash_of(*document)) {
        conflict("target ID exists with different content");
        continue;
      }
      // Same id and same content: there is nothing left to write, so migrating again leaves this
      // target alone.
      item.action = MigrationAction::already_migrated;
    }
  }
  return items;
}

std::vector<MigrationItem> migrate_legacy_preset_files(const DspPresetDirs& dirs) {
  return plan_legacy_preset_migration(dirs, true);
}

// The flag has to match the one the items were planned with. Writing an executed run as a preview
// would leave its failed writes out of the counts.
std::string migration_preview_text(const std::vector<MigrationItem>& items) { return migration_text(items, false); }
std::string migration_result_text(const std::vector<MigrationItem>& items) { return migration_text(items, true); }

// ---- bindings

namespace {

// The lambda receives its parameters in the order of the State and Arg markers that follow it, so
// a parameter added to a binding needs a marker at the same position. The strings in the Arg
// markers are the argument names of the command.
void bind_list_dsp_presets(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "list_dsp_presets", context, std::move(call),
      [](platform::Paths& paths) -> Outcome {
        auto library = list_dsp_preset_summaries(paths);
        if (!library) return commands::fail(library.error());
        return Reply::text(dsp_preset_list_text(*library));
      },
      State<platform::Paths>{"app"});
}

void bind_list_voices(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "list_voices", context, std::move(call),
      [](platform::Paths& paths) -> Outcome { return Reply::text(list_voices_text(paths)); },
      State<platform::Paths>{"app"});
}

void bind_get_dsp_preset(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "get_dsp_preset", context, std::move(call),
      [](platform::Paths& paths, const std::string& id) -> Outcome {
        return with_dirs(paths, [&](const DspPresetDirs& dirs) -> Outcome {
          const auto entry = find_dsp_preset(dirs, id);
          if (!entry) return commands::fail(not_found(id));
          // `document` is only the v1 face of such a voice. Returning it here would offer an
          // editor something other than the graph that the voice consists of.
          if (entry->graphVersion == DspPresetGraphVersion::only) {
            return commands::fail("This voice is edited in the graph Voice Lab.");
          }
          if (auto usable = check_preset_app_compatibility(entry->document.compatibility, dsp_preset_app_version());
              !usable) {
            return commands::fail(fmt::format("DSP preset '{}' is incompatible: {}", entry->name, usable.error()));
          }
          return Reply::text(entry->document.serialize(Layout::kCompact));
        });
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"id"});
}

void bind_resolve_dsp_preset_id(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "resolve_dsp_preset_id", context, std::move(call),
      [](platform::Paths& paths, const std::string& name) -> Outcome {
        return with_dirs(paths, [&](const DspPresetDirs& dirs) -> Outcome {
          auto id = resolve_dsp_preset(dirs, name);
          if (!id) return commands::fail(id.error());
          // The id is a plain string, so it goes out as a JSON value. The other replies in these
          // bindings pass text that is already JSON.
          return Reply(base::json::Value(std::move(*id)));
        });
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"name"});
}

void bind_export_dsp_preset(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "export_dsp_preset", context, std::move(call),
      [](platform::Paths& paths, const std::string& id, const std::string& file) -> Outcome {
        // The extension is checked before anything is resolved or read.
        if (auto extension = check_preset_file_extension(file); !extension) return commands::fail(extension.error());
        // Only where the user chose in the save dialog: the page must not pick the folder a file lands in.
        if (!platform::was_picked(file, platform::PickedFor::kWriting)) {
          return commands::fail("Failed to export the preset: choose where to save it in the save dialog");
        }
        return with_dirs(paths, [&](const DspPresetDirs& dirs) { return entry_reply(export_dsp_preset(dirs, id, file)); });
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"id"}, Arg<std::string>{"filePath"});
}

void bind_rename_dsp_preset(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "rename_dsp_preset", context, std::move(call),
      [](platform::Paths& paths, const std::string& id, const std::string& name) -> Outcome {
        return with_dirs(paths, [&](const DspPresetDirs& dirs) { return entry_reply(rename_dsp_preset(dirs, id, name)); });
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"id"}, Arg<std::string>{"newName"});
}

void bind_duplicate_dsp_preset(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "duplicate_dsp_preset", context, std::move(call),
      [](platform::Paths& paths, const std::string& id, const std::string& name) -> Outcome {
        // The id is made here and handed in, so duplicate_dsp_preset itself uses no random source
        // and its caller decides under which id the copy is stored.
        const std::string new_id = new_dsp_preset_id();
        return with_dirs(paths, [&](const DspPresetDirs& dirs) {
          return entry_reply(duplicate_dsp_preset(dirs, id, name, new_id));
        });
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"id"}, Arg<std::string>{"newName"});
}

void bind_delete_dsp_preset(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "delete_dsp_preset", context, std::move(call),
      [](const base::Clock& clock, platform::Paths& paths, const std::string& id) -> Outcome {
        return with_dirs(paths, [&](const DspPresetDirs& dirs) -> Outcome {
          // The time comes from the clock in the command state and is passed in as a value, so the
          // store function does not read a clock itself.
          auto record = delete_dsp_preset(dirs, id, clock.now_wall());
          if (!record) return commands::fail(record.error());
          TextWriter out(Layout::kCompact);
          // The reply has the same form as one element of the list_deleted_dsp_presets answer, so
          // the receiver can add it to that list without asking again.
          write_dsp_preset_tombstone_summary(out, *record);
          return Reply::text(out.take());
        });
      },
      State<const base::Clock>{"clock"}, State<platform::Paths>{"app"}, Arg<std::string>{"id"});
}

void bind_list_deleted_dsp_presets(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "list_deleted_dsp_presets", context, std::move(call),
      [](platform::Paths& paths) -> Outcome {
        return with_dirs(paths, [&](const DspPresetDirs& dirs) -> Outcome {
          TextWriter out(Layout::kCompact);
          // The array is opened before the records are known, so a store without deleted presets
          // answers with an empty array.
          out.begin_array();
          for (const DspPresetTombstoneV1& record : list_deleted_dsp_presets(dirs)) {
            write_dsp_preset_tombstone_summary(out, record);
          }
          out.end_array();
          return Reply::text(out.take());
        });
      },
      State<platform::Paths>{"app"});
}

void bind_restore_dsp_preset(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "restore_dsp_preset", context, std::move(call),
      [](platform::Paths& paths, const std::string& id) -> Outcome {
        return with_dirs(paths, [&](const DspPresetDirs& dirs) { return entry_reply(restore_dsp_preset(dirs, id)); });
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"id"});
}

void bind_preview_dsp_preset_migration(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "preview_dsp_preset_migration", context, std::move(call),
      [](platform::Paths& paths) -> Outcome {
        return with_dirs(paths, [&](const DspPresetDirs& dirs) -> Outcome {
          // Passing false limits the command to reading: the items tell what an execution would do
          // with the files as they are now.
          return Reply::text(migration_preview_text(plan_legacy_preset_migration(dirs, false)));
        });
      },
      State<platform::Paths>{"app"});
}

void bind_execute_dsp_preset_migration(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "execute_dsp_preset_migration", context, std::move(call),
      [](platform::Paths& paths) -> Outcome {
        return with_dirs(paths, [&](const DspPresetDirs& dirs) -> Outcome {
          // Plans again from the disk and does not take over an earlier preview, so files added or
          // changed since then are judged by their present state and the counts may differ from
          // the preview's.
          return Reply::text(migration_result_text(migrate_legacy_preset_files(dirs)));
        });
      },
      State<platform::Paths>{"app"});
}

}  // namespace

// Ties the command names to their bindings. The same name stands in the binding's run_immediate
// call, so renaming a command means changing both places.
void register_presets_commands(commands::CommandRegistry& registry) {
  registry.bind("list_dsp_presets", &bind_list_dsp_presets);
  registry.bind("list_voices", &bind_list_voices);
  registry.bind("get_dsp_preset", &bind_get_dsp_preset);
  registry.bind("resolve_dsp_preset_id", &bind_resolve_dsp_preset_id);
  registry.bind("export_dsp_preset", &bind_export_dsp_preset);
  registry.bind("rename_dsp_preset", &bind_rename_dsp_preset);
  registry.bind("duplicate_dsp_preset", &bind_duplicate_dsp_preset);
  registry.bind("delete_dsp_preset", &bind_delete_dsp_preset);
  registry.bind("list_deleted_dsp_presets", &bind_list_deleted_dsp_presets);
  registry.bind("restore_dsp_preset", &bind_restore_dsp_preset);
  registry.bind("preview_dsp_preset_migration", &bind_preview_dsp_preset_migration);
  registry.bind("execute_dsp_preset_migration", &bind_execute_dsp_preset_migration);
}

}  // namespace kivo::app
