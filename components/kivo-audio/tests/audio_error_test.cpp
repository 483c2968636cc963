/*
 * Pins the exact text of AudioError, CaptureError and PlaybackError, and the text that capture and
 * playback errors have once converted to AudioError. Three tests walk a table of errors and
 * expected strings, and one nests two routed errors. The shared DeviceError constants supply
 * device-side causes, whose text must come through unchanged behind whichever prefix is put before
 * it.
 */
#include "kivo-audio/audio_error.h"

#include <gtest/gtest.h>

namespace kivo::audio::audio_error_test {
namespace {

using base::audio::DeviceErrorKind;

// This kind and the one below both report a missing device but carry different texts, so an
// expected string shows which of them came through.
const DeviceError kGone{DeviceErrorKind::kDeviceNotAvailable, {}};
const DeviceError kGoneOnPlay{DeviceErrorKind::kStreamDeviceNotAvailable, {}};
const DeviceError kBackend{DeviceErrorKind::kBackendSpecific, "Connection refused"};

// A new variant needs its own row here, as nothing derives the table from the type.
TEST(AudioError, EveryVariantHasItsText) {
  struct Case {
    AudioError error;
    std::string text;
  };
  // The two buffer errors take their counts in opposite order: BufferOverflow{10, 20} is available
  // then required, BufferUnderflow{480, 3} is needed then available. The Io row expects the
  // system's wording for the error code.
  const Case cases[] = {
      {AudioError::NoInputDevice{}, "No input device available"},
      {AudioError::NoOutputDevice{}, "No output device available"},
      {AudioError::DeviceNotFound{"Mic"}, "Device not found: Mic"},
      {AudioError::Device{"x"}, "Device error: x"},
      {AudioError::DeviceConfig{"x"}, "Device configuration error: x"},
      {AudioError::BuildStream{"x"}, "Failed to build audio stream: x"},
      {AudioError::StartStream{"x"}, "Failed to start audio stream: x"},
      {AudioError::routed("input", AudioError::NoInputDevice{}), "[AUDIO_ROUTE_ROLE=input] No input device available"},
      {AudioError::CaptureNotInitialized{}, "Audio capture not initialized"},
      {AudioError::PlaybackNotInitialized{}, "Audio playback not initialized"},
      {AudioError::NotInitialized{}, "Audio system not initialized - call init() first"},
      {AudioError::Resample{48000, 16000, "Resampler error: bad ratio"},
       "Resampling failed (48000Hz \u2192 16000Hz): Resampler error: bad ratio"},
      {AudioError::Conversion{"worker", "timeout"}, "Conversion failed at worker: timeout"},
      {AudioError::BufferOverflow{10, 20}, "Buffer overflow: 10 samples available, 20 required"},
      {AudioError::BufferUnderflow{480, 3}, "Buffer underflow: need 480 samples, only 3 available"},
      {AudioError::Crossfade{"x"}, "SOLA crossfade failed: x"},
      {AudioError::Io{std::make_error_code(std::errc::no_such_file_or_directory)},
       "File I/O error: No such file or directory"},
      {AudioError::Internal{"x"}, "Internal audio error: x"},
  };
  // EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// Wrapping an already routed error keeps both roles, the one added last in front; the innermost
// message stays at the end.
TEST(AudioError, RoutedNestsOuterRoleFirst) {
  AudioError inner = AudioError::routed(kRoleInput, AudioError::StartStream{kGoneOnPlay.text()});
  AudioError outer = AudioError::routed(kRolePrimaryOutput, inner);
  EXPECT_EQ(outer.text(),
            "[AUDIO_ROUTE_ROLE=primary_output] [AUDIO_ROUTE_ROLE=input] Failed to start audio stream: "
            "the device associated with the stream is no longer available");
  // The text alone would not show the type: the outer value must itself be Routed, not the
  // StartStream it wraps.
  EXPECT_TRUE(outer.is<AudioError::Routed>());
}

TEST(CaptureError, TextsAndEngineConversions) {
  // own_text is what the capture error says itself, engine_text what it says once it is an
  // AudioError.
  struct Case {
    CaptureError error;
    std::string own_text;
    std::string engine_text;
  };
  // Conversion swaps the prefix and keeps the cause: "Failed to play stream" becomes "Failed to
  // start audio stream" before the same device text. NoInputDevice reads the same on both sides,
  // while DeviceLookup and UnsupportedSampleFormat keep their whole text behind a new prefix.
  const Case cases[] = {
      {{CaptureError::DeviceLookup{"[AUDIO_DEVICE_NOT_FOUND] The selected device is not available."}},
       "[AUDIO_DEVICE_NOT_FOUND] The selected device is not available.",
       "Device error: [AUDIO_DEVICE_NOT_FOUND] The selected device is not available."},
      {{CaptureError::NoInputDevice{}}, "No input device available", "No input device available"},
      {{CaptureError::DefaultConfig{kGone}},
       "Failed to get default config: The requested device is no longer available. For example, it has been unplugged.",
       "Device configuration error: The requested device is no longer available. For example, it has been unplugged."},
      {{CaptureError::BuildStream{kBackend}},
       "Failed to build stream: A backend-specific error has occurred: Connection refused",
       "Failed to build audio stream: A backend-specific error has occurred: Connection refused"},
      {{CaptureError::PlayStream{kGoneOnPlay}},
       "Failed to play stream: the device associated with the stream is no longer available",
       "Failed to start audio stream: the device associated with the stream is no longer available"},
      {{CaptureError::UnsupportedSampleFormat{SampleFormat::kU64}}, "Unsupported input sample format: u64",
       "Device configuration error: Unsupported input sample format: u64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.own_text);
    EXPECT_EQ(capture_error_to_audio_error(c.error).text(), c.engine_text);
  }
  // A vanished microphone after the engine's wrapping.
  EXPECT_EQ(AudioError::routed(kRoleInput, capture_error_to_audio_error({CaptureError::PlayStream{kGoneOnPlay}})).text(),
            "[AUDIO_ROUTE_ROLE=input] Failed to start audio stream: the device associated with the stream is no "
            "longer available");
}

// Follows the capture test's pattern, but converts through AudioError::from_playback_error.
TEST(PlaybackError, TextsAndEngineConversions) {
  struct Case {
    PlaybackError error;
    std::string own_text;
    std::string engine_text;
  };
  // Message has no prefix of its own, so its bare text gains "Device error: " when converted. An
  // unsupported format is named in lower case, i8 for kI8, and the direction word is output here
  // where capture says input.
  const Case cases[] = {
      {{PlaybackError::Message{"MONITOR_START_TIMEOUT"}}, "MONITOR_START_TIMEOUT", "Device error: MONITOR_START_TIMEOUT"},
      {{PlaybackError::NoOutputDevice{}}, "No output device available", "No output device available"},
      {{PlaybackError::DefaultConfig{DeviceError{DeviceErrorKind::kStreamTypeNotSupported, {}}}},
       "Failed to get default config: The requested stream type is not supported by the device.",
       "Device configuration error: The requested stream type is not supported by the device."},
      {{PlaybackError::BuildStream{DeviceError{DeviceErrorKind::kStreamConfigNotSupported, {}}}},
       "Failed to build stream: The requested stream configuration is not supported by the device.",
       "Failed to build audio stream: The requested stream configuration is not supported by the device."},
      {{PlaybackError::PlayStream{kGoneOnPlay}},
       "Failed to play stream: the device associated with the stream is no longer available",
       "Failed to start audio stream: the device associated with the stream is no longer available"},
      {{PlaybackError::UnsupportedSampleFormat{SampleFormat::kI8}}, "Unsupported output sample format: i8",
       "Device configuration error: Unsupported output sample format: i8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.own_text);
    EXPECT_EQ(AudioError::from_playback_error(c.error).text(), c.engine_text);
  }
}

}  // namespace
}  // namespace kivo::audio::audio_error_test
