/*
 * Sends each sample through a low-pass, a sample-and-hold that quantises, optional noise and a
 * dry/wet blend. The working constants are derived from params_ at the start of each block, so a
 * changed setting needs no further step to take effect. The filter, hold counter, held value and
 * random generator carry over between blocks, so a hold can span a block boundary.
 */
#include "effects/bitcrusher/bitcrusher.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/live_edit.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::BitcrusherParams> {
  static constexpr std::string_view kName = "BitcrusherParams";
  static const FieldTable<kivo::dsp::BitcrusherParams>& fields() {
    using kivo::dsp::BitcrusherParams;
    static const FieldTable<BitcrusherParams> table{
        field("bit_depth", &BitcrusherParams::bit_depth),
        field("downsample", &BitcrusherParams::downsample),
        field("jitter", &BitcrusherParams::jitter, 0.0f),
        field("mix", &BitcrusherParams::mix),
        field("noise_floor", &BitcrusherParams::noise_floor, 0.0f)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kMinDepthBits = 1.0f;
constexpr float kMaxDepthBits = 16.0f;
constexpr float kFilterOffAtOrBelow = 1.5f;  // downsample factor
constexpr float kCutoffPerReducedRate = 0.45f;
constexpr float kJitterSpan = 0.3f;
constexpr float kNoisePeak = 0.15f;

// These keys and the 0..1 range have to agree with what set_param accepts.
constexpr std::array<ParamDescriptor, 2> kDescriptors{{
    {"mix", "Mix", "", 0.0f, 1.0f, 0.01f},
    {"noise_floor", "Noise", "", 0.0f, 1.0f, 0.01f},
}};

}  // namespace

void Bitcrusher::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  const float depth = std::clamp(params_.bit_depth, kMinDepthBits, kMaxDepthBits);
  // A depth of 8 gives 256 steps per unit; fractional depths give step counts in between.
  const float levels = std::exp2(depth);  // Q, steps per unit of amplitude
  const float period = std::max(params_.downsample, 1.0f);
  const float jitter = std::clamp(params_.jitter, 0.0f, 1.0f);
  // A coefficient of 1 makes the filter follow its input, which is how it is switched off.
  float g = 1.0f;
  if (period > kFilterOffAtOrBelow) {
    const float omega = 2.0f * std::numbers::pi_v<float> * kCutoffPerReducedRate * rate / period;
    // The rate cancels out here, so the coefficient depends on downsample alone: for 4, rate /
    // omega = 4 / (2 pi * 0.45) = 1.415 and g = 0.414.
    g = 1.0f / (rate / omega + 1.0f);
  }
  const float mix = params_.mix;
  const float noise_floor = params_.noise_floor;

  for (float& sample : samples) {
    const float x = sample;
    float hold_period = period;
    // The period is drawn again on each sample, so a hold ends at the first sample whose count
    // reaches its own draw. Period 4 with jitter 1 draws from 2.8 to 5.2.
    if (jitter > 0.0f) {
      const float u = random_.next_unit();
      hold_period = std::max(1.0f, period + period * jitter * kJitterSpan * (2.0f * u - 1.0f));
    }
    filter_ = filter_ + (x - filter_) * g;
    counter_ += 1.0f;
    if (counter_ >= hold_period) {
      const float u1 = random_.next_unit();
      const float u2 = random_.next_unit();
      const float dither = ((2.0f * u1 - 1.0f) + (2.0f * u2 - 1.0f)) * 0.5f;
      // Dither goes in before rounding, scaled to steps. At depth 8 a filtered 0.3 is 76.8 steps:
      // no dither rounds it to 77 / 256, a dither of -0.5 to 76 / 256.
      held_ = std::round((dither / levels + filter_) * levels) / levels;
      // Subtracting instead of clearing keeps the average period exact: at 2.5 the holds come
      // after 3 samples (0.5 left over), then after 2.
      counter_ -= hold_period;
    }
    float v = held_;
    if (noise_floor > 0.0f) {
      const float u = random_.next_unit();
      // Noise goes into the output copy only, so it does not build up in held_ during a hold.
      v = held_ + (2.0f * u - 1.0f) * noise_floor * kNoisePeak;
    }
    sample = v * mix + x * (1.0f - mix);
  }
}

base::json::Value Bitcrusher::params() const { return write_params(params_); }

base::Result<void> Bitcrusher::set_params(base::json::Value value) {
  auto read = read_params<BitcrusherParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool Bitcrusher::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<BitcrusherParams>);
  const auto* other = dynamic_cast<const Bitcrusher*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

void Bitcrusher::reset() noexcept {
  held_ = 0.0f;
  counter_ = 0.0f;
  filter_ = 0.0f;
  // Restarting the sequence makes the output after a reset repeatable for the same input and
  // settings.
  random_.reseed(kNoiseSeed);
}

std::span<const ParamDescriptor> Bitcrusher::param_descriptors() const noexcept { return kDescriptors; }

bool Bitcrusher::set_param(std::string_view key, float value) noexcept {
  // Checked before the key, so a rejected value changes nothing.
  if (!is_accepted_live_value(value, 0.0f, 1.0f)) return false;
  if (key == "mix") {
    params_.mix = value;
  } else if (key == "noise_floor") {
    params_.noise_floor = value;
  } else {
    return false;
  }
  return true;
}

}  // namespace kivo::dsp
