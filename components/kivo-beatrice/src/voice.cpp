/*
 * Feeds a stream of input samples of any chunk size through convert_block in overlapping windows.
 * Samples collect in a queue, a block is converted whenever a full window is present, and the
 * queue then advances by one hop so the rest overlaps the next window. A continuity flag tells the
 * converter whether its feature cache still matches the stream.
 */
#include "kivo-beatrice/voice.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "bundle_impl.h"

namespace kivo::beatrice {
namespace {

constexpr std::size_t kHopSamples = BeatriceVoice::kHopSamples;
constexpr std::size_t kFirstBlockSamples = BeatriceVoice::kFirstBlockSamples;
constexpr std::size_t kTimingHistory = 512;

}  // namespace

BeatriceVoice::BeatriceVoice(BeatriceBundle bundle, std::int64_t speaker, float pitch)
    : pitch_shift(pitch), bundle_(std::move(bundle)), speaker_(speaker) {
  // Reads the member because the constructor's parameter has already been moved from.
  const std::size_t window = static_cast<std::size_t>(bundle_.manifest.frames_per_call) * kFrameInputSamples;
  queue_.reserve(2 * window);
  // Leading silence fills the queue so the first block runs after kFirstBlockSamples of input
  // instead of a full window.
  queue_.assign(window - kFirstBlockSamples, 0.0f);
  timings_ms_.reserve(kTimingHistory);
  block_.reserve(window);
}

Result<BeatriceVoice> BeatriceVoice::open(BeatriceBundle bundle, std::int64_t speaker, float pitch_shift) {
  if (speaker < 0 || static_cast<std::uint64_t>(speaker) >= bundle.manifest.speaker_count) {
    return fail("speaker is out of range");
  }
  return BeatriceVoice(std::move(bundle), speaker, pitch_shift);
}

Result<void> BeatriceVoice::process(std::span<const float> input, std::vector<float>& output) {
  // Cleared once per call, while blocks append. After an error it can still hold samples from
  // blocks converted earlier in the same call.
  output.clear();
  for (const float sample : input) queue_.push_back(std::isfinite(sample) ? sample : 0.0f);
  const std::size_t window = static_cast<std::size_t>(bundle_.manifest.frames_per_call) * kFrameInputSamples;
  // With 100 frames, frames 94 to 97 are emitted and the last two serve only as look-ahead.
  const std::uint64_t emit_start = bundle_.manifest.frames_per_call - 6;
  while (queue_.size() >= window) {
    block_.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(window));
    // The flag is cleared before converting and set again only on success. After a failure the
    // same window is retried without having moved by a hop, so copying cached frames would
    // misplace them.
    const bool reuse = continuous_;
    continuous_ = false;
    const auto started = std::chrono::steady_clock::now();
    auto converted = convert_block(bundle_, block_, speaker_, formant_shift, pitch_shift, emit_start, reuse, output);
    if (!converted) {
      // Keep the failed window for the next call, but never more than the queue's room: while
      // every block fails the input would otherwise pile up on the audio path.
      const std::size_t room = 2 * window;
      // Drops the oldest samples, keeping the newest two windows.
      if (queue_.size() > room) {
        queue_.erase(queue_.begin(), queue_.end() - static_cast<std::ptrdiff_t>(room));
      }
      return std::unexpected(converted.error());
    }
    continuous_ = true;
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
    if (timings_ms_.size() < kTimingHistory) {
      timings_ms_.push_back(elapsed.count());
    } else {
      // Once 512 entries are stored, the position has wrapped to the oldest one, which is
      // overwritten. Failed blocks are not timed.
      timings_ms_[timing_position_] = elapsed.count();
    }
    timing_position_ = (timing_position_ + 1) % kTimingHistory;
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(kHopSamples));
  }
  return {};
}

}  // namespace kivo::beatrice
