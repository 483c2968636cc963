/*
 * Loads the ONNX Runtime library on demand and hands out one Runtime table for the whole process.
 * A single Loader holds the chosen path, the table and an atomic pointer that becomes non-null
 * once loading has fully succeeded. The path can be changed until then; afterwards a different one
 * is refused. Callers pass each status through `take_error`, which turns it into text and releases
 * it.
 */
#include "session/ort_runtime.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "log_target.h"

namespace kivo::core::ort {

namespace {

// ONNX Runtime calls this for its log records. The levels sit one step lower at the quiet end:
// VERBOSE becomes trace and INFO becomes debug. A severity outside the listed ones is logged as
// debug.
void ORT_API_CALL forward_runtime_log(void* /*param*/, OrtLoggingLevel severity, const char* /*category*/,
                                      const char* /*logid*/, const char* /*code_location*/, const char* message) {
  spdlog::level::level_enum level = spdlog::level::debug;
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
      level = spdlog::level::trace;
      break;
    case ORT_LOGGING_LEVEL_INFO:
      level = spdlog::level::debug;
      break;
    case ORT_LOGGING_LEVEL_WARNING:
      level = spdlog::level::warn;
      break;
    case ORT_LOGGING_LEVEL_ERROR:
      level = spdlog::level::err;
      break;
    case ORT_LOGGING_LEVEL_FATAL:
      level = spdlog::level::critical;
      break;
  }
  // The message is an argument and not the format string, so braces inside it are printed as they
  // are.
  base::logger(kLogRuntime)->log(level, "{}", message);
}

class Loader {
 public:
  Loader() = default;
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
  ~Loader() {
    // The library stays mapped: the runtime's own threads and statics are not safe to unload.
    if (loaded_ == nullptr) return;
    // A non-null `loaded_` guarantees a filled `runtime_`, so `api` can be used here. The
    // environment goes last, as it was created first.
    if (runtime_.cpu_memory != nullptr) runtime_.api->ReleaseMemoryInfo(runtime_.cpu_memory);
    if (runtime_.env != nullptr) runtime_.api->ReleaseEnv(runtime_.env);
  }

  RvcResult<const Runtime*> get() {
    // Double-checked loading: once the library is ready, callers skip the mutex. The acquire load
    // pairs with the release store below, so a thread that sees the pointer also sees the filled
    // `runtime_`. The second check catches a load finished by another thread while this one
    // waited, and the mutex makes relaxed order enough there.
    if (const Runtime* ready = loaded_.load(std::memory_order_acquire)) return ready;
    std::lock_guard lock(mutex_);
    if (const Runtime* ready = loaded_.load(std::memory_order_relaxed)) return ready;
    if (auto failed = load(); !failed) return std::unexpected(failed.error());
    loaded_.store(&runtime_, std::memory_order_release);
    return &runtime_;
  }

  bool is_loaded() const { return loaded_.load(std::memory_order_acquire) != nullptr; }

  RvcResult<void> use(std::filesystem::path library) {
    std::lock_guard lock(mutex_);
    // Paths are compared as given, without resolving links or relative parts, so two spellings of
    // one file count as different. Naming the same path again after loading succeeds.
    if (loaded_.load(std::memory_order_relaxed) != nullptr && library != library_) {
      return std::unexpected(RvcError::ort(fmt::format("ONNX Runtime is already loaded from {}; cannot switch to {}",
                                                       library_.string(), library.string())));
    }
    library_ = std::move(library);
    return {};
  }

 private:
  RvcResult<void> load() {
    const std::string path = library_.string();
    // RTLD_NOW resolves the symbols at once, so a missing dependency shows up here and not in a
    // later call. RTLD_LOCAL keeps the library's symbols out of the lookup for other libraries.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      return std::unexpected(RvcError::ort(
          fmt::format("ONNX Runtime could not be loaded from {}: {}", path, why != nullptr ? why : "unknown error")));
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto get_api_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
    const OrtApiBase* base = get_api_base != nullptr ? get_api_base() : nullptr;
    // GetApi returns null when the library does not support the API version of the headers in use.
    const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (api == nullptr) {
      dlclose(handle);
      return std::unexpected(RvcError::ort(
          fmt::format("the library at {} does not offer ONNX Runtime API version {}", path, ORT_API_VERSION)));
    }
    // The table is built in a local and copied to `runtime_` after the last step. A failed attempt
    // therefore leaves the shared state untouched, and each error path releases what the earlier
    // steps created.
    Runtime rt;
    rt.api = api;
    rt.append_cpu_provider =
        reinterpret_cast<AppendCpuProvider>(dlsym(handle, "OrtSessionOptionsAppendExecutionProvider_CPU"));
    if (auto e = take_error(rt, api->CreateEnvWithCustomLogger(forward_runtime_log, nullptr, ORT_LOGGING_LEVEL_WARNING,
                                                              "default", &rt.env))) {
      return std::unexpected(RvcError::ort(*e));
    }
    if (auto e = take_error(rt, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt.cpu_memory))) {
      api->ReleaseEnv(rt.env);
      return std::unexpected(RvcError::ort(*e));
    }
    if (auto e = take_error(rt, api->GetAllocatorWithDefaultOptions(&rt.allocator))) {
      api->ReleaseMemoryInfo(rt.cpu_memory);
      api->ReleaseEnv(rt.env);
      return std::unexpected(RvcError::ort(*e));
    }
    runtime_ = rt;
    return {};
  }

  // Taken first so the log registry outlives the environment, whose release may still log.
  std::shared_ptr<spdlog::logger> runtime_log_ = base::logger(kLogRuntime);
  // Guards `library_` and the loading itself; `loaded_` is also read without it.
  std::mutex mutex_;
  std::filesystem::path library_{KIVO_ONNXRUNTIME_DEFAULT_LIBRARY};
  Runtime runtime_;
  std::atomic<const Runtime*> loaded_{nullptr};
};

Loader& loader() {
  static Loader instance;
  return instance;
}

}  // namespace

RvcResult<const Runtime*> runtime() { return loader().get(); }

bool is_loaded() { return loader().is_loaded(); }

RvcResult<void> use_library(std::filesystem::path library) { return loader().use(std::move(library)); }

std::optional<std::string> take_error(const Runtime& rt, OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  // The message text belongs to the status, so it is copied before the status is released.
  std::string message = rt.api->GetErrorMessage(status);
  rt.api->ReleaseStatus(status);
  return message;
}

void free_string(const Runtime& rt, char* text) {
  // A failure to free leaves nothing to recover; its status is released all the same.
  if (text != nullptr) take_error(rt, rt.api->AllocatorFree(rt.allocator, text));
}

}  // namespace kivo::core::ort
