/*
 * Builds reverb impulse responses from seeded noise and a table of presets. Noise is split into
 * three bands that decay at their own speeds, early reflections are added on top, and the sum is
 * scaled to unit energy. A second-channel response goes through the shaping function afterwards,
 * which gates, filters and rescales it in place. Both functions keep their filter and generator
 * state in locals, so equal arguments repeat the same result.
 */
#include "effects_v2/reverb_ir_v2/impulse_response.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

#include "helpers/level_math.h"
#include "helpers/v2_math.h"
#include "helpers/xorshift.h"

namespace kivo::dsp {
namespace {

struct Reflection {
  float time_ms;
  float gain;
};

// `base_decay_s` is the time the middle band takes to fall by 60 dB at a decay scale of 1; the two
// factors multiply it for the bands above and below. Only the first `reflection_count` entries are
// used, and they must be in ascending time because the last one sets the noise onset.
struct IrPreset {
  std::string_view name;
  float base_decay_s;  // T0
  float high_factor;   // l
  float low_factor;    // h
  float fade_in_s;     // g
  std::array<Reflection, 4> reflections;
  std::size_t reflection_count;
};

// The first entry is the fallback of `find_preset`, so moving another preset there changes what
// unknown names sound like.
constexpr std::array<IrPreset, 7> kPresets{{
    {"room", 0.5f, 0.65f, 1.05f, 0.008f, {{{4.0f, 0.55f}, {7.5f, 0.4f}, {11.0f, 0.3f}}}, 3},
    {"hall", 1.9f, 0.55f, 1.15f, 0.045f, {{{17.0f, 0.45f}, {29.0f, 0.35f}, {41.0f, 0.3f}, {53.0f, 0.22f}}}, 4},
    {"plate", 1.3f, 0.85f, 0.9f, 0.002f, {}, 0},
    {"booth", 0.22f, 0.7f, 1.0f, 0.003f, {{{2.1f, 0.5f}, {3.7f, 0.35f}, {5.3f, 0.25f}}}, 3},
    {"helmet", 0.07f, 0.9f, 0.6f, 0.0005f, {{{0.6f, 0.7f}, {1.1f, 0.55f}, {1.7f, 0.45f}, {2.4f, 0.35f}}}, 4},
    {"garage", 1.4f, 0.45f, 1.1f, 0.02f, {{{6.0f, 0.6f}, {11.0f, 0.5f}, {17.0f, 0.4f}, {23.0f, 0.32f}}}, 4},
    {"cathedral", 2.4f, 0.5f, 1.2f, 0.07f, {{{23.0f, 0.4f}, {37.0f, 0.35f}, {55.0f, 0.3f}, {71.0f, 0.25f}}}, 4},
}};

const IrPreset& find_preset(std::string_view name) {
  for (const IrPreset& preset : kPresets) {
    if (preset.name == name) return preset;
  }
  return kPresets[0];
}

// A second-order Butterworth section in transposed direct form II, designed in double precision
// and run in single precision with tiny states flushed.
struct ButterworthSection {
  float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
  float s1 = 0.0f, s2 = 0.0f;

  // `frequency_hz` must stay below half the rate; callers cap it at 0.49 of the rate. Dividing by
  // a0 here spares `tick` that division. The low-pass passes DC at gain 1, and the high-pass
  // numerator sums to 0, which removes DC.
  static ButterworthSection design(bool high_pass, double frequency_hz, double sample_rate, double two_q) {
    const double w0 = 2.0 * std::numbers::pi * frequency_hz / sample_rate;
    const double alpha = std::sin(w0) / two_q;
    const double cosine = std::cos(w0);
    const double a0 = 1.0 + alpha;
    ButterworthSection section;
    if (high_pass) {
      section.b0 = static_cast<float>((1.0 + cosine) / 2.0 / a0);
      section.b1 = static_cast<float>(-(1.0 + cosine) / a0);
    } else {
      section.b0 = static_cast<float>((1.0 - cosine) / 2.0 / a0);
      section.b1 = static_cast<float>((1.0 - cosine) / a0);
    }
    section.b2 = section.b0;
    section.a1 = static_cast<float>(-2.0 * cosine / a0);
    section.a2 = static_cast<float>((1.0 - alpha) / a0);
    return section;
  }

  float tick(float x) noexcept {
    const float y = b0 * x + s1;
    // Uses s2 from the previous sample, so it must run before s2 is overwritten.
    s1 = flush_tiny(b1 * x - a1 * y + s2);
    s2 = flush_tiny(b2 * x - a2 * y);
    return y;
  }
};

// Two cascaded sections (2Q = 1.082, then 2.614): a fourth-order Butterworth response.
struct FourthOrderButterworth {
  ButterworthSection first;
  ButterworthSection second;

  FourthOrderButterworth(bool high_pass, double frequency_hz, double sample_rate)
      : first(ButterworthSection::design(high_pass, frequency_hz, sample_rate, 1.082)),
        second(ButterworthSection::design(high_pass, frequency_hz, sample_rate, 2.614)) {}

  float tick(float x) noexcept { return second.tick(first.tick(x)); }
};

void normalise_energy(std::span<float> samples) {
  float energy = 0.0f;
  for (const float s : samples) energy += s * s;
  // An all-zero response is left as it is, since scaling it would divide by zero. For the samples
  // 3 and 4 the energy is 25 and the scale 0.2, giving 0.6 and 0.8.
  if (energy > 0.0f) {
    const float scale = 1.0f / std::sqrt(energy);
    for (float& s : samples) s *= scale;
  }
}

}  // namespace

std::vector<float> synthesize_impulse_response(std::string_view preset_name, float decay_scale, float damping,
                                               std::uint32_t sample_rate, std::uint32_t seed, bool stereo_variant) {
  const IrPreset& preset = find_preset(preset_name);
  const float rate = static_cast<float>(sample_rate);
  const float decay = decay_scale * preset.base_decay_s;
  // At 48000 Hz "cathedral" with scale 1 asks for 1.1 x 2.4 + 0.08 = 2.72 s and is cut to 2.5 s,
  // 120000 samples.
  const std::size_t length = static_cast<std::size_t>(
      count_from_float(std::trunc(std::min((1.1f * decay + 0.08f) * rate, 2.5f * rate))));
  std::vector<float> samples(std::max<std::size_t>(length, 128), 0.0f);

  // Uses the name as passed, so an unknown name gets the "room" shape with noise seeded by its own
  // length. A xorshift started at 0 would return 0 for ever, hence the replacement by 1.
  std::uint32_t state = seed ^ (static_cast<std::uint32_t>(preset_name.size()) * 7919u) ^ 0x12345678u;
  if (state == 0) state = 1;
  Xorshift32 noise(state);

  // One-pole smoothing factors; the constants are 1 / (2 pi f) for 3000 Hz and 400 Hz. At 48000 Hz
  // the first time constant is about 2.55 samples, giving a factor near 0.675.
  const float c3000 = std::exp(-1.0f / std::max(rate * 5.3051648e-5f, 0.001f));
  const float c400 = std::exp(-1.0f / std::max(rate * 0.00039788737f, 0.001f));
  const float low_decay = std::max(preset.low_factor * decay, 0.01f);
  const float mid_decay = std::max(decay, 0.01f);
  // Damping 0, 0.5 and 1 multiply the preset's high factor by 1.3, 1.0 and 0.7. "hall" at 0.5 and
  // scale 1 gets 0.55 x 1.9, about 1.05 s.
  const float high_decay =
      std::max(std::clamp((1.3f - 0.6f * damping) * preset.high_factor, 0.1f, 1.2f) * decay, 0.01f);
  // Noise starts at half the time of the last reflection: 26.5 ms for "hall", whose last one is at
  // 53 ms. Without reflections it starts at once.
  const float onset_s =
      preset.reflection_count == 0 ? 0.0f : preset.reflections[preset.reflection_count - 1].time_ms * 0.5f * 0.001f;

  // Above 48000 Hz the noise would also fill the range beyond 20 kHz, so it is low-passed there.
  const bool is_band_limited = sample_rate > 48000;
  FourthOrderButterworth anti_alias(false, std::min(0.49 * sample_rate, 20000.0), sample_rate);
  float lp3 = 0.0f;
  float lp4 = 0.0f;
  for (std::size_t i = 0; i < length; ++i) {
    // The top 24 bits fit a float exactly and map to -1 up to just below 1; the middle value
    // 0x800000 gives 0.
    const float white = static_cast<float>(noise.next() >> 8) * 0x1p-24f * 2.0f - 1.0f;
    const float q = is_band_limited ? anti_alias.tick(white) : white;
    const float t = static_cast<float>(i) / rate;
    lp3 += (q - lp3) * (1.0f - c3000);
    lp4 += (q - lp4) * (1.0f - c400);
    // 6.907755 is ln 1000, so each band has fallen to a thousandth, 60 dB down, when t reaches its
    // decay time.
    const float e_high = std::exp(-6.907755f * t / high_decay);
    const float e_mid = std::exp(-6.907755f * t / mid_decay);
    const float e_low = std::exp(-6.907755f * t / low_decay);
    const float ramp = std::clamp((t - onset_s) / preset.fade_in_s, 0.0f, 1.0f);
    // The three bands add up to q again, so only their different decays colour the noise. Squaring
    // the ramp makes the start softer: halfway through, the gain is 0.25.
    samples[i] = ((q - lp3) * e_high + (lp3 - lp4) * e_mid + lp4 * e_low) * ramp * ramp;
  }

  for (std::size_t k = 0; k < preset.reflection_count; ++k) {
    const Reflection& reflection = preset.reflections[k];
    const float time_ms = stereo_variant ? reflection.time_ms * 1.07f : reflection.time_ms;
    const std::uint64_t position = count_from_float(std::trunc(time_ms * 0.001f * rate));
    // Polarity changes with every seven samples of position: 4 ms at 48000 Hz is sample 192, 192 /
    // 7 is 27, odd, so the click is negative.
    float sign = (position / 7) % 2 == 0 ? 1.0f : -1.0f;
    if (stereo_variant && k % 2 == 1) sign = -sign;
    const std::array<float, 3> shape{0.5f, 1.0f, 0.5f};
    for (std::size_t j = 0; j < shape.size(); ++j) {
      // A click that reaches past the end is cut off, not wrapped; the length does not grow to fit
      // it.
      if (position + j < samples.size()) samples[position + j] += shape[j] * reflection.gain * sign;
    }
  }
  normalise_energy(samples);
  return samples;
}

void shape_stereo_impulse_response(std::vector<float>& samples, std::uint32_t sample_rate) {
  const float rate = static_cast<float>(sample_rate);
  const std::uint64_t gap = count_from_float(std::trunc(0.0025f * rate));
  // At least 1, so a gap of 0 samples at a very low rate does not divide by zero. At 48000 Hz gap
  // and fade are 120 samples each, and sample 180 gets a ramp of 0.5 and a gain of 0.25.
  const float fade = static_cast<float>(std::max<std::uint64_t>(gap, 1));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i < gap) {
      samples[i] = 0.0f;
    } else {
      const float ramp = std::min(static_cast<float>(i - gap) / fade, 1.0f);
      samples[i] *= ramp * ramp;
    }
  }
  // Filtering after the gate keeps the opening silence, because the filter starts at rest and
  // gives 0 for 0. It also removes energy, so the scaling has to come after it.
  FourthOrderButterworth high_pass(true, std::min(0.49 * sample_rate, 200.0), sample_rate);
  for (float& s : samples) s = high_pass.tick(s);
  normalise_energy(samples);
  for (float& s : samples) s *= 0.9f;
}

}  // namespace kivo::dsp
