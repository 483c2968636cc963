/*
 * Turns a catalogue entry and its folder into a ready engine, and copies the audio out of a
 * finished run. Loading splits early: Supertonic hands the whole bundle to its own loader, while
 * the other families open a single graph and then read the voices or configuration that their
 * synthesis needs. The first failure returns its text, and the partly filled engine is destroyed
 * with its session.
 */
#include "kivo-tts/engine.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "kivo-base/log.h"
#include "kivo-tts/model_session.h"
#include "kivo-tts/npy.h"
#include "kivo-core/session.h"
#include "kivo-core/tensors.h"
#include "supertonic/log_target.h"

namespace kivo::tts {

namespace {

constexpr std::uint64_t kStyleWidth = 256;

// The pointer refers into the entry's own artifact list, so it is valid only while that entry
// lives unchanged. With several artifacts of one kind, list order decides.
const TtsArtifact* first_of_kind(const TtsModelSpec& model_entry, std::string_view kind) {
  for (const TtsArtifact& artifact : model_entry.artifacts) {
    if (artifact.kind == kind) return &artifact;
  }
  return nullptr;
}

bool can_query(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

TtsEngine::TtsEngine(std::string model_id_in, TtsEngineKind kind_in, std::uint32_t sample_rate_in)
    : model_id(std::move(model_id_in)), sample_rate(sample_rate_in), kind(kind_in) {}
// The moves and the destructor are defaulted here rather than in the header, which only
// forward-declares core::Session: a unique_ptr needs the complete type to delete it.
TtsEngine::TtsEngine(TtsEngine&&) noexcept = default;
TtsEngine& TtsEngine::operator=(TtsEngine&&) noexcept = default;
TtsEngine::~TtsEngine() = default;

base::Result<TtsEngine> TtsEngine::load(const TtsModelSpec& model_entry, const std::filesystem::path& model_folder) {
  if (model_entry.engine == TtsEngineKind::Supertonic) {
    auto model = load_supertonic_model(model_entry, model_folder);
    if (!model) return std::unexpected(model.error());
    // The rate comes from the loaded bundle, whose tts.json may differ from the catalogue entry,
    // and is read before the model is moved away.
    TtsEngine engine(model_entry.id, TtsEngineKind::Supertonic, model->sample_rate);
    engine.supertonic = std::move(*model);
    return engine;
  }
  const TtsArtifact* graph = first_of_kind(model_entry, "onnx");
  if (graph == nullptr) return base::fail("model pack is missing an ONNX graph");
  const std::filesystem::path graph_path = model_folder / graph->filename;
  if (!can_query(graph_path)) return base::fail(fmt::format("model file is missing: {}", graph_path.string()));
  base::logger(kLogEngine)->info("Loading TTS engine {} from {}", model_entry.id, graph_path.string());
  auto session = open_model_session(graph_path);
  if (!session) return std::unexpected(session.error());

  TtsEngine engine(model_entry.id, model_entry.engine, model_entry.sampleRateHz);
  engine.session = std::move(*session);
  switch (model_entry.engine) {
    case TtsEngineKind::Kitten: {
      auto voices = read_npz_voices(model_folder / "voices.npz");
      if (!voices) return base::fail(voice_file_error_text(voices.error()));
      for (auto& [name, floats] : *voices) engine.voices.insert_or_assign(name, std::move(floats));
      engine.style_width = kStyleWidth;
      break;
    }
    case TtsEngineKind::Kokoro: {
      for (const TtsVoiceSpec& voice : model_entry.voices) {
        if (!voice.file) continue;
        const std::filesystem::path path = model_folder / *voice.file;
        // An absent voice is skipped, so a partial set still loads; a file that is present but
        // cannot be read or parsed fails the whole load.
        if (!can_query(path)) continue;
        auto floats = read_voice_bin(path);
        if (!floats) return base::fail(voice_file_error_text(floats.error()));
        engine.voices.insert_or_assign(voice.id, std::move(*floats));
      }
      if (engine.voices.empty()) return base::fail("Kokoro voices are not installed yet. Download the model again.");
      engine.style_width = kStyleWidth;
      break;
    }
    case TtsEngineKind::Piper: {
      const TtsArtifact* config = first_of_kind(model_entry, "config");
      if (config == nullptr) return base::fail("Piper pack is missing its JSON config");
      auto loaded = load_piper_config(model_folder / config->filename);
      if (!loaded) return std::unexpected(loaded.error());
      engine.piper_config = std::move(*loaded);
      break;
    }
    // Already returned above; the case keeps the switch complete.
    case TtsEngineKind::Supertonic:
      break;
  }
  return engine;
}

base::Result<std::vector<float>> extract_audio_samples(const core::RunOutputs& outputs) {
  // The order is a preference, not the graph's output order: a run with outputs "durations" and
  // "wav" yields "wav". A named output that is not f32 is passed over and the next name tried.
  for (const std::string_view name : {"audio", "output", "waveform", "wav"}) {
    const core::Value* value = outputs.find(name);
    if (value == nullptr) continue;
    // Copied into a vector of its own, so the samples do not depend on the run's outputs. The
    // shape is dropped: [1, 24000] becomes 24000 samples.
    if (auto view = value->read_f32()) return std::vector<float>(view->values.begin(), view->values.end());
  }
  // Must precede the access to output 0 below, which needs at least one output.
  if (outputs.size() == 0) return base::fail("TTS model returned no audio");
  auto view = outputs.value(0).read_f32();
  if (!view) return base::fail(fmt::format("audio extract failed: {}", view.error().text));
  return std::vector<float>(view->values.begin(), view->values.end());
}

}  // namespace kivo::tts
