#pragma once
// A mutex that owns its data and remembers when a holder failed.
//
//   PoisonMutex<PitchState> state;
//   auto locked = state.lock();
//   if (!locked) return fail(fmt::format("Pitch state lock error: {}", kPoisonedLockText));
//   (*locked)->cache.clear();
//
// When the scope holding a guard is left by an exception, the mutex becomes poisoned: the data
// may be half-updated. Every later lock still takes the mutex but reports the poisoning as an
// error value that carries the guard, so a caller that can repair or ignore the data recovers it
// (`std::move(locked.error()).into_guard()`), and clear_poison() makes the mutex plain again.
// Poisoning is sticky until cleared.
//
// Thread-safe; lock() blocks, try_lock() does not. A guard must be destroyed on the thread that
// locked. Not for real-time threads (it blocks).

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace kivo::base {

// How a poisoned lock describes itself in error texts.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  // Exclusive access to the data while it lives; unlocks on destruction and poisons the mutex
  // when destroyed by an exception's unwinding.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_.store(true, std::memory_order_relaxed);
      owner_->mutex_.unlock();
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner) noexcept : owner_(&owner), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    int exceptions_at_lock_;
  };

  // The lock was taken but the mutex is poisoned; holds the guard until the caller decides.
  class PoisonError {
   public:
    Guard& guard() noexcept { return guard_; }
    Guard into_guard() && noexcept { return std::move(guard_); }
    std::string_view text() const noexcept { return kPoisonedLockText; }

   private:
    friend class PoisonMutex;
    explicit PoisonError(Guard guard) noexcept : guard_(std::move(guard)) {}
    Guard guard_;
  };

  using LockResult = std::expected<Guard, PoisonError>;

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the mutex is free.
  LockResult lock() {
    mutex_.lock();
    return locked();
  }

  // No value when another guard holds the mutex; never blocks.
  std::optional<LockResult> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    return locked();
  }

  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }
  void clear_poison() noexcept { poisoned_.store(false, std::memory_order_relaxed); }

 private:
  LockResult locked() noexcept {
    Guard guard(*this);
    if (is_poisoned()) return std::unexpected(PoisonError(std::move(guard)));
    return guard;
  }

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// Takes `mutex`, recovering a poisoned one: for holders that read and replace whole records, so a
// record a failed holder left behind is still one they can use.
template <class T>
typename PoisonMutex<T>::Guard hold(PoisonMutex<T>& mutex) {
  auto locked = mutex.lock();
  if (locked) return std::move(*locked);
  return std::move(locked.error()).into_guard();
}

}  // namespace kivo::base
