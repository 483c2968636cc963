#pragma once
// A value behind its own mutex: the "locked field" of the engine's records.
//
//   Locked<std::vector<float>> buffer;
//   { auto held = buffer.lock(); held->clear(); }   // one step, then released
//
// Each engine lock guards one field and is held for one short step; the engine's lock order is
// the callers' business. `lock` blocks while another thread holds it, `try_lock` does not: neither
// is for device callbacks. The mutex inherits priority (kivo-base/inheriting_mutex.h): the audio
// thread that waits on a control thread's step lends that thread its real-time priority.
//
// A value with an id (an effect chain) publishes the id it holds each time the lock is released,
// so that `held_id` tells without the lock which value the slot held at the last release: one
// atomic store per release, nothing more.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "kivo-base/inheriting_mutex.h"

namespace kivo::audio {

template <class T>
concept IdentifiedValue = requires(const T& value) {
  { value.id() } -> std::same_as<std::uint64_t>;
};

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if constexpr (IdentifiedValue<T>) {
        if (lock_.owns_lock()) published_id_->store(value_->id(), std::memory_order_release);
      }
    }

    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class Locked;
    Guard(base::InheritingMutex& mutex, T& value, std::atomic<std::uint64_t>& published_id)
        : lock_(mutex), value_(&value), published_id_(&published_id) {}
    Guard(std::unique_lock<base::InheritingMutex> held, T& value, std::atomic<std::uint64_t>& published_id)
        : lock_(std::move(held)), value_(&value), published_id_(&published_id) {}
    std::unique_lock<base::InheritingMutex> lock_;
    T* value_;
    std::atomic<std::uint64_t>* published_id_;
  };

  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {
    if constexpr (IdentifiedValue<T>) published_id_.store(value_.id(), std::memory_order_release);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(mutex_, value_, published_id_); }
  // The guard when nobody holds the lock, else none; never waits.
  std::optional<Guard> try_lock() {
    std::unique_lock<base::InheritingMutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return Guard(std::move(held), value_, published_id_);
  }

  // The id of the value as the last release of the lock left it (or as it was made); any thread,
  // without the lock. A holder that has the lock now may be changing it.
  std::uint64_t held_id() const noexcept
    requires IdentifiedValue<T>
  {
    return published_id_.load(std::memory_order_acquire);
  }

 private:
  base::InheritingMutex mutex_;
  T value_;
  std::atomic<std::uint64_t> published_id_{0};
};

}  // namespace kivo::audio
