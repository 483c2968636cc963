#pragma once
// The wah-wah ("wah_wah", shown as "Wah Wah"): a resonant band-pass (0 dB peak, Q = resonance
// clamped to 0.1..30, direct form I) swept between freq_min and freq_max and mixed with the dry
// signal; the wet signal is scaled by the stored resonance, so it peaks at resonance times the
// input. The sweep follows a sine LFO when lfo_rate is above 0.01 Hz, otherwise the input's
// envelope (10 ms attack, 100 ms release) times sensitivity x 10, at most 1. The section is
// redesigned at every sample; the swept frequency is held within 20 .. 0.45 x rate Hz.
//
// Values are stored as given. Each mode advances only its own state (LFO phase or envelope), so
// the other mode resumes where it stopped. Parameter and rate changes keep every state; only
// `reset` clears them. No `set_param` edits; a running instance takes another one's settings
// (`take_params_from`) with its state kept.

#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/biquad_section.h"
#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct WahWahParams {
  float freq_min = 300.0f;   // Hz at sweep position 0
  float freq_max = 2000.0f;  // Hz at sweep position 1
  float resonance = 3.0f;    // quality factor and wet gain
  float sensitivity = 0.7f;  // envelope-to-sweep factor
  float lfo_rate = 0.0f;     // Hz; at most 0.01 selects the envelope
  float mix = 1.0f;          // wet share
};

class WahWah final : public EffectWithEnabledFlag {
 public:
  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "wah_wah"; }
  std::string_view display_name() const noexcept override { return "Wah Wah"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  WahWahParams params_;
  float envelope_ = 0.0f;
  float phase_ = 0.0f;  // cycles, 0..1
  DirectForm1 band_;
};

}  // namespace kivo::dsp
