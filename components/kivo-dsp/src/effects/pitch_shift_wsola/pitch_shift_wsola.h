#pragma once
// The WSOLA pitch shift ("pitch_shift_wsola"): shifts the pitch of a mono voice in the time domain
// (Verhelst & Roelands, "An overlap-add technique based on waveform similarity (WSOLA)", ICASSP
// 1993). The input goes into a ring of 16384 samples; two read taps move through it at
// r = 2^(semitones / 12) samples per input sample and are crossfaded with complementary sin^2
// gains over a cycle of 1024 samples, half a cycle apart. Whenever a tap's gain reaches zero it is
// moved back to the nominal distance D behind the write position, at the offset (within a search
// radius of 512 samples at 48 kHz, scaled with the rate) whose 256-sample segment correlates best
// with the tap that is playing, so the splice joins the waveform smoothly.
//
// After creation, a reset or a rate change the effect first passes the dry line for a warm-up
// (2114 samples at 48 kHz and small shifts: D plus the search radius plus 2, at least 2048), then
// starts the taps. The dry voice is delayed by 2048 samples; latency_samples() is 2048.
//
// `set_params` refuses |semitones| > 24 or mix outside 0..1 with "Invalid WSOLA pitch or mix".
// A shift below 0.01 semitone in size outputs the dry voice; crossing that edge while the voice
// plays crossfades between the shifted and the dry voice over 10 ms (`ShiftGlide`), and the first
// block after creation or `reset` starts on the side set. A changed shift changes the taps' speed
// without a step in the output. No `set_param` edits: a running instance takes another one's
// settings (`take_params_from`) as from `set_params`, keeping its state; processing never
// allocates.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/enabled_flag.h"
#include "pitch/shift_glide.h"

namespace kivo::dsp {

struct WsolaPitchParams {
  float semitones = 0.0f;
  float mix = 1.0f;
};

class WsolaPitch final : public EffectWithEnabledFlag {
 public:
  WsolaPitch();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return kDryDelay; }
  std::uint8_t chain_order() const noexcept override { return 20; }
  std::string_view type_id() const noexcept override { return "pitch_shift_wsola"; }
  std::string_view display_name() const noexcept override { return "WSOLA Pitch Shift"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  static constexpr std::size_t kRingSize = 16384;
  static constexpr std::size_t kDryDelay = 2048;

  // Samples before the taps start, for the stored rate and the current shift.
  std::uint64_t startup_length() const noexcept;
  // Where a tap starts again, judged against the playing tap at `reference`; both in ring samples.
  double replaced_position(double reference, double nominal_distance, std::uint64_t radius,
                           std::uint64_t step) noexcept;
  float read(double position) const noexcept;
  // The 256 samples from `position` on into `out`; returns their energy.
  float read_segment(double position, std::span<float> out) const noexcept;
  // The similarity scores of the `count` candidates nominal + lowest + i step into `scores`, the
  // same values candidate-by-candidate scoring gives, computed several candidates at a time over a
  // straight copy of the ring; false, with nothing scored, when a candidate starts between samples
  // or the scratch cannot hold them.
  bool score_whole_candidates(double nominal, std::int64_t lowest, std::size_t count, std::int64_t step,
                              float reference_energy, std::span<float> scores) noexcept;

  WsolaPitchParams params_;
  std::uint32_t sample_rate_ = 48000;
  std::vector<float> ring_;  // kRingSize
  std::size_t write_ = 0;
  std::vector<float> dry_line_;  // kDryDelay
  std::size_t dry_index_ = 0;
  double tap_a_ = 0.0;  // ring positions, fractional
  double tap_b_ = 0.0;
  double cycle_phase_ = 0.0;  // 0 <= u < 1 over 1024 samples
  std::uint64_t warmup_remaining_ = 0;
  ShiftGlide glide_;  // only its crossfade at the no-shift edge is heard; the taps take the ratio at once
  // Search scratch, sized once (for rates up to 192000 Hz; a higher rate scores one at a time).
  std::vector<float> reference_segment_;
  std::vector<float> candidate_segment_;
  std::vector<float> region_;  // the ring from the first candidate on, unwrapped
  std::vector<float> scores_;  // one per candidate of a pass
};

}  // namespace kivo::dsp
