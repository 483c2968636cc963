/*
 * Connects the page's studio commands to the file work behind them. A task command starts a job on
 * the blocking pool and answers from the job's completion callback, while the two immediate
 * commands return their outcome directly. The import and waveform tasks settle the workspace and
 * their path checks before the job starts; the media and save tasks leave all of that to the job.
 * Nothing is remembered here between calls: the folders are worked out again from the shared paths
 * each time.
 */
#include "app/speech/studio/studio_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

#include "app/base/commands/command_binding.h"
#include "app/speech/studio/studio_files.h"
#include "app/speech/studio/studio_import.h"
#include "platform/picked_files.h"
#include "app/speech/studio/studio_workspace.h"
#include "kivo-base/base64.h"
#include "kivo-base/json.h"
#include "platform/paths.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

using commands::Arg;
using commands::Reply;
using commands::State;

// Refuses in order: missing file or folder, other special file, file not picked in the dialog, no
// workspace. Only then does a job start, so a refusal costs no pool thread. Each refusal returns
// at once, which keeps it to one reply per call.
void import_audio(commands::TaskReply reply, platform::Paths& paths, std::string path) {
  // A folder holds no audio file; a pipe, socket or device would block or never end the decoder.
  struct stat status {};
  // stat follows symbolic links, so a link is judged by the file it points to, and a dangling link
  // counts as missing.
  if (::stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
    return reply(commands::fail("The selected audio file does not exist."));
  }
  if (!S_ISREG(status.st_mode)) return reply(commands::fail("The selected audio file is not a regular file."));
  // Only a file the user chose in the file dialog: the page must not pick what is read.
  if (!platform::was_picked(fs::path(path), platform::PickedFor::kReading)) {
    return reply(commands::fail("Failed to import the audio file: choose the file in the file dialog"));
  }
  std::string display_name = studio_import_display_name(path);
  auto workspace = prepare_studio_workspace(paths);
  if (!workspace) return reply(commands::fail(workspace.error()));
  // The job gets its own copies of the path, name and workspace, because this function's locals
  // are gone by the time it runs. It does not need `paths`, since the workspace is already
  // resolved.
  reply.runtime().spawn_blocking(
      [picked = fs::path(path), display_name = std::move(display_name), workspace = *workspace] {
        return studio_import_audio_blocking(picked, display_name, workspace);
      },
      [reply](std::expected<std::expected<StudioMediaInfo, std::string>, base::JobEnded> imported) {
        // Two layers of failure: the outer one means the job itself ended without a result, the
        // inner one is the import's own error text. The outer must be tested first, as there is no
        // inner value to look at without it.
        if (!imported) return reply(commands::fail("Studio import task failed: " + imported.error().message));
        if (!*imported) return reply(commands::fail(imported->error()));
        reply(Reply::text(studio_media_info_json(**imported)));
      });
}

// Looks only in the inputs folder, unlike read_media_piece, so a conversion result has no waveform
// here. `bins` goes on unchecked to studio_waveform_bins.
void waveform(commands::TaskReply reply, platform::Paths& paths, std::string path, std::uint64_t bins) {
  auto workspace = prepare_studio_workspace(paths);
  if (!workspace) return reply(commands::fail(workspace.error()));
  auto canonical = resolve_studio_path(workspace->inputs, path, "Studio input");
  if (!canonical) return reply(commands::fail(canonical.error()));
  reply.runtime().spawn_blocking(
      [canonical = *canonical, bins] { return studio_waveform_bins(canonical, bins); },
      [reply](std::expected<std::expected<std::vector<WaveformBin>, std::string>, base::JobEnded> reduced) {
        if (!reduced) return reply(commands::fail("Studio waveform task failed: " + reduced.error().message));
        if (!*reduced) return reply(commands::fail(reduced->error()));
        reply(Reply::text(waveform_json(**reduced)));
      });
}

// One piece of a recording, an import or a conversion result for the page's players: at most
// kStudioMediaPieceBytes from `offset`, as {"size": the file's length in bytes, "data": base64}.
// Only regular files of the inputs and outputs folders are read.
std::expected<std::string, std::string> read_media_piece(const platform::Paths& paths, const std::string& path,
                                                         std::uint64_t offset, std::uint64_t length) {
  // Each call resolves, opens and measures the file anew, so pieces may be asked for in any order
  // and no handle stays open between them.
  auto workspace = prepare_studio_workspace(paths);
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto canonical = resolve_studio_path(workspace->inputs, path, "Studio media");
  // The outputs folder is tried only when the inputs folder refuses the path. If both refuse, the
  // caller sees the error of the outputs lookup.
  if (!canonical) canonical = resolve_studio_path(workspace->outputs, path, "Studio media");
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  std::error_code error;
  if (!fs::is_regular_file(*canonical, error)) return std::unexpected(std::string("Studio media is not a file."));
  std::ifstream file(*canonical, std::ios::binary);
  if (!file) return std::unexpected(std::string("Failed to read Studio media: the file could not be opened"));
  file.seekg(0, std::ios::end);
  // tellg gives -1 on failure; the max turns that into a size of 0 instead of a huge unsigned
  // number.
  const auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(0, file.tellg()));
  // Clamping the offset first keeps `size - from` from wrapping below zero. With a size of
  // 2,500,000, an offset of 2,097,152 and a length of 1,048,576, the count is the remaining
  // 402,848. An offset at or past the end gives an empty piece together with the size, not an
  // error.
  const std::uint64_t from = std::min(offset, size);
  const std::uint64_t count = std::min({length, kStudioMediaPieceBytes, size - from});
  std::string bytes(static_cast<std::size_t>(count), '\0');
  file.seekg(static_cast<std::streamoff>(from));
  // read fails when it gets fewer bytes than asked for, so a file that shrinks after it was
  // measured gives an error and not a piece padded with zero bytes.
  if (!file.read(bytes.data(), static_cast<std::streamsize>(count))) {
    return std::unexpected(std::string("Failed to read Studio media: the file ended early"));
  }
  return base::json::Value{{"size", size}, {"data", base::base64_encode(bytes)}}.dump();
}

void read_media(commands::TaskReply reply, platform::Paths& paths, std::string path, std::uint64_t offset,
                std::uint64_t length) {
  // `paths` is captured by value: the job works on its own copy and does not depend on the
  // reference passed in here.
  reply.runtime().spawn_blocking(
      [paths, path = std::move(path), offset, length] { return read_media_piece(paths, path, offset, length); },
      [reply](std::expected<std::expected<std::string, std::string>, base::JobEnded> read) {
        if (!read) return reply(commands::fail("Studio media read failed: " + read.error().message));
        if (!*read) return reply(commands::fail(read->error()));
        reply(Reply::text(std::move(**read)));
      });
}

// Does no checks of its own; both paths go to studio_save_file as they came, inside the job.
void save_file(commands::TaskReply reply, platform::Paths& paths, std::string source, std::string destination) {
  reply.runtime().spawn_blocking(
      [paths, source = std::move(source), destination = std::move(destination)] {
        return studio_save_file(paths, source, destination);
      },
      [reply](std::expected<std::expected<void, std::string>, base::JobEnded> saved) {
        // Unlike the other tasks, this one passes on the job's own message with no text in front.
        // Success is an empty reply.
        if (!saved) return reply(commands::fail(saved.error().message));
        if (!*saved) return reply(commands::fail(saved->error()));
        reply(Reply());
      });
}

}  // namespace

// In a task binding, the State and Arg entries after the function stand in the order of its
// parameters that follow `reply`. The strings in Arg are the names the caller's arguments carry,
// so renaming one breaks its callers without a compile error.
void register_studio_commands(commands::CommandRegistry& registry) {
  registry.bind("studio_import_audio", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task("studio_import_audio", context, std::move(call), import_audio, State<platform::Paths>{"app"},
                       Arg<std::string>{"path"});
  });
  registry.bind("studio_get_waveform", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task("studio_get_waveform", context, std::move(call), waveform, State<platform::Paths>{"app"},
                       Arg<std::string>{"path"}, Arg<std::uint64_t>{"bins"});
  });
  registry.bind("studio_read_media", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task("studio_read_media", context, std::move(call), read_media, State<platform::Paths>{"app"},
                       Arg<std::string>{"path"}, Arg<std::uint64_t>{"offset"}, Arg<std::uint64_t>{"length"});
  });
  registry.bind("studio_save_file", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_task("studio_save_file", context, std::move(call), save_file, State<platform::Paths>{"app"},
                       Arg<std::string>{"sourcePath"}, Arg<std::string>{"destinationPath"});
  });
  // Runs on the calling thread and returns its outcome, so the body has no TaskReply and should
  // stay short.
  registry.bind("studio_get_file_info", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "studio_get_file_info", context, std::move(call),
        [](platform::Paths& paths, std::string path) -> commands::Outcome {
          auto info = studio_get_file_info(paths, path);
          if (!info) return commands::fail(info.error());
          return Reply::text(studio_media_info_json(*info));
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"path"});
  });
  registry.bind("studio_discard_media", [](const commands::CommandContext& context, commands::Invocation&& call) {
    commands::run_immediate(
        "studio_discard_media", context, std::move(call),
        [](platform::Paths& paths, std::string path) -> commands::Outcome {
          auto discarded = studio_discard_media(paths, path);
          if (!discarded) return commands::fail(discarded.error());
          return Reply();
        },
        State<platform::Paths>{"app"}, Arg<std::string>{"path"});
  });
}

}  // namespace kivo::app
