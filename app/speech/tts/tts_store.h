#pragma once
// The speech folders, the model list the window shows, model deletion, the registry of running
// model downloads and the one loaded speech model the generations share.
//
//   auto folder = tts_data_dir(paths);                 // <roaming>/tts, with models/ and outputs/
//   std::string listing = tts_list_models_json(paths, catalogue);
//   if (auto flag = tts_download_registry().begin("kokoro-fp32")) { ... tts_download_registry().end(id); }
//
// Model ids are one or more ASCII letters, digits, "-" and "_"; anything else is "Unknown TTS
// model." and touches no folder. Folders are created on demand with their parents. Blocks on the
// disk; any thread. The registry and the cache each have their own lock, held only for short steps
// (the cache's also for a load or a synthesis, see tts_synthesis.h).

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-tts/catalogue.h"
#include "kivo-tts/engine.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::string_view kUnknownTtsModelText = "Unknown TTS model.";
inline constexpr std::string_view kDefaultTtsModelId = "kokoro-fp32";

bool is_valid_tts_model_id(std::string_view id);

// The TTS folder after its `models` and `outputs` subfolders exist: "Failed to get app data dir:
// {}", "Failed to create TTS models folder: {}", "Failed to create TTS output folder: {}".
std::expected<std::filesystem::path, std::string> tts_data_dir(const platform::Paths& paths);
// <tts>/outputs, created.
std::expected<std::filesystem::path, std::string> tts_outputs_dir(const platform::Paths& paths);
// The model's folder, created: "Unknown TTS model.", tts_data_dir's texts, "Failed to create model
// folder: {}".
std::expected<std::filesystem::path, std::string> tts_model_dir(const platform::Paths& paths, std::string_view model_id);

// The reply of tts_list_models: every entry with `installed` and `installedBytes`, the settings'
// last choice and `defaultModelId`. Never fails; creates every model's folder.
std::string tts_list_models_json(const platform::Paths& paths, std::span<const tts::TtsModelSpec> catalogue);

// The sum of the artifacts' sizes on disk; 0 as soon as one cannot be examined.
std::uint64_t installed_tts_bytes(const tts::TtsModelSpec& model_entry, const std::filesystem::path& folder);

// The process's loaded speech model, behind its lock.
struct TtsEngineCache {
  std::mutex mutex;
  std::optional<tts::TtsEngine> engine;
};
TtsEngineCache& tts_engine_cache();
// Drops the cached model; the caller holds the cache's lock.
void release_cached_tts_engine(TtsEngineCache& cache);

// Removes the model's folder, then releases the cached model when it is this one. Texts of
// tts_model_dir, "Failed to delete TTS model: {}".
std::expected<void, std::string> tts_delete_model(const platform::Paths& paths, std::string_view model_id,
                                                  TtsEngineCache& cache = tts_engine_cache());

// Running model downloads: id -> cancel flag (false until cancelled).
class TtsDownloadRegistry {
 public:
  // The new download's flag, or none when one of this id runs.
  std::shared_ptr<std::atomic<bool>> begin(const std::string& model_id);
  void end(const std::string& model_id);
  // Sets the flag of a running download; false when none runs (logs the cancel otherwise).
  bool cancel(const std::string& model_id);
  bool running(const std::string& model_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> running_;
};
TtsDownloadRegistry& tts_download_registry();

}  // namespace kivo::app
