/*
 * Holds small helpers around voice conversion: taking back a finished bridge job, running the fast
 * voice with checked settings, and counting how long it took.
 */
#include "kivo-audio/conversion_services.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace kivo::audio {

// Keeps the error text or the reset outcome of a finished job, then strips the job and stores it
// as the spare for reuse. A null result only clears the outstanding state.
void replace_bridge_state(BridgeState& bridge, std::unique_ptr<BridgeJob> result) {
  if (result) {
    if (result->audio) {
      if (const auto* failed = std::get_if<ConvertedAudio::Failed>(&result->audio->value)) {
        bridge.last_error = failed->text;
      }
    }
    if (result->job_kind != kBridgeConvertJob) {
      bridge.reset_outcome = BridgeState::ResetOutcomeEntry{result->tag, result->reset_outcome.value_or(WorkerResetOutcome{})};
    }
    result->reset_outcome.reset();
    result->worker.reset();
    bridge.spare = std::move(result);
  }
  // Comes last, so that a thread that sees nothing outstanding also finds the fields above
  // written.
  bridge.exchange_state.store(kBridgeNothingOutstanding);
}

std::expected<void, std::string> validate_voice_shift(FastVoice* voice, std::span<const float> samples, float pitch,
                                                      float formant, std::vector<float>& out) {
  if (voice == nullptr) return std::unexpected(std::string(kFastVoiceNotActive));
  if (!std::isfinite(pitch)) {
    return std::unexpected(fmt::format("[HYPERLITE_PITCH_INVALID] {}", "pitch shift must be finite"));
  }
  voice->set_pitch_shift(pitch);
  // The NaN test is needed because a comparison with NaN is false and would let it through;
  // infinities fail the range test.
  if (std::isnan(formant) || std::fabs(formant) > 2.0f) {
    return std::unexpected(fmt::format("[HYPERLITE_FORMANT_INVALID] {}", "formant shift must be in [-2, 2]"));
  }
  voice->set_formant_shift(formant);
  if (auto done = voice->process(samples, out); !done) {
    return std::unexpected(fmt::format("[HYPERLITE_INFERENCE_FAILED] {}", done.error()));
  }
  return {};
}

FastVoiceSpeedHistogram& fast_voice_speed_histogram() noexcept {
  static FastVoiceSpeedHistogram histogram{};
  return histogram;
}

// Rounds up to whole milliseconds: 1 µs and 1000 µs go to bucket 1, 1001 µs to bucket 2. Bucket 0
// is left for zero or negative times, and the last bucket takes all longer ones.
std::size_t fast_voice_speed_bucket(std::chrono::microseconds elapsed) noexcept {
  if (elapsed.count() <= 0) return 0;
  const auto micros = static_cast<std::uint64_t>(elapsed.count());
  const std::uint64_t ms = micros / 1000 + (micros % 1000 != 0 ? 1 : 0);
  return ms >= kFastVoiceSpeedBuckets - 1 ? kFastVoiceSpeedBuckets - 1 : static_cast<std::size_t>(ms);
}

void record_fast_voice_speed(std::chrono::microseconds elapsed) noexcept {
  fast_voice_speed_histogram()[fast_voice_speed_bucket(elapsed)].fetch_add(1);
}

}  // namespace kivo::audio
