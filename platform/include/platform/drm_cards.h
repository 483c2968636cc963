#pragma once
// The graphics cards the kernel's DRM layer lists, read from sysfs.
//
//   auto cards = kivo::platform::read_drm_cards("/sys");
//   for (const auto& card : cards.cards) ... card.index, card.pci->vendor_id ...
//
// Under `<root>/class/drm` every entry named card<N> (N decimal) is a card; connectors
// ("card0-DP-1") and render nodes are not. Cards come in ascending N. For each card, `device` is
// its parent device: a PCI parent (its `subsystem` link names "pci") gives the PCI vendor and
// device ids (the `vendor` and `device` files, "0x10de") and the PCI address (PCI_SLOT_NAME of
// `uevent`, "0000:12:06.4"); `uevent`'s DRIVER names the kernel module; `mem_info_vram_total`
// gives the dedicated memory in bytes where the driver offers it. A card whose facts cannot be
// read is reported in `skipped` with the reason and left out.
//
// Names come from the PCI ids database through libpci ("NVIDIA Corporation GA104 [GeForce RTX
// 3070]"); unknown ids read as libpci's numeric fall-back. A module's version is
// `<root>/module/<driver>/version`, where the module declares one.
//
// Plain file reads, no caching; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

struct PciAddress {
  std::uint32_t domain = 0;
  std::uint32_t bus = 0;
  std::uint32_t device = 0;
  std::uint32_t function = 0;

  friend bool operator==(const PciAddress&, const PciAddress&) = default;
};

struct PciIdentity {
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  PciAddress address;

  friend bool operator==(const PciIdentity&, const PciIdentity&) = default;
};

struct DrmCard {
  std::uint32_t index = 0;            // N of card<N>
  std::optional<PciIdentity> pci;     // none: the card has no PCI parent
  std::optional<std::string> driver;  // kernel module, "amdgpu"
  std::uint64_t vram_bytes = 0;       // 0 where the driver does not say

  friend bool operator==(const DrmCard&, const DrmCard&) = default;
};

struct SkippedDrmCard {
  std::uint32_t index = 0;
  std::string reason;
};

struct DrmCardList {
  std::vector<DrmCard> cards;
  std::vector<SkippedDrmCard> skipped;
  std::optional<std::string> failure;  // the drm folder could not be listed
};

DrmCardList read_drm_cards(const std::filesystem::path& sysfs_root);

// "0000:12:06.4" (hexadecimal fields); none when the text has another form.
std::optional<PciAddress> parse_pci_address(std::string_view text);

// The PCI ids database's name of the device ("<vendor> <device>").
std::string pci_device_name(std::uint32_t vendor_id, std::uint32_t device_id);

// The module's declared version, trimmed; none when it has none.
std::optional<std::string> kernel_module_version(const std::filesystem::path& sysfs_root, std::string_view module);

}  // namespace kivo::platform
