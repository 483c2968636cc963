/*
 * Mixes the input with a copy whose short delay is swept by a sine, in place. For each sample the
 * sweep phase sets the delay, the line is read at that fractional distance, and input plus
 * feedback is written back before write position and phase advance. Line, write position and phase
 * carry over between blocks, so the sweep runs on smoothly. A change of rate lays out the line
 * anew and restarts the sweep.
 */
#include "effects/flanger/flanger.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/fractional_delay.h"
#include "helpers/lfo.h"
#include "helpers/live_params.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::FlangerParams> {
  static constexpr std::string_view kName = "FlangerParams";
  static const FieldTable<kivo::dsp::FlangerParams>& fields() {
    using kivo::dsp::FlangerParams;
    static const FieldTable<FlangerParams> table{
        field("rate", &FlangerParams::rate),
        field("depth", &FlangerParams::depth),
        field("feedback", &FlangerParams::feedback),
        field("delay_ms", &FlangerParams::delay_ms, FlangerParams{}.delay_ms),
        field("mix", &FlangerParams::mix)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr std::size_t kCreationLineSamples = 1024;
constexpr std::uint32_t kLineHzPerSample = 40;  // a line of rate / 40 samples: 25 ms
constexpr std::size_t kLineGuardSamples = 4;
constexpr float kMinDelaySamples = 2.0f;
constexpr float kMaxFeedback = 0.95f;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// Integer division rounds down: 44100 Hz gives 1102 + 4 = 1106 samples. The guard keeps at least 4
// samples even at a rate of 0, so the unsigned length - 2 in process cannot wrap around.
std::size_t line_length(std::uint32_t sample_rate) { return sample_rate / kLineHzPerSample + kLineGuardSamples; }

}  // namespace

// Room for the longest line is taken here, so that a later rate change up to kMaxSampleRate only
// refills existing storage.
Flanger::Flanger() : line_(kCreationLineSamples, 0.0f) { line_.reserve(line_length(kMaxSampleRate)); }

void Flanger::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    line_.assign(line_length(sample_rate), 0.0f);
    write_index_ = 0;
    phase_ = 0.0f;
  }
  if (samples.empty()) return;

  const float rate = static_cast<float>(sample_rate_);
  const std::size_t length = line_.size();
  const float longest = static_cast<float>(length - 2);
  // Negative feedback is allowed and feeds the tap back inverted; the limit on either side keeps
  // the loop gain below 1.
  const float feedback = std::clamp(params_.feedback, -kMaxFeedback, kMaxFeedback);
  const float depth = std::clamp(params_.depth, 0.0f, 1.0f);
  // The width is what remains above the shortest delay, and is at least 0. A delay_ms of 5 at
  // 48000 Hz is 240 samples, so the width is 238.
  const float sweep_width =
      std::min(longest, std::max(kMinDelaySamples, params_.delay_ms / 1000.0f * rate)) - kMinDelaySamples;
  // Phase counts in cycles, so this is the share of one sweep covered per sample.
  const float increment = params_.rate / rate;
  const float wet_gain = params_.mix;
  const float dry_gain = 1.0f - params_.mix;

  for (float& sample : samples) {
    const float x = sample;
    // The sine is moved to 0..1 before scaling. With depth 1 and width 238, phase 0 gives 121
    // samples, 0.25 gives 240 and 0.75 gives 2.
    const float swept = (std::sin(kTwoPi * phase_) + 1.0f) * 0.5f * depth * sweep_width + kMinDelaySamples;
    const float delay = std::min(longest, std::max(kMinDelaySamples, swept));
    // The read must come before the write, which needs y for its feedback term.
    const float y = read_fractional_delay(line_, write_index_, delay);
    line_[write_index_] = x + feedback * y;
    sample = y * wet_gain + x * dry_gain;
    if (++write_index_ == length) write_index_ = 0;
    phase_ = advance_lfo_phase(phase_, increment);
  }
}

base::json::Value Flanger::params() const { return write_params(params_); }

base::Result<void> Flanger::set_params(base::json::Value value) {
  auto read = read_params<FlangerParams>(value);
  // On a read error the stored setting stays in force.
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool Flanger::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<FlangerParams>);
  const auto* other = dynamic_cast<const Flanger*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

// Phase 0 is the middle of the sweep, so after a reset the delay starts there and rises first if
// the rate is positive.
void Flanger::reset() noexcept {
  std::fill(line_.begin(), line_.end(), 0.0f);
  write_index_ = 0;
  phase_ = 0.0f;
}

std::span<const ParamDescriptor> Flanger::param_descriptors() const noexcept { return kModulationDescriptors; }

// The descriptors and this setter both come from the shared modulation helpers, so a change to
// those affects the editable keys here.
bool Flanger::set_param(std::string_view key, float value) noexcept {
  return set_modulation_param(params_, key, value);
}

}  // namespace kivo::dsp
