#pragma once
// The client's end of an inference worker: starting the child, its reader thread, one request at
// a time with a timeout, loading a pipeline into a fresh worker, shutting it down.
//
//   WorkerSpawnOptions options;                        // /proc/self/exe --kivo-inference-worker
//   auto worker = load_pipeline_in_worker(launch, std::chrono::seconds(180), options);
//   if (!worker) log(format_worker_error(worker.error()));
//   auto reply = (*worker)->channel->request(kWorkerReset, {}, std::chrono::seconds(5));
//
// Start: the pipes are made before the spawn and are close-on-exec (a second worker never
// inherits the first one's ends); SIGPIPE is ignored in this process, so a write to a dead worker
// is WORKER_WRITE_FAILED. Unless KIVO_DISABLE_AUDIO_THREAD_PRIORITY is set or the process-wide
// priority switch is off, the child runs 5 nice steps above this process where the limits allow.
// An address-space limit, when given, is set on the child before the first request. The reader
// thread "inference-worker-reader" (2 MiB, joined by shutdown once the child is gone) feeds the
// reply queue until the worker's output ends. Every child is reaped: by shutdown, terminate, or
// the channel's destruction.
//
// Timeouts run on the options' clock; a request that times out kills its worker through the
// pidfd, so a late reply can never be taken for the answer to a later request.
//
// Threads: a channel may be used from several threads; requests are serialised by its request
// lock. Lock order: request, child, writer, receiver.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/inference/inference_protocol/worker_frame.h"
#include "app/inference/inference_protocol/worker_messages.h"
#include "kivo-base/clock.h"

namespace kivo::app {

// A failure of a worker request: one of the client's fixed codes or the worker's own code.
struct WorkerError {
  std::string code;
  std::string detail;
  bool reported_by_worker = false;  // a reply of kind 199, not a failure found here

  friend bool operator==(const WorkerError&, const WorkerError&) = default;
};

// "[" + code + "] " + detail.
std::string format_worker_error(const WorkerError& error);
// The code itself for the codes reports tell apart, otherwise WORKER_UNKNOWN_FAILURE.
std::string_view worker_failure_code(const WorkerError& error);

inline constexpr std::string_view kWorkerNotReadyText = "[WORKER_NOT_READY] inference worker is unavailable";

// How a worker is started: the program and its arguments. Tests start the built kivo-daze or a
// scripted stand-in.
struct WorkerCommand {
  std::string program = "/proc/self/exe";
  std::vector<std::string> arguments{"--kivo-inference-worker"};
};

struct WorkerSpawnOptions {
  WorkerCommand command;
  const base::Clock* clock = &base::real_clock();
  // RLIMIT_AS of the child in bytes; none leaves the inherited limit.
  std::optional<std::uint64_t> address_space_limit_bytes;
};

// The start sequence's ping timeout.
inline constexpr std::chrono::seconds kWorkerPingTimeout{5};

class WorkerChannel {
 public:
  // Starts a worker and pings it (5 s).
  static std::expected<std::unique_ptr<WorkerChannel>, WorkerError> spawn(const WorkerSpawnOptions& options);

  WorkerChannel(const WorkerChannel&) = delete;
  WorkerChannel& operator=(const WorkerChannel&) = delete;
  ~WorkerChannel();

  // Sends one request and waits for its reply until `timeout` has passed on the clock. A reply of
  // kind 199 comes back as the worker's WorkerError.
  std::expected<WorkerFrame, WorkerError> request(std::uint16_t kind, std::span<const std::uint8_t> payload,
                                                  std::chrono::nanoseconds timeout);

  // Sends shutdown, kills the child unless it has exited, and reaps it. Never fails; repeatable.
  void shutdown() noexcept;
  // Kills the child unless it has exited and reaps it, then shuts the channel down.
  void terminate() noexcept;

  // The child's process id.
  int pid() const;

 private:
  struct Impl;
  explicit WorkerChannel(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  const base::Clock* clock_;
};

// A worker's launch record: the load request and the backend it stands for in recovery
// reports (not sent; "CPU" decides the CPU rules of the recovery).
struct WorkerLaunch {
  WorkerLoadRequest request;
  ExecutionBackend backend_label = ExecutionBackend::Cpu;
};

// A worker with a loaded, warmed pipeline.
struct InferenceWorkerProcess {
  WorkerLaunch launch;
  WorkerReadyResponse ready;
  std::unique_ptr<WorkerChannel> channel;

  // Ends the worker at once (kill and reap); the channel is then shut down.
  void terminate() noexcept;
};

// Spawns a worker, sends the load request (kind 1) with `timeout` and checks the ready reply and
// its GPU identity. Every failure after the spawn shuts the new worker down.
std::expected<std::unique_ptr<InferenceWorkerProcess>, WorkerError> load_pipeline_in_worker(
    const WorkerLaunch& launch, std::chrono::nanoseconds timeout, const WorkerSpawnOptions& options);

// The text a reaped child's status reads as: "exit code: N" ("0x" and hexadecimal for a negative
// code) or "signal: N".
std::string worker_exit_status_text(int exit_code, std::optional<int> signal);

}  // namespace kivo::app
