#pragma once
// A user's own voice model added to the voice library, and voices removed from it.
//
//   auto entry = import_custom_voice(paths, clock, probe, "My Voice", "/home/u/model.onnx", {}, {});
//   auto source = delete_rvc_voice(clock, library_state, paths, "my_voice_1700000000", events);
//
// The import probes the source file in an inference worker, copies it (and the optional index and
// picture) into a folder of its own under the voices folder and appends the entry to voices.json;
// the user's files are only read. Its folder is created exclusively: a second import of the same
// name within the same second takes the id with "_2", "_3", ... appended, so two voices never
// share a folder.
//
// Threads: blocking threads; the probe takes up to its 180 s.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/base/commands/command_table.h"
#include "app/library/voice_library/voice_library.h"
#include "kivo-base/clock.h"
#include "platform/paths.h"
#include "kivo-core/probe.h"

namespace kivo::app {

struct VoiceSwitching;
struct VoiceLibraryState;

// The model probe: the worker's facts of the file, or its failure text.
using CustomVoiceProbe = std::function<std::expected<core::WorkerModelInfo, std::string>(const std::string& path)>;

// Where managed (tests), the probe the import uses instead of the inference worker's.
struct CustomVoiceProbeOverride {
  CustomVoiceProbe probe;
};

std::expected<VoiceEntry, std::string> import_custom_voice(const platform::Paths& paths, const base::Clock& clock,
                                                           const CustomVoiceProbe& probe, std::string_view name,
                                                           const std::string& model_source,
                                                           const std::optional<std::string>& index_source,
                                                           const std::optional<std::string>& image_source);

std::string abandon_custom_voice_import(const std::filesystem::path& folder, std::string_view step,
                                        std::string_view error);
std::expected<void, std::string> append_voice_entry(const platform::Paths& paths, const VoiceEntry& entry);

using LibraryEventSink = std::function<void(std::string event, base::json::Value payload)>;

// Removes the voice `id`; the source of the removed entry. Removing the library's active voice lets
// the running AI voice go through `library_state`.
std::expected<VoiceSource, std::string> delete_rvc_voice(VoiceSwitching& switching, const VoiceLibraryState& library_state,
                                                         const platform::Paths& paths, const std::string& id,
                                                         const LibraryEventSink& events);

// At start, what imports killed before they finished left in the voices folder. An import writes
// the index and the picture first and publishes "model.onnx" last, so a folder without a finished
// model is an import that did not finish: each folder that voices.json does not name, whose name has
// the shape of an imported voice's id ("<name>_<seconds>" or "<name>_<seconds>_<n>"), which holds
// nothing but the files an import writes ("model.index", "avatar.<ext>" and their temporaries, the
// model's temporary) and no "model.onnx", is removed, with a log line. A folder with its model is a
// whole voice and is never removed (recover_voice_library lists it again). Nothing is removed unless
// voices.json is read whole. The number of folders removed.
std::size_t remove_unnamed_voice_folders(const platform::Paths& paths);

struct VoiceLibraryRecovery {
  std::size_t from_kept_copy = 0;  // entries read from a kept "voices.unreadable-....json"
  std::size_t from_folders = 0;    // entries rebuilt from a voice's folder
  std::size_t total() const { return from_kept_copy + from_folders; }
};

// At start, before the sweep: gives back to voices.json the voices that are on disk but that it no
// longer names (the file unreadable, removed, or reset to an empty list by another program).
//  - When voices.json is missing or does not read whole, the entries of its kept copies
//    ("voices.unreadable-<digest>.json", newest first) that read, whose id the library lacks and
//    whose model file is on disk are taken as they were.
//  - Then every folder of the voices folder that no entry names, of an imported voice's id shape,
//    holding nothing but an import's files and a finished "model.onnx", becomes an entry again: its
//    id is the folder's name, its name the id without the seconds (underscores as spaces), its
//    index and picture what the folder holds, its creation time the id's seconds (the epoch past the
//    year 9999), source "custom";
//    the model facts stay unknown until the voice is probed again.
// The library is saved when anything was recovered, and the outcome is logged ("Recovered {n}
// voice(s) that voices.json no longer named: ...") and kept for the page
// (last_voice_library_recovery). Opening voices.json never waits on a FIFO nor reads past its cap.
VoiceLibraryRecovery recover_voice_library(const platform::Paths& paths);

// What the last recover_voice_library of this process gave back; all zero before it runs.
VoiceLibraryRecovery last_voice_library_recovery();

// Binds create_rvc_voice and delete_rvc_voice.
void register_custom_voice_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
