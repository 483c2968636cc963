#pragma once
// The import commands: `prepare_vocarium_voice_import`, `read_vocarium_import_checkpoint` (a byte
// reply), `write_vocarium_import_onnx` (a byte payload with its two request headers),
// `commit_vocarium_voice_import` and `cancel_vocarium_voice_import`. Each body runs on the blocking
// pool (the preparation lock, the network, files and the model probe). Where a
// `VocariumImportServices` is managed (tests), its services and state replace the build's hosts,
// the live probe and the process's import state.

#include <memory>
#include <optional>

#include "app/base/commands/command_table.h"
#include "app/library/vocarium_import/import_jobs.h"

namespace kivo::app::vocarium {

struct VocariumImportServices {
  std::optional<ImportServices> services{};  // its voices_dir and voice_library_file, when empty, are the app's
  std::shared_ptr<ImportState> state{};
};

void register_vocarium_import_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app::vocarium
