/*
 * Matches a requested monitor output against the listed devices, by id if one was given and by
 * name only otherwise. A match returns the listed device's own name and id. A miss is an error
 * while the monitor is enabled; when disabled, the request is handed back so that the choice is
 * kept.
 */
#include "app/devices/device_catalogue/device_catalogue.h"

#include <cstddef>
#include <string_view>

namespace kivo::app {
namespace {

// Text with any other character comes back untrimmed, so " USB " must match a device name
// including its spaces.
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
    // An id that matches nothing is final: the name is not tried instead, it only decides which
    // error text is returned.
    if (enabled) return std::unexpected(std::string(name ? kMonitorNotFound : kMonitorRequired));
    selection.name = name;
    selection.id = id;
    return selection;
  }
  if (name) {
    const AudioDeviceInfo* found = nullptr;
    // Counts on after the first match, because two outputs with one name must be reported as
    // ambiguous rather than settled by list order.
    std::size_t matches = 0;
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
