#pragma once
// Which ONNX Runtime runs the voices of this process, where the core models are loaded from, and
// whether this processor can run AI voices at all.
//
//   auto& selection = select_inference_runtime();              // once per process, then the same
//   if (!selection) return fail(selection.error());
//   load((*selection)->runtime_library);
//
// The base runtime is the ONNX Runtime library beside the executable, else in the resource folder,
// else the build's own; its backend is the CPU. The optional GPU runtime package is reached through
// one store interface: the process's store reads runtime-packs under the roaming data folder and
// chooses a verified package when its state is active or pending activation; base_runtime_store
// knows no package, so the base runtime is always chosen.
//
// Thread-safe: a lock serialises the first selection; later callers read the kept result.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/inference/inference_protocol/model_probe.h"
#include "app/inference/runtime_package/runtime_selection_state.h"

namespace kivo::platform {
class Paths;
}

namespace kivo::app {

enum class RuntimeSource : std::uint8_t { BaseDirectMl, OptionalNvidiaCuda };

std::string_view runtime_source_label(RuntimeSource source);        // "BaseDirectMl", "OptionalNvidiaCuda"

struct RuntimeRejection {
  std::string code;
  std::string detail;
};

struct InferenceRuntimeSelection {
  std::filesystem::path runtime_library;
  RuntimeSource source = RuntimeSource::BaseDirectMl;
  ExecutionBackend backend = ExecutionBackend::Cpu;
  // Per-model overrides of `backend`, which a voice load copies into its pipeline unless the user
  // asked for the CPU: on the optional package the content encoder stays on the CPU.
  std::optional<ExecutionBackend> pitch_backend{};
  std::optional<ExecutionBackend> embedder_backend{};
  std::optional<ExecutionBackend> voice_model_backend{};
  std::optional<std::string> package_version{};
  std::optional<std::int32_t> cuda_device_id{};
  std::optional<RuntimeRejection> rejection{};
  std::optional<RuntimeDeviceSelection> device_selection{};  // the package's GPU evidence
};

// The optional runtime package's store, as the selection sees it.
class RuntimePackageStore {
 public:
  virtual ~RuntimePackageStore() = default;
  // The folder of the runtime packages; a failure text is returned by the selection as it is.
  virtual std::expected<std::filesystem::path, std::string> runtime_packs_dir() const = 0;
  // Whether the package may be used in this process (device mapping revalidated on the way).
  virtual bool allow_optional_runtime(const std::filesystem::path& packs_dir) = 0;
  // The choice for (base library, packages folder, allowed).
  virtual std::expected<InferenceRuntimeSelection, std::string> verify_active_runtime(
      const std::filesystem::path& base_library, const std::filesystem::path& packs_dir, bool allow) = 0;
  // Saves what the verification asks to keep (a quarantine); the selection is used either way.
  virtual void persist_after_selection(const InferenceRuntimeSelection&) {}
};

// This build's store: no package folder, never allowed, the base runtime at its canonical path
// (checked by default_runtime_verification).
std::unique_ptr<RuntimePackageStore> base_runtime_store();

inline constexpr std::string_view kRuntimeMissingMessage =
    "AI voices could not start because the AI runtime is missing. Please reinstall Kivo Daze.";

// The base "libonnxruntime.so": beside the executable, in its "resources", in its "../Resources",
// in the resource folder, then the build's own. The first regular file (links followed) wins,
// canonicalised when it can be; otherwise kRuntimeMissingMessage.
std::expected<std::filesystem::path, std::string> find_bundled_onnxruntime(
    const std::optional<std::filesystem::path>& executable_dir, const std::optional<std::filesystem::path>& resource_dir,
    const std::filesystem::path& build_default);

// One selection, made at most once (a failure is not kept, so the next caller tries again).
class RuntimeSelector {
 public:
  using BaseLibraryFinder = std::function<std::expected<std::filesystem::path, std::string>()>;
  RuntimeSelector(BaseLibraryFinder find_base, std::unique_ptr<RuntimePackageStore> store);

  std::expected<const InferenceRuntimeSelection*, std::string> select();
  // Searched again on each call.
  std::expected<std::filesystem::path, std::string> base_library() const;
  std::expected<std::filesystem::path, std::string> packs_dir() const;

 private:
  BaseLibraryFinder find_base_;
  std::unique_ptr<RuntimePackageStore> store_;
  std::mutex mutex_;
  std::atomic<const InferenceRuntimeSelection*> selected_{nullptr};
  std::unique_ptr<InferenceRuntimeSelection> kept_;
};

// The process's selector: this build's store and base library.
RuntimeSelector& process_runtime_selector();
std::expected<const InferenceRuntimeSelection*, std::string> select_inference_runtime();

// The runtime section of a worker request for a pipeline on `requested`: the base library, the
// packages folder, and the optional runtime only for CUDA on a package selection.
std::expected<WorkerRuntimeConfig, std::string> resolve_onnxruntime_library(RuntimeSelector& selector,
                                                                             ExecutionBackend requested);
std::expected<WorkerRuntimeConfig, std::string> resolve_onnxruntime_library(ExecutionBackend requested);

// The label of the selection's backend; "CPU" (and a warning) when the selection fails.
std::string selected_gpu_backend_label(RuntimeSelector& selector);

// Fails with the user's texts when the processor lacks BMI2 or the selected library is missing.
std::expected<void, std::string> ensure_ai_voice_runtime(std::uint32_t cpu_features, RuntimeSelector& selector);

// The runtime section of a model probe, from the process's selection.
ProbeRuntimeResolver probe_runtime_resolver();

// A core model file as published: its name and its exact size in bytes. Every reader (the models
// status, the readiness check, voice activation, speech through a voice) counts a core model only
// as a regular file of exactly this size: a download cut short, a file of another size under the
// name, or a folder is no model.
struct CoreModelFile {
  std::string_view filename;
  std::uint64_t size_bytes = 0;
};
inline constexpr CoreModelFile kContentVecModelFile{"contentvec.onnx", 378'550'151};
inline constexpr CoreModelFile kRmvpeModelFile{"rmvpe.onnx", 362'003'174};
inline constexpr CoreModelFile kCrepeModelFile{"crepe_full.onnx", 88'984'790};
// The two every AI voice needs unless it tracks pitch with CREPE.
inline constexpr std::array<CoreModelFile, 2> kDefaultCoreModelFiles{kContentVecModelFile, kRmvpeModelFile};

// Whether `folder` holds `file` by the rule above (a link to such a file counts).
bool holds_core_model_file(const std::filesystem::path& folder, const CoreModelFile& file);
// The names of `files` that `folder` does not hold by that rule, in their order.
std::vector<std::string_view> core_model_files_missing(const std::filesystem::path& folder,
                                                       std::span<const CoreModelFile> files);

// The places the core models folder is looked for, in this order: the folder KIVORVC_MODELS_DIR
// names, "models" in the roaming data folder (where downloads go), "bundled_models",
// "../Resources/bundled_models" and "resources/bundled_models" beside the executable, a source
// checkout's "tools/bundled_models" one to three levels above the working folder and in it, and
// "bundled_models" in the resource folder.
struct ModelsDirSearch {
  std::optional<std::string> models_dir_variable;  // KIVORVC_MODELS_DIR
  std::optional<std::filesystem::path> roaming_data_dir;
  std::optional<std::filesystem::path> executable_dir;
  // Searched for a source checkout's tools/bundled_models only when set: development builds set it,
  // a release must not load models from wherever it was started.
  std::optional<std::filesystem::path> working_dir;
  std::filesystem::path resource_dir;
  // What a folder must hold to be taken (the tables of tests that download small files differ).
  std::span<const CoreModelFile> required = kDefaultCoreModelFiles;
};

// The search of this process: KIVORVC_MODELS_DIR, the folders of `paths`, the running executable's
// folder, and the working folder in a development build.
ModelsDirSearch process_models_dir_search(const platform::Paths& paths);

// The first place of the search that holds every required file by the rule, or none. Logs nothing.
std::optional<std::filesystem::path> find_models_dir(const ModelsDirSearch& search);

// The folder every reader loads the core models from: `find_models_dir`, with the place logged;
// otherwise the missing-files text for the roaming models folder (the files it lacks, all of them
// when it is unknown).
std::expected<std::filesystem::path, std::string> resolve_models_dir(const ModelsDirSearch& search);

// What a user reads when core model files are missing or not at their published size: the files
// and the folder they go in ("The AI engine files contentvec.onnx and rmvpe.onnx are not on this
// computer at their published size. Place them in <folder> (or in the folder KIVORVC_MODELS_DIR
// names)."); without a folder only the variable is named.
std::string core_models_missing_text(std::span<const std::string_view> files,
                                     const std::optional<std::filesystem::path>& folder);

// "Invalid path: {error}"
std::string invalid_path_message(std::string_view error);

}  // namespace kivo::app
