/*
 * Turns preset documents into files whose contents are proven by reading them back, and hands out
 * listed presets with a fresh content hash. The usual order is to finalize a document, which
 * validates it and fills in its hash, then choose a path and write. The v1 and graph writers
 * differ in how they make the text and what they compare afterwards; both end in
 * publish_preset_file, which takes that comparison as a callback and so knows nothing of document
 * versions. Errors travel up as message text, and calls share no state but the file system.
 */
#include "app/presets/preset_library/preset_store.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/presets/preset_library/dsp_preset_library.h"
#include "kivo-base/files.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-dsp/graph_preset_store.h"
#include "kivo-dsp/graph_preset_validation.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_validation.h"

namespace kivo::app {
namespace fs = std::filesystem;
namespace {

// Owner read-write, others read: the user's own documents.
constexpr mode_t kPresetFileMode = 0644;

// No slash passes, so a file name built from an accepted id stays a single path component. Even
// "..." is accepted and simply becomes "....json".
bool is_store_id(std::string_view id) {
  return id.size() >= 3 && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
         });
}

std::string publish_error_text(const base::AtomicWriteError& error, std::string_view name) {
  switch (error.step) {
    case base::AtomicWriteStep::kCheckSize:
      return fmt::format("failed to write temporary preset file: {}", error.text());
    case base::AtomicWriteStep::kCreateTemporary:
      return fmt::format("failed to create temporary preset file: {}", error.error.message());
    case base::AtomicWriteStep::kWriteTemporary:
      return fmt::format("failed to write temporary preset file: {}", error.error.message());
    case base::AtomicWriteStep::kSyncTemporary:
      return fmt::format("failed to flush temporary preset file: {}", error.error.message());
    case base::AtomicWriteStep::kReplace:
      // Reached when something took the name after publish_preset_file had looked for it. The
      // wording matches that earlier check, so callers see one message for both cases.
      if (error.error == std::errc::file_exists) return fmt::format("a preset file named '{}' already exists", name);
      return fmt::format("failed to atomically publish preset: {}", error.error.message());
  }
  // The switch has no default, so a step value outside the listed cases ends up here.
  return error.text();
}

std::optional<std::string> hash_or_none(const dsp::DspPresetDocumentV1& document) {
  auto hash = dsp::preset_content_hash_v1(document);
  if (!hash) return std::nullopt;
  return std::move(*hash);
}

// Compares meaning rather than bytes: the stored text is parsed and hashed again, so its layout
// has no influence. The expected hash comes from the in-memory document, not from its content_hash
// field.
bool verify_stored_v1(const dsp::DspPresetDocumentV1& requested, const std::optional<std::string>& expected_hash,
                      std::string_view stored) {
  auto parsed = dsp::DspPresetDocumentV1::deserialize(stored);
  if (!parsed || parsed->document_id != requested.document_id) return false;
  return hash_or_none(*parsed) == expected_hash;
}

}  // namespace

std::string DspPresetFileEntry::to_json() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("id");
  out.string(id);
  out.key("revision");
  out.unsigned_integer(revision);
  out.key("name");
  out.string(name);
  out.key("fileName");
  out.string(fileName);
  out.end_object();
  return out.take();
}

// The id is checked before it becomes part of a path. "voice-a" gives "voice-a.json" in the
// folder, "ab" is refused as too short.
std::expected<fs::path, std::string> user_preset_path(const fs::path& folder, std::string_view document_id) {
  if (!is_store_id(document_id)) return std::unexpected(std::string("invalid DSP preset ID"));
  return folder / fmt::format("{}.json", document_id);
}

// "voice-a" with revision 2 gives "voice-a.r2.json". A caller must have checked the id beforehand,
// for instance through user_preset_path.
fs::path user_preset_revision_path(const fs::path& folder, std::string_view document_id, std::uint32_t revision) {
  return folder / fmt::format("{}.r{}.json", document_id, revision);
}

std::expected<void, std::string> check_preset_file_extension(const fs::path& path) {
  // A path that ends in a slash has no file name; the empty string then holds no dot and is
  // refused below.
  const std::string name = path.has_filename() ? path.filename().string() : std::string();
  const std::size_t dot = name.rfind('.');
  // Only the last dot counts. "Lead.JSON" has it at 4 of 9 characters, leaving 4, and matches once
  // lowered; "a.json.bak" leaves 3 and fails; ".json" fails because its dot is at 0.
  const bool ok = name != ".." && dot != std::string::npos && dot != 0 && name.size() - dot - 1 == 4 &&
                  std::ranges::equal(std::string_view(name).substr(dot + 1), std::string_view("json"),
                                     [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
  if (!ok) return std::unexpected(std::string("DSP preset files must use the .json extension"));
  return {};
}

// Works in place, so the document is changed even on failure: after a failed first validation or
// hashing it has no content hash, after a failed second validation it holds the new one.
std::expected<void, std::string> finalize_user_preset_document(dsp::DspPresetDocumentV1& document) {
  // A hash left from before an edit must not take part in the first validation.
  document.content_hash.reset();
  if (auto valid = dsp::validate_dsp_preset_v1(document); !valid) return std::unexpected(valid.error().message);
  auto hash = dsp::preset_content_hash_v1(document);
  if (!hash) return std::unexpected(hash.error().message);
  document.content_hash = std::move(*hash);
  // The second pass covers the document in the form that will be stored, with its hash present.
  if (auto valid = dsp::validate_dsp_preset_v1(document); !valid) return std::unexpected(valid.error().message);
  return {};
}

// Follows the same steps as the v1 version and leaves the document in the same states on failure;
// the hash stored here is the result of encode_preset_canonical.
std::expected<void, std::string> finalize_graph_preset_document(dsp::DspPresetDocumentV2& document) {
  document.content_hash.reset();
  if (auto valid = dsp::validate_dsp_preset_v2(document); !valid) return std::unexpected(valid.error().message);
  auto hash = dsp::encode_preset_canonical(document);
  if (!hash) return std::unexpected(hash.error().message);
  document.content_hash = std::move(*hash);
  if (auto valid = dsp::validate_dsp_preset_v2(document); !valid) return std::unexpected(valid.error().message);
  return {};
}

std::string saved_preset_text(const dsp::DspPresetDocumentV1& document) {
  std::string text = document.serialize(base::json::Layout::kPretty);
  if (text.size() <= dsp::MAX_PRESET_BYTES) return text;
  // The compact text is not measured here. If it is still over the cap, the atomic writer refuses
  // it, because publish_preset_file passes the same limit.
  return document.serialize(base::json::Layout::kCompact);
}

// Id, revision and name come from the document; the path supplies just the file name, and nothing
// is parsed out of it.
DspPresetFileEntry preset_list_entry(const dsp::DspPresetDocumentV1& document, const fs::path& path) {
  return DspPresetFileEntry{document.document_id, document.revision, document.metadata.name, preset_file_name(path)};
}

DspPresetFileEntry graph_preset_list_entry(const dsp::DspPresetDocumentV2& document, const fs::path& path) {
  return DspPresetFileEntry{document.document_id, document.revision, document.metadata.name, preset_file_name(path)};
}

// Extension and validity are settled before the disk is touched. The document is const, so its
// content_hash is written as it stands: finalize first if the file should carry a fresh one.
std::expected<DspPresetFileEntry, std::string> write_user_preset_file(const dsp::DspPresetDocumentV1& document,
                                                                      const fs::path& path, bool create_folders) {
  if (auto extension = check_preset_file_extension(path); !extension) return std::unexpected(extension.error());
  if (auto valid = dsp::validate_dsp_preset_v1(document); !valid) return std::unexpected(valid.error().message);
  const std::string text = saved_preset_text(document);
  const std::optional<std::string> expected_hash = hash_or_none(document);
  auto published = publish_preset_file(text, path, create_folders, [&](std::string_view stored) {
    return verify_stored_v1(document, expected_hash, stored);
  });
  if (!published) return std::unexpected(std::move(published.error()));
  return preset_list_entry(document, path);
}

std::expected<DspPresetFileEntry, std::string> write_graph_preset_file(const dsp::DspPresetDocumentV2& document,
                                                                       const fs::path& path, bool create_folders) {
  if (auto extension = check_preset_file_extension(path); !extension) return std::unexpected(extension.error());
  // Yields both the text and the hash that the stored bytes are later checked against, so the two
  // belong to the same serialization.
  auto saved = dsp::serialize_preset_document_for_save(document);
  if (!saved) return std::unexpected(std::move(saved.error().message));
  auto published = publish_preset_file(saved->text, path, create_folders, [&](std::string_view stored) {
    return dsp::verify_stored_graph_preset(document, saved->content_hash, stored);
  });
  if (!published) return std::unexpected(std::move(published.error()));
  return graph_preset_list_entry(document, path);
}

std::expected<void, std::string> publish_preset_file(std::string_view bytes, const fs::path& target,
                                                     bool create_folders, const PresetVerifier& verifier) {
  // A bare "lead.json" has an empty parent and is refused rather than written to the current
  // directory.
  const fs::path parent = target.parent_path();
  if (parent.empty()) return std::unexpected(std::string("preset destination has no parent directory"));
  std::error_code error;
  if (create_folders) {
    base::create_own_folders(parent, error);
    if (error) return std::unexpected(fmt::format("failed to create preset directory: {}", error.message()));
  } else if (!fs::is_directory(parent, error)) {
    // A failed status query also ends here, since is_directory then returns false.
    return std::unexpected(std::string("preset destination directory does not exist"));
  }
  const std::string name = preset_file_name(target);
  // symlink_status does not follow links, so a dangling link also counts as an existing file. This
  // check gives an early answer; the no-replace write below is what decides between two writers
  // that both get past it.
  if (fs::exists(fs::symlink_status(target, error))) {
    return std::unexpected(fmt::format("a preset file named '{}' already exists", name));
  }
  if (auto written = base::write_file_atomic_no_replace(target, bytes, kPresetFileMode, dsp::MAX_PRESET_BYTES);
      !written) {
    return std::unexpected(publish_error_text(written.error(), name));
  }

  // Reads the target itself, after the move, so the check covers what later readers will open.
  const auto read_and_verify = [&]() -> std::expected<void, std::string> {
    auto stored = base::read_file_capped(target, kPresetFileReadCap);
    if (!stored) return std::unexpected(fmt::format("failed to verify stored preset: {}", stored.error().text()));
    if (!verifier(*stored)) return std::unexpected(std::string("stored preset did not match the requested document"));
    return {};
  };
  auto verified = read_and_verify();
  if (verified) return {};
  // A second read that verifies means the stored file is the document: the write succeeded.
  if (fs::exists(fs::symlink_status(target, error)) && read_and_verify()) return {};
  // Reached only after this call's own write succeeded, so a file that made the write fail is not
  // removed. A failed removal is ignored, and the caller gets the first read's error, whatever the
  // second one met.
  fs::remove(target, error);
  return verified;
}

std::expected<FinalizedPresetDocument, std::string> load_finalized_preset_document(const DspPresetDirs& dirs,
                                                                                  std::string_view id) {
  auto entry = find_dsp_preset(dirs, id);
  if (!entry) return std::unexpected(fmt::format("DSP preset not found: {}", id));
  if (entry->graph) {
    // Finalizing rewrites content_hash, so it is done on a clone and the listed entry keeps its
    // own value. The v1 branch copies the document for the same reason.
    dsp::DspPresetDocumentV2 document = entry->graph->clone();
    if (auto done = finalize_graph_preset_document(document); !done) return std::unexpected(std::move(done.error()));
    return FinalizedPresetDocument(std::move(document));
  }
  dsp::DspPresetDocumentV1 document = entry->document;
  if (auto done = finalize_user_preset_document(document); !done) return std::unexpected(std::move(done.error()));
  return FinalizedPresetDocument(std::move(document));
}

}  // namespace kivo::app
