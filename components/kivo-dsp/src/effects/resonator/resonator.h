#pragma once
// The resonator ("resonator"): three feedback comb filters in parallel, tuned to a fundamental f
// and to (2 + h) f and (3 + 2h) f (h = detune clamped to 0..0.5), with loop gains feedback,
// 0.6 x feedback and 0.35 x feedback and a one-pole damping low-pass in each loop. Their sum
// weighted 1, 0.6, 0.35 and divided by 1.95 is the wet signal, blended with the dry one by mix.
// The fundamental is `frequency`, or with pitch_track the speaker's pitch from a YIN detector
// (0.15, 50 Hz, 800 Hz), approached a tenth of the way at every sample whose latest analysis is
// voiced above 50 Hz; it starts at 150 Hz after creation and reset.
//
// Each comb line holds 4800 samples at every rate, so a comb delay is round(rate / (k f)) samples
// within 1..4799. Values are stored as given. A comb whose loop could amplify (a peak loop gain
// |g| |1 - d| / (1 - |d|) of 1 or more, or a damping d of magnitude 1 or more) would grow without
// bound; such loops run with the damping held at +-0.99 and the gain scaled to a peak of 0.99, so
// the output stays finite. No `set_param` edits; a running instance takes another one's settings
// (`take_params_from`) with its state kept.
//
// The first block at another rate of at least 8000 Hz re-derives the detector (within room laid out
// at creation for 192000 Hz, so processing never allocates), also while disabled; the combs are
// kept.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "helpers/enabled_flag.h"
#include "kivo-dsp/yin.h"

namespace kivo::dsp {

struct ResonatorParams {
  float frequency = 150.0f;  // Hz, the fundamental while pitch_track is off
  float feedback = 0.7f;
  float mix = 0.5f;  // wet share
  float damping = 0.3f;
  float detune = 0.0f;
  bool pitch_track = false;
};

class Resonator final : public EffectWithEnabledFlag {
 public:
  Resonator();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "resonator"; }
  std::string_view display_name() const noexcept override { return "Resonator"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  static constexpr std::size_t kLineLength = 4800;
  static constexpr std::size_t kCombs = 3;

  struct Comb {
    std::array<float, kLineLength> line{};
    std::size_t write = 0;
    float damping_state = 0.0f;
  };

  ResonatorParams params_;
  std::array<Comb, kCombs> combs_{};
  YinDetector pitch_;
  float tracked_hz_;
};

}  // namespace kivo::dsp
