// The speech folders, the model list, deleting models and the download registry on a temporary
// application data folder.
#include "app/speech/tts/tts_store.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/tests/config_test_support.h"
#include "app/tests/tts_test_support.h"
#include "kivo-base/json.h"

namespace kivo::app::tts_store_test {

namespace fs = std::filesystem;

// Checks the store's functions by their effect on the folder tree and by the JSON text the page
// would receive, with a small generated model installed where files are needed. Listing and asking
// for a model's folder both create folders, so the tests look at what exists on disk as well as at
// the results. The settings file supplies the last choice of model and voice. The registry test
// needs no folder, as it deals only with running downloads and their cancel flags.
class TtsStoreTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    paths_ = std::make_unique<platform::Paths>(testing::paths_under(folder_));
  }
  fs::path tts() const { return folder_ / "data" / "daze.marlquist.app" / "tts"; }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value; a text that can't
  // be parsed is reported here and continues as a null value.
  base::json::Value listing(const std::vector<tts::TtsModelSpec>& catalogue) {
    auto parsed = base::json::parse(tts_list_models_json(*paths_, catalogue));
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(base::json::Value());
  }
  // A pointer, because the paths can only be built in SetUp, once the base fixture has prepared
  // folder_.
  std::unique_ptr<platform::Paths> paths_;
};

TEST_F(TtsStoreTest, ModelIdsOutsideTheRuleAreRefusedAndTouchNoFolder) {
  // Empty, climbing to the parent, a separator, a space, a letter outside ASCII and a dot: each
  // breaks the rule in its own way.
  for (const char* id : {"", "../x", "a/b", "a b", "é", "x.y"}) {
    SCOPED_TRACE(id);
    const auto folder = tts_model_dir(*paths_, id);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), "Unknown TTS model.");
    const auto deleted = tts_delete_model(*paths_, id);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error(), "Unknown TTS model.");
  }
  // The id is checked before any folder is made, so even the tts folder itself is still absent.
  EXPECT_FALSE(fs::exists(tts()));
  // Letters of both cases, digits, hyphen and underscore are accepted.
  for (const char* id : {"kokoro-fp32", "a_B-9"}) {
    const auto folder = tts_model_dir(*paths_, id);
    ASSERT_TRUE(folder.has_value()) << folder.error();
    EXPECT_EQ(*folder, tts() / "models" / id);
    // Asking for the folder creates it, and the outputs folder appears along with it.
    EXPECT_TRUE(fs::is_directory(*folder));
  }
  EXPECT_TRUE(fs::is_directory(tts() / "outputs"));
}

TEST_F(TtsStoreTest, ListingReportsInstallStateAndBytesIndependently) {
  const tts::TtsModelSpec entry = tts_testing::supertonic_entry();
  std::vector<tts::TtsModelSpec> catalogue = tts::tts_model_catalogue("");
  // Appended last, behind two built-in entries, which is why the checks below find it at
  // models[2].
  catalogue.push_back(entry);

  // Empty store: nothing installed, a folder per model, the settings' choice null.
  base::json::Value empty = listing(catalogue);
  ASSERT_EQ(empty["models"].size(), catalogue.size());
  for (const auto& model : empty["models"]) {
    EXPECT_FALSE(model["installed"].get<bool>());
    EXPECT_EQ(model["installedBytes"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(fs::is_directory(tts() / "models" / model["id"].get<std::string>()));
  }
  EXPECT_TRUE(empty["lastModelId"].is_null());
  EXPECT_TRUE(empty["lastVoiceId"].is_null());
  EXPECT_EQ(empty["defaultModelId"], "kokoro-fp32");
  EXPECT_TRUE(empty["models"][1]["voices"][0]["file"].is_string());

  // Every artifact but no voice file: not installed, the artifacts' bytes counted.
  const fs::path model = tts() / "models" / entry.id;
  tts_testing::install(model);
  fs::remove(model / "voice_styles" / "M5.json");
  // The expected sum comes from the sizes in the catalogue entry, not from the disk. The bytes of
  // voice files are not part of it, neither here nor after the whole model is installed.
  std::uint64_t artifact_bytes = 0;
  for (const auto& artifact : entry.artifacts) artifact_bytes += artifact.sizeBytes;
  base::json::Value partial = listing(catalogue);
  EXPECT_FALSE(partial["models"][2]["installed"].get<bool>());
  EXPECT_EQ(partial["models"][2]["installedBytes"].get<std::uint64_t>(), artifact_bytes);

  // Whole, and the last choice from the settings.
  tts_testing::install(model);
  {
    // The settings are loaded, changed and saved under one lock, so another writer's change can't
    // be lost in between. The inner block releases it before the next listing.
    std::lock_guard lock(config_file_lock());
    AppConfig config = AppConfig::load_from(config_path(*paths_));
    config.tts.last_model_id = entry.id;
    config.tts.last_voice_id = "M5";
    ASSERT_TRUE(config.save_to(config_path(*paths_)).has_value());
  }
  base::json::Value whole = listing(catalogue);
  EXPECT_TRUE(whole["models"][2]["installed"].get<bool>());
  EXPECT_EQ(whole["lastModelId"], entry.id);
  EXPECT_EQ(whole["lastVoiceId"], "M5");

  // An artifact of another size: bytes still counted, not installed.
  std::ofstream(model / "tts.json", std::ios::app) << " ";
  base::json::Value grown = listing(catalogue);
  EXPECT_FALSE(grown["models"][2]["installed"].get<bool>());
  EXPECT_EQ(grown["models"][2]["installedBytes"].get<std::uint64_t>(), artifact_bytes + 1);
}

TEST_F(TtsStoreTest, TheModelObjectKeepsTheCatalogueOrderOfKeys) {
  // The order is checked on the raw text, where it can be seen directly, and not on a parsed
  // object.
  const std::string text = tts_list_models_json(*paths_, std::vector{tts_testing::supertonic_entry("https://hub.test")});
  const std::vector<std::string> keys = {
      "\"id\"",        "\"name\"",      "\"tagline\"",   "\"developer\"",    "\"license\"",        "\"huggingFaceRepo\"",
      "\"huggingFaceRevision\"", "\"engine\"", "\"tier\"", "\"tierLabel\"", "\"downloadMb\"", "\"sampleRateHz\"",
      "\"qualityRank\"", "\"languages\"", "\"description\"", "\"artifacts\"", "\"voices\"", "\"defaultVoiceId\"",
      "\"defaultF0Hz\"", "\"recommended\"", "\"installed\"", "\"installedBytes\"", "\"modelDir\""};
  std::size_t at = 0;
  for (const std::string& key : keys) {
    // Each search starts at the previous match, so a key that appears only earlier in the text is
    // not found and fails the test.
    const std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  EXPECT_THAT(text, ::testing::HasSubstr(R"("engine":"supertonic","tier":"light")"));
  // With no settings saved, both last choices are written as null and not left out.
  EXPECT_THAT(text, ::testing::EndsWith(R"("lastModelId":null,"lastVoiceId":null,"defaultModelId":"kokoro-fp32"})"));
}

TEST_F(TtsStoreTest, DeletingRemovesTheFolderAndReleasesOnlyThatCachedModel) {
  TtsEngineCache cache;
  // Puts an engine into the cache by hand, under the id of the model that is deleted second.
  cache.engine.emplace("supertonic-test", tts::TtsEngineKind::Supertonic, 44100);
  const fs::path model = tts() / "models" / "supertonic-test";
  tts_testing::install(model);

  // Deleting a model that isn't there succeeds, so the caller doesn't have to check first.
  ASSERT_TRUE(tts_delete_model(*paths_, "kokoro-fp32", cache).has_value());
  EXPECT_FALSE(fs::exists(tts() / "models" / "kokoro-fp32")) << "a model that was never installed leaves no folder";
  ASSERT_TRUE(cache.engine.has_value()) << "another model's deletion keeps the cache";

  ASSERT_TRUE(tts_delete_model(*paths_, "supertonic-test", cache).has_value());
  EXPECT_FALSE(fs::exists(model));
  // The engine is dropped together with its files, so a deleted model can't go on speaking from
  // the cache.
  EXPECT_FALSE(cache.engine.has_value());
}

TEST(TtsDownloadRegistryTest, OneDownloadPerModelAndCancelsOnlyRunningOnes) {
  TtsDownloadRegistry registry;
  EXPECT_FALSE(registry.cancel("kokoro-fp32")) << "nothing runs";
  auto first = registry.begin("kokoro-fp32");
  ASSERT_NE(first, nullptr);
  // A second start for the same id gets null instead of a flag until end() is called for it.
  EXPECT_EQ(registry.begin("kokoro-fp32"), nullptr);
  auto other = registry.begin("supertonic-3");
  ASSERT_NE(other, nullptr);
  // Cancelling only raises the flag that begin() handed out; the download has to notice it and
  // finish by itself.
  EXPECT_TRUE(registry.cancel("kokoro-fp32"));
  EXPECT_TRUE(first->load());
  // Each model has its own flag, so the other download carries on.
  EXPECT_FALSE(other->load());
  EXPECT_TRUE(registry.running("kokoro-fp32")) << "the entry stays until the download ends";
  // Frees the id, without which the next begin() would again return null.
  registry.end("kokoro-fp32");
  auto again = registry.begin("kokoro-fp32");
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->load()) << "a new download starts with a clear flag";
}

}  // namespace kivo::app::tts_store_test
