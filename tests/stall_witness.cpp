// kivo_stall_witness OUTPUT_FILE
//
// Watches whether this machine keeps the deadlines of a real-time thread, beside a real-device
// test suite (scripts/run-gtest-suite starts it). One thread per processor this process may use,
// pinned to it and raised as the audio threads raise themselves (`enable_pro_audio_priority`:
// SCHED_FIFO at their priority, through rtkit where the process may not), sleeps to a deadline every
// 2 ms; each wake-up more than 4 ms late is one line of OUTPUT_FILE:
//
//   <wall time, seconds since the epoch> <processor> <milliseconds late>
//
// A thread of the voice woken on that processor meanwhile was held off as long: a kernel that
// preempts nothing (preempt=none, as some virtual machines boot) or a host that takes the virtual
// processor away does that to every thread, whatever its priority. A first line "no real-time
// priority" says the system refused the priority, so nothing the file holds would tell.
//
// Runs until SIGTERM or SIGINT, or until the process that started it ends.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/thread_priority.h"

namespace kivo::tests::stall_witness {

constexpr long kPeriodNs = 2'000'000;
constexpr long kLateNs = 4'000'000;

std::atomic<bool> g_stop{false};

void on_signal(int /*signal*/) { g_stop.store(true); }

long long nanoseconds(const timespec& at) { return static_cast<long long>(at.tv_sec) * 1'000'000'000LL + at.tv_nsec; }

struct Output {
  std::FILE* file = nullptr;
  std::mutex mutex;

  void late(int processor, long long late_ns) {
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    std::lock_guard guard(mutex);
    std::fprintf(file, "%lld.%03ld %d %.2f\n", static_cast<long long>(wall.tv_sec), wall.tv_nsec / 1'000'000, processor,
                 static_cast<double>(late_ns) / 1e6);
    std::fflush(file);
  }
};

void watch(int processor, Output& output) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) != 0) return;
  // Each thread raises itself, as an audio thread does.
  if (!kivo::platform::enable_pro_audio_priority().joined) return;
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  while (!g_stop.load(std::memory_order_relaxed)) {
    next.tv_nsec += kPeriodNs;
    if (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long late = nanoseconds(now) - nanoseconds(next);
    if (late > kLateNs) {
      output.late(processor, late);
      next = now;  // one stall is one line, not one per period it swallowed
    }
  }
}

constexpr std::size_t kStackBytes = 64 * 1024;

struct Watcher {
  int processor;
  Output* output;
};

void* run_watch(void* watcher) {
  const Watcher& which = *static_cast<const Watcher*>(watcher);
  watch(which.processor, *which.output);
  return nullptr;
}

int run(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FILE\n", argv[0]);
    return 2;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  struct sigaction action{};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  Output output;
  output.file = std::fopen(argv[1], "w");
  if (output.file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  // The witness's own pages stay in memory: a page fault of its own would read as a stall.
  (void)::mlockall(MCL_CURRENT | MCL_FUTURE);
  // Where the audio threads get no real-time priority, nothing here would tell a stall.
  kivo::platform::ProAudioPriority probe = kivo::platform::enable_pro_audio_priority();
  if (!probe.joined) {
    std::fprintf(output.file, "no real-time priority\n");
    std::fclose(output.file);
    return 0;
  }
  kivo::platform::revert_pro_audio_priority(probe);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  // Small stacks: every page of the process is locked, and a thread's default stack is 8 MB.
  pthread_attr_t small;
  ::pthread_attr_init(&small);
  ::pthread_attr_setstacksize(&small, kStackBytes);
  std::vector<Watcher> watchers;
  watchers.reserve(CPU_SETSIZE);
  for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
    if (CPU_ISSET(processor, &allowed)) watchers.push_back(Watcher{processor, &output});
  }
  std::vector<pthread_t> threads;
  for (Watcher& watcher : watchers) {
    pthread_t thread{};
    if (::pthread_create(&thread, &small, run_watch, &watcher) == 0) threads.push_back(thread);
  }
  ::pthread_attr_destroy(&small);
  for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
  std::fclose(output.file);
  return 0;
}

}  // namespace kivo::tests::stall_witness

int main(int argc, char** argv) { return kivo::tests::stall_witness::run(argc, argv); }
