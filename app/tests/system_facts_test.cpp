#include "app/inference/gpu/system_facts.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/tests/startup_recovery_test_support.h"

namespace kivo::app::system_facts_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDebian = R"os(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
ID=debian
)os";

TEST(OsRelease, ValuesReadAsTheShellQuotesThem) {
  const struct Case {
    const char* name;
    std::string_view document;
    std::string_view key;
    std::optional<std::string> want;
  } cases[] = {
      {"double quotes", kDebian, "PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
      {"bare value", kDebian, "ID", "debian"},
      {"single quotes keep backslashes", "NAME='a\\b'\n", "NAME", "a\\b"},
      {"escaped quote and dollar", R"(NAME="say \"hi\" \$x")", "NAME", "say \"hi\" $x"},
      {"comment and blank lines", "# NAME=no\n\nNAME=yes\n", "NAME", "yes"},
      {"the last assignment wins", "NAME=a\nNAME=b\n", "NAME", "b"},
      {"missing key", kDebian, "VARIANT", std::nullopt},
      {"a longer key is another key", "NAMEX=a\n", "NAME", std::nullopt},
      {"carriage returns", "NAME=x\r\n", "NAME", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_release_value(c.document, c.key), c.want);
  }
}

TEST(OsRelease, VersionTextNamesTheDistributionAndKernel) {
  const struct Case {
    const char* name;
    std::optional<std::string_view> os_release;
    std::optional<std::string_view> kernel;
    std::optional<std::string> want;
  } cases[] = {
      {"pretty name", kDebian, "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)"},
      {"name and version without a pretty name", "NAME=Fedora\nVERSION_ID=40\n", "6.8.5", "Fedora 40 (kernel 6.8.5)"},
      {"no os-release", std::nullopt, "6.8.5", "Linux (kernel 6.8.5)"},
      {"no kernel", kDebian, std::nullopt, "Debian GNU/Linux 12 (bookworm)"},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt},
      {"empty os-release and blank kernel", "", "  ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_version_text(c.os_release, c.kernel), c.want);
  }
}

// A sysfs with a rotational disk 8:0 and its partition 8:1, a solid-state disk 259:0, and a
// device 7:0 whose queue says nothing useful.
class FakeSysfs : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    const fs::path devices = folder_ / "devices" / "pci0000:00";
    testing::write_text(devices / "sda" / "queue" / "rotational", "1\n");
    testing::write_text(devices / "sda" / "sda1" / "partition", "1\n");
    testing::write_text(devices / "nvme0n1" / "queue" / "rotational", "0\n");
    testing::write_text(devices / "loop0" / "queue" / "rotational", "maybe\n");
    fs::create_directories(folder_ / "dev" / "block");
    fs::create_directory_symlink(devices / "sda", folder_ / "dev" / "block" / "8:0");
    fs::create_directory_symlink(devices / "sda" / "sda1", folder_ / "dev" / "block" / "8:1");
    fs::create_directory_symlink(devices / "nvme0n1", folder_ / "dev" / "block" / "259:0");
    fs::create_directory_symlink(devices / "loop0", folder_ / "dev" / "block" / "7:0");
  }
};

TEST_F(FakeSysfs, DriveKindFollowsTheQueueOfTheDisk) {
  const struct Case {
    const char* name;
    dev_t device;
    std::string_view want;
  } cases[] = {
      {"rotational disk", makedev(8, 0), "HDD"},
      {"partition of a rotational disk", makedev(8, 1), "HDD"},
      {"solid-state disk", makedev(259, 0), "SSD"},
      {"unreadable flag", makedev(7, 0), "Unknown"},
      {"device sysfs does not know", makedev(9, 9), "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drive_kind_of_device(folder_, c.device), c.want);
  }
}

TEST(DriveKind, PathsThatCannotBeJudgedAreUnknown) {
  EXPECT_EQ(drive_kind_of_path("/nonexistent-sysfs", "relative/folder"), "Unknown");
  EXPECT_EQ(drive_kind_of_path("/nonexistent-sysfs", ""), "Unknown");
  // A folder that does not exist yet is judged by the nearest folder that does.
  EXPECT_EQ(drive_kind_of_path("/nonexistent-sysfs", "/tmp/kivo-missing/a/b"), "Unknown");
}

TEST(CpuFeatures, OnlyTheSevenKnownBitsAreUsed) {
  const std::uint32_t mask = cpu_feature_mask();
  EXPECT_EQ(mask & ~0x7Fu, 0u);
  // A processor with AVX2 has AVX; one with SSE4.2 has SSE4.1.
  if ((mask & kCpuAvx2) != 0) {
    EXPECT_NE(mask & kCpuAvx, 0u);
  }
  if ((mask & kCpuSse42) != 0) {
    EXPECT_NE(mask & kCpuSse41, 0u);
  }
}

}  // namespace
}  // namespace kivo::app::system_facts_test
