#pragma once
// The channel vocoder "vocoder_v2". The processed block is the modulator (the voice); the carrier
// arrives through the side input "carrier". Both run through the same bank (`VocoderBands`); every
// 16 samples the voice's band envelopes, optionally shifted across the bands (formant shift) and
// divided by the carrier's own band level (whitening), become the carrier bands' gains, ramped
// linearly over the next 16 samples. A missing or silent carrier (below about -90 dBFS) gives way
// to an internal band-limited sawtooth at `fallback_hz`. Consonants bring noise (at the
// excitation's level) into the carrier of the noise bands and add the voice's own highs above
// `unvoiced_hz`; a speech gate mutes the wet path between phrases and a level match keeps the wet
// level near the dry one.
//
// Latency 0, rank 30. A record that moves the layout (rounded `bands`, `low_hz`, `high_hz`)
// re-prepares and clears the bank; one that changes only envelope times, `unvoiced_hz`,
// `noise_hz` or `whiten_ms` refreshes the coefficients and keeps every envelope. The noise
// generator is seeded once at creation and never again.
//
// Fixed-size (48 band records, the snapshot and the gate inline); nothing allocates after
// creation. One thread at a time.
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "effects_v2/vocoder_v2/vocoder_bands.h"
#include "helpers/enabled_flag.h"
#include "helpers/speech_gate.h"
#include "helpers/state_variable_filter.h"
#include "helpers/xorshift.h"

namespace kivo::dsp {

struct VocoderV2Params {
  float bands = 40.0f;
  float low_hz = 80.0f;
  float high_hz = 12000.0f;
  float attack_ms = 3.0f;
  float release_ms = 18.0f;
  float formant_semitones = 0.0f;
  float whiten = 1.0f;
  float unvoiced = 1.0f;
  float unvoiced_hz = 2500.0f;
  float noise_highs = 0.35f;
  float noise_hz = 4500.0f;
  float air = 0.0f;
  float fallback_hz = 110.0f;
  float output_db = 0.0f;
  float mix = 1.0f;
  float gate_db = -120.0f;
  float gate_margin_db = 10.0f;
  float gate_range_db = 80.0f;
  float whiten_ms = 0.0f;
  float level_match = 1.0f;
  float fallback = 1.0f;
};

class VocoderV2 final : public EffectWithEnabledFlag {
 public:
  static constexpr std::uint32_t kNoiseSeed = 0x5EEDC0DE;

  VocoderV2();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  void process_with_side_input(std::span<float> samples, std::optional<std::span<const float>> side,
                               std::uint32_t sample_rate) noexcept override;
  std::uint8_t chain_order() const noexcept override { return 30; }
  std::string_view type_id() const noexcept override { return "vocoder_v2"; }
  std::string_view display_name() const noexcept override { return "Vocoder v2 (carrier input)"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const std::string_view> side_input_names() const noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;

  // Read-only views for tests and benchmarks.
  const VocoderBands& bank() const noexcept { return bank_; }
  const SpeechGate& gate() const noexcept { return gate_; }
  std::uint32_t noise_state() const noexcept { return noise_.state(); }
  std::uint32_t prepared_rate() const noexcept { return rate_; }
  float fallback_mix() const noexcept { return fallback_mix_; }
  float level_gain_target() const noexcept { return level_target_; }
  float mix_value() const noexcept { return mix_; }
  float mix_target() const noexcept { return mix_target_; }
  bool first_block_pending() const noexcept { return first_block_; }
  // The unvoiced high-pass sections, in cascade order.
  const std::array<StateVariableFilter, 2>& consonant_highpass() const noexcept { return highpass_; }

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const VocoderV2Params& next) noexcept;
  void prepare(std::uint32_t sample_rate) noexcept;
  void set_highpass_coefficients() noexcept;
  void set_targets() noexcept;
  void process_block(std::span<float> samples, const float* carrier, std::uint32_t sample_rate) noexcept;
  void control_frame() noexcept;

  VocoderV2Params params_;
  VocoderBands bank_;
  std::array<float, VocoderBands::kMaxBands> snapshot_{};
  SpeechGate gate_;
  std::array<StateVariableFilter, 2> highpass_{};
  std::uint32_t rate_ = 48000;
  std::uint32_t position_ = 0;  // within the 16-sample control frame

  float voicing_ = 0.0f;
  float voicing_target_ = 0.0f;
  float voicing_coef_ = 0.0f;
  float excitation_power_ = 0.0f;
  float excitation_coef_ = 0.0f;
  float phase_ = 0.0f;
  float fallback_mix_ = 0.0f;
  float fallback_target_ = 0.0f;
  float carrier_sum_ = 0.0f;
  float carrier_mean_ = 0.0f;
  float frame_coef_50ms_ = 0.0f;  // per control frame
  Xorshift32 noise_{kNoiseSeed};

  float input_sum_ = 0.0f;
  float band_sum_sum_ = 0.0f;
  float input_mean_ = 0.0f;
  float band_mean_ = 0.0f;
  float level_gain_ = 1.0f;
  float level_target_ = 1.0f;
  float level_coef_ = 0.0f;

  float mix_ = 1.0f;
  float mix_target_ = 1.0f;
  float air_ = 0.0f;
  float air_target_ = 0.0f;
  float output_gain_ = 1.0f;
  float output_target_ = 1.0f;
  float smooth_coef_ = 0.0f;  // 20 ms, for the fallback mix, mix, air and output gain
  float whiten_coef_ = 0.0f;  // per control frame
  bool first_block_ = true;
};

}  // namespace kivo::dsp
