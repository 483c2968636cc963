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

#include <mutex>
#include <optional>
#include <utility>

#include "kivo-base/inheriting_mutex.h"

namespace kivo::audio {

template <class T>
class Locked {
 public:
  class Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class Locked;
    Guard(base::InheritingMutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    Guard(std::unique_lock<base::InheritingMutex> held, T& value) : lock_(std::move(held)), value_(&value) {}
    std::unique_lock<base::InheritingMutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(mutex_, value_); }
  // The guard when nobody holds the lock, else none; never waits.
  std::optional<Guard> try_lock() {
    std::unique_lock<base::InheritingMutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return Guard(std::move(held), value_);
  }

 private:
  base::InheritingMutex mutex_;
  T value_;
};

}  // namespace kivo::audio
