#pragma once
// What the speech tests share: a catalogue entry over the speech engine's generated Supertonic
// model (sizes and digests of the generated files), and installing it into a model folder.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/sound_import.h"
#include "kivo-tts/catalogue.h"
#include "kivo_test_paths.h"

namespace kivo::app::tts_testing {

inline std::filesystem::path supertonic_fixture() {
  return std::filesystem::path(KIVO_TTS_FIXTURE_DIR) / "supertonic";
}

inline std::uint64_t size_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<std::uint64_t>(info.st_size);
}

inline std::string digest_of(const std::filesystem::path& path) {
  auto digest = sha256_file_hex(path);
  EXPECT_TRUE(digest.has_value()) << path;
  return digest.value_or("");
}

// The generated Supertonic model as a catalogue entry "supertonic-test" (voice M5, 44.1 kHz as the
// fixture's tts.json says), its files addressed under `url_base`.
inline tts::TtsModelSpec supertonic_entry(const std::string& url_base = "") {
  const std::filesystem::path folder = supertonic_fixture();
  tts::TtsModelSpec entry{.id = "supertonic-test", .name = "Supertonic Test", .engine = tts::TtsEngineKind::Supertonic};
  const std::vector<std::pair<const char*, const char*>> files = {
      {"duration_predictor.onnx", "onnx"}, {"text_encoder.onnx", "onnx"}, {"vector_estimator.onnx", "onnx"},
      {"vocoder.onnx", "onnx"},            {"tts.json", "config"},        {"unicode_indexer.json", "index"}};
  for (const auto& [name, kind] : files) {
    entry.artifacts.push_back({name, url_base + "/" + name, size_of(folder / name), digest_of(folder / name), kind});
  }
  const std::filesystem::path voice = folder / "voice_styles" / "M5.json";
  entry.voices.push_back({.id = "M5",
                          .label = "Kenji",
                          .gender = "male",
                          .language = "multi",
                          .file = "voice_styles/M5.json",
                          .sizeBytes = size_of(voice),
                          .sha256 = digest_of(voice),
                          .url = url_base + "/voice_styles/M5.json"});
  entry.defaultVoiceId = "M5";
  entry.sampleRateHz = 44100;
  return entry;
}

inline void install(const std::filesystem::path& model_folder) {
  std::filesystem::create_directories(model_folder);
  std::filesystem::copy(supertonic_fixture(), model_folder,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
}

}  // namespace kivo::app::tts_testing
