/*
 * Lets one audio route change run at a time, and settles which output a monitor request means.
 * `try_begin` never waits: it returns a guard that holds the mutex until it is destroyed, or a
 * busy text with the running operation and its age. The operation code and start time are atomics
 * read without the mutex, so they serve that text only. `resolve_monitor_device_selection` does
 * not use the gate and works on the device list it is given.
 */
#include "app/state/device_facts/audio_route_gate.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "app/state/device_facts/audio_device_info.h"

namespace kivo::app {
namespace {

// Indexed by operation code, so the order must follow the values of AudioRouteOperation. Entry 0
// also names a code out of range.
constexpr std::array<std::string_view, 9> kOperationNames{
    "unknown",        "start_conversion", "stop_conversion", "start_audio",     "set_devices",
    "rebuild_route",  "monitor_change",   "resume_deferred", "studio_recording",
};

// Lower bounds are inclusive: 999 ms gives lt1s, 1000 ms gives 1to5s.
std::string_view elapsed_bucket(std::uint64_t elapsed_ms) {
  if (elapsed_ms < 1000) return "lt1s";
  if (elapsed_ms < 5000) return "1to5s";
  if (elapsed_ms < 20000) return "5to20s";
  return "gt20s";
}

// Blank text counts as absent; other text is returned untrimmed and later compared exactly.
std::optional<std::string> present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (text->find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
  return text;
}

constexpr std::string_view kMonitorRequired = "[MONITOR_DEVICE_REQUIRED] Choose an output before enabling Hear Yourself";
constexpr std::string_view kMonitorNotFound =
    "[MONITOR_DEVICE_NOT_FOUND] Kivo Daze cannot find that output. Refresh devices and try again.";
constexpr std::string_view kMonitorAmbiguous =
    "[MONITOR_DEVICE_AMBIGUOUS] More than one output has that name. Refresh devices and choose the exact endpoint again.";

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
  // Cleared before the unlock; afterwards it could overwrite the code the next holder has stored.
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
    // The holder may store a newer start between the two reads, so a start after `now` counts as 0
    // ms where the subtraction would wrap.
    return std::unexpected(route_busy_text(operation_.load(std::memory_order_relaxed), now > started ? now - started : 0));
  }
  started_ms_.store(elapsed_ms(), std::memory_order_relaxed);
  operation_.store(static_cast<std::uint8_t>(operation), std::memory_order_relaxed);
  return AudioRouteGuard(this);
}

std::expected<MonitorDeviceSelection, std::string> resolve_monitor_device_selection(
    const std::optional<std::string>& requested_name, const std::optional<std::string>& requested_id, bool enabled,
    const std::vector<AudioDeviceInfo>& outputs) {
  const std::optional<std::string> name = present(requested_name);
  const std::optional<std::string> id = present(requested_id);
  MonitorDeviceSelection selection;
  selection.enabled = enabled;
  if (id) {
    for (const AudioDeviceInfo& device : outputs) {
      if (device.stable_id == id) {
        selection.name = device.name;
        selection.id = device.stable_id;
        return selection;
      }
    }
    // An id that matches nothing is not retried by name; the name only picks the error. With
    // monitoring off, the unmatched choice is kept as given.
    if (enabled) return std::unexpected(std::string(name ? kMonitorNotFound : kMonitorRequired));
    selection.name = name;
    selection.id = id;
    return selection;
  }
  if (name) {
    const AudioDeviceInfo* found = nullptr;
    std::size_t matches = 0;
    // Goes through the whole list, because a second output of the same name makes the choice
    // ambiguous.
    for (const AudioDeviceInfo& device : outputs) {
      if (device.name != *name) continue;
      ++matches;
      if (found == nullptr) found = &device;
    }
    if (matches == 1) {
      selection.name = found->name;
      selection.id = found->stable_id;
      return selection;
    }
    if (enabled) return std::unexpected(std::string(matches > 1 ? kMonitorAmbiguous : kMonitorNotFound));
    selection.name = name;
    return selection;
  }
  if (enabled) return std::unexpected(std::string(kMonitorRequired));
  return selection;
}

}  // namespace kivo::app
