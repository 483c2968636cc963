#pragma once
// The five-band equalizer ("equalizer", shown as "5-Band EQ"): a low shelf, three peaking bands
// (low-mid, mid, high-mid) and a high shelf in series, each a second-order section in direct form I
// with its own history. The shelves use the slope alpha = 0.45 sin w0; the peaking bands
// alpha = sin w0 / 2Q.
//
// Values are stored as given and clamped only in the design, which runs at the start of every
// block for that block's rate: gains to -60..60 dB, frequencies to 20 .. 0.45 x rate Hz, Q to
// 0.1..30. A document may leave out the six low-mid and high-mid keys (flat at 500 and 4000 Hz,
// Q 1). Parameter changes and rate changes keep the histories; only `reset` clears them. No live
// edits.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/biquad_section.h"
#include "helpers/enabled_flag.h"

namespace kivo::dsp {

struct EqualizerParams {
  float low_gain = 0.0f;  // dB
  float low_freq = 200.0f;  // Hz
  float low_mid_gain = 0.0f;
  float low_mid_freq = 500.0f;
  float low_mid_q = 1.0f;
  float mid_gain = 0.0f;
  float mid_freq = 1500.0f;
  float mid_q = 1.0f;
  float high_mid_gain = 0.0f;
  float high_mid_freq = 4000.0f;
  float high_mid_q = 1.0f;
  float high_gain = 0.0f;
  float high_freq = 8000.0f;
};

class Equalizer final : public EffectWithEnabledFlag {
 public:
  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "equalizer"; }
  std::string_view display_name() const noexcept override { return "5-Band EQ"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  static constexpr std::size_t kBands = 5;

  EqualizerParams params_;
  std::array<DirectForm1, kBands> bands_{};  // in chain order
};

}  // namespace kivo::dsp
