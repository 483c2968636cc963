#pragma once
// The audio device layer: endpoints, their default configurations and running streams.
//
//   std::unique_ptr<AudioHost> host = make_pulse_audio_host();
//   auto devices = host->devices();                        // every endpoint, capture and render
//   auto config = (*devices)[0].default_output_config();   // rate, channels, one of ten formats
//   auto stream = (*devices)[0].build_output_stream(config->stream_config(), config->sample_format,
//       [state](OutputBuffer& buffer, const OutputCallbackInfo& info) { ...; return CallbackStatus{}; },
//       [](const DeviceError&) { ... });
//   stream->play();                                       // the stream stops when it is dropped
//
// The platform implements it, the audio engine uses it: two hosts, PulseAudio
// (platform/pulse_audio_host.h; also served by PipeWire desktops) and the in-process virtual host
// for tests (platform/virtual_audio_host.h).
//
// Streams. Every built stream runs its data callback on a thread of its own, one buffer at a time,
// never concurrently with itself; the callback receives an interleaved buffer typed by the stream's
// sample format and the instant of the buffer's first frame on the stream clock (CLOCK_MONOTONIC,
// the same clock for every stream of every host). The error callback runs on the same thread when
// the running stream fails. Neither callback runs before `play`, nor after the stream is dropped:
// dropping an `AudioStream` stops the device and joins its callback thread, and destroys both
// callbacks on the dropping thread.
//
// Errors are `DeviceError` values whose texts are fixed (see `DeviceError::text`).
//
// Thread-safety: `AudioHost` and `AudioDevice` may be used from any thread, never from a device
// callback. An `AudioStream` belongs to one owner thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kivo::base::audio {

// The ten sample formats, in this order; names as `sample_format_name` gives them.
enum class SampleFormat : std::uint8_t { kI8, kI16, kI32, kI64, kU8, kU16, kU32, kU64, kF32, kF64 };

inline constexpr std::size_t kSampleFormatCount = 10;

// "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64".
std::string_view sample_format_name(SampleFormat format);
std::size_t sample_format_bytes(SampleFormat format);

// The element type of each format, and the format of each element type.
template <SampleFormat F> struct SampleType;
template <> struct SampleType<SampleFormat::kI8> { using type = std::int8_t; };
template <> struct SampleType<SampleFormat::kI16> { using type = std::int16_t; };
template <> struct SampleType<SampleFormat::kI32> { using type = std::int32_t; };
template <> struct SampleType<SampleFormat::kI64> { using type = std::int64_t; };
template <> struct SampleType<SampleFormat::kU8> { using type = std::uint8_t; };
template <> struct SampleType<SampleFormat::kU16> { using type = std::uint16_t; };
template <> struct SampleType<SampleFormat::kU32> { using type = std::uint32_t; };
template <> struct SampleType<SampleFormat::kU64> { using type = std::uint64_t; };
template <> struct SampleType<SampleFormat::kF32> { using type = float; };
template <> struct SampleType<SampleFormat::kF64> { using type = double; };

template <class T> inline constexpr SampleFormat kFormatOf = SampleFormat::kF32;
template <> inline constexpr SampleFormat kFormatOf<std::int8_t> = SampleFormat::kI8;
template <> inline constexpr SampleFormat kFormatOf<std::int16_t> = SampleFormat::kI16;
template <> inline constexpr SampleFormat kFormatOf<std::int32_t> = SampleFormat::kI32;
template <> inline constexpr SampleFormat kFormatOf<std::int64_t> = SampleFormat::kI64;
template <> inline constexpr SampleFormat kFormatOf<std::uint8_t> = SampleFormat::kU8;
template <> inline constexpr SampleFormat kFormatOf<std::uint16_t> = SampleFormat::kU16;
template <> inline constexpr SampleFormat kFormatOf<std::uint32_t> = SampleFormat::kU32;
template <> inline constexpr SampleFormat kFormatOf<std::uint64_t> = SampleFormat::kU64;
template <> inline constexpr SampleFormat kFormatOf<double> = SampleFormat::kF64;

enum class Direction : std::uint8_t { kCapture, kRender };

// One sink or source as the sound server describes it (platform/audio_endpoints.h says how each
// property is read).
struct EndpointProperties {
  std::string id;             // the sink or source name
  std::string friendly_name;  // the description
  Direction direction = Direction::kRender;
  bool is_active = true;
  std::optional<std::string> manufacturer{};
  std::optional<std::string> driver_provider{};
  std::optional<std::string> service{};
  std::optional<std::string> adapter_instance_path{};

  friend bool operator==(const EndpointProperties&, const EndpointProperties&) = default;
};

// An instant on the stream clock (CLOCK_MONOTONIC): whole seconds and nanoseconds below 10^9.
struct StreamInstant {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  static StreamInstant now();
  friend auto operator<=>(const StreamInstant&, const StreamInstant&) = default;
};

// What a stream is built with. The buffer size is always the host's default period (about 10 ms).
struct StreamConfig {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;     // at least 1
  // Streams that ask share one server connection and its loop thread with each other (a
  // soundboard's many short plays); a stream that does not keeps a connection and loop thread of
  // its own (the live voice). Hosts without connections ignore it.
  bool share_connection = false;
  // A playback stream raises it by one for every underflow notice its sound server sends while
  // the stream plays: the server found the stream's buffer empty and played silence, whatever the
  // data callback had produced (a loop thread that answered too late counts here, never in the
  // callback's own counters). Raised on the host's loop thread, never the data callback's. Left
  // null, on a capture stream or on a host without a sound server, nothing counts.
  std::shared_ptr<std::atomic<std::uint64_t>> server_underflows{};

  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// A device's default configuration for its direction.
struct SupportedStreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::kF32;

  StreamConfig stream_config() const { return {sample_rate, channels}; }

  friend bool operator==(const SupportedStreamConfig&, const SupportedStreamConfig&) = default;
};

enum class DeviceErrorKind : std::uint8_t {
  kDeviceNotAvailable,        // configuration or build: the device is gone
  kStreamDeviceNotAvailable,  // play: the device is gone
  kStreamTypeNotSupported,    // the device does not have the requested direction
  kStreamConfigNotSupported,  // build: rate, channels or format refused
  kInvalidArgument,           // build: an argument refused
  kStreamIdOverflow,          // build: the host ran out of stream identifiers
  kBackendSpecific,           // anything else, with the host's own description
};

struct DeviceError {
  DeviceErrorKind kind = DeviceErrorKind::kBackendSpecific;
  std::string description;  // only for kBackendSpecific

  // The fixed texts:
  //   kDeviceNotAvailable       "The requested device is no longer available. For example, it has been unplugged."
  //   kStreamDeviceNotAvailable "the device associated with the stream is no longer available"
  //   kStreamTypeNotSupported   "The requested stream type is not supported by the device."
  //   kStreamConfigNotSupported "The requested stream configuration is not supported by the device."
  //   kInvalidArgument          "The requested device does not support this capability (invalid argument)"
  //   kStreamIdOverflow         "Adding a new stream ID would cause an overflow"
  //   kBackendSpecific          "A backend-specific error has occurred: <description>"
  std::string text() const;

  friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

template <class T>
using DeviceResult = std::expected<T, DeviceError>;

// A typed view of one interleaved device buffer. `samples` counts samples, not frames; a buffer
// may end with a partial frame.
template <class Byte>
class BasicBuffer {
 public:
  BasicBuffer(Byte* data, std::size_t samples, SampleFormat format) noexcept
      : data_(data), samples_(samples), format_(format) {}

  SampleFormat format() const noexcept { return format_; }
  std::size_t size() const noexcept { return samples_; }

  // The samples as T, or null when T is not the buffer's format.
  template <class T>
  auto* as() const noexcept {
    using Elem = std::conditional_t<std::is_const_v<Byte>, const T, T>;
    return kFormatOf<T> == format_ ? reinterpret_cast<Elem*>(data_) : static_cast<Elem*>(nullptr);
  }

 private:
  Byte* data_;
  std::size_t samples_;
  SampleFormat format_;
};

using InputBuffer = BasicBuffer<const std::byte>;
using OutputBuffer = BasicBuffer<std::byte>;

struct InputCallbackInfo {
  StreamInstant capture;  // when the buffer's first frame was captured
};

struct OutputCallbackInfo {
  StreamInstant playback;  // when the buffer's first frame will be heard
  // The samples the callback must fill at least. A host whose device still holds enough to wait
  // for its next request lets the callback end the buffer early where its own sound ends
  // (CallbackStatus::filled_samples) instead of padding it with silence; by default the whole
  // buffer.
  std::size_t min_samples = static_cast<std::size_t>(-1);
  // A device that takes a fixed cycle at every request, however much its stream holds (a PipeWire
  // graph's quantum), gives the cycle's frames here; 0 where requests follow what the stream's
  // server buffer lacks (PulseAudio) or the host does not say.
  std::size_t cycle_frames = 0;
};

// What a data callback returns. A non-empty fault (text of static storage duration) ends the
// stream: the host reports it once through the error callback as a backend-specific error and
// calls the data callback no more. `filled_samples`: where a callback that may end early
// (OutputCallbackInfo::min_samples) ended the buffer; the host plays that much of it.
struct CallbackStatus {
  std::string_view fault;
  std::optional<std::size_t> filled_samples = std::nullopt;
};

using InputDataCallback = std::move_only_function<CallbackStatus(const InputBuffer&, const InputCallbackInfo&)>;
using OutputDataCallback = std::move_only_function<CallbackStatus(OutputBuffer&, const OutputCallbackInfo&)>;
using StreamErrorCallback = std::move_only_function<void(const DeviceError&)>;

// One running or built stream of a host.
class StreamBackend {
 public:
  virtual ~StreamBackend() = default;
  virtual DeviceResult<void> play() = 0;
};

// A built device stream. Dropping it stops the device and ends its callback thread.
class AudioStream {
 public:
  explicit AudioStream(std::unique_ptr<StreamBackend> backend) : backend_(std::move(backend)) {}

  // Starts the callbacks. Errors: kStreamDeviceNotAvailable, kBackendSpecific.
  DeviceResult<void> play() { return backend_->play(); }

 private:
  std::unique_ptr<StreamBackend> backend_;
};

// One endpoint as a host implements it.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // The display name (a PulseAudio description); an error when it cannot be read.
  virtual DeviceResult<std::string> name() const = 0;
  // The host's identifier (a PulseAudio sink or source name).
  virtual std::string id() const = 0;
  virtual Direction direction() const = 0;
  // True when the device reports at least one supported configuration of its direction.
  virtual bool has_supported_config() const = 0;
  // The default configuration of its direction, read afresh.
  virtual DeviceResult<SupportedStreamConfig> default_config() const = 0;
  virtual DeviceResult<AudioStream> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                       InputDataCallback data, StreamErrorCallback error) = 0;
  virtual DeviceResult<AudioStream> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                        OutputDataCallback data, StreamErrorCallback error) = 0;
};

// A reference to one endpoint; copies share it.
class AudioDevice {
 public:
  explicit AudioDevice(std::shared_ptr<DeviceBackend> backend) : backend_(std::move(backend)) {}

  DeviceResult<std::string> name() const { return backend_->name(); }
  std::string id() const { return backend_->id(); }
  Direction direction() const { return backend_->direction(); }
  bool is_capture() const { return direction() == Direction::kCapture; }
  bool has_supported_config() const { return backend_->has_supported_config(); }

  // kStreamTypeNotSupported when the device is not of that direction.
  DeviceResult<SupportedStreamConfig> default_input_config() const;
  DeviceResult<SupportedStreamConfig> default_output_config() const;

  // kStreamTypeNotSupported when the device is not of that direction.
  DeviceResult<AudioStream> build_input_stream(const StreamConfig& config, SampleFormat format,
                                               InputDataCallback data, StreamErrorCallback error) const;
  DeviceResult<AudioStream> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                OutputDataCallback data, StreamErrorCallback error) const;

  friend bool operator==(const AudioDevice& a, const AudioDevice& b) { return a.backend_ == b.backend_; }

 private:
  std::shared_ptr<DeviceBackend> backend_;
};

// Whether render devices of one name are on the server, as the server itself announces its
// devices arriving and leaving (never read from a stream's state: a stream the program replaced or
// ended itself says nothing here). Any thread, a device callback's included, without a lock.
class DevicePresence {
 public:
  virtual ~DevicePresence() = default;
  // True while the server lists a render device of the watched name.
  virtual bool present() const noexcept = 0;
  // How many render devices of that name have left the server since the watch began.
  virtual std::uint64_t departures() const noexcept = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Every endpoint, capture and render, in the host's order.
  virtual DeviceResult<std::vector<AudioDevice>> devices() = 0;
  // The system's default capture device; none when there is none (or the host is unreachable).
  virtual std::optional<AudioDevice> default_input_device() = 0;
  virtual std::optional<AudioDevice> default_output_device() = 0;
  // Every sink and source with its properties. A host without them
  // describes its listed devices: id and name, active, no further properties.
  virtual DeviceResult<std::vector<EndpointProperties>> endpoints();
  // How many times a connection of this host to its sound server has broken off under it (the
  // server ended, crashed or restarted): a count that only rises, shared by every host of the same
  // server and readable from any thread, a device callback's included, without a lock. Streams
  // opened before a rise are dead; the server may be back already or not yet. Null for a host
  // without a server to lose.
  virtual std::shared_ptr<const std::atomic<std::uint64_t>> server_losses();
  // Follows the render devices named `name` (AudioDevice::name) from now on, for as long as the
  // watch is kept; waits for the server's first answer. Null for a host that announces no device
  // changes, or when the server cannot be reached.
  virtual std::unique_ptr<DevicePresence> watch_render_device(const std::string& name);
};

}  // namespace kivo::base::audio
