#include "effects/agc/agc.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::AgcParams> {
  static constexpr std::string_view kName = "AgcParams";
  static const FieldTable<kivo::dsp::AgcParams>& fields() {
    using kivo::dsp::AgcParams;
    static const AgcParams defaults;
    static const FieldTable<AgcParams> table{
        field("target_db", &AgcParams::target_db, defaults.target_db),
        field("max_gain_db", &AgcParams::max_gain_db, defaults.max_gain_db),
        field("attack_ms", &AgcParams::attack_ms, defaults.attack_ms),
        field("release_ms", &AgcParams::release_ms, defaults.release_ms),
        field("gate_db", &AgcParams::gate_db, defaults.gate_db)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

// 300 ms: rate x 3 / 10 samples, at least one.
std::size_t window_length(std::uint32_t sample_rate) {
  return std::max<std::size_t>(static_cast<std::size_t>(sample_rate) * 3 / 10, 1);
}

// At least one sample of `ms` milliseconds at `sample_rate`.
std::size_t samples_of_ms(std::uint32_t sample_rate, std::size_t ms) {
  return std::max<std::size_t>(static_cast<std::size_t>(sample_rate) * ms / 1000, 1);
}

constexpr std::size_t kShortLevelMs = 10;   // time constant of the short-term level
constexpr float kPresenceMs = 2.0f;         // time constant of the level that admits samples to the window
constexpr std::size_t kFloorSpanMs = 200;   // one span of the noise floor's memory
constexpr std::size_t kSettleMs = 3 * kShortLevelMs;  // after a reset, the short-term level's rise from 0
constexpr std::size_t kConfirmMs = 400;  // signal past the settling in which a voice bears out a boost
constexpr std::size_t kPrimingMs = 25;      // signal after a reset that sets the gain at once
constexpr float kPrimingSmoothMs = 3.0f;    // how fast the gain follows the primed level over voice
constexpr std::size_t kYoungVoiceMs = 150;  // voice in the window below which its level reads low
constexpr float kVoiceOverFloorPower = 3.98107f;  // 6 dB, as a power ratio
constexpr float kSinePeakOverRms = 1.41421356f;
constexpr float kRisingPowerRatio = 1.99526f;   // 3 dB: how far the 2 ms level of steady voice
constexpr float kFallingPowerRatio = 0.50119f;  // rises over or falls under its 10 ms one
constexpr float kShortLevelMargin = 1.05925f;     // 0.5 dB: how far the short-term level may exceed the window's

bool is_valid(const AgcParams& params) {
  const auto in = [](float value, float min, float max) { return value >= min && value <= max; };
  return in(params.max_gain_db, 0.0f, 60.0f) && in(params.target_db, -120.0f, 12.0f) &&
         in(params.gate_db, -120.0f, 12.0f) && params.attack_ms >= 0.0f &&
         params.release_ms >= 0.0f;
}

}  // namespace

Agc::Agc() : window_(window_length(sample_rate_), 0.0f), kinds_(window_.size(), kEmpty) {
  window_.reserve(window_length(kMaxSampleRate));
  kinds_.reserve(window_length(kMaxSampleRate));
}

void Agc::restart() noexcept {
  std::fill(window_.begin(), window_.end(), 0.0f);
  std::fill(kinds_.begin(), kinds_.end(), kEmpty);
  signal_sum_ = 0.0;
  signal_count_ = 0;
  voice_sum_ = 0.0;
  voice_count_ = 0;
  position_ = 0;
  gain_ = 1.0f;
  short_power_ = 0.0f;
  presence_power_ = 0.0f;
  span_min_power_ = 0.0f;
  span_position_ = 0;
  span_index_ = 0;
  std::fill(std::begin(span_minima_), std::end(span_minima_), 0.0f);
  settled_samples_ = 0;
  measured_floor_power_ = 0.0f;
  unconfirmed_samples_ = 0;
  gain_confirmed_ = false;
  primed_samples_ = 0;
  voice_seen_ = 0;
  loudest_voice_power_ = 0.0f;
  half_cycles_ = {};
}

void Agc::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    window_.assign(window_length(sample_rate), 0.0f);
    kinds_.assign(window_.size(), kEmpty);
    restart();
  }
  const float rate = static_cast<float>(sample_rate_);
  const float target = db_to_linear(params_.target_db);
  const float max_gain = db_to_linear(params_.max_gain_db);
  const float min_gain = 1.0f / max_gain;
  const float gate = db_to_linear(params_.gate_db);
  const float gate_power = gate * gate;
  const float boost_floor = target / max_gain;
  const float boost_floor_power = boost_floor * boost_floor;
  const float sine_peak = kSinePeakOverRms * target;
  // The exponents are constant over the block, so the per-sample exponentials are too.
  const float attack = std::exp(-1.0f / (params_.attack_ms * 0.001f * rate));
  const float release = std::exp(-1.0f / (params_.release_ms * 0.001f * rate));
  const float short_keep = std::exp(-1.0f / (static_cast<float>(kShortLevelMs) * 0.001f * rate));
  const float presence_keep = std::exp(-1.0f / (kPresenceMs * 0.001f * rate));
  const float priming_keep = std::exp(-1.0f / (kPrimingSmoothMs * 0.001f * rate));
  const std::size_t span_length = samples_of_ms(sample_rate_, kFloorSpanMs);
  const std::size_t settle_length = samples_of_ms(sample_rate_, kSettleMs);
  const std::size_t confirm_length = samples_of_ms(sample_rate_, kConfirmMs);
  const std::size_t priming_length = samples_of_ms(sample_rate_, kPrimingMs);
  const std::size_t young_length = samples_of_ms(sample_rate_, kYoungVoiceMs);

  for (float& sample : samples) {
    const float square = sample * sample;
    short_power_ = short_power_ * short_keep + square * (1.0f - short_keep);
    presence_power_ = presence_power_ * presence_keep + square * (1.0f - presence_keep);

    span_min_power_ = span_position_ == 0 ? short_power_ : std::min(span_min_power_, short_power_);
    if (++span_position_ == span_length) {
      span_minima_[span_index_] = span_min_power_;
      span_index_ = (span_index_ + 1) % kFloorSpans;
      span_position_ = 0;
    }
    float floor_power = span_min_power_;
    for (const float span_min : span_minima_) floor_power = std::min(floor_power, span_min);
    // The floor as measured once the short-term level has settled: its rise from 0 after a reset
    // is the estimate's, not the signal's, and reads any steady sound as standing above it.
    const bool settling = settled_samples_ < settle_length;
    if (settling && ++settled_samples_ == settle_length) {
      measured_floor_power_ = short_power_;
    } else if (!settling) {
      measured_floor_power_ = std::min(measured_floor_power_, short_power_);
    }

    const bool has_signal = presence_power_ > gate_power;
    const std::uint8_t old_kind = kinds_[position_];
    const double old_square = static_cast<double>(window_[position_]);
    if (old_kind != kEmpty) {
      signal_sum_ -= old_square;
      --signal_count_;
    }
    if (old_kind == kVoice) {
      voice_sum_ -= old_square;
      --voice_count_;
    }
    window_[position_] = square;
    kinds_[position_] = kEmpty;
    if (has_signal) {
      signal_sum_ += static_cast<double>(square);
      ++signal_count_;
    }
    if (signal_count_ == 0) signal_sum_ = 0.0;
    const float signal_power =
        signal_count_ == 0 ? 0.0f
                           : static_cast<float>(std::max(signal_sum_ / static_cast<double>(signal_count_), 0.0));
    const float voice_floor = std::max({gate_power, boost_floor_power, floor_power * kVoiceOverFloorPower});
    // A level still rising or falling steeply (a syllable's onset or tail: its 2 ms level more
    // than 3 dB off its 10 ms one) is not the voice's level yet.
    const bool steady =
        presence_power_ < short_power_ * kRisingPowerRatio && presence_power_ > short_power_ * kFallingPowerRatio;
    const bool stands_out = !settling && short_power_ > measured_floor_power_ * kVoiceOverFloorPower &&
                            presence_power_ > measured_floor_power_ * kVoiceOverFloorPower;
    // Until a voice has stood out from the measured floor, a sound counts as voice for the first
    // kConfirmMs of signal only: what the stage started on may be a steady noise.
    const bool unproven = !gain_confirmed_ && unconfirmed_samples_ == confirm_length && !stands_out;
    const bool is_voice = has_signal && steady && short_power_ > voice_floor && presence_power_ > voice_floor &&
                          signal_power > voice_floor && !unproven;
    if (has_signal) kinds_[position_] = is_voice ? kVoice : kSignal;
    if (is_voice) {
      voice_sum_ += static_cast<double>(square);
      ++voice_count_;
      if (stands_out) gain_confirmed_ = true;
    }
    if (has_signal && !settling && !gain_confirmed_ && unconfirmed_samples_ < confirm_length) ++unconfirmed_samples_;
    if (voice_count_ == 0) voice_sum_ = 0.0;
    if (++position_ == window_.size()) position_ = 0;

    if (primed_samples_ < priming_length && has_signal) {
      // The mean square of the whole half-cycles of the signal seen since the reset, and again
      // since the first sample of voice: from the first zero crossing after the first sample to
      // the latest, each crossing placed between its two samples, so that the mean does not move
      // with where the sampling grid cuts the half-cycles. Over the voice's first half-cycles the
      // mean of what came before it stands, unless that took longer than the priming span (a
      // noise the stage met for seconds).
      HalfCycles& cycles = half_cycles_;
      if (is_voice && primed_samples_ == 0) {
        if (cycles.count > priming_length) cycles.power = 0.0f;
        cycles.started = false;
        cycles.sum = 0.0;
        cycles.count = 0;
      }
      if (cycles.peak > 0.0f && (sample < 0.0f) != (cycles.last_input < 0.0f)) {
        // Where the signal crosses zero, in samples after the previous one.
        const double at = static_cast<double>(cycles.last_input) / static_cast<double>(cycles.last_input - sample);
        const double length = static_cast<double>(cycles.count) + at - cycles.start;
        if (cycles.started && length > 0.0) cycles.power = static_cast<float>(cycles.sum / length);
        if (!cycles.started) cycles.start = at;
        cycles.started = true;
      }
      cycles.last_input = sample;
      cycles.peak = std::max(cycles.peak, std::fabs(sample));
      if (cycles.started) {
        cycles.sum += static_cast<double>(square);
        ++cycles.count;
      }
    }

    float applied = gain_;
    if (has_signal) {
      // Over voice the gain follows the voice's level both ways; over anything else only a cut
      // follows the level of all the signal seen.
      const double mean = is_voice ? voice_sum_ / static_cast<double>(voice_count_) : signal_power;
      float level = static_cast<float>(std::sqrt(std::max(mean, 0.0)));
      if (is_voice && voice_seen_ < young_length) {
        // A window that has seen little voice since the reset holds mostly its onsets and tails
        // and reads it low: until kYoungVoiceMs of voice, the loudest 10 ms level of that voice
        // (less the margin of its ripple) stands for the level where it reads higher.
        ++voice_seen_;
        loudest_voice_power_ = std::max(loudest_voice_power_, short_power_);
        level = std::max(level, std::sqrt(loudest_voice_power_) / kShortLevelMargin);
      }
      if (primed_samples_ < priming_length) {
        // The mean of the samples seen swings with the part of a period it holds beyond its
        // whole ones (a tone reads 1 dB loud two thirds into its first half-cycle, and a cut taken
        // from that holds), and the voice window admits the first milliseconds of a tone by their
        // phase (its 2 ms level against its 10 ms one) and reads it low: the gain a tone got from
        // them undershot, then rippled with them. The level here is the mean of the whole
        // half-cycles seen; before two crossings the mean of all that has been seen, no higher
        // than a sine with the highest peak seen, so that no tone met at any phase is cut deeper
        // than its whole periods ask.
        const float sine_power = half_cycles_.peak * half_cycles_.peak / (kSinePeakOverRms * kSinePeakOverRms);
        const float power = half_cycles_.power > 0.0f ? half_cycles_.power : std::min(signal_power, sine_power);
        float primed_level = std::sqrt(power);
        if (is_voice) primed_level = std::max(primed_level, std::sqrt(loudest_voice_power_) / kShortLevelMargin);
        // The gain the window reads at once; the sine-peak ceiling keeps the few samples seen
        // from lifting a rising onset. The last priming sample hands on the gain of the
        // short-term level where that reads higher: an onset that just rose weighs less in the
        // average since the reset than in the level it goes on at.
        const bool is_first = is_voice && primed_samples_ == 0;
        const bool is_last = is_voice && ++primed_samples_ == priming_length;
        const float onset_level = is_last ? std::max(primed_level, std::sqrt(short_power_)) : primed_level;
        const float desired = std::min(max_gain, std::max(min_gain, target / onset_level));
        if (!is_voice) {
          gain_ = std::min({gain_, desired, 1.0f});
        } else if (is_first || is_last) {
          gain_ = desired;
        } else {
          gain_ = gain_ * priming_keep + desired * (1.0f - priming_keep);
        }
        const float magnitude = std::fabs(sample);
        applied = magnitude * gain_ > sine_peak ? sine_peak / magnitude : gain_;
      } else {
        // The short-term level bounds the gain as well as the window's: a level that rises faster
        // than the window follows it (a voice coming back after a reset met its tail or a denoiser
        // holding it back) is cut within the attack time, not over the window's length. The
        // margin leaves the ripple of a steady voice to the window's level.
        const float short_level = std::sqrt(short_power_) / kShortLevelMargin;
        const float ceiling = std::min(max_gain, std::max(min_gain, target / std::max(level, short_level)));
        const float desired = std::min(ceiling, std::min(max_gain, std::max(min_gain, target / level)));
        if (ceiling < gain_) {
          gain_ = gain_ * attack + ceiling * (1.0f - attack);
        } else if (is_voice && desired > gain_) {
          gain_ = gain_ * release + desired * (1.0f - release);
        } else if (unproven && gain_ > 1.0f) {
          // A boost taken while the floor was unknown, which no voice above the measured floor
          // bore out in kConfirmMs of signal: a steady sound the stage started on (a room's noise,
          // a denoiser still engaging), not a voice. It goes.
          gain_ = std::max(1.0f, gain_ * release + (1.0f - release));
        }
        applied = gain_;
      }
    }
    sample *= applied;
  }
}

base::json::Value Agc::params() const { return write_params(params_); }

base::Result<void> Agc::set_params(base::json::Value value) {
  auto read = read_params<AgcParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!is_valid(*read)) return base::fail("Invalid gain limit, target, gate or response time");
  params_ = *read;
  return {};
}

bool Agc::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<AgcParams>);
  const auto* other = dynamic_cast<const Agc*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

void Agc::reset() noexcept { restart(); }

bool Agc::continue_from(const Effect& running) noexcept {
  // By its class, not its type name: a wrapper that answers for an agc is not one.
  const auto* other = dynamic_cast<const Agc*>(&running.innermost());
  if (other == nullptr || other == this || !other->is_enabled()) return false;
  // Taking over another rate's window length within the room this one has allocates nothing; a
  // copy of an instance has room for its own rate only, and then starts afresh at another.
  if (other->window_.size() > window_.capacity() || other->kinds_.size() > kinds_.capacity()) return false;
  sample_rate_ = other->sample_rate_;
  window_.resize(other->window_.size());
  kinds_.resize(other->kinds_.size());
  std::ranges::copy(other->window_, window_.begin());
  std::ranges::copy(other->kinds_, kinds_.begin());
  signal_sum_ = other->signal_sum_;
  signal_count_ = other->signal_count_;
  voice_sum_ = other->voice_sum_;
  voice_count_ = other->voice_count_;
  position_ = other->position_;
  const float max_gain = db_to_linear(params_.max_gain_db);
  gain_ = std::clamp(other->gain_, 1.0f / max_gain, max_gain);
  short_power_ = other->short_power_;
  presence_power_ = other->presence_power_;
  span_min_power_ = other->span_min_power_;
  span_position_ = other->span_position_;
  span_index_ = other->span_index_;
  std::ranges::copy(other->span_minima_, std::begin(span_minima_));
  settled_samples_ = other->settled_samples_;
  measured_floor_power_ = other->measured_floor_power_;
  unconfirmed_samples_ = other->unconfirmed_samples_;
  gain_confirmed_ = other->gain_confirmed_;
  primed_samples_ = other->primed_samples_;
  voice_seen_ = other->voice_seen_;
  loudest_voice_power_ = other->loudest_voice_power_;
  half_cycles_ = other->half_cycles_;
  return true;
}

}  // namespace kivo::dsp
