#pragma once
// What the conversion block sees of its neighbours in the live voice session: the inference
// worker client, the session's reports, the bridge to the worker thread and the fast-voice slot.
// The session implements these; the engine only calls them.
//
//   auto worker = std::make_shared<WorkerSlot>(client);          // session threads swap `client`
//   { auto held = worker->lock(); ConvertedAudio out = (*held)->convert_block_via_worker(request); }
//
//   FastVoiceSlot slot;                                           // a lock around an optional voice
//   { auto voice = slot.lock(); validate_voice_shift(*voice, samples_16k, 0.0f, 0.0f, out_24k); }
//
// Threads: the worker client, the fast-voice slot and the bridge's far end are shared with session
// threads, each behind its own lock (the worker slot, the fast-voice slot) or its own rings. The
// audio-passthrough thread is the only producer of bridge jobs and the only consumer of results.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-audio/locked.h"

namespace kivo::audio {

// The outcome of one conversion request: audio at the model rate, a failure text, or nothing while
// the worker restarts.
struct ConvertedAudio {
  struct Pcm16 {
    std::vector<std::int16_t> samples;
  };
  struct Float {
    std::vector<float> samples;
  };
  struct Failed {
    std::string text;
  };
  struct Unavailable {};

  std::variant<Pcm16, Float, Failed, Unavailable> value{Unavailable{}};
};

// One real-time conversion request. Sizes are samples at 16000 Hz.
struct WorkerConvertRequest {
  bool float_output = false;         // reply with float samples rather than 16-bit ones
  std::span<const float> samples;    // the whole conversion window
  std::int32_t pitch_semitones = 0;
  std::uint64_t speaker_id = 0;      // the configuration's `worker_value_a`
  float formant_shift_semitones = 0.0f;  // the configuration's `worker_value_b`
  std::uint64_t skip_head = 0;
  std::uint64_t return_length = 0;
};

// A fault the worker recorded for its caller to publish; the engine only hands it on.
class WorkerFault {
 public:
  virtual ~WorkerFault() = default;
};

// The outcome of a reset of the worker's rolling state: done, deferred while the worker restarts,
// unavailable after a restart failed (nothing was sent), or failed with its text.
struct WorkerResetOutcome {
  enum class Kind : std::uint8_t { kDone, kDeferred, kUnavailable, kFailed };
  Kind kind = Kind::kDone;
  std::string text;  // kFailed only

  friend bool operator==(const WorkerResetOutcome&, const WorkerResetOutcome&) = default;
};

// The inference worker process as its client presents it.
class InferenceWorkerClient {
 public:
  virtual ~InferenceWorkerClient() = default;
  // Asks the worker to forget its rolling state; with `defer_while_recovering`, a restart in
  // progress defers it. A client without that notion has nothing to reset.
  virtual WorkerResetOutcome reset(bool defer_while_recovering) {
    (void)defer_while_recovering;
    return {};
  }
  // Blocks for the worker's answer. Failures come back as `Failed` texts, a restart as
  // `Unavailable`.
  virtual ConvertedAudio convert_block_via_worker(const WorkerConvertRequest& request) = 0;
  // The fault recorded since the last call, taken (the slot is emptied).
  virtual std::unique_ptr<WorkerFault> take_pending_fault() = 0;
  // The output sample rate the worker last reported for its voice, Hz.
  virtual std::uint32_t reported_model_rate() const = 0;
};

// The worker client behind the lock that the session's voice loading also takes; empty: no worker.
using WorkerSlot = Locked<std::shared_ptr<InferenceWorkerClient>>;

// Where a worker fault is published: the session's two handles, passed through unchanged.
struct FaultTarget {
  std::shared_ptr<void> first;
  std::shared_ptr<void> second;
};

// The session's reports the conversion block makes.
class ConversionReports {
 public:
  virtual ~ConversionReports() = default;
  // After each failed conversion, with the failure text and the count of failures in a row.
  virtual void publish_rvc_conversion_error(std::string_view text, std::uint32_t consecutive_errors) = 0;
  // A fault taken from the worker after a direct call.
  virtual void publish_inference_worker_fault(const FaultTarget& target, InferenceWorkerClient& worker,
                                              std::unique_ptr<WorkerFault> fault) = 0;
};

// Job kinds of the bridge.
inline constexpr std::uint8_t kBridgeConvertJob = 2;    // convert one block
inline constexpr std::uint8_t kBridgeStreamReset = 1;   // the session's stream reset of the worker
inline constexpr std::uint8_t kBridgeNothingOutstanding = 255;

// A bridge job, and the same record coming back as its result. The sample buffer keeps its
// allocation from job to job.
struct BridgeJob {
  std::uint64_t job_id = 0;
  std::uint8_t job_kind = kBridgeConvertJob;
  bool float_output = false;
  std::shared_ptr<InferenceWorkerClient> worker;
  std::vector<float> samples;  // the 16 kHz window
  std::int32_t pitch_semitones = 0;
  std::uint64_t speaker_id = 0;
  float formant_shift_semitones = 0.0f;
  std::uint64_t skip_head = 0;
  std::uint64_t return_length = 0;
  // In a result: what the worker answered (none until then) and its reported model rate. The
  // answer stays in the record when it goes back to the loop as its spare, so that the bridge
  // thread, not the audio thread, releases its buffer when the record comes in with the next job.
  std::optional<ConvertedAudio> audio;
  std::uint32_t model_sample_rate = 0;
  // A reset job's tag (the session's pipeline generation) and, in its result, the reset's outcome.
  std::uint64_t tag = 0;
  std::optional<WorkerResetOutcome> reset_outcome;
};

// The loop's end of the bridge thread's rings.
class BridgeEndpoint {
 public:
  virtual ~BridgeEndpoint() = default;
  // Queues the job and wakes the bridge thread; hands the job back unchanged when the in-flight
  // limit is reached or the ring is full.
  virtual std::unique_ptr<BridgeJob> push_bridge_job(std::unique_ptr<BridgeJob> job) = 0;
  // A finished result; while jobs are in flight, waits for one until `deadline` on the injected
  // clock. None after the deadline or with nothing in flight. A deadline already passed makes it
  // a plain poll of the result ring.
  virtual std::unique_ptr<BridgeJob> recv_bridge_result(base::Clock::MonotonicTime deadline) = 0;
};

// The loop's bridge state.
struct BridgeState {
  std::shared_ptr<BridgeEndpoint> endpoint;
  // The kind of the job still outstanding (kBridgeConvertJob, kBridgeStreamReset) or
  // kBridgeNothingOutstanding.
  std::atomic<std::uint8_t> exchange_state{kBridgeNothingOutstanding};
  std::uint64_t job_counter = 0;
  std::unique_ptr<BridgeJob> spare;
  std::string last_error;  // the last error text a result carried
  // The outcome of the last reset job that came back, with its tag; the loop takes it.
  struct ResetOutcomeEntry {
    std::uint64_t tag = 0;
    WorkerResetOutcome outcome;
  };
  std::optional<ResetOutcomeEntry> reset_outcome;
};

// Stores a returned result as the spare record: its error text becomes `last_error`, a reset
// job's outcome (done when it carries none) replaces `reset_outcome` under the job's tag, its
// worker reference is released (its audio stays, see `BridgeJob::audio`), and nothing counts as
// outstanding any more.
void replace_bridge_state(BridgeState& bridge, std::unique_ptr<BridgeJob> result);

// A fast voice: 16 kHz in, 24000 Hz out, with its pitch and formant shifts.
class FastVoice {
 public:
  virtual ~FastVoice() = default;
  virtual void set_pitch_shift(float semitones) = 0;
  virtual void set_formant_shift(float shift) = 0;  // within [-2, 2]
  // Empties `out`, queues `samples` and appends the 24000 Hz audio of every whole frame now
  // available (possibly none). Failures carry the runtime's text.
  virtual std::expected<void, std::string> process(std::span<const float> samples, std::vector<float>& out) = 0;
};

// The session's fast-voice slot: a lock around an optional voice (null: none loaded).
using FastVoiceSlot = Locked<std::unique_ptr<FastVoice>>;

inline constexpr std::string_view kFastVoiceNotActive = "[HYPERLITE_NOT_ACTIVE] Select an Hyperlite voice first";

// Sets the voice's pitch and formant shifts and converts `samples` into `out`. The caller holds
// the slot's lock. Failure texts: no voice "[HYPERLITE_NOT_ACTIVE] Select an Hyperlite voice
// first"; a non-finite pitch "[HYPERLITE_PITCH_INVALID] pitch shift must be finite"; |formant| > 2
// or NaN "[HYPERLITE_FORMANT_INVALID] formant shift must be in [-2, 2]"; the runtime's failure
// "[HYPERLITE_INFERENCE_FAILED] {its text}".
std::expected<void, std::string> validate_voice_shift(FastVoice* voice, std::span<const float> samples, float pitch,
                                                      float formant, std::vector<float>& out);

// Process-wide counts of fast-voice block times: counter i holds the blocks that took i ms
// (microseconds / 1000, rounded up), counter 100 those of 100 ms and more. The conversion block and
// the session's fast-voice thread both feed it.
inline constexpr std::size_t kFastVoiceSpeedBuckets = 101;
using FastVoiceSpeedHistogram = std::array<std::atomic<std::uint64_t>, kFastVoiceSpeedBuckets>;
FastVoiceSpeedHistogram& fast_voice_speed_histogram() noexcept;
std::size_t fast_voice_speed_bucket(std::chrono::microseconds elapsed) noexcept;
void record_fast_voice_speed(std::chrono::microseconds elapsed) noexcept;

}  // namespace kivo::audio
