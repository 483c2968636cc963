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

#include "app/base/commands/command_table.h"
#include "kivo-base/clock.h"
#include "platform/paths.h"

namespace kivo::app {

struct AppState;

inline constexpr std::uint64_t kImageBase64ReadLimit = 64ull << 20;  // 64 MiB
inline constexpr std::uint64_t kFileBase64ReadLimit = 1ull << 30;    // 1 GiB

// The voices as the window lists them: one compact array of serialised entries, library order.
std::string list_rvc_voices(const platform::Paths& paths);
std::expected<std::string, std::string> unload_rvc_voice(AppState& state, const platform::Paths& paths);
std::optional<std::string> get_voice_image_path(const platform::Paths& paths, const std::string& id);
std::expected<std::string, std::string> save_cropped_avatar(const platform::Paths& paths, const base::Clock& clock,
                                                            std::string_view image_data);
// "image/jpeg", "image/webp", "image/gif" or "image/png" by the file name's extension, case included.
std::string image_media_type(const std::string& path);
std::expected<std::string, std::string> read_image_as_base64(const std::string& path);
std::expected<std::string, std::string> read_file_as_base64(const std::string& path);
std::expected<std::string, std::string> write_temp_onnx(const platform::Paths& paths, const base::Clock& clock,
                                                        std::string_view base64_data);
// Whether `path` names a model that write_temp_onnx wrote: "_pth_converted_<n>.onnx" directly in
// the voices folder. Such a file is only on its way into a voice and goes once the voice holds it.
bool is_converted_model_temp(const platform::Paths& paths, const std::filesystem::path& path);

// Hashes the core models, the starter voices and the runtime libraries into the fingerprint memo
// on the "voice-model-prefetch" thread, one pass at a time; false when a pass was already running.
bool prefetch_voice_models(const platform::Paths& paths);
// One pass on the calling thread; the number of files fingerprinted.
std::size_t run_voice_model_prefetch(const platform::Paths& paths);

// Binds list_rvc_voices, prefetch_voice_models, unload_rvc_voice, get_voice_image_path, save_cropped_avatar,
// read_image_as_base64, read_file_as_base64 and write_temp_onnx.
void register_voice_library_file_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
