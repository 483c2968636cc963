/*
 * Feeds a gated voice and a carrier into two rings and blends the resulting wet signal with a
 * delayed dry one. Work in process_block runs at four paces: hold_bookkeeping once per block, the
 * ring and glide steps per sample, run_frame every kHop samples, and control_step every
 * SpeechGate::kFrame samples. hold_bookkeeping decides whether the block counts as voiced, and
 * control_step uses that to steer the gate. Parameter setters write only settings, coefficients,
 * lengths and targets, which the sample loop then follows. After a rate change derive_for_rate has
 * to run before any of these are used.
 */
#include "effects_v2/cross_synth/cross_synth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "helpers/denormal_guard.h"
#include "helpers/stft_frame.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"
#include "helpers/vocoder_common.h"

namespace kivo::dsp {
namespace {

using P = CrossSynthParams;
// Names and limits shared by the JSON table, set_params and set_param. The array size has to equal
// the number of entries, or blank fields would follow the last one.
constexpr std::array<RangedField<P>, 24> kFields{{
    {"detail", &P::detail, 0.0f, 1.0f},
    {"character", &P::character, 0.0f, 1.0f},
    {"tonal", &P::tonal, 0.0f, 1.0f},
    {"formant_semitones", &P::formant_semitones, -12.0f, 12.0f},
    {"unvoiced", &P::unvoiced, 0.0f, 1.0f},
    {"unvoiced_hz", &P::unvoiced_hz, 1000.0f, 8000.0f},
    {"carrier_floor_db", &P::carrier_floor_db, -80.0f, 0.0f},
    {"smooth_attack_ms", &P::smooth_attack_ms, 0.0f, 50.0f},
    {"smooth_ms", &P::smooth_ms, 0.0f, 200.0f},
    {"gate_db", &P::gate_db, -120.0f, -20.0f},
    {"gate_margin_db", &P::gate_margin_db, 0.0f, 30.0f},
    {"gate_range_db", &P::gate_range_db, 0.0f, 90.0f},
    {"fallback", &P::fallback, 0.0f, 1.0f},
    {"fallback_hz", &P::fallback_hz, 40.0f, 600.0f},
    {"output_db", &P::output_db, -24.0f, 24.0f},
    {"mix", &P::mix, 0.0f, 1.0f},
    {"melody", &P::melody, 0.0f, 1.0f},
    {"lifter_ms", &P::lifter_ms, 0.5f, 4.0f},
    {"env_frames", &P::env_frames, 1.0f, 8.0f},
    {"noise", &P::noise, 0.0f, 1.0f},
    {"carrier_width_hz", &P::carrier_width_hz, 100.0f, 4000.0f},
    {"sustain", &P::sustain, 0.0f, 1.0f},
    {"hold_ms", &P::hold_ms, 0.0f, 4000.0f},
    {"hold_db", &P::hold_db, -40.0f, 6.0f},
}};

constexpr std::array<std::string_view, 1> kSideInputs{"carrier"};

// 1 - exp(-1 / max(x, 0.001)) for a time constant already counted in steps.
float coefficient_of_steps(float steps) noexcept { return 1.0f - std::exp(-1.0f / std::max(steps, 0.001f)); }

// Stops at the largest 32-bit value, which the 64-bit sum makes detectable. A counter that wrapped
// would look like a fresh run; at 48000 Hz that point comes after nearly 25 hours of unbroken
// voice.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::CrossSynthParams> {
  static constexpr std::string_view kName = "CrossSynthParams";
  static const FieldTable<kivo::dsp::CrossSynthParams>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::CrossSynthParams>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

CrossSynth::CrossSynth() {
  const std::vector<float> hann = periodic_hann(kFrame);
  for (std::size_t k = 0; k < kFrame; ++k) {
    analysis_window_[k] = hann[k];
    synthesis_window_[k] = hann[k] / 768.0f;
  }
  gate_.configure(48000.0f);
  gate_.reset();
  // process_block derives values only when the rate differs from rate_, so a stream at 48000 Hz
  // depends on this call for its coefficients and targets.
  derive_for_rate(48000);
}

// rate_ is stored first because update_derived computes from it. The two coefficients here count
// samples: 0.02 s at 48000 Hz is 960 steps, a coefficient of about 0.00104.
void CrossSynth::derive_for_rate(std::uint32_t sample_rate) noexcept {
  rate_ = sample_rate;
  const float r = static_cast<float>(sample_rate);
  gate_.configure(r);
  smooth_coef_ = coefficient_of_steps(0.02f * r);
  carrier_coef_ = coefficient_of_steps(0.05f * r);
  follower_.set_sample_rate(r);
  update_derived();
  set_targets();
}

// Converts times to two units: the smoothing coefficients count steps of 128 samples, the hold,
// fade and arming lengths count samples. At 48000 Hz there are 375 such steps per second, so
// smooth_ms 40 is 15 steps and a coefficient of about 0.0645. A time of 0 gives 1, which takes the
// new value at once.
void CrossSynth::update_derived() noexcept {
  const float fs = static_cast<float>(rate_);
  const float frames_per_second = fs / 128.0f;
  attack_coef_ = params_.smooth_attack_ms <= 0.0f
                     ? 1.0f
                     : coefficient_of_steps(params_.smooth_attack_ms * 0.001f * frames_per_second);
  release_coef_ =
      params_.smooth_ms <= 0.0f ? 1.0f : coefficient_of_steps(params_.smooth_ms * 0.001f * frames_per_second);
  learn_coef_ = coefficient_of_steps(0.4f * frames_per_second);
  gain_coef_ = coefficient_of_steps(0.03f * frames_per_second);
  // A gate at -120 dB is off and also disables the hold. Otherwise hold_ms 500 at 48000 Hz gives
  // 24000 samples.
  hold_length_ =
      params_.gate_db > -120.0f ? truncated_u32((std::clamp(params_.hold_ms, 0.0f, 4000.0f) * 0.001f) * fs) : 0;
  // The factor is the single-precision value just above 0.7.
  fade_length_ = std::max<std::uint32_t>(1, truncated_u32(0.70000005f * fs));
  // The minimum of 1 matters: with 0, hold_bookkeeping would arm the hold on a voiced run of zero.
  arming_length_ = std::max<std::uint32_t>(1, truncated_u32(0.06f * fs));
  // hold_bookkeeping returns early at length 0 and could not end a running hold, so it is ended
  // here.
  if (hold_length_ == 0) holding_ = false;
}

// Sets only the goals; mix_ and output_gain_ glide there in the sample loop, which avoids clicks.
void CrossSynth::set_targets() noexcept {
  mix_target_ = params_.mix;
  output_target_ = gain_from_db(params_.output_db);
}

void CrossSynth::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  process_block(samples, nullptr, sample_rate);
}

void CrossSynth::process_with_side_input(std::span<float> samples, std::optional<std::span<const float>> side,
                                         std::uint32_t sample_rate) noexcept {
  split_at_carrier_end(samples, side, [&](std::span<float> part, const float* carrier) {
    process_block(part, carrier, sample_rate);
  });
}

// Runs before the block's samples are processed, so the gate gain and the tracker's voicing it
// sees come from earlier audio.
void CrossSynth::hold_bookkeeping(std::size_t block_length) noexcept {
  hold_active_ = hold_features_on();
  feed_tracker_ = false;
  if (!hold_active_) return;
  bool voiced = false;
  // A flag delivered by set_graph_context serves one block and is then used up. Without a fresh
  // one the follower's own tracker answers, and feed_tracker_ tells process_block to supply it
  // with samples.
  if (analysis_arrived_) {
    voiced = analysis_voiced_;
    analysis_arrived_ = false;
  } else if (const F0Tracker* tracker = follower_.tracker()) {
    voiced = tracker->voiced();
    feed_tracker_ = true;
  }
  // Stored before the length check because the sustain logic in control_step needs it even when
  // hold_ms is 0.
  block_voiced_ = voiced;
  if (hold_length_ == 0) return;
  // Counts voiced samples with the gate fully open; a block that fails either condition restarts
  // the run at 0.
  voiced_run_ = voiced && gate_.gain >= 1.0f ? saturating_add(voiced_run_, block_length) : 0;
  // Once armed, the timer stays at 0 while the voice continues and starts counting when the run
  // breaks. With a hold of 24000 and a fade of 33600 samples, holding_ ends after 57600, or 1.2 s
  // at 48000 Hz.
  if (voiced_run_ >= arming_length_) {
    holding_ = true;
    hold_timer_ = 0;
  } else if (holding_) {
    hold_timer_ = saturating_add(hold_timer_, block_length);
    if (hold_timer_ >= saturating_add(hold_length_, fade_length_)) holding_ = false;
  }
}

void CrossSynth::control_step(bool has_carrier) noexcept {
  bool freeze = false;
  if (hold_active_ && params_.sustain > 0.0f) {
    if (!block_voiced_) {
      // Unvoiced audio refills the freeze budget, and voiced audio with an open gate spends it.
      // One long voiced stretch can therefore freeze the gate update only for a limited time.
      gate_.freeze_left = gate_.freeze_limit;
    } else if (gate_.gain >= 1.0f && gate_.freeze_left != 0) {
      // Taking the smaller of the two keeps the unsigned budget from wrapping below zero.
      gate_.freeze_left -= std::min(gate_.freeze_left, SpeechGate::kFrame);
      freeze = true;
    }
  }
  if (params_.gate_db > -120.0f) {
    gate_.update(params_.gate_db, params_.gate_margin_db, params_.gate_range_db, freeze);
  } else {
    gate_.gain = 1.0f;
  }
  const bool wants_fallback = params_.fallback >= 0.5f;
  // With a carrier connected, the saw comes in only when the carrier's smoothed power falls below
  // 1e-9, which is -90 dB. Without one the fallback setting alone decides.
  fallback_target_ = (has_carrier ? wants_fallback && carrier_follower_ < 1e-9f : wants_fallback) ? 1.0f : 0.0f;
}

void CrossSynth::process_block(std::span<float> samples, const float* carrier, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  // Returns before the rate is taken over, so a block at such a rate is silenced and the state for
  // the previous rate stays intact.
  if (sample_rate < 8000 || sample_rate > 192000) {
    std::fill(samples.begin(), samples.end(), 0.0f);
    return;
  }
  DenormalGuard guard;
  if (sample_rate != rate_) derive_for_rate(sample_rate);
  const bool gated = params_.gate_db > -120.0f;
  // Has to follow derive_for_rate, which may have changed the targets copied here. Starting at the
  // targets avoids a fade-in of mix and output gain, a used gate starts closed, and without a
  // carrier the fallback is at full level from the first sample.
  if (first_block_) {
    mix_ = mix_target_;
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
  hold_bookkeeping(samples.size());
  F0Tracker* tracker = feed_tracker_ ? follower_.tracker() : nullptr;
  // Saw phase step in cycles per sample: 120 Hz at 48000 Hz is 0.0025.
  const float dt = std::clamp(params_.fallback_hz / static_cast<float>(rate_), 1e-6f, 0.49f);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = finite_or_zero(samples[i]);
    if (tracker != nullptr) tracker->push_sample(x);
    const float g = gated ? gate_.push_sample(x) : 1.0f;
    float e = carrier != nullptr ? finite_or_zero(carrier[i]) : 0.0f;
    // Follows the squared carrier before the saw is mixed in. Measured afterwards, the saw would
    // count as a carrier and switch itself off.
    carrier_follower_ = flush_tiny(carrier_follower_ + (e * e - carrier_follower_) * carrier_coef_);
    fallback_mix_ = glide_toward(fallback_mix_, fallback_target_, smooth_coef_);
    const float f = fallback_mix_;
    // Crossfades from carrier to saw. At f = 0 the saw is not stepped, so its phase waits where it
    // stopped.
    if (f > 0.0f) e = e * (1.0f - f) + fallback_saw_step(saw_phase_, dt) * f;
    // Read before the overwrite, this slot holds the input from kFrame samples ago, the dry
    // signal's delay. The three rings share one position and so stay aligned.
    const float d = dry_ring_[ring_position_];
    dry_ring_[ring_position_] = x;
    modulator_ring_[ring_position_] = x * g;
    carrier_ring_[ring_position_] = e;
    ring_position_ = (ring_position_ + 1) % kFrame;
    output_gain_ = glide_toward(output_gain_, output_target_, smooth_coef_);
    // Fetched before the counter advances and run_frame is called, so w belongs to this sample's
    // place in the hop.
    const float w = hop_buffer_[hop_counter_];
    if (++hop_counter_ == kHop) {
      hop_counter_ = 0;
      run_frame();
    }
    mix_ = glide_toward(mix_, mix_target_, smooth_coef_);
    samples[i] = d + (w * output_gain_ - d) * mix_;
    // The counter carries over between blocks, so control steps stay evenly spaced whatever the
    // block size. New gate and fallback targets act from the next sample on.
    if (++step_counter_ == SpeechGate::kFrame) {
      step_counter_ = 0;
      control_step(carrier != nullptr);
    }
  }
}

base::json::Value CrossSynth::params() const { return write_params(params_); }

base::Result<void> CrossSynth::set_params(base::json::Value value) {
  auto read = read_checked_params<CrossSynthParams>(value, kFields);
  if (!read) return std::unexpected(std::move(read.error()));
  apply_params(*read);
  return {};
}

bool CrossSynth::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<CrossSynthParams>);
  const auto* other = dynamic_cast<const CrossSynth*>(&donor.innermost());
  if (other == nullptr) return false;
  apply_params(other->params_);
  return true;
}

// Clears no rings or smoothed values, so the sound carries on. follower_ is switched to match the
// new settings, as the hold features may have been turned on or off.
void CrossSynth::apply_params(const CrossSynthParams& next) noexcept {
  params_ = next;
  follower_.set_enabled(hold_features_on());
  follower_.set_sample_rate(static_cast<float>(rate_));
  update_derived();
  set_targets();
}

std::span<const std::string_view> CrossSynth::side_input_names() const noexcept { return kSideInputs; }

std::span<const ParamDescriptor> CrossSynth::param_descriptors() const noexcept {
  return effect_param_descriptors(type_id());
}

bool CrossSynth::set_param(std::string_view key, float value) noexcept {
  // Remembered before the write, because the switch below compares the state of the hold features
  // before and after it.
  const bool was_on = hold_features_on();
  if (!set_live_param<CrossSynthParams>(params_, kFields, type_id(), key, value)) return false;
  // A live `gate_db` or `hold_ms` can switch the hold features on after the graph was built
  // without them; the own tracker then supplies the voiced flag. It lives inside the follower, so
  // switching allocates nothing.
  if (hold_features_on() != was_on) follower_.set_enabled(!was_on);
  update_derived();
  set_targets();
  return true;
}

// Keeps only the voiced flag; if several contexts arrive before a block, the last one counts.
void CrossSynth::set_graph_context(const GraphContext& context) noexcept {
  analysis_voiced_ = context.analysis.voiced;
  analysis_arrived_ = true;
}

// Returns signal history, counters, gate and hold state to the start, while parameters, rate,
// coefficients and targets stay. mix_ and output_gain_ are not touched: first_block_ makes the
// next block set them to their targets.
void CrossSynth::reset() noexcept {
  modulator_ring_.fill(0.0f);
  carrier_ring_.fill(0.0f);
  dry_ring_.fill(0.0f);
  accumulator_.fill(0.0f);
  hop_buffer_.fill(0.0f);
  smoothed_power_.fill(0.0f);
  for (auto& frame : history_) frame.fill(0.0f);
  envelope_.fill(0.0f);
  held_envelope_.fill(0.0f);
  ring_position_ = 0;
  hop_counter_ = 0;
  history_index_ = 0;
  step_counter_ = 0;
  // The fixed seed restarts the same noise sequence, so runs after a reset are repeatable.
  noise_.reseed(kNoiseSeed);
  brightness_ = 0.0f;
  gate_.reset();
  saw_phase_ = 0.0f;
  fallback_mix_ = 0.0f;
  fallback_target_ = 0.0f;
  carrier_follower_ = 0.0f;
  if (follower_.tracker() != nullptr) follower_.set_sample_rate(static_cast<float>(rate_));
  analysis_voiced_ = false;
  analysis_arrived_ = false;
  feed_tracker_ = false;
  block_voiced_ = false;
  hold_active_ = false;
  voiced_run_ = 0;
  hold_timer_ = 0;
  holding_ = false;
  hold_gain_ = 0.0f;
  first_block_ = true;
}

}  // namespace kivo::dsp
