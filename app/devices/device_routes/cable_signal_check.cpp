/*
 * Decides whether a virtual cable passes sound, in one blocking call. run_cable_signal_check opens
 * the recorder and, where it can, the tone player, then polls atomics that the two stream
 * callbacks publish until enough is recorded or the wait runs out. Both streams are then dropped
 * and the samples go to the tone or the listening analysis, which fills the report. The player and
 * recorder callbacks are templates over the device's sample type, while the tone, the recording
 * and the analyses work in mono float.
 */
#include "app/devices/device_routes/cable_signal_check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/voice_setup/audio_routes/audio_routing.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-audio/device_selection.h"
#include "platform/device_interface.h"

namespace kivo::app {
namespace {

namespace pa = platform::audio;

// The generator and the analysis share this frequency. A 50 ms analysis window holds 50 whole
// cycles of it, which keeps the correlation exact; a frequency that is not a multiple of 20 Hz
// would leave a partial cycle in each window.
constexpr double kToneHz = 1000.0;
// Also the reference for the analysis: a tone that comes back at this amplitude has level 1.0.
constexpr float kToneAmplitude = 0.05f;
// A listening check has no tone to wait for, so it ends when a buffer of this length is full:
// 120000 samples at 48 kHz.
constexpr std::uint32_t kListenRecordMs = 2500;
// How long the capture side records past the instant the tone's last frame was heard.
constexpr std::int64_t kSettleNs = 100'000'000;
// The longest a check waits for its streams, from their start; also the tone check's buffer.
constexpr std::uint32_t kStreamWaitMs = 6000;
// Bounds how late the waiting thread notices that the recording is complete.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Corresponds to a peak of about 0.0056 of full scale.
constexpr double kListenFloorDbfs = -45.0;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// The stream-clock instant `frames` frames at `sample_rate` after `start`.
std::int64_t after_frames(const pa::StreamInstant& start, std::size_t frames, std::uint32_t sample_rate) {
  // Multiplying before dividing keeps the fraction of a second: 480 frames at 48000 Hz give
  // 10,000,000 ns. The lower bound of 1 keeps a zero rate from dividing by zero.
  return stream_instant_ns(start) + static_cast<std::int64_t>(frames) * kNsPerSecond / std::max<std::uint32_t>(sample_rate, 1);
}

// For checks that end before there are samples to analyse; the three measurements stay empty and
// are serialized as null.
CableSignalCheckReport bare(std::string outcome, std::string mode) {
  return {std::move(outcome), std::move(mode), std::nullopt, std::nullopt, std::nullopt};
}

// Scales a float, with full scale at 1.0, to the device's sample type and clamps the integer
// forms, so +1.0 becomes 32767 rather than overflowing. The tone's peak of 0.05 becomes 1638 in 16
// bits.
template <class T>
T to_device(float x) {
  if constexpr (std::is_same_v<T, float>) {
    return x;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    // Done in double because float cannot hold 2147483647: it would round up to 2147483648, which
    // does not fit the integer.
    const double v = static_cast<double>(x) * 2147483648.0;
    return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<std::int16_t>(std::clamp(static_cast<double>(x) * 32768.0, -32768.0, 32767.0));
  } else {
    const auto s = static_cast<std::int16_t>(std::clamp(static_cast<double>(x) * 32768.0, -32768.0, 32767.0));
    // Flipping the top bit turns signed into offset form: 0 becomes 32768 and -32768 becomes 0.
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(s) ^ 0x8000u);
  }
}

// The reverse of to_device, up to rounding; unsigned samples have their midpoint of 32768 taken
// off first.
template <class T>
float from_device(T v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return static_cast<float>(static_cast<double>(v) / 2147483648.0);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<float>(v) / 32768.0f;
  } else {
    return static_cast<float>(static_cast<int>(v) - 32768) / 32768.0f;
  }
}

// Guards the format switches below, whose default case is unsigned 16-bit. A format added here
// needs its own case in both of them, or its samples would be handled as that type.
bool playable(pa::SampleFormat format) {
  return format == pa::SampleFormat::kF32 || format == pa::SampleFormat::kI32 || format == pa::SampleFormat::kI16 ||
         format == pa::SampleFormat::kU16;
}

// The returned callback keeps its place in the tone in `index` between calls and shares ownership
// of the tone and the progress, so both live as long as it does. `channels` must be at least 1,
// since it is a divisor and the loop's step.
template <class T>
pa::OutputDataCallback tone_player(std::shared_ptr<const std::vector<float>> tone,
                                   std::shared_ptr<CableToneProgress> progress, std::uint16_t channels,
                                   std::uint32_t sample_rate) {
  return [tone = std::move(tone), progress = std::move(progress), channels, sample_rate, index = std::size_t{0}](
             pa::OutputBuffer& buffer, const pa::OutputCallbackInfo& info) mutable {
    T* out = buffer.as<T>();
    if (out == nullptr) return pa::CallbackStatus{};
    // Rounds up, because the loop below also writes a partial last frame: 7 samples of stereo
    // count as 4 frames.
    const std::size_t frames = (buffer.size() + channels - 1) / channels;
    // True for just the one buffer that holds the tone's last frame. At 48 kHz the tone has 40800
    // frames; with 480-frame buffers this happens at index 40320, and the instant stored is the
    // buffer's playback time plus 10 ms.
    if (index < tone->size() && index + frames >= tone->size()) {
      progress->heard_until_ns.store(after_frames(info.playback, tone->size() - index, sample_rate),
                                     std::memory_order_release);
    }
    for (std::size_t at = 0; at < buffer.size(); at += channels) {
      // After the tone the stream goes on with silence until it is dropped.
      const float x = index < tone->size() ? (*tone)[index] : 0.0f;
      const T sample = to_device<T>(x);
      const std::size_t end = std::min<std::size_t>(at + channels, buffer.size());
      for (std::size_t i = at; i < end; ++i) out[i] = sample;
      ++index;
    }
    return pa::CallbackStatus{};
  };
}

// Mixes each frame down to mono and appends it to the shared recording. As in tone_player,
// `channels` must be at least 1.
template <class T>
pa::InputDataCallback mono_recorder(std::shared_ptr<CableRecording> recording, std::uint16_t channels,
                                    std::uint32_t sample_rate) {
  return [recording = std::move(recording), channels, sample_rate](const pa::InputBuffer& buffer,
                                                                   const pa::InputCallbackInfo& info) {
    const T* in = buffer.as<T>();
    if (in == nullptr) return pa::CallbackStatus{};
    const std::size_t frames = (buffer.size() + channels - 1) / channels;
    // Stored before the samples are, so it says how far capture time has moved, not that the
    // samples up to then can be read.
    recording->captured_until_ns.store(after_frames(info.capture, frames, sample_rate), std::memory_order_release);
    // Relaxed is enough here, as this callback is the only one that changes the length.
    std::size_t length = recording->length.load(std::memory_order_relaxed);
    const std::size_t capacity = recording->samples.size();
    for (std::size_t at = 0; at < buffer.size(); at += channels) {
      const std::size_t end = std::min<std::size_t>(at + channels, buffer.size());
      float sum = 0.0f;
      for (std::size_t i = at; i < end; ++i) sum += from_device<T>(in[i]);
      // Divides by the samples really present, so a short last frame is not made quieter. A stereo
      // frame with 0.05 on one side only is recorded as 0.025.
      if (length < capacity) recording->samples[length++] = sum / static_cast<float>(end - at);
    }
    // The release makes the samples below `length` visible to a thread that loads it with acquire.
    recording->length.store(length, std::memory_order_release);
    return pa::CallbackStatus{};
  };
}

// Tries the id first and then the name, so an endpoint whose stored id no longer matches can still
// be found.
std::optional<pa::AudioDevice> find_endpoint(pa::AudioHost& host, const EndpointRef& ref, bool capture) {
  if (ref.id && !ref.id->empty()) {
    if (auto found = audio::find_audio_device(host, *ref.id, capture)) return *found;
  }
  if (auto found = audio::find_audio_device(host, ref.name, capture)) return *found;
  return std::nullopt;
}

}  // namespace

// The floor meets the curve, since 1e-9 is exactly -180 dB, and it keeps zero away from the
// logarithm. 0.05 gives about -26 dB.
double level_db(double value) { return value <= 1e-9 ? -180.0 : 20.0 * std::log10(value); }

std::int64_t stream_instant_ns(const pa::StreamInstant& instant) {
  return instant.secs * kNsPerSecond + static_cast<std::int64_t>(instant.nanos);
}

// At 48 kHz this is 7200 silent frames and 33600 of tone, 40800 in all.
std::vector<float> build_cable_test_tone(std::uint32_t sample_rate) {
  const std::size_t lead_in = static_cast<std::size_t>(sample_rate) * 150 / 1000;
  const std::size_t length = static_cast<std::size_t>(sample_rate) * 700 / 1000;
  const std::size_t fade_raw = sample_rate / 100;
  // Rates below 200 Hz would give a fade of 0 or 1 frames; 1 avoids the division by zero.
  const float fade = fade_raw < 2 ? 1.0f : static_cast<float>(fade_raw);
  std::vector<float> tone(lead_in + length, 0.0f);
  for (std::size_t i = 0; i < length; ++i) {
    const float phase = 2.0f * std::numbers::pi_v<float> * static_cast<float>(kToneHz) * static_cast<float>(i) /
                        static_cast<float>(sample_rate);
    // Distance to the nearer end of the tone, so one expression shapes both fades. At 48 kHz frame
    // 0 has gain 0, frame 240 half and frame 480 full.
    const float edge = static_cast<float>(std::min(i, length - 1 - i));
    tone[lead_in + i] = kToneAmplitude * std::sin(phase) * std::min(edge / fade, 1.0f);
  }
  return tone;
}

// Judges the peak alone, so any sound that is loud enough counts, speech or not: 0.005 (-46 dBFS)
// is silent, 0.006 (-44.4 dBFS) is not. An empty recording is silent at -180.
CableSignalCheckReport analyse_listen_recording(std::span<const float> samples, std::uint32_t sample_rate) {
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  const bool silent = peak <= 1e-9f || level_db(peak) < kListenFloorDbfs;
  return {silent ? "silent" : "voice_detected", "listen", std::nullopt, level_db(peak), sample_rate};
}

// Correlates each window with a cosine and a sine at the tone's frequency. Using both makes the
// amplitude independent of where in a cycle the window starts, so the delay through the cable does
// not matter.
CableSignalCheckReport analyse_tone_recording(std::span<const float> samples, std::uint32_t sample_rate) {
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  // 2400 samples at 48 kHz. The minimum of 1 keeps the loop advancing at rates below 20 Hz.
  const std::size_t window = std::max<std::size_t>(sample_rate / 20, 1);
  std::size_t strong = 0;
  std::size_t weak = 0;
  double loudest = 0.0;
  bool any = false;
  // Windows do not overlap, and a partial one at the end is left out.
  for (std::size_t start = 0; start + window <= samples.size(); start += window) {
    double energy = 0.0;
    double re = 0.0;
    double im = 0.0;
    for (std::size_t i = 0; i < window; ++i) {
      const double x = samples[start + i];
      energy += x * x;
      const double phase = 2.0 * std::numbers::pi * kToneHz * static_cast<double>(i) / sample_rate;
      re += x * std::cos(phase);
      im += x * std::sin(phase);
    }
    const double power = energy / static_cast<double>(window);
    // Skips digital silence, which would divide by zero below; written this way round it skips NaN
    // too.
    if (!(power > 0.0)) continue;
    const double amplitude = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(window);
    // A sine of amplitude A has power A*A/2, so a pure tone gives a ratio of 1. The tone at 0.05
    // has power 0.00125; with noise of power 0.005 on top the ratio is 0.2 and the window is
    // passed over.
    if (amplitude * amplitude * 0.5 / power < 0.3) continue;
    const double level = amplitude / kToneAmplitude;
    loudest = any ? std::max(loudest, level) : level;
    any = true;
    if (level >= 0.3) {
      ++strong;
    } else if (level >= 0.05) {
      ++weak;
    }
  }
  CableSignalCheckReport report{"no_signal", "tone", std::nullopt, level_db(peak), sample_rate};
  // The 700 ms tone spans about 14 windows, so a few lost to fades or dropouts do no harm. Three
  // strong windows and one weak make only "tone_weak".
  if (strong >= 4) {
    report.outcome = "tone_detected";
  } else if (strong + weak > 3) {
    report.outcome = "tone_weak";
  }
  // In dB relative to the amplitude sent, unlike the peak, which is relative to full scale: a tone
  // back at half strength reads about -6.
  if (report.outcome != "no_signal") report.tone_level_db = level_db(loudest);
  return report;
}

std::expected<CableTone, std::string> open_cable_test_tone(const pa::AudioDevice& device) {
  auto config = device.default_output_config();
  if (!config) return std::unexpected(config.error().text());
  if (!playable(config->sample_format)) {
    return std::unexpected(fmt::format("unsupported playback format {}", pa::sample_format_name(config->sample_format)));
  }
  // The callback divides by the channel count and steps by it, so zero must not get through.
  const std::uint16_t channels = std::max<std::uint16_t>(config->channels, 1);
  const std::uint32_t rate = config->sample_rate;
  auto tone = std::make_shared<const std::vector<float>>(build_cable_test_tone(rate));
  auto progress = std::make_shared<CableToneProgress>();
  pa::OutputDataCallback callback;
  switch (config->sample_format) {
    case pa::SampleFormat::kF32: callback = tone_player<float>(tone, progress, channels, rate); break;
    case pa::SampleFormat::kI32: callback = tone_player<std::int32_t>(tone, progress, channels, rate); break;
    case pa::SampleFormat::kI16: callback = tone_player<std::int16_t>(tone, progress, channels, rate); break;
    default: callback = tone_player<std::uint16_t>(tone, progress, channels, rate); break;
  }
  // Stream errors after opening are not passed on; a stream that stops delivering shows up as
  // missing progress, and the deadline ends the wait.
  auto stream = device.build_output_stream({rate, channels}, config->sample_format, std::move(callback),
                                           [](const pa::DeviceError&) {});
  if (!stream) return std::unexpected(stream.error().text());
  return CableTone{std::move(*stream), std::move(progress)};
}

std::expected<CableRecorder, std::string> open_cable_recorder(const pa::AudioDevice& device, std::uint32_t duration_ms) {
  auto config = device.default_input_config();
  if (!config) return std::unexpected(config.error().text());
  if (!playable(config->sample_format)) {
    return std::unexpected(fmt::format("unsupported capture format {}", pa::sample_format_name(config->sample_format)));
  }
  const std::uint16_t channels = std::max<std::uint16_t>(config->channels, 1);
  // Fixes the capacity before the stream exists, so the callback never has to grow it: 6000 ms at
  // 48 kHz make 288000 samples.
  auto recording = std::make_shared<CableRecording>(static_cast<std::size_t>(duration_ms) * config->sample_rate / 1000);
  const std::uint32_t rate = config->sample_rate;
  pa::InputDataCallback callback;
  switch (config->sample_format) {
    case pa::SampleFormat::kF32: callback = mono_recorder<float>(recording, channels, rate); break;
    case pa::SampleFormat::kI32: callback = mono_recorder<std::int32_t>(recording, channels, rate); break;
    case pa::SampleFormat::kI16: callback = mono_recorder<std::int16_t>(recording, channels, rate); break;
    default: callback = mono_recorder<std::uint16_t>(recording, channels, rate); break;
  }
  auto stream = device.build_input_stream({config->sample_rate, channels}, config->sample_format, std::move(callback),
                                          [](const pa::DeviceError&) {});
  if (!stream) return std::unexpected(stream.error().text());
  return CableRecorder{std::move(*stream), std::move(recording), config->sample_rate};
}

CableSignalCheckReport run_cable_signal_check(AudioRouting& routing, const base::Clock& clock,
                                              const EndpointRef& render, const EndpointRef& capture) {
  std::lock_guard command(routing.audio_command_lock);
  // An own reference, which keeps this host alive for the whole check even if the routing gets
  // another.
  const std::shared_ptr<pa::AudioHost> host = *hold(routing.audio_host);
  if (!host) return bare("capture_unavailable", "tone");
  auto capture_device = find_endpoint(*host, capture, true);
  if (!capture_device) return bare("capture_unavailable", "tone");
  std::optional<CableTone> tone;
  // A render side that is missing or does not open is no outcome of its own; it turns the check
  // into a listening one.
  if (auto render_device = find_endpoint(*host, render, false)) {
    if (auto opened = open_cable_test_tone(*render_device)) tone.emplace(std::move(*opened));
  }
  const std::string mode = tone ? "tone" : "listen";
  // The tone check's buffer covers the whole wait, so a slow start does not fill it before the
  // tone arrives.
  auto recorder = open_cable_recorder(*capture_device, tone ? kStreamWaitMs : kListenRecordMs);
  if (!recorder) return bare("capture_unavailable", mode);
  // The recorder starts before the player, so that the start of the tone is not missed.
  if (!recorder->stream.play()) return bare("capture_unavailable", mode);
  if (tone && !tone->stream.play()) return bare("check_failed", "tone");
  const std::shared_ptr<CableRecording> recording = recorder->recording;
  const std::shared_ptr<const CableToneProgress> progress = tone ? tone->progress : nullptr;
  // The callbacks take no lock, so this thread looks at their progress now and then.
  const auto recorded = [&] {
    // The usual end of a listening check, and an upper limit for a tone check.
    if (recording->length.load(std::memory_order_acquire) >= recording->samples.size()) return true;
    if (!progress) return false;
    const std::int64_t heard_until = progress->heard_until_ns.load(std::memory_order_acquire);
    const std::int64_t captured_until = recording->captured_until_ns.load(std::memory_order_acquire);
    // Both instants must be known first: the unknown value is the smallest integer, so an unset
    // `heard_until` would make the comparison true at once. With the tone heard until 5.0 s,
    // recording ends once capture reaches 5.1 s.
    return heard_until != kNoStreamInstant && captured_until != kNoStreamInstant &&
           captured_until >= heard_until + kSettleNs;
  };
  const auto give_up = clock.now_monotonic() + std::chrono::milliseconds(kStreamWaitMs);
  while (!recorded() && clock.now_monotonic() < give_up) {
    // Sleeping no further than `give_up` keeps the last nap from overrunning the deadline.
    base::sleep_until(clock, std::min(give_up, clock.now_monotonic() + kPollInterval));
  }
  tone.reset();
  const std::uint32_t rate = recorder->sample_rate;
  {
    // Stops the stream and joins its callback thread before the samples are read.
    const pa::AudioStream dropped = std::move(recorder->stream);
  }
  const std::size_t length = recording->length.load(std::memory_order_acquire);
  // No samples at all means the capture side never delivered, which is not the same as recording
  // silence.
  if (length == 0) return bare("capture_unavailable", mode);
  const std::span<const float> samples(recording->samples.data(), length);
  // A wait that ran out is not an error by itself; whatever was recorded by then is analysed.
  return mode == "tone" ? analyse_tone_recording(samples, rate) : analyse_listen_recording(samples, rate);
}

std::string CableSignalCheckReport::serialize() const {
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("outcome");
  out.string(outcome);
  out.key("mode");
  out.string(mode);
  out.key("toneLevelDb");
  if (tone_level_db) {
    out.f64(*tone_level_db);
  } else {
    out.null();
  }
  out.key("capturePeakDbfs");
  if (capture_peak_dbfs) {
    out.f64(*capture_peak_dbfs);
  } else {
    out.null();
  }
  out.key("captureSampleRate");
  if (capture_sample_rate) {
    out.unsigned_integer(*capture_sample_rate);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

}  // namespace kivo::app
