/*
 * Passes records through a ring in which each slot's sequence number tells whose turn it is. A
 * producer claims a position, fills the slot and then publishes it; the consumer empties the slot
 * and hands it on to the next lap. With 4 slots, slot 1 starts at 1, becomes 2 when filled and 5
 * when emptied, ready for position 5.
 */
#include "app/base/logging/log_queue.h"

#include <stop_token>
#include <utility>

namespace kivo::app {

LogQueue::LogQueue(std::size_t capacity) : capacity_(capacity), slots_(std::make_unique<Slot[]>(capacity)) {
  for (std::size_t i = 0; i < capacity_; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
}

LogQueue::~LogQueue() = default;

bool LogQueue::try_push(std::string record) noexcept {
  std::uint64_t position = push_position_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[position % capacity_];
    const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
    if (sequence == position) {
      // Relaxed order is enough for the claim, since the release store to the slot's sequence is
      // what publishes the record. A failed exchange reloads position for the next try.
      if (push_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        slot.record = std::move(record);
        slot.sequence.store(position + 1, std::memory_order_release);
        pushes_.fetch_add(1, std::memory_order_release);
        pushes_.notify_one();
        return true;
      }
    } else if (sequence < position) {
      // The slot still holds the record of one lap ago: the queue is full.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    } else {
      position = push_position_.load(std::memory_order_relaxed);
    }
  }
}

std::optional<std::string> LogQueue::try_pop() noexcept {
  Slot& slot = slots_[pop_position_ % capacity_];
  if (slot.sequence.load(std::memory_order_acquire) != pop_position_ + 1) return std::nullopt;
  std::string record = std::move(slot.record);
  slot.record = std::string();
  slot.sequence.store(pop_position_ + capacity_, std::memory_order_release);
  ++pop_position_;
  return record;
}

void LogQueue::wait_for_record(const std::stop_token& stop) {
  // The counter is read before the checks, so a push or wake that comes after them changes it and
  // the wait returns at once. The wait does not watch the stop token: wake must follow the stop
  // request.
  const std::uint32_t seen = pushes_.load(std::memory_order_acquire);
  if (stop.stop_requested()) return;
  const Slot& slot = slots_[pop_position_ % capacity_];
  if (slot.sequence.load(std::memory_order_acquire) == pop_position_ + 1) return;
  pushes_.wait(seen, std::memory_order_acquire);
}

void LogQueue::wake() noexcept {
  pushes_.fetch_add(1, std::memory_order_release);
  pushes_.notify_all();
}

}  // namespace kivo::app
