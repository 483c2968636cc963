// Transport classes and device groups from adapter paths, and the hints they give a device list.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/devices/device_routes/endpoint_transport.h"

namespace kivo::app::endpoint_transport_test {

// Checks the functions that turn adapter paths into a transport word and a device group, and the
// pass that writes both into a device list. The hash is pinned first by a fixed vector, then the
// two path functions are tested alone. The last test feeds hand-made identities and cable sets to
// the classifier and compares the hints it leaves on each device. Nothing is shared between tests,
// and no real device is queried.
TEST(EndpointTransport, SipHashOneThreeMatchesItsReferenceVector) {
  // The reference implementation's first vector: the empty message under the key 00 01 .. 0f.
  EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, ""), 0xabac0158050fc4dcULL);
}

TEST(EndpointTransport, TheFirstMatchingPrefixDecides) {
  // The backslash belongs to the prefix: "USB\\VID_1" is usb, but a bare "USB" falls through to
  // other, as does the empty path. Lower-case "bthledevice" still matches, so letter case does not
  // count.
  const std::pair<const char*, const char*> cases[] = {
      {"BTHHFENUM\\{0000111e}_00:11", "bluetooth_hfp"}, {"BTHENUM\\x", "bluetooth"},
      {"bthledevice\\x", "bluetooth"},                  {"BTHLE\\x", "bluetooth"},
      {"USB\\VID_1", "usb"},                            {"HDAUDIO\\FUNC_01", "internal"},
      {"IntelAudio\\x", "internal"},                    {"PCI\\pci-0000:00:1f.3", "internal"},
      {"ACPI\\x", "internal"},                          {"ROOT\\module-null-sink\\x", "software"},
      {"USB", "other"},                                 {"", "other"},
      {"BLUETOOTH\\x", "other"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(endpoint_transport(path), want);
  }
}

TEST(EndpointTransport, GroupsDependOnThePathAloneIgnoringLetterCase) {
  const std::string group = endpoint_device_group("ROOT\\module-null-sink\\kivo_daze_sink");
  // Thirteen characters are the letter g and twelve hex digits; the search below starts at index 1
  // because g itself is not a hex digit.
  EXPECT_EQ(group.size(), 13u);
  EXPECT_EQ(group[0], 'g');
  EXPECT_EQ(group.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_EQ(group, endpoint_device_group("root\\MODULE-NULL-SINK\\KIVO_DAZE_SINK"));
  EXPECT_NE(group, endpoint_device_group("ROOT\\module-null-sink\\other"));
}

TEST(EndpointTransport, HintsFollowTheMatchedIdentityOrTheCableName) {
  // Two identities are named Twice, so that name alone cannot tell which path is meant, even
  // though one of them is inactive. Pathless and Loose match by name but have no path to classify.
  const std::vector<EndpointIdentity> identities{
      {.id = "a", .name = "Known", .adapter_instance_path = "USB\\1"},
      {.id = "b", .name = "Pathless"},
      {.id = "c", .name = "Twice", .adapter_instance_path = "USB\\2"},
      {.id = "d", .name = "Twice", .is_active = false, .adapter_instance_path = "USB\\3"},
      {.id = "fallback:render:Loose", .name = "Loose"},
      {.id = "e", .name = "CableById"},
  };
  const std::set<std::string> cable_ids{"e"};
  const std::set<std::pair<bool, std::string>> cable_names{{false, "Twice"}, {false, "Loose"}};
  // Known starts with outdated hints to show that they are replaced whole: bluetooth becomes usb,
  // the cable flag is cleared and the old group goes. A device that ends with no hint at all, such
  // as Pathless or Stranger, gets no hints object.
  std::vector<AudioDeviceInfo> devices{
      {.name = "Known", .hints = AudioDeviceHints{"bluetooth", true, "gold"}},
      {.name = "Pathless"},
      {.name = "Twice"},
      {.name = "Loose"},
      {.name = "CableById", .stable_id = "e"},
      {.name = "Stranger", .stable_id = "zz"},
  };
  classify_endpoint_transport(devices, false, identities, cable_ids, cable_names);
  EXPECT_EQ(devices[0].hints, (AudioDeviceHints{"usb", std::nullopt, endpoint_device_group("USB\\1")}));
  EXPECT_EQ(devices[1].hints, std::nullopt);
  EXPECT_EQ(devices[2].hints, (AudioDeviceHints{std::nullopt, true, std::nullopt}));
  EXPECT_EQ(devices[3].hints, (AudioDeviceHints{std::nullopt, true, std::nullopt}));
  EXPECT_EQ(devices[4].hints, (AudioDeviceHints{std::nullopt, true, std::nullopt}));
  EXPECT_EQ(devices[5].hints, std::nullopt);
  // A capture list of the same names: the render identities match nothing there.
  std::vector<AudioDeviceInfo> captures{{.name = "Known"}};
  classify_endpoint_transport(captures, true, identities, cable_ids, cable_names);
  EXPECT_EQ(captures[0].hints, std::nullopt);
}

}  // namespace kivo::app::endpoint_transport_test
