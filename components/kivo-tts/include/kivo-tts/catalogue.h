#pragma once
// The built-in catalogue of downloadable speech models, and the check that a model folder holds
// every file an entry pins.
//
//   const auto catalogue = kivo::tts::tts_model_catalogue();
//   auto model_entry = kivo::tts::find_tts_model(catalogue, "kokoro-fp32");
//   if (model_entry && kivo::tts::is_tts_model_installed(*model_entry, folder)) { /* load it */ }
//
// The catalogue is data compiled into the component: two entries (kokoro-fp32, then
// supertonic-3), each naming its engine family, files, voices and display texts. Download
// addresses are the model hub's base address (the build setting KIVO_MODEL_HUB_HOST, empty by
// default so that nothing is fetched), "/", the repository, "/resolve/", the pinned revision, "/"
// and the file's repository path. The SHA-256 digests come from a table a release fills at build
// time; where it holds none the digest is empty, and a downloader must refuse such a file.
//
// Callers take the catalogue as a value: every function here works on the entries it is given.
// Pure functions apart from the file queries of the installed check; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::tts {

enum class TtsEngineKind : std::uint8_t { Piper = 0, Kokoro = 1, Kitten = 2, Supertonic = 3 };
enum class TtsTier : std::uint8_t { Light = 0, Standard = 1, Heavy = 2 };

// "piper", "kokoro", "kitten", "supertonic"; "light", "standard", "heavy".
std::string_view to_string(TtsEngineKind kind);
std::string_view to_string(TtsTier tier);

struct TtsArtifact {
  std::string filename{};  // inside the model folder, no folder part
  std::string url{};
  std::uint64_t sizeBytes = 0;
  std::string sha256{};  // 64 lower-case hex digits; empty when the build carries no digest
  std::string kind{};    // "onnx", "config" or "index"
};

struct TtsVoiceSpec {
  std::string id{};
  std::string label{};
  std::string gender{};    // "female" or "male"
  std::string language{};  // "en-US", "en-GB" or "multi"
  std::optional<std::string> file{};  // relative to the model folder, "/" separators
  std::optional<std::uint64_t> sizeBytes{};
  std::optional<std::string> sha256{};
  std::optional<std::string> url{};
};

struct TtsModelSpec {
  std::string id{};
  std::string name{};
  std::string tagline{};
  std::string developer{};
  std::string license{};
  std::string huggingFaceRepo{};
  std::string huggingFaceRevision{};
  TtsEngineKind engine = TtsEngineKind::Piper;
  TtsTier tier = TtsTier::Light;
  std::string tierLabel{};
  std::uint32_t downloadMb = 0;
  std::uint32_t sampleRateHz = 0;
  std::uint8_t qualityRank = 0;
  std::vector<std::string> languages{};
  std::string description{};
  std::vector<TtsArtifact> artifacts{};
  std::vector<TtsVoiceSpec> voices{};
  std::string defaultVoiceId{};
  float defaultF0Hz = 0.0f;
  bool recommended = false;
};

// The hub base address of this build: "https://" and KIVO_MODEL_HUB_HOST, or empty.
std::string default_model_hub_base();

// The built-in entries with addresses under `hub_base` (scheme and host, no trailing "/").
std::vector<TtsModelSpec> tts_model_catalogue(std::string_view hub_base);
// The same under this build's hub base.
std::vector<TtsModelSpec> tts_model_catalogue();

// A copy of the first entry whose id equals `id` byte for byte.
std::optional<TtsModelSpec> find_tts_model(std::span<const TtsModelSpec> catalogue, std::string_view id);
// The same in the built-in catalogue.
std::optional<TtsModelSpec> find_tts_model(std::string_view id);

// Whether `model_folder` holds every artifact at its exact size (regular files, links followed)
// and what the family needs of its voices: nothing more for piper, an entry "voices.npz" of any
// kind for kitten, every voice file at its exact size for kokoro and supertonic (and at least one
// voice). Creates nothing; an unreadable file counts as missing.
bool is_tts_model_installed(const TtsModelSpec& model_entry, const std::filesystem::path& model_folder);

}  // namespace kivo::tts
