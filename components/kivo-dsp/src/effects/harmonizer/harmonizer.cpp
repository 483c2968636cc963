/*
 * Adds pitch-shifted voices to a delayed dry signal, steering them by the detected note. In
 * `process` each input sample goes to the dry delay line, to the detection block and to the
 * running shifters. A full detection block yields a new estimate, which `harmony_voice_ratio`
 * turns into target ratios that the smoothed ratios then chase. The gate scales the shifted voices
 * before they enter their own delay lines. Both ways of replacing the parameters compare voice 2's
 * activity before and after, and call `restart_voice_2` when it changed.
 */
#include "effects/harmonizer/harmonizer.h"

#include <algorithm>
#include <cmath>

#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::HarmonizerParams> {
  static constexpr std::string_view kName = "HarmonizerParams";
  static const FieldTable<kivo::dsp::HarmonizerParams>& fields() {
    using kivo::dsp::HarmonizerParams;
    using kivo::dsp::MusicalKey;
    static const FieldTable<HarmonizerParams> table{
        field("interval_1", &HarmonizerParams::interval_1),
        field("interval_2", &HarmonizerParams::interval_2),
        field("level_1", &HarmonizerParams::level_1),
        field("level_2", &HarmonizerParams::level_2),
        field("mix", &HarmonizerParams::mix),
        field("dry_level", &HarmonizerParams::dry_level, 1.0f),
        field("wet_level", &HarmonizerParams::wet_level, 1.0f),
        field("output_trim_db", &HarmonizerParams::output_trim_db, 0.0f),
        field("voice_1_delay_ms", &HarmonizerParams::voice_1_delay_ms, 0.0f),
        field("voice_2_delay_ms", &HarmonizerParams::voice_2_delay_ms, 0.0f),
        field("voice_1_detune_cents", &HarmonizerParams::voice_1_detune_cents, 0.0f),
        field("voice_2_detune_cents", &HarmonizerParams::voice_2_detune_cents, 0.0f),
        kivo::dsp::optional_scale_field("scale", &HarmonizerParams::scale),
        kivo::dsp::key_field("key", &HarmonizerParams::key, MusicalKey::C),
        field("pretune", &HarmonizerParams::pretune, 0.8f)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr YinConfig kPitchConfig{0.15f, 50.0f, 800.0f};
constexpr float kGateConfidence = 0.3f;
constexpr float kGateOpenSeconds = 0.005f;
constexpr float kGateCloseSeconds = 0.01f;
// The remaining distance shrinks to 0.95 of itself per sample: about half is left after 14 samples
// and under 1% after 90.
constexpr double kRatioGlide = 0.05;  // share of the way to the target ratio per sample
constexpr float kMinPretune = 0.001f;
constexpr float kVoice2MinInterval = 0.01f;
constexpr float kMaxVoiceDelayMs = 20.0f;
constexpr float kMaxDetuneCents = 50.0f;

// One slot more than 20 ms of samples, so that the longest delay still finds its sample: at 48000
// Hz there are 961 slots for a delay of up to 960.
std::size_t voice_line_length(std::uint32_t sample_rate) { return sample_rate / 50 + 1; }

bool is_voice_2_active(const HarmonizerParams& params) noexcept {
  return params.level_2 > 0.0f && std::fabs(params.interval_2) > kVoice2MinInterval;
}

std::uint64_t voice_delay_samples(float delay_ms, float rate) noexcept {
  return count_from_float(std::clamp(delay_ms, 0.0f, kMaxVoiceDelayMs) * rate / 1000.0f);
}

// 1200 cents make an octave, so 50 cents give a factor of about 1.0293.
double detune_factor(float cents) noexcept {
  return std::exp2(static_cast<double>(std::clamp(cents, -kMaxDetuneCents, kMaxDetuneCents)) / 1200.0);
}

}  // namespace

// `m` is the sung note, `c` the same note after pretune, and `n` the shift in semitones measured
// from `m`, because the shifter works on the uncorrected voice. Sung 60.4 with pretune 0.8 gives c
// = 60.08; a plain interval of 4 then gives n = 3.68 and a ratio of about 1.237.
double harmony_voice_ratio(float interval, const YinEstimate& estimate, const HarmonizerParams& params) noexcept {
  const float m = estimate.midi_note;
  const float p = std::clamp(params.pretune, 0.0f, 1.0f);
  const float c = p < kMinPretune ? m : m + (std::round(m) - m) * p;
  float n = interval;
  if (!params.scale) {
    // With a scale set but no voiced note, `n` stays the bare interval, as there is no note to
    // snap.
    n = interval + c - m;
  } else if (estimate.voiced && estimate.frequency > 0.0f) {
    // Snapping takes the absolute target note, and subtracting `m` turns it back into a shift. In
    // the example 64.08 snaps to 64 if the scale holds that note, so n = 3.6.
    n = snap_to_scale(interval + c, params.key, *params.scale) - m;
  }
  return std::exp2(static_cast<double>(n) / 12.0);
}

// `detector_` is built from `sample_rate_`, which works because `sample_rate_` is declared first
// in the class and so already holds 48000.
Harmonizer::Harmonizer()
    : detector_(kPitchConfig, sample_rate_),
      dry_line_(kLatencySamples, 0.0f),
      voice_lines_{std::vector<float>(voice_line_length(48000), 0.0f),
                   std::vector<float>(voice_line_length(48000), 0.0f)} {
  // Room for the highest rate, so that a rate change inside `process` never allocates.
  for (std::vector<float>& line : voice_lines_) line.reserve(voice_line_length(kMaxSampleRate));
}

void Harmonizer::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  const float rate = static_cast<float>(sample_rate);
  // The detector follows the rate even while the effect is off.
  if (sample_rate >= 8000 && rate != detector_.sample_rate()) detector_.set_sample_rate(rate);
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (rate != sample_rate_) {
    sample_rate_ = rate;
    for (HarmonyShifter& shifter : shifters_) shifter.set_sample_rate(sample_rate);
    const std::size_t length = voice_line_length(sample_rate);
    for (std::vector<float>& line : voice_lines_) {
      if (line.size() < length) line.resize(length);
    }
    // Comes after the resize, because a lengthened circular line no longer has its samples in
    // order; the reset zeroes the lines and restarts their indices.
    reset();
  }

  const float mix = std::clamp(params_.mix, 0.0f, 1.0f);
  const std::array<float, 2> levels{std::clamp(params_.level_1, 0.0f, 1.0f), std::clamp(params_.level_2, 0.0f, 1.0f)};
  const float dry_gain = std::clamp(params_.dry_level, 0.0f, 1.5f);
  const float wet_gain = std::clamp(params_.wet_level, 0.0f, 1.5f);
  const float output_gain = db_to_linear(std::clamp(params_.output_trim_db, -24.0f, 12.0f));
  const std::array<double, 2> detunes{detune_factor(params_.voice_1_detune_cents),
                                      detune_factor(params_.voice_2_detune_cents)};
  const std::array<std::uint64_t, 2> delays{voice_delay_samples(params_.voice_1_delay_ms, rate),
                                            voice_delay_samples(params_.voice_2_delay_ms, rate)};
  const std::array<float, 2> intervals{params_.interval_1, params_.interval_2};
  const bool voice_2_active = is_voice_2_active(params_);
  // Gate steps per sample: at 48000 Hz 1/240 when opening and 1/480 when closing.
  const float gate_up = 1.0f / (kGateOpenSeconds * rate);
  const float gate_down = 1.0f / (kGateCloseSeconds * rate);
  if (samples.empty()) return;

  const auto targets_for = [&](const YinEstimate& estimate) {
    return std::array<double, 2>{harmony_voice_ratio(intervals[0], estimate, params_) * detunes[0],
                                 harmony_voice_ratio(intervals[1], estimate, params_) * detunes[1]};
  };
  // Recomputed at the start of each block from the last estimate, so changed intervals or detunes
  // act at once instead of waiting for the next detection.
  std::array<double, 2> targets = targets_for(last_estimate_);
  // The two voice lines have equal lengths, so one length and one write index serve both.
  const std::size_t line_length = voice_lines_[0].size();

  for (float& sample : samples) {
    const float x = sample;
    // Read before the slot is overwritten, so it returns the input of exactly `kLatencySamples`
    // samples ago.
    const float dry = dry_line_[dry_index_];
    dry_line_[dry_index_] = x;
    dry_index_ = (dry_index_ + 1) % kLatencySamples;

    // The partly filled block survives between calls, so detection runs every 128 samples whatever
    // the size of the caller's blocks. The new targets already apply to the sample that completes
    // it.
    detection_block_[detection_count_++] = x;
    if (detection_count_ == kDetectionBlock) {
      last_estimate_ = detector_.process(detection_block_);
      detection_count_ = 0;
      targets = targets_for(last_estimate_);
    }

    if (last_estimate_.voiced && last_estimate_.confidence > kGateConfidence) {
      gate_ = std::min(gate_ + gate_up, 1.0f);
    } else {
      gate_ = std::max(gate_ - gate_down, 0.0f);
    }

    std::array<float, 2> delayed{0.0f, 0.0f};
    for (std::size_t voice = 0; voice < 2; ++voice) {
      std::vector<float>& line = voice_lines_[voice];
      const std::size_t behind = static_cast<std::size_t>(std::min<std::uint64_t>(line_length - 1, delays[voice]));
      // Read before this slot is written. With `behind` 0 it would be the value of a full line
      // length ago, which is why a zero delay takes `y` directly below.
      const float tail = line[(voice_index_ + line_length - behind) % line_length];
      // An inactive voice 2 skips its shifter but still writes silence, which keeps its line in
      // step with the shared index.
      if (voice == 1 && !voice_2_active) {
        delayed[voice] = delays[voice] > 0 ? tail : 0.0f;
        line[voice_index_] = 0.0f;
        continue;
      }
      double& ratio = smoothed_ratios_[voice];
      ratio += (targets[voice] - ratio) * kRatioGlide;
      // The gate acts ahead of the delay, so a delayed voice also opens and closes later by its
      // own delay.
      const float y = shifters_[voice].process_sample(x, ratio) * levels[voice] * gate_;
      delayed[voice] = delays[voice] > 0 ? tail : y;
      line[voice_index_] = y;
    }
    voice_index_ = (voice_index_ + 1) % line_length;

    // `mix` scales only the harmony voices and is no crossfade: at 0 the dry voice remains at its
    // full level. The trim applies to the sum.
    sample = (dry * dry_gain + (delayed[0] + delayed[1]) * mix * wet_gain) * output_gain;
  }
}

base::json::Value Harmonizer::params() const { return write_params(params_); }

base::Result<void> Harmonizer::set_params(base::json::Value value) {
  auto read = read_params<HarmonizerParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  // Must be taken before `params_` is overwritten, or the switch could not be noticed.
  const bool was_active = is_voice_2_active(params_);
  params_ = *read;
  if (is_voice_2_active(params_) != was_active) restart_voice_2();
  return {};
}

// Leaves voice 1 sounding without a break. The ratio starts at 1, so the voice glides from unison
// to its interval.
void Harmonizer::restart_voice_2() noexcept {
  shifters_[1].reset();
  std::fill(voice_lines_[1].begin(), voice_lines_[1].end(), 0.0f);
  smoothed_ratios_[1] = 1.0;
}

bool Harmonizer::take_params_from(const Effect& donor) noexcept {
  const auto* other = dynamic_cast<const Harmonizer*>(&donor.innermost());
  if (other == nullptr) return false;
  const bool was_active = is_voice_2_active(params_);
  // A donor of another type has been refused above with nothing changed. Delay lines, gate and
  // estimate are not copied, so this instance goes on with its own sound.
  params_ = other->params_;
  if (is_voice_2_active(params_) != was_active) restart_voice_2();
  return true;
}

// `detection_block_` needs no clearing, because with the count at 0 it is filled afresh before the
// detector reads it. The closed gate makes the voices fade in again once a note is found.
void Harmonizer::reset() noexcept {
  detector_.reset();
  last_estimate_ = YinEstimate{};
  detection_count_ = 0;
  for (HarmonyShifter& shifter : shifters_) shifter.reset();
  gate_ = 0.0f;
  smoothed_ratios_ = {1.0, 1.0};
  std::fill(dry_line_.begin(), dry_line_.end(), 0.0f);
  dry_index_ = 0;
  for (std::vector<float>& line : voice_lines_) std::fill(line.begin(), line.end(), 0.0f);
  voice_index_ = 0;
}

}  // namespace kivo::dsp
