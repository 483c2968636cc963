#include "kivo-audio/output_latency.h"

#include <algorithm>

namespace kivo::audio {
namespace {

constexpr std::uint64_t kFillCap = 0x1FFFFF;  // 21 bits per packed field

// What the sound server keeps of a playback stream ahead of its device: the 20 ms the PulseAudio
// host asks as the stream's target length (tlength), which pipewire-pulse keeps as well; a native
// PipeWire stream keeps less (its 5 ms node latency and the driver's cycle). A fixed time counts
// half of it inside itself, so that the engine's queue and the server's buffer together hold about
// what the fixed time and the base allow instead of the server's buffer coming on top of a queue
// that already holds it all. Counted whole, the fast voice kept no resume hold, and under load on
// PulseAudio it lost about one stretch a minute of its own where the server's loopback lost none
// (bench/mode_latency_bench); with 10 ms of hold left it holds.
constexpr std::uint64_t kServerStreamBufferMs = 10;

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
    const std::uint64_t server = kServerStreamBufferMs * r / 1000;
    const std::uint64_t whole = o + base;
    target = whole > server ? whole - server : 1;
    hold = base > server ? base - server : 0;
    // ceil((target - 1) / 2).
    max = target + target / 2;
  }
  return PlaybackFillTargets{std::min(target, kFillCap), std::min(hold, kFillCap), std::min(max, kFillCap)};
}

}  // namespace kivo::audio
