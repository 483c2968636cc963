/*
 * Builds the catalogue of speech models from constants compiled into the program and tells whether
 * a model is complete on disk. Each model function first fills an entry with its repository,
 * revision and engine kind, then appends artifacts and voices through shared helpers that derive
 * addresses and digests from those fields, so the fields must be set first. Nothing is cached: a
 * lookup by id alone builds the catalogue anew and returns a copy. The installed check compares
 * the sizes recorded here with the files in the model's folder and needs no network.
 */
#include "kivo-tts/catalogue.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace kivo::tts {

namespace {

// Rows are keyed by model id and path inside the repository, not by local file name: the Kokoro
// graph is looked up as onnx/model.onnx although it is stored as model.onnx. The blank last row
// keeps the array from having zero elements, which C++ does not allow, when the included list adds
// none.
struct PinnedDigest {
  std::string_view model_id;
  std::string_view repository_path;
  std::string_view sha256;
};

// Empty in the repository: a release fills digests.inc.
constexpr PinnedDigest kPinnedDigests[] = {
#include "catalogue/digests.inc"
    {"", "", ""},
};

// Linear search in which the first match wins; a pair without a row gives an empty string. The
// test for an empty id keeps the blank closing row from ever matching.
std::string digest_of(std::string_view model_id, std::string_view repository_path) {
  for (const PinnedDigest& row : kPinnedDigests) {
    if (!row.model_id.empty() && row.model_id == model_id && row.repository_path == repository_path) {
      return std::string(row.sha256);
    }
  }
  return {};
}

// The parts are joined as they are, without escaping, so a path must already be fit for a URL. For
// tts.json the result is the hub base followed by Supertone/supertonic-3/resolve/, the revision
// and onnx/tts.json.
std::string address(std::string_view hub_base, const TtsModelSpec& model_entry, std::string_view repository_path) {
  return fmt::format("{}/{}/resolve/{}/{}", hub_base, model_entry.huggingFaceRepo, model_entry.huggingFaceRevision,
                     repository_path);
}

// `filename` is the name under the model folder and `repository_path` the place in the repository;
// only the latter enters the address and the digest lookup. `size_bytes` must be the exact byte
// count, because is_tts_model_installed rejects a file of any other size.
void add_artifact(TtsModelSpec& model_entry, std::string_view hub_base, std::string filename,
                  std::string_view repository_path, std::uint64_t size_bytes, std::string kind) {
  model_entry.artifacts.push_back(TtsArtifact{
      .filename = std::move(filename),
      .url = address(hub_base, model_entry, repository_path),
      .sizeBytes = size_bytes,
      .sha256 = digest_of(model_entry.id, repository_path),
      .kind = std::move(kind),
  });
}

// Unlike an artifact, a voice has one relative path for both places: the pattern "voices/{}.bin"
// with the id af_heart gives voices/af_heart.bin in the repository and under the model folder.
void add_voice(TtsModelSpec& model_entry, std::string_view hub_base, std::string_view file_pattern, std::string id,
               std::string label, std::string gender, std::string language, std::uint64_t size_bytes) {
  // Formatted before `id` is moved into the voice below. The pattern is only known at run time, so
  // fmt cannot check it while compiling and throws on a malformed one.
  std::string file = fmt::format(fmt::runtime(file_pattern), id);
  TtsVoiceSpec voice{
      .id = std::move(id),
      .label = std::move(label),
      .gender = std::move(gender),
      .language = std::move(language),
  };
  voice.url = address(hub_base, model_entry, file);
  voice.sha256 = digest_of(model_entry.id, file);
  voice.sizeBytes = size_bytes;
  // Moved last, since the address and the digest lookup above still read it.
  voice.file = std::move(file);
  model_entry.voices.push_back(std::move(voice));
}

TtsModelSpec kokoro_fp32(std::string_view hub_base) {
  TtsModelSpec model_entry{
      .id = "kokoro-fp32",
      .name = "Kokoro-82M FP32",
      .tagline = "Natural, expressive studio-grade English voice",
      .developer = "hexgrad",
      .license = "Apache-2.0",
      .huggingFaceRepo = "onnx-community/Kokoro-82M-v1.0-ONNX",
      .huggingFaceRevision = "1939ad2a8e416c0acfeecc08a694d14ef25f2231",
      .engine = TtsEngineKind::Kokoro,
      .tier = TtsTier::Heavy,
      .tierLabel = "Heavy \u00b7 326 MB",
      .downloadMb = 330,
      .sampleRateHz = 24000,
      .qualityRank = 1,
      .languages = {"English (US)", "English (UK)"},
      .description =
          "Unquantized Kokoro-82M. Highest English quality in the catalog. This is the recommended English default.",
      .artifacts = {},
      .voices = {},
      .defaultVoiceId = "af_heart",
      .defaultF0Hz = 200.0f,
      .recommended = true,
  };
  add_artifact(model_entry, hub_base, "model.onnx", "onnx/model.onnx", 325532232, "onnx");
  struct Row {
    const char* id;
    const char* label;
    const char* gender;
    const char* language;
  };
  constexpr Row kVoices[] = {
      {"af_heart", "Heart", "female", "en-US"},   {"af_bella", "Bella", "female", "en-US"},
      {"af_sarah", "Sarah", "female", "en-US"},   {"af_nicole", "Nicole", "female", "en-US"},
      {"am_adam", "Adam", "male", "en-US"},       {"am_michael", "Michael", "male", "en-US"},
      {"am_fenrir", "Fenrir", "male", "en-US"},   {"bf_emma", "Emma", "female", "en-GB"},
      {"bm_george", "George", "male", "en-GB"},   {"bm_lewis", "Lewis", "male", "en-GB"},
  };
  // One size serves the whole table because the files are raw f32 data of equal length: 522240
  // bytes are 130560 values, or 510 style vectors of 256 values.
  for (const Row& row : kVoices) {
    add_voice(model_entry, hub_base, "voices/{}.bin", row.id, row.label, row.gender, row.language, 522240);
  }
  return model_entry;
}

TtsModelSpec supertonic_3(std::string_view hub_base) {
  TtsModelSpec model_entry{
      .id = "supertonic-3",
      .name = "Supertonic 3",
      .tagline = "Speaks 31 languages with natural international accents",
      .developer = "Supertone",
      .license = "OpenRAIL-M",
      .huggingFaceRepo = "Supertone/supertonic-3",
      .huggingFaceRevision = "3cadd1ee6394adea1bd021217a0e650ede09a323",
      .engine = TtsEngineKind::Supertonic,
      .tier = TtsTier::Heavy,
      .tierLabel = "Multilingual \u00b7 383 MB",
      .downloadMb = 383,
      .sampleRateHz = 44100,
      .qualityRank = 3,
      .languages = {"English", "Korean", "Japanese", "Spanish", "French", "German", "Portuguese", "Russian",
                    "Arabic", "Hindi", "Italian", "Dutch", "Polish", "Turkish", "Vietnamese"},
      .description = "Official multilingual flow-matching voice. Speaks 31 languages with natural international "
                     "accents. Commercial use allowed under OpenRAIL-M.",
      .artifacts = {},
      .voices = {},
      .defaultVoiceId = "F1",
      .defaultF0Hz = 190.0f,
      .recommended = false,
  };
  struct File {
    const char* name;
    std::uint64_t size_bytes;
    const char* kind;
  };
  constexpr File kFiles[] = {
      {"duration_predictor.onnx", 3700147, "onnx"}, {"text_encoder.onnx", 36416150, "onnx"},
      {"vector_estimator.onnx", 256534781, "onnx"}, {"vocoder.onnx", 101424195, "onnx"},
      {"tts.json", 8253, "config"},                 {"unicode_indexer.json", 277676, "index"},
  };
  // The onnx/ folder exists only in the repository; the local name drops it, so these files lie
  // directly in the model folder while the voice files keep their voice_styles/ subfolder.
  for (const File& file : kFiles) {
    add_artifact(model_entry, hub_base, file.name, fmt::format("onnx/{}", file.name), file.size_bytes, file.kind);
  }
  struct Voice {
    const char* id;
    const char* label;
    const char* gender;
    std::uint64_t size_bytes;
  };
  constexpr Voice kVoices[] = {
      {"F1", "Sora", "female", 292046},  {"F2", "Elena", "female", 292423}, {"F3", "Chloe", "female", 290794},
      {"F4", "Minji", "female", 291808}, {"F5", "Astrid", "female", 291479}, {"M1", "Leo", "male", 291748},
      {"M2", "Jun", "male", 292055},     {"M3", "Marcus", "male", 290198},  {"M4", "Mateo", "male", 291522},
      {"M5", "Kenji", "male", 291469},
  };
  for (const Voice& voice : kVoices) {
    add_voice(model_entry, hub_base, "voice_styles/{}.json", voice.id, voice.label, voice.gender, "multi",
              voice.size_bytes);
  }
  return model_entry;
}

// A regular file (links followed) of exactly `size_bytes`; anything unreadable counts as missing.
bool is_file_of_size(const std::filesystem::path& path, std::uint64_t size_bytes) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // st_size is signed, hence the cast before comparing it with the unsigned expected size. A
  // directory fails the type test whatever size it reports.
  return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) == size_bytes;
}

}  // namespace

std::string_view to_string(TtsEngineKind kind) {
  switch (kind) {
    case TtsEngineKind::Piper:
      return "piper";
    case TtsEngineKind::Kokoro:
      return "kokoro";
    case TtsEngineKind::Kitten:
      return "kitten";
    case TtsEngineKind::Supertonic:
      return "supertonic";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new kind lacks its case.
  return "piper";
}

std::string_view to_string(TtsTier tier) {
  switch (tier) {
    case TtsTier::Light:
      return "light";
    case TtsTier::Standard:
      return "standard";
    case TtsTier::Heavy:
      return "heavy";
  }
  return "light";
}

// An empty host gives an empty base instead of a bare scheme; addresses built on that base then
// begin with a slash.
std::string default_model_hub_base() {
  const std::string_view host = KIVO_MODEL_HUB_HOST;
  if (host.empty()) return {};
  return fmt::format("https://{}", host);
}

std::vector<TtsModelSpec> tts_model_catalogue(std::string_view hub_base) {
  std::vector<TtsModelSpec> catalogue;
  catalogue.push_back(kokoro_fp32(hub_base));
  catalogue.push_back(supertonic_3(hub_base));
  return catalogue;
}

std::vector<TtsModelSpec> tts_model_catalogue() { return tts_model_catalogue(default_model_hub_base()); }

// The first entry with the id wins, and it is returned by value, so it stays usable after the
// caller's catalogue is gone.
std::optional<TtsModelSpec> find_tts_model(std::span<const TtsModelSpec> catalogue, std::string_view id) {
  for (const TtsModelSpec& model_entry : catalogue) {
    if (model_entry.id == id) return model_entry;
  }
  return std::nullopt;
}

// The catalogue here is a local that dies on return, which is harmless only because the result is
// a copy and not a pointer into it.
std::optional<TtsModelSpec> find_tts_model(std::string_view id) {
  const auto catalogue = tts_model_catalogue();
  return find_tts_model(catalogue, id);
}

// Sizes are compared but no digest is computed, so the check stays cheap and still notices a
// download that stopped short. Artifacts count for every engine kind; what else is needed depends
// on the kind.
bool is_tts_model_installed(const TtsModelSpec& model_entry, const std::filesystem::path& model_folder) {
  for (const TtsArtifact& artifact : model_entry.artifacts) {
    if (!is_file_of_size(model_folder / artifact.filename, artifact.sizeBytes)) return false;
  }
  switch (model_entry.engine) {
    case TtsEngineKind::Piper:
      return true;
    case TtsEngineKind::Kitten: {
      struct stat info {};
      // Only the presence of the name is asked for, with no size compared. lstat does not follow
      // links, so a link counts by itself.
      return ::lstat((model_folder / "voices.npz").c_str(), &info) == 0;
    }
    case TtsEngineKind::Kokoro:
    case TtsEngineKind::Supertonic:
      break;
  }
  // Without this test an entry that lists no voices would pass the loop below unchecked and count
  // as installed.
  if (model_entry.voices.empty()) return false;
  for (const TtsVoiceSpec& voice : model_entry.voices) {
    // A voice lacking a file name or size cannot be verified, so it makes the model count as not
    // installed. This is stricter than TtsEngine::load, which skips absent Kokoro voices and needs
    // just one.
    if (!voice.file || !voice.sizeBytes) return false;
    if (!is_file_of_size(model_folder / *voice.file, *voice.sizeBytes)) return false;
  }
  return true;
}

}  // namespace kivo::tts
