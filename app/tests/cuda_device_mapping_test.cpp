// The CUDA device of an adapter, on a scripted stand-in for the NVIDIA driver library: the checks
// made before any library is loaded, each failing driver call, and the bus id match.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/inference/runtime_package/cuda_device_mapping.h"
#include "config_test_support.h"

namespace kivo::app::cuda_device_mapping_test {
namespace {

namespace fs = std::filesystem;

const fs::path kFakeDir = KIVO_FAKE_LIBCUDA_DIR;

struct Script {
  const char* init = nullptr;
  const char* count = nullptr;
  const char* count_result = nullptr;
  const char* bus_ids = "0000:01:00.0";
  const char* fail_ordinal = nullptr;
};

void set_or_clear(const char* name, const char* value) {
  if (value == nullptr) ::unsetenv(name);
  else ::setenv(name, value, 1);
}

void apply(const Script& script) {
  set_or_clear("KIVO_FAKE_CUDA_INIT", script.init);
  set_or_clear("KIVO_FAKE_CUDA_COUNT", script.count);
  set_or_clear("KIVO_FAKE_CUDA_COUNT_RESULT", script.count_result);
  set_or_clear("KIVO_FAKE_CUDA_BUS_IDS", script.bus_ids);
  set_or_clear("KIVO_FAKE_CUDA_FAIL_ORDINAL", script.fail_ordinal);
}

std::string fmt_bus(int bus) {
  char text[16];
  std::snprintf(text, sizeof text, "0000:%02x:00.0", bus);
  return text;
}

DxgiAdapter nvidia(std::string luid, std::int32_t device_id = 3) {
  DxgiAdapter adapter;
  adapter.device_id = device_id;
  adapter.name = "NVIDIA GeForce RTX 4070";
  adapter.adapter_luid = std::move(luid);
  adapter.vendor_id = kNvidiaVendorId;
  adapter.pci_device_id = 0x2786;
  return adapter;
}

class CudaDeviceMappingTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    ::setenv("KIVO_FAKE_CUDA_LOG", log_path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KIVO_FAKE_CUDA_LOG");
    TempFolderTest::TearDown();
  }
  fs::path log_path() const { return folder_ / "driver.log"; }
  std::string take_log() const {
    std::ifstream in(log_path());
    std::stringstream text;
    text << in.rdbuf();
    fs::remove(log_path());
    return text.str();
  }
};

TEST_F(CudaDeviceMappingTest, EachFailureHasItsTextAndTheDriverIsUnloadedOnEveryPath) {
  const std::vector<fs::path> full{folder_ / "empty", kFakeDir / "full"};
  const std::vector<fs::path> no_bus_id{kFakeDir / "no_bus_id", kFakeDir / "full"};
  const std::vector<fs::path> none{folder_ / "empty", "relative/dir"};
  DxgiAdapter amd = nvidia("00000000:00000100");
  amd.vendor_id = 4098;
  struct Case {
    const char* name;
    DxgiAdapter adapter;
    std::vector<fs::path> dirs;
    Script script;
    const char* text;
    bool loaded;
  };
  const Case cases[] = {
      {"amd adapter", amd, full, {}, "selected adapter is not an NVIDIA GPU", false},
      {"short luid", nvidia("0000000:00000100"), full, {}, "selected adapter identity is invalid", false},
      {"no colon", nvidia("0000000000000100"), full, {}, "selected adapter identity is invalid", false},
      {"not hex", nvidia("0000000G:00000100"), full, {}, "selected adapter identity is invalid", false},
      {"no driver", nvidia("00000000:00000100"), none, {}, "NVIDIA driver API is unavailable", false},
      {"no bus id entry", nvidia("00000000:00000100"), no_bus_id, {}, "NVIDIA driver identity API is unavailable",
       true},
      {"init fails", nvidia("00000000:00000100"), full, {.init = "3"}, "NVIDIA driver initialization failed", true},
      {"count fails", nvidia("00000000:00000100"), full, {.count_result = "999"}, "NVIDIA device enumeration failed",
       true},
      {"no device", nvidia("00000000:00000100"), full, {.count = "0"}, "NVIDIA device count is invalid", true},
      {"65 devices", nvidia("00000000:00000100"), full, {.count = "65"}, "NVIDIA device count is invalid", true},
      {"get fails", nvidia("00000000:00000100"), full, {.bus_ids = "0000:01:00.0,0000:02:00.0", .fail_ordinal = "1"},
       "NVIDIA device identity lookup failed", true},
      {"bus id unreadable", nvidia("00000000:00000100"), full, {.bus_ids = "garbage"},
       "NVIDIA device identity lookup failed", true},
      {"no match", nvidia("00000000:00000200"), full, {.bus_ids = "0000:01:00.0"},
       "selected graphics adapter has no matching CUDA device", true},
      {"two on one bus id", nvidia("00000000:00000100"), full, {.bus_ids = "0000:01:00.0,0000:01:00.0"},
       "selected graphics adapter maps to multiple CUDA devices", true},
  };
  for (const Case& c : cases) {
    apply(c.script);
    auto mapped = map_adapter_to_cuda_device(c.adapter, c.dirs);
    ASSERT_FALSE(mapped) << c.name;
    EXPECT_EQ(cuda_device_mapping_error_text(mapped.error()), c.text) << c.name;
    EXPECT_EQ(take_log(), c.loaded ? "load\nunload\n" : "") << c.name;
  }
}

TEST_F(CudaDeviceMappingTest, TheDeviceOnTheAdaptersPciAddressIsReturnedInCanonicalForm) {
  const std::vector<fs::path> dirs{kFakeDir / "full"};
  // Domain 0x000a, bus 0x41, device 0x1f, function 2: low part 0x41 << 8 | 0x1f << 3 | 2.
  apply({.bus_ids = "0000:01:00.0,0000000A:41:1F.2,0001:41:1f.2"});
  auto mapped = map_adapter_to_cuda_device(nvidia("0000000a:000041fa", 3), dirs);
  ASSERT_TRUE(mapped) << cuda_device_mapping_error_text(mapped.error());
  EXPECT_EQ(*mapped, (RuntimeDeviceSelection{"0000000A:000041FA", 3, 1}));
  EXPECT_EQ(take_log(), "load\nunload\n");

  // 64 devices are allowed; the last one matches.
  std::string ids;
  for (int bus = 1; bus <= 64; ++bus) ids += (ids.empty() ? "" : ",") + fmt_bus(bus);
  apply({.bus_ids = ids.c_str()});
  auto last = map_adapter_to_cuda_device(nvidia("00000000:00004000", 0), dirs);
  ASSERT_TRUE(last) << cuda_device_mapping_error_text(last.error());
  EXPECT_EQ(last->cuda_device_id, 63u);
}

}  // namespace
}  // namespace kivo::app::cuda_device_mapping_test
