#pragma once
// The formant-preserving pitch ("formant_pitch"): shifts the pitch of a mono voice by `semitones`
// while keeping a share `preserve` of its formants where they were. Each piece of at most 256
// samples runs through an embedded WSOLA pitch shift (pitch and formants move together), then an
// embedded formant shift in spectral-correction mode (gain limit 16) that moves the spectral
// envelope back by semitones x preserve. The dry voice is delayed by the sum of both latencies,
// 3072 samples, which latency_samples() reports; a shift below 0.01 semitone in size outputs it.
// Crossing that edge while the voice plays crossfades between the shifted and the dry voice over
// 10 ms (`ShiftGlide`), as the embedded WSOLA does for its own; the first block after creation or
// `reset` starts on the side set.
//
// `set_params` needs all three keys and refuses |semitones| > 24, preserve or mix outside 0..1 with
// "Invalid formant pitch, preservation or mix". No typed live edits (`set_param`). A running
// instance takes another one's settings (`take_params_from`) with its state kept while the formant
// move, semitones x preserve, stays within the embedded formant shift's live range (12 semitones
// either way); a larger one goes through `set_params`. Processing never allocates, also not at a
// new rate.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "effects/formant_shift/formant_shift.h"
#include "effects/pitch_shift_wsola/pitch_shift_wsola.h"
#include "helpers/enabled_flag.h"
#include "pitch/shift_glide.h"

namespace kivo::dsp {

struct FormantPitchParams {
  float semitones = 0.0f;
  float preserve = 1.0f;
  float mix = 1.0f;
};

class FormantPitch final : public EffectWithEnabledFlag {
 public:
  FormantPitch();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return kDryDelay; }
  std::string_view type_id() const noexcept override { return "formant_pitch"; }
  std::string_view display_name() const noexcept override { return "Formant-Preserving Pitch"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

 private:
  static constexpr std::size_t kDryDelay = 3072;  // WSOLA 2048 + formant shift 1024
  static constexpr std::size_t kPiece = 256;

  FormantPitchParams params_;
  std::uint32_t sample_rate_ = 48000;
  WsolaPitch pitch_;
  FormantShift formant_;
  std::vector<float> dry_line_;  // kDryDelay
  std::size_t dry_index_ = 0;
  std::array<float, kPiece> delayed_{};  // the dry values of the current piece
  ShiftGlide glide_;  // only its crossfade at the no-shift edge is heard
};

}  // namespace kivo::dsp
