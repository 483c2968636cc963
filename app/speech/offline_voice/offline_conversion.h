#pragma once
// Offline voice conversion of a whole utterance through the live inference worker.
//
//   if (auto clean = kivo::app::prepare_clean_worker_session(client); !clean)
//     return fail("Studio session preparation failed: " + clean.error());
//   auto pcm = kivo::app::convert_audio_in_chunks(client, samples_16k, pitch_shift);
//   const std::uint32_t rate = client.reported_model_rate();   // read after the call
//
// Input is 16 kHz mono float. Up to 480,000 samples (30 s) go to the worker in one request with a
// timeout of 2 s per started second plus 60 s. Longer input is cut into windows of exactly 384,000
// samples (2 s of context, a 20 s core, 2 s of context; zeros where the input has none) sent with
// 108 s each; only the part of each reply that answers its core is kept, consecutive cores overlap
// by 0.25 s and are joined by a linear crossfade. The output is 16-bit at the client's output rate.
//
// prepare_clean_worker_session loads the current worker's own launch record into a fresh worker
// through the client's launcher (180 s), holding the worker slot's lock only for its checks and
// the swap, so the old worker serves meanwhile; then the fresh worker replaces it for good, the
// restart marks are cleared (a fault during the conversion may restart it again) and the old
// worker is ended.
//
// Both block their thread for as long as the worker needs. The caller keeps other requests off
// the client for the whole stage.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/inference/inference_protocol/worker_client.h"

namespace kivo::app {

inline constexpr std::size_t kStudioWholeRequestSamples = 480'000;
inline constexpr std::size_t kStudioWindowSamples = 384'000;
inline constexpr std::size_t kStudioMarginSamples = 32'000;
inline constexpr std::size_t kStudioCoreSamples = 320'000;
inline constexpr std::size_t kStudioStepSamples = 316'000;
inline constexpr std::chrono::seconds kStudioWindowTimeout{108};
inline constexpr std::chrono::seconds kStudioFreshWorkerTimeout{180};

// One worker request: the samples and its timeout, answered with 16-bit samples or the worker's
// failure text.
using StudioWindowRequest = std::function<std::expected<std::vector<std::int16_t>, std::string>(
    std::span<const float> samples, std::chrono::seconds timeout)>;

// The windowing above over any request function; `output_rate_hz` only sizes the output.
std::expected<std::vector<std::int16_t>, std::string> convert_in_studio_windows(std::span<const float> samples,
                                                                               std::uint32_t output_rate_hz,
                                                                               const StudioWindowRequest& request);

// Through the client's file windows, speaker 0. Failures: "RVC conversion failed: ...", "RVC
// returned an empty Studio window.", "RVC returned an invalid Studio window length.".
std::expected<std::vector<std::int16_t>, std::string> convert_audio_in_chunks(InferenceWorkerClient& client,
                                                                             std::span<const float> samples,
                                                                             std::int32_t pitch_semitones);

// Failures: "[WORKER_NOT_READY] inference worker is shutting down", "[WORKER_RECOVERING] inference
// worker is recovering", "[WORKER_NOT_READY] inference worker is unavailable", the fresh worker's
// load failure ("[CODE] detail"), "[WORKER_NOT_READY] inference worker changed during Studio
// preparation", "[WORKER_NOT_READY] inference worker disappeared during Studio preparation". A
// failure leaves the old worker in place and ends a fresh one that was started.
std::expected<void, std::string> prepare_clean_worker_session(InferenceWorkerClient& client);

}  // namespace kivo::app
