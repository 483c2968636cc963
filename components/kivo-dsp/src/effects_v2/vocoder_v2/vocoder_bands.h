#pragma once
// The filter bank of the second-generation vocoder: up to 48 logarithmically spaced bands, each
// with two band-pass sections in cascade for the voice and two for the carrier, its envelopes and
// its synthesis gain.
//
//   VocoderBands bank;
//   bank.configure(params, 48000);  // layout; clears every band
//   bank.refresh(params, 48000);    // envelope times and the noise split only; state kept
//
// Centres run from min(low_hz, 0.2 fs) to min(high_hz, 0.45 fs) (at least two octaves apart) with
// the ratio r between neighbours; every section has Q = 0.65 / (sqrt(r) - 1/sqrt(r)) within
// 1.2..40, so neighbouring bands overlap, and each band-pass output is scaled by k = 1/Q for unit
// gain at the centre. Envelope times never run faster than half a period (attack) or one and a
// half periods (release) of the band's centre and act once per 16-sample control frame.
//
// A fixed array inside the owner; nothing allocates. One thread at a time.

#include <array>
#include <cstdint>

#include "helpers/state_variable_filter.h"

namespace kivo::dsp {

struct VocoderV2Params;

// Gives the section the trapezoidal coefficients for g = tan(pi f / fs) (f already limited to
// 5..0.49 fs), damping k and output weights m0, m1, m2; the states are left alone.
void set_section(StateVariableFilter& section, float frequency_hz, float sample_rate, float k, float m0, float m1,
                 float m2) noexcept;

struct VocoderBand {
  std::array<StateVariableFilter, 2> mod_filters{};
  std::array<StateVariableFilter, 2> car_filters{};
  float centre_hz = 0.0f;
  float norm = 0.0f;  // the damping k; scales each band-pass output to unit gain at the centre
  float mod_power_acc = 0.0f;
  float car_power_acc = 0.0f;
  float mod_env = 0.0f;
  float car_env = 0.0f;
  float whiten_avg = 0.0f;
  float attack_coef = 0.0f;   // per control frame
  float release_coef = 0.0f;  // per control frame
  float gain = 0.0f;
  float gain_step = 0.0f;
  bool is_noise_band = false;  // centre >= noise_hz
  bool is_low_band = false;    // centre <= 1000 Hz
  bool is_high_band = false;   // centre >= 3000 Hz
};

struct VocoderBands {
  static constexpr std::uint32_t kMaxBands = 48;
  static constexpr std::uint32_t kMinBands = 16;

  std::array<VocoderBand, kMaxBands> records{};
  std::uint32_t count = 40;  // active bands, 16..48
  float bands_per_octave = 0.0f;

  void configure(const VocoderV2Params& params, std::uint32_t sample_rate) noexcept;
  void refresh(const VocoderV2Params& params, std::uint32_t sample_rate) noexcept;
};

}  // namespace kivo::dsp
