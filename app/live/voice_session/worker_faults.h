#pragma once
// The live voice's reports to the window: "rvc-conversion-error" for blocks that could not be
// converted, the inference worker's faults and recoveries applied to the backend activation record
// ("backend-activation-changed", "gpu-recovery-applied"), and the queue through which the
// audio-passthrough thread hands both to a thread that may allocate, lock and log.
//
//   SessionReports reports = make_session_reports(store);   // session start: rings sized once
//   context.session = &reports.producer;                    // the conversion block reports here
//   reports.drain(events);                                  // "rt-log", every 250 ms
//
// A run of failing blocks is reported at its first and its fifth failure only; the throttle and
// the failure-code lookup allocate nothing, so the audio thread decides on the spot and queues a
// fixed record. Worker faults are queued as they are (the report moves, nothing is copied).
//
// Threads: the producer belongs to the audio thread, the consumer to one draining thread; the
// publishing functions run on any thread but the audio thread (they lock, log and emit).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/inference/inference_protocol/worker_client.h"
#include "app/live/voice_session/audio_session.h"
#include "app/voice_setup/app_state/backend_activation.h"
#include "kivo-audio/conversion_services.h"
#include "kivo-dsp/spsc_ring.h"

namespace kivo::app {

inline constexpr std::string_view kUnknownWorkerFailure = "WORKER_UNKNOWN_FAILURE";

// The recognised code of a worker failure text "[CODE] detail", else "WORKER_UNKNOWN_FAILURE";
// static text, no allocation.
std::string_view conversion_failure_code(std::string_view text) noexcept;
// Only the first and the fifth failure of a run are reported.
constexpr bool is_reported_failure_count(std::uint32_t consecutive) noexcept {
  return consecutive == 1 || consecutive == 5;
}
// {failureCode, consecutiveErrors, suggestCpuMode}
base::json::Value conversion_error_payload(std::string_view code, std::uint32_t consecutive);

// Emits "rvc-conversion-error" for a reportable count; nothing for any other count.
void publish_rvc_conversion_error(const EventSink& events, std::string_view text, std::uint32_t consecutive);

// {mode, failureCode, failureStage, activeBackend}; emitted as "gpu-recovery-applied".
struct GpuRecoveryApplied {
  std::string mode;
  std::string failure_code;
  std::string failure_stage;
  std::string active_backend;
};
bool emit_gpu_recovery_applied(const EventSink& events, const GpuRecoveryApplied& payload);

// "worker_backend_restart", "worker_cpu_recovery", "worker_cpu_restart".
std::string_view worker_recovery_kind_word(WorkerFaultReport::Mode mode) noexcept;

// Moves the client onto `generation`: when it changes, the client's pending fault (reported for the
// old generation) is dropped.
void reset_worker_bridge_generation(const WorkerClientShares& client, std::uint64_t generation);

// Applies one report of the worker client to the backend activation record under its generation
// check, then logs and emits as the report's kind requires (refusals are logged and dropped).
void publish_inference_worker_fault(const EventSink& events, const BackendActivationStore& store,
                                    const WorkerClientShares* client, const WorkerFaultReport& report);

// A failed block the audio thread decided to report.
struct ConversionErrorRecord {
  std::string_view code;  // static text
  std::uint32_t consecutive = 0;
};

// A worker fault taken on the audio thread, with the client it came from.
struct WorkerFaultRecord {
  std::shared_ptr<audio::InferenceWorkerClient> client;
  std::unique_ptr<audio::WorkerFault> fault;
};

inline constexpr std::size_t kSessionReportCapacity = 16;

// The audio thread's end: implements the engine's reports without allocating or locking. A full
// ring drops the report and counts it.
class SessionReportProducer final : public audio::ConversionReports {
 public:
  SessionReportProducer(dsp::SpscProducer<ConversionErrorRecord> errors, dsp::SpscProducer<WorkerFaultRecord> faults,
                        std::shared_ptr<std::atomic<std::uint64_t>> dropped);
  void publish_rvc_conversion_error(std::string_view text, std::uint32_t consecutive_errors) override;
  void publish_inference_worker_fault(const audio::FaultTarget& target, audio::InferenceWorkerClient& worker,
                                      std::unique_ptr<audio::WorkerFault> fault) override;
  // The client whose faults go with the next publication (the session's worker, kept at start).
  void set_worker(std::shared_ptr<audio::InferenceWorkerClient> worker) { worker_ = std::move(worker); }

 private:
  dsp::SpscProducer<ConversionErrorRecord> errors_;
  dsp::SpscProducer<WorkerFaultRecord> faults_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::shared_ptr<audio::InferenceWorkerClient> worker_;
};

class SessionReportConsumer {
 public:
  SessionReportConsumer(dsp::SpscConsumer<ConversionErrorRecord> errors, dsp::SpscConsumer<WorkerFaultRecord> faults,
                        BackendActivationStore store);
  // Emits every queued report; returns how many it handled.
  std::size_t drain(const EventSink& events);

 private:
  dsp::SpscConsumer<ConversionErrorRecord> errors_;
  dsp::SpscConsumer<WorkerFaultRecord> faults_;
  BackendActivationStore store_;
};

struct SessionReports {
  SessionReportProducer producer;
  SessionReportConsumer consumer;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
};

SessionReports make_session_reports(BackendActivationStore store, std::size_t capacity = kSessionReportCapacity);

}  // namespace kivo::app
