// The settings-file commands through their bindings, on a settings file in a temporary home.
#include "app/voice_setup/app_state/config_commands.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"

namespace kivo::app::config_commands_test {

namespace fs = std::filesystem;

class ConfigCommandsTest : public testing::CommandTest {
 protected:
  std::string answer_of(std::string name) {
    const auto answer = call(std::move(name));
    EXPECT_TRUE(answer.has_value());
    return answer ? (answer->ok ? "ok " : "refused ") + answer->json : "none";
  }
};

TEST_F(ConfigCommandsTest, ConfigPathIsTheSettingsFileAsText) {
  EXPECT_EQ(answer_of("get_config_path"), "ok " + base::json::Value(config_file().string()).dump());
  EXPECT_FALSE(fs::exists(config_file()));

  platform::PathEnvironment environment;
  environment.xdg_data_home = (folder_ / "da\xFF" "ta").string();
  *paths_ = platform::Paths(environment);
  EXPECT_EQ(answer_of("get_config_path"),
            "ok " + base::json::Value((folder_ / "da\xEF\xBF\xBD" "ta/daze.marlquist.app/config.json").string()).dump());
}

TEST_F(ConfigCommandsTest, ResetWritesTheDefaultSettings) {
  AppConfig changed;
  changed.audio.block_size = 8192;
  changed.audio.input_device = "USB Mic";
  changed.voice.pitch_range_max = 25;
  ASSERT_TRUE(changed.save_to(config_file()).has_value());

  EXPECT_EQ(answer_of("reset_app_config"), "ok null");
  const auto text = base::read_file_capped(config_file(), CONFIG_READ_LIMIT);
  ASSERT_TRUE(text.has_value());
  const auto stored = AppConfig::parse(*text);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  EXPECT_EQ(*stored, AppConfig{});
  EXPECT_EQ(stored->version, CURRENT_CONFIG_VERSION);

  // Without a file, and with no folder yet, the reset makes one.
  fs::remove_all(config_file().parent_path());
  EXPECT_EQ(answer_of("reset_app_config"), "ok null");
  EXPECT_EQ(AppConfig::load_from(config_file()), AppConfig{});
}

TEST_F(ConfigCommandsTest, AFailedResetRepliesTheWriteErrorAndLeavesThePlace) {
  // A folder where config.json belongs cannot be replaced by a file.
  fs::create_directories(config_file() / "kept");
  const std::string answer = answer_of("reset_app_config");
  EXPECT_TRUE(answer.starts_with(R"(refused "Failed to replace config atomically: )")) << answer;
  EXPECT_TRUE(fs::is_directory(config_file() / "kept"));
}

}  // namespace kivo::app::config_commands_test
