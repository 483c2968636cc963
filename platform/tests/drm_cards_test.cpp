/*
 * Checks the DRM card reader, the module version lookup, the PCI address parser and the device
 * names. Tests that need files fill a FakeSysfs first, then pass its root to the function under
 * test, which reads them back from disk. A card list keeps three outcomes apart: cards read, cards
 * skipped with a reason, and failure of the whole listing.
 */
#include "platform/drm_cards.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake_sysfs.h"

namespace kivo::platform::drm_cards_test {
namespace {

using testing::FakeDrmCard;
using testing::FakeSysfs;

TEST(DrmCardsTest, PciAddressesParseOnlyInTheirOwnForm) {
  struct Case {
    const char* text;
    std::optional<PciAddress> want;
  };
  // The domain may exceed four hex digits, but the device must fit five bits and the function
  // three: 1f.7 parses, while 20.0 and 06.8 are refused.
  const std::vector<Case> cases = {
      {"0000:12:06.4", PciAddress{0, 0x12, 6, 4}},
      {"10000:ff:1f.7", PciAddress{0x10000, 0xff, 0x1f, 7}},
      {"0000:12:06", std::nullopt},
      {"0000:12:20.0", std::nullopt},
      {"0000:12:06.8", std::nullopt},
      {"0000:1g:06.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_pci_address(c.text), c.want);
  }
}

TEST(DrmCardsTest, CardsComeInIndexOrderWithTheirFacts) {
  FakeSysfs sysfs;
  // Added as 10, 2, 1, so neither insertion order nor text order (card10 before card2) would give
  // the expected 2, 10.
  sysfs.add(FakeDrmCard{.index = 10, .vendor = "0x1002", .device = "0x73bf", .slot = "0000:03:00.0",
                        .driver = "amdgpu", .vram_total_bytes = "17163091968"});
  sysfs.add(FakeDrmCard{.index = 2, .vendor = std::nullopt, .driver = "simpledrm"});
  sysfs.add(FakeDrmCard{.index = 1, .vendor = "0x10de", .device = "nonsense"});
  const DrmCardList list = read_drm_cards(sysfs.root());
  EXPECT_FALSE(list.failure.has_value());
  ASSERT_EQ(list.cards.size(), 2u);
  EXPECT_EQ(list.cards[0], (DrmCard{2, std::nullopt, "simpledrm", 0}));
  EXPECT_EQ(list.cards[1], (DrmCard{10, PciIdentity{0x1002, 0x73bf, {0, 3, 0, 0}}, "amdgpu", 17163091968}));
  ASSERT_EQ(list.skipped.size(), 1u);
  EXPECT_EQ(list.skipped[0].index, 1u);
  EXPECT_EQ(list.skipped[0].reason, "the PCI vendor or device id is unreadable");
}

TEST(DrmCardsTest, MissingDrmFolderIsAFailureWithNoCards) {
  const DrmCardList list = read_drm_cards("/nonexistent/kivo-sysfs");
  EXPECT_TRUE(list.cards.empty());
  EXPECT_TRUE(list.failure.has_value());
}

TEST(DrmCardsTest, ModuleVersionsAreTrimmedAndOptional) {
  FakeSysfs sysfs;
  sysfs.add_module_version("nvidia", " 550.54.14\n");
  sysfs.add_module_version("blank", "\n");
  EXPECT_EQ(kernel_module_version(sysfs.root(), "nvidia"), "550.54.14");
  EXPECT_EQ(kernel_module_version(sysfs.root(), "blank"), std::nullopt);
  EXPECT_EQ(kernel_module_version(sysfs.root(), "amdgpu"), std::nullopt);
  // This path resolves to the nvidia version file written above, so the empty result shows that
  // the name itself is refused.
  EXPECT_EQ(kernel_module_version(sysfs.root(), "../module/nvidia"), std::nullopt);
}

TEST(DrmCardsTest, NamesComeFromThePciIdsDatabase) {
  EXPECT_NE(pci_device_name(0x10de, 0x2484).find("NVIDIA"), std::string::npos) << pci_device_name(0x10de, 0x2484);
}

}  // namespace
}  // namespace kivo::platform::drm_cards_test
