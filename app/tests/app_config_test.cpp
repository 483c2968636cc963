/*
 * Checks how the settings file is read, migrated and saved through AppConfig::load_from and
 * save_to, and then the JSON text load_app_config makes from it. The file tests store raw bytes in
 * a temporary folder and compare whole AppConfig values, mostly with the defaults plus the
 * expected changes, so a field altered by accident shows up too. A file that cannot be read gives
 * the defaults and leaves a copy beside it, which the tests count. The snapshot tests save through
 * the same code and compare fragments of the reply and of the file.
 */
#include "app/base/config/app_config.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_test_support.h"

#include "kivo-base/files.h"
#include "kivo-base/uuid.h"

namespace kivo::app::app_config_test {
namespace {

namespace fs = std::filesystem;

class AppConfigFile : public testing::TempFolderTest {
 protected:
  void TearDown() override {
    forget_unreadable_settings_file(path());
    TempFolderTest::TearDown();
  }
  fs::path path() const { return folder_ / "config.json"; }
  // A failed ASSERT returns only from this function, which must be void for that; the calling test
  // goes on.
  void store(std::string_view bytes) const { ASSERT_TRUE(base::write_file_atomic(path(), bytes, 0600).has_value()); }
  // Lists whatever lies beside config.json, so a leftover of another kind would count as well.
  // Directory order is unspecified, hence callers compare a count or a list of one name.
  std::vector<std::string> copies() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename() != "config.json") names.push_back(entry.path().filename().string());
    }
    return names;
  }

};

TEST_F(AppConfigFile, NoFileGivesTheDefaultsAndWritesNothing) {
  EXPECT_EQ(AppConfig::load_from(path()), AppConfig{});
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(AppConfigFile, UnreadableFilesGiveTheDefaultsAndAreKept) {
  std::string padded = R"({"version":7,"ui":{"theme":"dark"}})";
  // Trailing blanks are valid JSON, so this fills the file to exactly the limit without changing
  // its meaning. The case with one blank more then differs in size alone.
  padded.append(CONFIG_READ_LIMIT - padded.size(), ' ');
  struct Case {
    std::string name;
    std::string bytes;
    bool readable;
  };
  // A repeated key makes the file unreadable at the top level and directly in a section, but not
  // inside a calibration's parameters or the window behaviour, where the load goes on.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"blanks", " \n\t ", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"byte 0xFF", "{\"ui\":{\"theme\":\"\xFF\"}}", false},
      {"1048576 bytes", padded, true},
      {"1048577 bytes", padded + " ", false},
      {"top-level key twice", R"({"version":7,"version":7})", false},
      {"audio null", R"({"audio":null})", false},
      {"text after the object", R"({} x)", false},
      {"repeated key in a section", R"({"voice":{"dsp_enabled":true,"dsp_enabled":false}})", false},
      {"repeated calibration parameter", R"({"voice":{"dsp_calibration":{"p":{"mix":1,"mix":2}}}})", true},
      {"repeated key in the window behaviour", R"({"ui":{"window_behavior":{"close_action":"tray","close_action":"tray"}}})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so that copies() counts only what this load left.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    store(c.bytes);
    const AppConfig config = AppConfig::load_from(path());
    EXPECT_EQ(copies().size(), c.readable ? 0u : 1u);
    // Readable cases are not compared with the defaults because some store other values, such as
    // the repeated mix.
    if (!c.readable) {
      EXPECT_EQ(config, AppConfig{});
    }
  }
  fs::remove_all(folder_);
  fs::create_directories(folder_);
  store("");
  AppConfig::load_from(path());
  // The name is compared in full, so the same bytes must lead to the same name on each run.
  EXPECT_EQ(copies(), std::vector<std::string>{"config.unreadable-e3b0c44298fc.json"});
}

// For the calibration the last value wins: mix 1 and then 2 loads as 2.0. In the window behaviour
// one repeated key discards the whole group, so the minimize_action given once falls back to its
// default too.
TEST_F(AppConfigFile, RepeatedKeysRuledByPlace) {
  store(R"({"voice":{"dsp_calibration":{"p":{"mix":1,"mix":2}}},)"
        R"("ui":{"window_behavior":{"close_action":"tray","close_action":"tray","minimize_action":"tray"}}})");
  const AppConfig config = AppConfig::load_from(path());
  EXPECT_EQ(config.voice.dsp_calibration.at("p").at("mix"), 2.0);
  EXPECT_EQ(config.ui.window_behavior, WindowBehaviorConfig{});
}

TEST_F(AppConfigFile, OlderVersionsAreMigrated) {
  struct Case {
    std::string name;
    std::string text;
    std::function<void(AppConfig&)> want;  // changes to the defaults
  };
  // An empty lambda means the stored value gave way to the default. The limits show in pairs: echo
  // cancellation is dropped from version 5 and kept from version 6, and in version 1 "auto" is
  // replaced while "Auto" stays, so case matters. Version is compared as well: the older files
  // come out with the default's version, while 8 remains 8.
  const std::vector<Case> cases = {
      {"empty object is version 0", "{}", [](AppConfig&) {}},
      {"v2 CREPE", R"({"version":2,"voice":{"pitch_type":"CREPE"}})", [](AppConfig&) {}},
      {"v3 crepe stays", R"({"version":3,"voice":{"pitch_type":"crepe"}})",
       [](AppConfig& c) { c.voice.pitch_type = "crepe"; }},
      {"v1 Auto stays", R"({"version":1,"audio":{"noise_suppression_backend":"Auto"}})",
       [](AppConfig& c) { c.audio.noise_suppression_backend = "Auto"; }},
      {"v1 auto", R"({"version":1,"audio":{"noise_suppression_backend":"auto"}})", [](AppConfig&) {}},
      {"v6 echo stays", R"({"version":6,"audio":{"echo_cancellation_enabled":true}})",
       [](AppConfig& c) { c.audio.echo_cancellation_enabled = true; }},
      {"v5 echo off", R"({"version":5,"audio":{"echo_cancellation_enabled":true}})", [](AppConfig&) {}},
      {"v6 device without identity", R"({"version":6,"voice":{"gpu_device_id":1,"gpu_adapter_luid":"L"}})",
       [](AppConfig&) {}},
      {"v6 device with identity",
       R"({"version":6,"voice":{"gpu_device_id":1,"gpu_adapter_luid":"L","gpu_adapter_identity":[1,2,"G"]}})",
       [](AppConfig& c) {
         // Device id and LUID survive only together with the hardware identity; the case before
         // this one has no identity and loses both.
         c.voice.gpu_device_id = 1;
         c.voice.gpu_adapter_luid = "L";
         c.voice.gpu_adapter_identity = GpuHardwareIdentity{1, 2, "G"};
       }},
      {"v8 is left alone", R"({"version":8,"audio":{"echo_cancellation_enabled":true}})",
       [](AppConfig& c) {
         c.version = 8;
         c.audio.echo_cancellation_enabled = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.text);
    AppConfig want;
    c.want(want);
    EXPECT_EQ(AppConfig::load_from(path()), want);
  }
}

TEST_F(AppConfigFile, SavesPrettyWithSectionsInOrderAndDropsUnknownKeys) {
  store(R"({"version":2,"zzz":[1],"tts":{"lastVoiceId":"v"},"audio":{"input_device":"Mic","output_volume_percent":250}})");
  AppConfig config = AppConfig::load_from(path());
  // Changed in memory after the load, so the comparison with the reloaded file shows that saving
  // writes the current values.
  config.ui.window_width = 800;
  ASSERT_TRUE(config.save_to(path()).has_value());
  const std::string text = base::read_file_capped(path(), CONFIG_READ_LIMIT).value();
  // The file said version 2, so the 7 here shows that saving records the migrated version.
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 7,\n  \"audio\": {\n    \"input_device\": \"Mic\",\n"));
  EXPECT_TRUE(text.ends_with("\n  \"tts\": {\n    \"lastModelId\": null,\n    \"lastVoiceId\": \"v\"\n  }\n}\n"));
  EXPECT_EQ(text.find("zzz"), std::string::npos);
  // Zero is low enough for the first key: its newline stands at offset 1, right after the opening
  // brace.
  std::size_t last = 0;
  // A newline and exactly two blanks match top-level keys only, as nested keys are indented by at
  // least four.
  for (const char* key : {"\n  \"version\"", "\n  \"audio\"", "\n  \"voice\"", "\n  \"ui\"", "\n  \"lab\"", "\n  \"tts\""}) {
    const std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last);
    last = at;
  }
  const AppConfig reloaded = AppConfig::load_from(path());
  EXPECT_EQ(reloaded, config);
  // A volume above 100 passes through load, save and reload without being clamped.
  EXPECT_EQ(reloaded.audio.output_volume_percent, 250u);
}

TEST_F(AppConfigFile, SaveCreatesTheFolder) {
  const fs::path nested = folder_ / "new" / "config.json";
  ASSERT_TRUE(AppConfig{}.save_to(nested).has_value());
  EXPECT_EQ(AppConfig::load_from(nested), AppConfig{});
}

}  // namespace
}  // namespace kivo::app::app_config_test

namespace kivo::app::app_config_test {
namespace {

class SettingsSnapshot : public testing::TempFolderTest {
 protected:
  // Places the data folder in the test's own folder. Each call builds an equal Paths, so
  // config_path and load_app_config meet at the same file.
  platform::Paths paths() const {
    platform::PathEnvironment environment;
    environment.xdg_data_home = folder_.string();
    return platform::Paths(environment);
  }
};

// The file holds pitch 3. Without an override the reply says 3; with -5 the reply says -5 while
// the file keeps 3, so the override lives in the reply alone.
TEST_F(SettingsSnapshot, CompactDocumentWithTheActiveVoicesPitch) {
  const fs::path path = config_path(paths());
  AppConfig stored;
  stored.audio.pitch_shift = 3;
  LabDraftSnapshot draft;
  dsp::DspPresetDocumentV1 source;
  source.document_id = "src";
  source.revision = 2;
  source.metadata.name = "Source";
  source.chain.push_back({"g", "gain", false, base::json::Value{{"gain_db", 0.1}}});
  draft.source_document = source;
  stored.lab.draft = draft;
  ASSERT_TRUE(stored.save_to(path).has_value());

  const std::string stored_reply = load_app_config(paths(), std::nullopt);
  const std::string voice_reply = load_app_config(paths(), -5);
  EXPECT_EQ(stored_reply.find('\n'), std::string::npos);
  // Including the closing brace and the next section's name pins the match to the end of the audio
  // section, so a pitch_shift elsewhere would not pass.
  EXPECT_NE(stored_reply.find("\"pitch_shift\":3},\"voice\""), std::string::npos);
  EXPECT_NE(voice_reply.find("\"pitch_shift\":-5},\"voice\""), std::string::npos);
  EXPECT_EQ(AppConfig::load_from(path).audio.pitch_shift, 3);
  // The source document in the preset writer's compact form, inside the snapshot.
  EXPECT_NE(stored_reply.find("\"source_document\":" + source.serialize(base::json::Layout::kCompact) + ","),
            std::string::npos);
  // And in its pretty form, continuing the file's indentation.
  const std::string file = base::read_file_capped(path, CONFIG_READ_LIMIT).value();
  // Two blanks per level: lab at two, draft at four, this key at six, and the document's own keys
  // at eight.
  EXPECT_NE(file.find("      \"source_document\": {\n        \"schema\": \"kivo-live:dsp-preset\",\n"),
            std::string::npos);
  // Inside the chain's array the node's keys stand at twelve blanks and its parameters at
  // fourteen. The 0.1 must keep its short form and not gain digits.
  EXPECT_NE(file.find("\"params\": {\n              \"gain_db\": 0.1\n            }"), std::string::npos) << file;
  // Whole numbers keep their ".0". The comma after the closing brace shows that the draft
  // continues after the source document.
  EXPECT_NE(file.find("\"output\": {\n          \"gain_db\": 0.0,\n          \"wet_mix\": 1.0\n        }\n      },"),
            std::string::npos);
}

TEST_F(SettingsSnapshot, WithoutAFileTheDefaultDocument) {
  base::json::TextWriter out(base::json::Layout::kCompact);
  AppConfig{}.serialize(out);
  // Comparing with the serializer's own output keeps this test valid when a default changes.
  // Asking for the snapshot must not create the file either.
  EXPECT_EQ(load_app_config(paths(), std::nullopt), out.take());
  EXPECT_FALSE(fs::exists(config_path(paths())));
}

}  // namespace
}  // namespace kivo::app::app_config_test
