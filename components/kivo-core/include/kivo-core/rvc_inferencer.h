#pragma once
// The voice model runner: one RVC voice model run per call.
//
//   auto properties = derive_rvc_model_properties(session, "v2");
//   RvcOnnxInferencer runner(std::move(session), *properties, FeatureScale::Normal);
//   auto audio = runner.infer_f32(std::move(features), std::move(pitch), std::move(pitchf), /*sid=*/0);
//   // audio is at runner.sample_rate() as it stands after the call
//
// A run brings features (frames x width, 100 frames per second), coarse pitch and pitch in Hz to
// one frame count T, keeping the most recent frames: for a model with pitch inputs T is the
// shortest of the three, otherwise the feature count (unused pitch is cut or zero-padded at the
// front and never bound). It builds the tensors by the rules of tensors.h (features f32, or f16
// for a half-precision graph; pitch in Hz always f32), binds them by the graph's exact names and
// decodes the audio output. Features that already have T frames and pitch of exactly T values
// become tensors without an element copy.
//
// Half-precision graphs: with FeatureScale::Normal every feature must be finite and within
// +-65504 (InvalidAudio "Direct FP16 cast requires finite representable feature values"); with
// LegacyScaled each feature is divided by 50000 and clamped to +-100 first. f32 graphs receive
// the features unchanged whatever the scale.
//
// `sample_rate` is the only state a run changes: an "sr" output or the number of samples per frame
// may correct it (tensors.h), and a correction stays even when a later step of that run fails.
// Not synchronised: callers serialise runs and read the accessors under the same lock. Records go
// to rvc_core::inferencer::rvc_onnx.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kivo-core/contentvec.h"
#include "kivo-core/error.h"
#include "kivo-core/rvc_model.h"
#include "kivo-core/session.h"

namespace kivo::core {

class RvcInferencer {
 public:
  virtual ~RvcInferencer() = default;
  // The arguments are handed over; 16-bit samples by `to_pcm16`.
  virtual RvcResult<std::vector<std::int16_t>> infer(FeatureMatrix features, std::vector<std::int64_t> pitch,
                                                     std::vector<float> pitchf, std::int64_t sid) = 0;
  virtual RvcResult<std::vector<float>> infer_f32(FeatureMatrix features, std::vector<std::int64_t> pitch,
                                                  std::vector<float> pitchf, std::int64_t sid) = 0;
  virtual std::uint32_t emb_channels() const = 0;
  virtual bool requires_f0() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual RvcResult<std::string> end_profiling() = 0;
};

class RvcOnnxInferencer final : public RvcInferencer {
 public:
  RvcOnnxInferencer(Session session, const RvcModelProperties& properties, FeatureScale feature_scale);

  RvcResult<std::vector<std::int16_t>> infer(FeatureMatrix features, std::vector<std::int64_t> pitch,
                                             std::vector<float> pitchf, std::int64_t sid) override;
  // Inference errors: "{role} tensor: {e}", "RVC run[ no-F0] (f32|f16): {e}", the decoding's texts;
  // InvalidAudio for features a direct f16 cast cannot hold.
  RvcResult<std::vector<float>> infer_f32(FeatureMatrix features, std::vector<std::int64_t> pitch,
                                          std::vector<float> pitchf, std::int64_t sid) override;
  std::uint32_t emb_channels() const override { return emb_channels_; }
  bool requires_f0() const override { return requires_f0_; }
  std::uint32_t sample_rate() const override { return sample_rate_; }
  bool is_half() const { return is_half_; }
  RvcModelVersion version() const { return version_; }
  // Inference "RVC profiling: {e}".
  RvcResult<std::string> end_profiling() override;

 private:
  Session session_;
  RvcInputNames names_;
  std::string audio_output_;
  std::uint32_t sample_rate_;
  std::uint32_t emb_channels_;
  bool is_half_;
  bool requires_f0_;
  FeatureScale feature_scale_;
  RvcModelVersion version_;
};

// Each sample clamped to [-1, 1], times 32767.5, clamped to the i16 range and truncated toward
// zero: 1.0 gives 32767, -1.0 gives -32767, NaN gives 0.
std::vector<std::int16_t> to_pcm16(std::span<const float> samples);

}  // namespace kivo::core
