/*
 * Shifts the pitch of a voice by copying two-period grains of the input to new spacings in an
 * output ring that runs ahead of playback. For each sample, `process` stores the input, updates
 * the period and voicing estimates, lets `process_mark` add at most one grain at future output
 * times, then plays and clears the slot for the present time. Input, grain sums, weights and
 * voicing share one clock, `time_`, and one index mask, so they must be resized and cleared
 * together, as `configure` and `reset` do.
 */
#include "effects/pitch_shift_psola/pitch_shift_psola.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"

// The defaults given here repeat the member initialisers of `PsolaPitchParams`, so the two have to
// change together.
template <>
struct kivo::base::json::RecordTraits<kivo::dsp::PsolaPitchParams> {
  static constexpr std::string_view kName = "PsolaPitchParams";
  static const FieldTable<kivo::dsp::PsolaPitchParams>& fields() {
    using kivo::dsp::PsolaPitchParams;
    static const FieldTable<PsolaPitchParams> table{
        field("semitones", &PsolaPitchParams::semitones, 0.0f),
        field("mix", &PsolaPitchParams::mix, 1.0f)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr YinConfig kPitchConfig{0.15f, 50.0f, 800.0f};
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;
constexpr float kMaxSemitones = 12.0f;
constexpr float kMinShiftSemitones = 0.01f;  // a smaller shift counts as none
constexpr float kMinConfidence = 0.7f;
constexpr float kLowestPitchHz = 50.0f;
constexpr float kHighestPitchHz = 800.0f;
constexpr float kSmoothingSeconds = 0.005f;  // period, voicing attack and mix
constexpr float kReleaseSeconds = 0.02f;     // voicing release
constexpr float kInitialPeriodDivisor = 200.0f;  // the period starts at rate / 200 (5 ms)
constexpr float kMinWeightSum = 1e-5f;
constexpr float kMinCurvature = 1e-10f;

std::uint64_t longest_period(std::uint32_t rate) {
  return static_cast<std::uint64_t>(std::ceil(static_cast<float>(rate) / kLowestPitchHz));
}

// Eight longest periods exceed a grain's furthest reach, about three back into the input and two
// ahead in the output. The power of two lets a mask replace the modulo: at 48 kHz, 8 x 960 + 32 =
// 7712 becomes 8192.
std::size_t ring_size_for(std::uint32_t rate) { return std::bit_ceil(8 * longest_period(rate) + 32); }

}  // namespace

PsolaPitch::PsolaPitch() : pitch_(kPitchConfig, 48000.0f) {
  for (std::size_t i = 0; i <= kWindowSteps; ++i) {
    window_[i] = static_cast<float>(
        0.5 * (1.0 + std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(kWindowSteps))));
  }
  // Room for the highest rate, so that a rate change inside `process` never allocates.
  const std::size_t capacity = ring_size_for(kMaxRate);
  input_.reserve(capacity);
  grain_sum_.reserve(capacity);
  weight_sum_.reserve(capacity);
  voicing_.reserve(capacity);
  configure(48000);
}

// The rate is stored first because `reset` derives the starting period from it. `assign` stays
// within the capacity reserved by the constructor for rates up to `kMaxRate`.
void PsolaPitch::configure(std::uint32_t rate) {
  sample_rate_ = rate;
  max_period_ = longest_period(rate);
  // A peak may lie half a period after its mark and its grain reads one period further, hence 3/2
  // periods; the 2 extra samples cover the sub-sample peak offset and the interpolation neighbour.
  analysis_lag_ = 3 * max_period_ / 2 + 2;
  // This exceeds the lag by one longest period plus 2 samples, so the earliest output of a grain,
  // one period before its centre, has not been played yet when the mark is handled.
  latency_ = max_period_ + 3 * max_period_ / 2 + 4;
  ring_size_ = ring_size_for(rate);
  input_.assign(ring_size_, 0.0f);
  grain_sum_.assign(ring_size_, 0.0f);
  weight_sum_.assign(ring_size_, 0.0f);
  voicing_.assign(ring_size_, 0.0f);
  const float rate_hz = static_cast<float>(rate);
  if (rate >= kMinRate && rate_hz != pitch_.sample_rate()) pitch_.set_sample_rate(rate_hz);
  reset();
}

float PsolaPitch::input_at(std::int64_t time) const noexcept {
  const auto now = static_cast<std::int64_t>(time_);
  if (time < 0 || time > now || now - time >= static_cast<std::int64_t>(ring_size_)) return 0.0f;
  return input_[static_cast<std::size_t>(time) & (ring_size_ - 1)];
}

void PsolaPitch::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  if (sample_rate < kMinRate || sample_rate > kMaxRate) {
    std::fill(samples.begin(), samples.end(), 0.0f);
    return;
  }
  DenormalGuard guard;
  if (sample_rate != sample_rate_) configure(sample_rate);

  const float rate = static_cast<float>(sample_rate_);
  const double ratio = std::exp2(static_cast<double>(params_.semitones) / 12.0);
  const float tau = kSmoothingSeconds * rate;
  // One-pole coefficient shared by the period and the mix: at 48 kHz tau is 240 samples, so each
  // sample closes about 0.4% of the remaining gap.
  const float keep = std::exp(-1.0f / tau);
  const float attack_step = 1.0f / tau;
  const float release_step = 1.0f / (kReleaseSeconds * rate);
  const float min_period = rate / kHighestPitchHz;
  const float max_period = static_cast<float>(max_period_);
  // A negligible shift fades to the dry path instead of bypassing it, so the latency stays the
  // same.
  const float target_mix = std::fabs(params_.semitones) < kMinShiftSemitones ? 0.0f : params_.mix;
  const std::size_t mask = ring_size_ - 1;

  for (float& sample : samples) {
    const float x = sample;
    const std::size_t slot = static_cast<std::size_t>(time_) & mask;
    input_[slot] = x;

    const YinEstimate pitch = pitch_.process(std::span<const float>(&x, 1));
    if (pitch.voiced && pitch.confidence > kMinConfidence && pitch.frequency >= kLowestPitchHz &&
        pitch.frequency <= kHighestPitchHz) {
      period_ += (std::clamp(rate / pitch.frequency, min_period, max_period) - period_) * (1.0f - keep);
      voicing_level_ = std::min(voicing_level_ + attack_step, 1.0f);
    } else {
      // The period is held while unvoiced, so marks continue at the last spacing and the fading
      // tail still has grains.
      voicing_level_ = std::max(voicing_level_ - release_step, 0.0f);
    }

    if (time_ >= analysis_lag_) {
      const std::uint64_t mark_time = time_ - analysis_lag_;
      // The level goes to the output time at which the input sample `analysis_lag_` back is heard,
      // which keeps the fades aligned with the delayed voice.
      voicing_[(mark_time + latency_) & mask] = voicing_level_;
      // One check per sample suffices: the mark advances by at least 1 each time, so marks cannot
      // pile up.
      if (static_cast<double>(mark_time) >= next_mark_) process_mark(period_, ratio);
    }

    const float dry = time_ >= latency_ ? input_at(static_cast<std::int64_t>(time_ - latency_)) : 0.0f;
    const float shifted = weight_sum_[slot] > kMinWeightSum ? grain_sum_[slot] / weight_sum_[slot] : dry;
    smoothed_mix_ += (target_mix - smoothed_mix_) * (1.0f - keep);
    const float wet_share = smoothed_mix_ * voicing_[slot];
    sample = shifted * wet_share + dry * (1.0f - wet_share);

    // Slots are reused after `ring_size_` samples and grains add to what they find, so a played
    // slot must be zeroed.
    grain_sum_[slot] = 0.0f;
    weight_sum_[slot] = 0.0f;
    voicing_[slot] = 0.0f;
    ++time_;
  }
}

// Lays one grain for the mark at `next_mark_`. With a period of 200 and a ratio of 2, marks come
// every 100 samples while grains still span 400, so periods are repeated and the pitch rises
// without a change in duration.
void PsolaPitch::process_mark(double period, double ratio) noexcept {
  const double mark = next_mark_;
  // Advancing before any early return means a skipped grain only leaves a gap, which `process`
  // fills with other grains or the dry voice.
  next_mark_ += std::max(period / ratio, 1.0);
  const auto now = static_cast<std::int64_t>(time_);

  // The waveform's peak near the mark, refined between samples by a parabola.
  const auto first = static_cast<std::int64_t>(std::ceil(mark - period / 2.0));
  const auto last = static_cast<std::int64_t>(std::floor(mark + period / 2.0));
  std::int64_t peak = first;
  float peak_value = input_at(first);
  for (std::int64_t k = first + 1; k <= last; ++k) {
    const float value = input_at(k);
    if (value > peak_value) {
      peak_value = value;
      peak = k;
    }
  }
  const float before = input_at(peak - 1);
  const float after = input_at(peak + 1);
  // Neighbours of 0.6 and 0.8 around a peak of 0.9 give a curvature of -0.4 and an offset of 0.25
  // sample towards the larger one. A flat top keeps the whole-sample peak, avoiding a division by
  // nearly zero.
  const float curvature = before - 2.0f * peak_value + after;
  double centre_in = static_cast<double>(peak);
  if (std::fabs(curvature) > kMinCurvature) {
    // Infinite neighbours make the parabola undefined (NaN, which a clamp lets through); the peak
    // sample itself is the centre then, so every grain position stays a finite number.
    const double offset = 0.5 * static_cast<double>(before - after) / curvature;
    if (std::isfinite(offset)) centre_in += std::clamp(offset, -0.5, 0.5);
  }

  // The grain covers output times [centre - P, centre + P] and reads the input around the peak.
  const double centre_out = mark + static_cast<double>(latency_);
  const auto out_first = static_cast<std::int64_t>(std::ceil(centre_out - period));
  const auto out_last = static_cast<std::int64_t>(std::floor(centre_out + period));
  // One constant maps output to input time for the whole grain. With mark 1000, latency 2404, peak
  // 1030 and period 200, outputs 3204..3604 read inputs 830..1230.
  const double shift = centre_in - centre_out;
  const auto in_first = static_cast<std::int64_t>(std::floor(static_cast<double>(out_first) + shift));
  const auto in_last = static_cast<std::int64_t>(std::floor(static_cast<double>(out_last) + shift));
  const auto ring = static_cast<std::int64_t>(ring_size_);
  // A grain is dropped whole if it would write to a played slot, read past the newest input (`+ 1`
  // is the interpolation neighbour) or outrun the ring. Negative input times are accepted because
  // `input_at` returns 0 for them.
  if (out_first <= now || in_last + 1 > now || out_last - now >= ring ||
      (in_first >= 0 && now - in_first >= ring)) {
    return;
  }

  const std::size_t mask = ring_size_ - 1;
  for (std::int64_t o = out_first; o <= out_last; ++o) {
    const double distance = std::fabs(static_cast<double>(o) - centre_out);
    // Distance from the centre in window steps: 50 samples at a period of 200 is step 512, weight
    // about 0.854. At the very edge the step equals `kWindowSteps` and the weight stays 0, so
    // `step + 1` never passes the table's end.
    const double q = std::min(distance / period * static_cast<double>(kWindowSteps),
                              static_cast<double>(kWindowSteps));
    const auto step = static_cast<std::size_t>(q);
    float weight = 0.0f;
    if (step < kWindowSteps) {
      const auto phi = static_cast<float>(q - static_cast<double>(step));
      weight = (1.0f - phi) * window_[step] + phi * window_[step + 1];
    }
    const double position = static_cast<double>(o) + shift;
    const double floor_position = std::floor(position);
    const auto r = static_cast<std::int64_t>(floor_position);
    const auto phi = static_cast<float>(position - floor_position);
    const float value = (1.0f - phi) * input_at(r) + phi * input_at(r + 1);
    const std::size_t slot = static_cast<std::size_t>(o) & mask;
    grain_sum_[slot] += value * weight;
    weight_sum_[slot] += weight;
  }
}

base::json::Value PsolaPitch::params() const { return write_params(params_); }

base::Result<void> PsolaPitch::set_params(base::json::Value value) {
  auto read = read_params<PsolaPitchParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  // Written as a negated conjunction so that NaN, which fails every comparison, is refused too.
  if (!(std::fabs(read->semitones) <= kMaxSemitones && read->mix >= 0.0f && read->mix <= 1.0f)) {
    return base::fail("PSOLA pitch must be between -12 and 12 semitones, mix between 0 and 1");
  }
  params_ = *read;
  return {};
}

// Returns false and changes nothing if the donor's innermost effect is of another type. New
// settings are read at the start of the next `process` call, where the mix glides and the ratio
// applies from the next mark.
bool PsolaPitch::take_params_from(const Effect& donor) noexcept {
  const auto* other = dynamic_cast<const PsolaPitch*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

// Settings and ring sizes are kept. The mix and voicing restart at 0, so output begins dry and the
// shifted voice fades in.
void PsolaPitch::reset() noexcept {
  pitch_.reset();
  period_ = static_cast<float>(sample_rate_) / kInitialPeriodDivisor;
  std::fill(input_.begin(), input_.end(), 0.0f);
  std::fill(grain_sum_.begin(), grain_sum_.end(), 0.0f);
  std::fill(weight_sum_.begin(), weight_sum_.end(), 0.0f);
  std::fill(voicing_.begin(), voicing_.end(), 0.0f);
  voicing_level_ = 0.0f;
  smoothed_mix_ = 0.0f;
  time_ = 0;
  next_mark_ = 0.0;
}

}  // namespace kivo::dsp
