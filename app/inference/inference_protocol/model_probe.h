#pragma once
// Reading a model file's properties in a short-lived worker of its own.
//
//   auto info = probe_model_via_worker(resolve_runtime, "/voices/a.onnx", WorkerSpawnOptions{});
//   if (!info) return fail(info.error());            // a text for the user and the log
//
// The model file is outside input and the worker runs a test inference on it, so the probe's
// worker runs under limits: an address-space limit (RLIMIT_AS, ModelProbeLimits) and a time limit
// on the options' clock. A probe that reaches either ends its worker and returns a text that says
// which limit stopped it; the live worker is never involved. The worker is shut down in every
// outcome after it started.
//
// Blocks the calling thread for up to the time limit; any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "app/inference/inference_protocol/worker_channel.h"
#include "app/inference/inference_protocol/worker_messages.h"

namespace kivo::app {

// The runtime section a probe sends: the CPU runtime of the selection in use.
using ProbeRuntimeResolver = std::function<std::expected<WorkerRuntimeConfig, std::string>()>;

struct ModelProbeLimits {
  // Room for the largest real voice (a few hundred MiB of weights, the runtime, its threads).
  std::uint64_t address_space_bytes = std::uint64_t{8} << 30;
  std::chrono::seconds time_limit{180};
};

// The limits a probe runs under by default. In a build with AddressSanitizer or ThreadSanitizer,
// whose shadow memory needs the whole address space, no address-space limit is set.
ModelProbeLimits default_model_probe_limits();
bool model_probe_memory_limit_supported();

std::expected<WorkerModelInfo, std::string> probe_model_via_worker(const ProbeRuntimeResolver& resolve_runtime,
                                                                   const std::string& model_path,
                                                                   WorkerSpawnOptions options,
                                                                   ModelProbeLimits limits = default_model_probe_limits());

}  // namespace kivo::app
