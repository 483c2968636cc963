/*
 * Sends audio to the active worker and replaces that worker when it is lost. Real-time blocks
 * never wait for a replacement: the failing call empties the slot, starts a recovery on a job
 * thread, and blocks answer Unavailable until it ends. File windows restart in line, holding the
 * slot while a new worker loads and converts the same window. Both paths share the slot's attempt
 * flags, so a restart used up by one is not repeated by the other. Reports go to a mailbox that
 * take_pending_fault empties; where both locks are needed, the slot's is taken first.
 */
#include "app/inference/inference_protocol/worker_client.h"

#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kivo-base/job_threads.h"
#include "kivo-base/panic.h"

namespace kivo::app {

namespace {

using Status = WorkerRecoveryStatus;
using Mode = WorkerFaultReport::Mode;

constexpr std::size_t kRecoveryThreadStackBytes = 2 * 1024 * 1024;
constexpr std::string_view kResetNotAcknowledged = "[WORKER_PROTOCOL_INVALID] worker did not acknowledge reset";

// Called with the slot held, so status and slot change together; readers load the atomic without
// that lock.
void set_status(const WorkerClientShares& shares, Status status) {
  shares.recovery_status->store(static_cast<std::uint8_t>(status));
}

// 7 gives 8, but the largest value gives itself, as wrapping would start again at 0.
std::uint64_t saturating_next(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// The mailbox holds one report: a new one replaces any that has not been taken yet.
void put_report(const WorkerClientShares& shares, WorkerFaultReport report) {
  auto fault = lock_taking_back(*shares.pending_fault);
  *fault = std::make_unique<WorkerFaultReport>(std::move(report));
}

bool is_cpu(ExecutionBackend backend) { return backend == ExecutionBackend::Cpu; }

// Whether a failed real-time request takes the worker out of service.
bool is_worker_fault(const WorkerError& error, ExecutionBackend backend) {
  return is_recoverable_worker_failure(error, backend);
}

// Everything a recovery needs once the client may be gone. The shares are held by shared pointers,
// except the clock, a plain pointer that must outlive the job.
struct RecoveryJob {
  WorkerLaunch primary;
  WorkerLaunch fallback;
  base::Clock::MonotonicTime start;
  // A failure code, not a message. Each failed attempt overwrites it, so the final report names
  // the latest cause.
  std::string failure;
  // Ties the job to the slot: the job may act only while the slot's `recovering` still holds this
  // number.
  std::uint64_t recovery_generation = 0;
  // The worker generation at the start; any other value later means the job is out of date.
  std::uint64_t expected_generation = 0;
  ExecutionBackend failed_label = ExecutionBackend::Cpu;
  WorkerClientShares shares;
};

// False once the client's destructor has set `stop` or the worker generation has moved on. The job
// then changes nothing in the slot.
bool still_current(const RecoveryJob& job) {
  return !job.shares.stop->load() && job.shares.worker_generation->load() == job.expected_generation;
}

bool slot_waits_for(const WorkerSlot& slot, const RecoveryJob& job) {
  // An empty `recovering` compares unequal to every number, so a slot whose recovery has ended
  // refuses the job as well.
  return slot.recovering == job.recovery_generation && !slot.active;
}

// Takes the slot by reference because both callers already hold its lock, and locking again would
// deadlock. Afterwards neither `recovering` nor `active` is set, so blocks fail with the not-ready
// text instead of Unavailable.
void record_recovery_failure(RecoveryJob& job, WorkerSlot& slot) {
  if (!still_current(job) || !slot_waits_for(slot, job)) return;
  slot.recovering.reset();
  put_report(job.shares, WorkerFaultReport(WorkerFaultReport::Failed{job.failure, job.failed_label, job.expected_generation}));
  set_status(job.shares, Status::kFailed);
}

void install_recovered(RecoveryJob& job, std::unique_ptr<InferenceWorkerProcess> worker, Mode mode) {
  {
    auto slot = lock_taking_back(*job.shares.slot);
    // Checked again because the launch ran without the lock, and the client may have been
    // destroyed meanwhile.
    if (still_current(job) && slot_waits_for(*slot, job)) {
      job.shares.output_rate->store(worker->ready.target_sample_rate);
      // Read before the worker is moved into the slot, since the report needs it afterwards.
      const ExecutionBackend to = worker->launch.backend_label;
      slot->active = std::move(worker);
      slot->recovering.reset();
      put_report(job.shares, WorkerFaultReport(WorkerFaultReport::Recovered{
                                 job.failure, job.failed_label, to, job.shares.worker_generation->load(), mode}));
      set_status(job.shares, Status::kHealthy);
      return;
    }
  }
  // The lock's scope has ended, so killing and reaping the unwanted worker holds nobody up.
  worker->terminate();
}

// One attempt: true when a worker was installed (or dropped because the recovery was abandoned).
bool attempt(RecoveryJob& job, const WorkerLaunch& launch, bool WorkerSlot::*flag, Status status, Mode mode) {
  // A cheap look before waiting for the slot; the check that counts follows under the lock.
  if (!still_current(job)) return false;
  {
    auto slot = lock_taking_back(*job.shares.slot);
    // Test and set happen under one lock, so a flag admits one attempt. A flag already set,
    // perhaps by a file window, skips this launch.
    if (!slot_waits_for(*slot, job) || (*slot).*flag) return false;
    (*slot).*flag = true;
    set_status(job.shares, status);
  }
  // Measured from the start of the whole recovery, so both attempts share one budget: if the
  // primary took 50 s, the fallback gets the budget less those 50 s.
  const auto elapsed = job.shares.clock->now_monotonic() - job.start;
  if (elapsed > kWorkerRecoveryBudget) {
    job.failure = "WORKER_TIMEOUT";
    return false;
  }
  // Not negative, because a larger elapsed time returned above; at exactly the budget it is zero.
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(kWorkerRecoveryBudget - elapsed);
  // Runs without the slot's lock, so during a long load blocks can still look at the slot and
  // answer Unavailable at once.
  auto loaded = (*job.shares.launcher)(launch, remaining);
  if (!loaded) {
    job.failure = std::string(worker_failure_code(loaded.error()));
    return false;
  }
  install_recovered(job, std::move(*loaded), mode);
  return true;
}

void run_recovery(RecoveryJob& job) {
  // A failed CPU worker goes straight to the fallback as kCpuRestart. For any other label the
  // primary is tried first, then the fallback as kCpuRecovery.
  const bool cpu_failed = is_cpu(job.failed_label);
  if (!cpu_failed &&
      attempt(job, job.primary, &WorkerSlot::primary_attempted, Status::kRestartingPrimary, Mode::kBackendRestart)) {
    return;
  }
  // CPU restarts have a flag of their own, so a client that fell back to the CPU can still restart
  // that worker once.
  const auto flag = cpu_failed ? &WorkerSlot::fallback_without_primary_attempted : &WorkerSlot::fallback_attempted;
  if (attempt(job, job.fallback, flag, Status::kRestartingFallback, cpu_failed ? Mode::kCpuRestart : Mode::kCpuRecovery)) {
    return;
  }
  // Reached when no attempt installed a worker, including an abandoned job, which the next call
  // filters out.
  auto slot = lock_taking_back(*job.shares.slot);
  record_recovery_failure(job, *slot);
}

// Takes the failed worker out of the slot and starts its recovery. The caller holds the slot.
void start_recovery(const WorkerClientShares& shares, WorkerSlot& slot, const WorkerError& error) {
  RecoveryJob job;
  // Copied now, because the process record leaves the slot and is destroyed when this function
  // returns.
  job.primary = slot.active->launch;
  job.failed_label = job.primary.backend_label;
  job.failure = std::string(worker_failure_code(error));
  // With a next generation of 1, this job gets 1 and the slot moves on to 2.
  job.recovery_generation = slot.next_recovery_generation;
  slot.next_recovery_generation = saturating_next(slot.next_recovery_generation);
  slot.recovering = job.recovery_generation;
  set_status(shares, Status::kScheduled);
  std::unique_ptr<InferenceWorkerProcess> failed = std::move(slot.active);
  // The old process is reaped before a replacement is launched, so the two do not run side by
  // side.
  failed->terminate();
  job.fallback = slot.fallback;
  // Read after the old worker has ended, so the time that took is not charged to the recovery
  // budget.
  job.start = shares.clock->now_monotonic();
  job.expected_generation = shares.worker_generation->load();
  job.shares = shares;

  const std::string name = fmt::format("inference-recovery-{}", job.recovery_generation);
  // The process's job threads own it: a load may take the whole recovery budget, longer than the
  // client that started it may live.
  if (base::process_job_threads().start(name, kRecoveryThreadStackBytes, [job]() mutable {
        (void)base::catch_panic([&] { run_recovery(job); });
      })) {
    return;
  }
  // No thread will clear `recovering` in this case, so it is done here; otherwise blocks would
  // answer Unavailable for good.
  job.failure = "WORKER_RECOVERY_START_FAILED";
  record_recovery_failure(job, slot);
}

audio::ConvertedAudio failed(std::string text) { return {audio::ConvertedAudio::Failed{std::move(text)}}; }

// One block's request and the reading of its reply into `out`; the failure, if any.
// GCC 12 takes the destruction of a moved-from std::expected<std::vector<...>> for a free of a
// stack object (-Wfree-nonheap-object); the warning is a known false positive of that version.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
std::optional<WorkerError> request_block(WorkerChannel& channel, std::uint16_t kind, std::span<const std::uint8_t> payload,
                                         std::chrono::seconds timeout, audio::ConvertedAudio& out) {
  // `out` is written only on success, so a failed request leaves it as it was.
  auto reply = channel.request(kind, payload, timeout);
  if (!reply) return std::move(reply.error());
  // The expected reply follows from the request's kind: a 16-bit reply to a float request is a
  // protocol error, not converted here.
  if (kind == kWorkerConvertF32) {
    if (reply->kind != kWorkerConvertedF32) {
      return WorkerError{"WORKER_PROTOCOL_INVALID", "worker did not return converted f32 audio"};
    }
    auto samples = parse_f32_block(reply->payload);
    if (!samples) return WorkerError{"WORKER_PROTOCOL_INVALID", std::move(samples.error())};
    out.value.emplace<audio::ConvertedAudio::Float>().samples = std::move(*samples);
    return std::nullopt;
  }
  if (reply->kind != kWorkerConvertedAudio) {
    return WorkerError{"WORKER_PROTOCOL_INVALID", "worker did not return converted audio"};
  }
  auto samples = parse_pcm16_block(reply->payload);
  // A payload that cannot be parsed counts as found on this side, so it is recoverable and costs
  // the worker its place.
  if (!samples) return WorkerError{"WORKER_PROTOCOL_INVALID", std::move(samples.error())};
  out.value.emplace<audio::ConvertedAudio::Pcm16>().samples = std::move(*samples);
  return std::nullopt;
}
#pragma GCC diagnostic pop

}  // namespace

WorkerRecoveryStatus WorkerClientShares::status() const noexcept {
  const std::uint8_t value = recovery_status->load();
  // Bytes above 4 read as healthy, so 5 is not cast to the enum.
  return value > 4 ? Status::kHealthy : static_cast<Status>(value);
}

WorkerLauncher default_worker_launcher(WorkerSpawnOptions options) {
  // The options are kept by value, so the launcher can be called again after the caller's copy is
  // gone.
  return [options = std::move(options)](const WorkerLaunch& launch, std::chrono::nanoseconds timeout) {
    return load_pipeline_in_worker(launch, timeout, options);
  };
}

// Failures found on this side, such as a timeout or a lost pipe, are recoverable. Of the worker's
// own codes, two are on any backend, and WORKER_CONVERT_FAILED only off the CPU. A CPU worker that
// reports it stays in service and the caller gets the error.
bool is_recoverable_worker_failure(const WorkerError& failure, ExecutionBackend backend) {
  if (!failure.reported_by_worker) return true;
  if (failure.code == "WORKER_NOT_READY" || failure.code == "WORKER_REQUEST_PANICKED") return true;
  return failure.code == "WORKER_CONVERT_FAILED" && !is_cpu(backend);
}

void record_worker_fault(const WorkerClientShares& shares, ExecutionBackend backend, const WorkerError& failure) {
  // Only files the report; slot and status are left to the caller.
  put_report(shares, WorkerFaultReport(WorkerFaultReport::Failed{std::string(worker_failure_code(failure)), backend,
                                                                 shares.worker_generation->load()}));
}

InferenceWorkerClient::InferenceWorkerClient(std::unique_ptr<InferenceWorkerProcess> active, WorkerLaunch fallback,
                                             WorkerLauncher launcher, const base::Clock& clock,
                                             std::uint64_t first_recovery_generation) {
  // Read before `active` is moved from; without a worker the rate starts at 0.
  const std::uint32_t rate = active ? active->ready.target_sample_rate : 0;
  WorkerSlot slot;
  slot.active = std::move(active);
  slot.fallback = std::move(fallback);
  slot.next_recovery_generation = first_recovery_generation;
  shares_.slot = std::make_shared<base::PoisonMutex<WorkerSlot>>(std::move(slot));
  shares_.worker_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  shares_.output_rate = std::make_shared<std::atomic<std::uint32_t>>(rate);
  shares_.pending_fault = std::make_shared<base::PoisonMutex<std::unique_ptr<WorkerFaultReport>>>();
  shares_.recovery_status = std::make_shared<std::atomic<std::uint8_t>>(0);
  shares_.stop = std::make_shared<std::atomic<bool>>(false);
  shares_.launcher = std::make_shared<const WorkerLauncher>(std::move(launcher));
  shares_.clock = &clock;
}

// Does not wait for a recovery in progress. The job keeps its own shares, sees `stop` at its next
// check and terminates a worker it has loaded by then.
InferenceWorkerClient::~InferenceWorkerClient() { shares_.stop->store(true); }

audio::ConvertedAudio InferenceWorkerClient::convert_block_via_worker(const audio::WorkerConvertRequest& request) {
  WorkerAudioRequest audio_request{request.pitch_semitones, request.speaker_id, request.formant_shift_semitones,
                                   request.skip_head, request.return_length,
                                   std::vector<float>(request.samples.begin(), request.samples.end())};
  // Built before the slot is locked, so a request that cannot be encoded fails without waiting for
  // the worker.
  auto payload = build_audio_request(audio_request);
  if (!payload) return failed(std::move(payload.error()));

  // Held for the whole request, so conversions, resets and the start of a recovery take turns on
  // the worker.
  auto slot = lock_taking_back(*shares_.slot);
  // Has to come before the `active` check: during a recovery the slot is empty too, and the block
  // would be reported as failed.
  if (slot->recovering) return {audio::ConvertedAudio::Unavailable{}};
  if (!slot->active) return failed(std::string(kWorkerNotReadyText));
  InferenceWorkerProcess& worker = *slot->active;
  const ExecutionBackend backend = worker.launch.backend_label;
  const auto timeout = is_cpu(backend) ? kWorkerCpuConvertTimeout : kWorkerConvertTimeout;
  const std::uint16_t kind = request.float_output ? kWorkerConvertF32 : kWorkerConvert;

  audio::ConvertedAudio converted;
  std::optional<WorkerError> error = request_block(*worker.channel, kind, *payload, timeout, converted);
  if (!error) return converted;
  if (is_worker_fault(*error, backend)) {
    start_recovery(shares_, *slot, *error);
    // The block itself is lost: it is not sent again once a new worker is in.
    return {audio::ConvertedAudio::Unavailable{}};
  }
  return failed(format_worker_error(*error));
}

std::unique_ptr<audio::WorkerFault> InferenceWorkerClient::take_pending_fault() {
  auto fault = lock_taking_back(*shares_.pending_fault);
  // Moving out leaves null behind, so a second call returns null until the next report.
  return std::move(*fault);
}

// Reads the atomic, so it does not wait for a conversion that holds the slot.
std::uint32_t InferenceWorkerClient::reported_model_rate() const { return shares_.output_rate->load(); }

audio::WorkerResetOutcome InferenceWorkerClient::reset(bool defer_while_recovering) {
  using Kind = audio::WorkerResetOutcome::Kind;
  // Answered from the status alone, without waiting for the slot: failed gives Unavailable, and
  // scheduled or restarting gives Deferred.
  if (defer_while_recovering) {
    const Status status = shares_.status();
    if (status == Status::kFailed) return {Kind::kUnavailable, {}};
    if (status != Status::kHealthy) return {Kind::kDeferred, {}};
  }
  std::optional<std::string> failure;
  {
    auto slot = lock_taking_back(*shares_.slot);
    if (!slot->active) {
      failure.emplace(kWorkerNotReadyText);
    } else {
      // A failed reset does not start a recovery; the worker stays in the slot, and the next
      // conversion finds out if it is lost.
      auto reply = slot->active->channel->request(kWorkerReset, {}, kWorkerResetTimeout);
      if (!reply) {
        failure.emplace(format_worker_error(reply.error()));
      } else if (reply->kind != kWorkerAcknowledge) {
        failure.emplace(kResetNotAcknowledged);
      }
    }
  }
  if (!failure) return {Kind::kDone, {}};
  // Read after the slot is released, so a recovery that was running while this call waited is
  // taken into account.
  const Status status = shares_.status();
  const bool recovering = status == Status::kScheduled || status == Status::kRestartingPrimary ||
                          status == Status::kRestartingFallback;
  // Matched on the bracketed code in the text. An empty slot gives the not-ready text, which means
  // Deferred unless the recovery has failed for good.
  if (failure->find("[WORKER_NOT_READY]") != std::string::npos || failure->find("[WORKER_RECOVERING]") != std::string::npos) {
    if (status == Status::kFailed) return {Kind::kFailed, std::move(*failure)};
    return {Kind::kDeferred, {}};
  }
  if (recovering) return {Kind::kDeferred, {}};
  return {Kind::kFailed, std::move(*failure)};
}

namespace {

std::expected<TimedAudio, WorkerError> request_timed_conversion(std::span<const std::uint8_t> payload,
                                                                std::chrono::seconds timeout,
                                                                InferenceWorkerProcess& worker) {
  auto reply = worker.channel->request(kWorkerConvertFileWindow, payload, timeout);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->kind != kWorkerTimedAudio) {
    return std::unexpected(WorkerError{"WORKER_PROTOCOL_INVALID", "worker did not return timed audio"});
  }
  auto timed = parse_timed_pcm16_block(reply->payload);
  if (!timed) return std::unexpected(WorkerError{"WORKER_PROTOCOL_INVALID", std::move(timed.error())});
  return std::move(*timed);
}

// The refusal of a window whose converted audio at `output_rate_hz` could not come back in one
// reply; sending it would only spend the worker's time and, were the worker lost meanwhile, its
// restart.
std::optional<std::string> unanswerable_window(std::size_t window_samples, std::uint32_t output_rate_hz) {
  // The limit depends on the output rate. If it is N samples, a window of N is sent and one of N +
  // 1 is refused.
  const std::uint64_t fit = max_file_window_samples(output_rate_hz);
  if (window_samples <= fit) return std::nullopt;
  return fmt::format(
      "worker audio window is too long for one reply: {} samples at 16000 Hz convert to {} at {} Hz; a window holds "
      "at most {} samples at this rate",
      window_samples, file_window_reply_samples(window_samples, output_rate_hz), output_rate_hz, fit);
}

}  // namespace

std::expected<TimedAudio, std::string> InferenceWorkerClient::convert_file_window_via_worker(
    std::span<const float> samples, std::int32_t pitch_semitones, std::uint64_t speaker_id,
    std::chrono::seconds timeout) {
  // A window is converted whole: no formant shift, nothing skipped at the head, and as many
  // samples asked for as were given.
  WorkerAudioRequest audio_request{pitch_semitones, speaker_id, 0.0f, 0, samples.size(),
                                   std::vector<float>(samples.begin(), samples.end())};
  auto payload = build_audio_request(audio_request);
  if (!payload) return std::unexpected(std::move(payload.error()));

  // Held until the window is answered, restarts included, so blocks and resets wait meanwhile.
  auto slot = lock_taking_back(*shares_.slot);
  // Also covers a recovery in progress, as start_recovery empties the slot before its thread runs.
  if (!slot->active) return std::unexpected(std::string(kWorkerNotReadyText));
  if (auto refused = unanswerable_window(samples.size(), slot->active->ready.target_sample_rate)) {
    return std::unexpected(std::move(*refused));
  }
  auto first = request_timed_conversion(*payload, timeout, *slot->active);
  if (first) return std::move(*first);
  const WorkerError first_failure = std::move(first.error());
  // A copy, because the record is destroyed below and its launch is needed to restart the same
  // backend.
  const WorkerLaunch failed_launch = slot->active->launch;
  const ExecutionBackend backend = failed_launch.backend_label;
  // The worker answered and remains usable, so it stays in the slot and only this window fails.
  if (!is_recoverable_worker_failure(first_failure, backend)) return std::unexpected(format_worker_error(first_failure));

  slot->active->terminate();
  // From here the slot is empty. A path that returns without calling install leaves it so, and
  // later calls get the not-ready text.
  slot->active.reset();
  // Given to each launch separately: the primary and then the fallback may take 360 s, plus up to
  // three conversions with the caller's timeout.
  constexpr auto kRestartTimeout = std::chrono::seconds(180);
  const WorkerLauncher& launcher = *shares_.launcher;

  // Makes a restarted worker the active one and reports the recovery from `cause`.
  auto install = [&](std::unique_ptr<InferenceWorkerProcess> restarted, const WorkerError& cause, Mode mode) {
    shares_.output_rate->store(restarted->ready.target_sample_rate);
    const ExecutionBackend to = restarted->launch.backend_label;
    slot->active = std::move(restarted);
    put_report(shares_, WorkerFaultReport(WorkerFaultReport::Recovered{
                            std::string(worker_failure_code(cause)), backend, to, shares_.worker_generation->load(), mode}));
  };
  // A restarted worker may run at another rate: a window it could not answer is refused, and the
  // worker, which is sound, stays.
  auto refused_by = [&](std::unique_ptr<InferenceWorkerProcess>& restarted, const WorkerError& cause,
                        Mode mode) -> std::optional<std::string> {
    auto refused = unanswerable_window(samples.size(), restarted->ready.target_sample_rate);
    // Moves the worker only when the window is refused; otherwise the caller goes on using it.
    if (refused) install(std::move(restarted), cause, mode);
    return refused;
  };

  // Starts `restart_launch`, converts the window on it and installs it; the failure that caused the
  // restart is `cause`.
  auto restart_with = [&](const WorkerLaunch& restart_launch, const WorkerError& cause,
                          Mode mode) -> std::expected<TimedAudio, std::string> {
    auto loaded = launcher(restart_launch, kRestartTimeout);
    if (!loaded) {
      record_worker_fault(shares_, backend, loaded.error());
      // Both causes are kept: the failure that led to the restart, then the one that ended it.
      return std::unexpected(format_worker_error(cause) + " | worker recovery failed: " + format_worker_error(loaded.error()));
    }
    if (auto refused = refused_by(*loaded, cause, mode)) return std::unexpected(std::move(*refused));
    auto converted = request_timed_conversion(*payload, timeout, **loaded);
    if (!converted) {
      (*loaded)->terminate();
      record_worker_fault(shares_, backend, converted.error());
      return std::unexpected(format_worker_error(converted.error()));
    }
    // Installed only after it has converted the window, so a worker that loads but cannot convert
    // does not reach the slot.
    install(std::move(*loaded), cause, mode);
    return std::move(*converted);
  };

  if (is_cpu(backend)) {
    // One restart is allowed here. The first lost CPU worker sets the flag and is replaced; if its
    // replacement is lost later, that window returns its error and the slot stays empty.
    if (slot->fallback_without_primary_attempted) {
      record_worker_fault(shares_, backend, first_failure);
      return std::unexpected(format_worker_error(first_failure));
    }
    slot->fallback_without_primary_attempted = true;
    return restart_with(slot->fallback, first_failure, Mode::kCpuRestart);
  }

  // Follows the latest failure, so the fallback's report names what actually led to it.
  WorkerError current = first_failure;
  if (!slot->primary_attempted) {
    slot->primary_attempted = true;
    auto loaded = launcher(failed_launch, kRestartTimeout);
    if (!loaded) {
      current = std::move(loaded.error());
    } else {
      // Refused for its length alone, so the restarted worker is kept and the fallback is not used
      // up.
      if (auto refused = refused_by(*loaded, first_failure, Mode::kBackendRestart)) {
        return std::unexpected(std::move(*refused));
      }
      auto converted = request_timed_conversion(*payload, timeout, **loaded);
      if (converted) {
        install(std::move(*loaded), first_failure, Mode::kBackendRestart);
        return std::move(*converted);
      }
      (*loaded)->terminate();
      // Another failure of the window itself, not of the worker, so the fallback is not tried.
      if (!is_recoverable_worker_failure(converted.error(), backend)) {
        record_worker_fault(shares_, backend, converted.error());
        return std::unexpected(format_worker_error(converted.error()));
      }
      current = std::move(converted.error());
    }
  }
  // Reached with the primary spent or failed. If the fallback has been used as well, possibly by a
  // background recovery, nothing is left to start.
  if (slot->fallback_attempted) {
    record_worker_fault(shares_, backend, current);
    return std::unexpected(format_worker_error(current));
  }
  slot->fallback_attempted = true;
  // If the primary did not load, `current` is that launch failure; if its restart was already
  // spent, it is still the first failure.
  return restart_with(slot->fallback, current, Mode::kCpuRecovery);
}

}  // namespace kivo::app
