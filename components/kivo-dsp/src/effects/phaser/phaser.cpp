/*
 * Runs each sample through a chain of all-pass stages whose shared break frequency follows an LFO,
 * feeds the chain's output back into its input and mixes the result with the dry sample. Settings
 * are read and limited once per block, so an edit is heard from the next block on. Filter memory,
 * LFO phase and the held random value carry over between blocks, and only reset clears them. A
 * disabled instance leaves both the samples and this state untouched.
 */
#include "effects/phaser/phaser.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/lfo.h"
#include "helpers/live_params.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::PhaserLfoShape> {
  static constexpr std::array<std::string_view, 3> kNames{"sine", "triangle", "samplehold"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::PhaserParams> {
  static constexpr std::string_view kName = "PhaserParams";
  static const FieldTable<kivo::dsp::PhaserParams>& fields() {
    using kivo::dsp::PhaserParams;
    static const PhaserParams defaults;
    // Only stages and lfo_shape are given a fallback, taken from a default-constructed
    // PhaserParams so the struct stays the one place for those values.
    static const FieldTable<PhaserParams> table{
        field("rate", &PhaserParams::rate),
        field("depth", &PhaserParams::depth),
        field("feedback", &PhaserParams::feedback),
        field("mix", &PhaserParams::mix),
        field("stages", &PhaserParams::stages, defaults.stages),
        field("lfo_shape", &PhaserParams::lfo_shape, defaults.lfo_shape)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kLowestHz = 300.0f;
constexpr float kSweepHz = 2700.0f;
constexpr float kMaxFeedback = 0.95f;
constexpr std::uint32_t kMinStages = 2;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kPi = std::numbers::pi_v<float>;

}  // namespace

void Phaser::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled() || samples.empty()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  const float depth = std::clamp(params_.depth, 0.0f, 1.0f);
  // The stages pass all frequencies at unit gain, so the feedback alone sets the loop gain;
  // keeping it below 1 in size lets the loop die away instead of growing.
  const float feedback = std::clamp(params_.feedback, -kMaxFeedback, kMaxFeedback);
  const float increment = params_.rate / rate;
  // The first sample of a cycle is the one whose phase is nearer the cycle's start than one step;
  // for a positive rate that is phase < increment.
  const float cycle_start_span = std::fabs(increment);
  const std::size_t stages = std::clamp<std::uint32_t>(params_.stages, kMinStages, kMaxStages);
  const PhaserLfoShape shape = params_.lfo_shape;
  const float wet_gain = params_.mix;
  const float dry_gain = 1.0f - params_.mix;

  for (float& sample : samples) {
    const float x = sample;
    float lfo = 0.0f;
    switch (shape) {
      case PhaserLfoShape::kSine:
        lfo = (std::sin(kTwoPi * phase_) + 1.0f) * 0.5f;
        break;
      case PhaserLfoShape::kTriangle:
        lfo = lfo_triangle(phase_);
        break;
      case PhaserLfoShape::kSampleHold:
        // After a reset the phase is 0, so the first sample draws a value. At rate 0 the span is 0
        // and nothing is drawn: the sweep stays at the held value.
        if (std::fabs(phase_) < cycle_start_span) held_ = random_.next_unit();
        lfo = held_;
        break;
    }
    const float frequency = lfo * depth * kSweepHz + kLowestHz;
    const float t = std::tan(kPi * frequency / rate);
    // At 300 Hz and a rate of 48000, t is about 0.0196 and a about 0.961.
    const float a = (1.0f - t) / (1.0f + t);

    float v = x + feedback * last_output_;
    // One stored value per stage is enough: y uses the old state, and the new state needs y, so
    // the two lines cannot be swapped.
    for (std::size_t j = 0; j < stages; ++j) {
      const float y = stage_states_[j] - a * v;
      stage_states_[j] = v + a * y;
      v = y;
    }
    // The feedback takes the chain's output before the dry mix, one sample late.
    last_output_ = v;
    sample = v * wet_gain + x * dry_gain;
    phase_ = advance_lfo_phase(phase_, increment);
  }
}

base::json::Value Phaser::params() const { return write_params(params_); }

base::Result<void> Phaser::set_params(base::json::Value value) {
  auto read = read_params<PhaserParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  // Reached only after a successful read, so a rejected value leaves the old settings in force.
  params_ = *read;
  return {};
}

bool Phaser::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<PhaserParams>);
  const auto* other = dynamic_cast<const Phaser*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

void Phaser::reset() noexcept {
  stage_states_.fill(0.0f);
  phase_ = 0.0f;
  last_output_ = 0.0f;
  held_ = 0.0f;
  // Restarting the generator makes sample-and-hold sweeps repeat exactly after each reset.
  random_.reseed(kSeed);
}

std::span<const ParamDescriptor> Phaser::param_descriptors() const noexcept { return kModulationDescriptors; }

bool Phaser::set_param(std::string_view key, float value) noexcept {
  return set_modulation_param(params_, key, value);
}

}  // namespace kivo::dsp
