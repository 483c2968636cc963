/*
 * Follows the signal power and glides the applied gain once per sample; once per frame it turns
 * that power into a level, tracks the noise floor and picks the gain to glide towards. Until
 * `configure` has run the coefficients are 0 and neither follower moves.
 */
#include "helpers/speech_gate.h"

#include <cmath>

#include "helpers/v2_math.h"
#include "helpers/vocoder_common.h"

namespace kivo::dsp {
namespace {

// The smaller of two levels, taking the other operand when one is not a number.
float min_ignoring_nan(float a, float b) noexcept {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return b < a ? b : a;
}

}  // namespace

void SpeechGate::configure(float sample_rate) noexcept {
  const float control_rate = sample_rate / 16.0f;
  power_attack = one_pole_coefficient(1.0f, sample_rate);
  power_release = one_pole_coefficient(25.0f, sample_rate);
  level_coef = one_pole_coefficient(20.0f, control_rate);
  open_coef = one_pole_coefficient(1.0f, sample_rate);
  close_coef = one_pole_coefficient(40.0f, sample_rate);
  slot_frames = std::max<std::uint32_t>(truncated_u32(0.1f * control_rate), 1);
  hold_samples = truncated_u32(0.03f * sample_rate);
  hold_step = kFrame;
  freeze_limit = truncated_u32(10.0f * sample_rate);
  freeze_left = freeze_limit;
}

void SpeechGate::reset() noexcept {
  // The floor stays at -120 dB until all sixteen entries are overwritten, about 1.6 s of unfrozen
  // frames.
  history.fill(-120.0f);
  write_index = 0;
  power_env = 0.0f;
  floor_db = -120.0f;
  level_db = -120.0f;
  slot_count = 0;
  hold = 0;
  gain = 1.0f;
  smoothed_gain = 1.0f;
  freeze_left = freeze_limit;
}

float SpeechGate::push_sample(float x) noexcept {
  const float p = x * x;
  power_env = flush_tiny(power_env + (p - power_env) * (p > power_env ? power_attack : power_release));
  smoothed_gain = flush_tiny(smoothed_gain + (gain - smoothed_gain) * (gain > smoothed_gain ? open_coef : close_coef));
  return smoothed_gain;
}

bool SpeechGate::update(float threshold_db, float margin_db, float range_db, bool freeze) noexcept {
  // The bound gives -240 dB for silence; log10(0) would drive level_db to minus infinity and then
  // to NaN.
  const float level = 10.0f * std::log10(std::max(power_env, 1e-24f));
  level_db += (level - level_db) * level_coef;
  if (!freeze) {
    slot_min = slot_count > 0 ? min_ignoring_nan(slot_min, level_db) : level_db;
    slot_count += 1;
    if (slot_count >= slot_frames) {
      history[write_index] = slot_min;
      write_index = (write_index + 1) % 16;
      slot_count = 0;
    }
  }
  // Counting the unfinished slot lets the floor fall at once; it rises only as old minima are
  // overwritten.
  float lowest = slot_min;
  for (const float h : history) lowest = min_ignoring_nan(lowest, h);
  floor_db = std::clamp(lowest, -120.0f, -15.0f);
  const float threshold = std::max(threshold_db, floor_db + margin_db);
  // The unsmoothed level decides, so an onset does not wait for level_db.
  if (level >= threshold) {
    hold = hold_samples;
    gain = 1.0f;
    return true;
  }
  if (hold > 0) {
    // The count is unsigned, so the last step must stop at 0 instead of wrapping.
    hold = hold > hold_step ? hold - hold_step : 0;
    gain = 1.0f;
    return true;
  }
  // With range_db at 80, a level 5 dB short gets 30 dB, a gain of about 0.032.
  const float attenuation_db = min_ignoring_nan((threshold - level) * 6.0f, range_db);
  gain = std::pow(10.0f, -0.05f * attenuation_db);
  return false;
}

}  // namespace kivo::dsp
