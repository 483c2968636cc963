#pragma once
// Waiting for another process to end, through a pidfd: the process is pinned when the pidfd is
// opened, so a pid reused after it ends is never waited for by mistake.
//
//   if (kivo::app::wait_for_process_end(pid, std::chrono::seconds(10)) == ProcessWait::kTimedOut) ...
//
// Blocks the calling thread for at most `limit`; any thread.

#include <chrono>
#include <cstdint>

namespace kivo::app {

enum class ProcessWait : std::uint8_t {
  kEnded,      // it ended (or had ended and not been reaped) before the limit
  kTimedOut,
  kNotOpened,  // no such process, no right to it, or no pidfd support
};

ProcessWait wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds limit);

// How long the entry waits for a replaced instance.
inline constexpr std::chrono::milliseconds kPreviousInstanceWaitLimit{10'000};

}  // namespace kivo::app
