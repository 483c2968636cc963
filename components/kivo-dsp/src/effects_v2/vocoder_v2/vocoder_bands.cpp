/*
 * Lays out the vocoder's bands and derives their filter coefficients and envelope times. configure
 * rebuilds every record and so silences the bank, while refresh rewrites only the timing of the
 * active bands and relies on the centres configure left.
 */
#include "effects_v2/vocoder_v2/vocoder_bands.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects_v2/vocoder_v2/vocoder_v2.h"
#include "helpers/v2_math.h"

namespace kivo::dsp {
namespace {

// 1 - exp(-1 / max(max(t, 0) x 0.001 x fs/16, 0.001)): a time in ms per 16-sample control frame.
float frame_coefficient(float t_ms, float sample_rate) noexcept {
  return one_pole_coefficient(std::max(t_ms, 0.0f), sample_rate / 16.0f);
}

void set_timing(VocoderBand& band, const VocoderV2Params& params, float fs) noexcept {
  band.is_noise_band = band.centre_hz >= params.noise_hz;
  // 500 / centre is half a period in ms and 1500 / centre one and a half. At 100 Hz the attack is
  // at least 5 ms and the release at least 15 ms, so the envelope does not follow single cycles.
  band.attack_coef = frame_coefficient(std::max(params.attack_ms, 500.0f / band.centre_hz), fs);
  band.release_coef = frame_coefficient(std::max(params.release_ms, 1500.0f / band.centre_hz), fs);
}

}  // namespace

void set_section(StateVariableFilter& section, float frequency_hz, float sample_rate, float k, float m0, float m1,
                 float m2) noexcept {
  // The steps build on each other, a2 on a1 and a3 on a2, so their order matters.
  const float g = std::tan(std::numbers::pi_v<float> * frequency_hz / sample_rate);
  section.k = k;
  section.a1 = 1.0f / (1.0f + g * (g + k));
  section.a2 = g * section.a1;
  section.a3 = g * section.a2;
  section.m0 = m0;
  section.m1 = m1;
  section.m2 = m2;
}

void VocoderBands::configure(const VocoderV2Params& params, std::uint32_t sample_rate) noexcept {
  const float fs = static_cast<float>(sample_rate);
  count = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rounded_count(params.bands), kMinBands, kMaxBands));
  const float lo = std::min(params.low_hz, 0.2f * fs);
  const float hi = std::max(std::min(params.high_hz, 0.45f * fs), 4.0f * lo);
  // From 100 to 12800 Hz, 36 bands have 35 steps over 7 octaves, so r = 2^0.2 and bands_per_octave
  // is 5. Q is then about 4.69 and k about 0.213.
  const float r = std::pow(hi / lo, 1.0f / static_cast<float>(count - 1));
  bands_per_octave = 1.0f / std::log2(r);
  const float root = std::sqrt(r);
  const float k = 1.0f / std::clamp(0.65f / (root - 1.0f / root), 1.2f, 40.0f);
  for (std::uint32_t i = 0; i < kMaxBands; ++i) {
    VocoderBand& band = records[i];
    band = VocoderBand{};
    // Records past count repeat the last centre, so all 48 hold usable coefficients.
    band.centre_hz = std::min(lo * std::pow(r, static_cast<float>(std::min(i, count - 1))), 0.45f * fs);
    const float f = clamp_corner_hz(band.centre_hz, fs);
    // The weights 0, 1, 0 pick the section's band-pass output.
    for (StateVariableFilter& s : band.mod_filters) set_section(s, f, fs, k, 0.0f, 1.0f, 0.0f);
    for (StateVariableFilter& s : band.car_filters) set_section(s, f, fs, k, 0.0f, 1.0f, 0.0f);
    band.norm = k;
    band.is_low_band = band.centre_hz <= 1000.0f;
    band.is_high_band = band.centre_hz >= 3000.0f;
    set_timing(band, params, fs);
  }
}

void VocoderBands::refresh(const VocoderV2Params& params, std::uint32_t sample_rate) noexcept {
  const float fs = static_cast<float>(sample_rate);
  for (std::uint32_t i = 0; i < count; ++i) set_timing(records[i], params, fs);
}

}  // namespace kivo::dsp
