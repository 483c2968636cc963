#pragma once
// The user preset store: one immutable file per stored revision of a document, published without
// ever replacing a file and read back to prove that the stored bytes are the requested document.
//
//   auto path = user_preset_path(dirs.user_dir, document.document_id);   // "voice-a.json"
//   if (auto done = finalize_user_preset_document(document); !done) return fail(done.error());
//   auto entry = write_user_preset_file(document, *path, true);
//   if (!entry) return fail(entry.error());   // "a preset file named 'voice-a.json' already exists"
//
// File names: the first revision of a document is "<id>.json", later ones "<id>.r<revision>.json";
// none is deleted when a newer one is written. Ids: 3 to 128 of ASCII letters, digits, ".", "-"
// and "_" ("invalid DSP preset ID").
//
// A document is written in the two-space layout unless that text is longer than the 65536 bytes
// every preset reader accepts; then it is written compact (the same members; the content hash
// ignores layout), so a document that passed validation is never stored in a form that cannot be
// read back. Publication goes through the atomic writer with no-replace: a temporary file in the
// target's folder, synced, then moved to the target in one step that fails when anything is there.
// The target is then read back (capped) and verified; when that fails it is read once more, and it
// is removed only when the second read fails too. A second read that verifies means the store
// succeeded, and the entry is returned.
//
// Every failure is one message text. No lock: two writers of one target cannot both succeed.
// Blocks on file I/O (syncs to disk): not for the audio thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "kivo-dsp/preset_document.h"
#include "kivo-dsp/preset_document_v2.h"

namespace kivo::app {

struct DspPresetFileEntry {
  std::string id;
  std::uint32_t revision = 0;
  std::string name;
  std::string fileName;

  // {"id":…,"revision":…,"name":…,"fileName":…}
  std::string to_json() const;

  friend bool operator==(const DspPresetFileEntry&, const DspPresetFileEntry&) = default;
};

std::expected<std::filesystem::path, std::string> user_preset_path(const std::filesystem::path& folder,
                                                                   std::string_view document_id);
// "<id>.r<revision>.json" in `folder`; the id is not checked.
std::filesystem::path user_preset_revision_path(const std::filesystem::path& folder, std::string_view document_id,
                                                std::uint32_t revision);
// The final component must carry the extension "json" in any ASCII case after a first character.
std::expected<void, std::string> check_preset_file_extension(const std::filesystem::path& path);

// Validate, store the content hash, validate again; the validator's or hasher's message.
std::expected<void, std::string> finalize_user_preset_document(dsp::DspPresetDocumentV1& document);
std::expected<void, std::string> finalize_graph_preset_document(dsp::DspPresetDocumentV2& document);

// The stored text of a v1 document: two-space layout, or compact when that would exceed the cap.
std::string saved_preset_text(const dsp::DspPresetDocumentV1& document);

DspPresetFileEntry preset_list_entry(const dsp::DspPresetDocumentV1& document, const std::filesystem::path& path);
DspPresetFileEntry graph_preset_list_entry(const dsp::DspPresetDocumentV2& document, const std::filesystem::path& path);

std::expected<DspPresetFileEntry, std::string> write_user_preset_file(const dsp::DspPresetDocumentV1& document,
                                                                      const std::filesystem::path& path,
                                                                      bool create_folders);
std::expected<DspPresetFileEntry, std::string> write_graph_preset_file(const dsp::DspPresetDocumentV2& document,
                                                                       const std::filesystem::path& path,
                                                                       bool create_folders);

// True when the bytes read back from a target are the requested document.
using PresetVerifier = std::function<bool(std::string_view stored_bytes)>;

std::expected<void, std::string> publish_preset_file(std::string_view bytes, const std::filesystem::path& target,
                                                     bool create_folders, const PresetVerifier& verifier);

// A preset's document as stored, graph or v1.
using FinalizedPresetDocument = std::variant<dsp::DspPresetDocumentV1, dsp::DspPresetDocumentV2>;

// The document of the listed preset with this id (its graph document when it has one), validated
// with a fresh content hash: "DSP preset not found: <id>" or the validator's message.
std::expected<FinalizedPresetDocument, std::string> load_finalized_preset_document(const DspPresetDirs& dirs,
                                                                                  std::string_view id);

}  // namespace kivo::app
