#pragma once
// The non-blocking log path of the audio-passthrough thread.
//
//   auto [sender, receiver] = make_realtime_log(kPreprocessingLogTarget, 64);
//   sender.log(spdlog::level::warn, "WebRTC APM failed to initialize: {}; falling back to RNNoise", text);
//   receiver.drain_to_loggers();     // a control thread, later: writes to kivo::base::logger(target)
//
// spdlog formats and writes under its sinks' locks, so real-time code never calls it. A sender
// instead formats into a fixed-size record (no allocation: fmt writes into the record's array
// and cuts what does not fit) and pushes it into a bounded single-producer single-consumer ring;
// a control thread pops the records and hands them to the target's logger. A record that finds
// the ring full is dropped and counted. A sender formats only when its logger's level lets the
// record through (one atomic load), so TRACE and DEBUG cost nothing while disabled.
//
// Threads: the sender belongs to one thread at a time (or to whoever holds the lock of the object
// that owns it); the receiver to one other thread. `log` never allocates, locks, blocks or throws.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "kivo-dsp/spsc_ring.h"

namespace kivo::audio {

inline constexpr std::string_view kRealtimeLogTarget = "rvc_audio::realtime";
inline constexpr std::string_view kPreprocessingLogTarget = "rvc_audio::preprocessing";

struct RealtimeLogRecord {
  static constexpr std::size_t kTextBytes = 240;

  spdlog::level::level_enum level = spdlog::level::off;
  std::string_view target;  // one of the static target constants
  std::array<char, kTextBytes> text{};
  std::uint16_t length = 0;

  std::string_view message() const noexcept { return {text.data(), length}; }
};

class RealtimeLogSender {
 public:
  // `target` must point to static storage; `logger` is the target's logger, whose level decides
  // which records are formatted.
  RealtimeLogSender(dsp::SpscProducer<RealtimeLogRecord> producer, std::string_view target,
                    std::shared_ptr<spdlog::logger> logger, std::shared_ptr<std::atomic<std::uint64_t>> dropped);

  bool is_enabled(spdlog::level::level_enum level) const noexcept { return logger_->should_log(level); }

  template <class... Args>
  void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) noexcept {
    if (!is_enabled(level)) return;
    RealtimeLogRecord record;
    record.level = level;
    record.target = target_;
    const auto written = fmt::format_to_n(record.text.data(), record.text.size(), format, std::forward<Args>(args)...);
    record.length = static_cast<std::uint16_t>(written.size < record.text.size() ? written.size : record.text.size());
    push(record);
  }

 private:
  void push(const RealtimeLogRecord& record) noexcept;

  dsp::SpscProducer<RealtimeLogRecord> producer_;
  std::string_view target_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

class RealtimeLogReceiver {
 public:
  RealtimeLogReceiver(dsp::SpscConsumer<RealtimeLogRecord> consumer, std::shared_ptr<std::atomic<std::uint64_t>> dropped);

  // The oldest queued record, or none.
  std::optional<RealtimeLogRecord> pop() noexcept { return consumer_.pop(); }
  // Writes every queued record to kivo::base::logger(record.target); returns how many. Blocks on
  // the sinks like any spdlog call: never on a real-time thread.
  std::size_t drain_to_loggers();
  // Records that found the ring full, since creation.
  std::uint64_t dropped() const noexcept { return dropped_->load(std::memory_order_relaxed); }

 private:
  dsp::SpscConsumer<RealtimeLogRecord> consumer_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

struct RealtimeLog {
  RealtimeLogSender sender;
  RealtimeLogReceiver receiver;
};

// A ring of `capacity` records (raised to a power of two) for `target` (static storage), whose
// level is that of kivo::base::logger(target). Allocates; call off the real-time path.
RealtimeLog make_realtime_log(std::string_view target, std::size_t capacity);

}  // namespace kivo::audio
