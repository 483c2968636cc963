#include "preprocess/speex_stages.h"

#include <algorithm>
#include <cmath>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

namespace kivo::audio::preprocess {

namespace {

constexpr float kInt16Scale = 32768.0f;
constexpr spx_int32_t kNoiseSuppressDb = -25;
// What the deepest cut leaves of a frame that is noise.
const float kNoiseGain = static_cast<float>(std::pow(10.0, kNoiseSuppressDb / 20.0));
// A run of exact zeros this long (1 ms) is a hole in the capture or a source muted digitally:
// noise at -80 dBFS, a few steps of 16 bits, never stays at zero for so long.
constexpr std::size_t kHoleSamples = 48;

std::int16_t to_int16(float scaled) noexcept {
  return static_cast<std::int16_t>(std::lround(std::clamp(scaled, -32768.0f, 32767.0f)));
}

}  // namespace

void SpeexSpeechDenoiser::Deleter::operator()(SpeexPreprocessState_* state) const noexcept {
  speex_preprocess_state_destroy(state);
}

SpeexSpeechDenoiser::SpeexSpeechDenoiser() : state_(speex_preprocess_state_init(kFrameSamples, kSampleRate)) {
  spx_int32_t on = 1;
  spx_int32_t off = 0;
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_AGC, &off);
  // The deepest cut of noise, dB: the library's own -15 dB leaves a steady noise only 14 dB down,
  // and an effect that keeps the band the residue sits in (a telephone band) leaves less.
  spx_int32_t suppress_db = kNoiseSuppressDb;
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress_db);
  // Voice detection stays at its default, off (asking for it prints a library warning).
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_DEREVERB, &off);
}

float SpeexSpeechDenoiser::process_frame(std::span<const float> in, std::span<float> out) noexcept {
  std::size_t zeros = 0;
  std::size_t longest_zeros = 0;
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    frame_[i] = to_int16(in[i]);
    zeros = frame_[i] == 0 ? zeros + 1 : 0;
    longest_zeros = std::max(longest_zeros, zeros);
  }
  if (longest_zeros >= kHoleSamples) {
    // Digital silence is no sample of the room: run through the estimator, it would take the noise
    // floor down to nothing, and the noise after it would pass as speech for a second or more. The
    // frame keeps its zeros; what it holds beside them is treated as the frame before it was.
    const float gain = voice_probability_ >= 0.5f ? 1.0f : kNoiseGain;
    for (std::size_t i = 0; i < kFrameSamples; ++i) out[i] = static_cast<float>(frame_[i]) * gain;
    return voice_probability_;
  }
  speex_preprocess_run(state_.get(), frame_.data());
  for (std::size_t i = 0; i < kFrameSamples; ++i) out[i] = static_cast<float>(frame_[i]);
  spx_int32_t percent = 0;
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_GET_PROB, &percent);
  voice_probability_ = std::clamp(static_cast<float>(percent) / 100.0f, 0.0f, 1.0f);
  return voice_probability_;
}

void EchoCanceller::Deleter::operator()(SpeexEchoState_* state) const noexcept { speex_echo_state_destroy(state); }

EchoCanceller::EchoCanceller(std::size_t frame_samples)
    : frame_samples_(std::max<std::size_t>(frame_samples, 1)),
      state_(speex_echo_state_init(static_cast<int>(frame_samples_),
                                   static_cast<int>(frame_samples_ * kFilterFrames))),
      near_(frame_samples_),
      far_(frame_samples_),
      out_(frame_samples_) {}

void EchoCanceller::process_frame(std::span<const float> near, std::span<const float> far, std::span<float> out,
                                  std::uint32_t sample_rate) noexcept {
  if (sample_rate != sample_rate_ && sample_rate > 0) {
    spx_int32_t rate = static_cast<spx_int32_t>(sample_rate);
    speex_echo_ctl(state_.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    sample_rate_ = sample_rate;
  }
  for (std::size_t i = 0; i < frame_samples_; ++i) {
    near_[i] = to_int16(near[i] * kInt16Scale);
    far_[i] = to_int16(far[i] * kInt16Scale);
  }
  speex_echo_cancellation(state_.get(), near_.data(), far_.data(), out_.data());
  for (std::size_t i = 0; i < frame_samples_; ++i) out[i] = static_cast<float>(out_[i]) / kInt16Scale;
}

}  // namespace kivo::audio::preprocess

namespace kivo::audio {

std::unique_ptr<SpeechDenoiser> create_speech_denoiser() { return std::make_unique<preprocess::SpeexSpeechDenoiser>(); }

}  // namespace kivo::audio
