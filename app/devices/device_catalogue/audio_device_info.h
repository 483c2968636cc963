#pragma once
// One listed audio device as the front end receives it, and the device caches' records.
//
// Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::base::json {
class TextWriter;
}

namespace kivo::app {

// What classification tells about a device's endpoint; each part may be unknown.
struct AudioDeviceHints {
  std::optional<std::string> transport;  // "bluetooth_hfp", "bluetooth", "usb", "internal", "software", "other"
  std::optional<bool> is_virtual_cable;
  std::optional<std::string> device_group;

  friend bool operator==(const AudioDeviceHints&, const AudioDeviceHints&) = default;
};

struct AudioDeviceInfo {
  std::string name;                      // the device layer's name (a PulseAudio description)
  std::optional<std::string> stable_id{};  // the one endpoint identity of that name, when there is one
  bool is_default = false;
  std::optional<std::uint32_t> sample_rate{};  // Hz; absent with `channels` when the default format is unknown
  std::optional<std::uint16_t> channels{};
  std::optional<AudioDeviceHints> hints{};

  // {"stableId"?, "name", "is_default", "sample_rate", "channels", "hints"?} in that order; the
  // format as null when unknown; hints' members only when known.
  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};

// The list as a compact JSON array.
std::string serialize_device_list(const std::vector<AudioDeviceInfo>& devices);

}  // namespace kivo::app
