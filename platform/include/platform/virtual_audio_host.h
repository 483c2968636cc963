#pragma once
// An in-process audio host for tests: named devices of any rate, channel count and sample format,
// buffers and instants scripted by the test, injected failures and unplugging.
//
//   VirtualAudioHost host;
//   auto out = host.add_device({.name = "Cable", .direction = Direction::kRender,
//                               .sample_rate = 48000, .channels = 2, .format = SampleFormat::kI16});
//   ... engine builds and plays an output stream on it ...
//   std::span<const std::int16_t> heard = host.render<std::int16_t>(out, 1024, instant);
//
// The device thread of a virtual stream is the thread that calls `render` or `capture`: the test
// drives each callback synchronously, so runs are deterministic. Only a playing stream that has not
// been dropped and has not ended receives buffers; with several, the most recently built one does.
//
// Thread-safety: the host's own state is guarded by a mutex that is never held while a callback
// runs. Use one driving thread per stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/device_interface.h"
#include "platform/audio_endpoints.h"

namespace kivo::platform::audio {

struct VirtualDeviceSpec {
  std::string name;
  Direction direction = Direction::kRender;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  SampleFormat format = SampleFormat::kF32;
  bool name_readable = true;  // false: reading the name fails
  bool has_config = true;     // false: the device reports no supported configuration
  // true: every render is one fixed cycle of the device (a PipeWire graph's quantum), its frames
  // told to the callback (OutputCallbackInfo::cycle_frames).
  bool fixed_cycles = false;
};

class VirtualAudioHost final : public AudioHost {
 public:
  using DeviceId = std::size_t;

  VirtualAudioHost();
  ~VirtualAudioHost() override;

  DeviceId add_device(VirtualDeviceSpec setup);
  void set_default_input(std::optional<DeviceId> device);
  void set_default_output(std::optional<DeviceId> device);

  // What endpoints() reports: the set list, or (none set) the listed devices as the base host
  // describes them.
  void set_endpoints(std::optional<std::vector<EndpointProperties>> endpoints);

  // Failure injection.
  void fail_enumeration(std::optional<DeviceError> error);    // every devices() call fails while set
  void fail_next_config(DeviceId device, DeviceError error);  // the next default configuration read
  void fail_next_build(DeviceId device, DeviceError error);   // the next stream build
  void fail_next_play(DeviceId device, DeviceError error);    // the next play
  // The device is gone: configuration and build fail with kDeviceNotAvailable, play with
  // kStreamDeviceNotAvailable, and every live stream of it reports kDeviceNotAvailable (on the
  // calling thread) and receives no more buffers.
  void unplug(DeviceId device);
  // Reports an error on the live stream of the device, on the calling thread.
  void raise_stream_error(DeviceId device, DeviceError error);

  // Streams built on the device so far, and how many of them are live (built, not dropped).
  std::size_t streams_built(DeviceId device) const;
  std::size_t live_streams(DeviceId device) const;
  bool has_playing_stream(DeviceId device) const;
  // Blocks until the device has a playing stream, at most `limit` of real time; true when it has.
  // A test learns here that a thread of the code under test has started its stream.
  bool wait_for_playing_stream(DeviceId device, std::chrono::nanoseconds limit) const;

  // Runs the output callback of the device's playing stream for `frames` frames; the returned
  // bytes stay valid until the next render on the device. Empty when no stream plays. With
  // `min_frames`, a device that holds enough to wait: the callback may end the buffer after that
  // many frames, and the bytes are what it filled.
  std::span<const std::byte> render_bytes(DeviceId device, std::size_t frames, StreamInstant playback,
                                          std::size_t min_frames = kWholeBuffer);
  // The same with a buffer of `samples` samples labelled with `format` (which may differ from the
  // stream's, to exercise a host that hands out the wrong type).
  std::span<const std::byte> render_raw(DeviceId device, std::size_t samples, SampleFormat format,
                                        StreamInstant playback, std::size_t min_samples = kWholeBuffer);
  template <class T>
  std::span<const T> render(DeviceId device, std::size_t frames, StreamInstant playback,
                            std::size_t min_frames = kWholeBuffer) {
    auto bytes = render_bytes(device, frames, playback, min_frames);
    return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
  }
  static constexpr std::size_t kWholeBuffer = static_cast<std::size_t>(-1);

  // Runs the input callback of the device's playing stream with these samples (the stream's
  // format); false when no stream plays.
  bool capture_raw(DeviceId device, std::span<const std::byte> samples, SampleFormat format,
                   StreamInstant capture);
  template <class T>
  bool capture(DeviceId device, std::span<const T> samples, StreamInstant capture_instant) {
    return capture_raw(device, std::as_bytes(samples), kFormatOf<T>, capture_instant);
  }

  DeviceResult<std::vector<AudioDevice>> devices() override;
  std::optional<AudioDevice> default_input_device() override;
  std::optional<AudioDevice> default_output_device() override;
  DeviceResult<std::vector<EndpointProperties>> endpoints() override;

  struct State;  // shared with the devices and streams the host hands out

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kivo::platform::audio
