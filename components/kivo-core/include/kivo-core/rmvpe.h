#pragma once
// RMVPE pitch tracker (PitchType RmvpeOnnx) over an ONNX graph with this contract:
//   input  "waveform"  f32 [1, L]  the samples followed by zeros up to a multiple of 160
//   input  "threshold" f32 [1]     the voicing threshold, 0.3
//   output "pitchf"    f32 any     one pitch in Hz per 160-sample frame, row-major; <= 0 unvoiced
// Frames of pitch 0 or below (and NaN) give pitch 0 and coarse 1; voiced frames are shifted and
// coarsened with rounding. An empty "pitchf" gives floor(n / 160) silent frames with a warning.
// Records go to rvc_core::pitch::rmvpe. Not synchronised: see pitch.h.

#include "kivo-core/pitch.h"
#include "kivo-core/session.h"

namespace kivo::core {

class RmvpeOnnx final : public PitchExtractor {
 public:
  explicit RmvpeOnnx(Session session);

  // InvalidAudio "Empty audio for RMVPE extraction" for no samples; Inference errors otherwise.
  RvcResult<PitchTrack> extract(std::span<const float> audio, std::int32_t pitch_semitones) override;
  // Inference "RMVPE profiling: {e}".
  RvcResult<std::string> end_profiling() override;

 private:
  Session session_;
};

}  // namespace kivo::core
