#pragma once
// CREPE pitch tracker (PitchType CrepeOnnx) over an ONNX graph with this contract:
//   input  "frames"      f32 [N, 1024]  frame i = padded samples 160 i .. 160 i + 1023, raw
//   first output         f32 [N', K]    N' >= N, K >= 360: logits of the 360 pitch bins of 20 cents
// The input is padded with 512 zeros at each end (after growing a chunk shorter than 1024 samples
// to 1024 with zeros), giving N = floor(n / 160) + 1 frames, frame i centred on sample 160 i.
// Each frame's softmax gives a pitch (the probability-weighted mean of the bins' cents) and a
// confidence (the largest probability); three-frame medians smooth both, frames whose smoothed
// confidence is below 0.1 are silenced, then the shift applies and the coarse pitch truncates.
// Records go to rvc_core::pitch::crepe. Not synchronised: see pitch.h.

#include <vector>

#include "kivo-core/pitch.h"
#include "kivo-core/session.h"

namespace kivo::core {

struct CrepeFrames {
  std::vector<float> pitch_hz;    // raw, unsmoothed
  std::vector<float> confidence;  // 0..1
};

class CrepeOnnx final : public PitchExtractor {
 public:
  explicit CrepeOnnx(Session session);

  // Any length, also empty, is accepted; failures are Inference errors.
  RvcResult<PitchTrack> extract(std::span<const float> audio, std::int32_t pitch_semitones) override;
  // Inference "CREPE profiling: {e}".
  RvcResult<std::string> end_profiling() override;

  // The frame-level step of `extract`: raw pitch and confidence of every frame.
  RvcResult<CrepeFrames> crepe_infer(std::span<const float> audio);

 private:
  Session session_;
};

}  // namespace kivo::core
