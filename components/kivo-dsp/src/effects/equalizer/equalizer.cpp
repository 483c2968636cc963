/*
 * Filters a block in place through five second-order sections, each fed with the output of the one
 * before. Coefficients are designed anew per block from the stored parameters and the block's
 * rate, and are not kept; only the filter histories outlive a block. That is why setters merely
 * store values, and why no rate needs to be remembered. Edits reach the sound at the next enabled
 * block.
 */
#include "effects/equalizer/equalizer.h"

#include <algorithm>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::EqualizerParams> {
  static constexpr std::string_view kName = "EqualizerParams";
  static const FieldTable<kivo::dsp::EqualizerParams>& fields() {
    using kivo::dsp::EqualizerParams;
    // Declared before the table because the table's initializer reads it. The fields with a third
    // argument take their fallback from here, so defaults stay defined in the struct alone.
    static const EqualizerParams defaults;
    static const FieldTable<EqualizerParams> table{
        field("low_gain", &EqualizerParams::low_gain),
        field("low_freq", &EqualizerParams::low_freq),
        field("low_mid_gain", &EqualizerParams::low_mid_gain, defaults.low_mid_gain),
        field("low_mid_freq", &EqualizerParams::low_mid_freq, defaults.low_mid_freq),
        field("low_mid_q", &EqualizerParams::low_mid_q, defaults.low_mid_q),
        field("mid_gain", &EqualizerParams::mid_gain),
        field("mid_freq", &EqualizerParams::mid_freq),
        field("mid_q", &EqualizerParams::mid_q),
        field("high_mid_gain", &EqualizerParams::high_mid_gain, defaults.high_mid_gain),
        field("high_mid_freq", &EqualizerParams::high_mid_freq, defaults.high_mid_freq),
        field("high_mid_q", &EqualizerParams::high_mid_q, defaults.high_mid_q),
        field("high_gain", &EqualizerParams::high_gain),
        field("high_freq", &EqualizerParams::high_freq)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kMinFrequencyHz = 20.0f;
// Keeps designs below half the sample rate, where the digital frequency range ends. At 48000 Hz
// the limit is 21600 Hz.
constexpr float kMaxFrequencyPerRate = 0.45f;
constexpr float kMaxGainDb = 60.0f;
// A lower limit above 0 is needed because alpha divides by Q.
constexpr float kMinQ = 0.1f;
constexpr float kMaxQ = 30.0f;

}  // namespace

void Equalizer::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  const float max_frequency = kMaxFrequencyPerRate * rate;
  const auto angle = [&](float frequency_hz) {
    // The clamp depends on the rate: a high_freq of 8000 Hz is used as such at 48000 Hz but
    // becomes 3600 Hz at 8000 Hz. The stored value stays 8000, so params still reports what was
    // set.
    return section_angle(std::clamp(frequency_hz, kMinFrequencyHz, max_frequency), rate);
  };
  const auto gain = [](float gain_db) { return std::clamp(gain_db, -kMaxGainDb, kMaxGainDb); };
  const auto peaking = [&](float frequency_hz, float gain_db, float q) {
    const SectionAngle a = angle(frequency_hz);
    return design_section(SectionShape::kPeaking, a, alpha_from_q(a, std::clamp(q, kMinQ, kMaxQ)),
                          gain(gain_db));
  };
  const EqualizerParams& p = params_;
  const SectionAngle low = angle(p.low_freq);
  const SectionAngle high = angle(p.high_freq);
  // The position here pairs each design with the history at the same index in bands_. Reordering
  // or inserting an entry changes which history a filter runs on, and the array size must stay
  // kBands.
  const std::array<SectionCoefficients, kBands> sections{
      design_section(SectionShape::kLowShelf, low, alpha_shelf(low), gain(p.low_gain)),
      peaking(p.low_mid_freq, p.low_mid_gain, p.low_mid_q),
      peaking(p.mid_freq, p.mid_gain, p.mid_q),
      peaking(p.high_mid_freq, p.high_mid_gain, p.high_mid_q),
      design_section(SectionShape::kHighShelf, high, alpha_shelf(high), gain(p.high_gain)),
  };

  // The loop works on a local copy, which must be written back after it; without that, each block
  // would restart from old histories and break the signal at the boundary.
  std::array<DirectForm1, kBands> bands = bands_;
  for (float& sample : samples) {
    float y = sample;
    // y carries the signal down the chain, so gains of overlapping bands add up in decibels.
    for (std::size_t band = 0; band < kBands; ++band) y = bands[band].process(sections[band], y);
    sample = y;
  }
  bands_ = bands;
}

base::json::Value Equalizer::params() const { return write_params(params_); }

base::Result<void> Equalizer::set_params(base::json::Value value) {
  auto read = read_params<EqualizerParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

// Only the parameters are copied. The histories stay this instance's own, so its signal runs on
// through the change.
bool Equalizer::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<EqualizerParams>);
  const auto* other = dynamic_cast<const Equalizer*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

void Equalizer::reset() noexcept { bands_ = {}; }

}  // namespace kivo::dsp
