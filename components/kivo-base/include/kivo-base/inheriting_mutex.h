#pragma once
// A mutex with priority inheritance, for a lock that a real-time thread and threads without
// real-time priority both take: while the real-time thread waits, the holder runs at its priority,
// so a holder that a busy machine would otherwise leave off the processor for tens of
// milliseconds finishes its short step at once. Meets the standard's Lockable requirements.
//
//   base::InheritingMutex mutex;
//   { std::unique_lock held(mutex); ... }
//
// Uncontended, locking and unlocking stay in user space as a plain mutex does.

#include <pthread.h>

namespace kivo::base {

class InheritingMutex {
 public:
  InheritingMutex() noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~InheritingMutex() { pthread_mutex_destroy(&mutex_); }
  InheritingMutex(const InheritingMutex&) = delete;
  InheritingMutex& operator=(const InheritingMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mutex_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace kivo::base
