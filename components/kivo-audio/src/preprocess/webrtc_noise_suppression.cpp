/*
 * Wraps WebRTC's audio processing as a noise-suppression module that rewrites mono frames in
 * place. The factory creates the processor, initializes its streams and enables suppression. Only
 * after all of that has succeeded does it hand ownership to the module class, so a module that
 * exists is ready for frames. Status codes from the library become text at the point of failure
 * and travel back in a base::Result.
 */
#include <memory>
#include <string>

#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "kivo-audio/preprocessing.h"

namespace kivo::audio {

namespace {

// WebRTC 0.3 reports failures as codes only; these are its own names for them.
std::string webrtc_error_text(int code) {
  using Apm = webrtc::AudioProcessing;
  switch (code) {
    case Apm::kUnspecifiedError: return "unspecified error (-1)";
    case Apm::kCreationFailedError: return "creation failed (-2)";
    case Apm::kUnsupportedComponentError: return "unsupported component (-3)";
    case Apm::kUnsupportedFunctionError: return "unsupported function (-4)";
    case Apm::kNullPointerError: return "null pointer (-5)";
    case Apm::kBadParameterError: return "bad parameter (-6)";
    case Apm::kBadSampleRateError: return "bad sample rate (-7)";
    case Apm::kBadDataLengthError: return "bad data length (-8)";
    case Apm::kBadNumberChannelsError: return "bad number of channels (-9)";
    case Apm::kFileError: return "file error (-10)";
    case Apm::kStreamParameterNotSetError: return "stream parameter not set (-11)";
    case Apm::kNotEnabledError: return "not enabled (-12)";
    case Apm::kBadStreamParameterWarning: return "bad stream parameter (-13)";
    // A code without a name here keeps its number, so -100 reads "error -100".
    default: return fmt::format("error {}", code);
  }
}

class WebRtcNoiseSuppression final : public NoiseSuppressionModule {
 public:
  explicit WebRtcNoiseSuppression(std::unique_ptr<webrtc::AudioProcessing> apm) : apm_(std::move(apm)) {}

  base::Result<void> process_frame(std::span<float> frame) override {
    float* channels[] = {frame.data()};
    // The same channel array is source and destination, so the result overwrites the frame. The
    // span's length is not passed on: the library reads 10 ms at the rate of stream_, 480 samples
    // at 48 kHz, and the frame must hold that many.
    const int code = apm_->ProcessStream(channels, stream_, stream_, channels);
    if (code != webrtc::AudioProcessing::kNoError) return base::fail(webrtc_error_text(code));
    return {};
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig stream_{static_cast<int>(InputPreprocessor::kFrameRate), 1};
};

}  // namespace

base::Result<std::unique_ptr<NoiseSuppressionModule>> create_webrtc_noise_suppression() {
  webrtc::Config config;
  // The config takes ownership of the raw pointer and deletes it.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (!apm) return base::fail(webrtc_error_text(webrtc::AudioProcessing::kCreationFailedError));
  // Every component starts disabled; only noise suppression is switched on. 0.3 processes up to
  // 48 kHz natively, so the 48 kHz frames are not band-limited further.
  const webrtc::ProcessingConfig streams = {{
      webrtc::StreamConfig(static_cast<int>(InputPreprocessor::kFrameRate), 1),
      webrtc::StreamConfig(static_cast<int>(InputPreprocessor::kFrameRate), 1),
      webrtc::StreamConfig(static_cast<int>(InputPreprocessor::kFrameRate), 1),
      webrtc::StreamConfig(static_cast<int>(InputPreprocessor::kFrameRate), 1),
  }};
  // The four streams are capture in, capture out, reverse in and reverse out. On this and the
  // later early returns the unique_ptr destroys the half-configured processor.
  if (const int code = apm->Initialize(streams); code != webrtc::AudioProcessing::kNoError) {
    return base::fail(webrtc_error_text(code));
  }
  if (const int code = apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
      code != webrtc::AudioProcessing::kNoError) {
    return base::fail(webrtc_error_text(code));
  }
  if (const int code = apm->noise_suppression()->Enable(true); code != webrtc::AudioProcessing::kNoError) {
    return base::fail(webrtc_error_text(code));
  }
  return std::make_unique<WebRtcNoiseSuppression>(std::move(apm));
}

}  // namespace kivo::audio
