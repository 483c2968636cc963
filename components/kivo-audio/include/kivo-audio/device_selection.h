#pragma once
// Finding an audio device by its exact name.
//
//   auto device = find_audio_device(host, "Kivo Daze Virtual Cable", /*want_input=*/false);
//   if (!device) return fail(device.error());   // "[AUDIO_DEVICE_NOT_FOUND] The selected device is not available."
//
// Names match byte for byte (case-sensitive, nothing trimmed); a name several devices share is
// refused. Enumerates afresh on each call and keeps no state; any thread but a device callback.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kivo-base/audio_device.h"

namespace kivo::audio {

using base::audio::AudioDevice;
using base::audio::AudioHost;

inline constexpr std::string_view kDeviceNotFoundText =
    "[AUDIO_DEVICE_NOT_FOUND] The selected device is not available.";
inline constexpr std::string_view kDeviceAmbiguousText =
    "[AUDIO_DEVICE_AMBIGUOUS] Choose an exact device from the refreshed list.";

struct DeviceEntry {
  std::optional<std::string> id;  // this platform's entries carry none
  std::string name;               // empty when the name could not be read
  AudioDevice device;
};

// The index of the one entry the request names, or the not-found or ambiguity text. A request
// beginning with "coreaudio:" is matched against identifiers instead of names.
std::expected<std::size_t, std::string> select_device_by_name(std::span<const DeviceEntry> entries,
                                                              std::string_view requested);

// The capture (want_input) or render device of that exact name among the devices that report a
// supported configuration; "[AUDIO_DISCOVERY_FAILED] <host text>" when enumeration fails.
std::expected<AudioDevice, std::string> find_audio_device(AudioHost& host, std::string_view name, bool want_input);

}  // namespace kivo::audio
