#pragma once
// The helper threads of a live session: "rt-log", which turns the audio thread's real-time log
// records (and the engine's own queued log lines) into log lines, and "rvc-pipeline-reaper", which
// frees retired voice pipelines off the audio thread.
//
//   SessionLog log = make_session_log(clock);                  // before the helpers start
//   log.producer.push("audio_processing_error", 99, 0);         // audio thread: never blocks
//   drain_session_log(log.consumer, *log.flags, reported);      // "rt-log", every 250 ms
//
// Each helper is fed through a fixed-capacity single-producer single-consumer ring and follows a
// shared stop flag that the session's teardown sets; then it drains what is left and ends by
// itself, so that neither the audio thread nor the window waits for it. "rt-log" looks every
// 250 ms; the reaper sleeps until a push or the stop wakes it, so a session that retires nothing
// (no AI voice) never wakes it. Its owner (a JobThreads,
// the process's by default) joins it once it has ended; the owner's stop ends it as the session's
// stop does, so the end of the process waits for no helper.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "kivo-base/clock.h"
#include "kivo-base/job_threads.h"
#include "kivo-audio/realtime_log.h"
#include "kivo-dsp/spsc_ring.h"

namespace kivo::audio {
struct RealtimeShared;
}

namespace kivo::app {

// A helper's shared record: two counters and the stop flag.
struct HelperFlags {
  std::atomic<std::uint64_t> first{0};   // "rt-log": records written; reaper: pipelines pushed
  std::atomic<std::uint64_t> second{0};  // "rt-log": records dropped (ring full); reaper: overflows
  // Set once at teardown; a helper's wait ends at once when it is.
  std::stop_source stop;
  // Reaper: notified after each push and by the stop; "rt-log" does not use it.
  base::WakeWord work;
};

struct SessionLogRecord {
  std::string_view event;  // static text
  std::uint64_t value_a = 0;
  std::uint64_t value_b = 0;
  std::uint64_t timestamp_us = 0;  // since the log was made
  std::uint8_t kind = 2;           // 2: written by the audio thread
};

inline constexpr std::size_t kSessionLogCapacity = 256;

// The audio thread's end: one slot write or one counted drop; never allocates, locks or blocks.
class SessionLogProducer {
 public:
  SessionLogProducer(dsp::SpscProducer<SessionLogRecord> ring, std::shared_ptr<HelperFlags> flags,
                     const base::Clock& clock);
  // `event` must point to static storage.
  void push(std::string_view event, std::uint64_t value_a, std::uint64_t value_b) noexcept;

 private:
  dsp::SpscProducer<SessionLogRecord> ring_;
  std::shared_ptr<HelperFlags> flags_;
  const base::Clock* clock_;
  base::Clock::MonotonicTime created_at_;
};

struct SessionLog {
  SessionLogProducer producer;
  dsp::SpscConsumer<SessionLogRecord> consumer;
  std::shared_ptr<HelperFlags> flags;
};

// A ring of `capacity` records. Allocates.
SessionLog make_session_log(const base::Clock& clock, std::size_t capacity = kSessionLogCapacity);

// One drain: every queued record at warning level as "audio thread event={} value_a={} value_b={}",
// then, when more were dropped than `reported_dropped` says, one record for "rt_log_records_dropped"
// with the number since the last report and the new total (`reported_dropped` takes the total).
// Returns how many records were popped.
std::size_t drain_session_log(dsp::SpscConsumer<SessionLogRecord>& consumer, const HelperFlags& flags,
                              std::uint64_t& reported_dropped);

// The body of "rt-log": drains the session's ring and the engine's queued log lines of `engine`
// (may be null) every `interval` on `clock`; once the stop flag is set and the ring is empty it
// drains once more and returns.
// `own_log` (may be empty) holds the session's own formatted lines, drained alike; `drain_reports`
// (may be empty) emits the reports the audio thread queued, on the same schedule.
void run_session_log(dsp::SpscConsumer<SessionLogRecord> consumer, std::shared_ptr<HelperFlags> flags,
                     std::shared_ptr<audio::RealtimeShared> engine, std::optional<audio::RealtimeLogReceiver> own_log,
                     const base::Clock& clock, std::chrono::milliseconds interval,
                     std::function<void()> drain_reports = {});

// Starts "rt-log" (default stack) on `owner`; false when the thread could not be created.
bool spawn_session_log(dsp::SpscConsumer<SessionLogRecord> consumer, std::shared_ptr<HelperFlags> flags,
                       std::shared_ptr<audio::RealtimeShared> engine, const base::Clock& clock,
                       std::optional<audio::RealtimeLogReceiver> own_log, std::function<void()> drain_reports = {},
                       base::JobThreads& owner = base::process_job_threads());

// Helper threads of any session that have not ended yet; they end by themselves after their stop.
std::size_t running_session_helpers() noexcept;

// A retired object the reaper frees (a voice pipeline).
using RetiredPipeline = std::shared_ptr<void>;

struct PipelineReaper {
  dsp::SpscProducer<RetiredPipeline> producer;
  std::shared_ptr<HelperFlags> flags;

  // Hands `pipeline` to the reaper and wakes it (a futex wake, no lock or allocation); when the
  // ring is full it is counted and released here.
  void retire(RetiredPipeline pipeline) noexcept;
};

// Starts "rvc-pipeline-reaper" (default stack, 8 slots) on `owner`: it frees what was pushed and
// otherwise sleeps on `clock` until a push or the stop (its session's or its owner's); none when
// the thread could not be created.
std::optional<PipelineReaper> spawn_pipeline_reaper(const base::Clock& clock,
                                                    base::JobThreads& owner = base::process_job_threads());

}  // namespace kivo::app
