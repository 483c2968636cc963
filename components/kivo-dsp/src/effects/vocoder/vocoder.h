#pragma once
// The channel vocoder ("vocoder") with its own carrier (H. Dudley, "Remaking speech", JASA 11(2),
// 1939). The voice is split into 4..32 band-pass bands spaced logarithmically from 80 Hz to
// min(0.45 x rate, 8000) Hz; an envelope follower per band (attack_ms while rising, release_ms while
// falling) shapes the same band of a synthesised carrier: a band-limited (polyBLEP) sawtooth or
// square, white noise, three detuned sawtooths ("unison"), three sawtooths on three consecutive
// melody notes ("chord"), or a supersaw ("fat_synth" is read as it). A melody of MIDI notes (0 a
// rest) at tempo_bpm (at least 30) makes the carrier play notes; without one it runs at
// carrier_freq. A 3 kHz high-pass copy of the voice (0.3) keeps consonants audible, a gate
// silences the whole output (dry share included) after 0.2 s of quiet input and restarts the melody
// when the voice returns, and mix (not clamped) blends the result with the dry voice. Latency 0.
//
// Parameters are stored as read and limited where used. Negative attack or release times act as 0
// (an instantaneous follower); the carrier phases are kept in [0, 1) whatever the frequency.
// No `set_param` edits; a running instance takes another one's settings (`take_params_from`) with
// its state kept, a melody of up to 64 notes into room it holds from creation on (a longer one only
// through `set_params`). The band lists hold 32 bands from creation on, so laying the bank out
// again (a new rate or band count) never allocates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "helpers/biquad_section.h"
#include "helpers/enabled_flag.h"
#include "helpers/xorshift.h"
#include "pitch/melody_note.h"

namespace kivo::dsp {

enum class CarrierWaveform : std::uint8_t {
  kSawtooth = 0,
  kSquare = 1,
  kNoise = 2,
  kUnison = 3,
  kChord = 4,
  kSupersaw = 5,
};

struct VocoderParams {
  float carrier_freq = 100.0f;  // Hz, while the melody is empty
  std::uint32_t num_bands = 16;  // used clamped to 4..32
  float attack_ms = 5.0f;
  float release_ms = 50.0f;
  float mix = 1.0f;
  CarrierWaveform waveform = CarrierWaveform::kSawtooth;
  std::vector<MelodyNote> melody;
  float tempo_bpm = 120.0f;
};

class Vocoder final : public EffectWithEnabledFlag {
 public:
  // The creation defaults, the bank laid out for 48000 Hz and 16 bands.
  Vocoder();

  void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
  std::string_view type_id() const noexcept override { return "vocoder"; }
  std::string_view display_name() const noexcept override { return "Vocoder"; }
  base::json::Value params() const override;
  base::Result<void> set_params(base::json::Value value) override;
  bool take_params_from(const Effect& donor) noexcept override;
  void reset() noexcept override;

  // Lays the band bank out for the stored rate and num_bands: N = num_bands clamped to 4..32 bands
  // centred at 80 (f_top / 80)^((j + 0.5) / N) Hz, f_top = min(0.45 rate, 8000), constant 0 dB peak
  // band-passes of Q = 2 + N / 8; every filter state and envelope zero. Nothing else changes.
  void configure_bands() noexcept;

 private:
  static constexpr std::size_t kMaxBands = 32;
  static constexpr std::uint32_t kSeed = 0x12345678;

  struct Band {
    TransposedDirectForm2 analysis;
    TransposedDirectForm2 carrier;
    float envelope = 0.0f;
  };

  // One carrier sample; `advance` steps the melody (clear: back to its first note).
  float carrier_sample(bool advance) noexcept;
  float noise_sample() noexcept;
  void restart_oscillators() noexcept;

  VocoderParams params_;
  float sample_rate_ = 48000.0f;
  std::uint32_t configured_bands_ = 0;  // the raw num_bands the bank was laid out from
  std::size_t band_count_ = 0;
  std::array<Band, kMaxBands> bands_{};
  std::array<SectionCoefficients, kMaxBands> coefficients_{};

  std::array<float, 5> phases_{};  // cycles
  Xorshift32 random_{kSeed};
  std::size_t melody_position_ = 0;
  float step_counter_ = 0.0f;  // samples into the current melody step
  float melody_frequency_ = 100.0f;  // Hz
  float input_energy_ = 0.0f;
  std::uint32_t quiet_samples_ = 0;  // saturating
  float high_pass_ = 0.0f;
  float previous_input_ = 0.0f;
};

}  // namespace kivo::dsp
