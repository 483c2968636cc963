#pragma once
// Community voices: a catalogue voice downloaded from the approved host, opened by the inference
// worker, installed as "<voices>/<id>/model.onnx" with its picture "avatar.webp", and added to (or
// replaced in) voices.json with source "community"; and the repair of missing built-in avatars.
//
// Both block (downloads and a worker probe): run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/commands/command_table.h"
#include "app/inference/core_models/core_models.h"
#include "app/library/voice_library/voice_library.h"

namespace kivo::app {

// The largest community model, bytes (inclusive).
inline constexpr std::uint64_t kCommunityVoiceMaxBytes = 2'147'483'648;

// The catalogue id with every character that is not a letter or digit (any script), "_" or "-"
// replaced by one "_".
std::string community_voice_folder_id(std::string_view voice_id);

struct CommunityVoiceRequest {
  std::string voice_id;
  std::string voice_name;
  std::string download_url;
  std::uint64_t expected_size = 0;
  std::optional<std::string> image_url{};
  std::int32_t default_pitch_shift = 0;
};

std::expected<VoiceEntry, std::string> install_community_voice(const ModelDownloadEnvironment& env,
                                                               const CommunityVoiceRequest& request);

// The number of built-in voices whose picture was restored.
std::expected<std::uint32_t, std::string> repair_voice_images(const ModelDownloadEnvironment& env);

// Binds download_community_voice and repair_voice_images.
void register_community_voices_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
