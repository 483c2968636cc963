#pragma once
// The core models every AI voice needs (the ContentVec embedder and the RMVPE or CREPE pitch
// tracker): their fixed table, the status check with its disk-space verdict, and the batch download
// from the maker's delivery network first and the public model hub second.
//
//   ModelDownloadEnvironment env = model_download_environment(handle);
//   auto status = collect_core_models_status(env);            // file properties only
//   auto source = download_models(env);                       // under MODEL_DOWNLOAD_LOCK
//
// Downloads block: run them on the blocking pool. The status check takes no lock and sees final
// files only (downloads write "<name>.downloading" and rename after the checks).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/inference/core_models/download_sources.h"
#include "app/inference/model_downloader/model_downloader.h"
#include "kivo-base/json_text_writer.h"
#include "platform/paths.h"
#include "kivo-core/probe.h"

namespace kivo::app {

struct StarterVoice;

struct CoreModel {
  std::string_view filename;
  std::string_view description;
  std::uint64_t expected_size = 0;
  bool required_by_default = false;
  std::string_view mirror_path;  // after the delivery network's origin: "/models/core/rmvpe.onnx"
  std::string_view hub_path;     // after the hub's origin and publisher: "weights_gpl/resolve/main/..."
  std::string DownloadSources::*sha256 = nullptr;  // the row's pinned digest
};

// ContentVec, RMVPE (both required by default) and CREPE, in this order.
extern const std::span<const CoreModel> CORE_MODELS;

enum class CoreModelSource : std::uint8_t { kMirror, kHuggingface };
std::string_view core_model_source_text(CoreModelSource source);  // "mirror", "huggingface"

// Everything the model and voice downloads reach: folders, services, sources, the model probe.
struct ModelDownloadEnvironment {
  platform::Paths paths;
  DownloadServices services{};
  DownloadSources sources{};
  std::span<const CoreModel> core_models = CORE_MODELS;
  // The starter voice pack; empty: STARTER_VOICES.
  std::span<const StarterVoice> starter_voices{};
  // The running executable's folder ("bundled_models" beside it); none when unknown.
  std::optional<std::filesystem::path> executable_dir{};
  // The folder KIVORVC_MODELS_DIR names, which the voice engine reads first; none when unset.
  std::optional<std::filesystem::path> models_dir_variable{};
  // Opens a model in a short-lived worker (probe_model_via_worker with the runtime selection).
  std::function<std::expected<core::WorkerModelInfo, std::string>(const std::string& model_path)> probe{};
};

// A managed state that replaces parts of the default environment (tests: hosts, seams, a probe).
struct ModelDownloadSetup {
  std::function<void(ModelDownloadEnvironment&)> adjust;
};

// The environment for a command: the managed paths, this build's sources, events to the
// application's windows, the executable's folder, a probe through the inference worker; then the
// managed ModelDownloadSetup, when there is one.
ModelDownloadEnvironment model_download_environment(const commands::AppHandle& handle);

struct DownloadCapacity {
  std::uint64_t required_bytes = 0;
  std::optional<std::uint64_t> available_bytes;
  std::uint64_t reserve_bytes = kDownloadReserveBytes;
  std::optional<bool> sufficient;
};
// Writes the key "downloadCapacity" and the object into an open object.
void serialize_download_capacity(base::json::TextWriter& out, const DownloadCapacity& capacity);
// The verdict for `bytes` still to download into a volume with `available` free bytes.
DownloadCapacity download_capacity_for(std::uint64_t bytes, std::optional<std::uint64_t> available);

struct CoreModelStatus {
  const CoreModel* model = nullptr;
  bool exists = false;
  std::optional<std::uint64_t> actual_size;
};

struct CoreModelsStatus {
  bool ready = true;
  std::filesystem::path models_dir;
  std::vector<CoreModelStatus> models;
  std::uint64_t total_download_size = 0;
  DownloadCapacity download_capacity;

  std::string serialize() const;  // the reply of check_models_status
};

// "models" in the roaming data folder; "Failed to get app data dir: ..." when it is unknown.
std::expected<std::filesystem::path, std::string> app_models_dir(const platform::Paths& paths);
// Whether `folder` holds `model` as a regular file of exactly the row's size.
bool is_core_model_present(const std::filesystem::path& folder, const CoreModel& model);
// The folder the voices load the core models from: `find_models_dir` of the process's search for
// the environment's paths (its executable folder and KIVORVC_MODELS_DIR instead where it names
// them), with the table's default rows as what a folder must hold; none when no place holds them.
std::optional<std::filesystem::path> core_models_folder(const ModelDownloadEnvironment& env);
std::vector<const CoreModel*> missing_default_models(const std::filesystem::path& folder,
                                                     std::span<const CoreModel> table);
std::expected<CoreModelsStatus, std::string> collect_core_models_status(const ModelDownloadEnvironment& env);

// Downloads the rows into `folder`: a storage preflight for the batch, then each file from the
// mirror, then the hub. Nothing for an empty list.
std::expected<std::optional<CoreModelSource>, std::string> download_core_model_batch(
    std::span<const CoreModel* const> models, const ModelDownloadEnvironment& env, const std::filesystem::path& folder);

// The command bodies (blocking). download_models: the source, none when nothing was missing.
std::expected<std::optional<CoreModelSource>, std::string> download_models(const ModelDownloadEnvironment& env);
std::expected<void, std::string> ensure_selected_pitch_model(const ModelDownloadEnvironment& env,
                                                             std::string_view pitch_type);

// Binds check_models_status, download_models and ensure_selected_pitch_model.
void register_core_models_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
