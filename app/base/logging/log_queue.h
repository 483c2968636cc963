#pragma once
// The bounded queue between the threads that emit log records and the one thread that writes
// them: many producers, one consumer, a fixed number of slots.
//
//   LogQueue queue(kLogQueueCapacity);
//   queue.try_push(std::move(line));            // any thread; never waits, drops when full
//   queue.wait_for_record(stop);                // the consumer
//   while (auto line = queue.try_pop()) write(*line);
//
// `try_push` never blocks and takes no lock: a full queue drops the new record at once and
// counts it (nothing reads the count but tests and diagnostics). The slots are a ring of sequence
// numbers (Vyukov's bounded queue), so producers race only on one atomic position. The record's
// text is moved in; formatting it (and so allocating) is the producer's business.
//
// Thread-safe as stated: try_push from any thread, try_pop and wait_for_record from one consumer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace kivo::app {

// How many records the file log's queue holds.
inline constexpr std::size_t kLogQueueCapacity = 128'000;

class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity);
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;
  ~LogQueue();

  // False, and the record dropped and counted, when every slot is taken.
  bool try_push(std::string record) noexcept;
  std::optional<std::string> try_pop() noexcept;
  // Blocks until a record may be queued or `stop` is requested; may return spuriously.
  void wait_for_record(const std::stop_token& stop);
  // Wakes a consumer blocked in wait_for_record, as a stop request does.
  void wake() noexcept;

  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Slot {
    std::atomic<std::uint64_t> sequence;
    std::string record;
  };

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> push_position_{0};
  alignas(64) std::uint64_t pop_position_ = 0;  // the consumer's alone
  alignas(64) std::atomic<std::uint32_t> pushes_{0};  // bumped after every push, waited on by the consumer
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace kivo::app
