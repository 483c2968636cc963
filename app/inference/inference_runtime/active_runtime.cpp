/*
 * Decides which ONNX Runtime library to load and adapts that decision to the store interface of
 * the runtime selection. The free function verify_active_runtime checks the base library, reads
 * the selection state in the packages folder and, if a package is selected, verifies it.
 * OptionalRuntimeStore adds the device check before that step and the saving after it:
 * allow_optional_runtime supplies the permission, verify_active_runtime keeps any quarantined
 * state in to_persist_, and persist_after_selection writes it to disk. Persisting therefore has an
 * effect only after a verification that produced such a state.
 */
#include "app/inference/inference_runtime/active_runtime.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/base/config/app_config.h"
#include "app/inference/gpu/gpu_enumeration.h"
#include "app/inference/runtime_package/runtime_paths.h"
#include "kivo-base/log.h"
#include "platform/registry_store.h"

namespace kivo::app {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> runtime_log() { return base::logger("app.gpu_runtime"); }

// Only the library is set. Source, backend and the empty per-model backends come from the member
// defaults, so editing those defaults changes the base outcome.
ActiveRuntimeChoice base_choice(const fs::path& library) { return ActiveRuntimeChoice{.runtime_library = library}; }

// The note is what marks a fallback. The reason alone cannot, because its default is already
// StateInvalid in a plain base choice.
ActiveRuntimeChoice fallback(const fs::path& library, std::string note, RuntimeFallbackReason reason) {
  ActiveRuntimeChoice choice = base_choice(library);
  choice.fallback_note = std::move(note);
  choice.fallback_reason = reason;
  return choice;
}

}  // namespace

std::string_view runtime_fallback_reason_name(RuntimeFallbackReason reason) {
  // Without a default label, compilers that check enum switches can warn when an enumerator is
  // added. A value outside the enum ends in the empty string.
  switch (reason) {
    case RuntimeFallbackReason::StateInvalid: return "StateInvalid";
    case RuntimeFallbackReason::PackageRejected: return "PackageRejected";
    case RuntimeFallbackReason::BackendNotCompiled: return "BackendNotCompiled";
    case RuntimeFallbackReason::DeviceIdentityChanged: return "DeviceIdentityChanged";
  }
  return "";
}

bool is_runtime_integrity_failure(const RuntimePackageError& error) {
  using K = RuntimePackageErrorKind;
  // A kind in this list leads to quarantine. Any other kind still rejects the package for this run
  // but leaves the stored state alone, so the next verification tries the package again.
  switch (error.kind) {
    case K::InvalidManifest:
    case K::UnsafeFileName:
    case K::MissingFile:
    case K::UndeclaredFile:
    case K::FileSizeMismatch:
    case K::FileHashMismatch:
    case K::InvalidSignature:
    case K::ManifestCanonicalization:
    case K::ManifestJson: return true;
    default: return false;
  }
}

std::expected<ActiveRuntimeChoice, std::string> verify_active_runtime(const fs::path& base_library,
                                                                      const fs::path& packs_dir, bool allow_optional,
                                                                      std::span<const TrustedRuntimeKey> keys) {
  struct stat info {};
  // lstat describes the link itself. With stat the link would be followed, and the link test below
  // could never be true.
  if (::lstat(base_library.c_str(), &info) != 0) {
    return std::unexpected("base ONNX Runtime is invalid: " + platform::system_error_text(errno));
  }
  // This has to come before canonical(), which resolves links and would hide that the given path
  // was one. Links in parent folders are still accepted and get resolved there.
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) {
    return std::unexpected(std::string("base ONNX Runtime is invalid: runtime must be a real file, not a link or reparse point"));
  }
  std::error_code error;
  const fs::path library = fs::canonical(base_library, error);
  if (error) return std::unexpected("base ONNX Runtime is invalid: " + platform::system_error_text(error.value()));

  // No packages folder given (a caller that never asks for the package): nothing to read.
  if (packs_dir.empty()) return base_choice(library);
  auto state = RuntimeSelectionState::load(packs_dir / kRuntimeStateFileName);
  if (!state) return fallback(library, state.error().text(), RuntimeFallbackReason::StateInvalid);
  // Any other state means that no package is selected, so the base runtime is the normal outcome
  // and carries no note.
  if (state->state != RuntimePackageState::pending_activation && state->state != RuntimePackageState::active) {
    return base_choice(library);
  }
  // Tested after the state, so a refusal is reported only when a package was actually selected.
  if (!allow_optional) {
    return fallback(library, "the optional runtime device mapping requires verification again",
                    RuntimeFallbackReason::DeviceIdentityChanged);
  }
  // The immediately called lambda gives the three checks a single error path. The version test
  // must come before the read, which dereferences the optional.
  auto package = [&]() -> RuntimePackageResult<InstalledRuntimePackage> {
    if (auto valid = RuntimeSelectionState::validate(*state); !valid) return std::unexpected(valid.error());
    if (!state->selected_package_version) {
      return std::unexpected(invalid_manifest("selected runtime state requires a package version"));
    }
    return read_installed_runtime_manifest(packs_dir / kNvidiaRuntimePackageId, *state->selected_package_version, keys);
  }();
  if (!package) {
    ActiveRuntimeChoice choice = fallback(library, package.error().text(), RuntimeFallbackReason::PackageRejected);
    // The quarantined state is only prepared here; saving it is up to the caller. If it cannot be
    // prepared, the whole selection fails, whereas a rejection alone still returns the base
    // library.
    if (is_runtime_integrity_failure(package.error())) {
      auto quarantined = RuntimeSelectionState::quarantine(*state, kRuntimeIntegrityFailureCode);
      if (!quarantined) return std::unexpected("failed to prepare optional runtime quarantine: " + quarantined.error().text());
      choice.state_to_persist = std::move(*quarantined);
    }
    return choice;
  }
  // Calls that go through the store normally stop earlier, because allow_optional_runtime returns
  // false when the evidence is missing. This covers direct callers that pass true, and a state
  // file that changed between the two reads.
  if (!state->device_selection) return std::unexpected(std::string("active optional runtime has no provider device evidence"));
  ActiveRuntimeChoice choice;
  choice.runtime_library = package->onnx_runtime_library;
  choice.package_version = package->manifest.package_version;
  choice.device_selection = state->device_selection;
  choice.source = RuntimeSource::OptionalNvidiaCuda;
  choice.backend = ExecutionBackend::Cuda;
  choice.pitch_backend = ExecutionBackend::Cuda;
  // The embedder stays on the CPU even with the package active, while the pitch and voice models
  // use CUDA.
  choice.embedder_backend = ExecutionBackend::Cpu;
  choice.voice_model_backend = ExecutionBackend::Cuda;
  // Moved last, because the library path and the version above are copied out of the package.
  choice.verified_package = std::move(*package);
  return choice;
}

RuntimeDeviceSources system_runtime_device_sources(platform::Paths paths) {
  RuntimeDeviceSources sources;
  // The settings are read again on each call, so a GPU changed while the process runs is noticed
  // at the next check. The lambda owns its copy of the paths.
  sources.configured_gpu_device_id = [paths = std::move(paths)] {
    return read_app_config_locked(paths).voice.gpu_device_id;
  };
  sources.adapters = [] { return enumerate_gpu_adapters(); };
  sources.map_device = [](const DxgiAdapter& adapter) { return map_adapter_to_cuda_device(adapter); };
  return sources;
}

bool is_runtime_device_mapping_unchanged(const RuntimeDeviceSelection& stored, const RuntimeDeviceSources& sources) {
  // With no configured id this test is skipped and the adapters alone decide. Widening both sides
  // keeps the sign, so a configured -1 cannot equal an unsigned 4294967295.
  if (const auto configured = sources.configured_gpu_device_id();
      configured && static_cast<std::int64_t>(*configured) != static_cast<std::int64_t>(stored.directml_device_id)) {
    return false;
  }
  for (const DxgiAdapter& adapter : sources.adapters()) {
    if (adapter.is_software || adapter.is_virtual) continue;
    // Id and LUID must both match. An adapter that now has stored id 0 but a different LUID is
    // passed over.
    if (static_cast<std::int64_t>(adapter.device_id) != static_cast<std::int64_t>(stored.directml_device_id) ||
        adapter.adapter_luid != stored.adapter_luid) {
      continue;
    }
    // The first matching adapter settles the answer. A failed mapping, or one that differs in any
    // compared field, returns false without trying later adapters.
    auto mapped = sources.map_device(adapter);
    return mapped && *mapped == stored;
  }
  return false;
}

namespace {

// Carries a pending quarantine from verification to persisting. The keys are held as a span, so
// their storage must outlive the store.
class OptionalRuntimeStore final : public RuntimePackageStore {
 public:
  OptionalRuntimeStore(std::expected<fs::path, std::string> packs_dir, std::span<const TrustedRuntimeKey> keys,
                       RuntimeDeviceSources devices)
      : packs_dir_(std::move(packs_dir)), keys_(keys), devices_(std::move(devices)) {}

  std::expected<fs::path, std::string> runtime_packs_dir() const override { return packs_dir_; }

  // An unreadable state, or one that selects no package, is left to the verification to report.
  bool allow_optional_runtime(const fs::path& packs_dir) override {
    const fs::path path = packs_dir / kRuntimeStateFileName;
    auto state = RuntimeSelectionState::load(path);
    if (!state) return true;
    if (state->state != RuntimePackageState::pending_activation && state->state != RuntimePackageState::active) {
      return true;
    }
    // Without evidence the package is refused and the file stays untouched; the verification then
    // reports DeviceIdentityChanged.
    if (!state->device_selection) return false;
    if (is_runtime_device_mapping_unchanged(*state->device_selection, devices_)) return true;
    runtime_log()->warn("Optional runtime device mapping changed; returning candidate to unverified state");
    // A failed reset or save is only logged, and the package is refused either way. If the file
    // could not be written, the next call finds the same stale evidence and tries again.
    auto saved = [&]() -> RuntimePackageResult<void> {
      auto reset = RuntimeSelectionState::reset_device_evidence(*state);
      if (!reset) return std::unexpected(reset.error());
      return RuntimeSelectionState::save(path, *reset);
    }();
    if (!saved) {
      runtime_log()->warn("Failed to persist optional runtime device revalidation reset: {}", saved.error().text());
    }
    return false;
  }

  std::expected<InferenceRuntimeSelection, std::string> verify_active_runtime(const fs::path& base_library,
                                                                              const fs::path& packs_dir,
                                                                              bool allow) override {
    // The app:: prefix is required, since the unqualified name would find this member function and
    // not the free one.
    auto choice = app::verify_active_runtime(base_library, packs_dir, allow, keys_);
    if (!choice) return std::unexpected(choice.error());
    // Overwritten by each successful verification, even with nothing, so an older quarantine
    // cannot be saved after a later result that has none. An error return leaves the previous
    // value in place.
    to_persist_ = choice->state_to_persist;
    InferenceRuntimeSelection selection{.runtime_library = choice->runtime_library,
                                        .source = choice->source,
                                        .backend = choice->backend,
                                        .pitch_backend = choice->pitch_backend,
                                        .embedder_backend = choice->embedder_backend,
                                        .voice_model_backend = choice->voice_model_backend,
                                        .package_version = choice->package_version};
    if (choice->device_selection) selection.cuda_device_id = static_cast<std::int32_t>(choice->device_selection->cuda_device_id);
    selection.device_selection = choice->device_selection;
    if (choice->fallback_note) {
      selection.rejection = RuntimeRejection{std::string(runtime_fallback_reason_name(choice->fallback_reason)),
                                             *choice->fallback_note};
    }
    return selection;
  }

  void persist_after_selection(const InferenceRuntimeSelection&) override {
    if (!to_persist_) return;
    if (!packs_dir_) return;
    // Writes under the store's own folder, not the one passed to verify_active_runtime, so callers
    // should verify with the folder from runtime_packs_dir().
    auto saved = RuntimeSelectionState::save(*packs_dir_ / kRuntimeStateFileName, *to_persist_);
    if (saved) {
      runtime_log()->info("Persisted optional runtime quarantine after integrity failure");
    } else {
      runtime_log()->warn("Failed to persist optional runtime quarantine: {}", saved.error().text());
    }
    // Cleared even when the save failed, so there is one attempt per verification. The next
    // verification of a still damaged package prepares the state again.
    to_persist_.reset();
  }

 private:
  // Holds either the folder or the reason it could not be determined, and runtime_packs_dir()
  // hands that error on to the caller.
  std::expected<fs::path, std::string> packs_dir_;
  std::span<const TrustedRuntimeKey> keys_;
  RuntimeDeviceSources devices_;
  std::optional<RuntimeSelectionState> to_persist_;
};

}  // namespace

std::unique_ptr<RuntimePackageStore> optional_runtime_store(std::expected<fs::path, std::string> packs_dir,
                                                            std::span<const TrustedRuntimeKey> keys,
                                                            RuntimeDeviceSources devices) {
  return std::make_unique<OptionalRuntimeStore>(std::move(packs_dir), keys, std::move(devices));
}

}  // namespace kivo::app
