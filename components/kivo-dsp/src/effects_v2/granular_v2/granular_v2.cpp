/*
 * Builds a cloud of short, windowed, transposed snippets from a ring of recent input and mixes it
 * with the dry signal. For each sample, process updates the loudness count that decides freezing,
 * writes the ring unless frozen, lets try_start_grain fill a free slot when the countdown runs
 * out, and sums the sounding grains. Grain positions are measured on the same axis as write_ and
 * wrapped by mask_ on reading, so the ring length must be a power of two. Settings only move the
 * mix and loudness targets, while clear_running empties the ring and the grains.
 */
#include "effects_v2/granular_v2/granular_v2.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/fractional_delay.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"

namespace kivo::dsp {
namespace {

using P = GranularV2Params;
// The lower limits of density and grain_ms keep the grain interval and the window phase from
// dividing by zero.
constexpr std::array<RangedField<P>, 8> kFields{{
    {"grain_ms", &P::grain_ms, 10.0f, 400.0f},
    {"density", &P::density, 1.0f, 200.0f},
    {"spread_ms", &P::spread_ms, 0.0f, 1000.0f},
    {"pitch", &P::pitch, -12.0f, 12.0f},
    {"pitch_spread", &P::pitch_spread, 0.0f, 12.0f},
    {"reverse", &P::reverse, 0.0f, 1.0f},
    {"freeze", &P::freeze, 0.0f, 1.0f},
    {"mix", &P::mix, 0.0f, 1.0f},
}};

constexpr std::size_t kMaxCapture = 524288;  // 2 s at 192000 Hz, rounded up to a power of two
constexpr float kLoudPower = 3e-5f;          // about -45 dBFS

// The gain that keeps the cloud's loudness about constant whatever the overlap.
float normalisation(float density, float grain_ms) noexcept {
  // density x grain length is the expected number of overlapping grains, and 0.375 is the mean
  // square of a Hann window. The defaults give 25 x 0.08 = 2 grains, so the gain is 1 /
  // sqrt(0.75), about 1.15.
  return 1.0f / std::max(std::sqrt(std::max(density * grain_ms * 0.001f, 1.0f) * 0.375f), 0.6f);
}

// At 48000 Hz, 96000 samples are wanted and 131072 are used.
std::size_t capture_length_for(std::uint32_t rate) noexcept {
  const std::size_t wanted = static_cast<std::size_t>(2.0f * static_cast<float>(rate));
  std::size_t length = 1;
  while (length < wanted) length <<= 1;
  return length;
}

// floor(position) as a signed count, saturating, 0 for NaN.
std::int64_t floor_index(double position) noexcept {
  // Converting a double outside the integer's range is undefined, so NaN and both extremes are
  // settled before the cast.
  if (std::isnan(position)) return 0;
  const double floored = std::floor(position);
  if (floored >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (floored <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(floored);
}

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::GranularV2Params> {
  static constexpr std::string_view kName = "GranularV2Params";
  static const FieldTable<kivo::dsp::GranularV2Params>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::GranularV2Params>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

GranularV2::GranularV2() : capture_(kMaxCapture, 0.0f) {
  mix_ = mix_target_ = params_.mix;
  prepare(48000);
}

void GranularV2::prepare(std::uint32_t sample_rate) noexcept {
  // The ring has to fit the memory allocated by the constructor, which holds for rates up to
  // 262144 Hz; process turns unsupported rates away before calling this.
  mask_ = capture_length_for(sample_rate) - 1;
  sample_rate_ = sample_rate;
  const float rate = static_cast<float>(sample_rate);
  mix_coefficient_ = one_pole_coefficient(30.0f, rate);
  norm_coefficient_ = one_pole_coefficient(50.0f, rate);
  mix_target_ = params_.mix;
  norm_target_ = normalisation(params_.density, params_.grain_ms);
  clear_running();
}

void GranularV2::clear_running() noexcept {
  std::fill_n(capture_.begin(), mask_ + 1, 0.0f);
  grains_.fill(GrainSlot{});
  countdown_ = 0.0f;
  is_frozen_ = false;
  power_ = 0.0f;
  write_ = 0;
  captured_ = 0;
  activity_ = 0;
  is_snap_pending_ = true;
}

// Keeps 24 bits, which a float holds exactly, so the result is at least 0 and never rounds up to
// 1.
float GranularV2::uniform() noexcept { return static_cast<float>(random_.next() >> 8) * 0x1p-24f; }

void GranularV2::try_start_grain(float rate) noexcept {
  // The three draws come before any decision, so a refused grain uses up as many random numbers as
  // one that starts.
  const float spread = 2.0f * uniform() - 1.0f;
  const float reverse_draw = uniform();
  const float offset_draw = uniform();
  const double ratio = std::pow(2.0f, (spread * params_.pitch_spread + params_.pitch) / 12.0f);
  // Draws stay below 1, so `reverse` at 0 never plays backwards and at 1 always does.
  const bool is_backwards = params_.reverse > reverse_draw;
  const double offset = offset_draw * params_.spread_ms * 0.001f * rate;
  const float length = params_.grain_ms * 0.001f * rate;
  const double span = ratio * length;
  // Staying four samples behind leaves room for the two later neighbours the cubic reads. Doubles
  // keep the fraction fine: a float just under 524288 resolves only 1/32 of a sample.
  const double write_point = static_cast<double>(write_) - 4.0;
  double start;
  double lowest;
  double step;
  if (is_backwards) {
    start = write_point - offset;
    lowest = start - span;
    step = -ratio;
  } else {
    // A live write point moves on by `length` samples while the grain plays, so only the excess
    // must lie in the past. One octave up with a length of 3840 reads 7680 samples and starts 3840
    // further back. A frozen write point stands still, so the whole span must already be there.
    start = write_point - offset - (is_frozen_ ? span : std::max(span - length, 0.0));
    lowest = start;
    step = ratio;
  }
  const double history = static_cast<double>(std::min<std::uint64_t>(mask_ + 1 - 8, captured_));
  // Refuses a grain that would reach material not yet captured or about to be overwritten. The
  // attempt is dropped, as it is when all slots are busy, and the next one comes after the usual
  // interval.
  if (lowest < write_point - history + 4.0) return;
  for (GrainSlot& grain : grains_) {
    if (!grain.is_active) {
      grain = GrainSlot{start, step, 0.0f, length, true};
      return;
    }
  }
}

void GranularV2::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  if (silence_unsupported_rate(samples, sample_rate)) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) prepare(sample_rate);
  if (is_snap_pending_) {
    // After a reset or rate change the first sample starts at the targets instead of gliding from
    // old values.
    mix_ = mix_target_;
    norm_ = norm_target_;
    is_snap_pending_ = false;
  }
  const float rate = static_cast<float>(sample_rate);
  const float freeze_threshold = (params_.grain_ms + params_.spread_ms) * 0.001f * rate;
  const float envelope_factor = 1.0f / (0.01f * rate);
  const bool wants_freeze = params_.freeze >= 0.5f;
  const std::span<const float> ring(capture_.data(), mask_ + 1);
  for (float& sample : samples) {
    const float x = finite_or_zero(sample);
    power_ += (x * x - power_) * envelope_factor;
    // Loud samples count up and quiet ones count down, so freezing needs a surplus of loud input:
    // 9600 samples for the default 200 ms at 48000 Hz. The count also runs while freeze is off, so
    // switching it on after loud input can freeze at once.
    if (power_ > kLoudPower) {
      if (activity_ < std::numeric_limits<std::int64_t>::max()) ++activity_;
    } else if (!is_frozen_ && activity_ > 0) {
      --activity_;
    }
    bool is_captured = true;
    if (wants_freeze) {
      if (is_frozen_) {
        is_captured = false;
      } else if (static_cast<float>(activity_) >= freeze_threshold) {
        is_frozen_ = true;
        is_captured = false;
      }
    } else {
      is_frozen_ = false;
    }
    if (is_captured) {
      capture_[write_] = x;
      write_ = (write_ + 1) & mask_;
      if (captured_ < std::numeric_limits<std::uint64_t>::max()) ++captured_;
    }

    countdown_ -= 1.0f;
    if (countdown_ <= 0.0f) {
      try_start_grain(rate);
      // Adding to the remainder, rather than replacing it, keeps the average density exact. At
      // 48000 Hz and density 25 the interval lies between 960 and 2880 samples.
      countdown_ += (uniform() + 0.5f) * (rate / params_.density);
    }

    float sum = 0.0f;
    for (GrainSlot& grain : grains_) {
      if (!grain.is_active) continue;
      const float phase = 2.0f * grain.age / grain.length - 1.0f;
      // The window is 0 at both ends and 1 halfway, so grains start and stop without a click.
      const float window = std::fabs(phase) >= 1.0f ? 0.0f : 0.5f * std::cos(std::numbers::pi_v<float> * phase) + 0.5f;
      const std::int64_t i = floor_index(grain.position);
      const float f = static_cast<float>(grain.position - static_cast<double>(i));
      // Two's-complement wrapping keeps negative positions on the ring (its length is a power of two).
      const std::uint64_t base = static_cast<std::uint64_t>(i);
      const auto at = [&](std::uint64_t index) { return ring[index & mask_]; };
      sum += catmull_rom(at(base - 1), at(base), at(base + 1), at(base + 2), f) * window;
      grain.position += grain.step;
      grain.age += 1.0f;
      if (grain.age >= grain.length) grain.is_active = false;
    }
    norm_ = glide_toward(norm_, norm_target_, norm_coefficient_);
    mix_ = glide_toward(mix_, mix_target_, mix_coefficient_);
    sample = x + (sum * norm_ - x) * mix_;
  }
}

base::json::Value GranularV2::params() const { return write_params(params_); }

base::Result<void> GranularV2::set_params(base::json::Value value) {
  auto read = read_checked_params<GranularV2Params>(value, kFields);
  if (!read) return std::unexpected(std::move(read.error()));
  apply_params(*read);
  return {};
}

bool GranularV2::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<GranularV2Params>);
  const auto* other = dynamic_cast<const GranularV2*>(&donor.innermost());
  if (other == nullptr) return false;
  apply_params(other->params_);
  return true;
}

void GranularV2::apply_params(const GranularV2Params& next) noexcept {
  // Sounding grains keep the length and step they started with; the new values apply to later
  // grains.
  params_ = next;
  mix_target_ = params_.mix;
  norm_target_ = normalisation(params_.density, params_.grain_ms);
}

void GranularV2::reset() noexcept { clear_running(); }

std::size_t GranularV2::active_grains() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(grains_.begin(), grains_.end(), [](const GrainSlot& grain) { return grain.is_active; }));
}

}  // namespace kivo::dsp
