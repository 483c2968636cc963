/*
 * Takes logging and the freeing of voice pipelines off the audio thread by passing both through
 * fixed-capacity rings to two helper threads. The producer ends push without waiting and count
 * what did not fit, and the helpers pop, write or release. Both ends share one HelperFlags, which
 * carries the counters, the stop request and, for the reaper, the wake word. A stop asked of the
 * owning JobThreads is forwarded into that same flag, so each loop has a single stop condition to
 * check. Each helper empties its ring after seeing the stop, then lowers the process-wide count of
 * running helpers as its last step.
 */
#include "app/live/voice_session/session_helpers.h"

#include <chrono>
#include <utility>

#include "kivo-base/log.h"
#include "kivo-base/panic.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::app {
namespace {

auto rt_log() { return base::logger("app.voice_session.rt_log"); }

constexpr std::chrono::milliseconds kLogInterval{250};
constexpr std::size_t kReaperCapacity = 8;

std::atomic<std::size_t> g_running_helpers{0};

// The session's own lines are drained first and need no engine, so a null `engine` skips only the
// two engine queues. What lock() returns lasts for its own statement, so the two queues are
// drained one after the other, never with both held.
void drain_engine_logs(audio::RealtimeShared* engine, std::optional<audio::RealtimeLogReceiver>& own_log) {
  if (own_log) own_log->drain_to_loggers();
  if (engine == nullptr) return;
  engine->realtime_log.lock()->drain_to_loggers();
  engine->preprocessing_log.lock()->drain_to_loggers();
}

}  // namespace

SessionLogProducer::SessionLogProducer(dsp::SpscProducer<SessionLogRecord> ring, std::shared_ptr<HelperFlags> flags,
                                       const base::Clock& clock)
    : ring_(std::move(ring)), flags_(std::move(flags)), clock_(&clock), created_at_(clock.now_monotonic()) {}

void SessionLogProducer::push(std::string_view event, std::uint64_t value_a, std::uint64_t value_b) noexcept {
  const auto elapsed = clock_->now_monotonic() - created_at_;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  // An elapsed time of zero or less is stored as 0, because casting a negative count to unsigned
  // would give a huge timestamp.
  SessionLogRecord record{event, value_a, value_b, micros > 0 ? static_cast<std::uint64_t>(micros) : 0, 2};
  if (!ring_.push(record)) {
    // Relaxed order is enough because the counter is only a tally. A drop that the helper sees
    // late is reported by a later drain.
    flags_->second.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  flags_->first.fetch_add(1, std::memory_order_relaxed);
}

SessionLog make_session_log(const base::Clock& clock, std::size_t capacity) {
  auto [producer, consumer] = dsp::SpscRing<SessionLogRecord>::create(capacity);
  auto flags = std::make_shared<HelperFlags>();
  // The producer gets a copy of the same `flags` that the log returns, which is how drops counted
  // in push() reach drain_session_log().
  return SessionLog{SessionLogProducer(std::move(producer), flags, clock), std::move(consumer), flags};
}

std::size_t drain_session_log(dsp::SpscConsumer<SessionLogRecord>& consumer, const HelperFlags& flags,
                              std::uint64_t& reported_dropped) {
  const auto log = rt_log();
  std::size_t popped = 0;
  while (std::optional<SessionLogRecord> record = consumer.pop()) {
    ++popped;
    log->warn("audio thread event={} value_a={} value_b={}", record->event, record->value_a, record->value_b);
  }
  const std::uint64_t dropped = flags.second.load(std::memory_order_relaxed);
  if (dropped > reported_dropped) {
    // With 5 drops in total and 3 already reported, this logs value_a=2 and value_b=5, then
    // remembers 5, so the next drain stays silent until another drop.
    log->warn("audio thread event={} value_a={} value_b={}", "rt_log_records_dropped", dropped - reported_dropped,
              dropped);
    reported_dropped = dropped;
  }
  return popped;
}

void run_session_log(dsp::SpscConsumer<SessionLogRecord> consumer, std::shared_ptr<HelperFlags> flags,
                     std::shared_ptr<audio::RealtimeShared> engine, std::optional<audio::RealtimeLogReceiver> own_log,
                     const base::Clock& clock, std::chrono::milliseconds interval,
                     std::function<void()> drain_reports) {
  std::uint64_t reported = 0;
  while (true) {
    const std::size_t popped = drain_session_log(consumer, *flags, reported);
    drain_engine_logs(engine.get(), own_log);
    if (drain_reports) drain_reports();
    // A stop alone does not end the loop: if this pass still popped records, the sleep below
    // returns at once and another pass follows.
    if (flags->stop.stop_requested() && popped == 0) break;
    base::sleep_until(clock, clock.now_monotonic() + interval, flags->stop.get_token());
  }
  // Catches records pushed after the last empty pass but before the stop was seen.
  drain_session_log(consumer, *flags, reported);
  drain_engine_logs(engine.get(), own_log);
  if (drain_reports) drain_reports();
}

bool spawn_session_log(dsp::SpscConsumer<SessionLogRecord> consumer, std::shared_ptr<HelperFlags> flags,
                       std::shared_ptr<audio::RealtimeShared> engine, const base::Clock& clock,
                       std::optional<audio::RealtimeLogReceiver> own_log, std::function<void()> drain_reports,
                       base::JobThreads& owner) {
  // Counted before the thread exists, since a helper that ended quickly could otherwise subtract
  // first and wrap the unsigned count. A failed start takes it back below. The thread holds
  // `clock` by reference, so the clock must outlive it.
  g_running_helpers.fetch_add(1);
  auto started = owner.start(
      "rt-log", 0,
      [consumer = std::move(consumer), flags = std::move(flags), engine = std::move(engine),
       own_log = std::move(own_log), drain_reports = std::move(drain_reports), &clock](std::stop_token stop) mutable {
        // Everything the helper holds is released inside the body, before it counts itself out.
        (void)base::catch_panic([&] {
          // If the owner has already been stopped, the callback runs right here and the helper
          // does only its closing drains. It holds its own copy of `flags` because the next
          // statement moves the original away.
          const std::stop_callback on_owner_stop(stop, [flags] { flags->stop.request_stop(); });
          run_session_log(std::move(consumer), std::move(flags), std::move(engine), std::move(own_log), clock,
                          kLogInterval, std::move(drain_reports));
        });
        g_running_helpers.fetch_sub(1);
      });
  if (!started) {
    g_running_helpers.fetch_sub(1);
    return false;
  }
  return true;
}

std::size_t running_session_helpers() noexcept { return g_running_helpers.load(); }

void PipelineReaper::retire(RetiredPipeline pipeline) noexcept {
  // A failed push hands the pipeline back in `full` instead of losing it.
  if (auto full = producer.push(std::move(pipeline)); !full) {
    flags->second.fetch_add(1, std::memory_order_relaxed);
    return;  // the handle in `full` is released here, on the calling thread
  }
  flags->first.fetch_add(1, std::memory_order_relaxed);
  // Notified only after the push, so the woken reaper finds the pipeline in the ring.
  flags->work.notify();
}

std::optional<PipelineReaper> spawn_pipeline_reaper(const base::Clock& clock, base::JobThreads& owner) {
  auto [producer, consumer] = dsp::SpscRing<RetiredPipeline>::create(kReaperCapacity);
  auto flags = std::make_shared<HelperFlags>();
  g_running_helpers.fetch_add(1);
  auto started = owner.start(
      "rvc-pipeline-reaper", 0, [consumer = std::move(consumer), flags, &clock](std::stop_token stop) mutable {
        (void)base::catch_panic([&, consumer = std::move(consumer), flags = std::move(flags)]() mutable {
          const std::stop_callback on_owner_stop(stop, [flags] { flags->stop.request_stop(); });
          // The reaper's wait has no deadline and watches only the wake word, so the stop must
          // also notify it or the thread would sleep on. An owner stop gets here too, through the
          // callback above.
          const std::stop_callback on_stop(flags->stop.get_token(), [&work = flags->work] { work.notify(); });
          while (true) {
            // Read before looking, so that a push or stop after the look is not slept through.
            const std::uint32_t seen = flags->work.count();
            if (std::optional<RetiredPipeline> retired = consumer.pop()) {
              retired->reset();
              continue;
            }
            // Checked only when the ring looked empty, so pipelines queued before the stop are
            // released first.
            if (flags->stop.stop_requested()) break;
            clock.wait_for_wake(flags->work, seen, base::Clock::MonotonicTime::max());
          }
          // Releases pipelines pushed between the last empty look and the stop check.
          while (consumer.pop()) {
          }
        });
        g_running_helpers.fetch_sub(1);
      });
  if (!started) {
    g_running_helpers.fetch_sub(1);
    return std::nullopt;
  }
  return PipelineReaper{std::move(producer), std::move(flags)};
}

}  // namespace kivo::app
