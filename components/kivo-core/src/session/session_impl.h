#pragma once
// Internals of sessions shared by the session routines and the provider probe.

#include <cstdint>
#include <string>
#include <vector>

#include "kivo-core/session.h"
#include "session/ort_runtime.h"

namespace kivo::core {

struct SessionOptions::Impl {
  const ort::Runtime* rt = nullptr;
  OrtSessionOptions* options = nullptr;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (options != nullptr) rt->api->ReleaseSessionOptions(options);
  }
};

struct Session::Impl {
  const ort::Runtime* rt = nullptr;
  OrtSession* session = nullptr;
  std::string path;
  std::vector<ValueInfo> inputs;
  std::vector<ValueInfo> outputs;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (session != nullptr) rt->api->ReleaseSession(session);
  }
};

enum class GpuProvider { DirectMl, Cuda };

// Registers [GPU provider, CPU provider without arena] in priority order. With
// `gpu_failure_is_error` a GPU registration failure is returned as ModelLoad
// "Execution provider error: {e}"; otherwise it is logged and skipped. A failed CPU entry is always
// logged and skipped.
RvcResult<void> register_gpu_providers(SessionOptions& options, GpuProvider provider, std::int32_t device_index,
                                       bool gpu_failure_is_error);

// The options of the CPU-only path of create_session, ready to open a model: level 3 and both
// spinning entries "0". Logs "Creating CPU-only session for {path}".
RvcResult<SessionOptions> cpu_only_options(const std::string& path);

// The options of the CPU fall-back: fresh, level 3, nothing else.
RvcResult<SessionOptions> cpu_fallback_options();

// What DirectML needs before its providers are registered: the memory pattern disabled
// ("Memory pattern config error: {e}"), then sequential execution ("Execution mode config error: {e}").
RvcResult<void> prepare_directml_options(SessionOptions& options);

}  // namespace kivo::core
