/*
 * Adds a pitch-shifted copy to a delayed dry signal, in place and sample by sample. Each input
 * goes both into the vocoder and into a ring buffer as long as the vocoder's latency, so the two
 * outputs line up when they are summed. Vocoder and ring must therefore advance and be cleared
 * together, which reset does for both.
 */
#include "effects/double_pitch/double_pitch.h"

#include <algorithm>
#include <cmath>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::DoublePitchParams> {
  static constexpr std::string_view kName = "DoublePitchParams";
  static const FieldTable<kivo::dsp::DoublePitchParams>& fields() {
    using kivo::dsp::DoublePitchParams;
    static const FieldTable<DoublePitchParams> table{
        field("shift_semitones", &DoublePitchParams::shift_semitones),
        field("harmony_level", &DoublePitchParams::harmony_level),
        field("dry_level", &DoublePitchParams::dry_level)};
    return table;
  }
};

namespace kivo::dsp {

// The length is the delay itself, so changing it would shift the dry voice against the copy.
DoublePitch::DoublePitch() : dry_line_(PeakLockedVocoder::kLatencySamples, 0.0f) {}

void DoublePitch::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  // Old history belongs to another rate, so it is dropped before the empty-block check, even if no
  // samples follow.
  if (rate != sample_rate_) {
    sample_rate_ = rate;
    reset();
  }
  if (samples.empty()) return;
  // Twelve semitones double the frequency: 12 gives 2, 0 gives 1 and -12 gives 0.5.
  const float ratio = std::exp2(params_.shift_semitones / 12.0f);
  const float harmony_level = params_.harmony_level;
  const float dry_level = params_.dry_level;

  for (float& sample : samples) {
    const float x = sample;
    // Reading the slot before overwriting it yields the input from exactly one full turn of the
    // ring ago.
    const float dry = dry_line_[dry_index_];
    dry_line_[dry_index_] = x;
    dry_index_ = (dry_index_ + 1) % dry_line_.size();
    // The vocoder is fed even when harmony_level is 0, so raising the level later brings in a copy
    // of current input.
    const float wet = vocoder_.process_sample(x, ratio).wet;
    sample = harmony_level * wet + dry_level * dry;
  }
}

base::json::Value DoublePitch::params() const { return write_params(params_); }

base::Result<void> DoublePitch::set_params(base::json::Value value) {
  auto read = read_params<DoublePitchParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

// A donor of another type yields false and changes nothing.
bool DoublePitch::take_params_from(const Effect& donor) noexcept {
  const auto* other = dynamic_cast<const DoublePitch*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

void DoublePitch::reset() noexcept {
  vocoder_.reset();
  std::fill(dry_line_.begin(), dry_line_.end(), 0.0f);
  dry_index_ = 0;
}

}  // namespace kivo::dsp
