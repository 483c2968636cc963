/*
 * Converts a stream of float blocks from one sample rate to another through two kinds of slot that
 * keep their filter state between calls. When the rates differ, both clean the input, queue it in
 * `pending_`, feed the kernel chunk by chunk and append what lands in `output_scratch_` to the
 * caller's vector. The fixed-ratio slot works through `run`; the drift-following one works through
 * `resample_variable_block`, with `apply_drift_factor` steering its ratio between blocks. A kernel
 * is built by the first block that needs one and again after a rate change.
 */
#include "kivo-audio/resample.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "resample/rational_resampler.h"
#include "resample/sinc_resampler.h"

namespace kivo::audio {
namespace {

std::atomic<std::uint64_t> g_resampler_generation{0};

float finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

// Appends `input` to `pending`, NaN and infinite samples as 0.
void append_cleaned(std::vector<float>& pending, std::span<const float> input) {
  const std::size_t start = pending.size();
  pending.resize(start + input.size());
  // A NaN or infinity left in the queue would spoil every output frame whose taps cover it.
  std::transform(input.begin(), input.end(), pending.begin() + static_cast<std::ptrdiff_t>(start), finite_or_zero);
}

}  // namespace

// The atomic add alone makes each number distinct, so relaxed order is enough. It returns the old
// value, hence the + 1: the first number is 1. Both resampler classes draw from this counter.
std::uint64_t next_resampler_generation() noexcept {
  return g_resampler_generation.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string ResampleFailure::text() const {
  return kind_ == Kind::kConstruction ? fmt::format("Resampler construction error: {}", inner_)
                                      : fmt::format("Resampler error: {}", inner_);
}

// A chunk of 0 is raised to 1, because the loop in `run` advances by at most one chunk per pass
// and would never end with 0.
BlockResampler::BlockResampler(std::size_t chunk_frames)
    : chunk_frames_(std::max<std::size_t>(chunk_frames, 1)), generation_(next_resampler_generation()) {}
BlockResampler::~BlockResampler() = default;
BlockResampler::BlockResampler(BlockResampler&&) noexcept = default;
BlockResampler& BlockResampler::operator=(BlockResampler&&) noexcept = default;

// The stored rates stay, but without a kernel the next `run` at differing rates builds a new one
// whatever they say.
void BlockResampler::reset() noexcept {
  resampler_.reset();
  pending_.clear();
  fed_samples_ = 0;
  generation_ = next_resampler_generation();
}

std::size_t BlockResampler::delay_frames() const noexcept { return resampler_ ? resampler_->delay_frames() : 0; }

std::expected<void, ResampleFailure> BlockResampler::run(std::span<const float> input, std::uint32_t input_rate,
                                                         std::uint32_t output_rate, std::vector<float>& out,
                                                         bool every_sample) {
  out.clear();
  // Equal rates give a plain copy: samples are not cleaned, and the kernel, the queue and the fed
  // count stay as they are. `input` must not view `out`, which has just been emptied.
  if (input_rate == output_rate) {
    out.assign(input.begin(), input.end());
    return {};
  }
  if (!resampler_ || input_rate != input_rate_ || output_rate != output_rate_) {
    // Tested before anything is replaced, so a refused call leaves an earlier kernel, its rates
    // and its queue intact. Two zero rates count as equal and have already returned.
    if (input_rate == 0 || output_rate == 0) {
      return std::unexpected(ResampleFailure::construction(fmt::format(
          "Input and output sample rates must both be > 0. Provided input: {}, provided output: {}", input_rate,
          output_rate)));
    }
    // Built into a local first: if this allocation throws, the slot still holds its old kernel
    // with the matching rates.
    auto built = std::make_unique<resample_detail::RationalResampler>(input_rate, output_rate, chunk_frames_);
    output_scratch_.assign(built->max_output_per_chunk(), 0.0f);
    resampler_ = std::move(built);
    input_rate_ = input_rate;
    output_rate_ = output_rate;
    // Samples still queued were taken at the old rates and must not enter the new kernel.
    pending_.clear();
    pending_.reserve(2 * chunk_frames_ + input.size());
    generation_ = next_resampler_generation();
    fed_samples_ = input.size();
  } else {
    // Saturates instead of wrapping round to a small count.
    fed_samples_ = fed_samples_ > UINT64_MAX - input.size() ? UINT64_MAX : fed_samples_ + input.size();
  }
  append_cleaned(pending_, input);

  // Whole chunks, and with every sample asked for, the rest as well.
  const std::size_t chunk = chunk_frames_;
  const auto emit = every_sample ? resample_detail::RationalResampler::Emit::kEverySample
                                 : resample_detail::RationalResampler::Emit::kWholeBlocks;
  std::size_t consumed = 0;
  // With a chunk of 480 and 1000 samples queued, whole-chunk mode feeds 480 twice and keeps 40;
  // every-sample mode feeds those 40 as a third, short piece.
  while (pending_.size() > consumed && (every_sample || pending_.size() - consumed >= chunk)) {
    const std::size_t piece = std::min(chunk, pending_.size() - consumed);
    const std::size_t produced = resampler_->process(std::span(pending_).subspan(consumed, piece),
                                                          output_scratch_, emit);
    out.insert(out.end(), output_scratch_.begin(),
               output_scratch_.begin() + static_cast<std::ptrdiff_t>(produced));
    consumed += piece;
  }
  // Erasing once after the loop shifts the remainder a single time. At most chunk - 1 samples are
  // left, and none in every-sample mode.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return {};
}

std::expected<void, ResampleFailure> resample_block(BlockResampler& slot, std::span<const float> input,
                                                    std::uint32_t input_rate, std::uint32_t output_rate,
                                                    std::vector<float>& out) {
  return slot.run(input, input_rate, output_rate, out, false);
}

std::expected<void, ResampleFailure> resample_block_exact(BlockResampler& slot, std::span<const float> input,
                                                          std::uint32_t input_rate, std::uint32_t output_rate,
                                                          std::vector<float>& out) {
  return slot.run(input, input_rate, output_rate, out, true);
}

VariableRatioResampler::VariableRatioResampler(double max_drift_ratio, double drift_factor)
    : max_drift_ratio_(max_drift_ratio), drift_factor_(drift_factor), generation_(next_resampler_generation()) {}
VariableRatioResampler::~VariableRatioResampler() = default;
VariableRatioResampler::VariableRatioResampler(VariableRatioResampler&&) noexcept = default;
VariableRatioResampler& VariableRatioResampler::operator=(VariableRatioResampler&&) noexcept = default;

// Zeroed rates send the next block with real rates down the rate-change path. That path keeps the
// drift factor for the new kernel, whereas this sets it back to 1.
void VariableRatioResampler::reset() noexcept {
  resampler_.reset();
  pending_.clear();
  fed_samples_ = 0;
  generation_ = next_resampler_generation();
  input_rate_ = 0;
  output_rate_ = 0;
  drift_factor_ = 1.0;
}

void VariableRatioResampler::reserve_input(std::size_t max_block_frames) {
  // Less than one chunk stays queued between blocks, so this holds the remainder plus the largest
  // block without growing.
  pending_.reserve(kChunkFrames + max_block_frames);
}

double VariableRatioResampler::target_ratio() const noexcept { return resampler_ ? resampler_->target_ratio() : 0.0; }
double VariableRatioResampler::working_ratio() const noexcept {
  return resampler_ ? resampler_->working_ratio() : 0.0;
}

// Clamps the factor and remembers it even without a kernel, so that one built later starts there.
// With a maximum of 1.25, 1.5 becomes 1.25 and 0.5 becomes 0.8. Non-finite factors are ignored,
// and a maximum of 1 or less turns drift off.
void VariableRatioResampler::apply_drift_factor(float factor) noexcept {
  const double f = factor;
  if (!std::isfinite(f) || max_drift_ratio_ <= 1.0) return;
  const double applied = std::min(max_drift_ratio_, std::max(1.0 / max_drift_ratio_, f));
  drift_factor_ = applied;
  if (resampler_) resampler_->set_target_factor(applied);
}

std::expected<void, ResampleFailure> resample_variable_block(VariableRatioResampler& slot,
                                                             std::span<const float> input, std::uint32_t input_rate,
                                                             std::uint32_t output_rate, std::vector<float>& out) {
  out.clear();
  if (input_rate == slot.input_rate_ && output_rate == slot.output_rate_) {
    slot.fed_samples_ = slot.fed_samples_ > UINT64_MAX - input.size() ? UINT64_MAX : slot.fed_samples_ + input.size();
  } else {
    slot.resampler_.reset();
    slot.pending_.clear();
    slot.generation_ = next_resampler_generation();
    slot.fed_samples_ = input.size();
    slot.input_rate_ = input_rate;
    slot.output_rate_ = output_rate;
  }
  // Unlike `BlockResampler::run`, the pass-through cleans its samples here. No kernel exists for
  // equal rates, and the queue stays empty.
  if (input_rate == output_rate) {
    out.resize(input.size());
    std::transform(input.begin(), input.end(), out.begin(), finite_or_zero);
    return {};
  }
  if (!slot.resampler_) {
    const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    // A zero output rate gives ratio 0 and a zero input rate gives infinity. The rates are already
    // stored, but the kernel is still null, so repeating the call fails here again.
    if (!(ratio > 0.0) || !std::isfinite(ratio)) {
      return std::unexpected(ResampleFailure::construction(
          fmt::format("Invalid resample_ratio provided: {}. resample_ratio must be > 0", ratio)));
    }
    const double bound = std::max(slot.max_drift_ratio_, 1.0);
    double start = ratio;
    const double f = slot.drift_factor_;
    // Starting at the remembered factor spares the new kernel a glide from the nominal ratio.
    if (slot.max_drift_ratio_ > 1.0 && f != 1.0 && f >= 1.0 / bound && f <= bound) start = f * ratio;
    slot.resampler_ = std::make_unique<resample_detail::SincResampler>(ratio, start, bound);
    // Room for the most one chunk can give at the highest allowed ratio, plus a margin: 48 frames
    // at ratio 2 and bound 1.25 make 120 + 10 = 130.
    slot.output_scratch_.assign(
        static_cast<std::size_t>(std::floor(ratio * static_cast<double>(VariableRatioResampler::kChunkFrames) * bound + 10.0)),
        0.0f);
    slot.pending_.reserve(2 * VariableRatioResampler::kChunkFrames + input.size());
  }
  append_cleaned(slot.pending_, input);

  constexpr std::size_t kChunk = VariableRatioResampler::kChunkFrames;
  std::size_t consumed = 0;
  // The kernel copies kSincChunkFrames samples without looking at the span's size, so kChunk must
  // equal that constant and a shorter remainder has to wait.
  while (slot.pending_.size() - consumed >= kChunk) {
    const std::size_t produced =
        slot.resampler_->process_chunk(std::span(slot.pending_).subspan(consumed, kChunk), slot.output_scratch_);
    out.insert(out.end(), slot.output_scratch_.begin(),
               slot.output_scratch_.begin() + static_cast<std::ptrdiff_t>(produced));
    consumed += kChunk;
  }
  slot.pending_.erase(slot.pending_.begin(), slot.pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return {};
}

}  // namespace kivo::audio
