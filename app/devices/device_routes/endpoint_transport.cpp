/*
 * Derives transport, cable and grouping hints for listed audio devices.
 * classify_endpoint_transport pairs each device with an endpoint identity, and the identity's
 * adapter path then yields a transport, by prefix, and a group id, by hash. Both upper-case the
 * path first, so its letter case makes no difference.
 */
#include "app/devices/device_routes/endpoint_transport.h"

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace kivo::app {
namespace {

// The four words of SipHash state with its standard round; the order of the steps is part of the
// algorithm.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Reads byte by byte, so neither alignment nor the machine's byte order matters. `n` must be at
// most 8, and 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct Prefix {
  std::string_view prefix;
  std::string_view transport;
};

// The closing backslash is part of each prefix, so "BTHLE\" does not match a "BTHLEDEVICE\" path
// and the order of the entries does not affect the result.
constexpr std::array<Prefix, 10> kPrefixes{{
    {"BTHHFENUM\\", "bluetooth_hfp"},
    {"BTHENUM\\", "bluetooth"},
    {"BTHLEDEVICE\\", "bluetooth"},
    {"BTHLE\\", "bluetooth"},
    {"USB\\", "usb"},
    {"HDAUDIO\\", "internal"},
    {"INTELAUDIO\\", "internal"},
    {"PCI\\", "internal"},
    {"ACPI\\", "internal"},
    {"ROOT\\", "software"},
}};

AudioDeviceHints path_hints(const std::string& path, std::optional<bool> cable) {
  return {endpoint_transport(path), cable, endpoint_device_group(path)};
}

}  // namespace

// SipHash-1-3: one round for each 8-byte block and three to finish.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    const std::uint64_t m = load_le(data + at, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // At most 7 bytes remain, which leaves the top byte free for the length. An 11-byte input is one
  // full block, then 3 bytes with 11 in the top byte.
  const std::uint64_t last = load_le(data + at, size - at) | (static_cast<std::uint64_t>(size & 0xFF) << 56);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string endpoint_transport(std::string_view adapter_instance_path) {
  const std::string path = upper_ascii(adapter_instance_path);
  for (const Prefix& p : kPrefixes) {
    if (path.starts_with(p.prefix)) return std::string(p.transport);
  }
  return "other";
}

std::string endpoint_device_group(std::string_view adapter_instance_path) {
  std::string bytes = upper_ascii(adapter_instance_path);
  // The end byte is hashed as well, so leaving it out would change the group ids.
  bytes.push_back(static_cast<char>(0xFF));
  // Keeps the low 48 bits, which fill exactly 12 hex digits after the "g". Endpoints with the same
  // adapter path get the same id.
  return fmt::format("g{:012x}", siphash13(0, 0, bytes) & 0xFFFF'FFFF'FFFFULL);
}

void classify_endpoint_transport(std::vector<AudioDeviceInfo>& devices, bool capture,
                                 const std::vector<EndpointIdentity>& identities,
                                 const std::set<std::string>& cable_ids,
                                 const std::set<std::pair<bool, std::string>>& cable_names) {
  for (AudioDeviceInfo& device : devices) {
    const EndpointIdentity* match = nullptr;
    if (device.stable_id) {
      for (const auto& identity : identities) {
        if (identity.is_capture == capture && identity.id == *device.stable_id) {
          match = &identity;
          break;
        }
      }
    }
    // The name is only a fallback and must be unambiguous: two identities called "Speakers" in the
    // same direction give no match. Those with a "fallback:" id are not counted here, though they
    // can still match by id above.
    if (match == nullptr) {
      std::size_t count = 0;
      const EndpointIdentity* only = nullptr;
      for (const auto& identity : identities) {
        if (identity.is_capture != capture || identity.name != device.name || identity.id.starts_with("fallback:")) {
          continue;
        }
        ++count;
        only = &identity;
      }
      if (count == 1) match = only;
    }
    const bool named_cable = cable_names.contains({capture, device.name});
    // Clears hints from an earlier pass, so a device that no longer matches does not keep them.
    device.hints.reset();
    if (match == nullptr) {
      if (named_cable) device.hints = AudioDeviceHints{std::nullopt, true, std::nullopt};
      continue;
    }
    const bool cable = cable_ids.contains(match->id) || named_cable;
    // Left empty rather than false when nothing marks the device as a cable.
    const std::optional<bool> flag = cable ? std::optional<bool>(true) : std::nullopt;
    if (match->adapter_instance_path) {
      device.hints = path_hints(*match->adapter_instance_path, flag);
    } else if (cable) {
      device.hints = AudioDeviceHints{std::nullopt, true, std::nullopt};
    }
  }
}

}  // namespace kivo::app
