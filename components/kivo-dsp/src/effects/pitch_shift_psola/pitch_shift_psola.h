#pragma once
// The PSOLA pitch shift ("pitch_shift_psola"): pitch-synchronous overlap-add (Moulines &
// Charpentier, "Pitch-synchronous waveform processing techniques for text-to-speech synthesis
// using diphones", Speech Communication 9, 1990). A YIN detector (50..800 Hz) tracks the period P;
// analysis marks, one every P / 2^(semitones / 12) samples, are placed on the waveform's peak
// nearest each mark; a Hann-windowed grain of two periods around it is laid at the mark's output
// time, and the overlap-add is normalised by the summed window weights. Where no grain covers an
// output sample, or the voice is unvoiced, the output falls back to the dry voice; a voicing level
// (5 ms attack, 20 ms release) and a mix smoothed over 5 ms crossfade between the two.
//
// latency_samples() is Pmax + floor(3 Pmax / 2) + 4 with Pmax = ceil(rate / 50): 2404 at 48 kHz,
// 2209 at 44.1 kHz, 804 at 16 kHz. A block at a rate outside 8000..192000 Hz comes out silent and
// leaves the state alone.
//
// `set_params` refuses a semitones value outside -12..12 or a mix outside 0..1 with "PSOLA pitch
// must be between -12 and 12 semitones, mix between 0 and 1". No `set_param` edits: a running
// instance takes another one's settings (`take_params_from`), keeping its state. A rate change
// resizes the rings and re-derives the detector within room laid out at creation for 192000 Hz:
// processing never allocates.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "kivo-dsp/yin.h"

namespace kivo::dsp {

struct PsolaPitchParams {
  float semitones = 0.0f;
  float mix = 1.0f;
};

class PsolaPitch final : public EffectWithEnabledFlag {
 public:
  PsolaPitch();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return latency_; }
  std::uint8_t chain_order() const noexcept override { return 20; }
  std::string_view type_id() const noexcept override { return "pitch_shift_psola"; }
  std::string_view display_name() const noexcept override { return "PSOLA Pitch Shift"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  static constexpr std::size_t kWindowSteps = 2048;

  // Sizes the rate-dependent quantities and rings for `rate` and clears the history.
  void configure(std::uint32_t rate);
  // The input sample at absolute time `time`, or 0 when it is not (or no longer) in the ring.
  float input_at(std::int64_t time) const noexcept;
  void process_mark(double period, double ratio) noexcept;

  PsolaPitchParams params_;
  std::uint32_t sample_rate_ = 48000;
  std::uint64_t max_period_ = 0;    // Pmax, samples
  std::uint64_t analysis_lag_ = 0;  // how far marks trail the newest input, samples
  std::uint64_t latency_ = 0;       // output time = mark time + latency
  std::size_t ring_size_ = 0;       // a power of two
  YinDetector pitch_;
  std::array<float, kWindowSteps + 1> window_{};  // Hann half: 1 at the centre, 0 at the edges

  // Rings indexed by absolute time modulo ring_size_.
  std::vector<float> input_;
  std::vector<float> grain_sum_;
  std::vector<float> weight_sum_;
  std::vector<float> voicing_;  // the voicing level to apply at each output time

  float period_ = 0.0f;  // samples
  float voicing_level_ = 0.0f;
  float smoothed_mix_ = 0.0f;
  std::uint64_t time_ = 0;  // absolute time of the next input sample
  double next_mark_ = 0.0;  // absolute time of the next analysis mark
};

}  // namespace kivo::dsp
