// GPU readiness adapter by adapter and the window's GPU commands: the report's decisions over
// scripted adapter lists and provider checks, the failure codes, the base runtime's check, the
// reply encoding, and the preference, device and adapter commands over fake sysfs trees and the
// settings file.
#include "app/inference/inference_runtime/gpu_compatibility.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/base/config/app_config.h"
#include "app/inference/diagnostics/gpu_commands.h"
#include "app/inference/gpu/gpu_enumeration.h"
#include "app/tests/command_test_support.h"
#include "platform/tests/fake_sysfs.h"

namespace kivo::app::gpu_compatibility_test {
namespace {

using platform::testing::FakeDrmCard;
using platform::testing::FakeSysfs;
using testing::json;

// The id drives the other hardware fields: id 2 gives the LUID "00000000:00000002" and the PCI
// device id 0x2486. Two adapters built with the same id therefore differ in name and memory but
// not in LUID. The vendor id is 0x10de whatever the name says, so the software and virtual flags
// have to be passed explicitly.
DxgiAdapter adapter(std::int32_t id, std::string name, std::uint64_t vram_mb, bool software = false,
                    bool is_virtual = false) {
  return DxgiAdapter{id, std::move(name), vram_mb, fmt::format("00000000:0000{:04X}", id), 0x10de,
                     0x2484u + static_cast<std::uint32_t>(id), "550.54", software, is_virtual};
}

// Scripted sources: the adapters, the runtime check and a provider check that fails by name.
struct Script {
  // Read when the settings source runs, not when `sources()` is called, so a test may change it in
  // between.
  VoiceConfig voice;
  std::vector<DxgiAdapter> adapters;
  std::optional<std::string> runtime_failure;
  // An adapter whose name has no entry here passes the check. Adapters sharing a name would share
  // the verdict.
  std::map<std::string, std::string> provider_failures;  // adapter name -> failure text
  // Counts calls of the adapters source, which lets a test prove that an evaluation stopped before
  // listing any hardware.
  int enumerations = 0;
  // Names in the order the provider check was called, failures included.
  std::vector<std::string> checked;

  // The callbacks capture `this`, so the Script must outlive the returned sources and stay at its
  // address. A copied or moved Script would not be the one they read and update.
  GpuCompatibilitySources sources() {
    GpuCompatibilitySources s;
    s.settings = [this] { return voice; };
    s.adapters = [this] {
      ++enumerations;
      return adapters;
    };
    s.backend_label = [] { return std::string("CPU"); };
    s.runtime_check = [this]() -> std::expected<void, std::string> {
      if (runtime_failure) return std::unexpected(*runtime_failure);
      return {};
    };
    s.provider_check = [this](const DxgiAdapter& a) -> std::expected<void, std::string> {
      // Recorded before the verdict is looked up, so a failing adapter shows up here as well.
      checked.push_back(a.name);
      if (auto failed = provider_failures.find(a.name); failed != provider_failures.end()) {
        return std::unexpected(failed->second);
      }
      return {};
    };
    return s;
  }
};

TEST(GpuCompatibilityTest, FailureTextsClassifyInOrder) {
  // The fourth row holds both a DXGI code and "dll not found" and must give the DXGI result, which
  // pins that codes are tried before the missing-library phrases. Other rows pin that a code
  // matches with or without 0x and that letter case does not matter. Text matching nothing, the
  // empty text included, falls to GPU_PROVIDER_FAILED.
  const std::pair<const char*, const char*> cases[] = {
      {"DXGI_ERROR 0x887A0005 while creating the device", "DXGI_DEVICE_REMOVED"},
      {"hr=887a0002", "DXGI_ADAPTER_NOT_FOUND"},
      {"887A0004", "DXGI_UNSUPPORTED"},
      {"0x887a0006 and then: dll not found", "DXGI_DEVICE_HUNG"},
      {"LoadLibrary failed: The specified module could not be found.", "GPU_RUNTIME_MISSING"},
      {"onnxruntime_providers_cuda: DLL NOT FOUND", "GPU_RUNTIME_MISSING"},
      {"AI voices could not start because the selected runtime is missing.", "GPU_RUNTIME_MISSING"},
      {"CUDA failure 999: unknown error", "GPU_PROVIDER_FAILED"},
      {"", "GPU_PROVIDER_FAILED"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(classify_gpu_provider_failure(text), code) << text;

  // The base runtime's check fails at once with a runtime-missing text.
  InferenceRuntimeSelection base{"/opt/kivo/libonnxruntime.so"};
  const auto failed = map_runtime_devices(base, adapter(0, "NVIDIA GeForce RTX 3070", 8192));
  // Must be an ASSERT: reading `error()` from an expected that holds a value is undefined
  // behaviour.
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(classify_gpu_provider_failure(failed.error()), "GPU_RUNTIME_MISSING");
  EXPECT_NE(failed.error().find("NVIDIA GeForce RTX 3070"), std::string::npos);
}

TEST(GpuCompatibilityTest, TheSelectionAndStatusFollowTheAdaptersAndTheRememberedGpu) {
  struct Case {
    const char* name;
    // The device id stored in the settings. On its own it does not pin the choice; see the last
    // row of the table.
    std::optional<std::int32_t> configured;
    // Stores the identity and LUID of `small`, even in a row whose adapter list lacks it. That is
    // how a remembered GPU goes missing.
    bool remember_first = false;
    std::vector<DxgiAdapter> adapters;
    std::map<std::string, std::string> failures;
    const char* status;
    // Also used below as an index into `adapters`, so a row that expects a selection must list its
    // adapters with id equal to position.
    std::optional<std::int32_t> selected;
  };
  const DxgiAdapter small = adapter(0, "Small", 8192);
  const DxgiAdapter large = adapter(1, "Large", 12288);
  // Shares id 1 with `large`, so the two cannot appear in one row.
  const DxgiAdapter twin = adapter(1, "Twin", 8192);
  const DxgiAdapter basic = adapter(0, "Microsoft Basic Render Driver", 0, true);
  // Without a remembered identity, the adapter with the most memory among those passing the check
  // wins: with 8192 and 12288 MB it is id 1, or id 0 once Large fails. A remembered GPU is not
  // replaced: if it fails, it stays selected with provider_failed, and if it is gone, nothing is
  // selected although Large would pass. A configured id 0 without an identity is treated like no
  // choice, so Large wins.
  const Case cases[] = {
      {"larger memory wins", std::nullopt, false, {small, large}, {}, "provider_ready", 1},
      {"equal memory: the later one", std::nullopt, false, {small, twin}, {}, "provider_ready", 1},
      {"a failing adapter is not chosen", std::nullopt, false, {small, large}, {{"Large", "boom"}}, "provider_ready", 0},
      {"every adapter fails", std::nullopt, false, {small}, {{"Small", "boom"}}, "provider_failed", std::nullopt},
      {"basic render only", std::nullopt, false, {basic}, {}, "no_hardware_adapter", std::nullopt},
      {"no adapter", std::nullopt, false, {}, {}, "no_hardware_adapter", std::nullopt},
      {"remembered GPU gone", 0, true, {large}, {}, "provider_failed", std::nullopt},
      {"remembered GPU failing", 0, true, {small, large}, {{"Small", "boom"}}, "provider_failed", 0},
      {"remembered GPU ready", 0, true, {small, large}, {}, "provider_ready", 0},
      {"configured without identity", 0, false, {small, large}, {}, "provider_ready", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.voice.gpu_device_id = c.configured;
    if (c.remember_first) {
      script.voice.gpu_adapter_identity = GpuHardwareIdentity{small.vendor_id, small.pci_device_id, small.name};
      script.voice.gpu_adapter_luid = small.adapter_luid;
    }
    script.adapters = c.adapters;
    script.provider_failures = c.failures;
    const GpuCompatibilityReport report = evaluate_gpu_compatibility(script.sources());
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.selected_device_id, c.selected);
    // The stored id is reported unchanged, even where the selection differs from it or is empty.
    EXPECT_EQ(report.configured_device_id, c.configured);
    EXPECT_EQ(report.adapters.size(), c.adapters.size());
    if (c.selected) {
      EXPECT_EQ(report.selected_adapter_name, c.adapters[static_cast<std::size_t>(*c.selected)].name);
    }
  }
}

TEST(GpuCompatibilityTest, EntriesCarryTheirVerdictAndSoftwareAdaptersAreNotChecked) {
  Script script;
  script.adapters = {adapter(0, "Microsoft Basic Render Driver", 0, true), adapter(1, "Parsec Virtual Display", 0, false, true),
                     adapter(2, "Radeon RX 6800", 16384)};
  script.provider_failures = {{"Radeon RX 6800", "LoadLibrary: The specified module could not be found."}};
  const GpuCompatibilityReport report = evaluate_gpu_compatibility(script.sources());
  // Comparing the whole list proves both that the hardware adapter was checked once and that the
  // software and virtual ones never reached the provider check.
  EXPECT_EQ(script.checked, std::vector<std::string>{"Radeon RX 6800"});
  ASSERT_EQ(report.adapters.size(), 3u);
  // The technical details are left out of this initializer and so take their default, which the
  // JSON below shows as null.
  EXPECT_EQ(report.adapters[0], (AdapterCompatibility{0, "Microsoft Basic Render Driver", "00000000:00000000", "550.54",
                                                      "skipped", "adapter_filter", "SOFTWARE_OR_VIRTUAL_ADAPTER"}));
  EXPECT_EQ(report.adapters[1].status, "skipped");
  // The provider's text is kept word for word as the details, while the code comes from
  // classifying it: "module could not be found" gives GPU_RUNTIME_MISSING.
  EXPECT_EQ(report.adapters[2], (AdapterCompatibility{2, "Radeon RX 6800", "00000000:00000002", "550.54", "failed",
                                                      "provider_registration", "GPU_RUNTIME_MISSING",
                                                      "LoadLibrary: The specified module could not be found."}));
  // One hardware adapter exists but fails, so the status differs from the no_hardware_adapter
  // given when there are only skipped entries.
  EXPECT_EQ(report.status, "provider_failed");

  const std::string text = report.serialize();
  // Compared as raw text, so the order of the keys is part of what is checked.
  EXPECT_TRUE(text.starts_with(
      R"({"backend":"CPU","preference":"gpu","status":"provider_failed","configuredDeviceId":null,"selectedDeviceId":null,)"))
      << text;
  EXPECT_NE(text.find(R"("code":"SOFTWARE_OR_VIRTUAL_ADAPTER","technicalDetails":null})"), std::string::npos);
}

TEST(GpuCompatibilityTest, CpuPreferenceAndAFailedRuntimeCheckShortenTheReport) {
  // The preference is matched without regard to case, yet the report repeats the spelling it was
  // given.
  for (const char* preference : {"cpu", "CPU", "Cpu"}) {
    Script script;
    script.voice.gpu_preference = preference;
    script.voice.gpu_device_id = 3;
    script.adapters = {adapter(0, "Small", 8192)};
    const GpuCompatibilityReport report = evaluate_gpu_compatibility(script.sources());
    EXPECT_EQ(report.status, "cpu_selected");
    EXPECT_EQ(report.preference, preference);
    EXPECT_TRUE(report.adapters.empty());
    EXPECT_EQ(report.configured_device_id, 3);
    EXPECT_EQ(report.selected_device_id, std::nullopt);
    // The CPU preference ends the evaluation before the adapters source is called, though one
    // adapter is scripted.
    EXPECT_EQ(script.enumerations, 0);
    EXPECT_EQ(report.serialize().find(R"("selectedDeviceId":null,"selectedAdapterName":null,"adapters":[])") !=
                  std::string::npos,
              true);
  }

  Script script;
  script.adapters = {adapter(0, "Small", 8192), adapter(1, "Large", 12288)};
  script.runtime_failure =
      "AI voices need a newer CPU on this PC. Kivo Daze can still open, and effects, soundboard, and audio routing can "
      "still work.";
  const GpuCompatibilityReport report = evaluate_gpu_compatibility(script.sources());
  EXPECT_EQ(report.status, "runtime_error");
  // The selection is still made, here by memory (12288 over 8192 MB), although no provider check
  // runs after the runtime failure.
  EXPECT_EQ(report.selected_device_id, 1);
  EXPECT_EQ(report.selected_adapter_name, "Large");
  ASSERT_EQ(report.adapters.size(), 1u);
  // A single "AI runtime" entry stands in for the two scripted adapters. It carries the selected
  // id but no LUID or driver version. The text contains none of the missing-library phrases, so
  // its code is the general GPU_PROVIDER_FAILED.
  EXPECT_EQ(report.adapters[0], (AdapterCompatibility{1, "AI runtime", std::nullopt, std::nullopt, "failed",
                                                      "runtime_initialization", "GPU_PROVIDER_FAILED",
                                                      *script.runtime_failure}));
  EXPECT_TRUE(script.checked.empty());

  // The counter outlives a single evaluation, so the test compares against a value read just
  // before. A refresh raises it by one even when the CPU preference cuts the report short.
  const std::uint64_t generation = gpu_environment_generation();
  Script refreshed;
  refreshed.voice.gpu_preference = "cpu";
  EXPECT_EQ(refresh_gpu_compatibility(refreshed.sources()).status, "cpu_selected");
  EXPECT_EQ(gpu_environment_generation(), generation + 1);
}

// Stands in for a device name database. The first name must match the one expected in the stored
// identity in the device choice test.
std::string fake_device_name(std::uint32_t vendor, std::uint32_t device) {
  if (vendor == 0x10de && device == 0x2484) return "NVIDIA Corporation GA104 [GeForce RTX 3070]";
  if (vendor == 0x1ab8) return "Parallels, Inc. Virtual Display Adapter";
  return "unknown";
}

class GpuCommandsTest : public testing::TaskCommandTest {
 protected:
  void SetUp() override {
    TaskCommandTest::SetUp();
    services_ = std::make_shared<GpuCommandServices>();
    // Enumerates the fake tree anew on each call, so cards a test adds after SetUp are listed.
    services_->adapters = [this] { return enumerate_gpu_adapters(GpuSources{sysfs_.root(), fake_device_name, nullptr}); };
    // The registry and the fixture share one object, so a test can still change
    // `services_->compatibility` after this point and the commands see it.
    states_.add(typeid(GpuCommandServices), "GpuCommandServices", services_);
  }
  // Loads the settings file on each call, so the tests compare what a command wrote to disk.
  VoiceConfig stored() { return AppConfig::load_from(config_file()).voice; }

  FakeSysfs sysfs_;
  std::shared_ptr<GpuCommandServices> services_;
};

TEST_F(GpuCommandsTest, PreferenceIsStoredAsGpuOrCpu) {
  auto fresh = call("get_gpu_preference");
  ASSERT_TRUE(fresh && fresh->ok);
  // With nothing stored yet the answer is "gpu". Replies are JSON text, hence the inner quotes.
  EXPECT_EQ(fresh->json, "\"gpu\"");
  const std::pair<const char*, const char*> accepted[] = {{"DirectML", "gpu"}, {"CPU", "cpu"}, {"gpu", "gpu"}};
  for (const auto& [sent, kept] : accepted) {
    auto answer = call_with("set_gpu_preference", base::json::Value{{"preference", sent}});
    ASSERT_TRUE(answer && answer->ok) << sent;
    EXPECT_EQ(answer->json, "null");
    EXPECT_EQ(stored().gpu_preference, kept);
    EXPECT_EQ(call("get_gpu_preference")->json, fmt::format("\"{}\"", kept));
  }
  // The leading space is not trimmed away. The message repeats the value as sent, which explains
  // its two spaces.
  auto refused = call_with("set_gpu_preference", base::json::Value{{"preference", " gpu"}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->json, "\"Invalid GPU preference:  gpu\"");
  EXPECT_EQ(stored().gpu_preference, "gpu");
}

TEST_F(GpuCommandsTest, DeviceChoiceKeepsTheAdaptersIdentityAndNullClearsIt) {
  sysfs_.add(FakeDrmCard{.index = 0, .vendor = "0x10de", .device = "0x2484", .slot = "0000:01:00.0",
                         .vram_total_bytes = "8589934592"});
  // A card with no vendor on the simpledrm driver is listed as software. It keeps its place in the
  // list, so the next card still has id 2.
  sysfs_.add(FakeDrmCard{.index = 1, .vendor = std::nullopt, .driver = "simpledrm"});
  sysfs_.add(FakeDrmCard{.index = 2, .vendor = "0x1ab8", .device = "0x4005", .slot = "0000:02:00.0"});

  auto listed = call("list_gpu_adapters");
  ASSERT_TRUE(listed && listed->ok);
  const base::json::Value adapters = json(listed->json);
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[1]["isSoftware"], true);
  EXPECT_EQ(adapters[2]["isVirtual"], true);

  auto chosen = call("set_gpu_device", R"({"deviceId": 0})");
  ASSERT_TRUE(chosen && chosen->ok) << chosen->json;
  VoiceConfig voice = stored();
  EXPECT_EQ(voice.gpu_device_id, 0);
  // Derived from the PCI slot 0000:01:00.0: bus 1 lands in the second-lowest byte, giving 0x100.
  EXPECT_EQ(voice.gpu_adapter_luid, "00000000:00000100");
  EXPECT_EQ(voice.gpu_adapter_identity,
            (GpuHardwareIdentity{0x10de, 0x2484, "NVIDIA Corporation GA104 [GeForce RTX 3070]"}));

  // Id 1 is the software adapter, 2 the virtual one and 7 is not listed. All three are refused
  // with the same text.
  for (const char* payload : {R"({"deviceId": 1})", R"({"deviceId": 2})", R"({"deviceId": 7})"}) {
    auto refused = call("set_gpu_device", payload);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->json, "\"That GPU is no longer available. Refresh the GPU list and choose again.\"");
  }
  // A fraction or a string is refused as a malformed argument, with a different message from that
  // of an unavailable GPU.
  for (const char* payload : {R"({"deviceId": 1.5})", R"({"deviceId": "0"})"}) {
    auto refused = call("set_gpu_device", payload);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_NE(refused->json.find("invalid args `deviceId` for command `set_gpu_device`"), std::string::npos);
  }
  // The five refusals left the earlier choice in place.
  EXPECT_EQ(stored().gpu_device_id, 0);

  // Null is a valid argument and clears the id, LUID and identity together, so no remembered GPU
  // is left behind.
  ASSERT_TRUE(call("set_gpu_device", R"({"deviceId": null})")->ok);
  voice = stored();
  EXPECT_EQ(voice.gpu_device_id, std::nullopt);
  EXPECT_EQ(voice.gpu_adapter_luid, std::nullopt);
  EXPECT_EQ(voice.gpu_adapter_identity, std::nullopt);
}

TEST_F(GpuCommandsTest, CompatibilityCommandsAnswerTheReport) {
  sysfs_.add(FakeDrmCard{.index = 0, .vendor = std::nullopt, .driver = "simpledrm"});
  Script script;
  // Takes the list once, so cards added later would not reach the script. The services then hold
  // callbacks into this local Script, so the commands must be called while it is in scope.
  script.adapters = services_->adapters();
  services_->compatibility = script.sources();
  // Replaces the scripted settings with the settings file. Otherwise the preference stored further
  // down would not reach the report.
  services_->compatibility.settings = [this] { return read_app_config_locked(*paths_).voice; };
  for (const char* command : {"probe_gpu_compatibility", "refresh_gpu_compatibility"}) {
    auto answer = call(command);
    ASSERT_TRUE(answer && answer->ok) << command;
    const base::json::Value report = json(answer->json);
    EXPECT_EQ(report["status"], "no_hardware_adapter");
    EXPECT_EQ(report["adapters"][0]["status"], "skipped");
  }
  ASSERT_TRUE(call_with("set_gpu_preference", base::json::Value{{"preference", "cpu"}})->ok);
  // The probe picks up the new preference without a refresh in between.
  EXPECT_EQ(json(call("probe_gpu_compatibility")->json)["status"], "cpu_selected");

  // An evaluation that escapes with an exception ends the job, not the process.
  services_->compatibility.settings = []() -> VoiceConfig { throw std::runtime_error("settings exploded"); };
  // Both commands answer with the same general text, and the exception's own "settings exploded"
  // does not reach the reply.
  for (const char* command : {"probe_gpu_compatibility", "refresh_gpu_compatibility"}) {
    auto answer = call(command);
    ASSERT_TRUE(answer) << command;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, "\"This request stopped unexpectedly. Try again.\"");
  }
}

}  // namespace
}  // namespace kivo::app::gpu_compatibility_test
