/*
 * Reads a preset file, decides which of the known formats it is, and either describes what an
 * import would do or stores the document in the library. Both steps go through
 * read_import_document, which tries the graph reader first and the flat and legacy readers after
 * it. The preview hashes the document as read. The commit reads and hashes the file again,
 * compares, and only then changes id and name and hands over to commit_graph or commit_flat. The
 * command bindings at the end first check that the file was picked in the dialog.
 */
#include "app/presets/preset_library/preset_import.h"

#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/base/commands/command_binding.h"
#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_commands.h"
#include "app/presets/preset_library/preset_compatibility.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"
#include "kivo-base/unicode.h"
#include "platform/paths.h"
#include "platform/picked_files.h"
#include "kivo-dsp/graph_preset_store.h"
#include "kivo-dsp/graph_references.h"
#include "kivo-dsp/legacy_voice_preset.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_parse.h"

namespace kivo::app {
namespace fs = std::filesystem;
namespace {

using base::json::Layout;
using base::json::TextWriter;
using commands::Arg;
using commands::Outcome;
using commands::Reply;
using commands::State;

// Stands in for the parsers' own size messages when the file was too large to be read, so
// importable() uses it once for the v1 reader and once for the legacy reader.
std::string too_large_text() { return fmt::format("preset exceeds the {} byte limit", dsp::MAX_PRESET_BYTES); }

// The file's bytes, or `too_large` for a file over the read cap (the parsers' size refusal applies
// to it as to the whole text).
struct ImportBytes {
  std::string bytes;
  // When set, `bytes` is empty and must not be parsed; both readers test this flag first.
  bool too_large = false;
};

// The extension is checked before the file is opened. A file over the cap is returned as a value,
// not an error, so that importable() can word the refusal; every other read failure becomes an
// error here.
std::expected<ImportBytes, std::string> read_import_file(const fs::path& path) {
  if (auto extension = check_preset_file_extension(path); !extension) return std::unexpected(extension.error());
  auto bytes = base::read_file_capped(path, kPresetFileReadCap);
  if (bytes) return ImportBytes{.bytes = std::move(*bytes)};
  if (std::holds_alternative<base::CappedReadError::TooLarge>(bytes.error().kind)) {
    return ImportBytes{.bytes = {}, .too_large = true};
  }
  const auto* io = std::get_if<base::CappedReadError::Io>(&bytes.error().kind);
  return std::unexpected(
      fmt::format("failed to read import file: {}", io != nullptr ? io->error.message() : bytes.error().text()));
}

// Has three outcomes: a graph document, an error that ends the import, or an empty optional that
// tells the caller to go on with the flat readers.
std::expected<std::optional<dsp::DspPresetDocumentV2>, std::string> graph_candidate(const ImportBytes& file,
                                                                                   std::string_view app_version) {
  // A file over the cap fails every parser by size; the probe below is not run for it.
  if (file.too_large) return std::nullopt;
  auto parsed = dsp::parse_any_dsp_preset(file.bytes);
  if (parsed) {
    auto* graph = std::get_if<dsp::DspPresetDocumentV2>(&*parsed);
    // The text parsed but as a flat document, which importable() handles.
    if (graph == nullptr) return std::nullopt;
    if (auto usable = check_preset_app_compatibility(graph->compatibility, app_version); !usable) {
      return std::unexpected(usable.error());
    }
    return std::move(*graph);
  }
  // The flat path reports the size, so this isn't an error here.
  if (parsed.error().kind == dsp::PresetErrorKind::TooLarge) return std::nullopt;
  // With exceptions switched off, broken JSON yields a discarded value, for which is_object() is
  // false. Such a file falls through to the flat readers.
  const auto value = base::json::Value::parse(file.bytes, nullptr, false);
  if (value.is_object()) {
    const auto member = value.find("schema_version");
    // The type test comes before get(), so a negative, fractional or quoted schema_version doesn't
    // count. With 2 the graph parser's message is shown; with 1 or no such member the flat readers
    // get to report the fault.
    if (member != value.end() && member->is_number_unsigned() && member->get<std::uint64_t>() >= 2) {
      return std::unexpected(fmt::format("this voice file cannot be imported: {}", parsed.error().message));
    }
  }
  return std::nullopt;
}

// Tries v1 first and legacy second, and when both fail gives both messages, since it can't tell
// which format the user meant. The compatibility check at the end covers converted legacy
// documents too.
std::expected<ImportablePreset, std::string> importable(const ImportBytes& file, std::string_view proposed_id,
                                                        std::string_view app_version) {
  if (file.too_large) {
    return std::unexpected(fmt::format("file is neither a valid v1 preset ({}) nor a valid legacy preset ({})",
                                       too_large_text(), too_large_text()));
  }
  // read_import_document has already taken out usable graph files before it calls this, so the
  // refusal matters for callers that come straight through parse_importable_preset.
  if (auto any = dsp::parse_any_dsp_preset(file.bytes); any && std::holds_alternative<dsp::DspPresetDocumentV2>(*any)) {
    return std::unexpected(
        std::string("This voice file uses Kivo's newer voice-graph format. Importing it is not available yet."));
  }
  ImportablePreset result;
  auto v1 = dsp::DspPresetDocumentV1::deserialize(file.bytes);
  if (v1) {
    result.document = std::move(*v1);
  } else {
    auto legacy = dsp::LegacyVoicePreset::deserialize(file.bytes);
    if (!legacy) {
      return std::unexpected(fmt::format("file is neither a valid v1 preset ({}) nor a valid legacy preset ({})",
                                         v1.error().message, legacy.error().message));
    }
    // The conversion takes proposed_id, so a commit must be given the id from the preview to
    // convert the same legacy file in the same way.
    auto converted = dsp::import_legacy_voice_preset(*legacy, proposed_id, app_version);
    if (!converted) return std::unexpected(converted.error().message);
    result.document = std::move(*converted);
    result.legacy = true;
  }
  if (auto usable = check_preset_app_compatibility(result.document.compatibility, app_version); !usable) {
    return std::unexpected(usable.error());
  }
  return result;
}

// What was read: a graph document, or a flat one (possibly converted from a legacy file).
using ImportDocument = std::variant<dsp::DspPresetDocumentV2, ImportablePreset>;

// Reads the file once and gives the same bytes to both readers, so a file changing on disk can't
// be judged as graph by one content and as flat by another. An error from graph_candidate stops
// here; only its empty result leads on to importable().
std::expected<ImportDocument, std::string> read_import_document(const fs::path& path, std::string_view proposed_id,
                                                                std::string_view app_version) {
  auto file = read_import_file(path);
  if (!file) return std::unexpected(file.error());
  auto graph = graph_candidate(*file, app_version);
  if (!graph) return std::unexpected(graph.error());
  if (*graph) return ImportDocument(std::move(**graph));
  auto flat = importable(*file, proposed_id, app_version);
  if (!flat) return std::unexpected(flat.error());
  return ImportDocument(std::move(*flat));
}

// Gives the string that the preview hands out as sourceHash for a graph file and that the commit
// compares. Content hash and provenance are left in the document here, unlike in
// graph_identity_hash.
std::expected<std::string, std::string> graph_hash(const dsp::DspPresetDocumentV2& document) {
  auto hash = dsp::encode_preset_canonical(document);
  if (!hash) return std::unexpected(hash.error().message);
  return std::move(*hash);
}

std::expected<std::string, std::string> flat_hash(const dsp::DspPresetDocumentV1& document) {
  auto hash = dsp::preset_content_hash_v1(document);
  if (!hash) return std::unexpected(hash.error().message);
  return std::move(*hash);
}

// The graph hash that ignores where the document came from: no content hash, no provenance.
std::expected<std::string, std::string> graph_identity_hash(dsp::DspPresetDocumentV2 document) {
  // The parameter is a copy, so clearing these fields leaves the caller's document and the library
  // record as they were.
  document.content_hash.reset();
  document.public_provenance.reset();
  return graph_hash(document);
}

// Looks at the entry itself without following links, so a dangling symbolic link still counts as a
// tombstone. The error code overload keeps a missing file from throwing.
bool tombstone_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

const std::string kCopyInstead = "import it as a copy instead";

std::string cannot_replace(std::uint32_t revision, std::uint32_t existing) {
  return fmt::format("revision {} cannot replace existing revision {}; {}", revision, existing, kCopyInstead);
}

// A preset may keep its own name: a match under own_id passes, which lets a new revision be stored
// without renaming it. A match under any other id is refused.
std::expected<void, std::string> check_name_free(const DspPresetDirs& dirs, std::string_view name,
                                                 std::string_view own_id) {
  auto named = find_preset_by_name(dirs, name);
  if (named && named->id != own_id) return std::unexpected(fmt::format("a DSP preset named '{}' already exists", name));
  return {};
}

// The copy rule: a document stored under another id starts over at revision 1 and names its origin.
template <class Document>
void apply_copy_rule(Document& document, std::string_view proposed_id) {
  // Equal ids mean the document keeps its identity, and so its revision. Otherwise, a document "a"
  // at revision 7 stored under "b" becomes "b" at revision 1 with forked_from "a".
  if (document.document_id == proposed_id) return;
  std::string former = std::move(document.document_id);
  document.document_id = std::string(proposed_id);
  document.revision = 1;
  // Existing provenance is kept and only its forked_from is overwritten.
  if (!document.public_provenance) document.public_provenance.emplace();
  document.public_provenance->forked_from = std::move(former);
}

// Expects a document whose id, revision and name are already final. An unknown id is stored as a
// new document; a known one can only gain a higher revision, and only if the record is a
// graph-only preset that isn't a factory one. These conditions match those by which
// preview_preset_import proposes a copy.
std::expected<DspPresetFileEntry, std::string> commit_graph(const DspPresetDirs& dirs,
                                                            dsp::DspPresetDocumentV2 document) {
  const auto record = find_dsp_preset(dirs, document.document_id);
  if (!record) return save_preset_as_new_document(dirs, std::move(document));
  if (record->source == DspPresetSource::factory || record->graphVersion != DspPresetGraphVersion::only) {
    return std::unexpected(std::string("import this voice as a copy instead"));
  }
  // An equal revision is refused as well: with revision 3 stored, an incoming 3 fails and a 4 goes
  // on.
  if (record->revision >= document.revision) return std::unexpected(cannot_replace(document.revision, record->revision));
  if (auto free = check_name_free(dirs, document.metadata.name, document.document_id); !free) return std::unexpected(free.error());
  // Works on the document by reference, so it has to come before the write, which takes both the
  // content and the path from that document.
  if (auto done = finalize_graph_preset_document(document); !done) return std::unexpected(done.error());
  return write_graph_preset_file(document, user_preset_revision_path(dirs.user_dir, document.document_id, document.revision),
                                 true);
}

// Finalizes first, so that the hash compared below is that of the document that would be stored.
// The name is checked before the id is looked up, so a name conflict is reported ahead of a
// duplicate or an old revision.
std::expected<DspPresetFileEntry, std::string> commit_flat(const DspPresetDirs& dirs, dsp::DspPresetDocumentV1 document) {
  if (auto done = finalize_user_preset_document(document); !done) return std::unexpected(done.error());
  if (auto free = check_name_free(dirs, document.metadata.name, document.document_id); !free) return std::unexpected(free.error());
  const auto record = find_dsp_preset(dirs, document.document_id);
  if (!record) return store_new_user_preset(dirs, std::move(document));
  const auto stored = dsp::preset_content_hash_v1(record->document);
  const auto incoming = dsp::preset_content_hash_v1(document);
  // Both hashes must exist to count as equal; if either fails, the revision comparison decides.
  // The duplicate test comes first so that the same voice gets its own message instead of one
  // about revisions.
  if (stored && incoming && *stored == *incoming) {
    return std::unexpected(std::string("this exact voice is already in your library"));
  }
  if (record->revision < document.revision) {
    return write_user_preset_file(document, user_preset_revision_path(dirs.user_dir, document.document_id, document.revision),
                                  true);
  }
  return std::unexpected(cannot_replace(document.revision, record->revision));
}

// Writes the key even without a value, as null, so the reply object has the same members for every
// preview.
void optional_text(TextWriter& out, std::string_view key, const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

}  // namespace

std::string_view preset_import_format_text(PresetImportFormat format) {
  switch (format) {
    case PresetImportFormat::portable_v1:
      return "portable_v1";
    case PresetImportFormat::legacy:
      return "legacy";
    case PresetImportFormat::portable_graph:
      return "portable_graph";
  }
  // Reached only by a value outside the named enumerators. The switch has no default, which lets a
  // compiler warn when a new format is added without a text.
  return "portable_v1";
}

std::string_view preset_import_action_text(PresetImportAction action) {
  switch (action) {
    case PresetImportAction::create:
      return "create";
    case PresetImportAction::add_revision:
      return "add_revision";
    case PresetImportAction::already_exists:
      return "already_exists";
    case PresetImportAction::import_as_copy:
      return "import_as_copy";
    case PresetImportAction::restore_required:
      return "restore_required";
  }
  // As above, only for a value that matches no enumerator.
  return "create";
}

std::string PresetImportPreview::to_json() const {
  TextWriter out(Layout::kCompact);
  out.begin_object();
  out.key("sourceFile");
  out.string(sourceFile);
  out.key("format");
  out.string(preset_import_format_text(format));
  // Null for a legacy file, which gets no original id in the preview.
  optional_text(out, "originalId", originalId);
  out.key("proposedId");
  out.string(proposedId);
  out.key("sourceHash");
  out.string(sourceHash);
  out.key("name");
  out.string(name);
  out.key("revision");
  out.unsigned_integer(revision);
  out.key("effectCount");
  out.unsigned_integer(effectCount);
  out.key("action");
  out.string(preset_import_action_text(action));
  out.key("nameConflict");
  out.boolean(nameConflict);
  optional_text(out, "conflictingName", conflictingName);
  out.key("canConfirm");
  out.boolean(canConfirm);
  out.end_object();
  return out.take();
}

std::expected<std::optional<dsp::DspPresetDocumentV2>, std::string> parse_graph_import_candidate(
    const fs::path& path, std::string_view app_version) {
  auto file = read_import_file(path);
  if (!file) return std::unexpected(file.error());
  return graph_candidate(*file, app_version);
}

std::expected<ImportablePreset, std::string> parse_importable_preset(const fs::path& path, std::string_view proposed_id,
                                                                     std::string_view app_version) {
  auto file = read_import_file(path);
  if (!file) return std::unexpected(file.error());
  return importable(*file, proposed_id, app_version);
}

// Fills the preview from the document, then picks the action by the first rule that fits:
// tombstone, unknown id, identical content, a record that can't take the revision, and last a
// plain new revision. The name conflict is worked out after the action because it depends on the
// id the action leads to.
std::expected<PresetImportPreview, std::string> preview_preset_import(const DspPresetDirs& dirs, const fs::path& path,
                                                                      std::string_view proposed_id,
                                                                      std::string_view app_version) {
  // The id becomes part of a file path, so it is checked before any file is read.
  if (!user_preset_path(dirs.user_dir, proposed_id)) return std::unexpected(std::string("invalid proposed DSP preset ID"));
  auto read = read_import_document(path, proposed_id, app_version);
  if (!read) return std::unexpected(read.error());

  PresetImportPreview preview;
  preview.sourceFile = preset_file_name(path);
  std::string document_id;
  bool graph_branch = false;
  if (auto* graph = std::get_if<dsp::DspPresetDocumentV2>(&*read)) {
    graph_branch = true;
    auto hash = graph_hash(*graph);
    if (!hash) return std::unexpected(hash.error());
    preview.format = PresetImportFormat::portable_graph;
    preview.originalId = graph->document_id;
    preview.sourceHash = std::move(*hash);
    preview.name = graph->metadata.name;
    preview.revision = graph->revision;
    preview.effectCount = dsp::collect_graph_effects(*graph).size();
    document_id = graph->document_id;
  } else {
    const auto& flat = std::get<ImportablePreset>(*read);
    auto hash = flat_hash(flat.document);
    if (!hash) return std::unexpected(hash.error());
    preview.format = flat.legacy ? PresetImportFormat::legacy : PresetImportFormat::portable_v1;
    // A converted legacy document carries the proposed id, which would be misleading as the id the
    // file came with.
    if (!flat.legacy) preview.originalId = flat.document.document_id;
    preview.sourceHash = std::move(*hash);
    preview.name = flat.document.metadata.name;
    preview.revision = flat.document.revision;
    preview.effectCount = flat.document.chain.size();
    document_id = flat.document.document_id;
  }

  // This id comes from the file itself and hasn't been checked yet, so building the path can fail.
  // The tombstone is tested before the library lookup: a deleted voice has to be restored even if
  // a record with its id is found.
  auto tombstone = user_preset_path(dirs.tombstones_dir, document_id);
  if (!tombstone) return std::unexpected(tombstone.error());
  if (tombstone_exists(*tombstone)) {
    preview.action = PresetImportAction::restore_required;
  } else if (const auto record = find_dsp_preset(dirs, document_id); !record) {
    preview.action = PresetImportAction::create;
  } else {
    bool same = false;
    if (graph_branch) {
      const auto& graph = std::get<dsp::DspPresetDocumentV2>(*read);
      // A record without a graph can't equal a graph file, so `same` stays false and the rules
      // below decide.
      if (record->graph) {
        // Both sides leave out content hash and provenance, so a voice that differs from the
        // stored one only in those is reported as already present. sourceHash keeps them and can't
        // be used for this comparison.
        const auto stored = graph_identity_hash(*record->graph);
        const auto incoming = graph_identity_hash(graph);
        same = stored && incoming && *stored == *incoming;
      }
    } else {
      const auto stored = dsp::preset_content_hash_v1(record->document);
      const auto incoming = dsp::preset_content_hash_v1(std::get<ImportablePreset>(*read).document);
      same = stored && incoming && *stored == *incoming;
    }
    if (same) {
      preview.action = PresetImportAction::already_exists;
    } else if (graph_branch && (record->source == DspPresetSource::factory ||
                                record->graphVersion != DspPresetGraphVersion::only)) {
      preview.action = PresetImportAction::import_as_copy;
    } else if (record->revision >= preview.revision) {
      preview.action = PresetImportAction::import_as_copy;
    } else {
      preview.action = PresetImportAction::add_revision;
    }
  }
  // Only a copy gets the fresh id. The commit isn't told the action: apply_copy_rule recognizes a
  // copy by this id differing from the one in the file, so the caller has to pass it back
  // unchanged.
  preview.proposedId = preview.action == PresetImportAction::import_as_copy ? std::string(proposed_id) : document_id;
  // Compared with the id the import would end up under. A new revision keeping its name is no
  // conflict, but a copy is one as long as the original, under its own id, still holds that name.
  if (auto named = find_preset_by_name(dirs, preview.name); named && named->id != preview.proposedId) {
    preview.nameConflict = true;
    preview.conflictingName = named->name;
  }
  // Speaks for the name in the file. The commit doesn't read this flag and takes a name of its
  // own.
  preview.canConfirm = !preview.nameConflict && (preview.action == PresetImportAction::create ||
                                                 preview.action == PresetImportAction::add_revision ||
                                                 preview.action == PresetImportAction::import_as_copy);
  return preview;
}

// Order matters here: check the id, look for a tombstone, read the file, compare the hash, and
// only then apply the copy rule and the new name. The write comes last, in commit_graph or
// commit_flat, so each earlier failure leaves the library untouched.
std::expected<DspPresetFileEntry, std::string> commit_preset_import(const DspPresetDirs& dirs, const fs::path& path,
                                                                    std::string_view proposed_id,
                                                                    std::string_view proposed_name,
                                                                    std::string_view expected_source_hash) {
  if (!user_preset_path(dirs.user_dir, proposed_id)) return std::unexpected(std::string("invalid proposed DSP preset ID"));
  // Tests the id the document will be stored under, so a preview that answered restore_required is
  // refused here too. The dereference relies on the check above having accepted the same id.
  if (tombstone_exists(*user_preset_path(dirs.tombstones_dir, proposed_id))) {
    return std::unexpected(std::string("restore the deleted voice before importing this identity"));
  }
  auto read = read_import_document(path, proposed_id, dsp_preset_app_version());
  if (!read) return std::unexpected(read.error());
  const std::string name(base::unicode::trim_white_space(proposed_name));
  const std::string changed = "the selected voice file changed after preview; preview it again before importing";

  if (auto* graph = std::get_if<dsp::DspPresetDocumentV2>(&*read)) {
    auto hash = graph_hash(*graph);
    if (!hash) return std::unexpected(hash.error());
    // Compared while the document is still as read, which is the state the preview hashed.
    // Applying the copy rule or the name first would change what is hashed.
    if (*hash != expected_source_hash) return std::unexpected(changed);
    apply_copy_rule(*graph, proposed_id);
    graph->metadata.name = name;
    return commit_graph(dirs, std::move(*graph));
  }
  auto& flat = std::get<ImportablePreset>(*read);
  auto hash = flat_hash(flat.document);
  if (!hash) return std::unexpected(hash.error());
  // For a legacy file this is the hash of the converted document, not of the file's bytes.
  if (*hash != expected_source_hash) return std::unexpected(changed);
  apply_copy_rule(flat.document, proposed_id);
  flat.document.metadata.name = name;
  return commit_flat(dirs, std::move(flat.document));
}

std::expected<DspPresetFileEntry, std::string> import_dsp_preset_file(const DspPresetDirs& dirs, const fs::path& path,
                                                                      std::string_view proposed_id) {
  // A graph file ends here with the refusal from importable(); only the preview and commit pair
  // takes that format.
  auto flat = parse_importable_preset(path, proposed_id, dsp_preset_app_version());
  if (!flat) return std::unexpected(flat.error());
  return store_new_user_preset(dirs, std::move(flat->document));
}

namespace {

// Turns a failure to find the preset directories into a failed command, so the handlers only deal
// with valid ones. The callback runs before this returns, which is why the lambdas below may
// capture locals by reference.
template <class Answer>
Outcome with_dirs(const platform::Paths& paths, Answer answer) {
  auto dirs = resolve_dsp_preset_dirs(paths);
  if (!dirs) return commands::fail(dirs.error().message);
  return answer(*dirs);
}

// Only a file the user chose in the file dialog: the page must not pick what is read.
std::optional<Outcome> refused_preset_file(const std::string& file) {
  // An empty result means the file may be read; a value is the refusal to send back.
  if (platform::was_picked(file, platform::PickedFor::kReading)) return std::nullopt;
  return commands::fail("Failed to import the preset: choose the file in the file dialog");
}

void bind_import_dsp_preset(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "import_dsp_preset", context, std::move(call),
      [](platform::Paths& paths, const std::string& file) -> Outcome {
        if (auto refused = refused_preset_file(file)) return *refused;
        // Used only if the file turns out to be a legacy one; a v1 document keeps its own id.
        const std::string proposed_id = new_dsp_preset_id();
        return with_dirs(paths, [&](const DspPresetDirs& dirs) -> Outcome {
          auto entry = import_dsp_preset_file(dirs, file, proposed_id);
          if (!entry) return commands::fail(entry.error());
          base::logger("app.presets")->info("Imported DSP preset '{}' as {}", entry->name, entry->id);
          return Reply(base::json::Value(entry->name));
        });
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"filePath"});
}

void bind_preview_import_dsp_preset(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "preview_import_dsp_preset", context, std::move(call),
      [](platform::Paths& paths, const std::string& file) -> Outcome {
        if (auto refused = refused_preset_file(file)) return *refused;
        // A new id for each preview. Nothing is reserved for it: it lives on only in the reply,
        // from which the page sends it back on confirmation.
        const std::string proposed_id = new_dsp_preset_id();
        return with_dirs(paths, [&](const DspPresetDirs& dirs) -> Outcome {
          auto preview = preview_preset_import(dirs, file, proposed_id, dsp_preset_app_version());
          if (!preview) return commands::fail(preview.error());
          return Reply::text(preview->to_json());
        });
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"filePath"});
}

void bind_confirm_import_dsp_preset(const commands::CommandContext& context, commands::Invocation&& call) {
  commands::run_immediate(
      "confirm_import_dsp_preset", context, std::move(call),
      [](platform::Paths& paths, const std::string& file, const std::string& proposed_id, const std::string& name,
         const std::string& hash) -> Outcome {
        // The path comes from the page again with this call, so the earlier check in the preview
        // doesn't cover it. The id is page input as well and is checked in commit_preset_import.
        if (auto refused = refused_preset_file(file)) return *refused;
        return with_dirs(paths, [&](const DspPresetDirs& dirs) -> Outcome {
          auto entry = commit_preset_import(dirs, file, proposed_id, name, hash);
          if (!entry) return commands::fail(entry.error());
          return Reply::text(entry->to_json());
        });
      },
      State<platform::Paths>{"app"}, Arg<std::string>{"filePath"}, Arg<std::string>{"proposedId"},
      Arg<std::string>{"proposedName"}, Arg<std::string>{"expectedSourceHash"});
}

}  // namespace

void register_preset_import_commands(commands::CommandRegistry& registry) {
  // Each name also appears as the first argument of run_immediate in the bound function, so a
  // rename has to change both.
  registry.bind("import_dsp_preset", &bind_import_dsp_preset);
  registry.bind("preview_import_dsp_preset", &bind_preview_import_dsp_preset);
  registry.bind("confirm_import_dsp_preset", &bind_confirm_import_dsp_preset);
}

}  // namespace kivo::app
