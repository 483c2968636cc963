/*
 * Puts its own versions of two pthread mutex functions in front of the C library's and keeps a
 * fixed global table of which thread locked which mutex. Each replacement passes the call on and
 * hands the mutex and its caller's address to `record`, which writes only while `g_recording` is
 * set. A `LockRecording` holds no data itself: its constructor empties the table and sets the
 * flag, `stop` clears the flag, and the queries scan the table.
 */
#include "support/lock_recorder.h"

#include <atomic>

namespace kivo::audio::lock_recorder {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The C library's own entry points, bound by version so that the replacements below can forward
// to them (both names are the same functions in glibc 2.34 and later). A function of C linkage is
// one function whichever namespace declares it.
extern "C" int kivo_real_pthread_mutex_lock(pthread_mutex_t* mutex) noexcept;
extern "C" int kivo_real_pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept;
// The replacements need this second name: calling `pthread_mutex_lock` from inside its own
// replacement would recurse without end.
__asm__(".symver kivo_real_pthread_mutex_lock,__pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver kivo_real_pthread_mutex_trylock,__pthread_mutex_trylock@GLIBC_2.2.5");
#endif

namespace {

enum SlotState : std::uint32_t { kEmpty = 0, kWriting = 1, kReady = 2 };

struct Slot {
  std::atomic<std::uint32_t> state{kEmpty};
  // The three plain fields are written between the claim (`kWriting`) and the release store of
  // `kReady`, and read only after an acquire load has seen `kReady`.
  std::uintptr_t mutex = 0;
  std::uintptr_t thread = 0;
  std::uintptr_t caller = 0;
};

Slot g_slots[testing::kLockRecordCapacity];
std::atomic<bool> g_recording{false};
std::atomic<std::uint64_t> g_dropped{0};

std::size_t slot_index(std::uintptr_t mutex, std::uintptr_t thread) noexcept {
  std::uint64_t h = (static_cast<std::uint64_t>(mutex) * 0x9E3779B97F4A7C15ull) ^
                    (static_cast<std::uint64_t>(thread) * 0xC2B2AE3D27D4EB4Full);
  // The modulo keeps just the low 16 bits, and aligned addresses leave the lowest product bits
  // zero, so higher bits are folded down first.
  h ^= h >> 29;
  return static_cast<std::size_t>(h % testing::kLockRecordCapacity);
}

// Notes the pair once: open addressing, claimed by a compare-and-swap, so it neither allocates
// nor locks.
[[maybe_unused]] void record(const void* mutex, const void* caller) noexcept {
  // Pairs with the release store in the constructor: a thread that sees the flag set also sees the
  // emptied slots.
  if (!g_recording.load(std::memory_order_acquire)) return;
  const auto m = reinterpret_cast<std::uintptr_t>(mutex);
  const auto t = static_cast<std::uintptr_t>(pthread_self());
  std::size_t i = slot_index(m, t);
  for (std::size_t probes = 0; probes < testing::kLockRecordCapacity; ++probes) {
    Slot& slot = g_slots[i];
    std::uint32_t state = slot.state.load(std::memory_order_acquire);
    if (state == kEmpty) {
      // The strong form matters, since a spurious failure would walk past an empty slot. On a real
      // failure `state` receives the winner's value, and the code below waits for it and compares.
      if (slot.state.compare_exchange_strong(state, kWriting, std::memory_order_acq_rel)) {
        slot.mutex = m;
        slot.thread = t;
        slot.caller = reinterpret_cast<std::uintptr_t>(caller);
        slot.state.store(kReady, std::memory_order_release);
        return;
      }
    }
    while (state == kWriting) state = slot.state.load(std::memory_order_acquire);
    if (state == kReady && slot.mutex == m && slot.thread == t) return;
    i = (i + 1) % testing::kLockRecordCapacity;
  }
  // Reached after probing all 65536 slots. It counts calls, so one left-out pair locked three
  // times adds three.
  g_dropped.fetch_add(1, std::memory_order_relaxed);
}

template <class Visit>
void for_each_pair(Visit&& visit) {
  for (const Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == kReady) visit(slot);
  }
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The replacements every caller in the program reaches (the program's own definition comes first).
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  // The return address is taken here because inside `record` it would point into this function.
  record(mutex, __builtin_return_address(0));
  return kivo_real_pthread_mutex_lock(mutex);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept {
  const int result = kivo_real_pthread_mutex_trylock(mutex);
  // A try-lock that finds the mutex busy returns nonzero and leaves no record.
  if (result == 0) record(mutex, __builtin_return_address(0));
  return result;
}
#endif

}  // namespace kivo::audio::lock_recorder

namespace kivo::audio::testing {

using lock_recorder::g_dropped;
using lock_recorder::g_recording;
using lock_recorder::g_slots;

LockRecording::LockRecording() {
  for (auto& slot : g_slots) slot.state.store(lock_recorder::kEmpty, std::memory_order_relaxed);
  g_dropped.store(0, std::memory_order_relaxed);
  g_recording.store(true, std::memory_order_release);
}

LockRecording::~LockRecording() { stop(); }

void LockRecording::stop() { g_recording.store(false, std::memory_order_release); }

bool LockRecording::locked_by(const void* mutex, pthread_t thread) const {
  bool found = false;
  lock_recorder::for_each_pair([&](const auto& slot) {
    found = found || (slot.mutex == reinterpret_cast<std::uintptr_t>(mutex) &&
                      slot.thread == static_cast<std::uintptr_t>(thread));
  });
  return found;
}

bool LockRecording::locked_by_other_than(const void* mutex, pthread_t thread) const {
  bool found = false;
  lock_recorder::for_each_pair([&](const auto& slot) {
    found = found || (slot.mutex == reinterpret_cast<std::uintptr_t>(mutex) &&
                      slot.thread != static_cast<std::uintptr_t>(thread));
  });
  return found;
}

std::vector<SharedLock> LockRecording::shared_with(pthread_t thread) const {
  const auto watched = static_cast<std::uintptr_t>(thread);
  std::vector<SharedLock> shared;
  lock_recorder::for_each_pair([&](const auto& mine) {
    if (mine.thread != watched) return;
    // Each pair fills one slot, so this counts distinct threads: if the watched thread and two
    // others locked A, and it alone locked B, the result is A with 2.
    std::size_t others = 0;
    lock_recorder::for_each_pair([&](const auto& slot) {
      if (slot.mutex == mine.mutex && slot.thread != watched) ++others;
    });
    if (others > 0) {
      shared.push_back(SharedLock{reinterpret_cast<const void*>(mine.mutex), reinterpret_cast<const void*>(mine.caller),
                                  others});
    }
  });
  return shared;
}

std::uint64_t LockRecording::dropped() const { return g_dropped.load(std::memory_order_relaxed); }

}  // namespace kivo::audio::testing
