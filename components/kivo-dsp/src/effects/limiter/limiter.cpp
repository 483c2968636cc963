/*
 * Delays the signal and turns it down ahead of peaks that would pass the ceiling. For each sample
 * `process` writes the delay line, updates a queue holding the window's maximum, lets the envelope
 * follow that maximum and derives the gain from it. `configure` computes what depends on rate and
 * release, and must run after either changes. The queue's indices, the sample counter and the
 * delay line belong together and are cleared together.
 */
#include "effects/limiter/limiter.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::LimiterParams> {
  static constexpr std::string_view kName = "LimiterParams";
  static const FieldTable<kivo::dsp::LimiterParams>& fields() {
    static const FieldTable<kivo::dsp::LimiterParams> table{
        field("ceiling_db", &kivo::dsp::LimiterParams::ceiling_db),
        field("release_ms", &kivo::dsp::LimiterParams::release_ms)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

// The f32 just above 0.005: exact multiples of 200 Hz give exact lookaheads (48000 Hz -> 240).
constexpr float kLookaheadSecondsPerHz = 0.0050000004f;
constexpr float kMinReleaseMs = 10.0f;
constexpr float kMaxReleaseMs = 1000.0f;

// The fraction is dropped: 44100 Hz gives 220. The minimum of 1 covers rates below 200 Hz.
std::uint64_t lookahead_for(std::uint32_t sample_rate) {
  return std::max<std::uint64_t>(count_from_float(static_cast<float>(sample_rate) * kLookaheadSecondsPerHz), 1);
}

}  // namespace

Limiter::Limiter() {
  // Reserving for the highest rate must come before `configure`, whose later `assign` calls then
  // fit in the existing room.
  const std::uint64_t longest = lookahead_for(kMaxSampleRate);
  delay_line_.reserve(longest + 1);
  peaks_.reserve(longest + 2);
  configure();
}

void Limiter::configure() {
  const float rate = static_cast<float>(sample_rate_);
  const float release_ms = std::clamp(params_.release_ms, kMinReleaseMs, kMaxReleaseMs);
  // For 150 ms at 48000 Hz this is exp(-1 / 7200), about 0.99986, so the envelope falls to about
  // 37% in 150 ms.
  release_coefficient_ = std::exp(-1.0f / (release_ms * 0.001f * rate));
  lookahead_ = lookahead_for(sample_rate_);
  // An unchanged length keeps delayed audio and envelope, so a new release time causes no gap. In
  // the constructor the line is still empty and the setup below runs.
  if (delay_line_.size() == lookahead_ + 1) return;
  delay_line_.assign(lookahead_ + 1, 0.0f);
  peaks_.assign(lookahead_ + 2, Peak{0, 0.0f});
  peaks_front_ = 0;
  peaks_size_ = 0;
  write_position_ = 0;
  sample_counter_ = 0;
  envelope_ = 0.0f;
}

void Limiter::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    configure();
  }
  const float ceiling = db_to_linear(params_.ceiling_db);
  const std::uint64_t slots = lookahead_ + 1;
  const std::uint64_t window = lookahead_;
  const std::size_t capacity = peaks_.size();
  for (float& sample : samples) {
    const float input = sample;
    // There is one slot more than the lookahead, so this is the oldest one: with 241 slots and
    // write position 0 it reads slot 1.
    const float delayed = delay_line_[(slots + write_position_ - window) % slots];
    delay_line_[write_position_] = input;
    if (++write_position_ == slots) write_position_ = 0;

    const float magnitude = std::fabs(input);
    // A newer sample at least as loud outlasts these entries, so they can no longer be the
    // maximum. Equal ones go too.
    while (peaks_size_ > 0 &&
           magnitude >= peaks_[(peaks_front_ + peaks_size_ - 1) % capacity].magnitude) {
      --peaks_size_;
    }
    // The push comes before expiry, so up to lookahead + 2 entries can exist for a moment, which
    // is the ring's capacity.
    peaks_[(peaks_front_ + peaks_size_) % capacity] = Peak{sample_counter_, magnitude};
    ++peaks_size_;
    // Adding to the index avoids an unsigned underflow in the first samples. With a window of 240,
    // a peak at 1000 still counts at 1240, when it leaves the delay line, and drops out at 1241.
    // The entry just pushed ends the loop.
    while (peaks_[peaks_front_].index + window < sample_counter_) {
      peaks_front_ = (peaks_front_ + 1) % capacity;
      --peaks_size_;
    }
    const float held = peaks_[peaks_front_].magnitude;

    const float released = envelope_ * release_coefficient_;
    envelope_ = released > held ? released : held;  // h when the comparison is undefined
    ++sample_counter_;

    const float gain = envelope_ > ceiling ? ceiling / envelope_ : 1.0f;
    // The envelope is at least as large as the delayed sample, so the clamp only trims rounding
    // excess.
    sample = std::clamp(delayed * gain, -ceiling, ceiling);
  }
}

base::json::Value Limiter::params() const { return write_params(params_); }

base::Result<void> Limiter::set_params(base::json::Value value) {
  auto read = read_params<LimiterParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  // Without this the new release time would have no effect; the ceiling is read afresh in
  // `process`.
  configure();
  return {};
}

bool Limiter::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<LimiterParams>);
  const auto* other = dynamic_cast<const Limiter*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  // Derives the release from the new setting; the lookahead follows the rate alone, so nothing is
  // laid out anew.
  configure();
  return true;
}

void Limiter::reset() noexcept {
  envelope_ = 0.0f;
  peaks_front_ = 0;
  peaks_size_ = 0;
  sample_counter_ = 0;
  std::fill(delay_line_.begin(), delay_line_.end(), 0.0f);
  write_position_ = 0;
}

}  // namespace kivo::dsp
