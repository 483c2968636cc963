/*
 * Adds a filtered feedback echo to the untouched input and lowers that echo while the input is
 * loud. For each sample the envelope is updated first, then the duck gain is derived from it, then
 * the line is read and written. Ducking acts on the output alone, so the repeats inside the line
 * keep their own level. Line, envelope and filter state persist between blocks, and a change of
 * rate clears them together.
 */
#include "effects/ducking_echo/ducking_echo.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/echo_tap.h"
#include "helpers/level_math.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::DuckingEchoParams> {
  static constexpr std::string_view kName = "DuckingEchoParams";
  static const FieldTable<kivo::dsp::DuckingEchoParams>& fields() {
    using kivo::dsp::DuckingEchoParams;
    static const FieldTable<DuckingEchoParams> table{
        field("delay_ms", &DuckingEchoParams::delay_ms),
        field("feedback", &DuckingEchoParams::feedback),
        field("echo_level", &DuckingEchoParams::echo_level),
        field("duck_amount", &DuckingEchoParams::duck_amount),
        field("duck_threshold_db", &DuckingEchoParams::duck_threshold_db),
        field("duck_attack_ms", &DuckingEchoParams::duck_attack_ms),
        field("duck_release_ms", &DuckingEchoParams::duck_release_ms)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr std::size_t kCreationLineSamples = 96000;
constexpr std::size_t kLineSeconds = 2;
// Even a rate of 0 leaves a line of 4 samples, so process needs no branch for an empty line.
constexpr std::size_t kLineGuardSamples = 4;
constexpr float kMaxFeedback = 0.9f;
// Caps the envelope-to-threshold ratio, which limits the reduction to 1 - 1/4 = 0.75 of
// duck_amount.
constexpr float kMaxDuckRatio = 4.0f;
// 2 pi x 3000 Hz: the feedback low-pass's cut-off in radians per second.
constexpr float kLowPassRadiansPerSecond = 18849.557f;

// The follower's per-sample coefficient for a time constant: 0 (an instant move) for 0 ms, and for
// negative or undefined times, whose coefficient above 1 would let the envelope grow without bound.
float follower_coefficient(float time_constant_samples) {
  // 5 ms at 48000 Hz is 240 samples and gives about 0.9958. For 0 the exponent is minus infinity
  // and the result 0.
  const float coefficient = std::exp(-1.0f / time_constant_samples);
  return coefficient <= 1.0f ? coefficient : 0.0f;
}

std::size_t line_length(std::uint32_t sample_rate) { return kLineSeconds * sample_rate + kLineGuardSamples; }

}  // namespace

// The reserve covers the longest layout, guard samples included, so the assign in process stays
// within capacity up to kMaxSampleRate.
DuckingEcho::DuckingEcho() : line_(kCreationLineSamples, 0.0f) { line_.reserve(line_length(kMaxSampleRate)); }

void DuckingEcho::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    line_.assign(line_length(sample_rate), 0.0f);
    write_index_ = 0;
    envelope_ = 0.0f;
    filter_state_ = 0.0f;
  }
  const float rate = static_cast<float>(sample_rate_);
  const float threshold = db_to_linear(params_.duck_threshold_db);
  const float attack = follower_coefficient(params_.duck_attack_ms * 0.001f * rate);
  // Times are in milliseconds, so the factor 0.001 x rate turns them into samples; a new rate thus
  // keeps the same duration.
  const float release = follower_coefficient(0.001f * params_.duck_release_ms * rate);
  if (samples.empty()) return;

  const std::size_t length = line_.size();
  std::size_t read_index = echo_read_index(write_index_, echo_tap_samples(params_.delay_ms, rate, length), length);
  const float feedback = std::clamp(params_.feedback, 0.0f, kMaxFeedback);
  // At a rate of 0 the cut-off lies infinitely far above the rate: the low-pass passes everything.
  const float c = kLowPassRadiansPerSecond / rate;
  // At 48000 Hz, c is about 0.393 and k about 0.282. A rate of 0 needs its own case, because
  // infinity divided by infinity is undefined and would spoil filter_state_ for good.
  const float k = sample_rate_ > 0 ? c / (1.0f + c) : 1.0f;
  const float echo_level = params_.echo_level;
  const float duck_amount = params_.duck_amount;

  for (float& sample : samples) {
    const float x = sample;
    const float level = std::fabs(x);
    // A rising level uses the attack coefficient, a falling or equal one the release, so the two
    // times can be set apart.
    const float a = envelope_ < level ? attack : release;
    envelope_ = (1.0f - a) * level + envelope_ * a;
    float duck_gain = 1.0f;
    if (!(envelope_ <= threshold)) {
      // In this branch the ratio starts at 1, so ducking sets in without a jump. With duck_amount
      // 0.8, an envelope at twice the threshold gives 1 - 0.5 x 0.8 = 0.6, and at four times or
      // more 0.4.
      const float ratio = std::min(envelope_ / threshold, kMaxDuckRatio);
      duck_gain = 1.0f - (1.0f - 1.0f / ratio) * duck_amount;
    }
    const float y = line_[read_index];
    filter_state_ += (y - filter_state_) * k;
    // The tap goes back without duck_gain; otherwise speech would permanently weaken repeats that
    // should return once it stops.
    line_[write_index_] = feedback * filter_state_ + x;
    if (++write_index_ == length) write_index_ = 0;
    if (++read_index == length) read_index = 0;
    sample = duck_gain * (y * echo_level) + x;
  }
}

base::json::Value DuckingEcho::params() const { return write_params(params_); }

base::Result<void> DuckingEcho::set_params(base::json::Value value) {
  auto read = read_params<DuckingEchoParams>(value);
  // A failed read returns its error and leaves the running setting as it was.
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool DuckingEcho::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<DuckingEchoParams>);
  const auto* other = dynamic_cast<const DuckingEcho*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

// The envelope is cleared as well, so the echo starts unducked until new input raises it.
void DuckingEcho::reset() noexcept {
  std::fill(line_.begin(), line_.end(), 0.0f);
  write_index_ = 0;
  envelope_ = 0.0f;
  filter_state_ = 0.0f;
}

}  // namespace kivo::dsp
