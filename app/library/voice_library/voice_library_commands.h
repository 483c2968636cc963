#pragma once
// The voice library's file commands: listing the voices, unloading the live AI voice, a voice's
// picture, and the files the window's custom voice import needs (a cropped avatar, an image or a
// model read as base64, a model the window converted to ONNX).
//
// Threads: the command dispatcher's; never the audio thread.

#include <cstdint>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/commands/command_table.h"
#include "kivo-base/clock.h"
#include "platform/paths.h"

namespace kivo::app {

struct VoiceSwitching;
struct VoiceLibraryState;

inline constexpr std::uint64_t kImageBase64ReadLimit = 64ull << 20;  // 64 MiB
inline constexpr std::uint64_t kFileBase64ReadLimit = 1ull << 30;    // 1 GiB

// The voices as the window lists them: one compact array of serialised entries, library order.
std::string list_rvc_voices(const platform::Paths& paths);
// Forgets the library's active voice and, through `library_state`, lets the running AI voice go.
std::expected<std::string, std::string> unload_rvc_voice(VoiceSwitching& switching, const VoiceLibraryState& library_state,
                                                         const platform::Paths& paths);
std::optional<std::string> get_voice_image_path(const platform::Paths& paths, const std::string& id);
std::expected<std::string, std::string> save_cropped_avatar(const platform::Paths& paths, const base::Clock& clock,
                                                            std::string_view image_data);
// "image/jpeg", "image/webp", "image/gif" or "image/png" by the file name's extension, case included.
std::string image_media_type(const std::string& path);
std::expected<std::string, std::string> read_image_as_base64(const std::string& path);
std::expected<std::string, std::string> read_file_as_base64(const std::string& path);
// Stores a model the page converted as "_pth_converted_<ms>.onnx" in the voices folder and answers
// its path. One conversion is pending at a time: a write removes every other such file. A model
// over kVoiceModelFileLimitBytes is refused before anything is decoded or written.
std::expected<std::string, std::string> write_temp_onnx(const platform::Paths& paths, const base::Clock& clock,
                                                        std::string_view base64_data);
// Removes every file write_temp_onnx left (at start, before the page runs); how many went.
std::size_t remove_converted_model_temps(const platform::Paths& paths);
// Whether `path` names a model that write_temp_onnx wrote: "_pth_converted_<n>.onnx" directly in
// the voices folder. Such a file is only on its way into a voice and goes once the voice holds it.
bool is_converted_model_temp(const platform::Paths& paths, const std::filesystem::path& path);

// Whether `path` names a picture that save_cropped_avatar wrote: "cropped_avatar_<n>.png" directly
// in the data folder's "temp".
bool is_cropped_avatar(const platform::Paths& paths, const std::filesystem::path& path);

// What the first bytes of a file show it to be. Pictures: PNG, JPEG, WebP and GIF (the kinds the
// import's file dialog offers). A retrieval index: FAISS's file, which opens with the four-character
// code of its index type ("IwFl" for the inverted flat lists RVC trains, "IxF2", "IxFI", ...: an
// "I" and three letters or digits). Audio the program writes: RIFF/WAVE and MP3.
inline constexpr std::size_t kFileKindHeadBytes = 12;
bool is_accepted_image(std::string_view head);
bool is_retrieval_index(std::string_view head);
bool is_program_audio(std::string_view head);

// Up to `count` first bytes of the regular file at `path` (links followed). A FIFO, socket, device
// or folder is refused at once ("not a regular file"), without waiting for a writer.
std::expected<std::string, std::string> read_file_head(const std::filesystem::path& path, std::size_t count);

// The folders below the data folder whose audio the page plays back: the speech outputs and the
// Studio's inputs and outputs.
std::vector<std::filesystem::path> page_audio_folders(const platform::Paths& paths);

// Hashes the core models, the starter voices and the runtime libraries into the fingerprint memo
// on the "voice-model-prefetch" thread, one pass at a time; false when a pass was already running.
bool prefetch_voice_models(const platform::Paths& paths);
// One pass on the calling thread; the number of files fingerprinted.
std::size_t run_voice_model_prefetch(const platform::Paths& paths);

// Binds list_rvc_voices, prefetch_voice_models, unload_rvc_voice, get_voice_image_path, save_cropped_avatar,
// read_image_as_base64, read_file_as_base64 and write_temp_onnx.
void register_voice_library_file_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
