/*
 * Turns the audio error variants into readable text and maps capture and playback errors onto the
 * common `AudioError`. Each function visits its variant with a set of lambdas, one for each
 * alternative. The mapping passes on the inner device text without the prefix of the first error
 * type, because `AudioError::text` puts its own prefix in front later.
 */
#include "kivo-audio/audio_error.h"

#include <fmt/format.h>

namespace kivo::audio {

namespace {

// Joins several lambdas into one callable whose overloads `std::visit` chooses between by the type
// of the alternative held. The sets below have no generic fallback, so a new alternative without a
// matching lambda stops the build instead of going unnoticed.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the braced list of lambdas, whose types have no names to write out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Copies the name into a string of its own so that the lambdas below can append it to their
// prefix.
std::string format_name(SampleFormat format) { return std::string(base::audio::sample_format_name(format)); }

}  // namespace

// All lambdas must return the same type for `std::visit`, which is why the fixed messages are
// wrapped in `std::string` rather than returned as literals.
std::string CaptureError::text() const {
  return std::visit(
      Overloaded{
          [](const DeviceLookup& e) { return e.text; },
          [](const NoInputDevice&) { return std::string("No input device available"); },
          [](const DefaultConfig& e) { return "Failed to get default config: " + e.error.text(); },
          [](const BuildStream& e) { return "Failed to build stream: " + e.error.text(); },
          [](const PlayStream& e) { return "Failed to play stream: " + e.error.text(); },
          [](const UnsupportedSampleFormat& e) { return "Unsupported input sample format: " + format_name(e.format); },
      },
      value);
}

// A `Message` is passed through as it stands, without a prefix; the wrapped device errors get one
// that names the step that failed.
std::string PlaybackError::text() const {
  return std::visit(
      Overloaded{
          [](const Message& e) { return e.text; },
          [](const NoOutputDevice&) { return std::string("No output device available"); },
          [](const DefaultConfig& e) { return "Failed to get default config: " + e.error.text(); },
          [](const BuildStream& e) { return "Failed to build stream: " + e.error.text(); },
          [](const PlayStream& e) { return "Failed to play stream: " + e.error.text(); },
          [](const UnsupportedSampleFormat& e) { return "Unsupported output sample format: " + format_name(e.format); },
      },
      value);
}

// Holds the source through a shared pointer because an `AudioError` cannot contain another one by
// value. The source is const, so copies of the routed error can share it.
AudioError AudioError::routed(std::string_view role, AudioError source) {
  return AudioError(Routed{std::string(role), std::make_shared<const AudioError>(std::move(source))});
}

// A routed error calls this method again on its source, so nested roles come out with the
// outermost first. The role "monitor" around `NoOutputDevice` reads "[AUDIO_ROUTE_ROLE=monitor] No
// output device available".
std::string AudioError::text() const {
  return std::visit(
      Overloaded{
          [](const NoInputDevice&) { return std::string("No input device available"); },
          [](const NoOutputDevice&) { return std::string("No output device available"); },
          [](const DeviceNotFound& e) { return "Device not found: " + e.text; },
          [](const Device& e) { return "Device error: " + e.text; },
          [](const DeviceConfig& e) { return "Device configuration error: " + e.text; },
          [](const BuildStream& e) { return "Failed to build audio stream: " + e.text; },
          [](const StartStream& e) { return "Failed to start audio stream: " + e.text; },
          [](const Routed& e) { return fmt::format("[AUDIO_ROUTE_ROLE={}] {}", e.role, e.source->text()); },
          [](const CaptureNotInitialized&) { return std::string("Audio capture not initialized"); },
          [](const PlaybackNotInitialized&) { return std::string("Audio playback not initialized"); },
          [](const NotInitialized&) { return std::string("Audio system not initialized - call init() first"); },
          [](const Resample& e) {
            return fmt::format("Resampling failed ({}Hz \u2192 {}Hz): {}", e.from_rate, e.to_rate, e.message);
          },
          [](const Conversion& e) { return fmt::format("Conversion failed at {}: {}", e.stage, e.message); },
          [](const BufferOverflow& e) {
            return fmt::format("Buffer overflow: {} samples available, {} required", e.available, e.required);
          },
          [](const BufferUnderflow& e) {
            return fmt::format("Buffer underflow: need {} samples, only {} available", e.needed, e.available);
          },
          [](const Crossfade& e) { return "SOLA crossfade failed: " + e.text; },
          [](const Io& e) { return "File I/O error: " + e.error.message(); },
          [](const Internal& e) { return "Internal audio error: " + e.text; },
      },
      value_);
}

// A failed default config becomes `DeviceConfig` and a failed play becomes `StartStream`. An
// unsupported sample format also ends up as `DeviceConfig`, so from here on the format survives
// only in the text, which then reads "Device configuration error: Unsupported input sample format:
// " and the name.
AudioError capture_error_to_audio_error(const CaptureError& error) {
  using E = CaptureError;
  return std::visit(
      Overloaded{
          [](const E::DeviceLookup& e) { return AudioError(AudioError::Device{e.text}); },
          [](const E::NoInputDevice&) { return AudioError(AudioError::NoInputDevice{}); },
          [](const E::DefaultConfig& e) { return AudioError(AudioError::DeviceConfig{e.error.text()}); },
          [](const E::BuildStream& e) { return AudioError(AudioError::BuildStream{e.error.text()}); },
          [](const E::PlayStream& e) { return AudioError(AudioError::StartStream{e.error.text()}); },
          [](const E::UnsupportedSampleFormat& e) {
            return AudioError(AudioError::DeviceConfig{"Unsupported input sample format: " + format_name(e.format)});
          },
      },
      error.value);
}

// Follows the same mapping as the capture side, except that the free-form `Message` becomes a
// `Device` error. Keep the two in step when an alternative is added to both error types.
AudioError AudioError::from_playback_error(const PlaybackError& error) {
  using E = PlaybackError;
  return std::visit(
      Overloaded{
          [](const E::Message& e) { return AudioError(AudioError::Device{e.text}); },
          [](const E::NoOutputDevice&) { return AudioError(AudioError::NoOutputDevice{}); },
          [](const E::DefaultConfig& e) { return AudioError(AudioError::DeviceConfig{e.error.text()}); },
          [](const E::BuildStream& e) { return AudioError(AudioError::BuildStream{e.error.text()}); },
          [](const E::PlayStream& e) { return AudioError(AudioError::StartStream{e.error.text()}); },
          [](const E::UnsupportedSampleFormat& e) {
            return AudioError(AudioError::DeviceConfig{"Unsupported output sample format: " + format_name(e.format)});
          },
      },
      error.value);
}

}  // namespace kivo::audio
