#pragma once
// The input preprocessing chain: every captured microphone block is cleaned here before it reaches
// the conversion window or the effects path.
//
//   auto log = make_realtime_log(kPreprocessingLogTarget, 64);
//   InputPreprocessor pre(std::move(log.sender));
//   pre.sync_settings(shared.preprocessing_settings);     // before every block
//   PreprocessResult r = pre.process(block, 48000);       // block replaced in place
//   if (r.silent) mute(block);
//
// Stages, in order: sanitise (a non-finite sample zeroes the block and resets the chain), echo
// cancellation against the reference in 10 ms frames at the capture rate (the engine's blocks pass
// whole and undelayed; a block of another length leaves its incomplete last frame for the next
// block while the canceller is on), a one-pole high-pass, noise suppression by
// the selected backend in 10 ms frames at 48 kHz, then the level and the silent decision with a
// hangover of 7 blocks after a voiced one. The chain is not length-preserving: the suppressors hold
// back incomplete 480-sample frames (up to 479 samples at 48 kHz), so a block can come out shorter,
// longer or empty.
//
// Backends. "Rnnoise" is our speech denoiser over speexdsp's preprocessor: 480-sample frames at
// 48 kHz in 16-bit scale, with a voice probability in [0, 1]. "WebRtc" is WebRTC audio processing
// (noise suppression at level Moderate, nothing else) on 10 ms mono frames at 48 kHz; it reports no
// voice probability (0). A WebRTC module that cannot be created or fails while processing is
// replaced by the speech denoiser for that block and retried on the next; the WARN line is logged
// once per failure episode, which ends with the first block WebRTC processes or a backend change.
//
// Logging goes through the non-blocking `RealtimeLogSender` given at construction (target
// "rvc_audio::preprocessing"); nothing here calls spdlog.
//
// Threads: one thread at a time, under the preprocessor lock of the real-time shared record. Not
// for device callbacks: `process` allocates (the echo canceller for a new rate, converted copies,
// WebRTC module creation) and may grow its buffers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kivo-base/error.h"
#include "kivo-audio/realtime_log.h"

namespace kivo::audio {

enum class NoiseSuppressionBackend : std::uint8_t {
  Auto = 0,          // resolves to Rnnoise
  NvidiaMaxine = 1,  // not available in this engine; resolves to Rnnoise
  WebRtc = 2,
  Rnnoise = 3,
  Off = 4,
};

// "Auto", "NvidiaMaxine", "WebRtc", "Rnnoise", "Off": the texts printed in the log.
std::string_view debug_name(NoiseSuppressionBackend backend) noexcept;

// Exact, case-sensitive setting texts: "auto"; "nvidia", "maxine", "nvidia_maxine"; "webrtc",
// "webrtc_apm"; "rnnoise"; "off", "none". Anything else, the empty text included, is Rnnoise.
NoiseSuppressionBackend parse_noise_suppression_backend(std::string_view text) noexcept;

// Auto -> Rnnoise; NvidiaMaxine -> Rnnoise after the DEBUG line "NVIDIA Maxine requested but
// unavailable; falling back to RNNoise" (through `log` when given, else straight to the
// "rvc_audio::preprocessing" logger, which callers on the audio-passthrough thread must not use);
// every other backend unchanged.
NoiseSuppressionBackend resolve_noise_suppression_backend(NoiseSuppressionBackend backend,
                                                          RealtimeLogSender* log = nullptr) noexcept;

struct PreprocessResult {
  float rms = 0.0f;
  float voice_probability = 0.0f;
  bool silent = false;

  friend bool operator==(const PreprocessResult&, const PreprocessResult&) = default;
};

// The session's preprocessing settings mirrored for the audio-passthrough thread; written by the
// session with plain atomic stores, read without the preprocessor lock.
struct PreprocessingSettings {
  std::atomic<bool> noise_suppression{true};
  std::atomic<std::uint32_t> backend_code{static_cast<std::uint32_t>(NoiseSuppressionBackend::Rnnoise)};
  std::atomic<bool> high_pass{false};
  std::atomic<bool> echo_cancellation{false};
  std::atomic<std::uint32_t> silence_threshold_e4{3};  // ten-thousandths of full scale, at most 10000
};

// One 10 ms mono frame at 48 kHz, processed in place. Real-time callers only ever hand it frames of
// kWebRtcFrameSamples samples in [-1, 1].
class NoiseSuppressionModule {
 public:
  virtual ~NoiseSuppressionModule() = default;
  // The error's message is the library's error text.
  virtual base::Result<void> process_frame(std::span<float> frame) = 0;
};

// Creates the WebRTC module; the error's message is the library's error text.
using NoiseSuppressionModuleFactory = std::function<base::Result<std::unique_ptr<NoiseSuppressionModule>>()>;

// WebRTC audio processing with noise suppression at level Moderate and every other component off.
base::Result<std::unique_ptr<NoiseSuppressionModule>> create_webrtc_noise_suppression();

// The "Rnnoise" backend's denoiser: 480-sample frames at 48 kHz in 16-bit scale (full scale 32768).
class SpeechDenoiser {
 public:
  virtual ~SpeechDenoiser() = default;
  // `in` and `out` hold 480 samples; returns the frame's voice probability in [0, 1].
  virtual float process_frame(std::span<const float> in, std::span<float> out) noexcept = 0;
};

using SpeechDenoiserFactory = std::function<std::unique_ptr<SpeechDenoiser>()>;

// Our denoiser over speexdsp's preprocessor: denoising only, its speech probability as the voice
// probability.
std::unique_ptr<SpeechDenoiser> create_speech_denoiser();

// What builds the two suppressors: the speech denoiser at construction and at every reset, the
// WebRTC module on the first WebRTC block after a start, a reset or a failure.
struct NoiseSuppressionBackends {
  NoiseSuppressionModuleFactory webrtc = create_webrtc_noise_suppression;
  SpeechDenoiserFactory speech = create_speech_denoiser;
};

// Linear interpolation from rate `from_rate` to `to_rate`: round(n x to/from) samples (half away
// from zero); output i reads input position i x from/to between its two neighbours (in double
// precision), the last input sample at the end and 0 beyond. A copy when the rates are equal,
// either is 0 or the input is empty. Each call stands alone; nothing carries between blocks.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);
void resample_linear_append(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate,
                            std::vector<float>& out);

class InputPreprocessor {
 public:
  static constexpr std::size_t kFrameSamples = 480;          // one suppressor frame, 10 ms at 48 kHz
  static constexpr std::uint32_t kFrameRate = 48000;         // Hz
  static constexpr std::size_t kBacklogReserve = 1920;       // four frames
  static constexpr float kAecStepSize = 0.5f;
  static constexpr float kHighPassCutoffHz = 80.0f;
  static constexpr std::size_t kFarEndMaxSamples = 48000;
  static constexpr std::uint32_t kHangoverBlocks = 7;
  static constexpr float kVoicedProbability = 0.3f;          // above this a block is voiced

  // Start configuration: noise suppression on with Rnnoise, echo cancellation and high-pass off,
  // silence threshold 0.0003.
  explicit InputPreprocessor(RealtimeLogSender log, NoiseSuppressionBackends backends = {});
  InputPreprocessor(InputPreprocessor&&) noexcept;
  InputPreprocessor& operator=(InputPreprocessor&&) noexcept;
  ~InputPreprocessor();

  // Brings the switches up to date from the mirrored settings; call right before every `process`.
  // Switching noise suppression off or changing the backend empties the speech denoiser's backlog.
  void sync_settings(const PreprocessingSettings& settings) noexcept;

  // Cleans `block` (mono, `sample_rate` Hz, the capture rate) in place; may change its length.
  PreprocessResult process(std::vector<float>& block, std::uint32_t sample_rate);

  // Every stateful stage back to its start state; switches, backend and threshold stay.
  void reset();

  // Appends output audio already at the capture rate and cleaned, keeping the newest 48000 samples.
  // The echo canceller pairs the newest reference sample with the newest captured one, so the
  // reference is fed in step with the captured blocks.
  void append_far_end(std::span<const float> samples);

  NoiseSuppressionBackend backend() const noexcept;
  // The backend that processed the last block (Off before any, after a reset and while disabled).
  NoiseSuppressionBackend active_backend() const noexcept;
  float voice_probability() const noexcept;
  // Samples at 48 kHz waiting for a complete speech-denoiser frame.
  std::size_t backlog_samples() const noexcept;
  std::size_t far_end_samples() const noexcept;
  bool has_webrtc() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::audio
