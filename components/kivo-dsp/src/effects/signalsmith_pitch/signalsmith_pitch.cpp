#include "effects/signalsmith_pitch/signalsmith_pitch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "helpers/denormal_guard.h"
#include "helpers/param_record.h"

template <>
struct kivo::base::json::RecordTraits<kivo::dsp::SignalsmithPitchParams> {
  static constexpr std::string_view kName = "SignalsmithPitchParams";
  static const FieldTable<kivo::dsp::SignalsmithPitchParams>& fields() {
    using kivo::dsp::SignalsmithPitchParams;
    static const FieldTable<SignalsmithPitchParams> table{
        field("semitones", &SignalsmithPitchParams::semitones, 0.0f),
        field("formant_semitones", &SignalsmithPitchParams::formant_semitones, 0.0f),
        field("preserve_formants", &SignalsmithPitchParams::preserve_formants, true),
        field("mix", &SignalsmithPitchParams::mix, 1.0f),
        field("window_ms", &SignalsmithPitchParams::window_ms, 80.0f)};
    return table;
  }
};

namespace kivo::dsp {

namespace {

constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;
constexpr std::uint32_t kCreationRate = 48000;
constexpr std::string_view kAllocationFailure = "Signalsmith could not allocate processing state";

struct Range {
  std::string_view key;
  float SignalsmithPitchParams::*member;
  float min;
  float max;
  std::string_view bounds;  // the bounds as the message writes them
};

// In the order the values are checked.
constexpr std::array<Range, 4> kRanges{{
    {"semitones", &SignalsmithPitchParams::semitones, -24.0f, 24.0f, "-24 and 24"},
    {"formant_semitones", &SignalsmithPitchParams::formant_semitones, -12.0f, 12.0f, "-12 and 12"},
    {"mix", &SignalsmithPitchParams::mix, 0.0f, 1.0f, "0 and 1"},
    {"window_ms", &SignalsmithPitchParams::window_ms, 20.0f, 120.0f, "20 and 120"},
}};

}  // namespace

SignalsmithPitch::SignalsmithPitch() {
  if (!configure(kCreationRate, params_.window_ms)) {
    std::fprintf(stderr, "Signalsmith initialization: %.*s\n", static_cast<int>(kAllocationFailure.size()),
                 kAllocationFailure.data());
    std::fflush(stderr);
    std::abort();
  }
}

bool SignalsmithPitch::configure(std::uint32_t sample_rate, float window_ms) {
  std::unique_ptr<SpectralShifter> shifter = SpectralShifter::create(sample_rate, window_ms);
  if (!shifter) return false;
  std::vector<float> ring;
  try {
    ring.assign(shifter->latency(), 0.0f);
  } catch (const std::bad_alloc&) {
    return false;
  }
  shifter_ = std::move(shifter);
  dry_ring_ = std::move(ring);
  dry_index_ = 0;
  is_failed_ = false;
  return true;
}

void SignalsmithPitch::set_sample_rate(std::uint32_t sample_rate) {
  if (sample_rate < kMinRate || sample_rate > kMaxRate || sample_rate == shifter_->sample_rate()) return;
  is_failed_ = !configure(sample_rate, params_.window_ms);
}

void SignalsmithPitch::process(std::span<float> samples, std::uint32_t sample_rate) noexcept {
  if (!is_enabled()) return;
  if (sample_rate < kMinRate || sample_rate > kMaxRate) {
    std::fill(samples.begin(), samples.end(), 0.0f);
    return;
  }
  DenormalGuard guard;
  if (!is_failed_ && sample_rate != shifter_->sample_rate() && !configure(sample_rate, params_.window_ms)) {
    is_failed_ = true;
  }
  if (is_failed_) {
    std::fill(samples.begin(), samples.end(), 0.0f);
    return;
  }

  chunk_in_.fill(0.0f);
  chunk_out_.fill(0.0f);
  const float mix = params_.mix;
  const std::size_t ring = dry_ring_.size();
  for (std::size_t offset = 0; offset < samples.size(); offset += SpectralShifter::kMaxChunkSamples) {
    const std::span<float> chunk =
        samples.subspan(offset, std::min(SpectralShifter::kMaxChunkSamples, samples.size() - offset));
    const std::size_t n = chunk.size();
    if (!is_failed_) {
      std::copy(chunk.begin(), chunk.end(), chunk_in_.begin());
      is_failed_ = !shifter_->process(std::span<const float>(chunk_in_.data(), n), std::span<float>(chunk_out_.data(), n),
                                      params_.semitones, params_.formant_semitones, params_.preserve_formants);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const float x = chunk[i];
      float dry = x;
      if (ring > 0) {
        dry = dry_ring_[dry_index_];
        dry_ring_[dry_index_] = x;
        dry_index_ = (dry_index_ + 1) % ring;
      }
      chunk[i] = is_failed_ ? 0.0f : chunk_out_[i] * mix + dry * (1.0f - mix);
    }
  }
}

base::json::Value SignalsmithPitch::params() const { return write_params(params_); }

base::Result<void> SignalsmithPitch::set_params(base::json::Value value) {
  auto read = read_params<SignalsmithPitchParams>(value);
  if (!read) return std::unexpected(std::move(read.error()));
  for (const Range& range : kRanges) {
    const float v = (*read).*range.member;
    if (!std::isfinite(v) || v < range.min || v > range.max) {
      return base::fail(std::string(range.key) + " must be between " + std::string(range.bounds));
    }
  }
  if (read->window_ms != params_.window_ms && !configure(shifter_->sample_rate(), read->window_ms)) {
    return base::fail(std::string(kAllocationFailure));
  }
  params_ = *read;
  return {};
}

bool SignalsmithPitch::take_params_from(const Effect& donor) noexcept {
  const auto* other = dynamic_cast<const SignalsmithPitch*>(&donor.innermost());
  if (other == nullptr) return false;
  // Another window length lays out the shifter anew, which allocates.
  if (other->params_.window_ms != params_.window_ms) return false;
  params_ = other->params_;
  return true;
}

void SignalsmithPitch::reset() noexcept {
  is_failed_ = !shifter_->reset();
  std::fill(dry_ring_.begin(), dry_ring_.end(), 0.0f);
  dry_index_ = 0;
}

}  // namespace kivo::dsp
