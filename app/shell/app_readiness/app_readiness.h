#pragma once
// `check_app_readiness`: whether the required core models are present where check_models_status
// finds them, and whether an output device is a supported virtual cable.
//
// Blocking (file properties, the sound server): run it on the blocking pool.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/commands/command_table.h"
#include "app/inference/core_models/core_models.h"
#include "kivo-base/audio_device.h"

namespace kivo::app {

struct BundledModel {
  std::string name;
  bool required = false;
  bool present = false;  // a file of the expected size
};

struct BundledModelsReport {
  std::vector<BundledModel> models;  // in the table's order
  bool ready = true;                 // every required model is present
};

// The core models of `env` in the folder check_models_status reads (the profile's models folder,
// the folder KIVORVC_MODELS_DIR names, "bundled_models" beside the executable), each present only at
// its published size. An unknown data folder counts every required model as missing.
BundledModelsReport core_models_readiness(const ModelDownloadEnvironment& env);

// The reply: {"modelsReady","missingModels","virtualCableInstalled","virtualCableDownloadUrl"}.
// A host that cannot list its devices counts as one without a cable.
std::string app_readiness_reply(const BundledModelsReport& models, base::audio::AudioHost* host,
                                std::string_view cable_download_url);

// Binds check_app_readiness.
void register_app_readiness_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
