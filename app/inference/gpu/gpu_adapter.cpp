/*
 * Holds the one table that fixes an adapter's JSON keys for reading and writing, along with the
 * identity test and the LUID text.
 */
#include "app/inference/gpu/gpu_adapter.h"

#include <fmt/format.h>

#include "app/inference/gpu/gpu_adapter_json.h"

namespace kivo::app {

const OrderedTable<DxgiAdapter>& OrderedRecordTraits<DxgiAdapter>::table() {
  using A = DxgiAdapter;
  // Entry order is both the written key order and the position order when an adapter arrives as an
  // array, so moving an entry changes the protocol.
  static const OrderedTable<A> table({
      ordered("deviceId", &A::device_id),
      ordered("name", &A::name),
      ordered("vramMb", &A::vram_mb),
      ordered("adapterLuid", &A::adapter_luid),
      ordered("vendorId", &A::vendor_id),
      ordered("pciDeviceId", &A::pci_device_id),
      ordered("driverVersion", &A::driver_version),
      ordered("isSoftware", &A::is_software),
      ordered("isVirtual", &A::is_virtual),
  });
  return table;
}

void DxgiAdapter::serialize(base::json::TextWriter& out) const { write_ordered(out, *this); }

bool same_adapter(const DxgiAdapter& a, const DxgiAdapter& b) {
  return a.device_id == b.device_id && a.adapter_luid == b.adapter_luid && a.vendor_id == b.vendor_id &&
         a.pci_device_id == b.pci_device_id && a.name == b.name;
}

// Zero padding keeps both halves eight digits wide: 0 and 0x311 give "00000000:00000311".
std::string adapter_luid_text(std::uint32_t high_part, std::uint32_t low_part) {
  return fmt::format("{:08X}:{:08X}", high_part, low_part);
}

}  // namespace kivo::app
