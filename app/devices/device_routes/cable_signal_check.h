#pragma once
// Proving that a virtual cable passes sound: a short 1 kHz tone played into its render side while
// its capture side is recorded, and how loud the tone came back; with no usable render side, only
// whether anything arrives on the capture side.
//
//   CableSignalCheckReport report = run_cable_signal_check(state, render, capture);
//   std::string json = report.serialize();
//
// Device problems are outcomes, never failures. The check holds the state's audio command lock
// for its whole run and leaves the running voice alone. The tone and the recording buffer are made
// before the streams open; the stream callbacks neither allocate nor lock (the recording has one
// writer, the recorder callback, and is read only after its stream was dropped).
//
// The recording is timed on the streams' own clock, not from the moment they were started: a sound
// server may take a good part of a second to start a stream on an idle device, longer on a busy
// machine. A tone check records until the capture side has passed the instant at which the tone's
// last frame was heard, plus 100 ms; a listening check until it holds 2.5 s of audio.
//
// Blocks for about 1 s (tone) or 2.5 s (listen) once the streams run, at most 6 s on the state's
// clock: a blocking-pool thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/devices/device_catalogue/virtual_cable.h"
#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct AudioRouting;

struct CableSignalCheckReport {
  std::string outcome;  // tone_detected, tone_weak, no_signal, voice_detected, silent, capture_unavailable, check_failed
  std::string mode;     // "tone" or "listen"
  std::optional<double> tone_level_db{};
  std::optional<double> capture_peak_dbfs{};
  std::optional<std::uint32_t> capture_sample_rate{};

  std::string serialize() const;  // every key always present, in this order

  friend bool operator==(const CableSignalCheckReport&, const CableSignalCheckReport&) = default;
};

// 150 ms of silence, then 700 ms of 1 kHz at 0.05 of full scale with 10 ms linear fades; mono.
std::vector<float> build_cable_test_tone(std::uint32_t sample_rate);

// 20 log10(v), or -180 for v <= 1e-9.
double level_db(double value);

// The analyses of a recording at `sample_rate` Hz. Tone: 50 ms windows in which 1 kHz carries at
// least 30 % of the power; 4 strong (level >= 0.3 of the sent amplitude) make "tone_detected",
// more than 3 strong and weak (>= 0.05) together "tone_weak", else "no_signal". Listen: "silent"
// below -45 dBFS peak, else "voice_detected".
CableSignalCheckReport analyse_tone_recording(std::span<const float> samples, std::uint32_t sample_rate);
CableSignalCheckReport analyse_listen_recording(std::span<const float> samples, std::uint32_t sample_rate);

// An instant on the stream clock in nanoseconds; kNoStreamInstant until one is known.
inline constexpr std::int64_t kNoStreamInstant = std::numeric_limits<std::int64_t>::min();
std::int64_t stream_instant_ns(const base::audio::StreamInstant& instant);

// The recording buffer the recorder callback fills: fixed capacity, frames past it dropped.
// `captured_until_ns` is the stream-clock instant just after the newest frame captured, kept
// moving when the buffer is full.
struct CableRecording {
  explicit CableRecording(std::size_t capacity) : samples(capacity) {}
  std::vector<float> samples;
  std::atomic<std::size_t> length{0};
  std::atomic<std::int64_t> captured_until_ns{kNoStreamInstant};
};

// What the tone player reports: the stream-clock instant at which the tone's last frame is heard,
// once that frame has been handed to the device.
struct CableToneProgress {
  std::atomic<std::int64_t> heard_until_ns{kNoStreamInstant};
};

struct CableTone {
  base::audio::AudioStream stream;
  std::shared_ptr<CableToneProgress> progress;
};

// Opens (does not start) an output stream playing the test tone in the device's default format
// (f32, i32, i16, u16); "unsupported playback format <name>" for another.
std::expected<CableTone, std::string> open_cable_test_tone(const base::audio::AudioDevice& device);

struct CableRecorder {
  base::audio::AudioStream stream;
  std::shared_ptr<CableRecording> recording;
  std::uint32_t sample_rate = 0;
};

// Opens (does not start) an input stream recording up to `duration_ms` of mono audio (the mean of
// each frame's channels); "unsupported capture format <name>" for a format other than the four
// above.
std::expected<CableRecorder, std::string> open_cable_recorder(const base::audio::AudioDevice& device,
                                                             std::uint32_t duration_ms);

// Under the audio command lock: plays a test tone into `render` (when it opens) and records
// `capture` on `routing`'s host, waiting on `clock`.
CableSignalCheckReport run_cable_signal_check(AudioRouting& routing, const base::Clock& clock,
                                              const EndpointRef& render, const EndpointRef& capture);

}  // namespace kivo::app
