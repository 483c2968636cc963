#include "app/base/config/config_updates.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config_test_support.h"

#include "app/base/config/app_config.h"
#include "kivo-base/files.h"
#include "kivo-base/uuid.h"

namespace kivo::app::config_updates_test {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

class ConfigUpdates : public testing::TempFolderTest {
 protected:
  fs::path path() const { return folder_ / "config.json"; }

};

Value parsed(std::string_view text) { return base::json::parse(text).value(); }

TEST_F(ConfigUpdates, EachValueIsNormalisedForItsMember) {
  struct Case {
    std::string key;
    Value value;
    std::function<void(AppConfig&)> want;  // changes to the defaults
  };
  const std::vector<Case> cases = {
      {"audio.block_size", 8192, [](AppConfig& c) { c.audio.block_size = 8192; }},
      {"audio.block_size", 8192.0, [](AppConfig&) {}},
      {"audio.block_size", "8192", [](AppConfig&) {}},
      {"audio.block_size", nullptr, [](AppConfig&) {}},
      {"audio.output_volume_percent", 1000, [](AppConfig& c) { c.audio.output_volume_percent = 400; }},
      {"audio.output_volume_percent", -5, [](AppConfig&) {}},
      {"audio.monitor_volume_percent", 250, [](AppConfig& c) { c.audio.monitor_volume_percent = 200; }},
      {"audio.device_preferences_version", 255, [](AppConfig& c) { c.audio.device_preferences_version = 255; }},
      {"audio.device_preferences_version", 256, [](AppConfig&) {}},
      {"audio.preferred_input_device", "\xC2\xA0 Mic 1 \t", [](AppConfig& c) { c.audio.preferred_input_device = "Mic 1"; }},
      {"audio.preferred_input_device", "   ", [](AppConfig&) {}},
      {"audio.input_device", "", [](AppConfig& c) { c.audio.input_device = ""; }},
      {"audio.noise_suppression_backend", "maxine", [](AppConfig& c) { c.audio.noise_suppression_backend = "nvidia_maxine"; }},
      {"audio.noise_suppression_backend", "none", [](AppConfig& c) { c.audio.noise_suppression_backend = "off"; }},
      {"audio.noise_suppression_backend", "Auto", [](AppConfig&) {}},
      {"audio.noise_suppression_backend", 3, [](AppConfig& c) { c.audio.noise_suppression_backend = "auto"; }},
      {"audio.rvc_tail_cleanup_mode", "SOFT_FADE", [](AppConfig& c) { c.audio.rvc_tail_cleanup_mode = "legacy"; }},
      {"audio.rvc_silence_gate_mode", "okada_energy", [](AppConfig& c) { c.audio.rvc_silence_gate_mode = "energy"; }},
      {"audio.rvc_processing_profile", "current", [](AppConfig& c) { c.audio.rvc_processing_profile = "gate_based"; }},
      {"audio.rvc_processing_profile", "okada", [](AppConfig&) {}},
      {"audio.echo_cancellation_enabled", true, [](AppConfig&) {}},
      {"audio.output_device", "Speakers", [](AppConfig&) {}},
      {"audio.output_device", "CABLE Input (VB-Audio Virtual Cable)",
       [](AppConfig& c) { c.audio.output_device = "CABLE Input (VB-Audio Virtual Cable)"; }},
      {"voice.gpu_device_id", 1, [](AppConfig& c) { c.voice.gpu_device_id = 1; }},
      {"voice.gpu_device_id", 1.0, [](AppConfig&) {}},
      {"voice.gpu_device_id", -1, [](AppConfig& c) { c.voice.gpu_device_id = -1; }},
      {"voice.index_rate", 0.5, [](AppConfig& c) { c.voice.index_rate = 0.5f; }},
      {"voice.index_rate", "0.5", [](AppConfig&) {}},
      {"voice.index_rate", 1e39, [](AppConfig&) {}},
      {"audio.silence_threshold", true, [](AppConfig&) {}},
      {"audio.silence_threshold", parsed("1e39"), [](AppConfig&) {}},
      {"audio.pitch_shift", 2.5, [](AppConfig&) {}},
      {"audio.pitch_shift", parsed("4294967298"), [](AppConfig& c) { c.audio.pitch_shift = 2; }},
      {"ui.soft_prompt_last_shown", -5, [](AppConfig& c) { c.ui.soft_prompt_last_shown = -5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value.dump());
    fs::remove(path());
    const ConfigSettingUpdate update{c.key, c.value};
    ASSERT_TRUE(apply_config_updates(path(), {&update, 1}).has_value());
    AppConfig want;
    c.want(want);
    EXPECT_EQ(AppConfig::load_from(path()), want);
  }
}

TEST_F(ConfigUpdates, BatchesAreAllOrNothing) {
  std::vector<ConfigSettingUpdate> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back({"audio.block_size" + std::string(i, ' '), 1});
  const struct {
    const char* name;
    std::vector<ConfigSettingUpdate> batch;
    std::string message;
  } cases[] = {
      {"empty", {}, "Config update batch must contain 1-16 fields"},
      {"17 updates", seventeen, "Config update batch must contain 1-16 fields"},
      {"duplicate before unknown",
       {{"ui.theme", "x"}, {"voice.pitch_shift", 1}, {"voice.pitch_shift", 2}}, "Duplicate config key: voice.pitch_shift"},
      {"unknown after accepted keys",
       {{"audio.block_size", 1}, {"voice.pitch_shift", 1}, {"ui.theme", "dark"}}, "Unknown config key: ui.theme"},
      {"case matters", {{"Audio.block_size", 1}}, "Unknown config key: Audio.block_size"},
      {"blanks matter", {{" audio.block_size", 1}}, "Unknown config key:  audio.block_size"},
  };
  ASSERT_TRUE(AppConfig{}.save_to(path()).has_value());
  const std::string before = base::read_file_capped(path(), CONFIG_READ_LIMIT).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = apply_config_updates(path(), c.batch);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().text(), c.message);
    EXPECT_EQ(base::read_file_capped(path(), CONFIG_READ_LIMIT).value(), before);
  }
}

TEST_F(ConfigUpdates, OneUpdateWithoutAFileWritesACompleteDocument) {
  const ConfigSettingUpdate update{"ui.lab_panel_open", true};
  ASSERT_TRUE(apply_config_updates(path(), {&update, 1}).has_value());
  AppConfig want;
  want.ui.lab_panel_open = true;
  base::json::TextWriter out(base::json::Layout::kPretty);
  want.serialize(out);
  EXPECT_EQ(base::read_file_capped(path(), CONFIG_READ_LIMIT).value(), out.take() + "\n");
}

// The next start reads config.json under CONFIG_READ_LIMIT: an update whose text would make the
// file larger is refused before anything changes, and one that fills the file exactly is kept.
TEST_F(ConfigUpdates, UpdateThatWouldOutgrowTheReadLimitIsRefusedAndTheFileStays) {
  const ConfigSettingUpdate first{"audio.input_device", "USB Mic"};
  ASSERT_TRUE(apply_config_updates(path(), {&first, 1}).has_value());
  const std::string before = base::read_file_capped(path(), CONFIG_READ_LIMIT).value();
  // The file's bytes besides the device's name: the text is plain ASCII, written as it is.
  const std::size_t framing_bytes = before.size() - std::string_view("USB Mic").size();
  const struct {
    const char* name;
    std::size_t text_bytes;
    bool kept;
  } cases[] = {
      {"one byte over the limit", CONFIG_READ_LIMIT - framing_bytes + 1, false},
      {"far over the limit", 2 * CONFIG_READ_LIMIT, false},
      {"exactly the limit", CONFIG_READ_LIMIT - framing_bytes, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text(c.text_bytes, 'm');
    const std::vector<ConfigSettingUpdate> batch = {{"voice.pitch_shift", 5}, {"audio.input_device", text}};
    auto applied = apply_config_updates(path(), batch);
    const AppConfig next_start = AppConfig::load_from(path());
    if (c.kept) {
      ASSERT_TRUE(applied.has_value()) << applied.error().text();
      EXPECT_EQ(fs::file_size(path()), CONFIG_READ_LIMIT);
      EXPECT_EQ(next_start.audio.input_device, text);
      EXPECT_EQ(next_start.voice.pitch_shift, 5);
    } else {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().text(),
                fmt::format("Config would be too large to read back ({} bytes; maximum 1048576)",
                            framing_bytes + c.text_bytes));
      EXPECT_EQ(base::read_file_capped(path(), CONFIG_READ_LIMIT).value(), before);
      EXPECT_EQ(next_start.audio.input_device, "USB Mic");
      EXPECT_EQ(next_start.voice.pitch_shift, 0);
    }
  }
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path().filename(), "config.json");
  }
}

TEST(ConfigSettingUpdate, ObjectOrPair) {
  EXPECT_EQ(ConfigSettingUpdate::deserialize(parsed(R"({"key":"a","value":null,"x":1})")).value(),
            (ConfigSettingUpdate{"a", nullptr}));
  EXPECT_EQ(ConfigSettingUpdate::deserialize(parsed(R"(["a",[1]])")).value(), (ConfigSettingUpdate{"a", {1}}));
  EXPECT_EQ(ConfigSettingUpdate::deserialize(parsed(R"({"key":"a"})")).error(), "missing field `value`");
  EXPECT_EQ(ConfigSettingUpdate::deserialize(parsed(R"({"key":1,"value":1})")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(ConfigSettingUpdate::deserialize(parsed("5")).error(),
            "invalid type: integer `5`, expected struct ConfigSettingUpdate");
}

}  // namespace
}  // namespace kivo::app::config_updates_test

namespace kivo::app::config_updates_test {
namespace {

// A child saves a rising counter through apply_config_updates until it is killed with SIGKILL at a
// seeded point of its progress; whatever moment the kill hits, config.json must parse and hold a
// value the child wrote.
TEST_F(ConfigUpdates, KilledWriterNeverLeavesAnUnreadableFile) {
  std::mt19937 random(20261217);
  std::uint32_t written_before = 0;
  for (int round = 0; round < 5; ++round) {
    const std::uint32_t kill_after = written_before + 1 + random() % 20;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::uint32_t count = written_before + 1;; ++count) {
        const ConfigSettingUpdate update{"ui.soft_prompt_count", count};
        if (!apply_config_updates(path(), {&update, 1})) ::_exit(1);
      }
    }
    // Wait for the child's progress, not for time.
    std::uint32_t seen = 0;
    while (seen < kill_after) {
      auto bytes = base::read_file_capped(path(), CONFIG_READ_LIMIT);
      if (bytes) {
        auto config = AppConfig::parse(*bytes);
        ASSERT_TRUE(config.has_value()) << config.error();
        seen = config->ui.soft_prompt_count;
      }
      std::this_thread::yield();
    }
    // A few more saves may land before the signal does: the kill falls somewhere inside one.
    for (std::uint32_t spin = random() % 5000; spin > 0; --spin) std::this_thread::yield();
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string bytes = base::read_file_capped(path(), CONFIG_READ_LIMIT).value();
    auto config = AppConfig::parse(bytes);
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_GE(config->ui.soft_prompt_count, kill_after);
    written_before = config->ui.soft_prompt_count;
  }
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("config.unreadable-")) << entry.path();
  }

  // The next start finds no temporary that a killed save left.
  const AppConfig started = AppConfig::load_from(path());
  EXPECT_EQ(started.ui.soft_prompt_count, written_before);
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".config.json.")) << entry.path();
  }
}

}  // namespace
}  // namespace kivo::app::config_updates_test

namespace kivo::app::config_updates_test {
namespace {

TEST_F(ConfigUpdates, VersionTwoFileKeepsTheUsersChoicesThroughAnUpdate) {
  ASSERT_TRUE(base::write_file_atomic(path(), R"json({
  "version": 2,
  "audio": {"input_device": "USB Mic", "output_device": "CABLE Input (VB-Audio Virtual Cable)",
            "monitor_device": "Headphones", "output_volume_percent": 80, "monitor_volume_percent": 150,
            "noise_suppression_backend": "auto", "echo_cancellation_enabled": true},
  "voice": {"pitch_type": "Crepe", "gpu_device_id": 0}
}
)json",
                                        0600)
                  .has_value());
  const ConfigSettingUpdate update{"voice.pitch_shift", 3};
  ASSERT_TRUE(apply_config_updates(path(), {&update, 1}).has_value());

  const std::string text = base::read_file_capped(path(), CONFIG_READ_LIMIT).value();
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 7,\n"));
  const AppConfig config = AppConfig::parse(text).value();
  EXPECT_EQ(config.audio.input_device, "USB Mic");
  EXPECT_EQ(config.audio.output_device, "CABLE Input (VB-Audio Virtual Cable)");
  EXPECT_EQ(config.audio.monitor_device, "Headphones");
  EXPECT_EQ(config.audio.output_volume_percent, 80u);
  EXPECT_EQ(config.audio.monitor_volume_percent, 150u);
  EXPECT_EQ(config.audio.noise_suppression_backend, "rnnoise");
  EXPECT_FALSE(config.audio.echo_cancellation_enabled);
  EXPECT_EQ(config.voice.pitch_type, "rmvpe");
  EXPECT_EQ(config.voice.gpu_device_id, std::nullopt);
  EXPECT_EQ(config.voice.pitch_shift, 3);
}

}  // namespace
}  // namespace kivo::app::config_updates_test
