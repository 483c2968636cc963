/*
 * Mixes each block in place with the average of several modulated reads from one circular delay
 * line. A block first settles the layout for its sample rate, then derives each voice's centre
 * delay and LFO step from the parameters, and then works through the samples in chunks: the sweeps
 * of all voices first, the line loop second. The line, its write index, the LFO phases and the
 * last wet value carry over from block to block, so blocks must arrive in order. Parameter changes
 * touch none of that state, and `reset` returns it to silence at the current rate.
 */
#include "effects/chorus/chorus.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/fractional_delay.h"
#include "helpers/lfo.h"
#include "helpers/live_params.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::ChorusParams> {
  static constexpr std::string_view kName = "ChorusParams";
  static const FieldTable<kivo::dsp::ChorusParams>& fields() {
    using kivo::dsp::ChorusParams;
    static const ChorusParams defaults;
    // The third argument is the value a field takes when a document leaves it out; rate, depth and
    // mix are given none.
    static const FieldTable<ChorusParams> table{
        field("rate", &ChorusParams::rate),
        field("depth", &ChorusParams::depth),
        field("mix", &ChorusParams::mix),
        field("feedback", &ChorusParams::feedback, defaults.feedback),
        usize_field("voices", &ChorusParams::voices, defaults.voices),
        field("spread", &ChorusParams::spread, defaults.spread),
        field("delay_min_ms", &ChorusParams::delay_min_ms, defaults.delay_min_ms),
        field("delay_max_ms", &ChorusParams::delay_max_ms, defaults.delay_max_ms),
        field("detune_cents", &ChorusParams::detune_cents, defaults.detune_cents)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

// This is 100 ms at 48000 Hz. A block at 48000 Hz keeps this length on a new instance, because
// `sample_rate_` already starts there.
constexpr std::size_t kCreationLineSamples = 4800;
constexpr std::uint32_t kLineMs = 120;
constexpr std::size_t kLineGuardSamples = 4;
constexpr float kMaxFeedback = 0.7f;
constexpr float kMinDelayMs = 1.0f;
constexpr float kMaxDelayMinMs = 80.0f;
constexpr float kDelayGapMs = 0.1f;
constexpr float kMaxDelayMs = 95.0f;
constexpr float kMaxDetuneCents = 25.0f;
constexpr float kMinRateFactor = 0.1f;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr std::size_t kSweepChunk = 64;  // samples whose sweep is computed together

// Voice k starts k/8 of a cycle into its LFO.
void restart_phases(std::array<float, Chorus::kMaxVoices>& phases) {
  // All eight phases are set, not just those of the voices in use, so a voice's starting offset
  // doesn't depend on the voice count.
  for (std::size_t k = 0; k < phases.size(); ++k) {
    phases[k] = static_cast<float>(k) / static_cast<float>(Chorus::kMaxVoices);
  }
}

std::size_t line_length(std::uint32_t sample_rate) {
  // The product is formed in size_t before the division, so the length rounds down once: 44100 Hz
  // gives 5292 + 4 = 5296 samples.
  return static_cast<std::size_t>(sample_rate) * kLineMs / 1000 + kLineGuardSamples;
}

}  // namespace

Chorus::Chorus() : line_(kCreationLineSamples, 0.0f) {
  // `assign` within the reserved capacity doesn't reallocate, which is what lets `process` change
  // the line's length for rates up to kMaxSampleRate.
  line_.reserve(line_length(kMaxSampleRate));
  restart_phases(phases_);
}

void Chorus::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  // A disabled instance returns before it looks at the rate, so its line and phases stand still
  // and a new rate is taken up by the first enabled block.
  if (!is_enabled()) return;
  DenormalGuard guard;
  // This comes before the test for an empty block, so even an empty block lays the line out for
  // its rate.
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    line_.assign(line_length(sample_rate), 0.0f);
    write_index_ = 0;
    last_wet_ = 0.0f;
    has_sound_ = false;
    restart_phases(phases_);
  }
  if (samples.empty()) return;

  const float rate = static_cast<float>(sample_rate_);
  // The upper limit also bounds the indexes into `phases_` and the per-voice arrays below.
  const std::size_t voices = std::clamp<std::size_t>(params_.voices, 1, kMaxVoices);
  const float feedback = std::clamp(params_.feedback, 0.0f, kMaxFeedback);
  const float delay_min_ms = std::clamp(params_.delay_min_ms, kMinDelayMs, kMaxDelayMinMs);
  // The lower bound is at most 80 + 0.1 ms and so stays under 95, as std::clamp requires.
  const float delay_max_ms = std::clamp(params_.delay_max_ms, delay_min_ms + kDelayGapMs, kMaxDelayMs);
  const float spread = std::clamp(params_.spread, 0.0f, 1.0f);
  // Cents are used here as hundredths of the LFO rate, not as a pitch ratio: 7 cents gives 0.07.
  const float detune = std::clamp(params_.detune_cents, 0.0f, kMaxDetuneCents) / 100.0f;

  std::array<float, kMaxVoices> centre_samples{};
  std::array<float, kMaxVoices> increments{};
  for (std::size_t k = 0; k < voices; ++k) {
    // A single voice takes the middle, which also avoids dividing by voices - 1 = 0.
    const float position = voices < 2 ? 0.5f : static_cast<float>(k) / static_cast<float>(voices - 1);
    const float bipolar = voices < 2 ? 0.0f : 2.0f * position - 1.0f;
    // Blends the voice's own place in the range with the middle of the range. With the defaults
    // (spread 0.5, 10 to 20 ms, three voices) the centres are 12.5, 15 and 17.5 ms, or 600, 720
    // and 840 samples at 48000 Hz.
    const float centre_ms = spread * (delay_min_ms + position * (delay_max_ms - delay_min_ms)) +
                            (1.0f - spread) * (delay_min_ms + delay_max_ms) / 2.0f;
    centre_samples[k] = centre_ms * rate / 1000.0f;
    // Cycles per sample. With the defaults the factors are 0.965, 1 and 1.035, so the LFOs run at
    // 1.4475, 1.5 and 1.5525 Hz and slowly drift apart.
    increments[k] = params_.rate * std::max(1.0f + bipolar * detune * spread, kMinRateFactor) / rate;
  }
  const float sweep_samples = params_.depth * rate / 1000.0f;
  // A line of n samples reaches n - 1 back, so this limit leaves two older samples behind the read
  // point.
  const float longest = static_cast<float>(line_.size() - 3);
  const float wet_gain = params_.mix;
  const float dry_gain = 1.0f - params_.mix;
  const float voice_count = static_cast<float>(voices);
  const std::size_t length = line_.size();

  // The voices' sweeps for a stretch of samples at once, so that the loop over the line keeps its
  // state in registers across the maths library's sine (whose exact values the sweep, up to a few
  // hundred samples deep, magnifies: an approximation would move every read).
  std::array<std::array<float, kSweepChunk>, kMaxVoices> sweep{};
  // A block of 150 samples runs as chunks of 64, 64 and 22; the phases are stored after each
  // chunk, so the chunk borders leave no trace in the sweep.
  for (std::size_t chunk_start = 0; chunk_start < samples.size(); chunk_start += kSweepChunk) {
    const std::size_t chunk = std::min(kSweepChunk, samples.size() - chunk_start);
    // Until the first sound reaches a new or reset instance its line holds only silence: the LFOs
    // wait at their start for it, so that the sweep begins with the voice whatever latency stands
    // in front of the chorus, as after a reset met by the voice.
    std::size_t silent = 0;
    if (!has_sound_) {
      while (silent < chunk && samples[chunk_start + silent] == 0.0f) ++silent;
      has_sound_ = silent < chunk;
    }
    // Phases of voices not in use stay where they are, and a voice switched on later continues
    // from there.
    for (std::size_t k = 0; k < voices; ++k) {
      float phase = phases_[k];
      for (std::size_t n = 0; n < chunk; ++n) {
        sweep[k][n] = std::sin(kTwoPi * phase);
        // The step follows the sine, so the first sounding sample still gets the starting phase.
        // If sample 10 is the first that isn't 0, samples 0 to 10 share one sweep value and sample
        // 11 is the first to move.
        if (n >= silent) phase = advance_lfo_phase(phase, increments[k]);
      }
      phases_[k] = phase;
    }

    for (std::size_t n = 0; n < chunk; ++n) {
      float& sample = samples[chunk_start + n];
      const float x = sample;
      // The input is written before the voices read. The feedback has to use the previous sample's
      // average, since this sample's average depends on what is written here.
      line_[write_index_] = x + last_wet_ * feedback;
      float sum = 0.0f;
      for (std::size_t k = 0; k < voices; ++k) {
        const float swept = sweep[k][n] * sweep_samples + centre_samples[k];
        // The argument order matters: std::max returns its first argument when the second is NaN,
        // so a sweep that isn't a number reads at delay 2 instead of an undefined place.
        const float delay = std::min(longest, std::max(2.0f, swept));
        sum += read_fractional_delay(line_, write_index_, delay);
      }
      // Averaging keeps the feedback gain independent of the voice count; a plain sum of eight
      // voices at 0.7 would return up to 5.6 times the signal to the line.
      const float wet = sum / voice_count;
      last_wet_ = wet;
      sample = wet * wet_gain + x * dry_gain;
      if (++write_index_ == length) write_index_ = 0;
    }
  }
}

base::json::Value Chorus::params() const { return write_params(params_); }

base::Result<void> Chorus::set_params(base::json::Value value) {
  auto read = read_params<ChorusParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  // Reached only after a successful read, so a refused document leaves the current setting in
  // place.
  params_ = *read;
  return {};
}

bool Chorus::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<ChorusParams>);
  // The cast yields null for any other effect type, and this instance is then left unchanged.
  const auto* other = dynamic_cast<const Chorus*>(&donor.innermost());
  if (other == nullptr) return false;
  params_ = other->params_;
  return true;
}

void Chorus::reset() noexcept {
  // Clears the contents but keeps the length and `sample_rate_`, so the next block at the same
  // rate needs no new layout.
  std::fill(line_.begin(), line_.end(), 0.0f);
  write_index_ = 0;
  last_wet_ = 0.0f;
  has_sound_ = false;
  restart_phases(phases_);
}

std::span<const ParamDescriptor> Chorus::param_descriptors() const noexcept { return kModulationDescriptors; }

bool Chorus::set_param(std::string_view key, float value) noexcept {
  return set_modulation_param(params_, key, value);
}

}  // namespace kivo::dsp
