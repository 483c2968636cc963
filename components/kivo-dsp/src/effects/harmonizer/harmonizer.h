#pragma once
// The harmonizer ("harmonizer"): adds up to two pitch-shifted copies of the voice to the voice.
// Each harmony voice sits a set interval from the sung note (YIN, 0.15 / 50 Hz / 800 Hz, run
// over blocks of 128 samples): a plain interval in semitones, or with a scale the nearest scale
// note in the key; `pretune` first pulls the sung note toward the nearest semitone. Each voice's
// ratio glides 5% of the way to its target per sample and drives one `HarmonyShifter`; a gate
// opens the voices over 5 ms while the detector reports a voiced note with confidence above 0.3
// and closes them over 10 ms otherwise. Voices can be detuned (+-50 cents) and delayed (0..20 ms)
// each. The dry voice is delayed by 1344 samples, which latency_samples() reports.
//
// Parameters are stored as given and limited where they are used. Voice 2 runs only while
// level_2 > 0 and |interval_2| > 0.01; a `set_params` that switches it on or off restarts it
// from silence, and so does taking another instance's settings (`take_params_from`), which keeps
// the state otherwise; no `set_param` edits. The first block at a new rate re-derives the detector and
// lengthens the voice delay lines to rate / 50 + 1 samples (they never shrink), within room laid
// out at creation for 192000 Hz: processing never allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "pitch/harmony_shifter.h"
#include "pitch/scales.h"
#include "kivo-dsp/yin.h"

namespace kivo::dsp {

struct HarmonizerParams {
  float interval_1 = 4.0f;  // semitones; negative is below the sung note
  float interval_2 = 7.0f;
  float level_1 = 0.6f;  // 0..1
  float level_2 = 0.5f;
  float mix = 0.7f;        // gain of the voice sum, 0..1
  float dry_level = 1.0f;  // 0..1.5
  float wet_level = 1.0f;  // 0..1.5
  float output_trim_db = 0.0f;  // -24..12 dB
  float voice_1_delay_ms = 0.0f;  // 0..20 ms
  float voice_2_delay_ms = 0.0f;
  float voice_1_detune_cents = 0.0f;  // -50..50 cents
  float voice_2_detune_cents = 0.0f;
  std::optional<MusicalScale> scale;  // none: plain semitone intervals
  MusicalKey key = MusicalKey::C;
  float pretune = 0.8f;  // 0..1; below 0.001 off
};

// The pitch ratio of a voice `interval` semitones from the detected note, before detune.
double harmony_voice_ratio(float interval, const YinEstimate& estimate, const HarmonizerParams& params) noexcept;

class Harmonizer final : public EffectWithEnabledFlag {
 public:
  static constexpr std::uint64_t kLatencySamples = 1344;

  // Defaults, prepared for 48000 Hz.
  Harmonizer();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return kLatencySamples; }
  std::string_view type_id() const noexcept override { return "harmonizer"; }
  std::string_view display_name() const noexcept override { return "Harmonizer"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

  float gate() const noexcept { return gate_; }
  std::size_t voice_line_samples() const noexcept { return voice_lines_[0].size(); }
  const HarmonyShifter& shifter(std::size_t voice) const noexcept { return shifters_[voice]; }

 private:
  static constexpr std::size_t kDetectionBlock = 128;

  void restart_voice_2() noexcept;

  HarmonizerParams params_;
  float sample_rate_ = 48000.0f;
  YinDetector detector_;
  std::array<float, kDetectionBlock> detection_block_{};
  std::size_t detection_count_ = 0;
  YinEstimate last_estimate_{};
  float gate_ = 0.0f;
  std::array<double, 2> smoothed_ratios_{1.0, 1.0};
  std::array<HarmonyShifter, 2> shifters_;
  std::vector<float> dry_line_;  // kLatencySamples
  std::size_t dry_index_ = 0;
  std::array<std::vector<float>, 2> voice_lines_;  // equal lengths
  std::size_t voice_index_ = 0;
};

}  // namespace kivo::dsp
