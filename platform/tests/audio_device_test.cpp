/*
 * Checks fixed values and refusals of the audio device layer: sample format names and widths,
 * error texts, the stream clock, and typed access to a buffer. Most tests are table rows or direct
 * comparisons. The direction test instead fills a VirtualAudioHost with one capture and one render
 * device, lists them, and asks each for the other direction's configuration and stream.
 */
#include "kivo-base/audio_device.h"

#include <gtest/gtest.h>

#include "platform/virtual_audio_host.h"

namespace kivo::platform::audio_device_test {
using namespace audio;
namespace {

TEST(SampleFormat, NamesAndWidthsFollowTheFixedOrder) {
  struct Case {
    SampleFormat format;
    std::string_view name;
    std::size_t bytes;
  };
  const Case cases[] = {
      {SampleFormat::kI8, "i8", 1},   {SampleFormat::kI16, "i16", 2}, {SampleFormat::kI32, "i32", 4},
      {SampleFormat::kI64, "i64", 8}, {SampleFormat::kU8, "u8", 1},   {SampleFormat::kU16, "u16", 2},
      {SampleFormat::kU32, "u32", 4}, {SampleFormat::kU64, "u64", 8}, {SampleFormat::kF32, "f32", 4},
      {SampleFormat::kF64, "f64", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sample_format_name(c.format), c.name);
    EXPECT_EQ(sample_format_bytes(c.format), c.bytes);
  }
}

TEST(DeviceError, TextsAreFixed) {
  struct Case {
    DeviceError error;
    std::string_view text;
  };
  // Only the backend-specific row carries a detail string, which ends up after the fixed prefix.
  const Case cases[] = {
      {{DeviceErrorKind::kDeviceNotAvailable, {}},
       "The requested device is no longer available. For example, it has been unplugged."},
      {{DeviceErrorKind::kStreamDeviceNotAvailable, {}}, "the device associated with the stream is no longer available"},
      {{DeviceErrorKind::kStreamTypeNotSupported, {}}, "The requested stream type is not supported by the device."},
      {{DeviceErrorKind::kStreamConfigNotSupported, {}},
       "The requested stream configuration is not supported by the device."},
      {{DeviceErrorKind::kInvalidArgument, {}},
       "The requested device does not support this capability (invalid argument)"},
      {{DeviceErrorKind::kStreamIdOverflow, {}}, "Adding a new stream ID would cause an overflow"},
      {{DeviceErrorKind::kBackendSpecific, "Connection refused"},
       "A backend-specific error has occurred: Connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(StreamInstant, NowIsMonotonicAndNormalised) {
  StreamInstant a = StreamInstant::now();
  StreamInstant b = StreamInstant::now();
  // Equality is allowed because two reads in quick succession may fall on the same clock tick.
  EXPECT_LE(a, b);
  // The nanosecond part stays below one full second, so 1'000'000'000 has to carry.
  EXPECT_LT(b.nanos, 1'000'000'000u);
}

TEST(AudioDevice, RefusesTheOtherDirection) {
  VirtualAudioHost host;
  host.add_device({.name = "Mic", .direction = Direction::kCapture});
  host.add_device({.name = "Speakers", .direction = Direction::kRender});
  auto devices = host.devices();
  ASSERT_TRUE(devices);
  // The indexing relies on devices being listed in the order they were added.
  const AudioDevice& mic = (*devices)[0];
  const AudioDevice& speakers = (*devices)[1];
  const DeviceError wrong{DeviceErrorKind::kStreamTypeNotSupported, {}};

  EXPECT_TRUE(mic.default_input_config());
  EXPECT_EQ(mic.default_output_config().error(), wrong);
  EXPECT_EQ(speakers.default_input_config().error(), wrong);
  // The callbacks are null, yet the expected error is still the one for the wrong direction.
  EXPECT_EQ(mic.build_output_stream({48000, 2}, SampleFormat::kF32, nullptr, nullptr).error(), wrong);
  EXPECT_EQ(speakers.build_input_stream({48000, 2}, SampleFormat::kF32, nullptr, nullptr).error(), wrong);
}

TEST(AudioBuffer, TypedViewOnlyForItsOwnFormat) {
  std::int16_t samples[4] = {1, 2, 3, 4};
  // The 4 counts samples, not bytes: the array occupies 8.
  OutputBuffer buffer(reinterpret_cast<std::byte*>(samples), 4, SampleFormat::kI16);
  EXPECT_EQ(buffer.as<std::int16_t>(), samples);
  // Both types are two bytes wide, so this shows that the view depends on the exact format and not
  // on size.
  EXPECT_EQ(buffer.as<std::uint16_t>(), nullptr);
  EXPECT_EQ(buffer.as<float>(), nullptr);
}

}  // namespace
}  // namespace kivo::platform::audio_device_test
