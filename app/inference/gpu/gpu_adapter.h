#pragma once
// One graphics adapter the inference backends can run on, as enumeration describes it and as it
// travels in the worker protocol (the load request's expected GPU, the ready reply's active GPU).
//
// JSON form, keys in writing order: "deviceId" (i32), "name", "vramMb" (u64), "adapterLuid",
// "vendorId" (u32), "pciDeviceId" (u32), "driverVersion" (text or null), "isSoftware",
// "isVirtual". Reading takes the keys in any order (or an array in that order), requires every
// key but "driverVersion", and skips unknown keys.
//
// Plain value; any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace kivo::base::json {
class TextWriter;
}

namespace kivo::app {

struct DxgiAdapter {
  std::int32_t device_id = 0;  // enumeration index: the DRM card number here
  std::string name;
  std::uint64_t vram_mb = 0;  // dedicated memory in whole MiB
  std::string adapter_luid;   // "HHHHHHHH:LLLLLLLL", upper-case hexadecimal
  std::uint32_t vendor_id = 0;
  std::uint32_t pci_device_id = 0;
  std::optional<std::string> driver_version;
  bool is_software = false;
  bool is_virtual = false;

  void serialize(base::json::TextWriter& out) const;

  friend bool operator==(const DxgiAdapter&, const DxgiAdapter&) = default;
};

// The identity the GPU checks compare: device id, LUID, vendor id, PCI device id and name, byte
// for byte; memory size and driver version do not count.
bool same_adapter(const DxgiAdapter& a, const DxgiAdapter& b);

// "HHHHHHHH:LLLLLLLL" of a LUID's two halves.
std::string adapter_luid_text(std::uint32_t high_part, std::uint32_t low_part);

}  // namespace kivo::app
