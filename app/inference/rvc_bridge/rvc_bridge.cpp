/*
 * Two background loops take records off a ring, complete them in place and send the same records
 * back through a second ring, so conversion runs away from the audio thread. Each handle keeps the
 * producer end of the jobs and the consumer end of the results, while a start record carries the
 * opposite ends into the thread. Both sides share a stop flag and counters, and each direction has
 * its own wake token. Work or a stop must be published before the token is woken, because an idle
 * thread parks without a deadline.
 */
#include "app/inference/rvc_bridge/rvc_bridge.h"

#include <exception>
#include <stop_token>
#include <utility>

#include "kivo-base/job_threads.h"
#include "kivo-base/panic.h"
#include "platform/thread_priority.h"

namespace kivo::app {

namespace {

constexpr std::size_t kBridgeStackBytes = 2 * 1024 * 1024;
// One slot each way matches the handle's limit of one job in flight: a new job is accepted only
// after the previous result was popped, so the result push finds room.
constexpr std::size_t kRvcRingRecords = 1;
constexpr std::size_t kHyperliteRingRecords = 4;
constexpr std::size_t kRvcInputRoomSamples = 65536;
constexpr std::size_t kHyperliteInputRoomSamples = 4096;
constexpr std::size_t kHyperliteOutputRoomSamples = 8192;

// Every producer of the thread's work wakes it (a job pushed, the handle's end, the job threads'
// stop), so an idle thread sleeps until one of them does: a session without a voice to convert
// never wakes it.
void park_idle(WakeToken& token) { token.park_until(base::Clock::MonotonicTime::max()); }

// A throw from the client is counted and swallowed here, and the record still goes back, with no
// audio if the conversion itself threw.
void process_rvc_job(audio::BridgeJob& job, const WorkerFaultPublisher& publish_fault, BridgeShared& shared) {
  // The previous answer the record brought back is released here, off the audio thread.
  job.audio.reset();
  // Taking the client out of the record means this thread drops that reference on return, so the
  // record never carries it back to the audio thread.
  std::shared_ptr<audio::InferenceWorkerClient> client = std::move(job.worker);
  if (!client) return;
  try {
    if (job.job_kind == audio::kBridgeConvertJob) {
      const audio::WorkerConvertRequest request{job.float_output, job.samples, job.pitch_semitones, job.speaker_id,
                                                job.formant_shift_semitones, job.skip_head, job.return_length};
      job.audio = client->convert_block_via_worker(request);
    } else {
      job.reset_outcome = client->reset(job.job_kind == audio::kBridgeStreamReset);
    }
    // Asked after resets as well as conversions. With an empty publisher the report is still taken
    // from the client and then dropped.
    if (auto fault = client->take_pending_fault(); fault && publish_fault) publish_fault(*client, std::move(fault));
    job.model_sample_rate = client->reported_model_rate();
  } catch (...) {
    shared.panicked.fetch_add(1);
  }
}

// The inner handler turns a throw from the conversion into a kPanicked result the session can
// read; the outer one only counts what fails around it, such as storing the result.
void process_hyperlite_job(HyperliteBlock& block, audio::FastVoiceSlot* slot, const base::Clock& clock,
                           BridgeShared& shared) {
  try {
    const auto start = clock.now_monotonic();
    std::expected<void, std::string> outcome;
    bool panicked = false;
    std::string panic_text;
    // Clearing keeps the vector's capacity, so a pooled record's reserved room is reused from
    // block to block.
    block.output.clear();
    try {
      if (slot == nullptr) {
        outcome = audio::validate_voice_shift(nullptr, block.input, block.pitch_semitones, block.formant_shift, block.output);
      } else {
        // The guard lives until the conversion ends, so anyone else locking the slot waits for the
        // whole block.
        auto voice = slot->lock();
        outcome = audio::validate_voice_shift(voice->get(), block.input, block.pitch_semitones, block.formant_shift,
                                              block.output);
      }
    } catch (...) {
      panicked = true;
      panic_text = panic_payload_text();
    }
    // The start was read before the slot was locked, so this time includes waiting for the lock. A
    // negative difference counts as zero, and failed or panicked blocks are recorded too.
    const auto elapsed = clock.now_monotonic() - start;
    const auto micros = elapsed.count() < 0 ? std::chrono::microseconds(0)
                                            : std::chrono::duration_cast<std::chrono::microseconds>(elapsed);
    audio::record_fast_voice_speed(micros);
    if (panicked) {
      block.result = HyperliteBlock::Result::kPanicked;
      block.result_text = std::move(panic_text);
    } else if (!outcome) {
      block.result = HyperliteBlock::Result::kFailed;
      block.result_text = std::move(outcome.error());
    } else {
      // Records are reused, so success must overwrite the result and text a previous failure left
      // behind.
      block.result = HyperliteBlock::Result::kNone;
      block.result_text.clear();
    }
  } catch (...) {
    shared.panicked.fetch_add(1);
  }
}

// The loop both bridge threads run: take a job (parking until woken while there is none),
// complete it in place, hand it back and wake the audio thread, until the stop flag is seen.
template <class Record, class Process>
void run_bridge_loop(BridgeShared& shared, dsp::SpscConsumer<std::unique_ptr<Record>>& jobs,
                     dsp::SpscProducer<std::unique_ptr<Record>>& results, WakeToken& own_wake, WakeToken& audio_wake,
                     Process process) {
  auto priority = platform::enable_pro_audio_priority();
  // The flag is read only between jobs: a job in progress is completed, and jobs still queued when
  // the stop is seen stay unprocessed.
  while (!shared.stop.load()) {
    std::optional<std::unique_ptr<Record>> job = jobs.pop();
    if (!job) {
      park_idle(own_wake);
      continue;
    }
    shared.busy.store(true);
    if (*job) process(**job);
    // Counted before the push, so a record the audio thread has popped is already included in the
    // total.
    shared.finished.fetch_add(1);
    (void)results.push(std::move(*job));  // a full ring drops the record here
    shared.busy.store(false);
    // Woken only after the push, so a receiver parked for this result finds it when it looks
    // again.
    audio_wake.wake();
  }
  platform::revert_pro_audio_priority(priority);
  shared.ended.store(true);
}

// Starts a bridge thread (2 MiB stack) over `body`. The process's job threads own it: the handle,
// which the audio thread drops, must not wait for a job in progress; a stop of theirs sets the
// stop flag and wakes the thread as the handle's end does.
template <class Body>
base::Result<void> start_bridge_thread(std::string name, std::shared_ptr<BridgeShared> shared,
                                       std::shared_ptr<WakeToken> own_wake, Body body) {
  auto run = [shared = std::move(shared), own_wake = std::move(own_wake),
              body = std::move(body)](std::stop_token stop) mutable {
    // If a stop was already requested, the callback runs at once on this thread, before the body
    // starts. Its destructor waits for a callback running elsewhere, which keeps the captured
    // references valid.
    const std::stop_callback on_stop(stop, [&] {
      shared->stop.store(true);
      own_wake->wake();
    });
    (void)base::catch_panic([&] { body(); });
  };
  return base::process_job_threads().start(std::move(name), kBridgeStackBytes, std::move(run));
}

}  // namespace

void WakeToken::wake() {
  // The flag is set before the notify so that a released sleeper finds it. The release store pairs
  // with the exchange in park_until, making the producer's earlier writes visible to the owner.
  set_.store(true, std::memory_order_release);
  word_->notify();
}

void WakeToken::park_until(base::Clock::MonotonicTime deadline) {
  while (true) {
    // The count is read before the flag: a wake landing between the flag check and the wait has
    // moved the word past `seen`, so it is not slept through. Several wakes before a park collapse
    // into one.
    const std::uint32_t seen = word_->count();
    if (set_.exchange(false, std::memory_order_acq_rel)) return;
    if (clock_.now_monotonic() >= deadline) return;
    clock_.wait_for_wake(*word_, seen, deadline);
  }
}

std::string panic_payload_text() {
  try {
    // Rethrows the exception being handled to find its type; with none being handled, this ends
    // the process through std::terminate.
    throw;
  } catch (const base::Panic& panic) {
    return panic.message();
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown panic payload";
  }
}

void run_rvc_bridge_thread(RvcBridgeStart start) {
  run_bridge_loop(*start.shared, start.jobs, start.results, *start.own_wake, *start.audio_wake,
                  [&](audio::BridgeJob& job) { process_rvc_job(job, start.publish_fault, *start.shared); });
}

void run_hyperlite_inference_thread(HyperliteBridgeStart start) {
  const base::Clock& clock = start.own_wake->clock();
  run_bridge_loop(*start.shared, start.jobs, start.results, *start.own_wake, *start.audio_wake,
                  [&](HyperliteBlock& block) { process_hyperlite_job(block, start.voice.get(), clock, *start.shared); });
}

base::Result<std::shared_ptr<RvcBridgeHandle>> RvcBridgeHandle::start(WorkerFaultPublisher publish_fault,
                                                                      std::shared_ptr<WakeToken> audio_wake) {
  auto jobs = dsp::SpscRing<BridgeJobPtr>::create(kRvcRingRecords);
  auto results = dsp::SpscRing<BridgeJobPtr>::create(kRvcRingRecords);
  std::shared_ptr<RvcBridgeHandle> handle(new RvcBridgeHandle());
  handle->shared_ = std::make_shared<BridgeShared>();
  // The token holds the clock by reference, and the thread may outlive this handle, so the clock
  // must outlast the thread as well.
  handle->bridge_wake_ = std::make_shared<WakeToken>(audio_wake->clock());
  handle->audio_wake_ = audio_wake;
  handle->jobs_.emplace(std::move(jobs.producer));
  handle->results_.emplace(std::move(results.consumer));
  RvcBridgeStart start{handle->shared_, std::move(jobs.consumer), std::move(publish_fault), std::move(results.producer),
                       handle->bridge_wake_, std::move(audio_wake)};
  auto started = start_bridge_thread("rvc-bridge", handle->shared_, handle->bridge_wake_,
                                     [start = std::move(start)]() mutable { run_rvc_bridge_thread(std::move(start)); });
  if (!started) return std::unexpected(started.error());
  return handle;
}

RvcBridgeHandle::~RvcBridgeHandle() {
  if (!shared_) return;
  // The stop is stored before the wake; a thread woken first could see no stop, find no job and
  // park again indefinitely.
  shared_->stop.store(true);
  bridge_wake_->wake();
}

BridgeJobPtr RvcBridgeHandle::push_bridge_job(BridgeJobPtr job) {
  // A null return means the job was accepted; otherwise the caller owns the record again. The
  // count rises only once the ring has taken the job.
  if (in_flight_ >= kInFlightLimit) return job;
  if (auto refused = jobs_->push(std::move(job)); !refused) return std::move(refused.error());
  ++in_flight_;
  bridge_wake_->wake();
  return nullptr;
}

BridgeJobPtr RvcBridgeHandle::recv_bridge_result(base::Clock::MonotonicTime deadline) {
  const base::Clock& clock = audio_wake_->clock();
  while (true) {
    // The ring is tried before the deadline, so a finished job is delivered even when the deadline
    // has passed, and a past deadline makes this a plain poll. After a timeout the job stays in
    // flight, and further pushes are refused until its result is received.
    if (std::optional<BridgeJobPtr> result = results_->pop()) {
      if (in_flight_ > 0) --in_flight_;
      return std::move(*result);
    }
    if (in_flight_ == 0 || clock.now_monotonic() >= deadline) return nullptr;
    audio_wake_->park_until(deadline);
  }
}

void prepare_bridge_state(audio::BridgeState& state, std::shared_ptr<RvcBridgeHandle> bridge) {
  state.endpoint = std::move(bridge);
  state.exchange_state.store(audio::kBridgeNothingOutstanding);
  state.job_counter = 1;
  state.spare = std::make_unique<audio::BridgeJob>();
  state.spare->samples.reserve(kRvcInputRoomSamples);
  state.reset_outcome.reset();
}

std::unique_ptr<HyperliteBlock> HyperliteBlock::make_pooled() {
  auto block = std::make_unique<HyperliteBlock>();
  // A full input of 4096 samples at 16 kHz lasts 256 ms, which is 6144 samples at 24 kHz and fits
  // the 8192 reserved for output.
  block->input.reserve(kHyperliteInputRoomSamples);
  block->output.reserve(kHyperliteOutputRoomSamples);
  return block;
}

base::Result<std::unique_ptr<HyperliteBridgeHandle>> HyperliteBridgeHandle::start(
    std::shared_ptr<audio::FastVoiceSlot> voice, std::shared_ptr<WakeToken> audio_wake) {
  auto jobs = dsp::SpscRing<HyperliteBlockPtr>::create(kHyperliteRingRecords);
  auto results = dsp::SpscRing<HyperliteBlockPtr>::create(kHyperliteRingRecords);
  std::unique_ptr<HyperliteBridgeHandle> handle(new HyperliteBridgeHandle());
  handle->shared_ = std::make_shared<BridgeShared>();
  handle->bridge_wake_ = std::make_shared<WakeToken>(audio_wake->clock());
  handle->jobs_.emplace(std::move(jobs.producer));
  handle->results_.emplace(std::move(results.consumer));
  // A null voice is allowed and reaches the validation as a null voice. The audio token goes only
  // to the thread, since this handle never parks for a result.
  HyperliteBridgeStart start{handle->shared_, std::move(jobs.consumer), std::move(voice), std::move(results.producer),
                             handle->bridge_wake_, std::move(audio_wake)};
  auto started = start_bridge_thread(
      "hyperlite-inference", handle->shared_, handle->bridge_wake_,
      [start = std::move(start)]() mutable { run_hyperlite_inference_thread(std::move(start)); });
  if (!started) return std::unexpected(started.error());
  return handle;
}

HyperliteBridgeHandle::~HyperliteBridgeHandle() {
  if (!shared_) return;
  shared_->stop.store(true);
  bridge_wake_->wake();
}

HyperliteBlockPtr HyperliteBridgeHandle::push(HyperliteBlockPtr block) {
  if (auto refused = jobs_->push(std::move(block)); !refused) return std::move(refused.error());
  bridge_wake_->wake();
  return nullptr;
}

// Returns at once when nothing is finished. The owner must keep collecting, because the thread
// drops a finished record when the result ring is full.
HyperliteBlockPtr HyperliteBridgeHandle::pop_result() {
  if (std::optional<HyperliteBlockPtr> result = results_->pop()) return std::move(*result);
  return nullptr;
}

}  // namespace kivo::app
