#pragma once
// Which native inference libraries a process uses, fixed once and loaded from verified places.
//
//   const auto& directml = preload_bundled_directml();           // once per process
//   if (!is_directml_active(directml.outcome)) fail(directml_preload_label(directml.outcome));
//   auto fixed = preload_runtime_modules(package, verification);  // the optional runtime package
//
// DirectML exists on Windows only: its preload always ends "missing" with the message
// "DirectML is available on Windows only", and nothing is loaded.
//
// The optional runtime package: its files are checked against the manifest (through the
// verification seam), the package folder and its ONNX Runtime library are resolved (links
// followed) and the library must lie directly in the folder. Every shared library the manifest
// lists (a name that, in ASCII lower case, ends in ".so" or holds ".so.") is then locked, in the
// order of the lower-cased names: this system has no share-mode lock, so a lock is a read-only
// descriptor kept open for the life of the process, and the library loaded later must be the very
// file behind its descriptor (same device and inode). Libraries load by canonical path with
// RTLD_GLOBAL, so the runtime's own later loads by soname find them. The first success fixes the
// package for the process; asking for another later fails with the already-fixed text. A failed
// call fixes nothing and closes what it opened.
//
// Thread-safe: a process-wide lock serialises first use; a fixed record is read without it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-base/unique_fd.h"

namespace kivo::app {

enum class DirectmlPreloadOutcome : std::uint8_t {
  kNotAttempted,
  kBundledLoaded,
  kBundledAlreadyLoaded,
  kMissing,
  kPreexistingOther,
  kLoadFailed,
  kIdentityMismatch,
};

// "not_attempted", "bundled_loaded", "bundled_already_loaded", "missing", "preexisting_other",
// "load_failed", "identity_mismatch".
std::string_view directml_preload_label(DirectmlPreloadOutcome outcome);
// True for bundled_loaded and bundled_already_loaded.
bool is_directml_active(DirectmlPreloadOutcome outcome);

struct DirectmlPreloadState {
  DirectmlPreloadOutcome outcome = DirectmlPreloadOutcome::kNotAttempted;
  std::string message;
};

// Runs once per process (concurrent callers wait for the first run) and returns its state.
const DirectmlPreloadState& preload_bundled_directml();

// An optional runtime package whose manifest was verified: the manifest's file names, the package
// folder and the package's ONNX Runtime library (directly in that folder).
struct VerifiedRuntimePackage {
  std::vector<std::string> file_names;
  std::filesystem::path package_dir;
  std::filesystem::path runtime_library;
};

// What the application chose to load: the library to initialise and, for the optional runtime,
// its verified package (absent when the verification did not keep it).
struct WorkerRuntimeSelection {
  std::filesystem::path runtime_library;
  bool uses_optional_runtime = false;
  std::optional<VerifiedRuntimePackage> package;
};

// The checks of the runtime selection and of the package files, one seam for both.
struct RuntimeVerification {
  // (base library, runtime packages folder, optional runtime allowed) -> the selection or a text.
  std::function<std::expected<WorkerRuntimeSelection, std::string>(
      const std::filesystem::path&, const std::filesystem::path&, bool)>
      verify_active_runtime;
  // (package folder, manifest file names) -> nothing or the failure's text, passed on unchanged.
  std::function<std::expected<void, std::string>(const std::filesystem::path&, std::span<const std::string>)>
      verify_runtime_package_contents;
};

// This build's verification: verify_active_runtime of the optional GPU runtime package code with the
// build's trusted keys (the base library must be a real file that resolves, "base ONNX Runtime is
// invalid: ..."; the optional package must pass its signed manifest); package contents are checked
// again against the package's signed manifest: sizes, SHA-256 digests, nothing undeclared.
RuntimeVerification default_runtime_verification();

// Fixes the optional runtime package (see above). Failure texts: the verification's own;
// "invalid runtime path: failed to resolve {path}: {error}" or "invalid runtime path: {path}
// escapes {folder}"; "failed to lock {path}: {error}"; "failed to preload {path}: {error}";
// "[RUNTIME_PRELOAD_ALREADY_INITIALIZED] runtime modules are already fixed to {fixed}; restart
// before selecting {requested}"; "runtime preload initialization lock is poisoned".
std::expected<void, std::string> preload_runtime_modules(const VerifiedRuntimePackage& package,
                                                         const RuntimeVerification& verification);

// The package's shared libraries in locking order, resolved, each directly in `package_dir`
// (already canonical); the invalid-path texts above otherwise.
std::expected<std::vector<std::filesystem::path>, std::string> runtime_package_dlls(
    const std::filesystem::path& package_dir, std::span<const std::string> file_names);

// A read-only descriptor on the file, kept as its lock; "failed to lock {path}: {error}".
std::expected<base::UniqueFd, std::string> lock_runtime_file(const std::filesystem::path& path);

// Loads the library at its canonical `path` (RTLD_NOW | RTLD_GLOBAL) and checks that the mapped
// file is the one behind `lock`; the handle stays loaded for the process's life. The text of
// the loader's error, or "the loaded library is not the locked file".
std::expected<void*, std::string> load_runtime_library(const std::filesystem::path& path, const base::UniqueFd& lock);

}  // namespace kivo::app
