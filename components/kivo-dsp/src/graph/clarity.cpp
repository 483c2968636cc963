/*
 * Filters a tapped signal to a band, delays it and adds it to the output under a smoothed gain.
 * prepare_clarity designs the four sections and must run before clarity_filter; clarity_mix then
 * takes the filtered band through the ring, picks a target gain and glides towards it. Filter
 * states, ring, powers and gain persist in ClarityState between blocks, so blocks must arrive in
 * order.
 */
#include "graph/clarity.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "graph/delay_ring.h"

namespace kivo::dsp {
namespace {

constexpr double kMinCutoffHz = 10.0;
constexpr double kMaxCutoffFractionOfRate = 0.45;
// Q of the two sections of a fourth-order Butterworth response.
constexpr double kButterworthQ1 = 0.5411961;
constexpr double kButterworthQ2 = 1.3065630;
constexpr float kMaxRelativeGain = 3.981072f;  // +12 dB
constexpr double kPowerSmoothingSeconds = 0.3;
constexpr double kGainSmoothingSeconds = 0.05;
constexpr float kSilentBandPower = 1e-10f;

enum class Pass { High, Low };

// Dividing by a0 leaves a leading denominator coefficient of 1. The numerator is b0 times (1, -2,
// 1) for high-pass, which cancels DC, and b0 times (1, 2, 1) for low-pass, which cancels the
// Nyquist frequency.
ClarityState::Section design(Pass pass, double cutoff_hz, double q, std::uint32_t rate) {
  const double w0 = 2.0 * std::numbers::pi * cutoff_hz / rate;
  const double cos_w0 = std::cos(w0);
  const double alpha = std::sin(w0) / (2.0 * q);
  const double a0 = 1.0 + alpha;
  const double b1 = pass == Pass::High ? -(1.0 + cos_w0) : 1.0 - cos_w0;
  const double b0 = pass == Pass::High ? (1.0 + cos_w0) / 2.0 : (1.0 - cos_w0) / 2.0;
  ClarityState::Section s;
  s.b0 = static_cast<float>(b0 / a0);
  s.b1 = static_cast<float>(b1 / a0);
  s.b2 = static_cast<float>(b0 / a0);
  s.a1 = static_cast<float>(-2.0 * cos_w0 / a0);
  s.a2 = static_cast<float>((1.0 - alpha) / a0);
  return s;
}

// A fixed level applies from the first sample (-20 dB gives 0.1); a relative one fades in from
// zero, as no power has been measured yet.
float start_gain(const ClarityState& clarity) {
  return clarity.fixed_level ? static_cast<float>(std::pow(10.0, clarity.level_db / 20.0)) : 0.0f;
}

}  // namespace

void prepare_clarity(ClarityState& clarity, std::uint32_t sample_rate) noexcept {
  // At 48000 Hz the cutoffs are limited to 10..21600 Hz. std::clamp needs ordered bounds, so the
  // rate must be at least 23.
  const double top = kMaxCutoffFractionOfRate * sample_rate;
  const double low = std::clamp(clarity.low_hz, kMinCutoffHz, top);
  const double high = std::clamp(clarity.high_hz, kMinCutoffHz, top);
  clarity.sections = {design(Pass::High, low, kButterworthQ1, sample_rate),
                      design(Pass::High, low, kButterworthQ2, sample_rate),
                      design(Pass::Low, high, kButterworthQ1, sample_rate),
                      design(Pass::Low, high, kButterworthQ2, sample_rate)};
  clarity.rate = sample_rate;
  reset_clarity(clarity);
}

void reset_clarity(ClarityState& clarity) noexcept {
  for (ClarityState::Section& s : clarity.sections) s.s1 = s.s2 = 0.0f;
  std::fill(clarity.ring.begin(), clarity.ring.end(), 0.0f);
  clarity.write_index = 0;
  clarity.power_mid = 0.0f;
  clarity.power_clarity = 0.0f;
  clarity.gain = start_gain(clarity);
}

void set_clarity_delay(ClarityState& clarity, std::uint64_t delay) noexcept {
  // Setting the same delay again keeps the audio in the ring.
  if (delay == clarity.delay) return;
  std::fill(clarity.ring.begin(), clarity.ring.end(), 0.0f);
  clarity.write_index = 0;
  clarity.delay = delay;
}

void clarity_filter(ClarityState& clarity, std::span<const float> in, std::span<float> out) noexcept {
  for (std::size_t i = 0; i < in.size(); ++i) {
    float x = in[i];
    for (ClarityState::Section& s : clarity.sections) {
      // The order matters: s1 takes the old s2 before s2 is replaced.
      const float y = s.b0 * x + s.s1;
      s.s1 = s.b1 * x - s.a1 * y + s.s2;
      s.s2 = s.b2 * x - s.a2 * y;
      x = y;
    }
    out[i] = x;
  }
}

void clarity_mix(ClarityState& clarity, std::span<float> mid, std::span<float> band,
                 std::uint32_t sample_rate) noexcept {
  // The band is delayed before it is measured, so both powers describe the same stretch of signal.
  delay_through(clarity.ring, clarity.write_index, clarity.delay, band);
  const double level = std::pow(10.0, clarity.level_db / 20.0);
  // Holding the present gain is the fallback for an empty block or a nearly silent band, where the
  // ratio below would soar.
  float target = clarity.gain;
  if (clarity.fixed_level) {
    target = static_cast<float>(level);
  } else if (!mid.empty()) {
    double sum_mid = 0.0;
    double sum_band = 0.0;
    for (std::size_t i = 0; i < mid.size(); ++i) {
      sum_mid += static_cast<double>(mid[i]) * mid[i];
      sum_band += static_cast<double>(band[i]) * band[i];
    }
    const double n = static_cast<double>(mid.size());
    // Deriving the weight from the block length keeps the 0.3 s time constant for varying block
    // sizes; 480 samples at 48000 Hz give about 0.967.
    const float a = static_cast<float>(std::exp(-n / (kPowerSmoothingSeconds * sample_rate)));
    clarity.power_mid = a * clarity.power_mid + (1.0f - a) * static_cast<float>(sum_mid / n);
    clarity.power_clarity = a * clarity.power_clarity + (1.0f - a) * static_cast<float>(sum_band / n);
    if (clarity.power_clarity > kSilentBandPower) {
      // The root turns a power ratio into an amplitude ratio: powers of 0.01 and 0.0001 give 10,
      // which at a level of 0 dB is capped to 3.98.
      const double relative = std::sqrt(clarity.power_mid / clarity.power_clarity) * level;
      target = std::min(static_cast<float>(relative), kMaxRelativeGain);
    }
  }
  const float coefficient = static_cast<float>(1.0 - std::exp(-1.0 / (kGainSmoothingSeconds * sample_rate)));
  for (std::size_t i = 0; i < mid.size(); ++i) {
    clarity.gain += coefficient * (target - clarity.gain);
    mid[i] += clarity.gain * band[i];
  }
}

}  // namespace kivo::dsp
