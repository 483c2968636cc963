/*
 * Turns a verified package description into one loaded ONNX Runtime library that stays fixed for
 * the process, and supplies the checks used on the way. preload_runtime_modules drives the work:
 * it has the package files verified, resolves the paths, opens a descriptor on each library, loads
 * the runtime and publishes the result. The shared state is one static PreloadRecord, written
 * under its mutex and then read through an atomic pointer. default_runtime_verification fills the
 * two callbacks, one choosing the runtime and the other checking the package files again before
 * the load.
 */
#include "app/inference/inference_runtime/runtime_preload.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "app/inference/inference_runtime/active_runtime.h"
#include "kivo-base/poison_mutex.h"
#include "platform/registry_store.h"

namespace kivo::app {

namespace {

namespace fs = std::filesystem;

// Changes A to Z alone, so the result does not depend on the locale and bytes of UTF-8 names pass
// through as they are.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The second test catches versioned names: "libonnxruntime.so.1" holds ".so." though it does not
// end in ".so". A name such as "notes.sock" meets neither test.
bool is_shared_library_name(std::string_view name) {
  const std::string lower = lower_ascii(name);
  return lower.ends_with(".so") || lower.find(".so.") != std::string::npos;
}

std::string invalid_path(const std::string& reason) { return "invalid runtime path: " + reason; }

// canonical() needs the path to exist, so a missing file fails here too. The error_code overload
// turns that into a text instead of an exception.
std::expected<fs::path, std::string> resolve(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) {
    return std::unexpected(invalid_path(
        fmt::format("failed to resolve {}: {}", path.string(), platform::system_error_text(error.value()))));
  }
  return resolved;
}

// Compares paths as text, so both must already be canonical. With folder /p/linux-x64, the file
// /p/linux-x64/sub/a.so has the parent /p/linux-x64/sub and is refused, as is a link whose target
// lies elsewhere.
std::expected<void, std::string> directly_in(const fs::path& file, const fs::path& folder) {
  if (!file.has_parent_path() || file.parent_path() != folder) {
    return std::unexpected(invalid_path(fmt::format("{} escapes {}", file.string(), folder.string())));
  }
  return {};
}

struct FixedRuntimeModules {
  fs::path package_dir;
  fs::path runtime_library;
  void* module = nullptr;
  // Owns the open descriptors, so destroying an unfinished value closes them; the module handle
  // above is a plain pointer and gets no such cleanup.
  std::vector<base::UniqueFd> locks;
};

struct PreloadRecord {
  base::PoisonMutex<std::optional<FixedRuntimeModules>> modules;
  // Points into the optional held by modules. It is null until a package is completely loaded, and
  // nothing resets it, so a reader that sees a value may use it without the mutex.
  std::atomic<const FixedRuntimeModules*> fixed{nullptr};
};

PreloadRecord& preload_record() {
  static PreloadRecord record;
  return record;
}

// Asking again for the same folder and library counts as success, which makes a repeated preload
// harmless. The list of file names is not compared.
std::expected<void, std::string> check_fixed_runtime_modules(const FixedRuntimeModules& fixed, const fs::path& dir,
                                                             const fs::path& library) {
  if (fixed.package_dir == dir && fixed.runtime_library == library) return {};
  return std::unexpected(fmt::format(
      "[RUNTIME_PRELOAD_ALREADY_INITIALIZED] runtime modules are already fixed to {}; restart before selecting {}",
      fixed.runtime_library.string(), library.string()));
}

// An inode number is unique only within its device, so both values must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string_view directml_preload_label(DirectmlPreloadOutcome outcome) {
  // Indexed by the enum's numeric value: the order and count must follow DirectmlPreloadOutcome,
  // and a new outcome needs its label at the same position.
  static constexpr std::array<std::string_view, 7> kLabels{
      "not_attempted", "bundled_loaded", "bundled_already_loaded", "missing", "preexisting_other",
      "load_failed",   "identity_mismatch"};
  return kLabels[static_cast<std::size_t>(outcome)];
}

bool is_directml_active(DirectmlPreloadOutcome outcome) {
  return outcome == DirectmlPreloadOutcome::kBundledLoaded || outcome == DirectmlPreloadOutcome::kBundledAlreadyLoaded;
}

const DirectmlPreloadState& preload_bundled_directml() {
  static const DirectmlPreloadState state{DirectmlPreloadOutcome::kMissing, "DirectML is available on Windows only"};
  return state;
}

RuntimeVerification default_runtime_verification() {
  RuntimeVerification verification;
  verification.verify_active_runtime = [](const fs::path& base_library, const fs::path& packs_root,
                                          bool allow_optional) -> std::expected<WorkerRuntimeSelection, std::string> {
    auto choice = verify_active_runtime(base_library, packs_root, allow_optional, trusted_runtime_manifest_keys());
    if (!choice) return std::unexpected(std::move(choice.error()));
    WorkerRuntimeSelection selection{choice->runtime_library, choice->source == RuntimeSource::OptionalNvidiaCuda,
                                     std::nullopt};
    // The package is filled in only when the choice carries a verified one, so callers must test
    // it even if uses_optional_runtime is true.
    if (choice->verified_package) {
      VerifiedRuntimePackage package{{}, choice->verified_package->runtime_dir, choice->verified_package->onnx_runtime_library};
      // Keeps the manifest's order, which the contents check below relies on when it compares the
      // lists.
      for (const auto& file : choice->verified_package->manifest.files) package.file_names.push_back(file.name);
      selection.package = std::move(package);
    }
    return selection;
  };
  // The package folder is <version>/linux-x64: its signed manifest, one level up, gives the sizes and
  // digests the files are checked against again right before they are loaded.
  verification.verify_runtime_package_contents = [](const fs::path& dir,
                                                    std::span<const std::string> names) -> std::expected<void, std::string> {
    auto manifest = load_installed_manifest_file(dir.parent_path(), trusted_runtime_manifest_keys());
    if (!manifest) return std::unexpected(manifest.error().text());
    std::vector<std::string> declared;
    for (const auto& file : manifest->files) declared.push_back(file.name);
    // The comparison covers length and order: {a, b} against {b, a} is a mismatch. It ties the
    // names chosen earlier to the manifest now on disk before any file is checked.
    if (!std::equal(names.begin(), names.end(), declared.begin(), declared.end())) {
      return std::unexpected(std::string("runtime package files differ from the verified manifest"));
    }
    if (auto verified = verify_runtime_package_contents(dir, manifest->files); !verified) {
      return std::unexpected(verified.error().text());
    }
    return {};
  };
  return verification;
}

std::expected<std::vector<fs::path>, std::string> runtime_package_dlls(const fs::path& package_dir,
                                                                     std::span<const std::string> file_names) {
  std::vector<std::string> names;
  for (const std::string& name : file_names) {
    if (!name.empty() && is_shared_library_name(name)) names.push_back(name);
  }
  // Stable, so names that differ only in letter case keep the order they had in the manifest.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return lower_ascii(a) < lower_ascii(b); });
  std::vector<fs::path> libraries;
  for (const std::string& name : names) {
    // Each name is resolved before the folder test, so the test sees a link's target and any ".."
    // in the name is already gone. One bad entry fails the whole list.
    auto resolved = resolve(package_dir / name);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (auto inside = directly_in(*resolved, package_dir); !inside) return std::unexpected(std::move(inside.error()));
    libraries.push_back(std::move(*resolved));
  }
  return libraries;
}

std::expected<base::UniqueFd, std::string> lock_runtime_file(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from passing to programs this process starts.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.is_open()) {
    return std::unexpected(fmt::format("failed to lock {}: {}", path.string(), platform::system_error_text(errno)));
  }
  return fd;
}

std::expected<void*, std::string> load_runtime_library(const fs::path& path, const base::UniqueFd& lock) {
  // Clears any earlier loader error, so the text read after a failure belongs to this dlopen.
  dlerror();
  // RTLD_NOW binds all undefined symbols at once, so a missing one fails here rather than at a
  // later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(why != nullptr ? std::string(why) : std::string("unknown error"));
  }
  struct link_map* map = nullptr;
  struct stat loaded {};
  struct stat locked {};
  // Asks the loader which path it mapped and compares that file with the open descriptor by device
  // and inode. A failed query counts as a mismatch, and the handle is released before the error
  // returns.
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || ::stat(map->l_name, &loaded) != 0 ||
      ::fstat(lock.get(), &locked) != 0 || !same_file(loaded, locked)) {
    ::dlclose(handle);
    return std::unexpected("the loaded library is not the locked file");
  }
  return handle;
}

std::expected<void, std::string> preload_runtime_modules(const VerifiedRuntimePackage& package,
                                                         const RuntimeVerification& verification) {
  // Runs on every call, even when a package is already fixed, so a repeated request for the same
  // package can still fail if its files no longer verify.
  if (auto verified = verification.verify_runtime_package_contents(package.package_dir, package.file_names);
      !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  auto dir = resolve(package.package_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto library = resolve(package.runtime_library);
  if (!library) return std::unexpected(std::move(library.error()));
  if (auto inside = directly_in(*library, *dir); !inside) return inside;

  PreloadRecord& record = preload_record();
  // Fast path without the mutex. The acquire pairs with the release in the exchange below, so the
  // fields behind the pointer are complete when it is seen.
  if (const FixedRuntimeModules* fixed = record.fixed.load(std::memory_order_acquire)) {
    return check_fixed_runtime_modules(*fixed, *dir, *library);
  }
  auto locked = record.modules.lock();
  if (!locked) return std::unexpected("runtime preload initialization lock is poisoned");
  // Another thread may have finished while this one waited for the mutex, so the pointer is read
  // again before any work is done.
  if (const FixedRuntimeModules* fixed = record.fixed.load(std::memory_order_acquire)) {
    return check_fixed_runtime_modules(*fixed, *dir, *library);
  }

  auto libraries = runtime_package_dlls(*dir, package.file_names);
  if (!libraries) return std::unexpected(std::move(libraries.error()));
  // Built as a local value: each early return below closes the descriptors gathered so far and
  // leaves the record empty, so a later call can try again.
  FixedRuntimeModules modules{*dir, *library, nullptr, {}};
  // An index rather than a pointer, because the vector may move its elements as more locks are
  // added.
  std::optional<std::size_t> library_lock;
  for (const fs::path& path : *libraries) {
    auto lock = lock_runtime_file(path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (path == *library) library_lock = modules.locks.size();
    modules.locks.push_back(std::move(*lock));
  }
  if (!library_lock) {
    // A runtime library the manifest does not list as a shared library is locked all the same.
    auto lock = lock_runtime_file(*library);
    if (!lock) return std::unexpected(std::move(lock.error()));
    library_lock = modules.locks.size();
    modules.locks.push_back(std::move(*lock));
  }
  // Loads only after all locks are held, and hands over the descriptor that belongs to this very
  // library for the identity check.
  auto module = load_runtime_library(*library, modules.locks[*library_lock]);
  if (!module) return std::unexpected(fmt::format("failed to preload {}: {}", library->string(), module.error()));
  modules.module = *module;

  **locked = std::move(modules);
  const FixedRuntimeModules* expected = nullptr;
  // Publishes the address of the value inside the static record, not of the local one, so it must
  // follow the move into the record. The dereferences pass through the expected, the guard and the
  // optional.
  if (!record.fixed.compare_exchange_strong(expected, &***locked, std::memory_order_acq_rel)) {
    return std::unexpected("runtime preload was initialized concurrently");
  }
  return {};
}

}  // namespace kivo::app
