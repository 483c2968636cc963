#pragma once
// The cross-synthesis vocoder "cross_synth": a short-time Fourier vocoder that imposes the voice's
// spectrum (the processed block, the modulator) on a carrier arriving through the side input
// "carrier", or on an internal band-limited sawtooth at `fallback_hz` while the carrier is missing
// or silent. Frames of 512 samples every 128 (Hann windows, 257 bins); the dry path is delayed by
// the same 512 samples, the fixed latency.
//
// Around the spectral core: a speech gate that mutes non-speech before analysis, "Song / Words"
// (`melody`) moving from per-bin cross-synthesis to a cepstral voice envelope laid over the
// carrier's own harmonics, consonant helpers (voice passthrough and shaped noise in bright frames),
// a formant shift, and "Groove hold", which keeps a slowly learned voice envelope sounding for a
// while after the voice stops. The voiced flag comes from the graph's analysis record, or, without
// one, from a pitch tracker the effect runs only while a hold feature is on (live edits included).
//
// A rate change recomputes numbers and clears nothing. The transforms, rings and bin arrays are
// made at creation; nothing allocates afterwards. One thread at a time.
//
// A running instance takes another one's whole setting (`take_params_from`) as `set_params` would,
// with the same state cleared, and allocates nothing doing so.

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "fft/complex_fft.h"
#include "helpers/enabled_flag.h"
#include "helpers/speech_gate.h"
#include "helpers/xorshift.h"
#include "pitch/pitch_follower.h"

namespace kivo::dsp {

struct CrossSynthParams {
  float detail = 1.0f;
  float character = 0.0f;
  float tonal = 0.0f;
  float formant_semitones = 0.0f;
  float unvoiced = 0.5f;
  float unvoiced_hz = 2500.0f;
  float carrier_floor_db = -40.0f;
  float smooth_attack_ms = 0.0f;
  float smooth_ms = 0.0f;
  float gate_db = -120.0f;
  float gate_margin_db = 10.0f;
  float gate_range_db = 80.0f;
  float fallback = 1.0f;
  float fallback_hz = 110.0f;
  float output_db = 0.0f;
  float mix = 1.0f;
  float melody = 0.0f;
  float lifter_ms = 1.8f;
  float env_frames = 4.0f;
  float noise = 0.0f;
  float carrier_width_hz = 600.0f;
  float sustain = 0.0f;
  float hold_ms = 0.0f;
  float hold_db = -6.0f;
};

// The mean of `input` (257 bins) over a window whose half-width grows with frequency,
// max(floor(k / 8), 1) bins, cut at both ends; `prefix` holds the 258 running sums.
void smooth_proportional_bands(std::span<const float, 257> input, std::span<float, 257> output,
                               std::span<double, 258> prefix) noexcept;

// V (257 bins) read at bin j of the envelope moved up by the frequency ratio `rho` (> 0): V[j / rho]
// by linear interpolation, V[0] at and below bin 0, V[256] beyond bin 255.
float formant_shifted(std::span<const float, 257> v, std::size_t j, float rho) noexcept;

// The song envelope's lifter length in samples: trunc(rate x lifter_ms / 1000), 4 when below 5,
// at most 255.
std::uint64_t cepstral_lifter_length(std::uint32_t sample_rate, float lifter_ms) noexcept;

// The smallest half-width of the song path's carrier smoothing: round(width_hz / (rate / 512)) bins.
std::uint64_t carrier_width_bins(std::uint32_t sample_rate, float width_hz) noexcept;

class CrossSynth final : public EffectWithEnabledFlag {
 public:
  static constexpr std::size_t kFrame = 512;
  static constexpr std::size_t kHop = 128;
  static constexpr std::size_t kBins = 257;
  static constexpr std::size_t kHistory = 8;
  static constexpr std::uint32_t kNoiseSeed = 0x5EEDC0DE;

  CrossSynth();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  void process_with_side_input(std::span<float> samples, std::optional<std::span<const float>> side,
                               std::uint32_t sample_rate) noexcept override;
  std::uint64_t latency_samples() const noexcept override { return kFrame; }
  std::uint8_t chain_order() const noexcept override { return 30; }
  std::string_view type_id() const noexcept override { return "cross_synth"; }
  std::string_view display_name() const noexcept override { return "Cross-synthesis vocoder (carrier input)"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;
  std::span<const std::string_view> side_input_names() const noexcept override;
  std::span<const ParamDescriptor> param_descriptors() const noexcept override;
  bool set_param(std::string_view key, float value) noexcept override;
  bool wants_graph_context() const noexcept override { return hold_features_on(); }
  void set_graph_context(const GraphContext& context) noexcept override;

  // Read-only views for tests and benchmarks.
  const SpeechGate& gate() const noexcept { return gate_; }
  bool has_pitch_tracker() const noexcept { return follower_.tracker() != nullptr; }
  bool holding() const noexcept { return holding_; }
  float hold_gain() const noexcept { return hold_gain_; }
  std::uint32_t hold_length() const noexcept { return hold_length_; }
  std::uint32_t fade_length() const noexcept { return fade_length_; }
  std::uint32_t arming_length() const noexcept { return arming_length_; }
  float learning_coefficient() const noexcept { return learn_coef_; }
  float gain_coefficient() const noexcept { return gain_coef_; }
  float brightness() const noexcept { return brightness_; }
  float fallback_mix() const noexcept { return fallback_mix_; }
  std::uint32_t noise_state() const noexcept { return noise_.state(); }
  std::span<const float, kBins> song_envelope() const noexcept { return envelope_; }
  std::span<const float, kBins> carrier_width_power() const noexcept { return width_power_; }

  // Runs the envelope estimators on a given voice and carrier power (257 bins each), as a frame
  // does; for tests.
  void update_envelopes_for_testing(std::span<const float, kBins> voice,
                                    std::span<const float, kBins> carrier) noexcept;
  // The bin loop of one frame on given spectra (512 bins each, the voice's replaced by the
  // output spectrum) with the brightness, smoothed power and hold state as they stand; for tests.
  void shape_spectrum_for_testing(std::span<std::complex<float>, kFrame> voice,
                                  std::span<const std::complex<float>, kFrame> carrier) noexcept;

 private:
  // Puts a checked setting in force, as `set_params` does once it has read and checked one: the
  // same coefficients re-derived and the same state cleared. Allocates nothing.
  void apply_params(const CrossSynthParams& next) noexcept;
  bool hold_features_on() const noexcept {
    return params_.gate_db > -120.0f && (params_.sustain > 0.0f || params_.hold_ms > 0.0f);
  }
  void derive_for_rate(std::uint32_t sample_rate) noexcept;
  void update_derived() noexcept;
  void set_targets() noexcept;
  void process_block(std::span<float> samples, const float* carrier, std::uint32_t sample_rate) noexcept;
  void hold_bookkeeping(std::size_t block_length) noexcept;
  void control_step(bool has_carrier) noexcept;
  void run_frame() noexcept;
  void shape_spectrum(float carrier_total) noexcept;
  void update_envelopes() noexcept;

  CrossSynthParams params_;
  std::uint32_t rate_ = 48000;
  ComplexFft fft_{kFrame};
  std::array<float, kFrame> analysis_window_{};
  std::array<float, kFrame> synthesis_window_{};
  std::array<float, kFrame> modulator_ring_{};
  std::array<float, kFrame> carrier_ring_{};
  std::array<float, kFrame> dry_ring_{};
  std::size_t ring_position_ = 0;
  std::size_t hop_counter_ = 0;
  std::array<float, kFrame> accumulator_{};
  std::array<float, kHop> hop_buffer_{};
  std::array<std::complex<float>, kFrame> voice_{};
  std::array<std::complex<float>, kFrame> carrier_{};
  std::array<std::complex<float>, kFrame> cepstrum_{};
  std::array<float, kBins> voice_power_{};
  std::array<float, kBins> smoothed_power_{};
  std::array<float, kBins> carrier_power_{};
  std::array<float, kBins> smoothed_voice_bands_{};
  std::array<float, kBins> smoothed_carrier_bands_{};
  std::array<float, kBins> averaged_power_{};
  std::array<float, kBins> envelope_{};
  std::array<float, kBins> width_power_{};
  std::array<float, kBins> held_envelope_{};
  std::array<std::array<float, kBins>, kHistory> history_{};
  std::size_t history_index_ = 0;
  std::array<double, kBins + 1> prefix_{};
  SpeechGate gate_;

  float carrier_follower_ = 0.0f;
  float carrier_coef_ = 0.0f;  // 50 ms
  float saw_phase_ = 0.0f;
  float fallback_mix_ = 0.0f;
  float fallback_target_ = 0.0f;
  float smooth_coef_ = 0.0f;  // 20 ms: fallback mix, mix, output gain
  float mix_ = 1.0f;
  float mix_target_ = 1.0f;
  float output_gain_ = 1.0f;
  float output_target_ = 1.0f;
  float brightness_ = 0.0f;
  float attack_coef_ = 1.0f;   // per frame
  float release_coef_ = 1.0f;  // per frame

  std::uint32_t hold_length_ = 0;
  std::uint32_t fade_length_ = 1;
  std::uint32_t arming_length_ = 1;
  std::uint32_t voiced_run_ = 0;
  std::uint32_t hold_timer_ = 0;
  bool holding_ = false;
  float hold_gain_ = 0.0f;
  float learn_coef_ = 0.0f;  // per frame
  float gain_coef_ = 0.0f;   // per frame
  std::uint32_t step_counter_ = 0;

  PitchFollower follower_;
  bool analysis_voiced_ = false;
  bool analysis_arrived_ = false;
  bool feed_tracker_ = false;
  bool block_voiced_ = false;
  bool hold_active_ = false;  // this block runs the hold bookkeeping

  Xorshift32 noise_{kNoiseSeed};
  bool first_block_ = true;
};

}  // namespace kivo::dsp
