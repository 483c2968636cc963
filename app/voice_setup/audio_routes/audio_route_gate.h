#pragma once
// The gate that lets one audio route change run at a time.
//
//   auto guard = state.audio_route_gate->try_begin(AudioRouteOperation::kStartAudio);
//   if (!guard) return std::unexpected(guard.error());   // "[AUDIO_ROUTE_BUSY][ERROR_DETAIL=...] ..."
//   ... open or close streams; the change ends when `guard` is dropped ...
//
// The gate never waits: a held gate answers with the busy text naming the running change and how
// long it has run, in coarse buckets. Times come from the gate's clock, so tests drive them.
//
// Threads: any; the guard is dropped on the thread that took it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kivo-base/clock.h"

namespace kivo::app {

// The route change kinds; the value is the byte the gate keeps.
enum class AudioRouteOperation : std::uint8_t {
  kUnknown = 0,
  kStartConversion = 1,
  kStopConversion = 2,
  kStartAudio = 3,
  kSetDevices = 4,
  kRebuildRoute = 5,
  kMonitorChange = 6,
  kResumeDeferred = 7,
  kStudioRecording = 8,
};

// "start_conversion" ... "studio_recording"; "unknown" for any byte outside 1..8.
std::string_view audio_route_operation_name(std::uint8_t operation) noexcept;

class AudioRouteGate;

// A running route change: ends when dropped (the operation reads "unknown" again, then the gate
// opens).
class AudioRouteGuard {
 public:
  AudioRouteGuard(AudioRouteGuard&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  AudioRouteGuard& operator=(AudioRouteGuard&&) = delete;
  AudioRouteGuard(const AudioRouteGuard&) = delete;
  ~AudioRouteGuard();

 private:
  friend class AudioRouteGate;
  explicit AudioRouteGuard(AudioRouteGate* gate) : gate_(gate) {}
  AudioRouteGate* gate_;
};

class AudioRouteGate {
 public:
  // `clock` must outlive the gate; times are measured from now.
  explicit AudioRouteGate(const base::Clock& clock);

  // The guard of a new change, or the busy text when another change runs. Never waits.
  std::expected<AudioRouteGuard, std::string> try_begin(AudioRouteOperation operation);

  // The operation byte of the running change (0 when none); for callers that set an unknown byte.
  std::uint8_t operation() const noexcept { return operation_.load(std::memory_order_relaxed); }
  void set_operation_for_testing(std::uint8_t operation) noexcept { operation_.store(operation); }

 private:
  friend class AudioRouteGuard;
  std::uint64_t elapsed_ms() const;

  const base::Clock& clock_;
  base::Clock::MonotonicTime created_at_;
  std::mutex mutex_;  // held for the whole change
  // Written under `mutex_`; read unsynchronised (relaxed) by a refused caller for its message.
  std::atomic<std::uint64_t> started_ms_{0};
  std::atomic<std::uint8_t> operation_{0};
};

// "[AUDIO_ROUTE_BUSY][ERROR_DETAIL={name}_{bucket}] Wait for the current audio route change to
// finish", the bucket "lt1s", "1to5s", "5to20s" or "gt20s" by `elapsed_ms`.
std::string route_busy_text(std::uint8_t operation, std::uint64_t elapsed_ms);

}  // namespace kivo::app
