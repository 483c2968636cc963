#pragma once
// The speech engine: one catalogue model loaded into ONNX Runtime, and the synthesis entry.
//
//   auto engine = kivo::tts::TtsEngine::load(model_entry, model_folder);   // blocks: files, sessions
//   if (!engine) return engine.error().message;
//   auto speech = kivo::tts::synthesize_speech(*engine, "Hello, world!", "af_heart", 1.0f, "en");
//   // speech->samples: mono f32 at speech->sample_rate
//
// Families: kokoro and kitten (one graph, phoneme tokens and a 256-value style vector), piper (one
// graph, phoneme ids from its JSON configuration) and supertonic (four graphs, code points; see
// supertonic.h). An engine never changes after `load`; it may be read from any thread, but a
// synthesis runs its sessions, so the caller runs one synthesis at a time on an engine (the
// application holds a lock around its one cached engine). Failures are plain sentences.
// Logs to kivo_tts::engine.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kivo-base/error.h"
#include "kivo-tts/catalogue.h"
#include "kivo-tts/piper_config.h"
#include "kivo-tts/supertonic.h"

namespace kivo::core {
class Session;
class RunOutputs;
}  // namespace kivo::core

namespace kivo::tts {

class TtsEngine {
 public:
  // Loads the entry from its folder: "model pack is missing an ONNX graph", "model file is
  // missing: {path}", "ONNX runtime error: {}", then per family "failed to read voice file: {}" or
  // a voice reader's text, "Kokoro voices are not installed yet. Download the model again.",
  // "Piper pack is missing its JSON config", a Piper configuration text, or the Supertonic
  // bundle's texts. Writes nothing.
  static base::Result<TtsEngine> load(const TtsModelSpec& model_entry, const std::filesystem::path& model_folder);

  // Assembles an engine from its parts (tests and tools that build one by hand).
  TtsEngine(std::string model_id, TtsEngineKind kind, std::uint32_t sample_rate);

  TtsEngine(TtsEngine&&) noexcept;
  TtsEngine& operator=(TtsEngine&&) noexcept;
  ~TtsEngine();

  std::string model_id;
  std::unique_ptr<core::Session> session;  // piper, kokoro, kitten
  std::optional<SupertonicModel> supertonic;
  std::unordered_map<std::string, std::vector<float>> voices;  // kokoro, kitten
  std::optional<PiperConfig> piper_config;
  std::uint64_t style_width = 0;  // 256 for kokoro and kitten
  std::uint32_t sample_rate = 0;
  TtsEngineKind kind = TtsEngineKind::Piper;
};

// The samples of a finished run: the first of "audio", "output", "waveform", "wav" that reads as
// f32, else the first output ("audio extract failed: {}" when that is no f32 tensor), flattened;
// "TTS model returned no audio" for a run without outputs.
base::Result<std::vector<float>> extract_audio_samples(const core::RunOutputs& outputs);

// Kokoro (kitten = false) or Kitten synthesis of joined phoneme fragments with the voice's style.
// "Could not map that text onto this voice.", "Voice '{}' is not installed for this model.",
// "ONNX runtime error: {}", "TTS session is not loaded", "TTS inference failed: {}. Try
// re-downloading the model." and the texts of extract_audio_samples.
base::Result<std::vector<float>> synthesize_style_tts(const TtsEngine& engine, const std::vector<std::string>& phonemes,
                                                      std::string_view voice_id, float speed, bool kitten);

// Token ids of the two style families' tables; characters outside them are dropped.
std::vector<std::int64_t> kokoro_symbol_ids(std::string_view phonemes);
std::vector<std::int64_t> kitten_symbol_ids(std::string_view phonemes);

// Words through the grapheme-to-phoneme procedure, single spaces between words and kept
// punctuation characters; never starts or ends with " ".
std::vector<std::string> phoneme_tokens(std::string_view text);

// The id list of a Piper symbol, empty when absent.
std::vector<std::int64_t> piper_symbol_ids(const PiperConfig& config, std::string_view symbol);
// The pieces of a phoneme text: leading two-character units ("aɪ", "tʃ", ...), then characters.
std::vector<std::string> split_piper_phoneme(std::string_view phoneme);

struct Speech {
  std::vector<float> samples;  // mono
  std::uint32_t sample_rate = 0;
};

// The one synthesis entry: speed limited to 0.5 .. 1.5, then by family. `language` serves only
// supertonic engines; a piper voice id "spk-N" picks speaker N of a multi-speaker voice.
base::Result<Speech> synthesize_speech(const TtsEngine& engine, std::string_view text, std::string_view voice_id,
                                       float speed, std::string_view language);

}  // namespace kivo::tts
