/*
 * Converts a recording of any length through the inference worker, and can first swap in a fresh
 * worker process. Short input goes out as one request; longer input is cut into overlapping cores,
 * each sent in a fixed-size window with context on both sides, and the results are cross-faded
 * into one output. convert_audio_in_chunks supplies the worker call as the request function.
 * prepare_clean_worker_session works on the worker slot that is shared under a lock.
 */
#include "app/speech/offline_voice/offline_conversion.h"

#include <algorithm>
#include <cmath>

namespace kivo::app {

std::expected<std::vector<std::int16_t>, std::string> convert_in_studio_windows(std::span<const float> samples,
                                                                               std::uint32_t output_rate_hz,
                                                                               const StudioWindowRequest& request) {
  const std::size_t n = samples.size();
  if (n <= kStudioWholeRequestSamples) {
    // Rounds up to whole seconds at 16 kHz: 40000 samples count as 3 seconds and get a timeout of
    // 66. Empty input also takes this path, with 60.
    const auto seconds = static_cast<std::int64_t>((n + 15'999) / 16'000);
    auto converted = request(samples, std::chrono::seconds(2 * seconds + 60));
    if (!converted) return std::unexpected("RVC conversion failed: " + converted.error());
    return std::move(*converted);
  }

  std::vector<std::int16_t> out;
  // Only a size estimate, and the one use of output_rate_hz; the real scale is measured from each
  // result as q.
  out.reserve(static_cast<std::size_t>(static_cast<double>(n) * output_rate_hz / 16'000.0));
  std::size_t g = 0;  // start of the current core
  std::size_t p = 0;  // end of the previous core
  while (g < n) {
    const std::size_t c = std::min(n, g + kStudioCoreSamples);
    const std::size_t a = g > kStudioMarginSamples ? g - kStudioMarginSamples : 0;
    const std::size_t b = std::min(n, c + kStudioMarginSamples);
    // Zeros stand in for context before the start and after the end of the input, so each windowed
    // request has the same length.
    std::vector<float> window(kStudioWindowSamples, 0.0f);
    // Buffer position 32000 holds input sample g.
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(a), samples.begin() + static_cast<std::ptrdiff_t>(b),
              window.begin() + static_cast<std::ptrdiff_t>(a + kStudioMarginSamples - g));
    auto converted = request(window, kStudioWindowTimeout);
    if (!converted) return std::unexpected("RVC conversion failed: " + converted.error());
    window = {};
    const std::vector<std::int16_t>& result = *converted;
    const std::size_t u = result.size();
    if (u == 0) return std::unexpected(std::string("RVC returned an empty Studio window."));

    // Output samples per input sample. If a window comes back three times as long, q is 3 and the
    // 32000 margin samples become a lead of 96000 to skip.
    const double q = static_cast<double>(u) / static_cast<double>(kStudioWindowSamples);
    const auto lead = static_cast<std::size_t>(std::llround(q * static_cast<double>(kStudioMarginSamples)));
    const auto kept = static_cast<std::size_t>(std::llround(static_cast<double>(c - g) * q));
    const std::size_t stop = std::min(u, lead + kept);
    if (lead >= stop) return std::unexpected(std::string("RVC returned an invalid Studio window length."));

    // The previous core ends at p, past the new start g, so p - g input samples were converted
    // twice. On the first pass both are 0 and nothing is faded.
    const std::size_t overlap_in = p > g ? p - g : 0;
    const auto overlap_out = static_cast<std::size_t>(std::llround(q * static_cast<double>(overlap_in)));
    const std::size_t fade = std::min({stop - lead, out.size(), overlap_out});
    const std::size_t tail = out.size() - fade;
    for (std::size_t k = 0; k < fade; ++k) {
      // The weights stay strictly between 0 and 1: a fade of 3 uses 0.25, 0.5 and 0.75. The mix
      // lies between the two samples, so it fits in 16 bits.
      const float w = static_cast<float>(k + 1) / static_cast<float>(fade + 1);
      const float mixed = static_cast<float>(out[tail + k]) * (1.0f - w) + static_cast<float>(result[lead + k]) * w;
      out[tail + k] = static_cast<std::int16_t>(std::lround(mixed));
    }
    out.insert(out.end(), result.begin() + static_cast<std::ptrdiff_t>(lead + fade),
               result.begin() + static_cast<std::ptrdiff_t>(stop));

    // This core reached the end of the input. g plus the step may still be below n, and another
    // pass would only convert samples already covered.
    if (g + kStudioCoreSamples >= n) break;
    p = c;
    g += kStudioStepSamples;
  }
  return out;
}

std::expected<std::vector<std::int16_t>, std::string> convert_audio_in_chunks(InferenceWorkerClient& client,
                                                                             std::span<const float> samples,
                                                                             std::int32_t pitch_semitones) {
  return convert_in_studio_windows(
      samples, client.reported_model_rate(),
      [&](std::span<const float> window,
          std::chrono::seconds timeout) -> std::expected<std::vector<std::int16_t>, std::string> {
        auto converted = client.convert_file_window_via_worker(window, pitch_semitones, 0, timeout);
        if (!converted) return std::unexpected(std::move(converted.error()));
        return std::move(converted->samples);
      });
}

std::expected<void, std::string> prepare_clean_worker_session(InferenceWorkerClient& client) {
  const WorkerClientShares& shares = client.shares();
  if (shares.stop->load()) return std::unexpected(std::string("[WORKER_NOT_READY] inference worker is shutting down"));
  WorkerLaunch launch;
  {
    // The lock covers only the copy of the launch settings; it is free while the new process
    // starts, which may take long.
    auto slot = lock_taking_back(*shares.slot);
    if (slot->recovering) return std::unexpected(std::string("[WORKER_RECOVERING] inference worker is recovering"));
    if (!slot->active) return std::unexpected(std::string(kWorkerNotReadyText));
    launch = slot->active->launch;
  }

  auto fresh = (*shares.launcher)(launch, kStudioFreshWorkerTimeout);
  if (!fresh) return std::unexpected(format_worker_error(fresh.error()));

  std::unique_ptr<InferenceWorkerProcess> old;
  {
    auto slot = lock_taking_back(*shares.slot);
    // The slot may have changed during the launch, so it is checked again; a worker that cannot be
    // installed is terminated before returning.
    if (shares.stop->load() || slot->recovering) {
      (*fresh)->terminate();
      return std::unexpected(std::string("[WORKER_NOT_READY] inference worker changed during Studio preparation"));
    }
    if (!slot->active) {
      (*fresh)->terminate();
      return std::unexpected(std::string("[WORKER_NOT_READY] inference worker disappeared during Studio preparation"));
    }
    // The swap, the cleared attempt flags and the new output rate share one lock hold, so others
    // that take the lock see them together. The old process is terminated after the lock is
    // released.
    old = std::exchange(slot->active, std::move(*fresh));
    slot->primary_attempted = false;
    slot->fallback_attempted = false;
    slot->fallback_without_primary_attempted = false;
    shares.output_rate->store(slot->active->ready.target_sample_rate);
  }
  old->terminate();
  return {};
}

}  // namespace kivo::app
