/*
 * Steers the signal toward a target loudness with a slow gain, then holds peaks under a ceiling
 * with a second, fast one. process measures the mean square of a high-passed copy, and every 16
 * samples control_tick decides whether the level counts as speech and moves gain_db_, which
 * process turns into a linear ramp. The first speech after a reset is measured briefly, then
 * approach brings the gain to the result. The carried-state pair lets a fresh instance skip that
 * start, and must be used before it has heard speech.
 */
#include "effects_v2/leveler/leveler.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"

namespace kivo::dsp {
namespace {

using P = LevelerParams;
constexpr std::array<RangedField<P>, 10> kFields{{
    {"target_db", &P::target_db, -40.0f, -6.0f},
    {"max_gain_db", &P::max_gain_db, 0.0f, 36.0f},
    {"max_cut_db", &P::max_cut_db, 0.0f, 36.0f},
    {"attack_ms", &P::attack_ms, 5.0f, 2000.0f},
    {"release_ms", &P::release_ms, 20.0f, 10000.0f},
    {"gate_db", &P::gate_db, -90.0f, -20.0f},
    {"gate_margin_db", &P::gate_margin_db, 0.0f, 30.0f},
    {"hold_ms", &P::hold_ms, 0.0f, 2000.0f},
    {"ceiling_db", &P::ceiling_db, -24.0f, 0.0f},
    {"fast_start_ms", &P::fast_start_ms, 0.0f, 10000.0f},
}};

constexpr std::uint64_t kControlPeriod = 16;
constexpr float kFastStartMeasureMs = 60.0f;
constexpr float kTooQuietDb = 18.0f;
constexpr float kTooQuietResetMs = 1500.0f;
constexpr float kCarryAfterSpeechMs = 300.0f;

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::LevelerParams> {
  static constexpr std::string_view kName = "LevelerParams";
  static const FieldTable<kivo::dsp::LevelerParams>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::LevelerParams>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

Leveler::Leveler() { derive(48000.0f); }

void Leveler::derive(float sample_rate) noexcept {
  sample_rate_ = sample_rate;
  // The limit keeps the corner below half the sample rate, even at very low rates.
  detector_.design(FilterShape::HighPass, std::min(0.49f * sample_rate, 80.0f), sample_rate, 0.707f, 0.0f);
  mean_square_coefficient_ = 1.0f - std::exp(-1.0f / std::max(0.02f * sample_rate, 0.001f));
  ceiling_release_ = 1.0f - std::exp(-1.0f / std::max(0.08f * sample_rate, 0.001f));
}

void Leveler::approach(const BlockValues& block) noexcept {
  gain_db_ += (approach_target_db_ - gain_db_) * block.approach_coefficient;
  // An exponential glide never quite arrives, so the last 0.25 dB is jumped and normal levelling
  // takes over. A 10 dB move gets there in about 92 ms.
  if (std::fabs(approach_target_db_ - gain_db_) < 0.25f) {
    gain_db_ = approach_target_db_;
    approaching_ = false;
  }
}

void Leveler::control_tick(const BlockValues& block) noexcept {
  const LevelerParams& p = params_;
  const float l = block.tick_ms;
  const float level = 10.0f * std::log10(std::max(mean_square_, 1e-24f));
  const float wanted = std::clamp(p.target_db - level, -p.max_cut_db, p.max_gain_db);
  // The input level that the present gain would bring to the target: with a target of -18 dB and a
  // gain of 12 dB, -30 dB.
  const float expected = p.target_db - gain_db_;

  // The floor drops quickly, by a fifth of the distance per tick, but rises only 3 dB per second,
  // so speech hardly lifts it.
  if (noise_floor_db_ > level) {
    noise_floor_db_ += (level - noise_floor_db_) * 0.2f;
  } else {
    noise_floor_db_ += block.floor_rise_db;
  }
  noise_floor_db_ = std::clamp(noise_floor_db_, -100.0f, -20.0f);

  const bool fast_start = p.fast_start_ms > 0.0f;
  // Once active, the threshold sits 3 dB lower so that a level hovering around it does not toggle
  // the state.
  bool speech = level > std::max(p.gate_db, noise_floor_db_ + p.gate_margin_db) - (was_active_ ? 3.0f : 0.0f);
  bool resumed_after_quiet = false;
  // Sound more than 18 dB under the expected level is treated as background until 1.5 s of it has
  // added up. Silence does not clear that sum, only speech at a normal level or a reset does. Then
  // it is accepted, and speech_ms_ restarts so the gain adapts at the faster rate.
  if (speech && fast_start && fast_start_done_ && level < expected - kTooQuietDb) {
    const float before = too_quiet_ms_;
    too_quiet_ms_ += l;
    if (too_quiet_ms_ < kTooQuietResetMs) {
      speech = false;
    } else {
      if (before < kTooQuietResetMs) speech_ms_ = 0.0f;
      resumed_after_quiet = true;
    }
  }

  if (speech) {
    was_active_ = true;
    hold_countdown_ = block.hold_length;
    if (!resumed_after_quiet) {
      too_quiet_ms_ = 0.0f;
      if (fast_start && !fast_start_done_) {
        fast_start_sum_ += mean_square_;
        ++fast_start_count_;
        speech_ms_ += l;
        const bool cutting = gain_db_ > wanted;
        // While measuring, the gain may fall all the way within a 5 ms time constant but rises
        // only to 6 dB short of the wanted value, because the level is not yet known well.
        const float toward = cutting ? wanted : std::max(wanted - 6.0f, gain_db_);
        const float tau = cutting ? 5.0f : std::max(p.attack_ms / 3.0f, 5.0f);
        gain_db_ += (toward - gain_db_) * (1.0f - std::exp(-l / tau));
        if (speech_ms_ >= kFastStartMeasureMs) {
          // Powers are averaged before taking the logarithm, so loud ticks weigh more than they
          // would in a mean of dB values. The aim is 2 dB under the target: for -18 dB and a
          // measured -40 dB, a gain of 20 dB, limits permitting.
          const float measured = 10.0f * std::log10(std::max(fast_start_sum_ / static_cast<float>(fast_start_count_), 1e-24f));
          approach_target_db_ = std::clamp(p.target_db - 2.0f - measured, -p.max_cut_db, p.max_gain_db);
          approaching_ = true;
          fast_start_done_ = true;
        }
        return;
      }
    }
    if (approaching_) {
      approach(block);
      speech_ms_ += l;
      return;
    }
    // Early speech adapts with time constants three times shorter.
    const float w = speech_ms_ < p.fast_start_ms ? 3.0f : 1.0f;
    speech_ms_ += l;
    float tau;
    if (gain_db_ > wanted) {
      tau = std::max(p.attack_ms / w, 5.0f);
    } else if (level < expected - 6.0f) {
      // A level over 6 dB below the expected one is often just a soft passage, so the gain rises
      // four times more slowly.
      tau = 4.0f * p.release_ms / w;
    } else {
      tau = std::max(p.release_ms / w, 20.0f);
    }
    gain_db_ += (wanted - gain_db_) * (1.0f - std::exp(-l / tau));
    return;
  }

  // Without speech the gain is left where it is, so pauses are not pumped up; only an approach
  // already under way continues, and only during the hold.
  if (hold_countdown_ < kControlPeriod + 1) {
    hold_countdown_ = 0;
    was_active_ = false;
    return;
  }
  hold_countdown_ -= kControlPeriod;
  if (was_active_ && approaching_) approach(block);
}

void Leveler::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  const float rate = static_cast<float>(sample_rate);
  if (rate != sample_rate_) derive(rate);
  const bool has_ceiling = params_.ceiling_db < 0.0f;
  const float ceiling = gain_from_db(params_.ceiling_db);
  const float tick_ms = 16000.0f / rate;
  const BlockValues block{tick_ms, 3.0f * tick_ms / 1000.0f, 1.0f - std::exp(-tick_ms / 25.0f),
                          count_from_float(params_.hold_ms * 0.001f * rate)};
  for (float& sample : samples) {
    const float x = finite_or_zero(sample);
    const float h = detector_.tick(x);
    mean_square_ = flush_tiny(mean_square_ + (h * h - mean_square_) * mean_square_coefficient_);
    if (countdown_ == 0) {
      control_tick(block);
      gain_step_ = (gain_from_db(gain_db_) - gain_) / static_cast<float>(kControlPeriod);
      countdown_ = kControlPeriod;
    }
    --countdown_;
    gain_ += gain_step_;
    const float a = std::fabs(x * gain_);
    const float target = has_ceiling && a > ceiling ? ceiling / a : 1.0f;
    // Taking the smaller value cuts at once and recovers over 80 ms. With a ceiling of 0.5, a peak
    // of 0.8 gets 0.625 on that very sample.
    ceiling_gain_ = std::min(target, ceiling_gain_ + (1.0f - ceiling_gain_) * ceiling_release_);
    sample = x * gain_ * ceiling_gain_;
  }
}

base::json::Value Leveler::params() const { return write_params(params_); }

base::Result<void> Leveler::set_params(base::json::Value value) {
  auto read = read_checked_params<LevelerParams>(value, kFields);
  if (!read) return std::unexpected(std::move(read.error()));
  // No coefficient from derive depends on the settings, so the running gain and state carry on.
  params_ = *read;
  return {};
}

bool Leveler::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<LevelerParams>);
  const auto* other = dynamic_cast<const Leveler*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

std::optional<float> Leveler::export_carried_state() const noexcept {
  if (approaching_ || speech_ms_ < kCarryAfterSpeechMs) return std::nullopt;
  // Hands over an input level, not a gain, so a receiver with another target still computes a
  // fitting gain.
  return params_.target_db - gain_db_;
}

void Leveler::import_carried_state(float level_db) noexcept {
  // A used instance needs a reset first, as any speech already counted makes it ignore the value.
  if (!std::isfinite(level_db) || speech_ms_ != 0.0f) return;
  gain_db_ = std::clamp(params_.target_db - level_db, -params_.max_cut_db, params_.max_gain_db);
  gain_ = gain_from_db(gain_db_);
  gain_step_ = 0.0f;
  fast_start_done_ = true;
  approaching_ = false;
  // Counts the fast phase as finished, so levelling goes on at normal speed.
  speech_ms_ = params_.fast_start_ms;
}

void Leveler::reset() noexcept {
  detector_.clear();
  mean_square_ = 0.0f;
  was_active_ = false;
  fast_start_done_ = false;
  hold_countdown_ = 0;
  countdown_ = 0;
  approaching_ = false;
  speech_ms_ = 0.0f;
  fast_start_sum_ = 0.0f;
  fast_start_count_ = 0;
  too_quiet_ms_ = 0.0f;
  noise_floor_db_ = -70.0f;
  gain_db_ = 0.0f;
  gain_ = 1.0f;
  gain_step_ = 0.0f;
  ceiling_gain_ = 1.0f;
}

}  // namespace kivo::dsp
