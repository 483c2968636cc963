/*
 * Carries a whole recording through the block resampler piece by piece, joins what comes back and
 * trims the end. One resampler object serves all blocks of a call, and nothing is kept between
 * calls.
 */
#include "app/speech/offline_voice/offline_resample.h"

#include <algorithm>

#include "kivo-audio/resample.h"

namespace kivo::app {

std::expected<std::vector<float>, std::string> resample_offline(std::span<const float> samples, std::uint32_t from_rate,
                                                                std::uint32_t to_rate) {
  if (from_rate == to_rate && from_rate != 0) return std::vector<float>(samples.begin(), samples.end());
  constexpr std::size_t kBlock = audio::BlockResampler::kEngineChunkFrames;
  audio::BlockResampler slot(kBlock);
  // Rounds up in integers: 1,000 samples from 24,000 to 16,000 Hz give (16,000,000 + 23,999) /
  // 24,000 = 667.
  const std::uint64_t wanted =
      (static_cast<std::uint64_t>(samples.size()) * to_rate + (from_rate == 0 ? 0 : from_rate - 1)) /
      std::max<std::uint32_t>(from_rate, 1);
  std::vector<float> result;
  result.reserve(static_cast<std::size_t>(wanted) + kBlock);
  std::vector<float> block(kBlock);
  std::vector<float> out;
  for (std::size_t start = 0; start < samples.size(); start += kBlock) {
    const std::size_t count = std::min(kBlock, samples.size() - start);
    // `block` is reused, so without the fill a short last block would end in samples of the block
    // before it.
    std::fill(std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), count, block.begin()), block.end(), 0.0f);
    if (auto done = audio::resample_block(slot, block, from_rate, to_rate, out); !done) {
      return std::unexpected(done.error().text());
    }
    result.insert(result.end(), out.begin(), out.end());
  }
  if (result.size() > wanted) result.resize(static_cast<std::size_t>(wanted));
  return result;
}

}  // namespace kivo::app
