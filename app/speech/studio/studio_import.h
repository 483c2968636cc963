#pragma once
// Importing an audio file the user picked (WAV, MP3, FLAC, Ogg Vorbis or Opus) as a studio input:
// decoded by its content through libsndfile, mixed to one channel of 16-bit samples at its own rate
// and staged as a WAV file in the workspace's inputs.
//
//   auto info = kivo::app::studio_import_audio_blocking(picked, studio_import_display_name(picked),
//                                                       *workspace);
//
// The extension (wav, mp3, flac, ogg, oga; any letter case) only admits the file and names its
// format. Sample rates 8000..192000 Hz and 1..8 channels are accepted; at most 300 s, refused
// before decoding when the container tells its length, else as soon as decoding passes it. A
// frame's samples are summed as 64-bit integers and divided by the channel count toward zero.
// libsndfile hands out whole frames only, so a stream never ends inside a frame here. The file is
// written into `partial` and renamed into `inputs`; no failure leaves a new file behind.
//
// Blocks on decoding and file I/O: run it on the blocking pool. No state, no locks.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/speech/studio/studio_workspace.h"

namespace kivo::app {

// The lower-case accepted extension of `path`'s last component, or none.
std::optional<std::string> studio_import_extension(const std::filesystem::path& path);

// The last component of the picked path as text (ill-formed bytes replaced), "Imported audio"
// when it has none.
std::string studio_import_display_name(const std::filesystem::path& path);

// Failures: "Choose a WAV, MP3, FLAC, or OGG audio file.", "Failed to open audio file: ...",
// "Failed to decode <ext> audio: ...", "Unsupported audio sample rate: <rate> Hz.", "Unsupported
// audio channel count: <n>.", "Audio is longer than the 5 minute Studio limit.", "The selected
// audio file contains no decodable samples.", the WAV writer's texts, "Failed to publish Studio
// input: ...".
std::expected<StudioMediaInfo, std::string> studio_import_audio_blocking(const std::filesystem::path& picked,
                                                                        const std::string& display_name,
                                                                        const StudioWorkspace& workspace);

}  // namespace kivo::app
