#pragma once
// Stateful block resamplers of the audio path.
//
//   BlockResampler slot;                                   // 1024-frame chunks
//   std::vector<float> out;                                // kept between calls
//   if (auto r = resample_block(slot, block, 48000, 16000, out); !r) report(r.error().text());
//
// `BlockResampler` converts with an exact rational ratio fixed by the two rates: a polyphase
// windowed-sinc filter (Kaiser window) that consumes its input in internal blocks of
// ceil(chunk / 2 / (in / gcd)) x (in / gcd) frames and emits ceil(...) x (out / gcd) frames per
// block, so the output of one chunk varies by a block while the long-run count is exactly
// input x output rate / input rate. `resample_block_exact` drives the same slot to the sample
// instead, for the paths whose block lengths the output's lead cannot absorb.
//
// `VariableRatioResampler` is a windowed-sinc interpolator (256 taps, 128 oversampling steps with
// linear interpolation between them, Blackman-Harris window squared, cutoff 0.95 of the lower
// Nyquist frequency) fed 48-frame chunks; its ratio may move within a relative bound, gliding
// from the working ratio to the target across one chunk.
//
// Both keep input that does not fill a whole chunk for the next call, rebuild when the rate pair
// changes and replace NaN and infinite input samples by 0 (except the block resampler's
// equal-rate copy, which passes the input through untouched).
//
// Threads: a slot is used by one thread at a time (the owner keeps it behind a lock). Steady state
// allocates nothing as long as `out` keeps its capacity; only a build (first use, a change of the
// rate pair) allocates. Nothing here logs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kivo::audio {

// The process-wide resampler generation counter: every build and reset of a slot takes the next
// value (atomic fetch-and-add), so a user can tell whether a slot was rebuilt or reset since it
// recorded (generation, fed_samples).
std::uint64_t next_resampler_generation() noexcept;

// The error of both resamplers.
class ResampleFailure {
 public:
  enum class Kind : std::uint8_t {
    kConstruction,  // "Resampler construction error: {}"
    kProcessing,    // "Resampler error: {}"
  };

  static ResampleFailure construction(std::string inner) { return {Kind::kConstruction, std::move(inner)}; }
  static ResampleFailure processing(std::string inner) { return {Kind::kProcessing, std::move(inner)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& inner() const noexcept { return inner_; }
  std::string text() const;

 private:
  ResampleFailure(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
  Kind kind_;
  std::string inner_;
};

namespace resample_detail {
class RationalResampler;
class SincResampler;
}  // namespace resample_detail

class BlockResampler {
 public:
  static constexpr std::size_t kEngineChunkFrames = 1024;

  explicit BlockResampler(std::size_t chunk_frames = kEngineChunkFrames);
  ~BlockResampler();
  BlockResampler(BlockResampler&&) noexcept;
  BlockResampler& operator=(BlockResampler&&) noexcept;

  // Drops the resampler (rebuilt on the next call), empties the pending input, zeroes
  // `fed_samples` and takes a new generation; the stored rates stay.
  void reset() noexcept;

  std::size_t chunk_frames() const noexcept { return chunk_frames_; }
  std::uint64_t generation() const noexcept { return generation_; }
  std::uint64_t fed_samples() const noexcept { return fed_samples_; }
  std::uint32_t input_rate() const noexcept { return input_rate_; }    // 0 until the first build
  std::uint32_t output_rate() const noexcept { return output_rate_; }
  std::size_t pending_frames() const noexcept { return pending_.size(); }
  bool has_resampler() const noexcept { return resampler_ != nullptr; }
  // Filter delay of the built resampler in output frames (0 without one).
  std::size_t delay_frames() const noexcept;

 private:
  friend std::expected<void, ResampleFailure> resample_block(BlockResampler&, std::span<const float>, std::uint32_t,
                                                             std::uint32_t, std::vector<float>&);
  friend std::expected<void, ResampleFailure> resample_block_exact(BlockResampler&, std::span<const float>,
                                                                   std::uint32_t, std::uint32_t, std::vector<float>&);
  std::expected<void, ResampleFailure> run(std::span<const float> input, std::uint32_t input_rate,
                                           std::uint32_t output_rate, std::vector<float>& out, bool every_sample);
  std::vector<float> pending_;
  std::vector<float> output_scratch_;
  std::unique_ptr<resample_detail::RationalResampler> resampler_;
  std::size_t chunk_frames_;
  std::uint64_t generation_;
  std::uint64_t fed_samples_ = 0;
  std::uint32_t input_rate_ = 0;
  std::uint32_t output_rate_ = 0;
};

class VariableRatioResampler {
 public:
  static constexpr std::size_t kChunkFrames = 48;

  // `max_drift_ratio` of 1 or less means a fixed ratio (the engine's slots use 0, the monitor
  // resampler 1.001 while monitor drift compensation is on). A `drift_factor` of 0 counts as 1.
  explicit VariableRatioResampler(double max_drift_ratio = 0.0, double drift_factor = 1.0);
  ~VariableRatioResampler();
  VariableRatioResampler(VariableRatioResampler&&) noexcept;
  VariableRatioResampler& operator=(VariableRatioResampler&&) noexcept;

  // Clock-drift correction: stores `factor` clamped to [1 / max_drift_ratio, max_drift_ratio] and
  // moves the built resampler's target ratio to factor x nominal ratio (reached across the next
  // chunk). A non-finite factor or a max_drift_ratio of 1 or less changes nothing.
  void apply_drift_factor(float factor) noexcept;

  // As BlockResampler::reset, and also sets both stored rates to 0 and `drift_factor` to 1.0;
  // `max_drift_ratio` stays.
  void reset() noexcept;

  // Makes room for input blocks of up to `max_block_frames` once (allocates); resets and rebuilds
  // keep it, so such blocks never grow the pending input while a voice runs.
  void reserve_input(std::size_t max_block_frames);

  std::uint64_t generation() const noexcept { return generation_; }
  std::uint64_t fed_samples() const noexcept { return fed_samples_; }
  std::uint32_t input_rate() const noexcept { return input_rate_; }
  std::uint32_t output_rate() const noexcept { return output_rate_; }
  double max_drift_ratio() const noexcept { return max_drift_ratio_; }
  double drift_factor() const noexcept { return drift_factor_; }
  std::size_t pending_frames() const noexcept { return pending_.size(); }
  bool has_resampler() const noexcept { return resampler_ != nullptr; }
  // Ratio (output / input) the resampler glides towards, and the one it ended its last chunk
  // with; 0 without a resampler.
  double target_ratio() const noexcept;
  double working_ratio() const noexcept;

 private:
  friend std::expected<void, ResampleFailure> resample_variable_block(VariableRatioResampler&,
                                                                      std::span<const float>, std::uint32_t,
                                                                      std::uint32_t, std::vector<float>&);
  std::vector<float> pending_;
  std::vector<float> output_scratch_;
  std::unique_ptr<resample_detail::SincResampler> resampler_;
  std::uint32_t input_rate_ = 0;
  std::uint32_t output_rate_ = 0;
  double max_drift_ratio_;
  double drift_factor_;
  std::uint64_t generation_;
  std::uint64_t fed_samples_ = 0;
};

// Clears `out`, then appends every output sample the input completes. Equal rates copy the input
// unchanged and leave the slot untouched. A construction failure (a rate of 0) leaves the slot as
// it was; a new rate pair discards the input still pending from the old one.
std::expected<void, ResampleFailure> resample_block(BlockResampler& slot, std::span<const float> input,
                                                    std::uint32_t input_rate, std::uint32_t output_rate,
                                                    std::vector<float>& out);

// As `resample_block`, and the input short of a whole chunk is processed too: every output sample
// whose newest input sample has arrived is emitted, so that the output of a call follows its input
// to within a sample (after the filter's fixed delay) instead of swinging by an internal block
// (several milliseconds). Pending input stays empty between such calls, and the output of one
// call of `chunk_frames` input frames or fewer still fits the built scratch. A slot may mix both
// forms: a block left part-emitted is finished by whichever comes next.
std::expected<void, ResampleFailure> resample_block_exact(BlockResampler& slot, std::span<const float> input,
                                                          std::uint32_t input_rate, std::uint32_t output_rate,
                                                          std::vector<float>& out);

// The same contract for the variable-ratio resampler. A new rate pair drops the resampler and the
// pending input even when the new rates are equal; equal rates copy the input with NaN and
// infinities replaced by 0. A rebuild under drift compensation starts at the last applied factor.
std::expected<void, ResampleFailure> resample_variable_block(VariableRatioResampler& slot,
                                                             std::span<const float> input, std::uint32_t input_rate,
                                                             std::uint32_t output_rate, std::vector<float>& out);

}  // namespace kivo::audio
