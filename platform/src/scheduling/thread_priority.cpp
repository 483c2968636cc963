#include "platform/thread_priority.h"

#include <atomic>
#include <cstdlib>

namespace kivo::platform {
namespace {

std::atomic<bool> g_priority_switch{true};

}  // namespace

ProAudioPriority enable_pro_audio_priority() noexcept {
  ProAudioPriority guard;
  if (std::getenv("KIVO_DISABLE_AUDIO_THREAD_PRIORITY") != nullptr) return guard;
  if (!audio_thread_priority_switch()) return guard;
  // The system calls act on the calling thread (id 0). pthread_setschedparam would also do, but the
  // C library then copies the policy into every thread this one starts, reset on fork or not.
  const int previous = ::sched_getscheduler(0);
  if (previous < 0 || ::sched_getparam(0, &guard.previous_param) != 0) return guard;
  guard.previous_policy = previous;
  sched_param raised{};
  raised.sched_priority = kProAudioRealtimePriority;
  // Threads this one starts keep normal scheduling (reset on fork). Refused with EPERM where the
  // process may not use real-time scheduling: the thread stays as it was.
  guard.joined = ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &raised) == 0;
  return guard;
}

void revert_pro_audio_priority(ProAudioPriority& guard) noexcept {
  if (guard.joined) (void)::sched_setscheduler(0, guard.previous_policy, &guard.previous_param);
  guard = ProAudioPriority{};
}

void set_audio_thread_priority_switch(bool on) noexcept { g_priority_switch.store(on, std::memory_order_relaxed); }

bool audio_thread_priority_switch() noexcept { return g_priority_switch.load(std::memory_order_relaxed); }

}  // namespace kivo::platform
