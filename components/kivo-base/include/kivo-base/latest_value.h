#pragma once
// A single-writer, single-reader slot that hands the reader the newest whole value.
//
//   LatestValue<CompressorParams> pending;      // member of what both threads see
//   pending.publish(params);                    // control thread: a whole, validated value
//   const CompressorParams& now = pending.take();  // audio thread, at block start
//
// A triple buffer: the writer fills its own back slot and swaps it with the middle one, the reader
// swaps the middle slot with its own front slot when the middle one holds a value it has not
// taken. Both sides are wait-free and never allocate, lock or copy more than one value; a value
// the reader did not take before the next publish is skipped (only the newest matters). The reader
// never sees a value half-written: each slot belongs to one side at a time.
//
// Threads: exactly one writer thread and one reader thread at a time. Callers that publish from
// several threads serialise their publishes themselves; a second reader takes over only after the
// first has stopped, with a happens-before between them (a thread join). `take` returns a
// reference that stays valid, and unchanged, until the reader's next `take`.

#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>

namespace kivo::base {

template <class T>
  requires std::is_trivially_copyable_v<T>
class LatestValue {
 public:
  // Before the first publish, `take` returns `initial`.
  explicit LatestValue(const T& initial = T{}) noexcept : slots_{Slot{initial}, Slot{initial}, Slot{initial}} {}
  LatestValue(const LatestValue&) = delete;
  LatestValue& operator=(const LatestValue&) = delete;

  // Writer thread. Makes `value` the newest; never blocks.
  void publish(const T& value) noexcept {
    slots_[writer_.back].value = value;
    const std::uint8_t previous = middle_.exchange(writer_.back | kFresh, std::memory_order_acq_rel);
    writer_.back = previous & kIndexMask;
  }

  // Reader thread. The newest value published, or the one taken last when nothing followed it.
  const T& take() noexcept {
    if ((middle_.load(std::memory_order_relaxed) & kFresh) != 0) {
      const std::uint8_t previous = middle_.exchange(reader_.front, std::memory_order_acq_rel);
      reader_.front = previous & kIndexMask;
    }
    return slots_[reader_.front].value;
  }

 private:
  static constexpr std::uint8_t kIndexMask = 0x3;
  static constexpr std::uint8_t kFresh = 0x4;  // the middle slot holds a value not yet taken
  static constexpr std::size_t kLine = 64;     // apart, so the two sides do not share a cache line

  struct alignas(kLine) Slot {
    T value;
  };
  struct alignas(kLine) WriterSide {
    std::uint8_t back = 1;
  };
  struct alignas(kLine) ReaderSide {
    std::uint8_t front = 0;
  };

  std::array<Slot, 3> slots_;
  alignas(kLine) std::atomic<std::uint8_t> middle_{2};
  WriterSide writer_;
  ReaderSide reader_;
};

}  // namespace kivo::base
