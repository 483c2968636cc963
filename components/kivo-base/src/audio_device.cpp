/*
 * Holds the parts of the audio layer that do not depend on a backend: sample format lookups, error
 * texts, and the checks in front of backend calls. A device request is first matched against the
 * device's direction, and only a fitting one reaches the backend, whose result is returned
 * unchanged. Failures travel as DeviceError values, which text() turns into a message.
 */
#include "kivo-base/audio_device.h"

#include <array>
#include <ctime>

namespace kivo::base::audio {

namespace {

// Both tables are indexed by the numeric value of SampleFormat, so their order must follow the
// enum: index 1 gives "i16" here and 2 bytes below. A missing entry would still compile, leaving
// an empty name or a size of 0.
constexpr std::array<std::string_view, kSampleFormatCount> kFormatNames{
    "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f32", "f64"};
constexpr std::array<std::size_t, kSampleFormatCount> kFormatBytes{1, 2, 4, 8, 1, 2, 4, 8, 4, 8};

DeviceError wrong_direction() { return DeviceError{DeviceErrorKind::kStreamTypeNotSupported, {}}; }

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
  // No range check: the value must be below kSampleFormatCount.
  return kFormatNames[static_cast<std::size_t>(format)];
}

std::size_t sample_format_bytes(SampleFormat format) {
  return kFormatBytes[static_cast<std::size_t>(format)];
}

StreamInstant StreamInstant::now() {
  timespec ts{};
  // The monotonic clock is not moved by changes to the wall-clock time, so instants are for
  // measuring intervals, not for dates. 12.5 seconds reads as {12, 500000000}.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

// Only the backend-specific text includes the description; the other kinds have fixed wording,
// which is why wrong_direction() can leave it empty.
std::string DeviceError::text() const {
  switch (kind) {
    case DeviceErrorKind::kDeviceNotAvailable:
      return "The requested device is no longer available. For example, it has been unplugged.";
    case DeviceErrorKind::kStreamDeviceNotAvailable:
      return "the device associated with the stream is no longer available";
    case DeviceErrorKind::kStreamTypeNotSupported:
      return "The requested stream type is not supported by the device.";
    case DeviceErrorKind::kStreamConfigNotSupported:
      return "The requested stream configuration is not supported by the device.";
    case DeviceErrorKind::kInvalidArgument:
      return "The requested device does not support this capability (invalid argument)";
    case DeviceErrorKind::kStreamIdOverflow:
      return "Adding a new stream ID would cause an overflow";
    case DeviceErrorKind::kBackendSpecific:
      break;
  }
  return "A backend-specific error has occurred: " + description;
}

DeviceResult<SupportedStreamConfig> AudioDevice::default_input_config() const {
  if (direction() != Direction::kCapture) return std::unexpected(wrong_direction());
  return backend_->default_config();
}

DeviceResult<SupportedStreamConfig> AudioDevice::default_output_config() const {
  if (direction() != Direction::kRender) return std::unexpected(wrong_direction());
  return backend_->default_config();
}

DeviceResult<AudioStream> AudioDevice::build_input_stream(const StreamConfig& config, SampleFormat format,
                                                          InputDataCallback data,
                                                          StreamErrorCallback error) const {
  if (direction() != Direction::kCapture) return std::unexpected(wrong_direction());
  return backend_->build_input_stream(config, format, std::move(data), std::move(error));
}

DeviceResult<AudioStream> AudioDevice::build_output_stream(const StreamConfig& config, SampleFormat format,
                                                           OutputDataCallback data,
                                                           StreamErrorCallback error) const {
  if (direction() != Direction::kRender) return std::unexpected(wrong_direction());
  return backend_->build_output_stream(config, format, std::move(data), std::move(error));
}

// A failed listing fails the whole call, but a device whose name cannot be read is merely skipped.
// Three devices with one unreadable name give two endpoints, in listing order, so positions need
// not match those in devices().
DeviceResult<std::vector<EndpointProperties>> AudioHost::endpoints() {
  auto listed = devices();
  if (!listed) return std::unexpected(listed.error());
  std::vector<EndpointProperties> out;
  for (const AudioDevice& device : *listed) {
    auto name = device.name();
    if (!name) continue;
    out.push_back({.id = device.id(), .friendly_name = std::move(*name), .direction = device.direction()});
  }
  return out;
}

// Null means there is no loss counter, so callers must test the pointer before reading it.
std::shared_ptr<const std::atomic<std::uint64_t>> AudioHost::server_losses() { return nullptr; }

// Ignores the device id and returns null: no watch is set up, and callers must allow for that.
std::unique_ptr<DevicePresence> AudioHost::watch_render_device(const std::string&) { return nullptr; }

}  // namespace kivo::base::audio
