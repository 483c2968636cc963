#pragma once
// Proof of which threads take which locks: a test binary that links lock_recorder.cpp replaces
// `pthread_mutex_lock` and `pthread_mutex_trylock` (through which every `std::mutex`, lock guard
// and `Locked` field goes) with ones that, while a `LockRecording` lives, note each distinct pair
// of mutex and locking thread, then lock as before.
//
//   pthread_t loop{};
//   audio::testing::LockRecording recording;
//   ... run the loop on its own thread (which stores pthread_self() in `loop`) and the others ...
//   recording.stop();
//   for (const auto& shared : recording.shared_with(loop)) ADD_FAILURE() << shared.mutex;
//
// What is counted: successful locks and try-locks made by the calling code, not the re-locking a
// condition variable's wait does inside the C library (the waiter locked the mutex first). The
// recorder itself allocates, locks and waits on nothing, so it can watch device and audio
// threads; it keeps at most `kLockRecordCapacity` pairs and counts the ones it had to drop.

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kivo::audio::testing {

inline constexpr std::size_t kLockRecordCapacity = 1 << 16;

// AddressSanitizer and ThreadSanitizer intercept the same two functions for themselves; a sanitized
// test binary keeps their interceptors (ThreadSanitizer's runtime cannot start past replacements of
// its own), so nothing is recorded there and the tests that need a recording skip.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kLockRecordingAvailable = false;
#else
inline constexpr bool kLockRecordingAvailable = true;
#endif

// A mutex the watched thread locked that another thread locked too.
struct SharedLock {
  const void* mutex = nullptr;
  const void* first_caller = nullptr;  // where the watched thread first locked it (a return address)
  std::size_t other_threads = 0;
};

// Records from its construction until `stop` or its end; one at a time. The records are read
// after `stop`.
class LockRecording {
 public:
  LockRecording();
  ~LockRecording();
  void stop();
  LockRecording(const LockRecording&) = delete;
  LockRecording& operator=(const LockRecording&) = delete;

  // Whether `thread` locked `mutex` since the recording began.
  bool locked_by(const void* mutex, pthread_t thread) const;
  // Whether any thread but `thread` locked `mutex` since the recording began.
  bool locked_by_other_than(const void* mutex, pthread_t thread) const;
  // Every mutex `thread` locked that another thread locked too.
  std::vector<SharedLock> shared_with(pthread_t thread) const;
  // Pairs left out because the table was full.
  std::uint64_t dropped() const;
};

}  // namespace kivo::audio::testing
