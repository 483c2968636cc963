/*
 * Decides which ONNX Runtime library and which model folder the application uses. RuntimeSelector
 * finds the base library, lets its RuntimePackageStore verify it together with any optional
 * package, and keeps the first successful selection for later callers; the worker configuration,
 * backend label and voice readiness check all start from that selection. The process-wide selector
 * is built on first use. Model folders go another way: a ModelsDirSearch is gathered from the
 * environment and paths, turned into an ordered candidate list, and the first folder holding all
 * required files at their exact sizes wins.
 */
#include "app/inference/inference_runtime/runtime_selection.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>
#include <utility>

#include <fmt/format.h>

#include "app/base/context/application_context.h"
#include "app/inference/gpu/system_facts.h"
#include "app/inference/inference_runtime/active_runtime.h"
#include "app/inference/inference_runtime/runtime_preload.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-base/log.h"
#include "platform/paths.h"

namespace kivo::app {
namespace {

namespace fs = std::filesystem;


std::shared_ptr<spdlog::logger> selection_log() { return base::logger("app.inference_runtime"); }

// The error_code overloads here and in is_regular make a missing or unreadable path answer false
// instead of throwing.
bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Falls back to the path as written when it cannot be resolved, for instance because it does not
// exist, so callers still have something to test or log.
fs::path canonical_or_self(const fs::path& path) {
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

// A store without optional packages. Its empty packages folder makes RuntimeSelector::select()
// pass allow as false without asking allow_optional_runtime, and its selection is reported as the
// base source on the CPU.
class BaseRuntimeStore final : public RuntimePackageStore {
 public:
  std::expected<fs::path, std::string> runtime_packs_dir() const override { return fs::path(); }
  bool allow_optional_runtime(const fs::path&) override { return false; }
  std::expected<InferenceRuntimeSelection, std::string> verify_active_runtime(const fs::path& base_library,
                                                                              const fs::path& packs_dir,
                                                                              bool allow) override {
    // Shares the base library check with the preload code; only the verified library path is taken
    // from the result.
    auto verified = default_runtime_verification().verify_active_runtime(base_library, packs_dir, allow);
    if (!verified) return std::unexpected(verified.error());
    return InferenceRuntimeSelection{.runtime_library = verified->runtime_library,
                                     .source = RuntimeSource::BaseDirectMl,
                                     .backend = ExecutionBackend::Cpu,
                                     .package_version = std::nullopt,
                                     .cuda_device_id = std::nullopt,
                                     .rejection = std::nullopt};
  }
};

}  // namespace

// The text goes to the log. Any value other than BaseDirectMl gets the second label, so a new
// source would need its own case.
std::string_view runtime_source_label(RuntimeSource source) {
  return source == RuntimeSource::BaseDirectMl ? "BaseDirectMl" : "OptionalNvidiaCuda";
}

std::unique_ptr<RuntimePackageStore> base_runtime_store() { return std::make_unique<BaseRuntimeStore>(); }

// Candidates are tried in the order they are added: beside the executable, its two resource
// folders, the resource directory, then the build's default. The first regular file wins, so an
// earlier copy hides a later one. Absent or empty inputs add no candidate.
std::expected<fs::path, std::string> find_bundled_onnxruntime(const std::optional<fs::path>& executable_dir,
                                                              const std::optional<fs::path>& resource_dir,
                                                              const fs::path& build_default) {
  std::vector<fs::path> candidates;
  if (executable_dir && !executable_dir->empty()) {
    candidates.push_back(*executable_dir / kRuntimeLibraryName);
    candidates.push_back(*executable_dir / "resources" / kRuntimeLibraryName);
    // The ".." stays in the candidate: it is checked as written, not resolved first.
    candidates.push_back(*executable_dir / "../Resources" / kRuntimeLibraryName);
  }
  if (resource_dir && !resource_dir->empty()) candidates.push_back(*resource_dir / kRuntimeLibraryName);
  if (!build_default.empty()) candidates.push_back(build_default);
  for (const fs::path& candidate : candidates) {
    // Follows links to their target; folders and unreadable candidates are passed over.
    if (!is_regular(candidate)) continue;
    // Resolved only after the candidate was accepted, so the log and the caller get the real file
    // rather than a link or a path with "..".
    fs::path chosen = canonical_or_self(candidate);
    selection_log()->info("Found ONNX Runtime DLL: {}", chosen.string());
    return chosen;
  }
  return std::unexpected(std::string(kRuntimeMissingMessage));
}

// Gives the worker the base library and the packages folder, not the selected library itself; the
// flag says whether the optional runtime may be used. select() comes first, so a failed selection
// is reported before anything else.
std::expected<WorkerRuntimeConfig, std::string> resolve_onnxruntime_library(RuntimeSelector& selector,
                                                                             ExecutionBackend requested) {
  auto selection = selector.select();
  if (!selection) return std::unexpected(selection.error());
  auto base_library = selector.base_library();
  if (!base_library) return std::unexpected(base_library.error());
  auto packs_dir = selector.packs_dir();
  if (!packs_dir) return std::unexpected(fmt::format("Failed to resolve runtime package directory: {}", packs_dir.error()));
  // Both conditions are needed: a CPU request gives false even if the optional package was
  // selected, and a Cuda request gives false when the selection fell back to the base runtime.
  const bool optional =
      requested == ExecutionBackend::Cuda && (*selection)->source == RuntimeSource::OptionalNvidiaCuda;
  return WorkerRuntimeConfig{base_library->string(), packs_dir->string(), optional};
}

std::expected<WorkerRuntimeConfig, std::string> resolve_onnxruntime_library(ExecutionBackend requested) {
  return resolve_onnxruntime_library(process_runtime_selector(), requested);
}

RuntimeSelector::RuntimeSelector(BaseLibraryFinder find_base, std::unique_ptr<RuntimePackageStore> store)
    : find_base_(std::move(find_base)), store_(std::move(store)) {}

// Runs the finder again on every call; unlike the selection, this result is not kept.
std::expected<fs::path, std::string> RuntimeSelector::base_library() const { return find_base_(); }

std::expected<fs::path, std::string> RuntimeSelector::packs_dir() const { return store_->runtime_packs_dir(); }

// Selects once and returns a pointer to a value the selector owns, valid as long as the selector
// lives. A failure is not kept, so the next call starts again. The mutex is held through all store
// calls, so concurrent first callers wait for one result.
std::expected<const InferenceRuntimeSelection*, std::string> RuntimeSelector::select() {
  if (const auto* selected = selected_.load(std::memory_order_acquire)) return selected;
  std::lock_guard lock(mutex_);
  // Checked again under the mutex, since another thread may have completed the selection during
  // the wait.
  if (const auto* selected = selected_.load(std::memory_order_acquire)) return selected;

  auto base_library = find_base_();
  if (!base_library) return std::unexpected(base_library.error());
  auto packs_dir = store_->runtime_packs_dir();
  if (!packs_dir) return std::unexpected(packs_dir.error());
  // An empty folder path means there are no optional packages, and the store is not asked at all.
  const bool allow = !packs_dir->empty() && store_->allow_optional_runtime(*packs_dir);
  auto selection = store_->verify_active_runtime(*base_library, *packs_dir, allow);
  if (!selection) return std::unexpected("AI runtime selection failed: " + selection.error());
  // A rejection is not an error: the optional package was turned down, but the selection that came
  // back is still used.
  if (selection->rejection) {
    selection_log()->warn("Optional runtime rejected ({}): {}", selection->rejection->code, selection->rejection->detail);
  }
  // The store is told before the value is moved into kept_ below; after that move the local
  // selection must not be read.
  store_->persist_after_selection(*selection);
  selection_log()->info("Selected inference runtime: source={} backend={} package={}", runtime_source_label(selection->source),
              execution_backend_label(selection->backend), selection->package_version.value_or("base"));
  kept_ = std::make_unique<InferenceRuntimeSelection>(std::move(*selection));
  // Stored last, with release order, so a thread that reads the pointer without the mutex sees a
  // finished selection.
  selected_.store(kept_.get(), std::memory_order_release);
  return kept_.get();
}

RuntimeSelector& process_runtime_selector() {
  // A function-local static, so first use from several threads constructs it once. The packages
  // folder is worked out at construction, while the lambda looks for the base library each time it
  // is called.
  static RuntimeSelector selector(
      [] {
        const auto paths = platform::Paths::from_process();
        std::error_code error;
        // If the link cannot be read, executable_dir stays empty and the search goes on with the
        // resource directory and the build's default.
        const fs::path executable = fs::read_symlink("/proc/self/exe", error);
        std::optional<fs::path> executable_dir;
        if (!error && executable.has_parent_path()) executable_dir = executable.parent_path();
        return find_bundled_onnxruntime(executable_dir, paths.resource_dir(), KIVO_ONNXRUNTIME_BUILD_LIBRARY);
      },
      optional_runtime_store(runtime_packs_dir(platform::Paths::from_process()), trusted_runtime_manifest_keys(),
                             system_runtime_device_sources(platform::Paths::from_process())));
  return selector;
}

std::expected<const InferenceRuntimeSelection*, std::string> select_inference_runtime() {
  return process_runtime_selector().select();
}

// For display, so a failed selection becomes a warning and the label "CPU" instead of an error.
std::string selected_gpu_backend_label(RuntimeSelector& selector) {
  auto selection = selector.select();
  if (!selection) {
    selection_log()->warn("Failed to resolve selected GPU backend label: {}", selection.error());
    return "CPU";
  }
  return std::string(execution_backend_label((*selection)->backend));
}

std::expected<void, std::string> ensure_ai_voice_runtime(std::uint32_t cpu_features, RuntimeSelector& selector) {
  // Tested before select(), so a processor without BMI2 gets its own message and no runtime
  // selection is started.
  if ((cpu_features & kCpuBmi2) == 0) {
    selection_log()->warn("AI voice runtime blocked: CPU is missing BMI2 support");
    return std::unexpected(std::string(
        "AI voices need a newer CPU on this PC. Kivo Daze can still open, and effects, soundboard, and audio routing "
        "can still work."));
  }
  auto selection = selector.select();
  if (!selection) return std::unexpected(selection.error());
  // The selection may have been made long ago and kept, so the file is looked for again; it can
  // have been removed since.
  if (!is_regular((*selection)->runtime_library)) {
    return std::unexpected(std::string("AI voices could not start because the selected runtime is missing."));
  }
  return {};
}

ProbeRuntimeResolver probe_runtime_resolver() {
  return []() -> std::expected<WorkerRuntimeConfig, std::string> {
    // A model probe never asks for the optional runtime.
    return resolve_onnxruntime_library(ExecutionBackend::Cpu);
  };
}

// Compares the exact byte count without reading the contents, so a download that stopped early is
// treated as missing. Any file system error also counts as missing.
bool holds_core_model_file(const fs::path& folder, const CoreModelFile& file) {
  std::error_code error;
  const fs::path path = folder / file.filename;
  if (!fs::is_regular_file(path, error) || error) return false;
  const std::uintmax_t size = fs::file_size(path, error);
  return !error && size == file.size_bytes;
}

// Keeps the order of the input. The returned views borrow the names in files, so those must
// outlive the result. A folder that does not exist reports every file.
std::vector<std::string_view> core_model_files_missing(const fs::path& folder, std::span<const CoreModelFile> files) {
  std::vector<std::string_view> missing;
  for (const CoreModelFile& file : files) {
    if (!holds_core_model_file(folder, file)) missing.push_back(file.filename);
  }
  return missing;
}

ModelsDirSearch process_models_dir_search(const platform::Paths& paths) {
  ModelsDirSearch search;
  // A variable set to an empty text is treated as not set.
  if (const char* named = std::getenv("KIVORVC_MODELS_DIR"); named != nullptr && *named != '\0') {
    search.models_dir_variable = std::string(named);
  }
  search.roaming_data_dir = paths.roaming_data_dir();
  search.executable_dir = paths.executable().parent_path();
  // The current folder is searched only in development builds; otherwise working_dir stays unset
  // and the checkout paths are never tried.
  if (context::is_development_build()) {
    std::error_code error;
    fs::path working = fs::current_path(error);
    if (!error) search.working_dir = std::move(working);
  }
  search.resource_dir = paths.resource_dir();
  return search;
}

namespace {

// A place of the search and the line that names it when it is taken.
struct ModelsDirCandidate {
  fs::path folder;
  std::string found_line;
};

// The places in the search's order; a folder beside the executable or in a checkout as its
// canonical path (the path itself when it has none).
std::vector<ModelsDirCandidate> models_dir_candidates(const ModelsDirSearch& search) {
  std::vector<ModelsDirCandidate> candidates;
  // The named folder comes first but is not binding: if it is incomplete, the search moves on to
  // the later places.
  if (search.models_dir_variable) {
    const fs::path named(*search.models_dir_variable);
    candidates.push_back({named, fmt::format("Using KIVORVC_MODELS_DIR: {}", named.string())});
  }
  if (search.roaming_data_dir) {
    const fs::path models = *search.roaming_data_dir / "models";
    candidates.push_back({models, fmt::format("Found models in app data: {}", models.string())});
  }
  if (search.executable_dir) {
    for (const char* relative : {"bundled_models", "../Resources/bundled_models", "resources/bundled_models"}) {
      // A relative place that does not exist keeps its written form and is dropped later by the
      // folder test; an existing one is logged by its real path.
      const fs::path candidate = canonical_or_self(*search.executable_dir / relative);
      candidates.push_back({candidate, fmt::format("Found bundled models relative to exe: {}", candidate.string())});
    }
  }
  if (search.working_dir) {
    for (const char* relative : {"../tools/bundled_models", "../../tools/bundled_models",
                                 "../../../tools/bundled_models", "tools/bundled_models"}) {
      const fs::path candidate = canonical_or_self(*search.working_dir / relative);
      candidates.push_back({candidate, fmt::format("Found bundled models in dev path: {}", candidate.string())});
    }
  }
  // Added without a condition, so the list always has at least this last entry.
  const fs::path resource_models = search.resource_dir / "bundled_models";
  candidates.push_back({resource_models, fmt::format("Found bundled models in the resource folder {}: {}",
                                                     search.resource_dir.string(), resource_models.string())});
  return candidates;
}

// One folder must hold the complete set; files spread over two candidates are not combined. With
// an empty required list, the first existing folder is taken.
std::optional<ModelsDirCandidate> find_models_dir_candidate(const ModelsDirSearch& search) {
  for (ModelsDirCandidate& candidate : models_dir_candidates(search)) {
    if (is_folder(candidate.folder) && core_model_files_missing(candidate.folder, search.required).empty()) {
      return std::move(candidate);
    }
  }
  return std::nullopt;
}

}  // namespace

// The silent form of the search, for callers that need neither the log lines nor the reason for a
// failure.
std::optional<fs::path> find_models_dir(const ModelsDirSearch& search) {
  auto found = find_models_dir_candidate(search);
  if (!found) return std::nullopt;
  return std::move(found->folder);
}

std::expected<fs::path, std::string> resolve_models_dir(const ModelsDirSearch& search) {
  // Only a warning, because another place may still hold the models.
  if (search.models_dir_variable && !is_folder(fs::path(*search.models_dir_variable))) {
    selection_log()->warn("KIVORVC_MODELS_DIR set but path doesn't exist: {}", *search.models_dir_variable);
  }
  if (auto found = find_models_dir_candidate(search)) {
    selection_log()->info("{}", found->found_line);
    return std::move(found->folder);
  }
  // From here the search has failed. The missing names are judged against the app data folder,
  // since that is where the message tells the user to put them; without such a folder all required
  // names are listed.
  std::optional<fs::path> downloads;
  std::vector<std::string_view> missing;
  if (search.roaming_data_dir) {
    downloads = *search.roaming_data_dir / "models";
    missing = core_model_files_missing(*downloads, search.required);
  } else {
    for (const CoreModelFile& file : search.required) missing.push_back(file.filename);
  }
  // The counterpart of the warning above: here the named folder exists but was passed over, so the
  // log tells a wrong path from an incomplete set.
  if (search.models_dir_variable && is_folder(fs::path(*search.models_dir_variable))) {
    selection_log()->warn("KIVORVC_MODELS_DIR does not hold the core models at their published size: {}",
                          *search.models_dir_variable);
  }
  return std::unexpected(core_models_missing_text(missing, downloads));
}

std::string core_models_missing_text(std::span<const std::string_view> files,
                                     const std::optional<std::filesystem::path>& folder) {
  std::string names;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Puts " and " before the last name and commas between the others: three files read "a, b and
    // c", two read "a and b".
    if (i > 0) names += i + 1 == files.size() ? " and " : ", ";
    names += files[i];
  }
  // Switches the whole sentence between singular and plural. For one file "a" it reads "The AI
  // engine file a is not on this computer at its published size." followed by "Place it in", while
  // two files give "files", "are", "their" and "them".
  const bool one = files.size() == 1;
  const std::string where = folder ? fmt::format("Place {} in {} (or in the folder KIVORVC_MODELS_DIR names).",
                                                 one ? "it" : "them", folder->string())
                                   : fmt::format("Place {} in the folder KIVORVC_MODELS_DIR names.", one ? "it" : "them");
  return fmt::format("The AI engine file{} {} {} not on this computer at {} published size. {}", one ? "" : "s", names,
                     one ? "is" : "are", one ? "its" : "their", where);
}

std::string invalid_path_message(std::string_view error) { return fmt::format("Invalid path: {}", error); }

}  // namespace kivo::app
