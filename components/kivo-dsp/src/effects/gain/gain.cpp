/*
 * Multiplies the voice by a linear gain and spreads a change of gain_db over a short straight
 * ramp, so that it makes no step. set_params and set_param both end in apply_gain_db, which sets
 * the target and the ramp that process then walks sample by sample. While sample_rate_ is 0 a
 * change takes effect at once.
 */
#include "effects/gain/gain.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/live_edit.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::GainParams> {
  static constexpr std::string_view kName = "GainParams";
  static const FieldTable<kivo::dsp::GainParams>& fields() {
    static const FieldTable<kivo::dsp::GainParams> table{
        field("gain_db", &kivo::dsp::GainParams::gain_db)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr float kMinGainDb = -60.0f;
constexpr float kMaxGainDb = 24.0f;
constexpr float kLiveMinGainDb = -40.0f;

constexpr std::array<ParamDescriptor, 1> kDescriptors{{
    {"gain_db", "Gain", "dB", kLiveMinGainDb, kMaxGainDb, 0.5f},
}};

}  // namespace

void Gain::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  // The rest of a ramp was counted in samples of the old rate, so it ends on its target here.
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    current_gain_ = target_gain_;
    ramp_remaining_ = 0;
  }
  for (float& sample : samples) {
    if (ramp_remaining_ > 0) {
      current_gain_ += ramp_step_;
      // Lands on the exact target, dropping the rounding that the added steps gathered.
      if (--ramp_remaining_ == 0) current_gain_ = target_gain_;
    }
    sample *= current_gain_;
  }
}

base::json::Value Gain::params() const { return write_params(params_); }

base::Result<void> Gain::set_params(base::json::Value value) {
  auto read = read_params<GainParams>(value);
  if (!read) return base::fail("Invalid gain params: " + read.error().message);
  // A NaN or infinite gain leaves the setting as it was; std::clamp would let NaN through.
  if (!std::isfinite(read->gain_db)) return {};
  apply_gain_db(std::clamp(read->gain_db, kMinGainDb, kMaxGainDb));
  return {};
}

void Gain::reset() noexcept {
  ramp_remaining_ = 0;
  ramp_step_ = 0.0f;
  current_gain_ = target_gain_;
  sample_rate_ = 0;
}

std::span<const ParamDescriptor> Gain::param_descriptors() const noexcept { return kDescriptors; }

bool Gain::set_param(std::string_view key, float value) noexcept {
  if (key != "gain_db" || !is_accepted_live_value(value, kLiveMinGainDb, kMaxGainDb)) return false;
  apply_gain_db(value);
  return true;
}

void Gain::apply_gain_db(float gain_db) noexcept {
  params_.gain_db = gain_db;
  const float target = db_to_linear(gain_db);
  if (target == target_gain_) return;
  target_gain_ = target;
  if (sample_rate_ == 0) {
    current_gain_ = target;
    return;
  }
  // 240 samples (5 ms) at 48000 Hz; the minimum of 1 keeps the division below defined for rates
  // under 200. A change during a ramp starts from the gain reached so far.
  ramp_remaining_ = std::max<std::uint64_t>(sample_rate_ / 200, 1);
  ramp_step_ = (target - current_gain_) / static_cast<float>(ramp_remaining_);
}

}  // namespace kivo::dsp
