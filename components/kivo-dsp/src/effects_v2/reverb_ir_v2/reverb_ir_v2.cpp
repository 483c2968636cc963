/*
 * Convolves the signal with a synthetic room response, adding predelay, low cut, ducking and a
 * gliding mix, with an optional second channel for stereo. Responses are built by the setters,
 * which allocate, and are passed through handoffs that `process` and `process_stereo` empty at the
 * start of a block. Adopting a response also takes over its rate, renews the coefficients and
 * clears the tail. Settings that leave the response alone skip this path and only refresh the live
 * coefficients.
 */
#include "effects_v2/reverb_ir_v2/reverb_ir_v2.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "effects_v2/reverb_ir_v2/impulse_response.h"
#include "helpers/denormal_guard.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"

namespace kivo::dsp {
namespace {

using P = ReverbIrV2Params;
// The preset name is text and has no range, so it is missing here: the field table adds it
// separately and `set_params` checks it against the list below.
constexpr std::array<RangedField<P>, 6> kFields{{
    {"mix", &P::mix, 0.0f, 1.0f},
    {"decay_scale", &P::decay_scale, 0.25f, 2.0f},
    {"predelay_ms", &P::predelay_ms, 0.0f, 100.0f},
    {"damping", &P::damping, 0.0f, 1.0f},
    {"low_cut_hz", &P::low_cut_hz, 20.0f, 1000.0f},
    {"duck", &P::duck, 0.0f, 1.0f},
}};

constexpr std::array<std::string_view, 7> kPresetNames{"booth",  "room",   "hall",     "plate",
                                                       "garage", "helmet", "cathedral"};
// Recognised only so that `set_params` can answer it with an error of its own.
constexpr std::string_view kCustomPreset = "custom";

// True when `next` differs from `held` in what shapes the impulse response, which then has to be
// built anew.
bool is_response_changed(const ReverbIrV2Params& next, const ReverbIrV2Params& held) noexcept {
  // Predelay does not shape the response itself, but a new length clears the delay line, which
  // happens in `update_coefficients` and not in the live update. Counting it here sends it through
  // a rebuild.
  return next.ir_preset != held.ir_preset || next.decay_scale != held.decay_scale || next.damping != held.damping ||
         next.predelay_ms != held.predelay_ms;
}

constexpr std::size_t kMaxPredelay = 19200;  // 100 ms at 192000 Hz
constexpr float kLowCutQ = 0.707f;
// The second channel is cut at 200 Hz or higher, however low the user's setting is.
constexpr float kSendLowCutFloorHz = 200.0f;

// One predelay step: the input of `length` samples ago, or the input itself when the length is 0.
float delay_step(std::vector<float>& line, std::size_t& index, std::size_t length, float x) noexcept {
  // Also keeps the modulo below from dividing by zero.
  if (length == 0) return x;
  // The old value is read before it is overwritten. With length 3 the index runs 0, 1, 2, so a
  // sample stored in slot 0 comes out three calls later.
  const float delayed = line[index];
  line[index] = x;
  index = (index + 1) % length;
  return delayed;
}

float ducked(float wet, float duck, float envelope) noexcept {
  // The reduction is full once the envelope reaches 0.1: with duck 1 the wet signal drops to 0.25.
  // At an envelope of 0.05 it is 1 - 0.75 x 0.5 = 0.625.
  if (duck > 0.0f) wet *= 1.0f - 0.75f * duck * std::min(10.0f * envelope, 1.0f);
  return wet;
}

float follow_envelope(float envelope, float magnitude, float attack, float release) noexcept {
  // Rising input uses the attack coefficient, falling or equal input the release. Flushing lets a
  // decaying envelope end at exactly 0.
  return flush_tiny(envelope + (magnitude - envelope) * (envelope < magnitude ? attack : release));
}

}  // namespace
}  // namespace kivo::dsp

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::ReverbIrV2Params> {
  static constexpr std::string_view kName = "ReverbIrV2Params";
  static const FieldTable<kivo::dsp::ReverbIrV2Params>& fields() {
    static const auto table = [] {
      using kivo::dsp::ReverbIrV2Params;
      const ReverbIrV2Params defaults;
      FieldTable<ReverbIrV2Params> fields{field("ir_preset", &ReverbIrV2Params::ir_preset, defaults.ir_preset)};
      for (const auto& f : kivo::dsp::ranged_field_table<ReverbIrV2Params>(kivo::dsp::kFields)) fields.push_back(f);
      return fields;
    }();
    return table;
  }
};

namespace kivo::dsp {

// The main path's response, built off the audio thread.
struct ReverbIrV2::Space {
  // The rate the response was built for; `adopt_pending` makes it the running rate.
  std::uint32_t sample_rate;
  ZeroLatencyConvolver convolver;
};

// The second channel: its own decorrelated response, predelay, low-cut, duck envelope and mix.
struct ReverbIrV2::StereoSend {
  ZeroLatencyConvolver convolver;
  std::vector<float> predelay_line = std::vector<float>(kMaxPredelay + 1, 0.0f);
  std::size_t predelay_index = 0;
  std::size_t predelay_length = 0;
  StateVariableFilter low_cut{};
  float duck_envelope = 0.0f;
  float mix = 0.0f;
  float mix_target = 0.0f;
  float mix_coefficient = 0.0f;
};

// `build_space` reads `params_`, so that member must be declared before `space_`. The first
// response is installed directly, without the handoff, which lets `process` use `space_` without a
// null check. The mix starts on its target, so there is no fade at the start.
ReverbIrV2::ReverbIrV2() : space_(build_space(48000)), predelay_line_(kMaxPredelay + 1, 0.0f) {
  update_coefficients();
  mix_ = mix_target_ = params_.mix;
}

ReverbIrV2::~ReverbIrV2() = default;

std::unique_ptr<ReverbIrV2::Space> ReverbIrV2::build_space(std::uint32_t sample_rate) const {
  const std::vector<float> response =
      synthesize_impulse_response(params_.ir_preset, params_.decay_scale, params_.damping, sample_rate, 0, false);
  return std::make_unique<Space>(Space{sample_rate, ZeroLatencyConvolver(response)});
}

std::unique_ptr<ReverbIrV2::StereoSend> ReverbIrV2::build_send(std::uint32_t sample_rate) const {
  std::vector<float> response = synthesize_impulse_response(params_.ir_preset, params_.decay_scale, params_.damping,
                                                            sample_rate, kStereoImpulseSeed, true);
  shape_stereo_impulse_response(response, sample_rate);
  // Only the convolver is given here; mix, coefficients and predelay length stay at 0 until
  // `adopt_pending` fills them in.
  return std::make_unique<StereoSend>(StereoSend{ZeroLatencyConvolver(response)});
}

// Reads `params_` and allocates, so new settings must be stored before the call and the audio
// thread must not make it. The second channel is built only while stereo is on.
void ReverbIrV2::rebuild(std::uint32_t sample_rate) {
  space_handoff_.publish(build_space(sample_rate));
  if (is_stereo_.load(std::memory_order_relaxed)) send_handoff_.publish(build_send(sample_rate));
  built_rate_.store(sample_rate, std::memory_order_relaxed);
}

void ReverbIrV2::adopt_pending() noexcept {
  // The main response goes first: `update_send_coefficients` copies the mix coefficient and
  // predelay length that `update_coefficients` derives from the new rate.
  if (space_handoff_.adopt(space_)) {
    rate_ = space_->sample_rate;
    current_rate_.store(rate_, std::memory_order_relaxed);
    update_coefficients();
    // The mix jumps to its target, since the tail is cleared at the same moment and there is
    // nothing to glide from.
    mix_ = mix_target_ = params_.mix;
    clear_main();
    if (send_) clear_send();
  }
  if (send_handoff_.adopt(send_)) {
    send_->mix = send_->mix_target = params_.mix;
    update_send_coefficients();
    clear_send();
  }
}

// Covers what can change without a new response. It leaves the delay lines and their lengths
// alone, so the tail goes on sounding while a control moves.
void ReverbIrV2::update_live_coefficients() noexcept {
  const float rate = static_cast<float>(rate_);
  low_cut_.design(FilterShape::HighPass, clamp_corner_hz(params_.low_cut_hz, rate), rate, kLowCutQ, 0.0f);
  mix_target_ = params_.mix;
  if (send_) {
    // A low cut of 80 Hz becomes 200 Hz here, while 300 Hz stays 300 Hz in both channels.
    const float send_cut_hz = clamp_corner_hz(std::max(params_.low_cut_hz, kSendLowCutFloorHz), rate);
    send_->low_cut.design(FilterShape::HighPass, send_cut_hz, rate, kLowCutQ, 0.0f);
    send_->mix_target = params_.mix;
  }
}

void ReverbIrV2::update_coefficients() noexcept {
  const float rate = static_cast<float>(rate_);
  low_cut_.design(FilterShape::HighPass, clamp_corner_hz(params_.low_cut_hz, rate), rate, kLowCutQ, 0.0f);
  duck_attack_ = one_pole_coefficient(5.0f, rate);
  duck_release_ = one_pole_coefficient(150.0f, rate);
  mix_coefficient_ = one_pole_coefficient(30.0f, rate);
  // 20 ms at 48000 Hz gives 960 samples; the cap keeps the index inside the line at high rates.
  const std::size_t length =
      std::min<std::size_t>(kMaxPredelay, static_cast<std::size_t>(rounded_count(0.001f * params_.predelay_ms * rate)));
  // Stored samples were placed for the old length and would come out at the wrong time, and the
  // old index could lie beyond the new length, so both start afresh. An unchanged length keeps its
  // contents.
  if (length != predelay_length_) {
    predelay_length_ = length;
    std::fill(predelay_line_.begin(), predelay_line_.end(), 0.0f);
    predelay_index_ = 0;
  }
  if (send_) update_send_coefficients();
}

// Needs a non-null `send_`, and has to run after `mix_coefficient_` and `predelay_length_` are up
// to date.
void ReverbIrV2::update_send_coefficients() noexcept {
  const float rate = static_cast<float>(rate_);
  StereoSend& send = *send_;
  send.low_cut.design(FilterShape::HighPass, clamp_corner_hz(std::max(params_.low_cut_hz, kSendLowCutFloorHz), rate),
                      rate, kLowCutQ, 0.0f);
  send.mix_coefficient = mix_coefficient_;
  send.mix_target = params_.mix;
  const std::size_t length = std::min(kMaxPredelay, predelay_length_);
  if (length != send.predelay_length) {
    send.predelay_length = length;
    std::fill(send.predelay_line.begin(), send.predelay_line.end(), 0.0f);
    send.predelay_index = 0;
  }
}

// Removes the sounding tail but keeps the response, the settings and the current mix; `clear_send`
// differs in also moving its mix to the target.
void ReverbIrV2::clear_main() noexcept {
  space_->convolver.reset();
  std::fill(predelay_line_.begin(), predelay_line_.end(), 0.0f);
  predelay_index_ = 0;
  low_cut_.clear();
  duck_envelope_ = 0.0f;
}

void ReverbIrV2::clear_send() noexcept {
  StereoSend& send = *send_;
  send.convolver.reset();
  std::fill(send.predelay_line.begin(), send.predelay_line.end(), 0.0f);
  send.predelay_index = 0;
  send.low_cut.clear();
  send.duck_envelope = 0.0f;
  send.mix = send.mix_target;
}

void ReverbIrV2::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  // Comes before the rate comparison below, because adopting a response can change `rate_`.
  adopt_pending();
  if (silence_unsupported_rate(samples, sample_rate)) return;
  // Filters, times and predelay follow a new rate at once. The response cannot, because building
  // it allocates: it stays as built until `set_sample_rate` publishes another, and
  // `needs_rate_rebuild` reports that one is due.
  if (sample_rate != rate_) {
    rate_ = sample_rate;
    current_rate_.store(rate_, std::memory_order_relaxed);
    update_coefficients();
  }
  ZeroLatencyConvolver& convolver = space_->convolver;
  for (float& sample : samples) {
    // A NaN or infinity would otherwise stay in the recursive envelope and filter states long
    // after the bad sample.
    const float x = finite_or_zero(sample);
    const float delayed = delay_step(predelay_line_, predelay_index_, predelay_length_, x);
    const float wet = low_cut_.tick(convolver.process_sample(delayed));
    // Follows the dry, undelayed input, so the reverb ducks under the voice itself and not under
    // its own tail.
    duck_envelope_ = follow_envelope(duck_envelope_, std::fabs(x), duck_attack_, duck_release_);
    mix_ = glide_toward(mix_, mix_target_, mix_coefficient_);
    sample = x + (ducked(wet, params_.duck, duck_envelope_) - x) * mix_;
  }
}

// The second channel's reverb is fed from `mid_input`, while `side` is both its dry signal and its
// output. It uses the duck coefficients and `rate_` kept by the main path and does not react to a
// differing rate itself.
void ReverbIrV2::process_stereo(std::span<const float> mid_input, std::span<float> side, bool side_present,
                                std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  adopt_pending();
  // Covers stereo being off as well as the time between switching it on and the first adopted
  // send; `side` is left untouched in both cases.
  if (!is_stereo_.load(std::memory_order_relaxed) || !send_) return;
  if (silence_unsupported_rate(side, sample_rate)) return;
  StereoSend& send = *send_;
  const std::size_t length = std::min(mid_input.size(), side.size());
  for (std::size_t i = 0; i < length; ++i) {
    const float x = finite_or_zero(mid_input[i]);
    // Without a side signal the buffer's contents are ignored and replaced by the reverb alone,
    // scaled by the mix.
    const float side_in = side_present ? finite_or_zero(side[i]) : 0.0f;
    const float delayed = delay_step(send.predelay_line, send.predelay_index, send.predelay_length, x);
    const float wet = send.low_cut.tick(send.convolver.process_sample(delayed));
    send.duck_envelope = follow_envelope(send.duck_envelope, std::fabs(x), duck_attack_, duck_release_);
    send.mix = glide_toward(send.mix, send.mix_target, send.mix_coefficient);
    side[i] = side_in + (ducked(wet, params_.duck, send.duck_envelope) - side_in) * send.mix;
  }
}

base::json::Value ReverbIrV2::params() const { return write_params(params_); }

base::Result<void> ReverbIrV2::set_params(base::json::Value value) {
  auto read = read_params<ReverbIrV2Params>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  const bool is_listed = std::find(kPresetNames.begin(), kPresetNames.end(), read->ir_preset) != kPresetNames.end();
  if (!is_listed && read->ir_preset != kCustomPreset) {
    return base::fail("ir_preset must be one of booth, room, hall, plate, garage, helmet, cathedral");
  }
  if (auto ok = check_ranges<ReverbIrV2Params>(*read, kFields); !ok) return ok;
  if (read->ir_preset == kCustomPreset) {
    return base::fail("ir_preset custom requires load_impulse_response");
  }
  // Compared before the new setting overwrites the old one, and stored before `rebuild`, which
  // reads `params_`. Every failure has returned by now, so a refused value changes nothing.
  const bool is_rebuild_due = is_response_changed(*read, params_);
  params_ = *std::move(read);
  if (is_rebuild_due) {
    // Builds for the rate the audio side last reported or `set_sample_rate` last asked for, which
    // can differ from the rate of the response now in use.
    rebuild(current_rate_.load(std::memory_order_relaxed));
  } else {
    space_handoff_.collect();
    send_handoff_.collect();
    update_live_coefficients();
  }
  return {};
}

bool ReverbIrV2::take_params_from(const Effect& donor) noexcept {
  const auto* other = dynamic_cast<const ReverbIrV2*>(&donor.innermost());
  if (other == nullptr) return false;
  // A new response needs memory: `set_params` builds it off the audio thread.
  if (is_response_changed(other->params_, params_)) return false;
  // The preset name equals the one held, so the copy fits the string's own storage.
  params_ = other->params_;
  // The live update is enough, because a differing predelay was refused above together with the
  // other response settings.
  update_live_coefficients();
  return true;
}

std::span<const ParamDescriptor> ReverbIrV2::param_descriptors() const noexcept {
  return effect_param_descriptors(type_id());
}

bool ReverbIrV2::set_param(std::string_view key, float value) noexcept {
  if (!set_live_param<ReverbIrV2Params>(params_, kFields, type_id(), key, value)) return false;
  update_live_coefficients();
  return true;
}

void ReverbIrV2::reset() noexcept {
  clear_main();
  if (send_) clear_send();
}

void ReverbIrV2::set_sample_rate(std::uint32_t sample_rate) {
  if (!is_supported_rate(sample_rate)) return;
  // Both rates must match before the call can be skipped. If the response was built at 48000 Hz
  // but `process` has since run at 44100 Hz, a request for 48000 must still publish a response,
  // whose adoption puts the running rate back.
  if (sample_rate == built_rate_.load(std::memory_order_relaxed) &&
      sample_rate == current_rate_.load(std::memory_order_relaxed)) {
    return;
  }
  current_rate_.store(sample_rate, std::memory_order_relaxed);
  rebuild(sample_rate);
}

// False for an unsupported rate, which `process` silences and `set_sample_rate` ignores, so a
// caller is not asked for a rebuild that would do nothing.
bool ReverbIrV2::needs_rate_rebuild(std::uint32_t sample_rate) const noexcept {
  return is_supported_rate(sample_rate) && sample_rate != built_rate_.load(std::memory_order_relaxed);
}

void ReverbIrV2::set_stereo(bool enabled) {
  if (enabled == is_stereo_.load(std::memory_order_relaxed)) return;
  is_stereo_.store(enabled, std::memory_order_relaxed);
  if (enabled) {
    // Built at the rate of the last published main response so that the two channels match. Only
    // the second channel is published, so the main tail is not cut off by turning stereo on.
    send_handoff_.publish(build_send(built_rate_.load(std::memory_order_relaxed)));
  } else {
    send_handoff_.collect();
  }
}

}  // namespace kivo::dsp
