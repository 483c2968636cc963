/*
 * Turns the raw outputs of a voice model run into checked f32 samples and corrects the sample rate
 * that belongs to them. decode_rvc_output drives the work: it first takes a rate from the model's
 * "sr" output, then extracts the first audio lane as f32 or f16, compares the rate with the number
 * of samples produced, and finally refuses empty or non-finite audio. The rate is an in-out
 * argument, so it may already have changed when an error comes back.
 */
#include "kivo-core/tensors.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log_target.h"
#include "tensor/half.h"

namespace kivo::core {

namespace {

// Output rates a voice model may report or imply, lowest first.
constexpr std::array<std::uint32_t, 4> kStandardRates = {16000, 32000, 40000, 48000};
// The core runs every model at 100 feature frames per second of audio.
constexpr double kFramesPerSecond = 100.0;
// Relative to the chosen rate: at 40000 Hz the observed rate may be off by up to 400 Hz.
constexpr double kRateTolerance = 0.01;

bool is_standard_rate(std::uint32_t rate) {
  for (std::uint32_t standard : kStandardRates) {
    if (standard == rate) return true;
  }
  return false;
}

// The elements that the lane [0, 0, :] / row [0, :] / whole tensor selection keeps, as an offset
// and a count into the row-major values; any other rank keeps everything.
std::pair<std::size_t, std::size_t> audio_lane(std::span<const std::int64_t> shape, std::size_t total) {
  // A shape of [1, 2, 100] selects offset 0 and count 100, the first channel only. A zero in a
  // leading dimension means the tensor holds no elements, so the count must be 0 as well or the
  // subspan would run past the buffer.
  const auto dim = [&](std::size_t i) { return static_cast<std::size_t>(shape[i]); };
  switch (shape.size()) {
    case 3:
      return {0, dim(0) == 0 || dim(1) == 0 ? 0 : dim(2)};
    case 2:
      return {0, dim(0) == 0 ? 0 : dim(1)};
    default:
      return {0, total};
  }
}

}  // namespace

// has_f16c() is passed as the flag because the hardware routine may run only where the processor
// supports it; the output is sized first since both spans must have equal length.
std::vector<std::uint16_t> to_half_tensor(std::span<const float> values) {
  std::vector<std::uint16_t> bits(values.size());
  half::convert_to_half(values, bits, half::has_f16c());
  return bits;
}

std::vector<float> half_to_f32(std::span<const std::uint16_t> bits) {
  std::vector<float> values(bits.size());
  half::convert_to_f32(bits, values, half::has_f16c());
  return values;
}

// An unexpected shape is logged but still decoded. The result is a copy, so it stays valid after
// the output tensor behind the view is released.
std::vector<float> flatten_audio_output(const TensorView<float>& audio) {
  const auto rank = audio.shape.size();
  if (rank == 3 && (audio.shape[0] != 1 || audio.shape[1] != 1)) {
    base::logger(kLogRvcOnnx)->warn("Unexpected batch/channel count: {}", shape_text(audio.shape));
  } else if (rank < 1 || rank > 3) {
    base::logger(kLogRvcOnnx)->error("Unknown output shape rank: {}. Attempting flatten.", rank);
  }
  const auto [offset, count] = audio_lane(audio.shape, audio.values.size());
  const auto lane = audio.values.subspan(offset, count);
  return {lane.begin(), lane.end()};
}

void reconcile_sample_rate(std::uint32_t& sample_rate, std::size_t samples, std::size_t frames) {
  // Without samples or frames there is no ratio to judge, and a zero frame count would divide by
  // zero.
  if (samples == 0 || frames == 0) return;
  // For example, 48000 samples over 120 frames give 48000 * 100 / 120 = 40000 Hz.
  const double observed = static_cast<double>(samples) * kFramesPerSecond / static_cast<double>(frames);
  std::uint32_t pick = kStandardRates[0];
  for (std::uint32_t candidate : kStandardRates) {
    if (std::abs(observed - candidate) < std::abs(observed - pick)) pick = candidate;
  }
  // The nearest standard rate counts only when it is within tolerance: 36000 observed picks 32000,
  // is 4000 away where 320 is allowed, and leaves the rate alone.
  if (!(std::abs(observed - pick) <= kRateTolerance * pick)) return;
  if (pick == sample_rate) return;
  base::logger(kLogRvcOnnx)
      ->warn("RVC sample-rate metadata disagrees with generated audio; metadata={}, observed={}, using observed",
             sample_rate, pick);
  sample_rate = pick;
}

RvcResult<void> check_rvc_audio(std::span<const float> samples) {
  if (samples.empty()) return std::unexpected(RvcError::inference("RVC model returned an empty audio tensor"));
  for (float sample : samples) {
    if (!std::isfinite(sample)) return std::unexpected(RvcError::inference("RVC model returned non-finite audio"));
  }
  return {};
}

RvcResult<std::vector<float>> decode_rvc_output(const RunOutputs& outputs, std::string_view audio_output,
                                                std::size_t frames, std::uint32_t& sample_rate) {
  if (const Value* sr = outputs.find("sr")) {
    if (auto reported = sr->read_i64(); reported && !reported->values.empty()) {
      // A reported -1 becomes 4294967295 here, which is_standard_rate turns down.
      const auto rate = static_cast<std::uint32_t>(static_cast<std::uint64_t>(reported->values[0]));
      if (rate != sample_rate && is_standard_rate(rate)) {
        base::logger(kLogRvcOnnx)->info("Sample rate corrected from inference 'sr' output: {} -> {}", sample_rate, rate);
        sample_rate = rate;
      }
    }
  }

  std::vector<float> samples;
  const Value* audio = outputs.find(audio_output);
  if (audio == nullptr) return std::unexpected(RvcError::inference("Cannot extract audio as f32 or f16"));
  // Reading fails on a different element type instead of converting, which is what lets f16 be
  // tried next.
  if (auto f32 = audio->read_f32()) {
    samples = flatten_audio_output(*f32);
  } else if (auto f16 = audio->read_f16()) {
    const auto rank = f16->shape.size();
    if (rank < 1 || rank > 3) {
      base::logger(kLogRvcOnnx)->error("Unknown f16 output shape rank: {}. Attempting flatten.", rank);
    }
    const auto [offset, count] = audio_lane(f16->shape, f16->values.size());
    // The lane is cut before the conversion, so dropped channels are never converted.
    samples = half_to_f32(f16->values.subspan(offset, count));
  } else {
    return std::unexpected(RvcError::inference("Cannot extract audio as f32 or f16"));
  }

  // Runs before the check because zero samples make it return early, and check_rvc_audio then
  // reports the empty tensor.
  reconcile_sample_rate(sample_rate, samples.size(), frames);
  if (auto checked = check_rvc_audio(samples); !checked) return std::unexpected(checked.error());
  return samples;
}

}  // namespace kivo::core
