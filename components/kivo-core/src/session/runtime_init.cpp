// init_onnx_runtime (session.h): the process's one ONNX Runtime library, fixed by canonical path.
#include <atomic>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "kivo-base/log.h"
#include "kivo-base/poison_mutex.h"
#include "log_target.h"
#include "kivo-core/session.h"
#include "session/ort_runtime.h"

namespace kivo::core {

namespace {

namespace fs = std::filesystem;

// The code is printed as eight hex digits, so a value of 2 ends in "(0x00000002)".
std::string error_text(const std::error_code& error) {
  return fmt::format("{} (0x{:08X})", error.message(), static_cast<unsigned>(error.value()));
}

// The fixed library: written once under the lock, then read without it.
struct FixedRuntime {
  base::PoisonMutex<fs::path> path;
  std::atomic<const fs::path*> fixed{nullptr};
};

FixedRuntime& fixed_runtime() {
  static FixedRuntime instance;
  return instance;
}

// Asking again for the library already fixed counts as success, so initialization can be repeated
// with the same path.
RvcResult<void> check_fixed(const fs::path& fixed, const fs::path& requested) {
  if (fixed == requested) return {};
  return std::unexpected(RvcError::model_load(
      fmt::format("[ORT_RUNTIME_ALREADY_INITIALIZED] ONNX Runtime is already fixed to {}; restart before selecting {}",
                  fixed.string(), requested.string())));
}

}  // namespace

RvcResult<void> init_onnx_runtime(const fs::path& library) {
  std::error_code error;
  // The error_code overload does not throw. A missing path, a directory and a failed lookup all
  // end in the same "not found" message.
  if (!fs::is_regular_file(library, error)) {
    return std::unexpected(RvcError::model_load(fmt::format("ONNX Runtime DLL not found: {}", library.string())));
  }
  // Resolving links and relative parts first lets different spellings of one file compare equal in
  // `check_fixed`.
  const fs::path resolved = fs::canonical(library, error);
  if (error) {
    return std::unexpected(RvcError::model_load(
        fmt::format("Failed to resolve ONNX Runtime DLL {}: {}", library.string(), error_text(error))));
  }
  FixedRuntime& runtime = fixed_runtime();
  if (const fs::path* fixed = runtime.fixed.load(std::memory_order_acquire)) return check_fixed(*fixed, resolved);

  auto locked = runtime.path.lock();
  if (!locked) return std::unexpected(RvcError::model_load("ONNX Runtime initialization lock is poisoned"));
  // Another thread may have fixed a library while this one waited for the lock, so the check is
  // repeated.
  if (const fs::path* fixed = runtime.fixed.load(std::memory_order_acquire)) return check_fixed(*fixed, resolved);

  // Must be read before `ort::runtime()` runs, since afterwards the library would count as loaded
  // in either case. It only selects the log message at the end.
  const bool committed = !ort::is_loaded();
  auto loaded = use_onnxruntime_library(resolved);
  if (loaded) {
    // Choosing the path loads nothing. This call forces the load, so an unusable library fails
    // here and not when the first session is created. Nothing has been fixed at that point, so a
    // later call may try again.
    auto environment = ort::runtime();
    if (!environment) loaded = std::unexpected(RvcError::model_load(environment.error().text));
  }
  if (!loaded) {
    return std::unexpected(RvcError::model_load(
        fmt::format("Failed to load ONNX Runtime DLL {}: {}", resolved.string(), loaded.error().text)));
  }
  **locked = resolved;
  // The path is stored before its address is published, so lock-free readers see it complete. The
  // address stays valid because the object is static, and the path is not rewritten once `fixed`
  // is set.
  const fs::path* expected = nullptr;
  if (!runtime.fixed.compare_exchange_strong(expected, &**locked, std::memory_order_acq_rel)) {
    return std::unexpected(RvcError::model_load("ONNX Runtime path was initialized concurrently"));
  }
  const auto log = base::logger(kLogSession);
  if (committed) {
    log->info("ONNX Runtime loaded dynamically from {}", resolved.string());
  } else {
    log->info("ONNX Runtime library loaded from {}; environment options were already committed", resolved.string());
  }
  return {};
}

}  // namespace kivo::core
