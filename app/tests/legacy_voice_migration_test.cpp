// An old voice file found on disk, migrated the way the preset folder migration does it: converted,
// written as a version-1 preset file, read back as any preset is, turned into the runtime preset,
// and its calibration carried over from the older name key to its id in config.json.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/base/config/dsp_calibration_store.h"
#include "app/base/config/settings_file.h"
#include "config_test_support.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-dsp/legacy_voice_preset.h"
#include "kivo-dsp/preset_parse.h"
#include "kivo-dsp/preset_runtime.h"

namespace kivo::app::legacy_voice_migration_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Written by an older build: its own instance ids, an author it no longer reads, a reverb key
// parameter under the reverb's old name, and a tab in the name.
constexpr std::string_view kOldVoiceFile = R"({
  "name": "Robot\tRadio",
  "author": "someone",
  "description": "Metallic voice over a small speaker",
  "category": "Sci-Fi FX",
  "tags": ["robot", "radio voice", "!!"],
  "cpu_tier": "low",
  "key_params": [
    {"effect": "reverb", "param": "wet", "label": "Room", "min": 0, "max": 1, "step": 0.05},
    {"effect": "robotifier", "param": "frequency", "label": "Pitch", "min": 50, "max": 400, "step": 1}
  ],
  "effects": [
    {"effect_instance_id": "rb", "type": "robotifier", "enabled": true, "params": {"frequency": 120, "depth": 0.9, "mix": 0.8}},
    {"effect_instance_id": null, "type": "telephone", "enabled": false, "params": {"mode": "radio", "mix": 1}},
    {"type": "reverb", "enabled": true, "params": {"room_size": 0.3, "damping": 0.4, "wet": 0.2}}
  ]
}
)";

class LegacyVoiceMigration : public testing::TempFolderTest {
 protected:
  platform::Paths paths() const { return testing::paths_under(folder_); }
};

TEST_F(LegacyVoiceMigration, OldFileBecomesAPresetWithItsCalibration) {
  const fs::path old_folder = folder_ / "voices";
  const fs::path old_file = old_folder / "Robot Radio.JSON";
  fs::create_directories(old_folder);
  fs::create_directories(config_path(paths()).parent_path());
  ASSERT_TRUE(base::write_file_atomic(old_file, kOldVoiceFile, 0600).has_value());

  // A calibration stored under the preset's name by an older build.
  ASSERT_TRUE(base::write_file_atomic(config_path(paths()),
                                      R"({"version":7,"voice":{"dsp_calibration":{"RobotRadio":{"rb.depth":0.7,"rb.mix":0.6}}}})",
                                      0600)
                  .has_value());

  auto bytes = base::read_file_capped(old_file, 1 << 20);
  ASSERT_TRUE(bytes.has_value());
  auto legacy = dsp::LegacyVoicePreset::deserialize(*bytes);
  ASSERT_TRUE(legacy) << legacy.error().message;
  std::string file_name = old_file.filename().string();
  std::ranges::transform(file_name, file_name.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string identity_key = old_folder.string() + "/" + file_name;
  auto document = dsp::legacy_preset_to_v1(*legacy, identity_key);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->document_id, dsp::legacy_document_id(old_folder.string() + "/robot radio.json"));

  const fs::path preset_file = paths().roaming_data_dir().value() / "presets" / (document->document_id + ".json");
  fs::create_directories(preset_file.parent_path());
  ASSERT_TRUE(base::write_file_atomic(preset_file, document->serialize(base::json::Layout::kPretty), 0600).has_value());
  auto preset_bytes = base::read_file_capped(preset_file, dsp::MAX_PRESET_BYTES);
  ASSERT_TRUE(preset_bytes.has_value());
  auto parsed = dsp::parse_any_dsp_preset(*preset_bytes);
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_TRUE(std::holds_alternative<dsp::DspPresetDocumentV1>(*parsed));
  const auto& reread = std::get<dsp::DspPresetDocumentV1>(*parsed);
  EXPECT_EQ(reread, *document);

  auto runtime = dsp::v1_document_to_runtime_preset(reread);
  ASSERT_TRUE(runtime) << runtime.error().message;
  EXPECT_EQ(runtime->name, "RobotRadio");
  EXPECT_EQ(runtime->category, "Sci-FiFX");
  EXPECT_EQ(runtime->tags, (std::vector<std::string>{"robot", "radiovoice"}));
  ASSERT_EQ(runtime->effects.size(), 3u);
  EXPECT_EQ(runtime->effects[0].effect_instance_id, "robotifier-1");
  EXPECT_EQ(runtime->effects[0].params["frequency"], Value(120.0));
  EXPECT_EQ(runtime->effects[1].effect_instance_id, "telephone-2");
  EXPECT_FALSE(runtime->effects[1].enabled);
  EXPECT_EQ(runtime->effects[1].params["mode"], Value("radio"));
  EXPECT_EQ(runtime->effects[2].effect_instance_id, "reverb-3");
  EXPECT_EQ(runtime->effects[2].params["mix"].get<double>(), 0.2f);
  ASSERT_EQ(reread.metadata.controls.size(), 2u);
  EXPECT_EQ(reread.metadata.controls[0].effect_instance_id + "." + reread.metadata.controls[0].param, "reverb-3.mix");
  EXPECT_EQ(reread.metadata.controls[1].effect_instance_id + "." + reread.metadata.controls[1].param,
            "robotifier-1.frequency");

  // The user tunes the converted preset: the older name entry seeds its id entry.
  ASSERT_TRUE(store_dsp_calibration_by_preset_name(paths(), reread.document_id, reread.metadata.name,
                                                   {{"robotifier-1.frequency", 150.0}}));
  const AppConfig config = AppConfig::load_from(config_path(paths()));
  const DspCalibrations want{
      {"RobotRadio", {{"rb.depth", 0.7}, {"rb.mix", 0.6}}},
      {reread.document_id, {{"rb.depth", 0.7}, {"rb.mix", 0.6}, {"robotifier-1.frequency", 150.0}}},
  };
  EXPECT_EQ(config.voice.dsp_calibration, want);
}

}  // namespace
}  // namespace kivo::app::legacy_voice_migration_test
