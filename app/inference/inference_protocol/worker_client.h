#pragma once
// The shared handle of the live inference worker: real-time blocks, resets, offline windows, and
// the replacement of a faulty worker on a recovery thread.
//
//   auto client = std::make_shared<InferenceWorkerClient>(std::move(loaded), cpu_fallback,
//                                                         default_worker_launcher(options), clock);
//   audio::ConvertedAudio out = client->convert_block_via_worker(request);   // bridge thread
//   if (auto fault = client->take_pending_fault()) publish(*fault);
//
// The client is six shares (worker slot, worker generation, output rate cell, pending fault slot,
// recovery status byte, stop flag); a recovery job holds its own copy of them. A fault of the
// worker (any failure found here, or the worker's WORKER_NOT_READY, WORKER_REQUEST_PANICKED, or
// WORKER_CONVERT_FAILED off the CPU) terminates it and starts "inference-recovery-N" (2 MiB, one
// of the process's job threads, since it may outlive the client), which loads the failed
// worker's own launch record and then the fallback within one 180 s budget on the client's clock,
// through the launcher the client was built with; blocks meanwhile come back Unavailable. Each
// kind of restart happens once per client. The outcome is left as a WorkerFaultReport in the
// pending fault slot, which the bridge thread takes.
//
// Destroying the client raises the stop flag: a running recovery then drops what it loads. When
// the last share of the worker slot goes, its worker is shut down.
//
// Threads: any thread; the worker slot's lock is held for a whole request, so conversions,
// resets and file windows never overlap. A panic unwinding through one of the client's locks
// poisons it; the next caller takes it back. Lock order: worker slot, then the fault slot.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "app/inference/inference_protocol/worker_channel.h"
#include "kivo-base/clock.h"
#include "kivo-base/poison_mutex.h"
#include "kivo-audio/conversion_services.h"

namespace kivo::app {

// A worker fault's outcome for the live session.
struct WorkerFaultReport final : audio::WorkerFault {
  enum class Mode : std::uint8_t { kBackendRestart = 0, kCpuRecovery = 1, kCpuRestart = 2 };
  struct Recovered {
    std::string failure_code;
    ExecutionBackend from = ExecutionBackend::Cpu;
    ExecutionBackend to = ExecutionBackend::Cpu;
    std::uint64_t generation = 0;
    Mode mode = Mode::kBackendRestart;
    friend bool operator==(const Recovered&, const Recovered&) = default;
  };
  struct Failed {
    std::string text;
    ExecutionBackend backend = ExecutionBackend::Cpu;
    std::uint64_t generation = 0;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  explicit WorkerFaultReport(std::variant<Recovered, Failed> v) : value(std::move(v)) {}
  std::variant<Recovered, Failed> value;
};

// Recovery status values.
enum class WorkerRecoveryStatus : std::uint8_t {
  kHealthy = 0,
  kScheduled = 1,
  kRestartingPrimary = 2,
  kRestartingFallback = 3,
  kFailed = 4,
};

struct WorkerSlot {
  std::optional<std::uint64_t> recovering;  // the recovery generation in progress
  WorkerLaunch fallback;
  std::unique_ptr<InferenceWorkerProcess> active;
  std::uint64_t next_recovery_generation = 1;
  bool primary_attempted = false;
  bool fallback_attempted = false;
  bool fallback_without_primary_attempted = false;
};

// Loads a pipeline in a fresh worker: the real one spawns (load_pipeline_in_worker); tests fake
// slow or failing loads.
using WorkerLauncher = std::function<std::expected<std::unique_ptr<InferenceWorkerProcess>, WorkerError>(
    const WorkerLaunch& launch, std::chrono::nanoseconds timeout)>;
WorkerLauncher default_worker_launcher(WorkerSpawnOptions options);

// The six shares, plus what recovery jobs need to load (launcher, clock).
struct WorkerClientShares {
  std::shared_ptr<base::PoisonMutex<WorkerSlot>> slot;
  std::shared_ptr<std::atomic<std::uint64_t>> worker_generation;
  std::shared_ptr<std::atomic<std::uint32_t>> output_rate;
  std::shared_ptr<base::PoisonMutex<std::unique_ptr<WorkerFaultReport>>> pending_fault;
  std::shared_ptr<std::atomic<std::uint8_t>> recovery_status;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<const WorkerLauncher> launcher;
  const base::Clock* clock = nullptr;

  // The status byte as a value; 5 and above read as healthy.
  WorkerRecoveryStatus status() const noexcept;
};

// The recovery budget shared by both attempts.
inline constexpr std::chrono::seconds kWorkerRecoveryBudget{180};
inline constexpr std::chrono::seconds kWorkerConvertTimeout{5};
inline constexpr std::chrono::seconds kWorkerCpuConvertTimeout{15};
inline constexpr std::chrono::seconds kWorkerResetTimeout{5};

// Timed audio of a file window: the worker's five stage times and the 16-bit samples.
using TimedAudio = TimedPcm16;

class InferenceWorkerClient final : public audio::InferenceWorkerClient {
 public:
  // `active` may be null (no worker yet). The clock must outlive every recovery this client starts.
  InferenceWorkerClient(std::unique_ptr<InferenceWorkerProcess> active, WorkerLaunch fallback, WorkerLauncher launcher,
                        const base::Clock& clock, std::uint64_t first_recovery_generation = 1);
  ~InferenceWorkerClient() override;
  InferenceWorkerClient(const InferenceWorkerClient&) = delete;
  InferenceWorkerClient& operator=(const InferenceWorkerClient&) = delete;

  // One real-time block: kind 9 (float_output) or 2 with the request's header, 5 s (15 s on the
  // CPU). Pcm16 / Float on success; Unavailable while a recovery runs or when this block started
  // one; Failed with "[WORKER_NOT_READY] inference worker is unavailable", a codec text, or the
  // worker's "[CODE] detail" for errors that are not faults.
  audio::ConvertedAudio convert_block_via_worker(const audio::WorkerConvertRequest& request) override;
  std::unique_ptr<audio::WorkerFault> take_pending_fault() override;
  std::uint32_t reported_model_rate() const override;
  // Request kind 4 (5 s); with `defer_while_recovering`, a recovery in progress defers it and a
  // failed one makes it unavailable, without sending.
  audio::WorkerResetOutcome reset(bool defer_while_recovering) override;

  // A whole file window through the live worker (kind 3, `timeout`), restarting it once per kind
  // of restart on recoverable failures; the failure texts are "[CODE] detail" forms. A window
  // longer than the worker's reply can carry at its output rate (max_file_window_samples) is
  // refused before it is sent: "worker audio window is too long for one reply: ...", with no
  // restart spent and the worker kept.
  std::expected<TimedAudio, std::string> convert_file_window_via_worker(std::span<const float> samples,
                                                                        std::int32_t pitch_semitones,
                                                                        std::uint64_t speaker_id,
                                                                        std::chrono::seconds timeout);

  // For the session's generation reset and fault publication.
  const WorkerClientShares& shares() const noexcept { return shares_; }

 private:
  WorkerClientShares shares_;
};

// True for every failure found by the client; of the worker's own, WORKER_NOT_READY,
// WORKER_REQUEST_PANICKED, and WORKER_CONVERT_FAILED unless `backend` is the CPU.
bool is_recoverable_worker_failure(const WorkerError& failure, ExecutionBackend backend);

// Writes a Failed report (the failure's code, `backend`, the current generation).
void record_worker_fault(const WorkerClientShares& shares, ExecutionBackend backend, const WorkerError& failure);

// Locks a client mutex, taking it back when a panic poisoned it.
template <class T>
typename base::PoisonMutex<T>::Guard lock_taking_back(base::PoisonMutex<T>& mutex) {
  auto locked = mutex.lock();
  if (locked) return std::move(*locked);
  mutex.clear_poison();
  return std::move(locked.error()).into_guard();
}

}  // namespace kivo::app
