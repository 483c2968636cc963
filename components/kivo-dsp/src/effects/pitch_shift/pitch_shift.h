#pragma once
// The pitch shift ("pitch_shift"): shifts the pitch of a mono voice by `semitones` with the
// peak-locked phase vocoder (2048-point frames every 256 samples, fixed in samples at every rate).
// A spectral-flux detector marks transients: when the mean rise of the bin magnitudes over the
// previous frame exceeds 0.05, a share `transient_preserve` of the dry voice (delayed by the same
// 2048 samples) is blended in and fades out again by 0.995 per sample, so that attacks keep their
// edge. The frame that hears an attack has it in its newest hop, which both the dry line and the
// shifted voice play 1792 to 2048 samples later; the blend therefore starts 1792 samples (seven
// hops) after that frame, when the attack reaches the output, and not while the output still
// plays what came before it. An attack that builds up over several hops (a soft onset, or a step
// still moving into the window) crosses the threshold only in a later frame of its rise: it is
// placed at the frame where the flux began to climb without a break to the detecting one (up to
// seven hops back), and the frames that go on detecting right after it are the same attack,
// blended once. A blend stepping in where the voice already stands at its level is a click of
// the voice at another pitch (a formant shift behind played it up to 10 dB over the syllable).
// Until two whole frames have followed creation or `reset`, no transient is marked: the rise out
// of the silence a reset leaves is where the voice the instance meets begins, not an attack in
// it. latency_samples() is 2048; a shift below 0.01 semitone in size outputs the delayed dry voice
// while the analysis keeps running.
//
// `set_params` stores all three values unchecked; `grain_size_ms` is written back and otherwise
// unused. The dry share is used clamped to 0..1 (NaN as 0). A `semitones` set while the voice
// plays is glided to (`ShiftGlide`): the ratio each frame takes moves to the one set over 20 ms,
// and crossing the 0.01-semitone edge crossfades between the shifted and the dry voice over
// 10 ms; `params()` reports the value set at once. The first block after creation or `reset`
// starts at the value set. No `set_param` edits: a running instance takes a whole new setting
// from another one (`take_params_from`), as from `set_params`, and glides to it with its state
// kept; processing never allocates.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "pitch/peak_locked_vocoder.h"
#include "pitch/shift_glide.h"

namespace kivo::dsp {

struct PitchShiftParams {
  float semitones = 0.0f;
  float grain_size_ms = 50.0f;
  float transient_preserve = 0.5f;
};

class PitchShift final : public EffectWithEnabledFlag {
 public:
  PitchShift();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return PeakLockedVocoder::kLatencySamples; }
  std::string_view type_id() const noexcept override { return "pitch_shift"; }
  std::string_view display_name() const noexcept override { return "Pitch Shift"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  PitchShiftParams params_;
  float sample_rate_ = 48000.0f;
  PeakLockedVocoder vocoder_;
  std::vector<float> dry_line_;  // kLatencySamples
  std::size_t dry_index_ = 0;
  std::vector<float> previous_magnitude_;  // PeakLockedVocoder::kBins
  // Bit i set: the frame i hops ago (bit 0 the latest) has an attack in its newest hop; its blend
  // starts when the bit reaches seven hops.
  std::uint32_t attack_frames_ = 0;
  bool was_transient_ = false;  // the latest frame detected a transient
  // The mean flux per bin of the frames before the latest, newest first: as many as the output
  // has not yet played (frame size - hop) / hop.
  static constexpr std::size_t kFluxHistory =
      (PeakLockedVocoder::kFrameSize - PeakLockedVocoder::kHop) / PeakLockedVocoder::kHop;
  std::array<float, kFluxHistory> flux_history_{};
  unsigned frames_since_reset_ = 0;  // frames analysed since creation or reset, up to 16
  float transient_level_ = 0.0f;  // 1 when a detected transient reaches the output, decaying
  ShiftGlide glide_;
};

}  // namespace kivo::dsp
