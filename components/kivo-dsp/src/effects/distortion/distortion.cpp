/*
 * Shapes each sample through a nonlinear curve on four interpolated sub-steps, then smooths and
 * mixes the result in place. The three filter states and the last input carry over between blocks,
 * so splitting a signal into different block sizes leaves the wet path continuous. Parameters are
 * read once per block, and replacing them leaves the carried state alone.
 */
#include "effects/distortion/distortion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::DistortionMode> {
  // The names stand in the order of the enumerator values 0 to 3; a new mode needs its name at the
  // matching position.
  static constexpr std::array<std::string_view, 4> kNames{"soft", "hard", "foldback", "asymmetric"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::DistortionParams> {
  static constexpr std::string_view kName = "DistortionParams";
  static const FieldTable<kivo::dsp::DistortionParams>& fields() {
    using kivo::dsp::DistortionParams;
    static const FieldTable<DistortionParams> table{
        field("drive", &DistortionParams::drive),
        field("mode", &DistortionParams::mode, kivo::dsp::DistortionMode::kSoft),
        field("tone", &DistortionParams::tone),
        field("mix", &DistortionParams::mix)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr int kMaxReflections = 4;
constexpr float kStageCoefficient = 0.25f;
constexpr float kMaxToneSmoothing = 0.95f;

}  // namespace

float distortion_curve(DistortionMode mode, float v) noexcept {
  switch (mode) {
    case DistortionMode::kSoft:
      return std::tanh(v);
    case DistortionMode::kHard:
      return std::clamp(v, -1.0f, 1.0f);
    case DistortionMode::kFoldback:
      // Each pass mirrors the value at the limit it crosses: 3.5 becomes -1.5, then -0.5, and the
      // loop stops. An input of 12 goes to -10, 8, -6 and 4, uses up the passes, and the clamp
      // below makes it 1.
      for (int reflection = 0; reflection < kMaxReflections; ++reflection) {
        if (v > 1.0f) {
          v = 2.0f - v;
        } else if (v < -1.0f) {
          v = -2.0f - v;
        } else {
          break;
        }
      }
      return std::clamp(v, -1.0f, 1.0f);
    case DistortionMode::kAsymmetric:
      // Both halves meet at 0. The positive side levels off towards 0.8, while the negative side
      // is a straight line that stops at 1.3 x -0.7 = -0.91.
      return v >= 0.0f ? 0.8f * std::tanh(1.5f * v) : 1.3f * std::max(v, -0.7f);
  }
  // Reached only when mode holds none of the four enumerator values; the input then passes
  // unshaped.
  return v;
}

void Distortion::process(std::span<float> samples, std::uint32_t /*sample_rate*/) noexcept {
  if (!is_enabled() || samples.empty()) return;
  DenormalGuard guard;
  const float drive = std::max(params_.drive, 1.0f);
  // Offsets part of the level gained by driving: drive 5 gives about 0.447. The lower limit of 1
  // on drive also keeps the root away from 0.
  const float makeup = 1.0f / std::sqrt(drive);
  // Tone 0.6 gives 0.43 and tone 1 gives 0.05, so the one-pole still follows its input at the top
  // setting.
  const float b = 1.0f - kMaxToneSmoothing * std::clamp(params_.tone, 0.0f, 1.0f);
  const float mix = params_.mix;
  const DistortionMode mode = params_.mode;

  float m = tone_state_;
  float s1 = smooth_1_;
  float s2 = smooth_2_;
  float p = previous_input_;
  for (float& sample : samples) {
    const float x = sample;
    // The last point is x itself, so the next sample's interpolation starts where this one ended.
    // From p = 0 to x = 1 the points are 0.25, 0.5, 0.75 and 1.
    const std::array<float, 4> sub{0.25f * x + 0.75f * p, 0.5f * (x + p), 0.75f * x + 0.25f * p, x};
    // The filters must run on all four sub-steps, although only the last s2 is used: they smooth
    // the curve's output before three of four values are dropped.
    for (const float u : sub) {
      const float y = distortion_curve(mode, drive * u);
      m = m + (y - m) * b;
      s1 = s1 + (m - s1) * kStageCoefficient;
      s2 = s2 + (s1 - s2) * kStageCoefficient;
    }
    // The dry part is the current input, without the lag that the smoothing stages give the wet
    // part.
    sample = makeup * s2 * mix + x * (1.0f - mix);
    p = x;
  }
  tone_state_ = m;
  smooth_1_ = s1;
  smooth_2_ = s2;
  previous_input_ = p;
}

base::json::Value Distortion::params() const { return write_params(params_); }

base::Result<void> Distortion::set_params(base::json::Value value) {
  auto read = read_params<DistortionParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool Distortion::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<DistortionParams>);
  const auto* other = dynamic_cast<const Distortion*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

// Clearing previous_input_ too makes the next sample interpolate up from silence.
void Distortion::reset() noexcept {
  tone_state_ = 0.0f;
  smooth_1_ = 0.0f;
  smooth_2_ = 0.0f;
  previous_input_ = 0.0f;
}

}  // namespace kivo::dsp
