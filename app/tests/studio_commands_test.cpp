// The studio's and the songs' commands through the dispatcher, as the bridge calls them: argument
// names, the task bindings, the refusals that come before any file is touched, and the players'
// piecewise reader and the folders it is confined to.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/speech/studio/studio_commands.h"
#include "app/speech/studio/studio_workspace.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/base64.h"
#include "kivo-base/json.h"

namespace kivo::app::studio_commands_test {

namespace fs = std::filesystem;
using testing::Answer;

// Both helpers build on `folder_`, the folder the tests also fill with their own files, so the
// paths sent in a payload and the files on disk share one root.
class StudioCommandsTest : public testing::TaskCommandTest {
 protected:
  // Dumping the path as a JSON value adds the surrounding quotes and escapes what JSON requires,
  // so the payload templates below put a bare `{}` where the path goes.
  std::string quoted(const fs::path& path) const { return base::json::Value(path.string()).dump(); }
  fs::path studio() const { return folder_ / "data" / "daze.marlquist.app" / "studio"; }
};

TEST_F(StudioCommandsTest, RefusalsComeBackAsTheCommandsTexts) {
  // The name ends in .wav but it is a folder, so a check of the extension or of mere existence
  // would let it through.
  fs::create_directories(folder_ / "a-folder.wav");
  // Opening a pipe for reading normally blocks until something writes to it, so the import has to
  // refuse this one by its file type; a command that opened it first would hang the test.
  ASSERT_EQ(::mkfifo((folder_ / "a-pipe.wav").c_str(), 0600), 0);
  // A file the page names without the file dialog having handed it: refused before it is read.
  std::ofstream(folder_ / "unchosen.wav") << "RIFF";
  // `want` is the whole JSON answer, so the refusal's text carries its own quotes.
  struct Case {
    const char* command;
    std::string payload;
    std::string want;
  };
  // Doubled braces are literal braces to fmt::format; payloads that don't pass through it use
  // single ones. The waveform refusal needs the `j` delimiter because its text ends in `)"`, which
  // would close a plain raw string early.
  const Case cases[] = {
      {"studio_import_audio", fmt::format(R"({{"path":{}}})", quoted(folder_ / "missing.wav")),
       R"("The selected audio file does not exist.")"},
      {"studio_import_audio", fmt::format(R"({{"path":{}}})", quoted(folder_ / "a-folder.wav")),
       R"("The selected audio file does not exist.")"},
      {"studio_import_audio", fmt::format(R"({{"path":{}}})", quoted(folder_ / "a-pipe.wav")),
       R"("The selected audio file is not a regular file.")"},
      {"studio_import_audio", fmt::format(R"({{"path":{}}})", quoted(folder_ / "unchosen.wav")),
       R"("Failed to import the audio file: choose the file in the file dialog")"},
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
       R"("Failed to import the song: choose the MIDI file in the file dialog")"},
  };
  for (const Case& c : cases) {
    // The inner parentheses make a std::string first; without them two character pointers would be
    // added, which does not compile.
    SCOPED_TRACE(c.command + (" " + c.payload));
    const auto answer = call(c.command, c.payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, c.want);
  }
}

// The players' reader hands out the files of the inputs and outputs folders piece by piece, at
// most a mebibyte each, and nothing else: not a staging file, not a file outside the workspace, not
// one reached through the workspace by a parent step.
TEST_F(StudioCommandsTest, MediaIsReadInPiecesOnlyFromTheInputsAndOutputs) {
  // One full piece plus 1000 bytes: a read from 0 is cut at the cap, and a read from the cap on
  // gets just the 1000 left although it asks for a full piece.
  std::string bytes(kStudioMediaPieceBytes + 1000, '\0');
  // Multiplying by 7 runs through all 256 byte values before repeating (byte 37 is 259, stored as
  // 3), so zeros and values above 127 have to survive the base64 trip too.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  // The temporary stream closes at the end of its statement, so the bytes are on disk before a
  // command reads them.
  const auto place = [&](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  };
  const fs::path take = studio() / "inputs" / "recording_a.wav";
  const fs::path output = studio() / "outputs" / "studio_b.wav";
  const fs::path staging = studio() / "partial" / "recording_c.wav.partial";
  const fs::path outside = folder_ / "private.pem";
  // The run's first preparation has swept the partial folder; this staging file is the run's own.
  ASSERT_TRUE(prepare_studio_workspace(testing::paths_under(folder_)).has_value());
  // All four files exist with the same bytes, so a refusal below comes from where the file lies
  // and not from its absence.
  for (const fs::path* path : {&take, &output, &staging, &outside}) place(*path);
  // Lies inside an allowed folder, so it gets past the location check and meets the one for files.
  fs::create_directories(studio() / "inputs" / "a-folder");

  // `want` holds raw bytes when `ok` is true and the JSON text of the refusal when it is false.
  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t offset;
    std::uint64_t length;
    std::string want;  // the bytes handed out, or the refusal
    bool ok;
  };
  // An offset past the end is a success with no data, not a refusal. The four parent steps climb
  // from inputs through studio, daze.marlquist.app and data to `folder_`, so that path names the
  // existing private.pem.
  const Case cases[] = {
      {"the first piece of a recording", take, 0, 4096, bytes.substr(0, 4096), true},
      {"a piece asked larger than the cap", output, 0, 1u << 30, bytes.substr(0, kStudioMediaPieceBytes), true},
      {"the last piece", output, kStudioMediaPieceBytes, kStudioMediaPieceBytes, bytes.substr(kStudioMediaPieceBytes), true},
      {"past the end", take, bytes.size() + 5, 10, "", true},
      {"a staging file", staging, 0, 10, R"("Studio media is outside the managed Studio workspace.")", false},
      {"a file outside", outside, 0, 10, R"("Studio media is outside the managed Studio workspace.")", false},
      {"outside through a parent step", studio() / "inputs" / ".." / ".." / ".." / ".." / "private.pem", 0, 10,
       R"("Studio media is outside the managed Studio workspace.")", false},
      {"a folder of the inputs", studio() / "inputs" / "a-folder", 0, 10, R"("Studio media is not a file.")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call("studio_read_media", fmt::format(R"({{"path":{},"offset":{},"length":{}}})", quoted(c.path),
                                                              c.offset, c.length));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->ok, c.ok) << answer->json;
    if (!c.ok) {
      EXPECT_EQ(answer->json, c.want);
      // A refusal is a bare JSON string, with no `size` or `data` to look up.
      continue;
    }
    const auto reply = base::json::parse(answer->json);
    ASSERT_TRUE(reply.has_value()) << answer->json;
    // The size is the whole file's, whatever piece was asked for, even when the piece is empty.
    EXPECT_EQ((*reply)["size"], bytes.size());
    const auto data = base::base64_decode((*reply)["data"].get<std::string>());
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(std::string(data->begin(), data->end()), c.want);
  }
}

TEST_F(StudioCommandsTest, TheWaveformTheEditorsChoicesAndDiscardingAFolder) {
  const fs::path inputs = studio() / "inputs";
  fs::create_directories(inputs);
  // With a folder as the path, the answer is the failure to open it, even though `bins` is 0.
  const auto drawn = call("studio_get_waveform", fmt::format(R"({{"path":{},"bins":0}})", quoted(inputs)));
  ASSERT_TRUE(drawn.has_value());
  EXPECT_FALSE(drawn->ok) << "a folder is no WAV file";
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_TRUE(drawn->json.starts_with(R"("Failed to open WAV file: )")) << drawn->json;

  const auto options = call("song_editor_options");
  ASSERT_TRUE(options.has_value());
  EXPECT_TRUE(options->ok);
  EXPECT_TRUE(options->json.starts_with(R"({"arps":[["none","None"])")) << options->json;
  // Given a folder, the command is expected to answer null as a success; the checks read the
  // answer alone.
  const auto discarded = call("studio_discard_media", fmt::format(R"({{"path":{}}})", quoted(inputs)));
  ASSERT_TRUE(discarded.has_value());
  EXPECT_TRUE(discarded->ok);
  EXPECT_EQ(discarded->json, "null");
}

}  // namespace kivo::app::studio_commands_test
