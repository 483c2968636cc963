#pragma once
// How a listed device is attached, whether it is a virtual cable endpoint, and which physical
// adapter it shares with other endpoints: the hints of a device list.
//
//   classify_endpoint_transport(outputs, /*capture=*/false, identities, cable_ids, cable_names);
//
// Transport from the adapter instance path (ASCII upper-cased), first matching prefix:
// BTHHFENUM\ bluetooth_hfp; BTHENUM\, BTHLEDEVICE\, BTHLE\ bluetooth; USB\ usb; HDAUDIO\,
// INTELAUDIO\, PCI\, ACPI\ internal; ROOT\ software; anything else other. The device group is "g"
// and the low 48 bits of SipHash-1-3 (keys zero) over the upper-cased path and one 0xFF byte, as 12
// lower-case hex digits: the same for every endpoint of one adapter, in every run.
//
// Pure; any thread.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/devices/device_catalogue/audio_device_info.h"
#include "app/devices/device_catalogue/endpoint_identity.h"

namespace kivo::app {

// SipHash-1-3 (Aumasson and Bernstein, "SipHash: a fast short-input PRF", with one compression and
// three finalisation rounds) of `bytes` under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

std::string endpoint_transport(std::string_view adapter_instance_path);
std::string endpoint_device_group(std::string_view adapter_instance_path);

// Replaces the hints of every device of one direction. `cable_names` holds (is_capture, name).
void classify_endpoint_transport(std::vector<AudioDeviceInfo>& devices, bool capture,
                                 const std::vector<EndpointIdentity>& identities,
                                 const std::set<std::string>& cable_ids,
                                 const std::set<std::pair<bool, std::string>>& cable_names);

}  // namespace kivo::app
