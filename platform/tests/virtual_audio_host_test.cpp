/*
 * Checks the in-memory audio host through the same device and stream calls a program would use,
 * while the test plays the part of the hardware. A device is added to the host and fetched back as
 * a handle, streams are built from that handle, and render() or capture() then runs their
 * callbacks directly. The id from add_device steers the host's side: injected failures, unplugging
 * and the count of live streams. A stream has to be built and then played before its callback is
 * run.
 */
#include "platform/virtual_audio_host.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::platform::virtual_audio_host_test {
using namespace audio;
namespace {

// Returns the first device with this name, so with duplicates the one listed earlier wins. With no
// match there is no device to return, so it records the failure and aborts the program.
AudioDevice device_named(VirtualAudioHost& host, std::string_view name) {
  auto devices = host.devices();
  for (auto& device : *devices) {
    // Reading the name can fail, so the result is checked before it is compared; such a device is
    // passed over.
    if (device.name() && *device.name() == name) return device;
  }
  ADD_FAILURE() << "no device " << name;
  std::abort();
}

TEST(VirtualAudioHost, EnumeratesEveryDeviceInOrderWithItsConfiguration) {
  VirtualAudioHost host;
  host.add_device({.name = "A", .direction = Direction::kCapture, .sample_rate = 44100, .channels = 1,
                   .format = SampleFormat::kU8});
  // The same name again, in the other direction: the host keeps two devices and does not merge
  // them.
  host.add_device({.name = "A", .direction = Direction::kRender, .sample_rate = 96000, .channels = 6,
                   .format = SampleFormat::kF64});
  // A device whose name cannot be read is still listed, in its place; only name() fails.
  host.add_device({.name = "hidden", .name_readable = false});
  auto devices = host.devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ(*(*devices)[0].default_input_config(), (SupportedStreamConfig{44100, 1, SampleFormat::kU8}));
  EXPECT_EQ(*(*devices)[1].default_output_config(), (SupportedStreamConfig{96000, 6, SampleFormat::kF64}));
  EXPECT_FALSE((*devices)[2].name());
}

TEST(VirtualAudioHost, DefaultsAndInjectedFailures) {
  VirtualAudioHost host;
  auto mic = host.add_device({.name = "Mic", .direction = Direction::kCapture});
  // Adding a device does not make it the default; that takes a call of its own.
  EXPECT_FALSE(host.default_input_device());
  host.set_default_input(mic);
  ASSERT_TRUE(host.default_input_device());
  EXPECT_EQ(*host.default_input_device()->name(), "Mic");

  // This failure lasts until it is cleared with nullopt, unlike the fail_next calls below, which
  // are used up by one attempt.
  host.fail_enumeration(DeviceError{DeviceErrorKind::kBackendSpecific, "no server"});
  // The text is a fixed sentence for the kind of error, followed by the description given here.
  EXPECT_EQ(host.devices().error().text(), "A backend-specific error has occurred: no server");
  host.fail_enumeration(std::nullopt);

  AudioDevice device = device_named(host, "Mic");
  host.fail_next_config(mic, DeviceError{DeviceErrorKind::kBackendSpecific, "busy"});
  EXPECT_FALSE(device.default_input_config());
  EXPECT_TRUE(device.default_input_config());  // one failure only

  // The first build asks for a configuration the device accepts and meets the injected failure.
  // The next is refused for its rate, 44100 instead of 48000, which also shows that the injected
  // failure was used up.
  host.fail_next_build(mic, DeviceError{DeviceErrorKind::kStreamIdOverflow, {}});
  EXPECT_EQ(device.build_input_stream({48000, 2}, SampleFormat::kF32, nullptr, nullptr).error().kind,
            DeviceErrorKind::kStreamIdOverflow);
  EXPECT_EQ(device.build_input_stream({44100, 2}, SampleFormat::kF32, nullptr, nullptr).error().kind,
            DeviceErrorKind::kStreamConfigNotSupported);

  auto stream = device.build_input_stream({48000, 2}, SampleFormat::kF32, nullptr, nullptr);
  ASSERT_TRUE(stream);
  host.fail_next_play(mic, DeviceError{DeviceErrorKind::kBackendSpecific, "x"});
  EXPECT_FALSE(stream->play());
  // A failed start leaves the stream intact, and a second try starts it.
  EXPECT_TRUE(stream->play());
}

TEST(VirtualAudioHost, DrivesOnlyPlayingStreamsAndStopsOnDrop) {
  VirtualAudioHost host;
  auto id = host.add_device({.name = "Out", .direction = Direction::kRender, .channels = 2,
                             .format = SampleFormat::kI16});
  AudioDevice device = device_named(host, "Out");
  int calls = 0;
  StreamInstant seen{};
  // Held in an optional so that the test can destroy the stream midway and look at the host
  // afterwards.
  std::optional<AudioStream> stream;
  auto built = device.build_output_stream(
      {48000, 2}, SampleFormat::kI16,
      [&](OutputBuffer& buffer, const OutputCallbackInfo& info) {
        ++calls;
        seen = info.playback;
        auto* out = buffer.as<std::int16_t>();
        // Writes each sample's own index, so the position of a sample can be read from its value.
        for (std::size_t i = 0; i < buffer.size(); ++i) out[i] = static_cast<std::int16_t>(i);
        return CallbackStatus{};
      },
      nullptr);
  ASSERT_TRUE(built);
  stream.emplace(std::move(*built));
  // Nothing is rendered before play(), and the callback is not run either, as the count of 1 at
  // the end confirms.
  EXPECT_TRUE(host.render<std::int16_t>(id, 4, {}).empty());  // built, not playing
  ASSERT_TRUE(stream->play());
  // Four frames of two channels make 8 samples, so the last index is 7 and holds the value 7. The
  // time {7, 5} given here reaches the callback as its playback time.
  auto heard = host.render<std::int16_t>(id, 4, {7, 5});
  ASSERT_EQ(heard.size(), 8u);
  EXPECT_EQ(heard[7], 7);
  EXPECT_EQ(seen, (StreamInstant{7, 5}));
  EXPECT_EQ(host.live_streams(id), 1u);
  // Destroying the stream takes it off the device: the live count falls from 1 to 0 and rendering
  // gives nothing again.
  stream.reset();
  EXPECT_EQ(host.live_streams(id), 0u);
  EXPECT_TRUE(host.render<std::int16_t>(id, 4, {}).empty());
  EXPECT_EQ(calls, 1);
}

TEST(VirtualAudioHost, FaultFromTheCallbackEndsTheStream) {
  VirtualAudioHost host;
  auto id = host.add_device({.name = "Mic", .direction = Direction::kCapture, .channels = 1});
  AudioDevice device = device_named(host, "Mic");
  int calls = 0;
  std::vector<DeviceError> errors;
  auto stream = device.build_input_stream(
      {48000, 1}, SampleFormat::kF32,
      [&](const InputBuffer&, const InputCallbackInfo&) {
        ++calls;
        // A status that carries a text is a fault and ends the stream; an empty CallbackStatus, as
        // in the test above, lets it go on.
        return CallbackStatus{"host supplied incorrect sample type"};
      },
      [&](const DeviceError& e) { errors.push_back(e); });
  ASSERT_TRUE(stream && stream->play());
  const float samples[2] = {0.1f, 0.2f};
  // The first capture finds a playing stream and succeeds, though its callback reports the fault.
  // The second finds none, so the callback has run once.
  EXPECT_TRUE(host.capture<float>(id, samples, {}));
  EXPECT_FALSE(host.capture<float>(id, samples, {}));
  EXPECT_EQ(calls, 1);
  // The fault is passed to the error callback, once and with its text unchanged.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].description, "host supplied incorrect sample type");
}

TEST(VirtualAudioHost, UnplugFailsEveryStepAndReportsToLiveStreams) {
  VirtualAudioHost host;
  auto id = host.add_device({.name = "Out", .direction = Direction::kRender});
  AudioDevice device = device_named(host, "Out");
  std::vector<DeviceError> errors;
  auto running = device.build_output_stream({48000, 2}, SampleFormat::kF32,
                                            [](OutputBuffer&, const OutputCallbackInfo&) { return CallbackStatus{}; },
                                            [&](const DeviceError& e) { errors.push_back(e); });
  // Built but not started, and without an error callback, to compare with the running stream when
  // the device goes.
  auto idle = device.build_output_stream({48000, 2}, SampleFormat::kF32,
                                         [](OutputBuffer&, const OutputCallbackInfo&) { return CallbackStatus{}; },
                                         nullptr);
  ASSERT_TRUE(running && idle && running->play());
  host.unplug(id);
  // The one error comes from the running stream.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, DeviceErrorKind::kDeviceNotAvailable);
  EXPECT_FALSE(host.has_playing_stream(id));
  // The handle fetched earlier can still be called after the unplugging, but its calls fail with
  // the device gone.
  EXPECT_EQ(device.default_output_config().error().kind, DeviceErrorKind::kDeviceNotAvailable);
  EXPECT_EQ(device.build_output_stream({48000, 2}, SampleFormat::kF32, nullptr, nullptr).error().kind,
            DeviceErrorKind::kDeviceNotAvailable);
  // Starting a stream built earlier gives an error kind of its own, apart from the one for calls
  // on the device.
  EXPECT_EQ(idle->play().error().kind, DeviceErrorKind::kStreamDeviceNotAvailable);
  // The enumeration itself still succeeds; its list is just empty.
  EXPECT_TRUE(host.devices()->empty());
}

}  // namespace
}  // namespace kivo::platform::virtual_audio_host_test
