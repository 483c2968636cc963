#pragma once
// The starter voice pack: two demonstration voices from the maker's delivery network, each in its
// own folder of the voices folder ("model.onnx", "avatar.png") with a "bundled" library entry.
// A model that is present but lacks a complete entry gets its entry back without a download.
//
// download_starter_voices blocks (downloads, worker probes) under MODEL_DOWNLOAD_LOCK: run it on
// the blocking pool. check_starter_voices reads file properties and the library only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app/base/commands/command_table.h"
#include "app/inference/core_models/core_models.h"
#include "app/library/voice_library/voice_library.h"

namespace kivo::app {

struct StarterVoice {
  std::string_view id;
  std::string_view name;
  std::string_view model_path;   // after the delivery network's origin
  std::string_view avatar_path;
  std::uint64_t expected_size = 0;
  std::string DownloadSources::*sha256 = nullptr;
};

// "starter_female_demo" then "starter_male_demo".
extern const std::span<const StarterVoice> STARTER_VOICES;

bool is_starter_voice_installed(const StarterVoice& voice, const VoiceLibrary& library,
                                const std::filesystem::path& voices_folder);

bool check_starter_voices(const ModelDownloadEnvironment& env, std::span<const StarterVoice> table = STARTER_VOICES);
std::expected<void, std::string> download_starter_voices(const ModelDownloadEnvironment& env,
                                                         std::span<const StarterVoice> table = STARTER_VOICES);

// Binds check_starter_voices and download_starter_voices.
void register_starter_voices_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
