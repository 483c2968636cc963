/*
 * Pins how a requested device name resolves to exactly one device or to an error text. The first
 * test matches names against a hand-built list. The later ones run the lookup over a virtual host,
 * where direction and configuration narrow the candidates before the name decides.
 */
#include "kivo-audio/device_selection.h"

#include <gtest/gtest.h>

#include "platform/virtual_audio_host.h"

namespace kivo::audio::device_selection_test {
namespace {

namespace pa = platform::audio;

const std::string kNotFound(kDeviceNotFoundText);
const std::string kAmbiguous(kDeviceAmbiguousText);

TEST(SelectDeviceByName, MatchesExactlyOnceOrRefuses) {
  pa::VirtualAudioHost host;
  host.add_device({.name = "x"});
  pa::AudioDevice any = (*host.devices())[0];
  // Every entry holds the same device, so only the returned index can tell which one matched.
  const std::vector<DeviceEntry> entries = {
      {std::nullopt, "Speakers", any}, {std::nullopt, "Twin", any}, {std::nullopt, "Twin", any},
      {std::nullopt, "", any},         {"coreaudio:abc", "Named", any},
  };
  struct Case {
    std::string requested;
    std::expected<std::size_t, std::string> want;
  };
  // Matching neither folds case nor trims spaces. "Twin" sits at indexes 1 and 2, so it is refused
  // rather than resolved to the first. An id matches as a whole: "coreaudio:abc" gives 4, but its
  // prefix joined to the display name gives nothing.
  const Case cases[] = {
      {"Speakers", 0},
      {"speakers", std::unexpected(kNotFound)},
      {" Speakers", std::unexpected(kNotFound)},
      {"Twin", std::unexpected(kAmbiguous)},
      {"", 3},
      {"coreaudio:abc", 4},
      {"coreaudio:Named", std::unexpected(kNotFound)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(select_device_by_name(entries, c.requested), c.want);
  }
  EXPECT_EQ(select_device_by_name({}, "Speakers"), std::unexpected(kNotFound));
}

TEST(FindAudioDevice, KeepsOnlyTheWantedDirectionWithAConfiguration) {
  pa::VirtualAudioHost host;
  host.add_device({.name = "Headset", .direction = pa::Direction::kCapture});
  host.add_device({.name = "Headset", .direction = pa::Direction::kRender});
  host.add_device({.name = "Broken", .direction = pa::Direction::kRender, .has_config = false});
  host.add_device({.name = "Twin", .direction = pa::Direction::kRender});
  host.add_device({.name = "Twin", .direction = pa::Direction::kRender});
  host.add_device({.name = "", .direction = pa::Direction::kRender, .name_readable = false});

  auto input = find_audio_device(host, "Headset", true);
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(input);
  EXPECT_TRUE(input->is_capture());
  auto output = find_audio_device(host, "Headset", false);
  ASSERT_TRUE(output);
  EXPECT_FALSE(output->is_capture());

  EXPECT_EQ(find_audio_device(host, "Broken", false).error(), kNotFound);
  EXPECT_EQ(find_audio_device(host, "Twin", false).error(), kAmbiguous);
  // Both twins are render devices, so a capture lookup has no candidates left and reports not
  // found, not ambiguous.
  EXPECT_EQ(find_audio_device(host, "Twin", true).error(), kNotFound);
  EXPECT_TRUE(find_audio_device(host, "", false));  // the one device whose name cannot be read
}

TEST(FindAudioDevice, EnumerationFailureAndEmptyHost) {
  pa::VirtualAudioHost host;
  EXPECT_EQ(find_audio_device(host, "Mic", true).error(), kNotFound);
  // The same host found nothing a moment ago; a failed enumeration must surface its own error
  // instead of passing for an absent device.
  host.fail_enumeration(pa::DeviceError{pa::DeviceErrorKind::kBackendSpecific, "Connection refused"});
  EXPECT_EQ(find_audio_device(host, "Mic", true).error(),
            "[AUDIO_DISCOVERY_FAILED] A backend-specific error has occurred: Connection refused");
}

}  // namespace
}  // namespace kivo::audio::device_selection_test
