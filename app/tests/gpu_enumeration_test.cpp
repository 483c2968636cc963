/*
 * Checks how the graphics cards of a sysfs tree become adapter records, how driver versions are
 * matched and cached, and how adapter names and records decide which card is used. The fixture
 * writes a fake tree, and its enumerations read that tree through sources carrying the root, a
 * small name table and a cache that counts its driver queries. A clock moved by hand decides when
 * the cache expires. The tests after the fixture need no tree: they feed names or ready records to
 * the classifiers and the picker, and the last one starts and stops the environment watcher.
 */
#include "app/inference/gpu/gpu_enumeration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "kivo-base/named_thread.h"
#include "platform/tests/fake_sysfs.h"

namespace kivo::app::gpu_enumeration_test {
namespace {

using platform::testing::FakeDrmCard;
using platform::testing::FakeSysfs;

// Ids are looked up as a (vendor, device) pair, so both must match. A pair outside the table gives
// "unknown" rather than an empty name.
std::string name_table(std::uint32_t vendor, std::uint32_t device) {
  static const std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> names = {
      {{0x10de, 0x2484}, "NVIDIA Corporation GA104 [GeForce RTX 3070]"},
      {{0x1002, 0x73bf}, "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"},
      {{0x8086, 0x4680}, "Intel Corporation AlderLake-S GT1"},
      {{0x1ab8, 0x4005}, "Parallels, Inc. Virtual Display Adapter"},
  };
  const auto found = names.find({vendor, device});
  return found != names.end() ? found->second : "unknown";
}

class GpuEnumerationTest : public ::testing::Test {
 protected:
  // The enumerations of one test share the cache by pointer, which is what lets queries_ show hits
  // and misses; the next test starts with a new fixture and an empty cache.
  GpuSources sources() {
    return GpuSources{sysfs_.root(), name_table, &cache_};
  }

  FakeSysfs sysfs_;
  base::ManualClock clock_;
  int queries_ = 0;
  // Declared last because members are built in declaration order: the cache takes clock_ on
  // construction, and its callback reads queries_ and sysfs_ through this.
  GpuDriverVersionCache cache_{clock_, [this] {
                                 ++queries_;
                                 return query_gpu_driver_versions(sysfs_.root());
                               }};
};

TEST_F(GpuEnumerationTest, CardsBecomeAdaptersWithTheirFacts) {
  // The slot becomes the bus number followed by device * 8 + function: 12:06.4 gives 0x12 and 6 *
  // 8 + 4 = 0x34, hence 1234. The memory is reported in MiB, 8589934592 / 1048576 = 8192.
  sysfs_.add(FakeDrmCard{.index = 0, .vendor = "0x10de", .device = "0x2484", .slot = "0000:12:06.4",
                         .driver = "nvidia", .vram_total_bytes = "8589934592"});
  // card1's ids cannot be read: it is skipped and card2 keeps its own number.
  sysfs_.add(FakeDrmCard{.index = 1, .vendor = "0x1002", .device = "garbage"});
  // The PCI domain goes to the upper half, 0001, and 00:02.0 to the lower one, 2 * 8 = 0x10. A
  // card without a memory figure reports 0.
  sysfs_.add(FakeDrmCard{.index = 2, .vendor = "0x1ab8", .device = "0x4005", .slot = "0001:00:02.0",
                         .driver = "virtio-pci", .vram_total_bytes = std::nullopt});
  // With no vendor id there is nothing to look up, so the driver's name serves as the adapter name
  // and both ids are 0.
  sysfs_.add(FakeDrmCard{.index = 3, .vendor = std::nullopt, .driver = "simpledrm"});
  sysfs_.add_module_version("NVIDIA", "550.54.14\n");

  const std::vector<DxgiAdapter> adapters = enumerate_gpu_adapters(sources());
  const std::vector<DxgiAdapter> want = {
      {0, "NVIDIA Corporation GA104 [GeForce RTX 3070]", 8192, "00000000:00001234", 0x10de, 0x2484, std::nullopt,
       false, false},
      {2, "Parallels, Inc. Virtual Display Adapter", 0, "00000001:00000010", 0x1ab8, 0x4005, std::nullopt, false,
       true},
      {3, "simpledrm", 0, "00000000:00000000", 0, 0, std::nullopt, true, false},
  };
  EXPECT_EQ(adapters, want);
}

TEST_F(GpuEnumerationTest, DriverVersionsMatchTheDriverNameIgnoringAsciiCase) {
  sysfs_.add(FakeDrmCard{.index = 0, .driver = "nvidia"});
  sysfs_.add_module_version("nvidia", " 550.54.14 \n");
  // Two entries differ only in case, so the lookup must settle on one: the earlier wins, giving
  // "2" and not "3".
  const std::vector<DriverVersionEntry> entries = {{"AMDGPU", "1"}, {"NVIDIA", "2"}, {"nvidia", "3"}};
  EXPECT_EQ(find_driver_version(entries, "nvidia"), "2");
  // Only case is ignored. A trailing space in the wanted name is not trimmed and finds nothing.
  EXPECT_EQ(find_driver_version(entries, "nvidiA "), std::nullopt);
  // The blanks and the newline around the module's version text are gone from the adapter.
  EXPECT_EQ(enumerate_gpu_adapters(sources()).at(0).driver_version, "550.54.14");
}

TEST_F(GpuEnumerationTest, DriverVersionCacheLivesFiveMinutesOrOneGeneration) {
  sysfs_.add(FakeDrmCard{.index = 0, .driver = "nvidia"});
  enumerate_gpu_adapters(sources());
  EXPECT_EQ(queries_, 1);
  // An empty answer is cached like any other.
  sysfs_.add_module_version("nvidia", "550.54.14");
  // One second short of the limit, the version file added above must stay unseen.
  clock_.advance(std::chrono::seconds(299));
  EXPECT_EQ(enumerate_gpu_adapters(sources()).at(0).driver_version, std::nullopt);
  EXPECT_EQ(queries_, 1);
  // At exactly 300 seconds the entry has expired: the limit itself no longer counts as fresh.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(enumerate_gpu_adapters(sources()).at(0).driver_version, "550.54.14");
  EXPECT_EQ(queries_, 2);
  // A new generation expires the entry with no time passing, and only once: the second call below
  // is served from the cache again.
  bump_gpu_environment_generation();
  enumerate_gpu_adapters(sources());
  EXPECT_EQ(queries_, 3);
  enumerate_gpu_adapters(sources());
  EXPECT_EQ(queries_, 3);
}

TEST_F(GpuEnumerationTest, NoDrmFolderGivesNoAdapters) {
  EXPECT_TRUE(enumerate_gpu_adapters(GpuSources{"/nonexistent/kivo-sysfs", name_table, &cache_}).empty());
  // Without cards the driver query is not made at all.
  EXPECT_EQ(queries_, 0);
}

TEST(GpuAdapterFlagsTest, NamesMarkVirtualAndSoftwareAdapters) {
  struct Case {
    const char* name;
    bool is_virtual;
    bool is_software;
    bool integrated_or_virtual;
  };
  // The three answers are independent columns: a virtual name need not count as integrated or
  // virtual, as the "Indirect Display" row shows, and a match may sit inside a longer word, as in
  // "Superremotely".
  const std::vector<Case> cases = {
      {"Microsoft Basic Render Driver", false, true, true},
      {"Parsec Virtual Display Adapter", true, false, true},
      {"Intel(R) UHD Graphics 770", false, false, true},
      {"Intel HD Graphics 4000", false, false, true},
      {"Microsoft Basic Display Adapter", false, true, true},
      {"Citrix Indirect Display", true, false, false},
      {"NVIDIA GeForce RTX 3070", false, false, false},
      {"Superremotely named card", true, false, true},
      {"RDPUDD Chained DD", true, false, false},
      {"AnyDesk, TeamViewer and Sunshine", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_virtual_adapter_name(c.name), c.is_virtual);
    EXPECT_EQ(is_software_adapter_name(c.name), c.is_software);
    EXPECT_EQ(is_integrated_or_virtual_gpu_name(c.name), c.integrated_or_virtual);
  }
}

DxgiAdapter adapter(std::int32_t id, std::string name, std::uint64_t vram_mb, bool software = false,
                    bool is_virtual = false) {
  return DxgiAdapter{id, std::move(name), vram_mb, "00000000:00000000", 0, 0, std::nullopt, software, is_virtual};
}

TEST(PickDiscreteAdapterTest, LargestMemoryWinsTiesGoLaterAndFallbackIsDeviceZero) {
  struct Case {
    const char* name;
    std::vector<DxgiAdapter> adapters;
    DiscreteAdapterPick want;
  };
  // In the last row the pick is device 0 although the first adapter's own id is 4: only the name
  // is taken from the list. The 99999 MB rows show that the flags exclude an adapter before memory
  // is compared.
  const std::vector<Case> cases = {
      {"largest memory", {adapter(0, "small", 2048), adapter(1, "big", 8192), adapter(2, "mid", 4096)}, {1, "big"}},
      {"tie goes to the later", {adapter(0, "first", 8192), adapter(2, "second", 8192)}, {2, "second"}},
      {"software and virtual are never picked",
       {adapter(0, "hw", 1024), adapter(1, "sw", 99999, true), adapter(2, "virt", 99999, false, true)},
       {0, "hw"}},
      {"no candidate: device 0 with the first name",
       {adapter(4, "Microsoft Basic Render Driver", 0, true), adapter(5, "Parsec Virtual Display", 0, false, true)},
       {0, "Microsoft Basic Render Driver"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_discrete_adapter(c.adapters), c.want);
  }
}

TEST(GpuEnvironmentWatcherTest, StopsWhenAskedEvenBeforeItWaits) {
  // Without udev (a container) it returns at once; with it, the stop request ends its wait.
  auto watcher = base::NamedThread::start("gpu-environment", 0, [](std::stop_token stop) {
    run_gpu_environment_watcher(stop);
  });
  ASSERT_TRUE(watcher.has_value());
  // The join below returns only if the watcher honours the request; otherwise the test hangs here.
  watcher->request_stop();
  watcher->join();
}

}  // namespace
}  // namespace kivo::app::gpu_enumeration_test
