/*
 * Admits one audio route change at a time through a mutex that is tried and never waited on. A
 * successful try_begin records the start time and operation, and the returned guard holds the
 * mutex until it is destroyed. A refused caller reads those two atomics without the mutex to build
 * its message.
 */
#include "app/voice_setup/audio_routes/audio_route_gate.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

namespace kivo::app {
namespace {

// Indexed by the AudioRouteOperation value, so the order here must follow the enum.
constexpr std::array<std::string_view, 9> kOperationNames{
    "unknown",        "start_conversion", "stop_conversion", "start_audio",     "set_devices",
    "rebuild_route",  "monitor_change",   "resume_deferred", "studio_recording",
};

std::string_view elapsed_bucket(std::uint64_t elapsed_ms) {
  if (elapsed_ms < 1000) return "lt1s";
  if (elapsed_ms < 5000) return "1to5s";
  if (elapsed_ms < 20000) return "5to20s";
  return "gt20s";
}

}  // namespace

std::string_view audio_route_operation_name(std::uint8_t operation) noexcept {
  return operation < kOperationNames.size() ? kOperationNames[operation] : kOperationNames[0];
}

std::string route_busy_text(std::uint8_t operation, std::uint64_t elapsed_ms) {
  return fmt::format("[AUDIO_ROUTE_BUSY][ERROR_DETAIL={}_{}] Wait for the current audio route change to finish",
                     audio_route_operation_name(operation), elapsed_bucket(elapsed_ms));
}

AudioRouteGuard::~AudioRouteGuard() {
  if (gate_ == nullptr) return;
  // Cleared before the unlock; afterwards the store could erase the operation of the next holder.
  gate_->operation_.store(0, std::memory_order_relaxed);
  gate_->mutex_.unlock();
}

AudioRouteGate::AudioRouteGate(const base::Clock& clock) : clock_(clock), created_at_(clock.now_monotonic()) {}

std::uint64_t AudioRouteGate::elapsed_ms() const {
  const auto elapsed = clock_.now_monotonic() - created_at_;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::expected<AudioRouteGuard, std::string> AudioRouteGate::try_begin(AudioRouteOperation operation) {
  if (!mutex_.try_lock()) {
    const std::uint64_t started = started_ms_.load(std::memory_order_relaxed);
    const std::uint64_t now = elapsed_ms();
    // The subtraction is unsigned, so a start later than `now` counts as 0 instead of wrapping.
    // Started at 4000 and refused at 9200 gives 5200, hence "5to20s".
    return std::unexpected(route_busy_text(operation_.load(std::memory_order_relaxed), now > started ? now - started : 0));
  }
  started_ms_.store(elapsed_ms(), std::memory_order_relaxed);
  operation_.store(static_cast<std::uint8_t>(operation), std::memory_order_relaxed);
  return AudioRouteGuard(this);
}

}  // namespace kivo::app
