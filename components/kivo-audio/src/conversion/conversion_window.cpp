#include "kivo-audio/conversion_window.h"

#include <algorithm>

namespace kivo::audio {

namespace {
constexpr std::uint32_t kWindowRate = 16000;
constexpr std::uint64_t kFrame16k = 160;  // 10 ms at 16000 Hz
}  // namespace

ConversionWindowSizes conversion_window_sizes(std::uint64_t input, std::uint64_t crossfade, std::uint64_t extra,
                                              std::uint32_t sample_rate) noexcept {
  ConversionWindowSizes sizes;
  const double search = 0.012 * static_cast<double>(sample_rate);
  sizes.sola_search = search > 0.0 ? static_cast<std::uint64_t>(search) : 0;
  sizes.convert = (input + crossfade + sizes.sola_search + extra + 127) & ~std::uint64_t{127};
  const std::uint64_t divisor = sample_rate == 0 ? 1 : sample_rate;
  const std::uint64_t frames = sizes.convert * kWindowRate / divisor / kFrame16k;
  sizes.convert_16k = std::max<std::uint64_t>(frames, 1) * kFrame16k;
  return sizes;
}

std::uint64_t conversion_skip_head(std::uint64_t convert_16k, std::uint64_t extra_samples,
                                   std::uint32_t model_rate) noexcept {
  const std::uint64_t last_frame_start = convert_16k > kFrame16k ? convert_16k - kFrame16k : 0;
  const std::uint64_t extra_16k = extra_samples * kWindowRate / std::max<std::uint64_t>(model_rate, 1);
  return std::min(last_frame_start, kFrame16k * (extra_16k / kFrame16k));
}

void append_and_fit(std::vector<float>& window, std::span<const float> block, std::uint64_t size) {
  // Room for the whole window and two blocks once, so that the steady appends, pads and trims move
  // samples within the buffer and never allocate, even when a resampled block comes out a few
  // samples longer than the ones before it.
  if (window.capacity() < size + block.size()) window.reserve(size + 2 * block.size());
  window.insert(window.end(), block.begin(), block.end());
  if (window.size() < size) {
    window.insert(window.begin(), size - window.size(), 0.0f);
  } else if (window.size() > size) {
    window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(size));
  }
}

std::expected<ConversionWindow, AudioError> update_conversion_window(RealtimeState& state,
                                                                     std::span<const float> block,
                                                                     std::uint32_t sample_rate) {
  RealtimeShared& shared = *state.shared;
  const std::uint64_t input = block.size();
  const std::uint64_t crossfade = shared.crossfade_samples.load();
  const std::uint64_t extra = shared.extra_samples.load();
  const ConversionWindowSizes sizes = conversion_window_sizes(input, crossfade, extra, sample_rate);
  state.log.log(spdlog::level::trace,
                "TRACE: Sizes at {}Hz: input={}, crossfade={}, sola_search={}, extra={}, convert={}, convert_16k={}",
                sample_rate, input, crossfade, sizes.sola_search, extra, sizes.convert, sizes.convert_16k);

  append_and_fit(*shared.rolling_input.lock(), block, sizes.convert);

  // To the sample, as the capture block is: in whole pieces the resampler would hold back up to
  // a piece and an internal block (about 32 ms at 48 kHz), and the 16 kHz window the voice is
  // converted from would end that much before the block does, which every converted block would
  // then come out late by.
  std::vector<float>& resampled = state.conversion_scratch.block_16k;
  {
    auto resampler = shared.window_resampler.lock();
    if (auto done = resample_block_exact(*resampler, block, sample_rate, kWindowRate, resampled); !done) {
      return std::unexpected(AudioError::Resample{sample_rate, kWindowRate, done.error().text()});
    }
  }
  append_and_fit(*shared.rolling_input_16k.lock(), resampled, sizes.convert_16k);
  return ConversionWindow{sizes.convert, sizes.convert_16k, resampled.size()};
}

}  // namespace kivo::audio
