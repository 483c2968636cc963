// The studio's and the songs' commands through the dispatcher, as the bridge calls them: argument
// names, the task bindings and the refusals that come before any file is touched.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/tests/command_test_support.h"
#include "kivo-base/json.h"

namespace kivo::app::studio_commands_test {

namespace fs = std::filesystem;
using testing::Answer;

class StudioCommandsTest : public testing::TaskCommandTest {
 protected:
  std::string quoted(const fs::path& path) const { return base::json::Value(path.string()).dump(); }
  fs::path studio() const { return folder_ / "data" / "daze.marlquist.app" / "studio"; }
};

TEST_F(StudioCommandsTest, RefusalsComeBackAsTheCommandsTexts) {
  fs::create_directories(folder_ / "a-folder.wav");
  struct Case {
    const char* command;
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {"studio_import_audio", fmt::format(R"({{"path":{}}})", quoted(folder_ / "missing.wav")),
       R"("The selected audio file does not exist.")"},
      {"studio_import_audio", fmt::format(R"({{"path":{}}})", quoted(folder_ / "a-folder.wav")),
       R"("The selected audio file does not exist.")"},
      {"studio_get_waveform", fmt::format(R"({{"path":{},"bins":64}})", quoted(folder_ / "missing.wav")),
       R"j("Studio input does not exist: No such file or directory (0x00000002)")j"},
      {"studio_get_waveform", R"({"path":"x"})",
       R"("invalid args `bins` for command `studio_get_waveform`: command studio_get_waveform missing required key bins")"},
      {"studio_save_file", fmt::format(R"({{"sourcePath":{},"destinationPath":"/tmp/x"}})", quoted(folder_ / "a-folder.wav")),
       R"("Studio output is outside the managed Studio workspace.")"},
      {"studio_get_file_info", fmt::format(R"({{"path":{}}})", quoted(folder_ / "a-folder.wav")),
       R"("Studio input is outside the managed Studio workspace.")"},
      {"get_song_document", R"({"id":"no-such-song"})", R"("Song not found: no-such-song")"},
      {"delete_song", R"({"id":"user-a/b"})", R"("Bundled songs cannot be deleted.")"},
      {"import_midi_song", fmt::format(R"({{"path":{}}})", quoted(folder_ / "none.mid")),
       R"j("could not read the MIDI file: No such file or directory (0x00000002)")j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + (" " + c.payload));
    const auto answer = call(c.command, c.payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, c.want);
  }
}

TEST_F(StudioCommandsTest, TheWaveformTheEditorsChoicesAndDiscardingAFolder) {
  const fs::path inputs = studio() / "inputs";
  fs::create_directories(inputs);
  const auto drawn = call("studio_get_waveform", fmt::format(R"({{"path":{},"bins":0}})", quoted(inputs)));
  ASSERT_TRUE(drawn.has_value());
  EXPECT_FALSE(drawn->ok) << "a folder is no WAV file";
  EXPECT_TRUE(drawn->json.starts_with(R"("Failed to open WAV file: )")) << drawn->json;

  const auto options = call("song_editor_options");
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->ok);
  EXPECT_TRUE(options->json.starts_with(R"({"arps":[["none","None"])")) << options->json;
  const auto discarded = call("studio_discard_media", fmt::format(R"({{"path":{}}})", quoted(inputs)));
  ASSERT_TRUE(discarded.has_value());
  EXPECT_TRUE(discarded->ok);
  EXPECT_EQ(discarded->json, "null");
}

}  // namespace kivo::app::studio_commands_test
