#include "effects/robotifier/robotifier.h"

#include <array>
#include <cmath>
#include <numbers>

#include "helpers/denormal_guard.h"
#include "helpers/live_edit.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::RobotifierCarrier> {
  static constexpr std::array<std::string_view, 3> kNames{"sine", "square", "sawtooth"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::RobotifierParams> {
  static constexpr std::string_view kName = "RobotifierParams";
  static const FieldTable<kivo::dsp::RobotifierParams>& fields() {
    using kivo::dsp::RobotifierParams;
    static const FieldTable<RobotifierParams> table{
        field("frequency", &RobotifierParams::frequency),
        field("depth", &RobotifierParams::depth),
        field("mix", &RobotifierParams::mix),
        field("carrier_type", &RobotifierParams::carrier_type, RobotifierParams{}.carrier_type)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

constexpr std::array<ParamDescriptor, 3> kDescriptors{{
    {"frequency", "Frequency", "Hz", 20.0f, 2000.0f, 1.0f},
    {"depth", "Depth", "", 0.0f, 1.0f, 0.01f},
    {"mix", "Mix", "", 0.0f, 1.0f, 0.01f},
}};
constexpr std::array<float RobotifierParams::*, 3> kLiveMembers{
    &RobotifierParams::frequency, &RobotifierParams::depth, &RobotifierParams::mix};

}  // namespace

void Robotifier::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled() || samples.empty()) return;
  DenormalGuard guard;
  const float increment = params_.frequency / static_cast<float>(sample_rate);
  const float depth = params_.depth;
  const float mix = params_.mix;
  float phase = phase_;
  for (float& sample : samples) {
    const float x = sample;
    float carrier = 0.0f;
    switch (params_.carrier_type) {
      case RobotifierCarrier::kSine:
        carrier = std::sin(kTwoPi * phase);
        break;
      case RobotifierCarrier::kSquare:
        carrier = phase < 0.5f ? 1.0f : -1.0f;
        break;
      case RobotifierCarrier::kSawtooth:
        carrier = 2.0f * phase - 1.0f;
        break;
    }
    const float wet = carrier * x * depth + x * (1.0f - depth);
    sample = wet * mix + x * (1.0f - mix);
    phase = std::fmod(phase + increment, 1.0f);
  }
  phase_ = phase;
}

base::json::Value Robotifier::params() const { return write_params(params_); }

base::Result<void> Robotifier::set_params(base::json::Value value) {
  auto read = read_params<RobotifierParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

std::span<const ParamDescriptor> Robotifier::param_descriptors() const noexcept { return kDescriptors; }

bool Robotifier::set_param(std::string_view key, float value) noexcept {
  for (std::size_t i = 0; i < kDescriptors.size(); ++i) {
    if (key != kDescriptors[i].key) continue;
    if (!is_accepted_live_value(value, kDescriptors[i].min, kDescriptors[i].max)) return false;
    params_.*kLiveMembers[i] = value;
    return true;
  }
  return false;
}

}  // namespace kivo::dsp
