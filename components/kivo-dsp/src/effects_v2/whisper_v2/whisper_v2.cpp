/*
 * Turns a voice into breath noise in place, one sample out for each one in, with the spectral work
 * done once per hop. `process` feeds the input ring; every `hop_` samples `run_frame` transforms
 * the latest frame, blends in noise and adds the result to the output ring, which `process`
 * drains. Both rings share `position_`. `prepare` sets rate and frame size before
 * `update_weights`, whose bin table depends on both.
 */
#include "effects_v2/whisper_v2/whisper_v2.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/stft_frame.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"

namespace kivo::dsp {
namespace {

using P = WhisperV2Params;
// The lower bound on `breath_cutoff_hz` keeps the division in `run_frame` away from zero;
// `low_cut_hz` may be 0, which `update_weights` handles apart.
constexpr std::array<RangedField<P>, 7> kFields{{
    {"aperiodicity", &P::aperiodicity, 0.0f, 1.0f},
    {"breath_cutoff_hz", &P::breath_cutoff_hz, 500.0f, 8000.0f},
    {"low_cut_hz", &P::low_cut_hz, 0.0f, 1000.0f},
    {"air_db", &P::air_db, -6.0f, 12.0f},
    {"consonant_preserve", &P::consonant_preserve, 0.0f, 1.0f},
    {"gain_db", &P::gain_db, -24.0f, 12.0f},
    {"mix", &P::mix, 0.0f, 1.0f},
}};

constexpr std::array<std::size_t, 4> kFrameSizes{256, 512, 1024, 2048};

// log2 of the frame size for a rate: about 10.7 ms, at least 256 and at most 2048 points.
std::size_t frame_size_index(std::uint32_t rate) noexcept {
  // At 48000 Hz, 0.0107 * 48000 = 513.6, whose log2 rounds to 9, so the index is 1 and the frame
  // 512. The inner maximum keeps the logarithm finite at rate 0.
  const double exponent = std::round(std::log2(std::max(0.0107 * rate, 128.0)));
  const double clamped = std::clamp(exponent, 8.0, 11.0);
  return static_cast<std::size_t>(clamped) - 8;
}

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::WhisperV2Params> {
  static constexpr std::string_view kName = "WhisperV2Params";
  static const FieldTable<kivo::dsp::WhisperV2Params>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::WhisperV2Params>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

WhisperV2::WhisperV2()
    : input_ring_(kMaxFrame, 0.0f),
      output_ring_(kMaxFrame, 0.0f),
      spectrum_(kMaxFrame),
      cepstrum_(kMaxFrame),
      weights_(kMaxFrame / 2 + 1, 0.0f) {
  sizes_.reserve(kFrameSizes.size());
  for (const std::size_t size : kFrameSizes) {
    std::vector<float> window = periodic_hann(size);
    // The root is taken because the window is applied twice, before the transform and after it;
    // the product is a plain Hann.
    for (float& w : window) w = std::sqrt(w);
    sizes_.push_back(FrameSize{ComplexFft(size), std::move(window)});
  }
  prepare(48000);
}

void WhisperV2::prepare(std::uint32_t sample_rate) noexcept {
  sample_rate_ = sample_rate;
  size_index_ = frame_size_index(sample_rate);
  frame_size_ = kFrameSizes[size_index_];
  hop_ = frame_size_ / 4;
  smoothing_coefficient_ = one_pole_coefficient(20.0f, static_cast<float>(sample_rate));
  update_weights();
  clear_running();
}

void WhisperV2::update_weights() noexcept {
  const float rate = static_cast<float>(sample_rate_);
  const float air = std::pow(10.0f, params_.air_db / 20.0f) - 1.0f;
  for (std::size_t k = 0; k <= frame_size_ / 2; ++k) {
    const float f = static_cast<float>(k) * rate / static_cast<float>(frame_size_);
    const float shelf = 1.0f + air * std::clamp((f - 2000.0f) / 2000.0f, 0.0f, 1.0f);
    // At the cut frequency r is 1 and the weight halves; bin 0 gets 0. A cut of 0 takes the other
    // branch, since it would divide by zero.
    if (params_.low_cut_hz > 0.0f) {
      const float r = f / params_.low_cut_hz;
      weights_[k] = shelf * r * r / (r * r + 1.0f);
    } else {
      weights_[k] = shelf;
    }
  }
  mix_target_ = params_.mix;
  gain_target_ = std::pow(10.0f, params_.gain_db / 20.0f);
}

// Leaves settings, targets and the noise generator alone. The next enabled block snaps mix and
// gain to their targets instead of gliding.
void WhisperV2::clear_running() noexcept {
  std::fill(input_ring_.begin(), input_ring_.end(), 0.0f);
  std::fill(output_ring_.begin(), output_ring_.end(), 0.0f);
  energy_average_ = 0.0f;
  position_ = 0;
  hop_counter_ = 0;
  onset_hold_ = 0;
  is_first_block_ = true;
}

void WhisperV2::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  if (silence_unsupported_rate(samples, sample_rate)) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) prepare(sample_rate);
  if (is_first_block_) {
    mix_ = mix_target_;
    gain_ = gain_target_;
    is_first_block_ = false;
  }
  for (float& sample : samples) {
    const float x = finite_or_zero(sample);
    input_ring_[position_] = x;
    if (++hop_counter_ == hop_) {
      hop_counter_ = 0;
      // Runs before `position_` advances: `run_frame` takes the slot after it as the oldest sample
      // and as the first output slot to be read.
      run_frame();
    }
    position_ = (position_ + 1) % frame_size_;
    gain_ = glide_toward(gain_, gain_target_, smoothing_coefficient_);
    const float wet = output_ring_[position_];
    // The slot must be emptied once read, because later frames add into it.
    output_ring_[position_] = 0.0f;
    mix_ = glide_toward(mix_, mix_target_, smoothing_coefficient_);
    // After the advance this slot holds the oldest input, N - 1 samples back, which lines the dry
    // signal up with the wet one.
    const float dry = input_ring_[position_];
    sample = (wet * gain_ - dry) * mix_ + dry;
  }
}

void WhisperV2::run_frame() noexcept {
  const std::size_t n = frame_size_;
  const std::span<const float> window = sizes_[size_index_].window;
  ComplexFft& fft = sizes_[size_index_].fft;
  const std::span<std::complex<float>> x(spectrum_.data(), n);
  const std::span<std::complex<float>> y(cepstrum_.data(), n);

  float energy = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float s = input_ring_[(position_ + 1 + i) % n];
    x[i] = {s * window[i], 0.0f};
    energy += s * s;
  }
  energy /= static_cast<float>(n);
  // A near-silent frame adds nothing to the output, and skipping it avoids scaling noise to almost
  // no energy.
  if (energy < 1e-14f) {
    energy_average_ *= 0.9f;
    return;
  }
  // Compared before the average takes in this frame, so a jump can't hide itself. After a clear
  // the average is 0, and the first frame past the silence check counts as an onset.
  const bool is_onset = energy > 6.0f * energy_average_;
  energy_average_ += (energy - energy_average_) * 0.15f;
  float preserved = 0.0f;
  if (is_onset && energy > 1e-7f) {
    onset_hold_ = 1;
    preserved = params_.consonant_preserve;
  } else if (onset_hold_ > 0) {
    --onset_hold_;
    preserved = params_.consonant_preserve;
  }

  fft.forward(x);
  float total = 0.0f;
  for (std::size_t k = 0; k < n; ++k) {
    const float magnitude = std::abs(x[k]);
    y[k] = {std::log(std::max(magnitude, 1e-9f)), 0.0f};
    total += magnitude * magnitude;
  }
  fft.inverse(y);
  const float rate = static_cast<float>(sample_rate_);
  // Keeps the slow part of the log spectrum, with its mirror half so the envelope stays real. At
  // 44100 Hz the lifter is 66: bins 0 to 65 and 447 to 511 survive.
  std::size_t lifter = std::min(static_cast<std::size_t>(count_from_float(std::trunc(0.0015f * rate))), n / 2 - 1);
  lifter = std::max<std::size_t>(lifter, 8);
  const float inverse_n = 1.0f / static_cast<float>(n);
  for (std::size_t k = 0; k < n; ++k) {
    y[k] = (k < lifter || k > n - lifter) ? std::complex<float>{y[k].real() * inverse_n, 0.0f}
                                          : std::complex<float>{0.0f, 0.0f};
  }
  fft.forward(y);
  const std::size_t half = n / 2;
  float envelope_power = 0.0f;
  for (std::size_t k = 0; k <= half; ++k) {
    const float e = std::exp(y[k].real()) * weights_[k];
    y[k] = {e, 0.0f};
    envelope_power += (k > 0 && k < half) ? 2.0f * e * e : e * e;
  }
  // The weights are already in the envelope power, so low cut and air shape the noise without
  // setting its overall level.
  const float noise_scale = std::sqrt(total / std::max(envelope_power, 1e-20f)) * 1.6329931f;

  const float a = params_.aperiodicity;
  // An aperiodicity of 0.25 gives shares 0 (low) and 0.5 (high); 0.75 gives 0.5 and 1.
  const float low_share = std::max(2.0f * a - 1.0f, 0.0f);
  const float high_share = std::min(2.0f * a, 1.0f);
  for (std::size_t k = 0; k <= half; ++k) {
    const float f = static_cast<float>(k) * rate / static_cast<float>(n);
    // With a cutoff of 2000 Hz the rise is 0 at 1000, 0.5 at 2000 and 1 at 4000. Bin 0 is caught
    // first, as log2 of 0 is not finite.
    const float rise =
        f <= 0.0f ? 0.0f : std::clamp((std::log2(f / params_.breath_cutoff_hz) + 1.0f) * 0.5f, 0.0f, 1.0f);
    const float share = (low_share + (high_share - low_share) * rise) * (1.0f - preserved);
    const float phase = static_cast<float>(noise_.next() >> 8) * 0x1p-24f * 2.0f * std::numbers::pi_v<float>;
    const float h = y[k].real() * noise_scale;
    // Square roots make the two power shares sum to 1, so blending unrelated signals roughly holds
    // the level.
    const float noise_weight = std::sqrt(share);
    const float own_weight = std::sqrt(1.0f - share);
    const float re = noise_weight * h * std::cos(phase) + own_weight * x[k].real();
    float im = noise_weight * h * std::sin(phase) + own_weight * x[k].imag();
    // Bins 0 and `half` have no mirror partner and must be real for the inverse to give a real
    // signal.
    if (k == 0 || k == half) im = 0.0f;
    x[k] = {re, im};
    if (k > 0 && k < half) x[n - k] = std::conj(x[k]);
  }
  fft.inverse(x);
  // The squared windows of four overlapping frames sum to 2, hence the 0.5; `inverse_n` undoes the
  // gain of the transform pair.
  const float scale = 0.5f * inverse_n;
  for (std::size_t i = 0; i < n; ++i) output_ring_[(position_ + 1 + i) % n] += x[i].real() * window[i] * scale;
}

base::json::Value WhisperV2::params() const { return write_params(params_); }

base::Result<void> WhisperV2::set_params(base::json::Value value) {
  auto read = read_checked_params<WhisperV2Params>(value, kFields);
  // A failed read returns before anything changes, so the old setting stays in force.
  if (!read) return std::unexpected(std::move(read.error()));
  apply_params(*read);
  return {};
}

bool WhisperV2::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<WhisperV2Params>);
  // The donor is unwrapped first; an effect of another type yields null, and this one keeps its
  // setting.
  const auto* other = dynamic_cast<const WhisperV2*>(&donor.innermost());
  if (other == nullptr) return false;
  apply_params(other->params_);
  return true;
}

// Rings, energy average and noise state run on; mix and gain glide to the new targets, while the
// new weights apply from the next frame.
void WhisperV2::apply_params(const WhisperV2Params& next) noexcept {
  params_ = next;
  update_weights();
}

void WhisperV2::reset() noexcept { clear_running(); }

}  // namespace kivo::dsp
