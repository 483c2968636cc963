#pragma once
// The live session's playback counters, shared between the audio-passthrough thread (the only
// writer) and the rest of the application. Each field is read atomically; the fields together are
// not one consistent set.

#include <atomic>
#include <cstdint>

namespace kivo::app {

struct SessionPlaybackCounters {
  // Written by the block loop from the capture stream.
  std::atomic<std::uint64_t> capture_callback_count{0};
  std::atomic<std::uint64_t> capture_reopen_count{0};
  std::atomic<bool> capture_alive{false};
  // Written by the playback health tick.
  std::atomic<std::uint64_t> last_primary_callback_count{0};
  std::atomic<std::uint64_t> primary_stall_ticks{0};
  std::atomic<std::uint64_t> primary_underruns{0};
  std::atomic<std::uint64_t> primary_starved_frames{0};
  std::atomic<std::uint64_t> monitor_underruns{0};
  std::atomic<std::uint64_t> monitor_starved_frames{0};
  std::atomic<std::uint64_t> primary_starvation_gaps{0};
  std::atomic<std::uint64_t> monitor_starvation_gaps{0};
  // The frames an output played with its queue empty, whether or not the loop had taken them from
  // the capture yet (the starved frames count only those it had), and the sound server's notices
  // that it played silence for an output's stream.
  std::atomic<std::uint64_t> primary_empty_frames{0};
  std::atomic<std::uint64_t> monitor_empty_frames{0};
  std::atomic<std::uint64_t> primary_server_underflows{0};
  std::atomic<std::uint64_t> monitor_server_underflows{0};
  std::atomic<std::uint64_t> active_playback_ms{0};
  std::atomic<bool> primary_present{false};
  std::atomic<bool> monitor_present{false};

  // Every field to its start value; at session start.
  void zero() noexcept;
  // The playback fields (all but the capture fields and the active playback time) to 0; when the
  // engine's statistics are zeroed.
  void zero_playback_fields() noexcept;
};

inline void SessionPlaybackCounters::zero_playback_fields() noexcept {
  for (auto* field : {&last_primary_callback_count, &primary_stall_ticks, &primary_underruns, &primary_starved_frames,
                      &monitor_underruns, &monitor_starved_frames, &primary_starvation_gaps, &monitor_starvation_gaps,
                      &primary_empty_frames, &monitor_empty_frames, &primary_server_underflows,
                      &monitor_server_underflows}) {
    field->store(0, std::memory_order_relaxed);
  }
  primary_present.store(false, std::memory_order_relaxed);
  monitor_present.store(false, std::memory_order_relaxed);
}

inline void SessionPlaybackCounters::zero() noexcept {
  zero_playback_fields();
  capture_callback_count.store(0, std::memory_order_relaxed);
  capture_reopen_count.store(0, std::memory_order_relaxed);
  capture_alive.store(false, std::memory_order_relaxed);
  active_playback_ms.store(0, std::memory_order_relaxed);
}

}  // namespace kivo::app
