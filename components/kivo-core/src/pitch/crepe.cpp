#include "kivo-core/crepe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "log_target.h"
#include "pitch/crepe_decode.h"

namespace kivo::core {

namespace {

constexpr std::size_t kFrameSamples = 1024;
constexpr std::size_t kEdgePadding = kFrameSamples / 2;
// Bin 0 in cents above 10 Hz; each bin is 20 cents wide.
constexpr float kFirstBinCents = 1997.3794f;
constexpr float kCentsPerBin = 20.0f;
constexpr float kReferenceHz = 10.0f;
constexpr float kConfidenceThreshold = 0.1f;

}  // namespace

CrepeEstimate decode_crepe_frame(std::span<const float, kCrepeBins> logits) {
  float largest = -std::numeric_limits<float>::infinity();
  for (float x : logits) {
    if (!std::isnan(x) && x > largest) largest = x;
  }
  std::array<float, kCrepeBins> e{};
  float sum = 0.0f;
  for (std::size_t k = 0; k < kCrepeBins; ++k) {
    e[k] = std::exp(logits[k] - largest);
    sum += e[k];
  }
  float cents = 0.0f;
  float confidence = 0.0f;
  for (std::size_t k = 0; k < kCrepeBins; ++k) {
    const float p = e[k] / sum;
    cents += p * (kFirstBinCents + kCentsPerBin * static_cast<float>(k));
    if (!std::isnan(p) && p > confidence) confidence = p;
  }
  return {.pitch_hz = std::exp2(cents / 1200.0f) * kReferenceHz, .confidence = confidence};
}

CrepeOnnx::CrepeOnnx(Session session) : session_(std::move(session)) {}

RvcResult<CrepeFrames> CrepeOnnx::crepe_infer(std::span<const float> audio) {
  const std::size_t n = std::max(audio.size(), kFrameSamples);
  const std::size_t frame_count = n / kPitchHopSamples + 1;
  base::logger(kLogCrepe)->debug("CREPE: {} audio samples -> {} frames", n, frame_count);

  // Frame i is padded[160 i .. 160 i + 1024) of padded = 512 zeros, the input (grown to at least
  // 1024 samples with zeros) and 512 zeros; copied once, straight into the tensor's buffer.
  std::vector<float> frames(frame_count * kFrameSamples, 0.0f);
  for (std::size_t i = 0; i < frame_count; ++i) {
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(i * kPitchHopSamples) - static_cast<std::ptrdiff_t>(kEdgePadding);
    const std::ptrdiff_t first = std::max<std::ptrdiff_t>(start, 0);
    const std::ptrdiff_t last = std::min<std::ptrdiff_t>(start + static_cast<std::ptrdiff_t>(kFrameSamples),
                                                         static_cast<std::ptrdiff_t>(audio.size()));
    for (std::ptrdiff_t s = first; s < last; ++s) frames[i * kFrameSamples + static_cast<std::size_t>(s - start)] = audio[static_cast<std::size_t>(s)];
  }

  auto tensor = Value::f32(std::move(frames), {static_cast<std::int64_t>(frame_count), static_cast<std::int64_t>(kFrameSamples)});
  if (!tensor) return std::unexpected(RvcError::inference("Input tensor: " + tensor.error().text));
  const std::array<NamedValue, 1> inputs = {NamedValue{"frames", &*tensor}};
  auto outputs = session_.run(inputs);
  if (!outputs) return std::unexpected(RvcError::inference("CREPE run: " + outputs.error().text));
  if (outputs->size() == 0) return std::unexpected(RvcError::inference("logits extract: the model has no output"));
  auto logits = outputs->value(0).read_f32();
  if (!logits) return std::unexpected(RvcError::inference("logits extract: " + logits.error().text));
  const auto& shape = logits->shape;
  if (shape.size() != 2 || shape[0] < static_cast<std::int64_t>(frame_count) ||
      shape[1] < static_cast<std::int64_t>(kCrepeBins)) {
    return std::unexpected(RvcError::inference(fmt::format(
        "logits extract: expected at least {} rows of {} bins, got shape {}", frame_count, kCrepeBins, shape_text(shape))));
  }

  const auto row_length = static_cast<std::size_t>(shape[1]);
  CrepeFrames result;
  result.pitch_hz.resize(frame_count);
  result.confidence.resize(frame_count);
  for (std::size_t i = 0; i < frame_count; ++i) {
    const auto estimate = decode_crepe_frame(logits->values.subspan(i * row_length).first<kCrepeBins>());
    result.pitch_hz[i] = estimate.pitch_hz;
    result.confidence[i] = estimate.confidence;
  }
  return result;
}

RvcResult<PitchTrack> CrepeOnnx::extract(std::span<const float> audio, std::int32_t pitch_semitones) {
  auto frames = crepe_infer(audio);
  if (!frames) return std::unexpected(frames.error());
  const std::vector<float> pitch = median_voiced(frames->pitch_hz);
  const std::vector<float> confidence = median3(frames->confidence);
  const float factor = pitch_shift_factor(pitch_semitones);
  PitchTrack track;
  track.pitchf.resize(pitch.size());
  track.coarse.resize(pitch.size());
  for (std::size_t i = 0; i < pitch.size(); ++i) {
    float value = confidence[i] < kConfidenceThreshold ? 0.0f : pitch[i];
    if (value > 0.0f) value *= factor;
    track.pitchf[i] = value;
    track.coarse[i] = coarse_pitch(value, CoarseRounding::Truncate);
  }
  return track;
}

RvcResult<std::string> CrepeOnnx::end_profiling() {
  auto name = session_.end_profiling();
  if (!name) return std::unexpected(RvcError::inference("CREPE profiling: " + name.error().text));
  return name;
}

}  // namespace kivo::core
