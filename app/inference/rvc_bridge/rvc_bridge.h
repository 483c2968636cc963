#pragma once
// The bridge threads that keep neural conversion off the audio-passthrough thread, and the audio
// thread's ends of their rings.
//
//   auto audio_wake = std::make_shared<WakeToken>(clock);
//   auto bridge = RvcBridgeHandle::start(publish_fault, clock, audio_wake);   // "rvc-bridge"
//   audio::BridgeState state;  prepare_bridge_state(state, *bridge);          // the engine's end
//   ... process_realtime_rvc_block(context with .bridge = &state) ...
//   bridge->reset();                                                          // stop, no wait
//
// "rvc-bridge" takes one BridgeJob at a time: a convert job (kind 2) goes to the job's worker
// client, any other kind resets it (kind 1 may be deferred while the worker restarts); a fault
// report the client left is handed to the fault publisher once; the client's model rate is copied
// into the record, the record goes back through the result ring and the audio thread is woken.
// "hyperlite-inference" runs fast-voice records through `validate_voice_shift` under the voice
// slot's lock and counts each block's time in the fast-voice speed histogram. Both threads have
// 2 MiB stacks, run with raised scheduling where allowed, sleep while idle until a job, the
// handle's end or the job threads' stop wakes them (an idle thread never wakes by itself), are
// owned by the process's job threads (a handle does not wait for them) and end through their stop
// flag, which the handle's end and the job threads' stop set; a panic while processing a job is
// counted and never ends the thread.
//
// Threads: one producer and one consumer per ring; the handles belong to the audio-passthrough
// thread. Waits run on the injected clock; device callbacks never touch the wake tokens.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-base/error.h"
#include "kivo-audio/conversion_services.h"
#include "kivo-dsp/spsc_ring.h"

namespace kivo::app {

// A one-shot wake-up: wake() sets it and releases a parked owner; park_until returns at once
// (clearing it) when it is set, else waits until woken or the deadline, then clears it. Neither
// side locks or allocates: the token is a flag and a wake word, which may be shared with other
// producers of the owner (the capture's signal), whose wake-ups end a park early as well.
class WakeToken {
 public:
  explicit WakeToken(const base::Clock& clock,
                     std::shared_ptr<base::WakeWord> word = std::make_shared<base::WakeWord>())
      : clock_(clock), word_(std::move(word)) {}
  void wake();
  void park_until(base::Clock::MonotonicTime deadline);
  const base::Clock& clock() const noexcept { return clock_; }

 private:
  const base::Clock& clock_;
  std::shared_ptr<base::WakeWord> word_;
  std::atomic<bool> set_{false};
};

struct BridgeShared {
  std::atomic<std::uint64_t> panicked{0};  // jobs whose processing panicked
  std::atomic<std::uint64_t> finished{0};  // jobs handed back or dropped after processing
  std::atomic<bool> stop{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> ended{false};  // the thread left its loop and touches nothing shared any more
};

// Receives the client a job used and the fault report taken from it; runs on "rvc-bridge" and
// must not take the session's lock of that client.
using WorkerFaultPublisher = std::function<void(audio::InferenceWorkerClient&, std::unique_ptr<audio::WorkerFault>)>;

using BridgeJobPtr = std::unique_ptr<audio::BridgeJob>;

struct RvcBridgeStart {
  std::shared_ptr<BridgeShared> shared;
  dsp::SpscConsumer<BridgeJobPtr> jobs;
  WorkerFaultPublisher publish_fault;
  dsp::SpscProducer<BridgeJobPtr> results;
  std::shared_ptr<WakeToken> own_wake;    // the bridge thread's token
  std::shared_ptr<WakeToken> audio_wake;  // the audio-passthrough thread's token
};

// Body of "rvc-bridge"; returns when it sees the stop flag.
void run_rvc_bridge_thread(RvcBridgeStart start);

// The audio thread's end of "rvc-bridge": rings of one record each way, at most one job in flight.
class RvcBridgeHandle final : public audio::BridgeEndpoint {
 public:
  // Creates the rings and starts the thread; fails with the thread's start error.
  static base::Result<std::shared_ptr<RvcBridgeHandle>> start(WorkerFaultPublisher publish_fault,
                                                              std::shared_ptr<WakeToken> audio_wake);
  // Sets the stop flag and wakes the thread; does not wait for it.
  ~RvcBridgeHandle() override;

  // Queues the job and wakes the bridge thread; hands it back when one job is already in flight
  // or the ring is full.
  BridgeJobPtr push_bridge_job(BridgeJobPtr job) override;
  // A finished job; while a job is in flight, parks until `deadline`, woken by the bridge thread.
  BridgeJobPtr recv_bridge_result(base::Clock::MonotonicTime deadline) override;

  BridgeShared& shared() const noexcept { return *shared_; }
  std::uint64_t in_flight() const noexcept { return in_flight_; }

 private:
  RvcBridgeHandle() = default;

  std::shared_ptr<BridgeShared> shared_;
  std::optional<dsp::SpscProducer<BridgeJobPtr>> jobs_;
  std::optional<dsp::SpscConsumer<BridgeJobPtr>> results_;
  std::shared_ptr<WakeToken> bridge_wake_;
  std::shared_ptr<WakeToken> audio_wake_;
  std::uint64_t in_flight_ = 0;
  static constexpr std::uint64_t kInFlightLimit = 1;
};

// The engine's bridge state over a started bridge: its endpoint, the spare record with room for
// 65536 samples, the job counter at 1 and nothing outstanding.
void prepare_bridge_state(audio::BridgeState& state, std::shared_ptr<RvcBridgeHandle> bridge);

// A fast-voice record: the audio thread fills it, "hyperlite-inference" completes it in place.
struct HyperliteBlock {
  enum class Result : std::uint8_t { kNone = 0, kFailed = 1, kPanicked = 2 };
  Result result = Result::kNone;
  std::string result_text;  // kFailed and kPanicked
  std::vector<float> input;   // 16 kHz
  std::vector<float> output;  // 24000 Hz
  float pitch_semitones = 0.0f;
  float formant_shift = 0.0f;
  // The session's own fields, carried back untouched.
  std::uint64_t sequence = 0;
  std::uint64_t generation = 0;

  // A pool record: room for 4096 input and 8192 output samples.
  static std::unique_ptr<HyperliteBlock> make_pooled();
};

using HyperliteBlockPtr = std::unique_ptr<HyperliteBlock>;

struct HyperliteBridgeStart {
  std::shared_ptr<BridgeShared> shared;
  dsp::SpscConsumer<HyperliteBlockPtr> jobs;
  std::shared_ptr<audio::FastVoiceSlot> voice;
  dsp::SpscProducer<HyperliteBlockPtr> results;
  std::shared_ptr<WakeToken> own_wake;
  std::shared_ptr<WakeToken> audio_wake;
};

// Body of "hyperlite-inference"; returns when it sees the stop flag.
void run_hyperlite_inference_thread(HyperliteBridgeStart start);

// The audio thread's end of "hyperlite-inference": rings of 4 records each way.
class HyperliteBridgeHandle {
 public:
  static base::Result<std::unique_ptr<HyperliteBridgeHandle>> start(std::shared_ptr<audio::FastVoiceSlot> voice,
                                                                    std::shared_ptr<WakeToken> audio_wake);
  // Sets the stop flag and wakes the thread; does not wait for it.
  ~HyperliteBridgeHandle();

  // The ring ends as they are; pushing wakes the thread. A full ring hands the record back.
  HyperliteBlockPtr push(HyperliteBlockPtr block);
  HyperliteBlockPtr pop_result();
  BridgeShared& shared() const noexcept { return *shared_; }

 private:
  HyperliteBridgeHandle() = default;

  std::shared_ptr<BridgeShared> shared_;
  std::optional<dsp::SpscProducer<HyperliteBlockPtr>> jobs_;
  std::optional<dsp::SpscConsumer<HyperliteBlockPtr>> results_;
  std::shared_ptr<WakeToken> bridge_wake_;
};

// The text of a caught exception: a panic's or a standard exception's message, else
// "unknown panic payload". Call inside a catch block.
std::string panic_payload_text();

}  // namespace kivo::app
