#pragma once
// Errors of the real-time audio engine, of its capture streams and of its playback streams.
//
//   AudioError e = AudioError::routed("input", capture_error_to_audio_error(capture_error));
//   e.text();   // "[AUDIO_ROUTE_ROLE=input] Failed to start audio stream: the device associated ..."
//
// The texts are part of the interface: the live voice session shows them and matches the route
// role inside them ("input", "primary_output"). Plain values; any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "kivo-base/audio_device.h"

namespace kivo::audio {

using base::audio::DeviceError;
using base::audio::SampleFormat;

inline constexpr std::string_view kRoleInput = "input";
inline constexpr std::string_view kRolePrimaryOutput = "primary_output";

// The error of the capture operations.
struct CaptureError {
  struct DeviceLookup { std::string text; };             // the lookup text itself
  struct NoInputDevice {};                               // "No input device available"
  struct DefaultConfig { DeviceError error; };           // "Failed to get default config: {}"
  struct BuildStream { DeviceError error; };             // "Failed to build stream: {}"
  struct PlayStream { DeviceError error; };              // "Failed to play stream: {}"
  struct UnsupportedSampleFormat { SampleFormat format; };  // "Unsupported input sample format: {}"

  std::variant<DeviceLookup, NoInputDevice, DefaultConfig, BuildStream, PlayStream, UnsupportedSampleFormat> value;

  std::string text() const;
};

// The error of the playback operations.
struct PlaybackError {
  struct Message { std::string text; };                  // the text itself
  struct NoOutputDevice {};                              // "No output device available"
  struct DefaultConfig { DeviceError error; };           // "Failed to get default config: {}"
  struct BuildStream { DeviceError error; };             // "Failed to build stream: {}"
  struct PlayStream { DeviceError error; };              // "Failed to play stream: {}"
  struct UnsupportedSampleFormat { SampleFormat format; };  // "Unsupported output sample format: {}"

  std::variant<Message, NoOutputDevice, DefaultConfig, BuildStream, PlayStream, UnsupportedSampleFormat> value;

  std::string text() const;
};

// The engine's error; variants in their fixed order, each with its text.
class AudioError {
 public:
  struct NoInputDevice {};                    // "No input device available"
  struct NoOutputDevice {};                   // "No output device available"
  struct DeviceNotFound { std::string text; };  // "Device not found: {}"
  struct Device { std::string text; };          // "Device error: {}"
  struct DeviceConfig { std::string text; };    // "Device configuration error: {}"
  struct BuildStream { std::string text; };     // "Failed to build audio stream: {}"
  struct StartStream { std::string text; };     // "Failed to start audio stream: {}"
  struct Routed {                               // "[AUDIO_ROUTE_ROLE={}] {}" with role, source text
    std::string role;
    std::shared_ptr<const AudioError> source;
  };
  struct CaptureNotInitialized {};   // "Audio capture not initialized"
  struct PlaybackNotInitialized {};  // "Audio playback not initialized"
  struct NotInitialized {};          // "Audio system not initialized - call init() first"
  struct Resample {                  // "Resampling failed ({}Hz → {}Hz): {}"
    std::uint32_t from_rate;
    std::uint32_t to_rate;
    std::string message;
  };
  struct Conversion {  // "Conversion failed at {}: {}"
    std::string stage;
    std::string message;
  };
  struct BufferOverflow {  // "Buffer overflow: {} samples available, {} required"
    std::uint64_t available;
    std::uint64_t required;
  };
  struct BufferUnderflow {  // "Buffer underflow: need {} samples, only {} available"
    std::uint64_t needed;
    std::uint64_t available;
  };
  struct Crossfade { std::string text; };  // "SOLA crossfade failed: {}"
  struct Io { std::error_code error; };    // "File I/O error: {}" with the system's message
  struct Internal { std::string text; };   // "Internal audio error: {}"

  using Value = std::variant<NoInputDevice, NoOutputDevice, DeviceNotFound, Device, DeviceConfig, BuildStream,
                             StartStream, Routed, CaptureNotInitialized, PlaybackNotInitialized, NotInitialized,
                             Resample, Conversion, BufferOverflow, BufferUnderflow, Crossfade, Io, Internal>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  AudioError(V&& value) : value_(std::forward<V>(value)) {}

  // The source's text behind "[AUDIO_ROUTE_ROLE=<role>] ".
  static AudioError routed(std::string_view role, AudioError source);
  // Message -> Device, NoOutputDevice -> NoOutputDevice, DefaultConfig -> DeviceConfig,
  // BuildStream -> BuildStream, PlayStream -> StartStream, UnsupportedSampleFormat -> DeviceConfig
  // ("Unsupported output sample format: <name>").
  static AudioError from_playback_error(const PlaybackError& error);

  const Value& value() const noexcept { return value_; }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value_);
  }

  std::string text() const;

 private:
  Value value_;
};

// DeviceLookup -> Device, NoInputDevice -> NoInputDevice, DefaultConfig -> DeviceConfig,
// BuildStream -> BuildStream, PlayStream -> StartStream, UnsupportedSampleFormat -> DeviceConfig
// ("Unsupported input sample format: <name>").
AudioError capture_error_to_audio_error(const CaptureError& error);

}  // namespace kivo::audio
