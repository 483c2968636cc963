#pragma once
// Speech converted into a voice of the voice library: the voice looked up, the target pitch and
// the automatic shift worked out, the speech brought to 16 kHz and converted in an inference worker
// of its own, on the CPU, on the "tts-rvc" thread (32 MiB stack). The worker ends with the pass;
// the live voice is never touched.
//
//   auto converted = convert_speech_with_voice({paths, progress}, request, samples, rate, source_f0);
//
// Blocks the calling (blocking) thread until the pass ends; at most one runs at a time, under the
// generation flag of tts_synthesis.h.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/inference/inference_protocol/worker_client.h"
#include "app/inference/inference_protocol/worker_messages.h"
#include "app/library/voice_library/voice_library.h"
#include "app/speech/tts/tts_synthesis.h"
#include "platform/paths.h"

namespace kivo::app {

inline constexpr std::size_t kTtsRvcStackBytes = 33'554'432;

// The pass's worker: given the load request, the 16 kHz samples and the shift, the 16-bit
// samples and their rate.
using SpeechWorkerPass = std::function<std::expected<std::pair<std::vector<std::int16_t>, std::uint32_t>, std::string>(
    const WorkerLoadRequest& request, std::vector<float> samples_16k, std::int32_t pitch_shift)>;

struct SpeechConversionContext {
  const platform::Paths& paths;
  std::function<void(int percent, std::string_view stage)> progress{};
  SpeechWorkerPass worker{};  // none: a worker process of this program (run_tts_rvc_thread)
  // none: the core models folder of voice activation
  std::function<std::expected<std::filesystem::path, std::string>()> models_dir{};
  // none: the runtime selection's base library
  std::function<std::expected<WorkerRuntimeConfig, std::string>()> worker_runtime{};
  // Starts the pass's worker process; none: this program in its worker role.
  WorkerLauncher launcher{};
};

// The first entry with this id; none without an id.
std::optional<VoiceEntry> find_voice_entry(const std::optional<std::string>& id, std::span<const VoiceEntry> voices);

// The automatic shift: 0 without auto pitch or a source pitch, else 12 x log2(target / source)
// rounded half away from zero, limited to the range (12, 25 or 50; anything else acts as 12).
std::int32_t automatic_pitch_shift(bool auto_pitch, std::optional<float> source_f0_hz, float target_f0_hz,
                                   std::int32_t pitch_range_max);

std::vector<float> pcm16_to_float(std::span<const std::int16_t> samples);

// The load request of one pass for `voice` (paths checked): "The AI voice '{name}' is missing its
// model file.", "Download the voice-conversion models before running TTS through an AI voice.".
std::expected<WorkerLoadRequest, std::string> speech_conversion_request(const SpeechConversionContext& context,
                                                                       const VoiceEntry& voice);

std::expected<ConvertedSpeech, std::string> convert_speech_with_voice(const SpeechConversionContext& context,
                                                                     const TtsSynthesizeRequest& request,
                                                                     std::vector<float> samples,
                                                                     std::uint32_t sample_rate,
                                                                     std::optional<float> source_f0_hz);

}  // namespace kivo::app
