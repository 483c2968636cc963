/*
 * Turns mono samples into a pitch track by running an ONNX model through one owned session. The
 * samples are padded to whole hops, wrapped in a tensor together with a one-element threshold
 * tensor, and passed to the session. The "pitchf" output then becomes two parallel arrays of equal
 * length, the shifted pitch and its coarse value. Failures at any of these steps come back as an
 * RvcError whose text names the step.
 */
#include "kivo-core/rmvpe.h"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "log_target.h"

namespace kivo::core {

namespace {

constexpr float kVoicingThreshold = 0.3f;

}  // namespace

RmvpeOnnx::RmvpeOnnx(Session session) : session_(std::move(session)) {}

RvcResult<PitchTrack> RmvpeOnnx::extract(std::span<const float> audio, std::int32_t pitch_semitones) {
  const auto log = base::logger(kLogRmvpe);
  const std::size_t n = audio.size();
  log->debug("RMVPE extract: {} samples, pitch_shift={} semitones", n, pitch_semitones);
  if (n == 0) return std::unexpected(RvcError::invalid_audio("Empty audio for RMVPE extraction"));

  // Integer division rounds the length up to a whole number of hops. If the hop were 160, 161
  // samples would become 320, while 320 would stay 320.
  const std::size_t padded = (n + kPitchHopSamples - 1) / kPitchHopSamples * kPitchHopSamples;
  std::vector<float> waveform(padded, 0.0f);
  std::copy(audio.begin(), audio.end(), waveform.begin());
  log->debug("RMVPE input: {} samples (padded from {}), duration={:.3f}s at {}Hz", padded, n,
             static_cast<float>(padded) / static_cast<float>(kPitchSampleRate), kPitchSampleRate);

  const std::vector<std::int64_t> shape = {1, static_cast<std::int64_t>(padded)};
  log->debug("RMVPE input tensor shape: {}", shape_text(shape));
  // The samples are moved out here, so later code uses `n` and `padded` and no longer touches
  // `waveform`.
  auto waveform_tensor = Value::f32(std::move(waveform), shape);
  if (!waveform_tensor) {
    return std::unexpected(RvcError::inference("Waveform tensor creation: " + waveform_tensor.error().text));
  }
  auto threshold_tensor = Value::f32({kVoicingThreshold}, {1});
  if (!threshold_tensor) {
    return std::unexpected(RvcError::inference("Threshold tensor creation: " + threshold_tensor.error().text));
  }

  // The entries hold pointers into the two tensors, so both must stay alive until `run` has
  // returned.
  const std::array<NamedValue, 2> inputs = {NamedValue{"waveform", &*waveform_tensor},
                                            NamedValue{"threshold", &*threshold_tensor}};
  auto outputs = session_.run(inputs);
  if (!outputs) {
    return std::unexpected(
        RvcError::inference(fmt::format("RMVPE inference failed: {}. Input had {} samples.", outputs.error().text, n)));
  }
  const Value* output = outputs->find("pitchf");
  if (output == nullptr) return std::unexpected(RvcError::inference("RMVPE output 'pitchf' not found"));
  auto frames = output->read_f32();
  if (!frames) return std::unexpected(RvcError::inference("pitchf extraction failed: " + frames.error().text));
  const std::size_t m = frames->values.size();
  log->debug("RMVPE output: {} f0 frames", m);

  PitchTrack track;
  // No frames is not an error: the caller gets an unvoiced track. Its length rounds down, so input
  // shorter than one hop gives an empty track.
  if (m == 0) {
    log->warn("RMVPE returned empty f0 array for {} input samples", n);
    track.coarse.assign(n / kPitchHopSamples, 0);
    track.pitchf.assign(n / kPitchHopSamples, 0.0f);
    return track;
  }
  const float factor = pitch_shift_factor(pitch_semitones);
  track.coarse.resize(m);
  track.pitchf.resize(m);
  for (std::size_t i = 0; i < m; ++i) {
    const float p = frames->values[i];
    // Zero, negative and NaN pitches all fail the comparison and become 0, so the shift touches
    // voiced frames only. The coarse value is taken from the shifted pitch, not from the model's
    // raw one.
    track.pitchf[i] = p > 0.0f ? p * factor : 0.0f;
    track.coarse[i] = coarse_pitch(track.pitchf[i], CoarseRounding::Round);
  }
  return track;
}

RvcResult<std::string> RmvpeOnnx::end_profiling() {
  auto name = session_.end_profiling();
  if (!name) return std::unexpected(RvcError::inference("RMVPE profiling: " + name.error().text));
  return name;
}

}  // namespace kivo::core
