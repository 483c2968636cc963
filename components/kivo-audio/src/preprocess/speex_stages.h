#pragma once
// The two speexdsp-backed stages of the input preprocessing chain.
//
// SpeexSpeechDenoiser stands where the chain names RNNoise: one speexdsp preprocessor (Valin's
// spectral noise suppressor with its speech-probability estimate) for 480-sample frames at
// 48 kHz, denoising only (no gain control, voice detection or dereverberation). Frames are floats
// in 16-bit scale (full scale 32768); the voice probability is speexdsp's speech probability of
// the frame, which it reports in whole percent, mapped to [0, 1]. A frame with a stretch of
// digital silence in it (a capture hole, a source muted at its end) does not reach the estimator:
// its zeros stay, the rest is cut as the frame before it was (noise by the deepest cut, a voice
// not at all), and it reports the probability of the frame before it.
//
// EchoCanceller is speexdsp's multidelay block frequency-domain adaptive filter (MDF, Soo & Pang)
// with blocks of the frame length, i.e. FFTs of two frames: each call cancels one near-end frame
// against the far-end frame handed over with it. The filter spans kFilterFrames frames (200 ms at
// 10 ms frames), because the program's own output reaches the microphone only after the playback
// queue and the devices' latency, tens of milliseconds after it became the reference. speexdsp
// adapts its own step size; it takes no step-size parameter.
//
// Both allocate only when built; processing a frame never allocates. One thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kivo-audio/preprocessing.h"

struct SpeexPreprocessState_;
struct SpeexEchoState_;

namespace kivo::audio::preprocess {

class SpeexSpeechDenoiser final : public SpeechDenoiser {
 public:
  static constexpr std::size_t kFrameSamples = 480;
  static constexpr int kSampleRate = 48000;

  SpeexSpeechDenoiser();

  float process_frame(std::span<const float> in, std::span<float> out) noexcept override;

 private:
  struct Deleter {
    void operator()(SpeexPreprocessState_* state) const noexcept;
  };
  std::unique_ptr<SpeexPreprocessState_, Deleter> state_;
  std::array<std::int16_t, kFrameSamples> frame_{};
  float voice_probability_ = 0.0f;  // of the last frame the estimator saw
};

class EchoCanceller {
 public:
  static constexpr std::size_t kFilterFrames = 20;

  // Frames of `frame_samples` samples (at least 1).
  explicit EchoCanceller(std::size_t frame_samples);

  std::size_t frame_samples() const noexcept { return frame_samples_; }

  // One frame of `near` (microphone) against `far` (reference), both full scale 1.0, into `out`
  // (which may be `near`); all three hold frame_samples() samples. `sample_rate` tunes the filter's rate-dependent
  // constants when it changes.
  void process_frame(std::span<const float> near, std::span<const float> far, std::span<float> out,
                     std::uint32_t sample_rate) noexcept;

 private:
  struct Deleter {
    void operator()(SpeexEchoState_* state) const noexcept;
  };
  std::size_t frame_samples_;
  std::unique_ptr<SpeexEchoState_, Deleter> state_;
  std::vector<std::int16_t> near_;
  std::vector<std::int16_t> far_;
  std::vector<std::int16_t> out_;
  std::uint32_t sample_rate_ = 0;
};

}  // namespace kivo::audio::preprocess
