#include "kivo-core/rvc_inferencer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "log_target.h"

namespace kivo::core {

namespace {

// The largest finite binary16 value.
constexpr float kHalfMax = 65504.0f;
constexpr float kLegacyScaleDivisor = 50000.0f;
constexpr float kLegacyScaledLimit = 100.0f;

// Keeps the last `frames` values, or pads zeros in front up to `frames`.
template <class T>
void fit_to_frames(std::vector<T>& values, std::size_t frames) {
  if (values.size() > frames) {
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() - frames));
  } else if (values.size() < frames) {
    values.insert(values.begin(), frames - values.size(), T{});
  }
}

RvcError tensor_error(std::string_view role, const RvcError& error) {
  return RvcError::inference(fmt::format("{}: {}", role, error.text));
}

}  // namespace

std::vector<std::int16_t> to_pcm16(std::span<const float> samples) {
  std::vector<std::int16_t> pcm(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    if (std::isnan(x)) continue;
    const float y = std::clamp(std::clamp(x, -1.0f, 1.0f) * 32767.5f, -32768.0f, 32767.0f);
    pcm[i] = static_cast<std::int16_t>(y);
  }
  return pcm;
}

RvcOnnxInferencer::RvcOnnxInferencer(Session session, const RvcModelProperties& properties,
                                     FeatureScale feature_scale)
    : session_(std::move(session)),
      names_(properties.input_names),
      audio_output_(properties.audio_output),
      sample_rate_(properties.sample_rate),
      emb_channels_(properties.emb_channels),
      is_half_(properties.is_half),
      requires_f0_(properties.requires_f0),
      feature_scale_(feature_scale),
      version_(properties.version) {}

RvcResult<std::vector<std::int16_t>> RvcOnnxInferencer::infer(FeatureMatrix features, std::vector<std::int64_t> pitch,
                                                              std::vector<float> pitchf, std::int64_t sid) {
  auto audio = infer_f32(std::move(features), std::move(pitch), std::move(pitchf), sid);
  if (!audio) return std::unexpected(audio.error());
  return to_pcm16(*audio);
}

RvcResult<std::vector<float>> RvcOnnxInferencer::infer_f32(FeatureMatrix features, std::vector<std::int64_t> pitch,
                                                           std::vector<float> pitchf, std::int64_t sid) {
  const std::size_t f = features.frames;
  const std::size_t t = requires_f0_ ? std::min({f, pitch.size(), pitchf.size()}) : f;
  base::logger(kLogRvcOnnx)
      ->debug("RVC infer: seq_len={}, pitch_len={}, pitchf_len={}, aligned to {}", f, pitch.size(), pitchf.size(), t);

  const std::size_t width = features.width;
  if (f > t) {
    features.values.erase(features.values.begin(),
                          features.values.begin() + static_cast<std::ptrdiff_t>((f - t) * width));
    features.frames = t;
  }
  fit_to_frames(pitch, t);
  fit_to_frames(pitchf, t);
  const auto frames = static_cast<std::int64_t>(t);

  auto p_len = Value::i64({frames}, {1});
  if (!p_len) return std::unexpected(tensor_error("p_len tensor", p_len.error()));
  auto pitch_tensor = Value::i64(std::move(pitch), {1, frames});
  if (!pitch_tensor) return std::unexpected(tensor_error("pitch tensor", pitch_tensor.error()));
  auto sid_tensor = Value::i64({sid}, {1});
  if (!sid_tensor) return std::unexpected(tensor_error("sid tensor", sid_tensor.error()));

  const std::vector<std::int64_t> feature_shape = {1, frames, static_cast<std::int64_t>(width)};
  RvcResult<Value> feats = std::unexpected(RvcError::model_not_initialized());
  if (!is_half_) {
    feats = Value::f32(std::move(features.values), feature_shape);
    if (!feats) return std::unexpected(tensor_error("feats tensor f32", feats.error()));
  } else {
    if (feature_scale_ == FeatureScale::LegacyScaled) {
      for (float& v : features.values) v = std::clamp(v / kLegacyScaleDivisor, -kLegacyScaledLimit, kLegacyScaledLimit);
    } else if (std::any_of(features.values.begin(), features.values.end(),
                           [](float v) { return !std::isfinite(v) || std::abs(v) > kHalfMax; })) {
      return std::unexpected(RvcError::invalid_audio("Direct FP16 cast requires finite representable feature values"));
    }
    feats = Value::f16(to_half_tensor(features.values), feature_shape);
    if (!feats) return std::unexpected(tensor_error("feats tensor f16", feats.error()));
  }
  auto pitchf_tensor = Value::f32(std::move(pitchf), {1, frames});
  if (!pitchf_tensor) return std::unexpected(tensor_error("pitchf tensor f32", pitchf_tensor.error()));

  RvcResult<RunOutputs> outputs = std::unexpected(RvcError::model_not_initialized());
  if (requires_f0_) {
    if (!names_.pitch) return std::unexpected(RvcError::model_load("Validated F0 model lost pitch input"));
    if (!names_.pitchf) return std::unexpected(RvcError::model_load("Validated F0 model lost pitchf input"));
    const std::array<NamedValue, 5> inputs = {
        NamedValue{names_.feats, &*feats}, NamedValue{names_.p_len, &*p_len}, NamedValue{*names_.pitch, &*pitch_tensor},
        NamedValue{*names_.pitchf, &*pitchf_tensor}, NamedValue{names_.sid, &*sid_tensor}};
    outputs = session_.run(inputs);
  } else {
    const std::array<NamedValue, 3> inputs = {NamedValue{names_.feats, &*feats}, NamedValue{names_.p_len, &*p_len},
                                              NamedValue{names_.sid, &*sid_tensor}};
    outputs = session_.run(inputs);
  }
  if (!outputs) {
    return std::unexpected(RvcError::inference(fmt::format("RVC run{} ({}): {}", requires_f0_ ? "" : " no-F0",
                                                           is_half_ ? "f16" : "f32", outputs.error().text)));
  }
  return decode_rvc_output(*outputs, audio_output_, t, sample_rate_);
}

RvcResult<std::string> RvcOnnxInferencer::end_profiling() {
  auto name = session_.end_profiling();
  if (!name) return std::unexpected(RvcError::inference("RVC profiling: " + name.error().text));
  return name;
}

}  // namespace kivo::core
