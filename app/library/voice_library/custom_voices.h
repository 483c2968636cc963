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

// At start, what imports killed before they finished left in the voices folder: each folder that
// voices.json does not name, whose name has the shape of an imported voice's id ("<name>_<seconds>"
// or "<name>_<seconds>_<n>") and which holds nothing but the files an import writes ("model.onnx",
// "model.index", "avatar.<ext>" and their temporaries) is removed, with a log line. Nothing is
// removed unless voices.json is read whole. The number of folders removed.
std::size_t remove_unnamed_voice_folders(const platform::Paths& paths);

// Binds create_rvc_voice and delete_rvc_voice.
void register_custom_voice_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
