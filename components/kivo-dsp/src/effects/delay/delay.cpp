/*
 * Turns a block into its echo mix in place, one sample at a time, around a circular line whose
 * write and read positions advance in step. The line, the write position, the low-pass state and
 * the rate they were laid out for persist between blocks; gains and the tap distance are worked
 * out afresh in each non-empty block, so a new setting takes effect at the next one. A disabled
 * effect returns before touching either samples or state.
 */
#include "effects/delay/delay.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/echo_tap.h"
#include "helpers/live_params.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::DelayParams> {
  static constexpr std::string_view kName = "DelayParams";
  static const FieldTable<kivo::dsp::DelayParams>& fields() {
    using kivo::dsp::DelayParams;
    // filter_hz has a fallback value, taken from a default-constructed record so that the default
    // is written down in one place only.
    static const FieldTable<DelayParams> table{
        field("delay_ms", &DelayParams::delay_ms),
        field("feedback", &DelayParams::feedback),
        field("mix", &DelayParams::mix),
        field("filter_hz", &DelayParams::filter_hz, DelayParams{}.filter_hz)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

// Two seconds at 48000 Hz, matching the initial sample_rate_, so a first block at that rate finds
// the line already laid out.
constexpr std::size_t kCreationLineSamples = 96000;
constexpr float kLineSeconds = 2.0f;
// Staying below 1 makes the loop lose level on each pass; at 1 the repeats would not fade.
constexpr float kMaxFeedback = 0.95f;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

constexpr std::array<ParamDescriptor, 2> kDescriptors{{
    {"feedback", "Feedback", "", 0.0f, 0.9f, 0.01f},
    {"mix", "Mix", "", 0.0f, 1.0f, 0.01f},
}};
// Kept in the same order as kDescriptors, because set_param hands over both tables together; add
// or move entries in both.
constexpr std::array<float DelayParams::*, 2> kLiveMembers{&DelayParams::feedback, &DelayParams::mix};

std::size_t line_length(std::uint32_t sample_rate) {
  return static_cast<std::size_t>(count_from_float(kLineSeconds * static_cast<float>(sample_rate)));
}

}  // namespace

// Reserving for the highest rate lets the assign in process reuse this storage; an allocation
// failing there would end the program, since process is noexcept.
Delay::Delay() : line_(kCreationLineSamples, 0.0f) { line_.reserve(line_length(kMaxSampleRate)); }

void Delay::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  // This runs before the empty-block check, so even an empty block at a new rate lays out the
  // line.
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    line_.assign(line_length(sample_rate), 0.0f);
    write_index_ = 0;
    filter_state_ = 0.0f;
  }
  const float feedback = std::clamp(params_.feedback, 0.0f, kMaxFeedback);
  const float mix = std::clamp(params_.mix, 0.0f, 1.0f);
  if (samples.empty()) return;

  const float rate = static_cast<float>(sample_rate_);
  const float dry_gain = 1.0f - mix;
  const std::size_t length = line_.size();
  if (length == 0) {
    // Only a rate of 0 leaves no line: the tap is silent.
    for (float& sample : samples) sample *= dry_gain;
    return;
  }
  // For example, 250 ms at 48000 Hz is 12000 samples; with write index 100 and length 96000 the
  // read index is 100 + 96000 - 12000 = 84100.
  std::size_t read_index = echo_read_index(write_index_, echo_tap_samples(params_.delay_ms, rate, length), length);

  if (params_.filter_hz > 0.0f) {
    const float t = kTwoPi * params_.filter_hz / rate;
    // This form keeps k between 0 and 1 for positive finite t, so the filter cannot overshoot. At
    // 1000 Hz and a rate of 48000, t is about 0.131 and k about 0.116.
    const float k = t / (1.0f + t);
    for (float& sample : samples) {
      const float x = sample;
      const float y = line_[read_index];
      filter_state_ += (y - filter_state_) * k;
      line_[write_index_] = feedback * filter_state_ + x;
      if (++write_index_ == length) write_index_ = 0;
      if (++read_index == length) read_index = 0;
      sample = y * mix + x * dry_gain;
    }
  } else {
    for (float& sample : samples) {
      const float x = sample;
      const float y = line_[read_index];
      // With feedback 0.3 and mix 0.5, an input of 1 returns as 0.5, then 0.15, then 0.045.
      line_[write_index_] = feedback * y + x;
      if (++write_index_ == length) write_index_ = 0;
      if (++read_index == length) read_index = 0;
      sample = y * mix + x * dry_gain;
    }
  }
}

base::json::Value Delay::params() const { return write_params(params_); }

base::Result<void> Delay::set_params(base::json::Value value) {
  auto read = read_params<DelayParams>(value);
  // Leaving before the assignment keeps the previous setting whole when reading fails.
  if (!read) return std::unexpected(std::move(read.error()));
  params_ = *read;
  return {};
}

bool Delay::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<DelayParams>);
  const auto* other = dynamic_cast<const Delay*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

// Keeps the parameters, the rate and the line's length, so the next block at the same rate needs
// no new layout.
void Delay::reset() noexcept {
  std::fill(line_.begin(), line_.end(), 0.0f);
  write_index_ = 0;
  filter_state_ = 0.0f;
}

std::span<const ParamDescriptor> Delay::param_descriptors() const noexcept { return kDescriptors; }

bool Delay::set_param(std::string_view key, float value) noexcept {
  return set_described_param(kDescriptors, kLiveMembers, params_, key, value);
}

}  // namespace kivo::dsp
