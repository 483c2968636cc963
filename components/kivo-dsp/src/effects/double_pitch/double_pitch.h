#pragma once
// The double pitch ("double_pitch"): mixes the voice with a pitch-shifted copy of itself. The copy
// comes from the peak-locked phase vocoder (2048-point frames every 256 samples, fixed in samples
// at every rate) shifted by `shift_semitones`; the dry voice is delayed by the same 2048 samples so
// both stay aligned: output = harmony_level x copy + dry_level x dry. latency_samples() is 2048.
//
// `set_params` stores the three values unchecked. A shift so large that its ratio overflows (above
// about 1536 semitones) leaves no bin in range and the copy falls silent. No `set_param` edits: a
// running instance takes another one's settings (`take_params_from`), keeping its state;
// processing never allocates, not even on a rate change (which clears the history).

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "pitch/peak_locked_vocoder.h"

namespace kivo::dsp {

struct DoublePitchParams {
  float shift_semitones = 12.0f;
  float harmony_level = 0.5f;
  float dry_level = 1.0f;
};

class DoublePitch final : public EffectWithEnabledFlag {
 public:
  DoublePitch();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return PeakLockedVocoder::kLatencySamples; }
  std::string_view type_id() const noexcept override { return "double_pitch"; }
  std::string_view display_name() const noexcept override { return "Double Pitch"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  DoublePitchParams params_;
  float sample_rate_ = 48000.0f;
  PeakLockedVocoder vocoder_;
  std::vector<float> dry_line_;  // kLatencySamples
  std::size_t dry_index_ = 0;
};

}  // namespace kivo::dsp
