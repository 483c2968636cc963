/*
 * Holds the constant tables of the built-in voices and builds each voice's bundle manifest from
 * them, as a JSON value or as file text. The tables are joined by voice id, while digests inside a
 * source entry are joined to file names by position.
 */
#include "app/library/beatrice_catalogue/native_pack.h"

#include <array>

#include "app/library/beatrice_catalogue/native_pack_data.inc"
#include "kivo-base/json_write.h"

namespace kivo::app {
namespace {

// Digest 0 belongs to the voice's .toml file; digests 1 to 5 follow the order of kParaphernalia.
struct SourceDigests {
  std::string_view voice_id;
  std::array<std::string_view, 6> digests;
};

// The fixed size makes surplus pins a compile error, but too few would leave empty entries at the
// end.
constexpr std::array<NativeGraphPin, 12> kPins{{KIVO_NATIVE_GRAPH_PINS}};
constexpr std::array<SourceDigests, 4> kSources{{KIVO_NATIVE_SOURCE_DIGESTS}};

// The catalogue pairs its looks with these rows by position and takes sortOrder from it, so
// reordering them changes both.
constexpr std::array<NativeVoiceInfo, 4> kVoices{{
    {"jett", "Gamer Girl", "Clear \u00B7 agile", "cyan", "female", 8},
    {"kobo", "Anime Girl", "Warm \u00B7 playful", "amber", "female", 8},
    {"morgan", "Narrator", "Velvet \u00B7 composed", "violet", "neutral", 0},
    {"sponge", "Sponge", "Bright \u00B7 elastic", "lime", "character", 0},
}};

constexpr std::array<std::string_view, 5> kParaphernalia{"embedding_setter.bin", "phone_extractor.bin",
                                                         "pitch_estimator.bin", "speaker_embeddings.bin",
                                                         "waveform_generator.bin"};

}  // namespace

// The span views static storage and stays valid for the whole run.
std::span<const NativeGraphPin> native_graph_pins() { return kPins; }
std::span<const NativeVoiceInfo> native_voice_infos() { return kVoices; }

bool is_native_voice_id(std::string_view id) {
  for (const NativeVoiceInfo& voice : kVoices) {
    if (voice.id == id) return true;
  }
  return false;
}

std::optional<base::json::Value> builtin_bundle_manifest(std::string_view id, std::span<const NativeGraphPin> pins) {
  const SourceDigests* source = nullptr;
  for (const SourceDigests& entry : kSources) {
    if (entry.voice_id == id) source = &entry;
  }
  if (source == nullptr) return std::nullopt;
  using base::json::Value;
  Value graphs = Value::object();
  // Pins of other voices are ignored; if none match, `graphs` stays an empty object.
  for (const NativeGraphPin& pin : pins) {
    if (pin.voice_id == id) graphs[std::string(pin.file)] = std::string(pin.sha256);
  }
  Value roundtrip = Value::object();
  for (const std::string_view name : kParaphernalia) roundtrip[std::string(name)] = true;
  Value files = Value::object();
  files[id == "jett" ? "beatrice_paraphernalia_dataset_00032000.toml" : "beatrice_paraphernalia_dataset_00015000.toml"] =
      std::string(source->digests[0]);
  for (std::size_t i = 0; i < kParaphernalia.size(); ++i) {
    // Shifted by one past the .toml digest: embedding_setter.bin takes digest 1 and
    // waveform_generator.bin digest 5.
    files[std::string(kParaphernalia[i])] = std::string(source->digests[i + 1]);
  }
  Value bundle = Value::object();
  bundle["beatrice_format"] = "2.0.0-rc.0";
  bundle["frames_per_call"] = 100u;
  bundle["graphs"] = std::move(graphs);
  bundle["input_sample_rate"] = 16000u;
  bundle["output_sample_rate"] = 24000u;
  bundle["paraphernalia_roundtrip"] = std::move(roundtrip);
  // Must equal kBundleSchema, which the catalogue check compares with it.
  bundle["schema"] = "kivo.beatrice.native-graph-bundle.v1";
  bundle["source"] = std::move(files);
  bundle["speaker_count"] = 1u;
  return bundle;
}

// Empty text means an unknown id; a real manifest at least ends in CR LF.
std::string builtin_bundle_manifest_text(std::string_view id, std::span<const NativeGraphPin> pins) {
  const auto bundle = builtin_bundle_manifest(id, pins);
  if (!bundle) return {};
  const std::string pretty = base::json::write_pretty(*bundle);
  std::string text;
  // The 64 spare bytes are room for the added CRs; a longer text merely reallocates.
  text.reserve(pretty.size() + 64);
  for (const char c : pretty) {
    if (c == '\n') text += '\r';
    text += c;
  }
  text += "\r\n";
  return text;
}

}  // namespace kivo::app
