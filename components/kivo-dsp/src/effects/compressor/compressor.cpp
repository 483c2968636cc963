/*
 * Turns the level of each sample into a gain and applies it to that same sample, with no
 * look-ahead. Within a sample the order is fixed: optional high-pass, level measurement, choice of
 * smoothing coefficient, envelope, gain curve. The detector's history lives in members and carries
 * over between blocks, while the coefficients are derived again from the parameters at the start
 * of each block. Setting parameters therefore needs no redesign step and leaves the history alone.
 */
#include "effects/compressor/compressor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "helpers/denormal_guard.h"
#include "helpers/level_math.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::EnumTraits<kivo::dsp::DetectionMode> {
  // Listed in the order of the enumerators' values, peak for 0 and rms for 1.
  static constexpr std::array<std::string_view, 2> kNames{"peak", "rms"};
};

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::CompressorParams> {
  static constexpr std::string_view kName = "CompressorParams";
  static const FieldTable<kivo::dsp::CompressorParams>& fields() {
    using kivo::dsp::CompressorParams;
    using kivo::dsp::DetectionMode;
    // The knee is 6 dB at creation but hard when a document leaves it out.
    static const FieldTable<CompressorParams> table{
        field("threshold_db", &CompressorParams::threshold_db),
        field("ratio", &CompressorParams::ratio),
        field("attack_ms", &CompressorParams::attack_ms),
        field("release_ms", &CompressorParams::release_ms),
        field("makeup_db", &CompressorParams::makeup_db),
        field("knee_db", &CompressorParams::knee_db, 0.0f),
        field("detection_mode", &CompressorParams::detection_mode, DetectionMode::kPeak),
        field("sidechain_hpf_hz", &CompressorParams::sidechain_hpf_hz, 0.0f),
        field("auto_release", &CompressorParams::auto_release, false)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

// Keeps silence finite in dB, where log10(0) would give minus infinity.
constexpr float kLevelFloor = 1e-10f;  // -200 dB
constexpr float kMaxKneeDb = 240.0f;
constexpr float kHardKneeBelowDb = 0.01f;
constexpr float kFastReleaseMs = 20.0f;
// A level step of 0.2 dB or more between samples releases with the fast release alone.
constexpr float kAutoReleasePerDb = 5.0f;

// 5 ms: floor(rate / 200) samples, at least one.
std::size_t window_length(std::uint32_t sample_rate) {
  // 48000 Hz gives 240 samples. The minimum of one keeps `window_[position_]` valid and the mean's
  // divisor above zero at very low rates.
  return std::max<std::size_t>(sample_rate / 200, 1);
}

bool is_valid(const CompressorParams& p) {
  // The comparisons are phrased so that NaN fails them. An infinite ratio passes, and the gain
  // curve then holds levels above the knee at the threshold.
  return p.threshold_db >= -120.0f && p.threshold_db <= 24.0f && p.ratio >= 1.0f &&
         p.attack_ms >= 0.0f && p.release_ms >= 0.0f && p.makeup_db >= -60.0f &&
         p.makeup_db <= 60.0f && p.knee_db >= 0.0f;
}

float to_db(float level) { return 20.0f * std::log10(std::max(level, kLevelFloor)); }

// exp(-1 / (time_ms x 0.001 x rate)): the per-sample smoothing coefficient of a time constant.
float smoothing_coefficient(float time_ms, float rate) {
  // 10 ms at 48000 Hz gives exp(-1/480), about 0.9979. A time of 0 gives exp(-infinity) = 0, so
  // the envelope follows the level at once.
  return std::exp(-1.0f / (time_ms * 0.001f * rate));
}

// The gain change in dB for an envelope level E (dB) with threshold T, ratio R and knee K.
float gain_change_db(float e, float t, float r, float k) {
  // This branch also keeps a knee of 0 away from the division by 2k below.
  if (k < kHardKneeBelowDb) return e > t ? (e - t) / r + t - e : 0.0f;
  if (e < t - k / 2.0f) return 0.0f;
  // With T = -18, R = 4 and K = 6, a level of -6 dB gives 12 / 4 - 12 = -9 dB.
  if (e > t + k / 2.0f) return (e - t) / r + t - e;
  const float into_knee = e - t + k / 2.0f;
  // The parabola meets the straight parts at both edges. For the same settings it gives 0 at -21
  // dB, -0.5625 at the threshold and -2.25 at -15 dB, where the line above the knee also gives
  // -2.25.
  return (1.0f / r - 1.0f) * into_knee * into_knee / (2.0f * k);
}

}  // namespace

// `sample_rate_` is declared before `window_` and so already holds its value when the window is
// sized from it.
Compressor::Compressor() : window_(window_length(sample_rate_), 0.0f) {
  window_.reserve(window_length(kMaxSampleRate));
}

void Compressor::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  DenormalGuard guard;
  if (sample_rate != sample_rate_) {
    sample_rate_ = sample_rate;
    window_.assign(window_length(sample_rate), 0.0f);
    // Has to be zeroed together with the window, because it is only ever updated by differences.
    running_sum_ = 0.0;
    position_ = 0;
    envelope_ = 0.0f;
    highpass_previous_input_ = 0.0f;
    highpass_previous_output_ = 0.0f;
  }
  const float fs = static_cast<float>(sample_rate_);
  const float release = smoothing_coefficient(params_.release_ms, fs);
  const float attack = smoothing_coefficient(params_.attack_ms, fs);
  const float makeup = db_to_linear(params_.makeup_db);
  const bool highpass_on = params_.sidechain_hpf_hz > 0.0f;
  // With the high-pass off this and the next value may not be finite; they are read only when
  // `highpass_on` is set.
  const float highpass_rc = 1.0f / (2.0f * std::numbers::pi_v<float> * params_.sidechain_hpf_hz);
  const float highpass_a = highpass_rc / (1.0f / fs + highpass_rc);
  const float knee = std::min(std::max(params_.knee_db, 0.0f), kMaxKneeDb);
  const float ratio = std::max(params_.ratio, 1.0f);
  const float threshold = params_.threshold_db;
  const bool rms = params_.detection_mode == DetectionMode::kRms;
  const double window_size = static_cast<double>(window_.size());

  float envelope = envelope_;
  for (float& sample : samples) {
    const float x = sample;
    float s = x;
    if (highpass_on) {
      // A constant input cancels in the difference and the output decays by the factor a, so an
      // offset in the input doesn't hold the gain down. At 100 Hz and 48000 Hz a is about 0.987.
      s = highpass_a * (highpass_previous_output_ + x - highpass_previous_input_);
      highpass_previous_input_ = x;
      highpass_previous_output_ = s;
    }

    float level = std::fabs(s);
    if (rms) {
      const float square = s * s;
      // The oldest square has to be read before its slot is overwritten, as it is what leaves the
      // sum.
      const float old = window_[position_];
      window_[position_] = square;
      running_sum_ = static_cast<double>(square) + (running_sum_ - static_cast<double>(old));
      if (++position_ == window_.size()) position_ = 0;
      // Rounding in the running sum can leave it slightly below zero after loud input, and the
      // lower limit keeps the square root defined.
      level = static_cast<float>(std::sqrt(std::max(running_sum_ / window_size, 0.0)));
    }

    float c = release;
    if (params_.auto_release) {
      const float level_db = to_db(level);
      // A step of 0.1 dB gives d = 0.5, so a release of 100 ms becomes 0.5 x 100 + 0.5 x 20 = 60
      // ms for this sample.
      const float d = std::min(kAutoReleasePerDb * std::fabs(level_db - previous_level_db_), 1.0f);
      const float effective_release_ms = (1.0f - d) * params_.release_ms + d * kFastReleaseMs;
      c = smoothing_coefficient(effective_release_ms, fs);
      previous_level_db_ = level_db;
    }
    // Attack replaces whichever release was chosen. The test comes after the auto-release step so
    // that the previous level is kept up to date on rising samples too.
    if (level > envelope) c = attack;
    envelope = level * (1.0f - c) + envelope * c;

    const float change_db = gain_change_db(to_db(envelope), threshold, ratio, knee);
    sample = x * db_to_linear(change_db) * makeup;
  }
  envelope_ = envelope;
}

base::json::Value Compressor::params() const { return write_params(params_); }

base::Result<void> Compressor::set_params(base::json::Value value) {
  auto read = read_params<CompressorParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  // Tested before the copy, so a refused record leaves the running setting as it was.
  if (!is_valid(*read)) return base::fail("Invalid compressor threshold, ratio, gain or response time");
  params_ = *read;
  return {};
}

bool Compressor::take_params_from(const Effect& donor) noexcept {
  // A setting that owns no memory: copying it allocates nothing.
  static_assert(std::is_trivially_copyable_v<CompressorParams>);
  const auto* other = dynamic_cast<const Compressor*>(&donor.innermost());
  if (other == nullptr) return false;
  // The donor's record is either the defaults or one that passed `is_valid`, so it isn't tested
  // again.
  params_ = other->params_;
  return true;
}

void Compressor::reset() noexcept {
  envelope_ = 0.0f;
  running_sum_ = 0.0;
  // The window keeps its length, which belongs to `sample_rate_`, and that isn't reset.
  std::fill(window_.begin(), window_.end(), 0.0f);
  position_ = 0;
  highpass_previous_input_ = 0.0f;
  highpass_previous_output_ = 0.0f;
  previous_level_db_ = 0.0f;
}

}  // namespace kivo::dsp
