#pragma once
// A bounded single-producer single-consumer queue of fixed-size records, the one queue real-time
// code uses to hand records between two threads.
//
//   auto [producer, consumer] = kivo::dsp::SpscRing<Edit>::create(256);  // allocates once
//   if (auto full = producer.push(edit); !full) handle(std::move(full.error()));  // ring was full
//   while (std::optional<Edit> e = consumer.pop()) apply(*e);
//
// Pushing and popping never lock, wait, allocate or make a system call: each is one slot copy and
// at most one acquire load of the other side's position. Positions count records since creation
// and never wrap; slot p is p & mask. Each side caches the other's position and reads the shared
// one only when its cache says full (producer) or empty (consumer), so an uncontended push or pop
// touches no cache line the other thread writes. The shared positions are published with release
// stores; no read-modify-write and no fence is used.
//
// Threads: an end belongs to one thread at a time; where several threads share an end they put it
// behind a lock of their own. The ring is owned jointly by its two ends; when the last end goes
// away the records still queued are destroyed oldest first and the slots are freed.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace kivo::dsp {

namespace spsc_detail {

// Keeps each position on its own cache line so the two threads do not false-share.
inline constexpr std::size_t kCacheLineBytes = 64;

template <class T>
class Shared {
 public:
  explicit Shared(std::size_t capacity)
      : capacity_(capacity), mask_(capacity - 1), slots_(std::allocator<T>{}.allocate(capacity)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    const std::uint64_t tail = tail_.load(std::memory_order_acquire);
    for (std::uint64_t p = head_.load(std::memory_order_acquire); p != tail; ++p) std::destroy_at(slot(p));
    std::allocator<T>{}.deallocate(slots_, capacity_);
  }

  T* slot(std::uint64_t position) noexcept { return slots_ + (position & mask_); }

  const std::size_t capacity_;
  const std::uint64_t mask_;
  T* const slots_;
  alignas(kCacheLineBytes) std::atomic<std::uint64_t> head_{0};  // written by the consumer only
  alignas(kCacheLineBytes) std::atomic<std::uint64_t> tail_{0};  // written by the producer only
};

}  // namespace spsc_detail

template <class T>
class SpscProducer {
 public:
  // Adds the record, or hands it back when the ring is full.
  std::expected<void, T> push(T record) noexcept(std::is_nothrow_move_constructible_v<T>) {
    auto& ring = *ring_;
    if (tail_ - cached_head_ >= ring.capacity_) {
      cached_head_ = ring.head_.load(std::memory_order_acquire);
      if (tail_ - cached_head_ >= ring.capacity_) return std::unexpected(std::move(record));
    }
    std::construct_at(ring.slot(tail_), std::move(record));
    ++tail_;
    ring.tail_.store(tail_, std::memory_order_release);
    return {};
  }

  std::size_t capacity() const noexcept { return ring_->capacity_; }

 private:
  template <class>
  friend class SpscRing;
  explicit SpscProducer(std::shared_ptr<spsc_detail::Shared<T>> ring) : ring_(std::move(ring)) {}

  std::shared_ptr<spsc_detail::Shared<T>> ring_;
  std::uint64_t tail_ = 0;
  std::uint64_t cached_head_ = 0;
};

template <class T>
class SpscConsumer {
 public:
  // The oldest record, or none when the ring is empty.
  std::optional<T> pop() noexcept(std::is_nothrow_move_constructible_v<T>) {
    auto& ring = *ring_;
    if (head_ == cached_tail_) {
      cached_tail_ = ring.tail_.load(std::memory_order_acquire);
      if (head_ == cached_tail_) return std::nullopt;
    }
    T* slot = ring.slot(head_);
    std::optional<T> record(std::move(*slot));
    std::destroy_at(slot);
    ++head_;
    ring.head_.store(head_, std::memory_order_release);
    return record;
  }

  std::size_t capacity() const noexcept { return ring_->capacity_; }

 private:
  template <class>
  friend class SpscRing;
  explicit SpscConsumer(std::shared_ptr<spsc_detail::Shared<T>> ring) : ring_(std::move(ring)) {}

  std::shared_ptr<spsc_detail::Shared<T>> ring_;
  std::uint64_t head_ = 0;
  std::uint64_t cached_tail_ = 0;
};

template <class T>
class SpscRing {
 public:
  struct Ends {
    SpscProducer<T> producer;
    SpscConsumer<T> consumer;
  };

  // Allocates `capacity` slots, raised to the next power of two (at least 1).
  static Ends create(std::size_t capacity) {
    auto ring = std::make_shared<spsc_detail::Shared<T>>(std::bit_ceil(std::max<std::size_t>(capacity, 1)));
    return Ends{SpscProducer<T>(ring), SpscConsumer<T>(std::move(ring))};
  }
};

}  // namespace kivo::dsp
