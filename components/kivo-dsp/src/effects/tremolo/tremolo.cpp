/*
 * Multiplies each sample by a gain derived from a low-frequency wave. process works from the
 * stored phase, turns it into a wave value and then a gain, and saves the phase for the next
 * block. Settings arrive as a whole record through set_params or singly through set_param; neither
 * touches the phase, so an edit does not restart the wave.
 */
#include "effects/tremolo/tremolo.h"

#include <array>
#include <cmath>
#include <numbers>

#include "helpers/denormal_guard.h"
#include "helpers/lfo.h"
#include "helpers/live_params.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::TremoloShape> {
  static constexpr std::array<std::string_view, 3> kNames{"sine", "triangle", "square"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::TremoloParams> {
  static constexpr std::string_view kName = "TremoloParams";
  static const FieldTable<kivo::dsp::TremoloParams>& fields() {
    using kivo::dsp::TremoloParams;
    static const FieldTable<TremoloParams> table{
        field("rate", &TremoloParams::rate),
        field("depth", &TremoloParams::depth),
        field("shape", &TremoloParams::shape, TremoloParams{}.shape)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr std::array<ParamDescriptor, 2> kDescriptors{{
    {"rate", "Rate", "Hz", 0.1f, 20.0f, 0.1f},
    {"depth", "Depth", "", 0.0f, 1.0f, 0.01f},
}};
// Same order as kDescriptors, entry for entry: both tables go to set_described_param together, so
// they must be changed together. The shape is in neither.
constexpr std::array<float TremoloParams::*, 2> kLiveMembers{&TremoloParams::rate, &TremoloParams::depth};

}  // namespace

void Tremolo::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  // Leaves before the phase moves, so a disabled effect later resumes the wave where it stopped.
  if (!is_enabled() || samples.empty()) return;
  DenormalGuard guard;
  // Cycles per sample: 5 Hz at 48000 Hz gives about 0.000104, one cycle every 9600 samples.
  const double increment = static_cast<double>(params_.rate) / static_cast<double>(sample_rate);
  const float depth = params_.depth;
  double phase = phase_;
  for (float& sample : samples) {
    float wave = 0.0f;  // 0 at the bottom of the wave, 1 at its top
    switch (params_.shape) {
      case TremoloShape::kSine:
        // Shifts the sine from -1..1 to 0..1: phase 0 gives 0.5, phase 0.25 gives 1 and phase 0.75
        // gives 0.
        wave = static_cast<float>((std::sin(2.0 * std::numbers::pi * phase) + 1.0) / 2.0);
        break;
      case TremoloShape::kTriangle:
        wave = static_cast<float>(lfo_triangle(phase));
        break;
      case TremoloShape::kSquare:
        wave = lfo_cycle_position(phase) < 0.5 ? 1.0f : 0.0f;
        break;
    }
    // With depth 0.5, wave values 1, 0.5 and 0 give gains 1, 0.75 and 0.5; depth 0 leaves the
    // sample as it is.
    sample *= 1.0f - depth * (1.0f - wave);
    phase = advance_lfo_phase(phase, increment);
  }
  phase_ = phase;
}

base::json::Value Tremolo::params() const { return write_params(params_); }

base::Result<void> Tremolo::set_params(base::json::Value value) {
  auto read = read_params<TremoloParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

void Tremolo::reset() noexcept { phase_ = 0.0; }

std::span<const ParamDescriptor> Tremolo::param_descriptors() const noexcept { return kDescriptors; }

bool Tremolo::set_param(std::string_view key, float value) noexcept {
  return set_described_param(kDescriptors, kLiveMembers, params_, key, value);
}

}  // namespace kivo::dsp
