#include "kivo-audio/output_latency.h"

#include <algorithm>

namespace kivo::audio {
namespace {

constexpr std::uint64_t kFillCap = 0x1FFFFF;  // 21 bits per packed field

}  // namespace

PlaybackFillTargets compute_fill_targets(const OutputLatencyMode& mode, JitterMode jitter_mode,
                                         std::uint32_t sample_rate) noexcept {
  const std::uint64_t r = sample_rate;
  const std::uint64_t base = r / 50 >= 2 ? r / 50 : 1;
  std::uint64_t target = 0;
  std::uint64_t hold = 0;
  std::uint64_t max = 0;
  if (std::holds_alternative<OutputLatencyMode::Default>(mode.value)) {
    target = base;
    max = base + base / 2;
  } else if (const auto* conv = std::get_if<OutputLatencyMode::ConversionBlock>(&mode.value)) {
    const std::uint64_t n = conv->window_samples_16k;
    target = (n * r + 8000) / 16000;
    max = jitter_mode == JitterMode::kOff ? target + (n * r + 8000) / 32000 : 2 * target + r / 4;
  } else {
    const auto ms = std::get<OutputLatencyMode::FixedMs>(mode.value).ms;
    const std::uint64_t o = std::max<std::uint64_t>(std::uint64_t{ms} * r / 1000, 1);
    target = o + base;
    hold = base;
    // ceil((o + base - 1) / 2) without overflow.
    max = target + ((o | (base - 1)) - ((o ^ (base - 1)) >> 1));
  }
  return PlaybackFillTargets{std::min(target, kFillCap), std::min(hold, kFillCap), std::min(max, kFillCap)};
}

}  // namespace kivo::audio
