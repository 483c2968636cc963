/*
 * Carries log records from one thread to another through a single-producer, single-consumer ring:
 * the sender pushes records, and the receiver later pops them and hands them to the loggers.
 */
#include "kivo-audio/realtime_log.h"

#include "kivo-base/log.h"

namespace kivo::audio {

RealtimeLogSender::RealtimeLogSender(dsp::SpscProducer<RealtimeLogRecord> producer, std::string_view target,
                                     std::shared_ptr<spdlog::logger> logger,
                                     std::shared_ptr<std::atomic<std::uint64_t>> dropped)
    : producer_(std::move(producer)), target_(target), logger_(std::move(logger)), dropped_(std::move(dropped)) {}

void RealtimeLogSender::push(const RealtimeLogRecord& record) noexcept {
  // A record the ring refuses is lost and only counted, so the caller never waits or retries.
  // Relaxed order is enough because the count publishes no other data.
  if (!producer_.push(record)) dropped_->fetch_add(1, std::memory_order_relaxed);
}

RealtimeLogReceiver::RealtimeLogReceiver(dsp::SpscConsumer<RealtimeLogRecord> consumer,
                                         std::shared_ptr<std::atomic<std::uint64_t>> dropped)
    : consumer_(std::move(consumer)), dropped_(std::move(dropped)) {}

std::size_t RealtimeLogReceiver::drain_to_loggers() {
  std::size_t count = 0;
  // Runs until a pop finds the ring empty, so records pushed during the drain are written too.
  while (auto record = consumer_.pop()) {
    // The text goes in as an argument, so braces inside a message are not parsed as format fields.
    base::logger(record->target)->log(record->level, "{}", record->message());
    ++count;
  }
  return count;
}

RealtimeLog make_realtime_log(std::string_view target, std::size_t capacity) {
  auto ends = dsp::SpscRing<RealtimeLogRecord>::create(capacity);
  // Both ends share this one counter, which lives until the last of them is gone.
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  return RealtimeLog{RealtimeLogSender(std::move(ends.producer), target, base::logger(target), dropped),
                     RealtimeLogReceiver(std::move(ends.consumer), dropped)};
}

}  // namespace kivo::audio
