#pragma once
// One speech generation: the text checked and trimmed, the model taken from the loaded-model cache
// (loaded first when needed), the language resolved, speech synthesized and its pitch measured,
// optionally converted into a library voice, written as a 16-bit WAV into the TTS outputs folder,
// and, when the request keeps its result, the choice remembered and a history item added.
//
//   TtsSynthesisContext context{paths, catalogue, events};
//   auto reply = run_tts_synthesis(context, request);      // blocks for seconds to minutes
//   if (reply) send(tts_synthesize_reply_json(*reply));
//
// One generation runs at a time in the process: a second one fails at once with "A TTS generation
// is already running.". Lock order: the generation flag, then the cache's lock (only while loading
// and synthesizing), never together with the settings lock. Runs on a blocking thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/speech/tts/tts_history.h"
#include "app/speech/tts/tts_store.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/json_record.h"
#include "kivo-tts/catalogue.h"
#include "platform/paths.h"

namespace kivo::app {

struct TtsSynthesizeRequest {
  std::string text{};
  std::string model_id{};
  std::string voice_id{};
  float speed = 1.0f;
  bool apply_rvc = false;
  bool auto_pitch = true;
  std::optional<std::string> rvc_voice_id{};
  std::optional<float> target_f0_hz{};
  std::optional<std::string> language{};
  bool save_history = true;
};

// What the voice conversion of speech gives back (see tts_voice_conversion.h).
struct ConvertedSpeech {
  std::vector<float> samples{};
  std::uint32_t sample_rate = 0;
  std::int32_t pitch_shift = 0;
  float target_f0_hz = 0.0f;
  std::string voice_name{};
};

using TtsEventSink = std::function<void(std::string event, base::json::Value payload)>;
using SpeechConverter = std::function<std::expected<ConvertedSpeech, std::string>(
    const TtsSynthesizeRequest& request, std::vector<float> samples, std::uint32_t sample_rate,
    std::optional<float> source_f0_hz)>;

struct TtsSynthesisContext {
  const platform::Paths& paths;
  std::span<const tts::TtsModelSpec> catalogue;
  TtsEventSink emit{};                 // none: progress is dropped
  SpeechConverter convert{};           // none: the library voice conversion of this process
  const base::Clock* clock = nullptr;  // none: the real clock (history dates)
  TtsEngineCache* cache = nullptr;     // none: the process's cache
};

struct TtsSynthesizeReply {
  std::string output_path{};
  float duration_secs = 0.0f;
  std::uint32_t sample_rate = 0;
  std::uint32_t letter_count = 0;
  bool applied_rvc = false;
  std::int32_t pitch_shift = 0;
  std::optional<float> source_f0_hz{};
  std::optional<float> target_f0_hz{};
  std::string language{};
  TtsHistoryItem history_item{};
};

inline constexpr std::size_t kTtsMaxCharacters = 8000;

std::expected<TtsSynthesizeReply, std::string> run_tts_synthesis(const TtsSynthesisContext& context,
                                                                  const TtsSynthesizeRequest& request);
std::string tts_synthesize_reply_json(const TtsSynthesizeReply& reply);

// Characters of the text that are not Unicode white space.
std::uint32_t tts_letter_count(std::string_view text);

// A 16-bit mono PCM WAV: "Failed to create WAV: {}", "WAV write error: {}", "WAV finalize error: {}".
std::expected<void, std::string> write_tts_wav(const std::filesystem::path& path, std::span<const float> samples,
                                               std::uint32_t sample_rate);
// x clamped to -1..1, times 32767, rounded half away from zero.
std::int16_t tts_pcm16(float sample);

// <tts>/outputs/tts_<uuid>.wav
std::expected<std::filesystem::path, std::string> new_tts_output_path(const platform::Paths& paths);

// Sets lastModelId and lastVoiceId of the `tts` section under config_file_lock.
std::expected<void, std::string> remember_last_tts_choice(const platform::Paths& paths, const std::string& model_id,
                                                          const std::string& voice_id);

// Fixes this process's ONNX Runtime to the runtime selection's base library before the first
// speech model loads.
std::expected<void, std::string> prepare_tts_onnx_runtime();

}  // namespace kivo::app

namespace kivo::base::json {
template <>
struct RecordTraits<kivo::app::TtsSynthesizeRequest> {
  using R = kivo::app::TtsSynthesizeRequest;
  static constexpr std::string_view kName = "TtsSynthesizeRequest";
  static const FieldTable<R>& fields() {
    static const FieldTable<R> table{field("text", &R::text),
                                     field("modelId", &R::model_id),
                                     field("voiceId", &R::voice_id),
                                     field("speed", &R::speed, 1.0f),
                                     field("applyRvc", &R::apply_rvc, false),
                                     field("autoPitch", &R::auto_pitch, true),
                                     field("rvcVoiceId", &R::rvc_voice_id),
                                     field("targetF0Hz", &R::target_f0_hz),
                                     field("language", &R::language),
                                     field("saveHistory", &R::save_history, true)};
    return table;
  }
};
}  // namespace kivo::base::json
