/*
 * Builds a throwaway folder tree laid out like sysfs, so that code taking a sysfs root can run
 * without real hardware. The constructor makes the root and its class/drm folder, the add methods
 * write cards and module versions below it, and the destructor deletes it all. Readers get only
 * the path, so the object must outlive their reads.
 */
#pragma once
// A fake sysfs tree of DRM cards for the GPU enumeration tests.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace kivo::platform::testing {

struct FakeDrmCard {
  std::uint32_t index = 0;
  std::optional<std::string> vendor = "0x10de";  // none: no PCI parent
  std::string device = "0x2484";
  std::string slot = "0000:01:00.0";
  std::optional<std::string> driver = "nvidia";
  std::optional<std::string> vram_total_bytes = std::nullopt;
};

class FakeSysfs {
 public:
  FakeSysfs() {
    // The process id keeps test processes running in parallel apart, and the counter keeps apart
    // several trees within one process.
    root_ = std::filesystem::temp_directory_path() / fmt::format("kivo-sysfs-{}-{}", ::getpid(), counter()++);
    std::filesystem::create_directories(root_ / "class" / "drm");
  }
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;
  ~FakeSysfs() {
    // The overload taking an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the test process.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }

  // Each index can be added once per tree: creating the device link again would throw.
  void add(const FakeDrmCard& card) {
    const auto card_dir = root_ / "class" / "drm" / fmt::format("card{}", card.index);
    const auto device = root_ / "devices" / fmt::format("dev{}", card.index);
    std::filesystem::create_directories(device);
    std::filesystem::create_directories(card_dir);
    std::filesystem::create_directory_symlink(device, card_dir / "device");
    std::string uevent;
    if (card.driver) uevent += "DRIVER=" + *card.driver + "\n";
    if (card.vendor) {
      // The link dangles, as no bus folder is made under the root; only its target's last part,
      // pci or platform, carries information.
      std::filesystem::create_directory_symlink("../../bus/pci", device / "subsystem");
      write(device / "vendor", *card.vendor + "\n");
      write(device / "device", card.device + "\n");
      uevent += "PCI_SLOT_NAME=" + card.slot + "\n";
    } else {
      std::filesystem::create_directory_symlink("../../bus/platform", device / "subsystem");
    }
    write(device / "uevent", uevent);
    if (card.vram_total_bytes) write(device / "mem_info_vram_total", *card.vram_total_bytes + "\n");
    // A connector beside the card is not a card.
    std::filesystem::create_directories(root_ / "class" / "drm" / fmt::format("card{}-DP-1", card.index));
  }

  // The text is written exactly as given, with no newline added, so that a test can choose the
  // surrounding whitespace.
  void add_module_version(const std::string& module, const std::string& text) {
    std::filesystem::create_directories(root_ / "module" / module);
    write(root_ / "module" / module / "version", text);
  }

 private:
  static int& counter() {
    static int next = 0;
    return next;
  }
  static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

  std::filesystem::path root_;
};

}  // namespace kivo::platform::testing
