/*
 * Checks the model catalogue, the lookup by id and the test for a complete installation. The first
 * two tests compare the built-in entries and ids with literal values. The last one lays out a
 * folder from a model spec, damages or alters it, and asks whether the model still counts as
 * installed. Catalogue order is part of what is checked, since entries are taken by index.
 */
#include "kivo-tts/catalogue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "tts_test_support.h"

namespace kivo::tts::catalogue_test {

using testing::ScratchFolder;

TEST(Catalogue, ListsKokoroThenSupertonicWithTheirTexts) {
  const auto catalogue = tts_model_catalogue("https://hub.test");
  // Must stop the test on failure, because the references below index both entries.
  ASSERT_EQ(catalogue.size(), 2u);
  const TtsModelSpec& kokoro = catalogue[0];
  const TtsModelSpec& supertonic = catalogue[1];
  EXPECT_EQ(kokoro.id, "kokoro-fp32");
  // The bytes C2 B7 are a middle dot in UTF-8. The label rounds the artifact size in decimal
  // megabytes: 325532232 bytes is 325.5 MB, shown as 326.
  EXPECT_EQ(kokoro.tierLabel, "Heavy \xC2\xB7 326 MB");
  EXPECT_EQ(kokoro.engine, TtsEngineKind::Kokoro);
  EXPECT_EQ(kokoro.sampleRateHz, 24000u);
  EXPECT_TRUE(kokoro.recommended);
  EXPECT_FALSE(kokoro.developer.empty());
  ASSERT_EQ(kokoro.artifacts.size(), 1u);
  EXPECT_EQ(kokoro.artifacts[0].url,
            "https://hub.test/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/"
            "1939ad2a8e416c0acfeecc08a694d14ef25f2231/onnx/model.onnx");
  EXPECT_EQ(kokoro.artifacts[0].sizeBytes, 325532232u);
  const std::vector<std::string> kokoro_voices{"af_heart",   "af_bella",  "af_sarah", "af_nicole", "am_adam",
                                               "am_michael", "am_fenrir", "bf_emma",  "bm_george", "bm_lewis"};
  ASSERT_EQ(kokoro.voices.size(), kokoro_voices.size());
  // Ids, files and sizes are compared in catalogue order, so moving a voice fails here even if the
  // set is the same. A voice's file is derived from its id: "af_bella" is "voices/af_bella.bin".
  for (std::size_t i = 0; i < kokoro_voices.size(); ++i) {
    EXPECT_EQ(kokoro.voices[i].id, kokoro_voices[i]);
    EXPECT_EQ(kokoro.voices[i].file, "voices/" + kokoro_voices[i] + ".bin");
    EXPECT_EQ(kokoro.voices[i].sizeBytes, 522240u);
  }
  // Index 7 is bf_emma in the list above.
  EXPECT_EQ(kokoro.voices[7].language, "en-GB");
  EXPECT_EQ(kokoro.voices[1].url, "https://hub.test/onnx-community/Kokoro-82M-v1.0-ONNX/resolve/"
                                  "1939ad2a8e416c0acfeecc08a694d14ef25f2231/voices/af_bella.bin");

  EXPECT_EQ(supertonic.id, "supertonic-3");
  EXPECT_EQ(supertonic.tierLabel, "Multilingual \xC2\xB7 383 MB");
  EXPECT_EQ(supertonic.languages.size(), 15u);
  EXPECT_EQ(supertonic.languages.back(), "Vietnamese");
  ASSERT_EQ(supertonic.artifacts.size(), 6u);
  EXPECT_EQ(supertonic.artifacts[2].filename, "vector_estimator.onnx");
  EXPECT_EQ(supertonic.artifacts[2].url, "https://hub.test/Supertone/supertonic-3/resolve/"
                                         "3cadd1ee6394adea1bd021217a0e650ede09a323/onnx/vector_estimator.onnx");
  EXPECT_EQ(supertonic.artifacts[5].kind, "index");
  ASSERT_EQ(supertonic.voices.size(), 10u);
  EXPECT_EQ(supertonic.voices[7].id, "M3");
  EXPECT_EQ(supertonic.voices[7].label, "Marcus");
  EXPECT_EQ(supertonic.voices[7].sizeBytes, 290198u);
  EXPECT_EQ(supertonic.voices[7].file, "voice_styles/M3.json");
  EXPECT_EQ(supertonic.voices[7].language, "multi");
}

// An id has to match in full and in case: "kokoro" is only a prefix of a real id, "Kokoro-FP32"
// differs in case, and the empty string finds nothing.
TEST(Catalogue, FindsIdsByExactBytes) {
  const auto catalogue = tts_model_catalogue("");
  struct Case {
    const char* id;
    bool found;
  } cases[] = {{"kokoro-fp32", true}, {"supertonic-3", true}, {"Kokoro-FP32", false}, {"kokoro", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto model_entry = find_tts_model(catalogue, c.id);
    ASSERT_EQ(model_entry.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(model_entry->id, c.id);
    }
  }
  // The overload without a catalogue argument searches too.
  EXPECT_TRUE(find_tts_model("supertonic-3").has_value());
}

// A folder laid out with sparse files of the exact sizes, then changed by each case.
TEST(Catalogue, InstalledCheckWantsEveryFileAtItsSize) {
  const auto catalogue = tts_model_catalogue("");
  const TtsModelSpec kokoro = catalogue[0];
  const TtsModelSpec supertonic = catalogue[1];
  // Kitten needs voices.npz although its spec lists only the graph. The cases below expect failure
  // without that file and success with an empty one, so its presence counts, not its size.
  TtsModelSpec kitten{.id = "kitten-test", .engine = TtsEngineKind::Kitten};
  kitten.artifacts.push_back({.filename = "model.onnx", .url = "", .sizeBytes = 100, .sha256 = "", .kind = "onnx"});
  TtsModelSpec piper{.id = "piper-test", .engine = TtsEngineKind::Piper};
  piper.artifacts.push_back({.filename = "voice.onnx", .url = "", .sizeBytes = 10, .sha256 = "", .kind = "onnx"});
  piper.artifacts.push_back({.filename = "voice.onnx.json", .url = "", .sizeBytes = 3, .sha256 = "", .kind = "config"});
  // With the voice list emptied, each file the spec names is present, yet the model must not count
  // as installed.
  TtsModelSpec kokoro_without_voices = kokoro;
  kokoro_without_voices.voices.clear();

  // Sparse files report the full length without filling the disk, which lets the real catalogue
  // sizes, hundreds of megabytes, be used as they are.
  const auto lay_out = [](const TtsModelSpec& model_entry, const std::filesystem::path& folder) {
    for (const TtsArtifact& artifact : model_entry.artifacts) {
      ScratchFolder::write_sparse(folder / artifact.filename, artifact.sizeBytes);
    }
    for (const TtsVoiceSpec& voice : model_entry.voices) {
      // A voice without a file is skipped. One with a file must also carry a size, since it is
      // dereferenced here.
      if (voice.file) ScratchFolder::write_sparse(folder / *voice.file, *voice.sizeBytes);
    }
  };
  using Change = std::function<void(const std::filesystem::path&)>;
  const Change nothing = [](const std::filesystem::path&) {};
  // Each case starts from a complete layout and makes one change, so a wrong answer points to a
  // single cause. The short graph is cut to 325532231 bytes, one below its listed size. The extra
  // other.bin in the Piper folder shows that unlisted files don't matter.
  struct Case {
    const char* name;
    // Points at the local specs above, which must outlive the table.
    const TtsModelSpec* model_entry;
    Change change;
    bool installed;
  } cases[] = {
      {"kokoro complete", &kokoro, nothing, true},
      {"kokoro model one byte short", &kokoro,
       [](const std::filesystem::path& f) { ASSERT_EQ(::truncate((f / "model.onnx").c_str(), 325532231), 0); }, false},
      {"kokoro without am_adam", &kokoro,
       [](const std::filesystem::path& f) { std::filesystem::remove(f / "voices/am_adam.bin"); }, false},
      {"kokoro model is a folder", &kokoro,
       [](const std::filesystem::path& f) {
         // The file has to go first, as a directory can't be created under a name in use. The path
         // then exists but isn't a file.
         std::filesystem::remove(f / "model.onnx");
         std::filesystem::create_directory(f / "model.onnx");
       },
       false},
      {"kokoro model through a link", &kokoro,
       [](const std::filesystem::path& f) {
         // The link leads to a file of the right size, so the check has to follow links to accept
         // it.
         std::filesystem::rename(f / "model.onnx", f / "real.onnx");
         std::filesystem::create_symlink(f / "real.onnx", f / "model.onnx");
       },
       true},
      {"kokoro without voices", &kokoro_without_voices, nothing, false},
      {"supertonic complete", &supertonic, nothing, true},
      {"supertonic with nine voices", &supertonic,
       [](const std::filesystem::path& f) { std::filesystem::remove(f / "voice_styles/F4.json"); }, false},
      {"supertonic without tts.json", &supertonic,
       [](const std::filesystem::path& f) { std::filesystem::remove(f / "tts.json"); }, false},
      {"kitten without voices.npz", &kitten, nothing, false},
      {"kitten with an empty voices.npz", &kitten,
       [](const std::filesystem::path& f) { ScratchFolder::write_sparse(f / "voices.npz", 0); }, true},
      {"piper with its artifacts", &piper,
       [](const std::filesystem::path& f) { ScratchFolder::write_sparse(f / "other.bin", 7); }, true},
      {"piper without its config", &piper,
       [](const std::filesystem::path& f) { std::filesystem::remove(f / "voice.onnx.json"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's damage out of the next. The layout must come
    // before the change, which edits files that are already there.
    ScratchFolder folder;
    lay_out(*c.model_entry, folder.path());
    c.change(folder.path());
    EXPECT_EQ(is_tts_model_installed(*c.model_entry, folder.path()), c.installed);
  }
}

}  // namespace kivo::tts::catalogue_test
