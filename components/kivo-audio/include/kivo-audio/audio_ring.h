#pragma once
// The engine's lock-free single-producer single-consumer rings (sample rings and marker rings).
//
//   auto [producer, consumer] = make_audio_ring<float>(144000);
//   producer.try_push(0.5f);          // device-independent thread
//   float x; consumer.try_pop(x);     // device callback thread
//
// Any capacity (not only powers of two), and every slot is usable: a full ring holds exactly
// `capacity` elements. Positions are u64 counts of elements ever written and read. Each end keeps
// a private copy of the other end's position and re-reads the shared one only when its copy shows
// the ring full (producer) or empty (consumer), or when asked to (`refresh_*`). Every push and pop
// publishes the new position at once (release); the other end reads it with acquire. The consumer
// can peek at queued elements without taking them. The ring lives as long as either end.
//
// Allocation happens only in `make_audio_ring`; pushing, popping, peeking and skipping never
// allocate, lock or wait. One thread per end.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace kivo::audio {

namespace detail {

template <class T>
struct RingShared {
  explicit RingShared(std::size_t slot_count) : capacity(slot_count), slots(new T[slot_count]()) {}

  const std::size_t capacity;
  const std::unique_ptr<T[]> slots;
  alignas(64) std::atomic<std::uint64_t> written{0};
  alignas(64) std::atomic<std::uint64_t> read{0};
};

}  // namespace detail

template <class T>
class RingProducer {
 public:
  explicit RingProducer(std::shared_ptr<detail::RingShared<T>> ring) : ring_(std::move(ring)) {}

  std::size_t capacity() const noexcept { return ring_->capacity; }

  // Free slots as of the last reading of the consumer's position.
  std::size_t cached_free() const noexcept { return ring_->capacity - static_cast<std::size_t>(written_ - read_seen_); }
  // Re-reads the consumer's position; the free slots and the queued elements then.
  std::size_t refresh_free() noexcept {
    read_seen_ = ring_->read.load(std::memory_order_acquire);
    return cached_free();
  }
  std::size_t refresh_queued() noexcept { return ring_->capacity - refresh_free(); }

  // Writes one element; when the cached position shows the ring full, re-reads it once. False
  // (nothing written) when the ring is still full.
  bool try_push(const T& value) noexcept {
    if (written_ - read_seen_ == ring_->capacity && refresh_free() == 0) return false;
    ring_->slots[index_] = value;
    if (++index_ == ring_->capacity) index_ = 0;
    ++written_;
    ring_->written.store(written_, std::memory_order_release);
    return true;
  }

 private:
  std::shared_ptr<detail::RingShared<T>> ring_;
  std::uint64_t written_ = 0;
  std::uint64_t read_seen_ = 0;
  std::size_t index_ = 0;
};

template <class T>
class RingConsumer {
 public:
  explicit RingConsumer(std::shared_ptr<detail::RingShared<T>> ring) : ring_(std::move(ring)) {}

  std::size_t capacity() const noexcept { return ring_->capacity; }

  // Queued elements as of the last reading of the producer's position.
  std::size_t cached_len() const noexcept { return static_cast<std::size_t>(written_seen_ - read_); }
  // Re-reads the producer's position; the queued elements then.
  std::size_t refresh_len() noexcept {
    written_seen_ = ring_->written.load(std::memory_order_acquire);
    return cached_len();
  }

  // Takes the oldest element; re-reads the producer's position once when the cached one shows the
  // ring empty. False when it is still empty.
  bool try_pop(T& out) noexcept {
    if (written_seen_ == read_ && refresh_len() == 0) return false;
    out = ring_->slots[index_];
    advance();
    return true;
  }

  // The same without using the value.
  bool skip() noexcept {
    if (written_seen_ == read_ && refresh_len() == 0) return false;
    advance();
    return true;
  }

  // The i-th queued element (0 = oldest); requires i < cached_len().
  const T& peek(std::size_t i) const noexcept {
    std::size_t slot = index_ + i;
    if (slot >= ring_->capacity) slot -= ring_->capacity;
    return ring_->slots[slot];
  }

 private:
  void advance() noexcept {
    if (++index_ == ring_->capacity) index_ = 0;
    ++read_;
    ring_->read.store(read_, std::memory_order_release);
  }

  std::shared_ptr<detail::RingShared<T>> ring_;
  std::uint64_t read_ = 0;
  std::uint64_t written_seen_ = 0;
  std::size_t index_ = 0;
};

// A new ring of `capacity` (at least 1) slots, split into its two ends.
template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> make_audio_ring(std::size_t capacity) {
  auto shared = std::make_shared<detail::RingShared<T>>(capacity);
  return {RingProducer<T>(shared), RingConsumer<T>(shared)};
}

}  // namespace kivo::audio
