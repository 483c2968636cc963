/*
 * Turns a voice into a robot voice held at one gliding note. For each sample `process` runs the
 * pitch engine, feeds new estimates into a running average that sets the target note, and then
 * passes the sound through comb, buzz and ring modulation before the dry/wet mix. In low-latency
 * mode a vocoded sawtooth replaces the engine's output, while the later stages except buzz still
 * apply. Parameter changes only move targets, which the sample loop glides towards, and the first
 * block after a reset jumps straight to them.
 */
#include "effects_v2/robot_v2/robot_v2.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/v2_math.h"
#include "helpers/v2_record.h"
#include "helpers/vocoder_common.h"
#include "kivo-dsp/music_notes.h"

namespace kivo::dsp {
namespace {

using P = RobotV2Params;
// Names, members and limits shared by the JSON record, the range check and live changes. `note_hz`
// may also be 0, which `set_params` lets through separately. `low_latency` is a number used as a
// switch at 0.5.
constexpr std::array<RangedField<P>, 10> kFields{{
    {"note_hz", &P::note_hz, 50.0f, 600.0f},
    {"flatten", &P::flatten, 0.0f, 1.0f},
    {"formant_semitones", &P::formant_semitones, -12.0f, 12.0f},
    {"resonance", &P::resonance, 0.0f, 1.0f},
    {"buzz", &P::buzz, 0.0f, 1.0f},
    {"metal", &P::metal, 0.0f, 1.0f},
    {"metal_ratio", &P::metal_ratio, 0.5f, 8.0f},
    {"transient_preserve", &P::transient_preserve, 0.0f, 1.0f},
    {"mix", &P::mix, 0.0f, 1.0f},
    {"low_latency", &P::low_latency, 0.0f, 1.0f},
}};

constexpr float kLog2Of150 = 7.22881889f;
constexpr float kLog2Of440 = 8.78136f;
// Bounds the pitch average's memory: from the 600th estimate on, each new one weighs 1/600.
constexpr std::uint32_t kAveragingLimit = 600;
constexpr std::uint32_t kSettledObservations = 30;

}  // namespace
}  // namespace kivo::dsp

// The specialisation has to stand in a namespace enclosing the template, and before the first use
// of the record in `params` and `set_params`, hence the break in `kivo::dsp`.
template <>
struct kivo::base::json::RecordTraits<kivo::dsp::RobotV2Params> {
  static constexpr std::string_view kName = "RobotV2Params";
  static const FieldTable<kivo::dsp::RobotV2Params>& fields() {
    static const auto table = kivo::dsp::ranged_field_table<kivo::dsp::RobotV2Params>(kivo::dsp::kFields);
    return table;
  }
};

namespace kivo::dsp {

float RobotV2::Smoothed::step(float coefficient) noexcept {
  current = glide_toward(current, target, coefficient);
  return current;
}

RobotV2::RobotV2() {
  note_.current = note_.target = kLog2Of150;
  mix_.current = mix_.target = 1.0f;
  set_rate(48000);
}

// Derives every coefficient that depends on the rate but clears no signal state, so a caller that
// changes the rate of a running instance must reset it as well.
void RobotV2::set_rate(std::uint32_t rate) noexcept {
  rate_ = rate;
  const auto fs = static_cast<float>(rate);
  shifter_.set_rate(fs);
  const float top = std::min(0.42f * fs, 6000.0f);
  // Sixteen centres in equal ratios from 180 Hz to `top`. At 48000 Hz `top` is 6000 and the ratio
  // about 1.263, which gives a `q` of about 3.84.
  const float base = std::pow(top / 180.0f, 1.0f / 15.0f);
  const float q = std::max(0.9f / (std::sqrt(base) - 1.0f / std::sqrt(base)), 0.05f);
  for (std::size_t i = 0; i < kBands; ++i) {
    const float centre = clamp_corner_hz(180.0f * std::pow(base, static_cast<float>(i)), fs);
    StateVariableFilter design;
    design.design(FilterShape::BandPass, centre, fs, q, 0.0f);
    // Band i sits in group i / 4, lane i % 4; band 6 is lane 2 of group 1.
    bands_.a1[i / kBandLanes][i % kBandLanes] = design.a1;
    bands_.a2[i / kBandLanes][i % kBandLanes] = design.a2;
    bands_.a3[i / kBandLanes][i % kBandLanes] = design.a3;
    bands_.m0[i / kBandLanes][i % kBandLanes] = design.m0;
    bands_.m1[i / kBandLanes][i % kBandLanes] = design.m1;
    bands_.m2[i / kBandLanes][i % kBandLanes] = design.m2;
  }
  tone_low_.design(FilterShape::LowPass, std::min(0.49f * fs, 1000.0f), fs, 0.707f, 0.0f);
  tone_high_.design(FilterShape::HighPass, clamp_corner_hz(std::min(0.4f * fs, 3000.0f), fs), fs, 0.707f, 0.0f);
  c_tone_ = one_pole_coefficient(5.0f, fs);
  c_level_ = one_pole_coefficient(30.0f, fs);
  c_fast_ = one_pole_coefficient(3.0f, fs);
  c_slow_ = one_pole_coefficient(25.0f, fs);
  c_release_low_latency_ = one_pole_coefficient(12.0f, fs);
  c_voicing_ = one_pole_coefficient(15.0f, fs);
  c_control_ = one_pole_coefficient(20.0f, fs);
  set_control_targets();
}

// Covers just the controls that glide. Formant shift, metal ratio, transient preservation and the
// mode switch are read straight from `params_` and take effect without smoothing.
void RobotV2::set_control_targets() noexcept {
  resonance_.target = params_.resonance;
  buzz_.target = params_.buzz;
  metal_.target = params_.metal;
  mix_.target = params_.mix;
}

float RobotV2::target_note_hz() const noexcept { return std::exp2(note_.target); }

// Picks the base note in log2 Hz, then adds back part of the speaker's intonation. It reads the
// pitch statistics and `params_`, so it must run after either changes.
void RobotV2::update_target_note() noexcept {
  const bool settled = count_ >= kSettledObservations;
  float base = kLog2Of150;
  if (params_.note_hz > 0.0f) {
    base = std::log2(params_.note_hz);
  } else if (!settled) {
    if (last_log2_ > 0.0f) base = last_log2_;
  } else {
    const float semitones = (mean_log2_ - kLog2Of440) * 12.0f;
    // The held semitone changes only when the average is more than 0.8 semitone away. From a held
    // 110 Hz, an average of 115 Hz (0.77 up) changes nothing, while 116 Hz (0.92 up) moves the
    // note to 116.5 Hz.
    if (held_note_ == 0.0f || std::fabs(semitones - (held_note_ - kLog2Of440) * 12.0f) > 0.8f) {
      held_note_ = static_cast<float>(round_to_int32(semitones)) / 12.0f + kLog2Of440;
    }
    base = held_note_;
  }
  // The deviation also applies to a fixed `note_hz`, once 30 estimates are in. With `flatten` at
  // 0.5, a pitch one octave above the average raises the note by half an octave.
  const float deviation = settled && last_log2_ > 0.0f ? last_log2_ - mean_log2_ : 0.0f;
  note_.target = base + (1.0f - params_.flatten) * deviation;
}

void RobotV2::observe_pitch(float f0_hz) noexcept {
  const float x = std::log2(std::max(f0_hz, 1.0f));
  // The count stops at its maximum, because wrapping to 0 would divide by zero below and make the
  // average count as unsettled.
  if (count_ != std::numeric_limits<std::uint32_t>::max()) ++count_;
  // The first estimate has weight 1 and replaces the cleared mean entirely; the second has weight
  // 1/2, and so on down to 1/600.
  const float weight = std::max(1.0f / static_cast<float>(count_), 1.0f / kAveragingLimit);
  mean_log2_ += (x - mean_log2_) * weight;
  last_log2_ = std::log2(f0_hz);
}

// Each band's arithmetic is StateVariableFilter::tick's and the follower's, in the same order and
// without fused multiply-adds, and the bands' terms are added in band order afterwards, so the sum
// is the one a band-by-band loop makes.
float RobotV2::vocoder_step(float modulator, float carrier, float release) noexcept {
  using Mask = std::int32_t __attribute__((vector_size(kBandLanes * sizeof(float))));
  // Absolute value by clearing each lane's sign bit; `memcpy` moves the bits between the float and
  // integer vectors.
  const auto magnitude = [](BandLanes v) {
    Mask bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits &= 0x7fffffff;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  };
  const BandLanes zero{};
  // flush_tiny, and StateVariableFilter's flush of its integrators, at the same bound.
  const auto flushed = [&](BandLanes v) { return magnitude(v) < kTinyValue ? zero : v; };
  VocoderBands& b = bands_;
  std::array<float, kBands> terms;
  for (std::size_t g = 0; g < kBands / kBandLanes; ++g) {
    const BandLanes ta = modulator - b.analysis_ic2[g];
    const BandLanes bpa = b.a1[g] * b.analysis_ic1[g] + b.a2[g] * ta;
    const BandLanes lpa = b.analysis_ic2[g] + b.a2[g] * b.analysis_ic1[g] + b.a3[g] * ta;
    b.analysis_ic1[g] = flushed(2.0f * bpa - b.analysis_ic1[g]);
    b.analysis_ic2[g] = flushed(2.0f * lpa - b.analysis_ic2[g]);
    const BandLanes ya = b.m0[g] * modulator + b.m1[g] * bpa + b.m2[g] * lpa;

    // The same filter design runs on the carrier, with integrators of its own, so both signals are
    // split into identical bands.
    const BandLanes ts = carrier - b.synthesis_ic2[g];
    const BandLanes bps = b.a1[g] * b.synthesis_ic1[g] + b.a2[g] * ts;
    const BandLanes lps = b.synthesis_ic2[g] + b.a2[g] * b.synthesis_ic1[g] + b.a3[g] * ts;
    b.synthesis_ic1[g] = flushed(2.0f * bps - b.synthesis_ic1[g]);
    b.synthesis_ic2[g] = flushed(2.0f * lps - b.synthesis_ic2[g]);
    const BandLanes ys = b.m0[g] * carrier + b.m1[g] * bps + b.m2[g] * lps;

    // Adding a scalar to the zero vector fills every lane, as the per-lane selections below need
    // vectors on both sides.
    const BandLanes attack = zero + c_fast_;
    const BandLanes hold = zero + release;
    const BandLanes ma = magnitude(ya);
    const BandLanes ea = b.analysis_envelope[g];
    b.analysis_envelope[g] = flushed(ea + (ma - ea) * (ma > ea ? attack : hold));
    const BandLanes ms = magnitude(ys);
    const BandLanes es = b.synthesis_envelope[g];
    b.synthesis_envelope[g] = flushed(es + (ms - es) * (ms > es ? attack : hold));
    // Dividing by the carrier's own envelope evens out its level before the voice's envelope is
    // applied. With envelopes of 0.2 for the voice and 0.1 for the carrier the gain is about 2.
    // The small constant keeps a silent carrier band from dividing by zero.
    const BandLanes term = ys * b.analysis_envelope[g] / (b.synthesis_envelope[g] + 1e-4f);
    std::memcpy(terms.data() + g * kBandLanes, &term, sizeof term);
  }
  float sum = 0.0f;
  for (const float term : terms) sum += term;
  return sum;
}

// Must run once per sample at most, since each call moves the shared phase on. 150 Hz at 48000 Hz
// is a step of 0.003125 cycles, and the cap is half a cycle.
float RobotV2::saw_step(float frequency) noexcept {
  const float dt = std::min(frequency / static_cast<float>(rate_), 0.5f);
  return 2.0f * fallback_saw_step(saw_phase_, dt);
}

void RobotV2::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  if (silence_unsupported_rate(samples, sample_rate)) return;
  DenormalGuard guard;
  // Filter memories and comb contents belong to the old rate, so they are cleared along with the
  // learned pitch. The reset also makes the block below jump to the targets.
  if (sample_rate != rate_) {
    set_rate(sample_rate);
    reset();
  }
  if (first_block_) {
    update_target_note();
    note_.current = note_.target;
    for (Smoothed* s : {&resonance_, &buzz_, &metal_, &mix_}) s->current = s->target;
    first_block_ = false;
  }
  const auto fs = static_cast<float>(rate_);
  const float formant_ratio = std::exp2(params_.formant_semitones / 12.0f);
  const bool low_latency = params_.low_latency >= 0.5f;
  PitchEstimate reference = shifter_.estimate();
  for (float& sample : samples) {
    const float x = finite_or_zero(sample);
    // The glide runs on log2 of the frequency, so equal musical intervals take equal time in
    // either direction.
    const float f = std::exp2(note_.step(c_slow_));
    const PsolaOutput engine = shifter_.process_sample(
        x, {.ratio = 1.0f, .target_hz = f, .formant_ratio = formant_ratio,
            .transient_preserve = params_.transient_preserve});
    // Pitch bookkeeping runs only when the engine's estimate differs from the last one seen.
    // Unvoiced or unlocked estimates stay out of the average, but the note and the voicing target
    // are still refreshed.
    if (!(shifter_.estimate() == reference)) {
      reference = shifter_.estimate();
      if (reference.voiced && shifter_.locked()) observe_pitch(reference.f0_hz);
      update_target_note();
      voicing_.target = shifter_.locked() ? 1.0f : 0.0f;
    }
    const float v = voicing_.step(c_voicing_);

    float s = engine.wet;
    float dry = engine.dry;
    if (low_latency) {
      // The input shapes the sawtooth directly, and the engine's wet and dry outputs are both
      // replaced, so the final mix blends two signals without the engine's delay.
      float y = vocoder_step(x, saw_step(f), c_release_low_latency_);
      const float low = tone_low_.tick(x);
      const float high = tone_high_.tick(x);
      low_power_ = flush_tiny(low_power_ + (low * low - low_power_) * c_tone_);
      high_power_ = flush_tiny(high_power_ + (high * high - high_power_) * c_tone_);
      // The high band's share of the power maps 0.25 to 0 and 0.6 to 1. Equal low and high power,
      // a share of 0.5, gives about 0.71.
      brightness_.target = std::clamp((high_power_ / (low_power_ + high_power_ + 1e-12f) - 0.25f) / 0.35f, 0.0f, 1.0f);
      const float bright = brightness_.step(c_fast_);
      input_power_ = flush_tiny(input_power_ + (x * x - input_power_) * c_level_);
      vocoder_power_ = flush_tiny(vocoder_power_ + (y * y - vocoder_power_) * c_level_);
      // Matches the vocoder's loudness to the input. Its power is measured before this gain, so
      // the correction does not feed back into itself: powers of 0.04 and 0.01 give a gain of 2.
      // Near silence the gain is skipped.
      if (vocoder_power_ > 1e-12f) y *= std::clamp(std::sqrt(input_power_ / vocoder_power_), 0.02f, 4.0f);
      s = y * (1.0f - bright) + x * bright;
      dry = x;
    }

    const float resonance = resonance_.step(c_control_);
    if (resonance > 0.0f) {
      // The 0.92 keeps the feedback below 1 so that the comb decays, and the voicing factor fades
      // it out when no pitch is locked.
      const float g = resonance * 0.92f * v;
      const float period = std::min(static_cast<float>(kCombLength) - 3.0f, std::max(2.0f, fs / f));
      // Adding the ring length keeps the read position positive. At index 100 with a 320 sample
      // period (150 Hz at 48000 Hz) it reads 7972, and the fractional part is interpolated.
      const float read = static_cast<float>(comb_index_ % kCombLength) + static_cast<float>(kCombLength) - period;
      const float floor_read = std::floor(read);
      const float t = read - floor_read;
      const auto i = static_cast<std::size_t>(floor_read);
      const float a = comb_[i % kCombLength];
      const float b = comb_[(i + 1) % kCombLength];
      loop_filter_ = flush_tiny(loop_filter_ + (a + (b - a) * t - loop_filter_) * 0.6f);
      s = s * (1.0f - g) + loop_filter_ * g;
      // Storing the blended output, not the input, is what closes the feedback loop.
      comb_[comb_index_ % kCombLength] = flush_tiny(s);
      comb_index_ = (comb_index_ + 1) % kCombLength;
    }

    const float buzz = buzz_.step(c_control_);
    // Low-latency mode has already advanced the sawtooth and the vocoder for this sample; doing it
    // again would double the saw's pitch.
    if (!low_latency) {
      // The sawtooth advances even while the buzz is silent, so its phase runs on without a break.
      const float saw = saw_step(f);
      const float amount = buzz * v;
      if (amount > 0.0f) {
        const float y = vocoder_step(s, saw, c_slow_);
        // At amount 0.5 this is 0.85 of the voice plus 0.35 of the buzz.
        s = s * (1.0f - 0.3f * amount) + 0.7f * amount * y;
      }
    }

    const float metal = metal_.step(c_control_);
    ring_phase_ += f * params_.metal_ratio / fs;
    if (ring_phase_ >= 1.0f) ring_phase_ -= std::floor(ring_phase_);
    if (metal > 0.0f) {
      const float m = metal * v;
      // A sine scaled by the square root of 2 has a mean square of 1, so ring modulation keeps
      // roughly the same loudness. `m` crossfades from the plain signal to the modulated one.
      s += (std::numbers::sqrt2_v<float> * std::sin(2.0f * std::numbers::pi_v<float> * ring_phase_) * s - s) * m;
    }

    const float mix = mix_.step(c_control_);
    sample = dry + (s - dry) * mix;
  }
}

base::json::Value RobotV2::params() const { return write_params(params_); }

// Reading and range checking both come before `apply_params`, so a rejected value leaves the
// current setting as it was.
base::Result<void> RobotV2::set_params(base::json::Value value) {
  auto read = read_params<RobotV2Params>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  // The note follows the speaker at exactly 0.
  if (auto ok = check_ranges_allowing_off<P>(*read, kFields, &P::note_hz); !ok) return ok;
  apply_params(*read);
  return {};
}

bool RobotV2::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<RobotV2Params>);
  // `innermost` looks through a wrapped donor. An effect of another type gives a null pointer, and
  // the call then returns false with nothing changed.
  const auto* other = dynamic_cast<const RobotV2*>(&donor.innermost());
  if (other == nullptr) return false;
  apply_params(other->params_);
  return true;
}

// `params_` is stored first because both following calls read it. Filters, comb and pitch average
// are left alone, so the sound glides to the new setting.
void RobotV2::apply_params(const RobotV2Params& next) noexcept {
  params_ = next;
  set_control_targets();
  update_target_note();
}

std::span<const ParamDescriptor> RobotV2::param_descriptors() const noexcept {
  return effect_param_descriptors(type_id());
}

bool RobotV2::set_param(std::string_view key, float value) noexcept {
  // A refused key or value returns before any target moves.
  if (!set_live_param<RobotV2Params>(params_, kFields, type_id(), key, value)) return false;
  set_control_targets();
  update_target_note();
  return true;
}

// Clears signal and pitch history but keeps parameters and coefficients. `note_` is not touched
// here: `target_note_hz` reports the old note until the next block or parameter change recomputes
// it.
void RobotV2::reset() noexcept {
  shifter_.reset();
  mean_log2_ = 0.0f;
  count_ = 0;
  held_note_ = 0.0f;
  last_log2_ = 0.0f;
  comb_.fill(0.0f);
  comb_index_ = 0;
  loop_filter_ = 0.0f;
  for (BandGroups* state : {&bands_.analysis_ic1, &bands_.analysis_ic2, &bands_.synthesis_ic1, &bands_.synthesis_ic2,
                            &bands_.analysis_envelope, &bands_.synthesis_envelope}) {
    state->fill(BandLanes{});
  }
  tone_low_.clear();
  tone_high_.clear();
  low_power_ = high_power_ = 0.0f;
  brightness_ = {};
  input_power_ = vocoder_power_ = 0.0f;
  saw_phase_ = ring_phase_ = 0.0f;
  voicing_ = {};
  // Makes the next block start at its targets instead of gliding there from values left over
  // before the reset.
  first_block_ = true;
}

}  // namespace kivo::dsp
