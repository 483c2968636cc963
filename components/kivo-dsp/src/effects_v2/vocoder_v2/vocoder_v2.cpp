/*
 * Imposes the spectral envelope of the voice on a carrier. process_block filters both through the
 * bank sample by sample, sums the carrier bands under ramped gains and adds high-passed voice for
 * consonants. Every 16 samples control_frame turns the accumulated powers into the envelopes, gain
 * steps and targets used by the next 16. Parameter changes keep as much running state as they can,
 * and only a new band layout or rate goes through prepare.
 */
#include "effects_v2/vocoder_v2/vocoder_v2.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"
#include "helpers/vocoder_common.h"

namespace kivo::dsp {
namespace {

using P = VocoderV2Params;
constexpr std::array<RangedField<P>, 21> kFields{{
    {"bands", &P::bands, 16.0f, 48.0f},
    {"low_hz", &P::low_hz, 40.0f, 400.0f},
    {"high_hz", &P::high_hz, 3000.0f, 18000.0f},
    {"attack_ms", &P::attack_ms, 0.5f, 50.0f},
    {"release_ms", &P::release_ms, 5.0f, 400.0f},
    {"formant_semitones", &P::formant_semitones, -12.0f, 12.0f},
    {"whiten", &P::whiten, 0.0f, 1.0f},
    {"unvoiced", &P::unvoiced, 0.0f, 1.0f},
    {"unvoiced_hz", &P::unvoiced_hz, 1000.0f, 8000.0f},
    {"noise_highs", &P::noise_highs, 0.0f, 1.0f},
    {"noise_hz", &P::noise_hz, 1500.0f, 14000.0f},
    {"air", &P::air, 0.0f, 1.0f},
    {"fallback_hz", &P::fallback_hz, 40.0f, 600.0f},
    {"output_db", &P::output_db, -24.0f, 24.0f},
    {"mix", &P::mix, 0.0f, 1.0f},
    {"gate_db", &P::gate_db, -120.0f, -20.0f},
    {"gate_margin_db", &P::gate_margin_db, 0.0f, 30.0f},
    {"gate_range_db", &P::gate_range_db, 0.0f, 90.0f},
    {"whiten_ms", &P::whiten_ms, 0.0f, 2000.0f},
    {"level_match", &P::level_match, 0.0f, 1.0f},
    {"fallback", &P::fallback, 0.0f, 1.0f},
}};

// Static storage, so the span side_input_names returns stays valid.
constexpr std::array<std::string_view, 1> kSideInputs{"carrier"};

// The fourth-order Butterworth pair of the consonant high-pass: 2 sin(3 pi / 8), 2 sin(pi / 8).
constexpr float kHighpassDamping1 = 1.847759f;
constexpr float kHighpassDamping2 = 0.76536685f;

// The lowest value the range accepts, -120 dB, doubles as the off switch.
bool gate_on(const VocoderV2Params& p) noexcept { return p.gate_db > -120.0f; }

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::VocoderV2Params> {
  static constexpr std::string_view kName = "VocoderV2Params";
  static const FieldTable<kivo::dsp::VocoderV2Params>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::VocoderV2Params>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

VocoderV2::VocoderV2() {
  // The bank needs coefficients before the first block; a block at 48000 Hz then runs without
  // another prepare.
  prepare(48000);
  reset();
}

void VocoderV2::set_highpass_coefficients() noexcept {
  const float fs = static_cast<float>(rate_);
  const float corner = clamp_corner_hz(std::min(params_.unvoiced_hz, 0.4f * fs), fs);
  // The weights 1, -k, -1 take the low-pass and the damped band-pass away from the input, which
  // leaves the high-pass. The filter states are kept, so the corner can move while sound is
  // running.
  set_section(highpass_[0], corner, fs, kHighpassDamping1, 1.0f, -kHighpassDamping1, -1.0f);
  set_section(highpass_[1], corner, fs, kHighpassDamping2, 1.0f, -kHighpassDamping2, -1.0f);
}

void VocoderV2::set_targets() noexcept {
  mix_target_ = params_.mix;
  air_target_ = params_.air;
  output_target_ = gain_from_db(params_.output_db);
}

// Does not set first_block_, so after a rate or layout change the mix, air and output gains glide
// on from where they were, while the bands start again from silence.
void VocoderV2::prepare(std::uint32_t sample_rate) noexcept {
  rate_ = sample_rate;
  const float fs = static_cast<float>(sample_rate);
  const float control_rate = fs / 16.0f;
  bank_.configure(params_, sample_rate);
  set_highpass_coefficients();
  for (StateVariableFilter& s : highpass_) s.clear();
  voicing_coef_ = one_pole_coefficient(3.0f, fs);
  excitation_coef_ = one_pole_coefficient(30.0f, fs);
  smooth_coef_ = one_pole_coefficient(20.0f, fs);
  level_coef_ = one_pole_coefficient(10.0f, fs);
  frame_coef_50ms_ = one_pole_coefficient(50.0f, control_rate);
  whiten_coef_ = one_pole_coefficient(std::max(params_.whiten_ms, 1.0f), control_rate);
  gate_.configure(fs);
  position_ = 0;
  set_targets();
}

void VocoderV2::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  process_block(samples, nullptr, sample_rate);
}

void VocoderV2::process_with_side_input(std::span<float> samples, std::optional<std::span<const float>> side,
                                        std::uint32_t sample_rate) noexcept {
  // The callback may run for more than one part of a block. position_ and all filter state carry
  // over, so a control frame can span the join.
  split_at_carrier_end(samples, side, [&](std::span<float> part, const float* carrier) {
    process_block(part, carrier, sample_rate);
  });
}

void VocoderV2::process_block(std::span<float> samples, const float* carrier, std::uint32_t sample_rate) noexcept {
  // Checked before the rate, so a disabled effect leaves the samples as they are even at a rate
  // that would otherwise be silenced.
  if (!is_enabled()) return;
  if (sample_rate < 8000 || sample_rate > 192000) {
    std::fill(samples.begin(), samples.end(), 0.0f);
    return;
  }
  DenormalGuard guard;
  if (sample_rate != rate_) prepare(sample_rate);
  const bool gated = gate_on(params_);
  // The first block after creation or reset jumps to its targets instead of gliding. The gate
  // starts closed, and without a carrier the saw starts at full level rather than fading in.
  if (first_block_) {
    mix_ = mix_target_;
    air_ = air_target_;
    output_gain_ = output_target_;
    if (gated) {
      gate_.gain = 0.0f;
      gate_.smoothed_gain = 0.0f;
    }
    if (carrier == nullptr && params_.fallback >= 0.5f) {
      fallback_mix_ = 1.0f;
      fallback_target_ = 1.0f;
    }
    first_block_ = false;
  }
  const float fs = static_cast<float>(rate_);
  // Phase step per sample: 110 Hz at 48000 Hz gives about 0.00229. The upper bound keeps the saw
  // below half the sample rate.
  const float dt = std::clamp(params_.fallback_hz / fs, 1e-6f, 0.49f);
  const std::uint32_t count = bank_.count;
  for (std::size_t n = 0; n < samples.size(); ++n) {
    const float x = finite_or_zero(samples[n]);
    const float gate_gain = gated ? gate_.push_sample(x) : 1.0f;
    fallback_mix_ = glide_toward(fallback_mix_, fallback_target_, smooth_coef_);
    const float f = fallback_mix_;
    const float saw = f > 0.0f ? fallback_saw_step(phase_, dt) : 0.0f;
    const float c = carrier != nullptr ? finite_or_zero(carrier[n]) : 0.0f;
    // Measures the outside carrier before the saw is mixed in; otherwise the saw would count as a
    // carrier and switch itself off.
    carrier_sum_ += c * c;
    const float e = saw * f + (1.0f - f) * c;
    excitation_power_ = flush_tiny(excitation_power_ + (e * e - excitation_power_) * excitation_coef_);
    voicing_ = glide_toward(voicing_, voicing_target_, voicing_coef_);
    // Maps a 32-bit draw onto 0 up to but not including 1. 24 bits fit a float's significand, so
    // nothing is rounded up to 1.
    const float r = static_cast<float>(noise_.next() >> 8) * 0x1p-24f;
    // voicing_ rises towards 1 for sounds rich in highs, so consonants get more noise. With
    // noise_highs 0.5, voicing_ 1 and unvoiced 0.6 the share is 0.5 x 0.6 + 0.5 = 0.8.
    const float share =
        std::min((1.0f - params_.noise_highs) * voicing_ * params_.unvoiced + params_.noise_highs, 1.0f);
    // Uniform noise over -1..1 has an RMS of 1 / sqrt(3), so the factor 1.732 brings it to the RMS
    // of the excitation it replaces.
    const float noisy = std::sqrt(excitation_power_) * (2.0f * r - 1.0f) * 1.732f * share + (1.0f - share) * e;
    float sum = 0.0f;
    for (std::uint32_t i = 0; i < count; ++i) {
      VocoderBand& band = bank_.records[i];
      const float bm = band.mod_filters[1].tick(band.mod_filters[0].tick(x) * band.norm) * band.norm;
      const float bc =
          band.car_filters[1].tick(band.car_filters[0].tick(band.is_noise_band ? noisy : e) * band.norm) * band.norm;
      band.mod_power_acc += bm * bm;
      band.car_power_acc += bc * bc;
      // The gain moves by a sixteenth of the way each sample, which avoids a step at every control
      // frame.
      band.gain += band.gain_step;
      sum += band.gain * bc;
    }
    input_sum_ += x * x;
    band_sum_sum_ += sum * sum;
    level_gain_ = glide_toward(level_gain_, level_target_, level_coef_);
    const float highs = highpass_[1].tick(highpass_[0].tick(x));
    air_ = glide_toward(air_, air_target_, smooth_coef_);
    output_gain_ = glide_toward(output_gain_, output_target_, smooth_coef_);
    mix_ = glide_toward(mix_, mix_target_, smooth_coef_);
    const float u = voicing_ * params_.unvoiced;
    // Consonants replace part of the band sum: at u = 1 the high-passed voice comes in at full
    // level and the bands drop to 0.4. air_ adds the same highs whatever the voicing.
    float wet = ((u + air_) * highs + (1.0f - 0.6f * u) * sum * level_gain_) * output_gain_;
    if (gated) wet *= gate_gain;
    samples[n] = (wet - x) * mix_ + x;
    // Runs after the sixteenth sample, so its results apply from the next one. The divisions by 16
    // and the factor 0.0625 in control_frame depend on this frame length.
    if (++position_ == SpeechGate::kFrame) {
      position_ = 0;
      control_frame();
    }
  }
}

void VocoderV2::control_frame() noexcept {
  const bool whiten_average = params_.whiten_ms > 0.0f;
  carrier_mean_ = flush_tiny(carrier_mean_ + (carrier_sum_ / 16.0f - carrier_mean_) * frame_coef_50ms_);
  carrier_sum_ = 0.0f;

  const std::uint32_t count = bank_.count;
  float low = 0.0f;
  float high = 0.0f;
  float carrier_total = 0.0f;
  for (std::uint32_t i = 0; i < count; ++i) {
    VocoderBand& band = bank_.records[i];
    const float pm = band.mod_power_acc / 16.0f;
    const float pc = band.car_power_acc / 16.0f;
    band.mod_power_acc = 0.0f;
    band.car_power_acc = 0.0f;
    // Power above the envelope is followed with the attack coefficient, power below it with the
    // slower or faster release coefficient of the band.
    band.mod_env =
        flush_tiny(band.mod_env + (pm - band.mod_env) * (pm > band.mod_env ? band.attack_coef : band.release_coef));
    band.car_env =
        flush_tiny(band.car_env + (pc - band.car_env) * (pc > band.car_env ? band.attack_coef : band.release_coef));
    if (whiten_average) {
      // Only the fall uses whiten_coef_; the rise shares the band's attack, so a new carrier note
      // is not boosted for long as if the band were still quiet.
      band.whiten_avg = flush_tiny(band.whiten_avg +
                                   (pc - band.whiten_avg) * (pc > band.whiten_avg ? band.attack_coef : whiten_coef_));
    }
    if (band.is_low_band) low += band.mod_env;
    if (band.is_high_band) high += band.mod_env;
    carrier_total += whiten_average ? band.whiten_avg : band.car_env;
  }

  // Maps the share of highs from 0.22..0.55 onto 0..1: low 3 and high 2 give 0.4 and a target of
  // about 0.55. Near silence the ratio means nothing, so the target is 0.
  voicing_target_ = low + high > 1e-12f ? std::clamp((high / (low + high) - 0.22f) / 0.33f, 0.0f, 1.0f) : 0.0f;
  // The threshold is a mean power of -90 dB, smoothed over 50 ms, so short gaps do not bring in
  // the saw. A carrier at mean power 0.01 that stops takes about 0.8 s to fall that far.
  fallback_target_ = params_.fallback >= 0.5f && carrier_mean_ < 1e-9f ? 1.0f : 0.0f;

  bool open = true;
  if (gate_on(params_)) {
    open = gate_.update(params_.gate_db, params_.gate_margin_db, params_.gate_range_db, false);
  } else {
    // Held open while the gate is off, so that switching it on in mid-stream does not start from
    // an old closed gain.
    gate_.gain = 1.0f;
  }

  for (std::uint32_t i = 0; i < count; ++i) snapshot_[i] = bank_.records[i].mod_env;
  // Shift in bands: 12 semitones at 5 bands per octave is 5, so band j takes the voice envelope of
  // band j - 5 and the formants move up.
  const float shift = params_.formant_semitones / 12.0f * bank_.bands_per_octave;
  float floor = (carrier_total / static_cast<float>(count)) * 1e-4f;
  // The floor is 40 dB below the mean carrier power and limits how far whitening lifts a quiet
  // band. The added constants keep level above zero for a silent carrier, where the factor would
  // otherwise divide by zero.
  floor = whiten_average ? std::max(floor, 1e-8f) : floor + 1e-14f;
  const float last = static_cast<float>(count - 1);
  for (std::uint32_t j = 0; j < count; ++j) {
    VocoderBand& band = bank_.records[j];
    const float p = static_cast<float>(j) - shift;
    float envelope;
    // Outside the bank the envelope fades to zero within one band instead of stopping abruptly: p
    // = -0.25 takes 0.75 of the first band.
    if (p <= 0.0f) {
      envelope = p > -1.0f ? (p + 1.0f) * snapshot_[0] : 0.0f;
    } else if (p >= last) {
      const float d = p - last;
      envelope = d < 1.0f ? (1.0f - d) * snapshot_[count - 1] : 0.0f;
    } else {
      const float i = std::floor(p);
      const float frac = p - i;
      const auto index = static_cast<std::size_t>(i);
      // p is below last here, so index + 1 is still an active band.
      envelope = (1.0f - frac) * snapshot_[index] + frac * snapshot_[index + 1];
    }
    const float level = (whiten_average ? band.whiten_avg : band.car_env) + floor;
    float factor;
    // level is a power, hence the halved exponent. For a level of 0.04, whiten 1 gives a factor of
    // 5 and whiten 0.5 about 2.24. The two end cases match the general formula without calling
    // pow.
    if (params_.whiten >= 1.0f) {
      factor = 1.0f / std::sqrt(level);
    } else if (params_.whiten <= 0.0f) {
      factor = 1.0f;
    } else {
      factor = std::pow(level, -0.5f * params_.whiten);
    }
    const float target = std::sqrt(envelope) * factor;
    // Taken from the gain actually reached, so rounding in one ramp is corrected by the next.
    band.gain_step = (target - band.gain) * 0.0625f;
  }

  input_mean_ = flush_tiny(input_mean_ + (input_sum_ / 16.0f - input_mean_) * frame_coef_50ms_);
  band_mean_ = flush_tiny(band_mean_ + (band_sum_sum_ / 16.0f - band_mean_) * frame_coef_50ms_);
  input_sum_ = 0.0f;
  band_sum_sum_ = 0.0f;
  if (params_.level_match <= 0.0f) {
    level_target_ = 1.0f;
  } else if (band_mean_ > 1e-12f && input_mean_ > 1e-12f && open) {
    // Means of 0.04 in and 0.01 out give q = 2, and level_match 0.5 then gives about 1.41.
    const float q = std::clamp(std::sqrt(input_mean_ / band_mean_), 0.05f, 8.0f);
    level_target_ = params_.level_match >= 1.0f ? q : std::pow(q, params_.level_match);
  }
}

base::json::Value VocoderV2::params() const { return write_params(params_); }

base::Result<void> VocoderV2::set_params(base::json::Value value) {
  auto read = read_checked_params<VocoderV2Params>(value, kFields);
  // A refused record returns here with params_ and all running state unchanged.
  if (!read) return std::unexpected(std::move(read.error()));
  apply_params(*read);
  return {};
}

bool VocoderV2::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<VocoderV2Params>);
  const auto* other = dynamic_cast<const VocoderV2*>(&donor.innermost());
  if (other == nullptr) return false;
  // Copies the setting only; the donor's envelopes and filter states stay behind.
  apply_params(other->params_);
  return true;
}

void VocoderV2::apply_params(const VocoderV2Params& next) noexcept {
  // Both comparisons need the old params_, so they come before the assignment. Band counts are
  // compared rounded: going from 40 to 40.2 keeps the layout and the running sound.
  const bool layout = rounded_count(next.bands) != rounded_count(params_.bands) || next.low_hz != params_.low_hz ||
                      next.high_hz != params_.high_hz;
  const bool timing = next.attack_ms != params_.attack_ms || next.release_ms != params_.release_ms ||
                      next.unvoiced_hz != params_.unvoiced_hz || next.noise_hz != params_.noise_hz ||
                      next.whiten_ms != params_.whiten_ms;
  params_ = next;
  if (layout) {
    prepare(rate_);
  } else if (timing) {
    bank_.refresh(params_, rate_);
    set_highpass_coefficients();
    gate_.configure(static_cast<float>(rate_));
    whiten_coef_ = one_pole_coefficient(std::max(params_.whiten_ms, 1.0f), static_cast<float>(rate_) / 16.0f);
    set_targets();
  } else {
    // The other parameters are read straight from params_ while processing, so only the glide
    // targets need deriving.
    set_targets();
  }
}

std::span<const std::string_view> VocoderV2::side_input_names() const noexcept { return kSideInputs; }

std::span<const ParamDescriptor> VocoderV2::param_descriptors() const noexcept {
  return effect_param_descriptors(type_id());
}

bool VocoderV2::set_param(std::string_view key, float value) noexcept {
  if (!set_live_param<VocoderV2Params>(params_, kFields, type_id(), key, value)) return false;
  // Band and filter coefficients are left alone, so this costs little between blocks.
  set_targets();
  return true;
}

// Clears signal state but keeps every coefficient, so no prepare is needed afterwards. The loop
// covers all 48 records, active or not, and noise_ carries on with its sequence.
void VocoderV2::reset() noexcept {
  for (VocoderBand& band : bank_.records) {
    for (StateVariableFilter& s : band.mod_filters) s.clear();
    for (StateVariableFilter& s : band.car_filters) s.clear();
    band.mod_power_acc = 0.0f;
    band.car_power_acc = 0.0f;
    band.mod_env = 0.0f;
    band.car_env = 0.0f;
    band.whiten_avg = 0.0f;
    band.gain = 0.0f;
    band.gain_step = 0.0f;
  }
  gate_.reset();
  for (StateVariableFilter& s : highpass_) s.clear();
  voicing_ = 0.0f;
  voicing_target_ = 0.0f;
  excitation_power_ = 0.0f;
  phase_ = 0.0f;
  fallback_mix_ = 0.0f;
  fallback_target_ = 0.0f;
  carrier_sum_ = 0.0f;
  carrier_mean_ = 0.0f;
  input_sum_ = 0.0f;
  band_sum_sum_ = 0.0f;
  input_mean_ = 0.0f;
  band_mean_ = 0.0f;
  level_gain_ = 1.0f;
  level_target_ = 1.0f;
  position_ = 0;
  // Leaves mix_, air_ and output_gain_ to the next block, which sets them to whatever their
  // targets are by then.
  first_block_ = true;
}

}  // namespace kivo::dsp
