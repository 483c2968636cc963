/*
 * Limits the amplitude of each sample in place, by a clamp or a tanh curve, using nothing but the
 * stored threshold and mode. Both ways of changing the threshold apply the same range test before
 * they store it, and `process` still handles the values at which the curve has no meaning.
 */
#include "effects/clipper/clipper.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "helpers/live_edit.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::ClipMode> {
  // Listed in the order of the enumerators' values, Hard for 0 and Soft for 1.
  static constexpr std::array<std::string_view, 2> kNames{"Hard", "Soft"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::ClipperParams> {
  static constexpr std::string_view kName = "ClipperParams";
  static const FieldTable<kivo::dsp::ClipperParams>& fields() {
    using kivo::dsp::ClipperParams;
    static const FieldTable<ClipperParams> table{field("threshold", &ClipperParams::threshold),
                                                 field("mode", &ClipperParams::mode)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kMinThreshold = 0.0f;
constexpr float kMaxThreshold = 1.0f;
constexpr float kSoftSlope = 1.5f;

constexpr std::array<ParamDescriptor, 1> kDescriptors{{
    {"threshold", "Threshold", "", kMinThreshold, kMaxThreshold, 0.01f},
}};

}  // namespace

void Clipper::process(std::span<float> samples, std::uint32_t /*sample_rate*/) noexcept {
  if (!is_enabled()) return;
  const float t = params_.threshold;
  // The negated test catches NaN as well as zero and negative values; at zero the soft curve would
  // divide by zero.
  if (!(t > 0.0f) || !std::isfinite(t)) {
    std::fill(samples.begin(), samples.end(), 0.0f);
    return;
  }
  if (params_.mode == ClipMode::kHard) {
    // With this argument order a NaN sample comes out as -t.
    for (float& sample : samples) sample = std::min(t, std::max(-t, sample));
  } else {
    // With t = 0.8 an input of 0.1 becomes about 0.148, and an input of 0.8 about 0.724.
    for (float& sample : samples) sample = t * std::tanh(kSoftSlope * sample / t);
  }
}

base::json::Value Clipper::params() const { return write_params(params_); }

base::Result<void> Clipper::set_params(base::json::Value value) {
  auto read = read_params<ClipperParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  // Checked before the copy, so a refused record changes neither threshold nor mode.
  if (!is_accepted_live_value(read->threshold, kMinThreshold, kMaxThreshold)) {
    return base::fail("Clipper threshold must be between 0 and 1");
  }
  params_ = *read;
  return {};
}

std::span<const ParamDescriptor> Clipper::param_descriptors() const noexcept { return kDescriptors; }

bool Clipper::set_param(std::string_view key, float value) noexcept {
  // The mode can't be edited live; it changes only with a whole record.
  if (key != "threshold" || !is_accepted_live_value(value, kMinThreshold, kMaxThreshold)) return false;
  params_.threshold = value;
  return true;
}

}  // namespace kivo::dsp
