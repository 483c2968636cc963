#include "app/inference/inference_protocol/model_probe.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

namespace kivo::app {

namespace {

constexpr std::uint64_t kBytesPerMib = 1024 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A failure of the probe request, in words that say when a limit stopped it.
std::string probe_failure_text(const WorkerError& error, const ModelProbeLimits& limits, bool memory_limited) {
  if (error.code == "WORKER_TIMEOUT") {
    return fmt::format("[WORKER_TIMEOUT] the model probe did not finish within its time limit of {} s and was stopped",
                       limits.time_limit.count());
  }
  const std::string detail = lower(error.detail);
  const bool out_of_memory = detail.find("alloc") != std::string::npos || detail.find("memory") != std::string::npos;
  const bool worker_died = error.code == "WORKER_DISCONNECTED" || error.code == "WORKER_EXITED";
  if (memory_limited && (out_of_memory || worker_died)) {
    return fmt::format("[{}] the model probe needed more than its memory limit of {} MiB and was stopped: {}", error.code,
                       limits.address_space_bytes / kBytesPerMib, error.detail);
  }
  return format_worker_error(error);
}

}  // namespace

bool model_probe_memory_limit_supported() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}

ModelProbeLimits default_model_probe_limits() { return ModelProbeLimits{}; }

std::expected<WorkerModelInfo, std::string> probe_model_via_worker(const ProbeRuntimeResolver& resolve_runtime,
                                                                   const std::string& model_path,
                                                                   WorkerSpawnOptions options, ModelProbeLimits limits) {
  auto runtime = resolve_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  const bool memory_limited = model_probe_memory_limit_supported();
  if (memory_limited) options.address_space_limit_bytes = limits.address_space_bytes;
  auto channel = WorkerChannel::spawn(options);
  if (!channel) return std::unexpected(format_worker_error(channel.error()));

  auto outcome = [&]() -> std::expected<WorkerModelInfo, std::string> {
    auto payload = write_worker_message(WorkerProbeRequest{std::move(*runtime), model_path, "v2"});
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto reply = (*channel)->request(kWorkerModelProbe, to_bytes(*payload), limits.time_limit);
    if (!reply) return std::unexpected(probe_failure_text(reply.error(), limits, memory_limited));
    if (reply->kind != kWorkerModelInfo) return std::unexpected("worker did not return model information");
    return read_worker_message<WorkerModelInfo>(reply->payload);
  }();
  (*channel)->shutdown();
  return outcome;
}

}  // namespace kivo::app
