// voices.json: what reads, what makes the file unreadable (and keeps a copy), the written form, the
// pitch-defaults step, the model class and saves that must not lose the old file.
#include "app/library/voice_library/voice_library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/library/voice_library/custom_voices.h"
#include "app/shell/application/start_steps.h"
#include "config_test_support.h"
#include "kivo-base/clock.h"
#include "platform/picked_files.h"

namespace kivo::app::voice_library_test {
namespace {

namespace fs = std::filesystem;
using testing::paths_under;

// A file that is missing or can't be opened reads as an empty string, so comparisons with
// non-empty content fail instead of throwing.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_all(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Matches by name prefix alone, so a folder with such a name counts too. The iterator throws when
// the folder doesn't exist, and its order is unspecified, which is why callers assert a single
// copy before using copies[0].
std::vector<fs::path> unreadable_copies(const fs::path& folder) {
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("voices.unreadable-")) copies.push_back(entry.path());
  }
  return copies;
}

std::string entry_json(std::string_view id, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","name":"N","modelPath":")" + std::string(id) +
         R"(/model.onnx","createdAt":"2026-12-15T12:34:56.789+00:00")" + std::string(extra) + "}";
}

// The paths depend on the temporary folder, so they are optional and filled in only after the base
// class's SetUp has run.
class VoiceLibraryTest : public testing::TempFolderTest {
 protected:
  void SetUp() override {
    TempFolderTest::SetUp();
    paths_.emplace(paths_under(folder_));
    path_ = voice_library_path(*paths_);
  }
  std::optional<platform::Paths> paths_;
  fs::path path_;
};

TEST_F(VoiceLibraryTest, LocationsAreBesideTheSettings) {
  EXPECT_EQ(path_, folder_ / "data" / "daze.marlquist.app" / "voices.json");
  EXPECT_EQ(voices_dir(*paths_), folder_ / "data" / "daze.marlquist.app" / "voices");
}

TEST_F(VoiceLibraryTest, MissingFileIsTheEmptyLibraryAndTheStartUpStepWritesIt) {
  // Loading has no side effect on a missing file. The pitch step does write one, because an empty
  // library is at pitch revision 0 and the step raises it to 1.
  EXPECT_EQ(load_voice_library(path_), VoiceLibrary{});
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(apply_community_pitch_defaults(*paths_));
  EXPECT_EQ(read_all(path_), "{\n  \"voices\": [],\n  \"activeVoiceId\": null,\n  \"pitchDefaultsVersion\": 1\n}\n");
}

TEST_F(VoiceLibraryTest, ReadableFilesAndWhatTheyHold) {
  // The first entry leaves out source and pitchShift, which read as kUnknown and 0, and its null
  // indexPath reads as absent. The active id names no listed voice and is kept as it is. Blanks
  // and line ends after the closing brace are accepted, unlike a second value.
  write_all(path_, "{\"voices\":[" + entry_json("a", R"(,"indexPath":null,"future":{"x":1})") + "," +
                       entry_json("b", R"(,"pitchShift":-12,"source":"community","sampleRate":40000)") +
                       R"(],"activeVoiceId":"gone","extra":[1,2]}   )" + "\n\t\r\n");
  const VoiceLibrary library = load_voice_library(path_);
  ASSERT_EQ(library.voices.size(), 2u);
  EXPECT_EQ(library.voices[0].source, VoiceSource::kUnknown);
  EXPECT_EQ(library.voices[0].pitch_shift, 0);
  EXPECT_EQ(library.voices[0].index_path, std::nullopt);
  EXPECT_EQ(library.voices[1].pitch_shift, -12);
  EXPECT_EQ(library.voices[1].source, VoiceSource::kCommunity);
  EXPECT_EQ(library.voices[1].sample_rate, 40000u);
  EXPECT_EQ(library.active_voice_id, "gone");
  EXPECT_EQ(library.pitch_defaults_version, 0u);
  EXPECT_TRUE(unreadable_copies(path_.parent_path()).empty());

  // Unknown keys are gone after a save; everything else reads back the same.
  ASSERT_TRUE(save_voice_library(library, path_));
  // Saving goes through the typed library, so what the reader doesn't know can't survive; the last
  // comparison shows that the dangling active id does.
  const std::string saved = read_all(path_);
  EXPECT_EQ(saved.find("future"), std::string::npos);
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(load_voice_library(path_), library);
}

TEST_F(VoiceLibraryTest, EntryIsWrittenWithEveryKeyInOrder) {
  // index_path is left unset on purpose: the key must still be written, as null. The name has a
  // non-ASCII letter, which is expected in the output as plain UTF-8 and not as an escape.
  VoiceEntry entry{.id = "egirl-v1", .name = "Ëgirl", .model_path = "egirl-v1/model.onnx",
                   .image_path = "egirl-v1/avatar.webp", .sample_rate = 40000,
                   .created_at = "2026-12-15T12:34:56+00:00", .pitch_shift = 9, .source = VoiceSource::kCommunity,
                   .is_half = false, .emb_channels = 768, .requires_f0 = true, .rvc_version = "v2",
                   .input_style = "web", .input_count = 4, .output_count = 1};
  EXPECT_EQ(entry.serialize(),
            R"({"id":"egirl-v1","name":"Ëgirl","modelPath":"egirl-v1/model.onnx","indexPath":null,)"
            R"("imagePath":"egirl-v1/avatar.webp","sampleRate":40000,"createdAt":"2026-12-15T12:34:56+00:00",)"
            R"("pitchShift":9,"source":"community","isHalf":false,"embChannels":768,"requiresF0":true,)"
            R"("rvcVersion":"v2","inputStyle":"web","inputCount":4,"outputCount":1})");
  // The entry alone is serialized on one line, while the whole file is indented by two spaces and
  // ends with a line break.
  const std::string text = voice_library_text(VoiceLibrary{{entry}, "egirl-v1", 1});
  EXPECT_TRUE(text.starts_with("{\n  \"voices\": [\n    {\n      \"id\": \"egirl-v1\",\n")) << text;
  EXPECT_TRUE(text.ends_with("  ],\n  \"activeVoiceId\": \"egirl-v1\",\n  \"pitchDefaultsVersion\": 1\n}\n")) << text;
}

TEST_F(VoiceLibraryTest, UnreadableFilesLoadEmptyAndAreCopiedAside) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Each case spoils one thing in content that would otherwise read. An absent source is accepted
  // elsewhere, but a null one is not. 2.0 is refused although it is a whole number, and 2147483648
  // is one more than the largest 32-bit signed value. The byte \xff can't occur in UTF-8.
  const Case cases[] = {
      {"no createdAt", R"({"voices":[{"id":"a","name":"N","modelPath":"a/model.onnx"}]})"},
      {"source other", "{\"voices\":[" + entry_json("a", R"(,"source":"other")") + "]}"},
      {"source in another case", "{\"voices\":[" + entry_json("a", R"(,"source":"Bundled")") + "]}"},
      {"source as an object", "{\"voices\":[" + entry_json("a", R"(,"source":{"bundled":null})") + "]}"},
      {"source null", "{\"voices\":[" + entry_json("a", R"(,"source":null)") + "]}"},
      {"two voices keys", R"({"voices":[],"voices":[]})"},
      {"duplicate key in an entry", "{\"voices\":[" + entry_json("a", R"(,"name":"M")") + "]}"},
      {"pitch 2.0", "{\"voices\":[" + entry_json("a", R"(,"pitchShift":2.0)") + "]}"},
      {"pitch beyond i32", "{\"voices\":[" + entry_json("a", R"(,"pitchShift":2147483648)") + "]}"},
      {"negative sample rate", "{\"voices\":[" + entry_json("a", R"(,"sampleRate":-1)") + "]}"},
      {"byte-order mark", "\xEF\xBB\xBF{\"voices\":[]}"},
      {"a second value", R"({"voices":[]} {})"},
      {"not an object", "[]"},
      {"not UTF-8", "{\"voices\":[" + entry_json("\xff") + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the copies of the previous case, so that exactly one copy can be expected for this
    // one.
    fs::remove_all(path_.parent_path());
    write_all(path_, c.content);
    EXPECT_EQ(load_voice_library(path_), VoiceLibrary{});
    const auto copies = unreadable_copies(path_.parent_path());
    ASSERT_EQ(copies.size(), 1u);
    // The copy holds the damaged bytes unchanged, and loading leaves the original in place as
    // well.
    EXPECT_EQ(read_all(copies[0]), c.content);
    EXPECT_EQ(read_all(path_), c.content);
  }
}

TEST_F(VoiceLibraryTest, ReadCapIs32MiBInclusive) {
  // The revision 1 in the text tells a real read from a refusal, since the empty library returned
  // for a refused file has revision 0.
  const std::string head = R"({"voices":[],"pitchDefaultsVersion":1})";
  std::string at_cap = head;
  // Padding with spaces brings the file to exactly the limit while it stays valid JSON, as blanks
  // after the value are allowed.
  at_cap.resize(VOICE_LIBRARY_READ_LIMIT, ' ');
  write_all(path_, at_cap);
  EXPECT_EQ(load_voice_library(path_).pitch_defaults_version, 1u);

  // One byte more, as a sparse file: refused without reading, copied aside, empty library.
  write_all(path_, head);
  ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(VOICE_LIBRARY_READ_LIMIT + 1)), 0);
  EXPECT_EQ(load_voice_library(path_), VoiceLibrary{});
  // The file at the limit was read without a copy being made, so the single copy belongs to the
  // longer one.
  EXPECT_EQ(unreadable_copies(path_.parent_path()).size(), 1u);
}

TEST_F(VoiceLibraryTest, SaveNeverReplacesAnUnreadableFileThatCouldNotBeKept) {
  // The entry has an id but no name, modelPath or createdAt, so the whole file counts as
  // unreadable.
  const std::string broken = R"({"voices":[{"id":"a"}]})";
  write_all(path_, broken);
  EXPECT_EQ(load_voice_library(path_), VoiceLibrary{});
  const auto copies = unreadable_copies(path_.parent_path());
  ASSERT_EQ(copies.size(), 1u);
  // The copy is lost and something that is no file stands at its name: no copy can be made again.
  fs::remove(copies[0]);
  // A folder with content can't be overwritten by a file or replaced by a rename, so the copy
  // fails at this name.
  fs::create_directories(copies[0] / "x");
  // Saving over an unreadable file depends on a kept copy of it. When that can't be made, the save
  // reports the error and leaves the old bytes alone, even though the new library is valid.
  auto saved = save_voice_library(VoiceLibrary{}, path_);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("Failed to keep a copy of the unreadable settings file: "))
      << saved.error().text();
  EXPECT_EQ(read_all(path_), broken);
}

TEST_F(VoiceLibraryTest, FailedReplaceLeavesTheOldContentAndNoTemporary) {
  // A folder with content at the file's name cannot be replaced by a rename.
  fs::create_directories(path_ / "keep");
  auto saved = save_voice_library(VoiceLibrary{}, path_);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text().starts_with("Failed to replace config atomically: ")) << saved.error().text();
  EXPECT_TRUE(fs::is_directory(path_ / "keep"));
  // The new content is written under a temporary name before the rename, so a failed rename has to
  // remove that file again.
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(VoiceLibraryTest, PitchDefaultsStep) {
  // No revision is given, so it reads as 0 and the step runs. Of the four entries, egirl-v1 has no
  // pitch and gets 9, vexa-v1 keeps its own 3, and other-v1 has no default and stays at 0.
  write_all(path_, "{\"voices\":[" + entry_json("egirl-v1") + "," + entry_json("vexa-v1", R"(,"pitchShift":3)") +
                       "," + entry_json("other-v1") + "," + entry_json("EGIRL-V1") + "]}");
  ASSERT_TRUE(apply_community_pitch_defaults(*paths_));
  const VoiceLibrary library = load_voice_library(path_);
  ASSERT_EQ(library.voices.size(), 4u);
  EXPECT_EQ(library.voices[0].pitch_shift, 9);
  EXPECT_EQ(library.voices[1].pitch_shift, 3);
  EXPECT_EQ(library.voices[2].pitch_shift, 0);
  EXPECT_EQ(library.voices[3].pitch_shift, 0);  // ids compare byte for byte
  EXPECT_EQ(library.pitch_defaults_version, 1u);

  // At revision 1 nothing is written again.
  const auto written = fs::last_write_time(path_);
  // Moving the file's time back by an hour makes a rewrite visible even where the file system's
  // timestamps are too coarse to tell two quick writes apart.
  fs::last_write_time(path_, written - std::chrono::hours(1));
  ASSERT_TRUE(apply_community_pitch_defaults(*paths_));
  EXPECT_EQ(fs::last_write_time(path_), written - std::chrono::hours(1));
}

// Voices imported before voices.json was damaged, then two starts of the program (its start step
// and its pitch restore, which writes the library back): every voice is still listed, and the files
// the library offers it by are the ones imported. An import killed before its model was published
// is still removed.
TEST_F(VoiceLibraryTest, ADamagedLibraryLosesNoImportedVoiceOverTwoStarts) {
  const fs::path chosen = folder_ / "chosen";
  // The order matters: the checks at the end use sources[0] for the model, sources[1] for the
  // index and sources[2] for the picture.
  const std::array<std::pair<std::string, std::string>, 3> sources{{
      {"model.onnx", std::string(4096, '\x5a')},
      {"voice.index", "IVFx" + std::string(64, '\x01')},
      {"face.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\x02')},
  }};
  for (const auto& [name, bytes] : sources) {
    write_all(chosen / name, bytes);
    platform::remember_picked_file(chosen / name, platform::PickedFor::kReading);
  }
  // Accepts whatever path it is given, so the 4096 repeated bytes can pass as a model.
  const CustomVoiceProbe probe = [](const std::string&) -> std::expected<core::WorkerModelInfo, std::string> {
    return core::WorkerModelInfo{40000, false, 768, true, "v2", "web", 4, 1};
  };
  const auto start = [](const platform::Paths& paths) {
    prepare_own_folders_and_stores(paths);
    (void)apply_community_pitch_defaults(paths);
  };

  struct Case {
    const char* name;
    // Runs after the imports and changes voices.json alone; the voice folders stay whole, which is
    // what the recovery works from.
    std::function<void(const fs::path& file)> damage;
    std::size_t from_copy;  // of the three voices, recovered with their entries as they were
  };
  // In the written layout 35 bytes come before the characters of the first id, so 40 bytes end
  // inside that id and no entry is left. Opening a FIFO for reading can block and /dev/zero has no
  // end, so the start must not simply read what stands at the name. The empty list is perfectly
  // readable, so recovery can't depend on a parse error.
  const Case cases[] = {
      {"truncated to 40 bytes", [](const fs::path& file) { fs::resize_file(file, 40); }, 0},
      {"a FIFO", [](const fs::path& file) { fs::remove(file); ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, 0},
      {"a link to /dev/zero", [](const fs::path& file) { fs::remove(file); fs::create_symlink("/dev/zero", file); }, 0},
      {"removed", [](const fs::path& file) { fs::remove(file); }, 0},
      {"a valid library with an empty list",
       [](const fs::path& file) { write_all(file, "{\"voices\":[],\"activeVoiceId\":null,\"pitchDefaultsVersion\":1}\n"); }, 0},
      {"a third entry that does not read",
       [](const fs::path& file) {
         std::string text = read_all(file);
         // "voices": [ is 11 characters long, so the odd entry lands right after the bracket, in
         // front of the three good ones. It makes the file unreadable as a whole, yet the others
         // must come back from the kept copy.
         text.insert(text.find("\"voices\": [") + 11, entry_json("odd", R"(,"source":"other")") + ",");
         write_all(file, text);
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own profile folder, so neither voices nor kept copies carry over.
    const platform::Paths paths = paths_under(folder_ / c.name);
    const fs::path file = voice_library_path(paths);
    const base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
    auto plain = import_custom_voice(paths, clock, probe, "Plain", (chosen / "model.onnx").string(), std::nullopt,
                                     std::nullopt);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    auto full = import_custom_voice(paths, clock, probe, "Full Voice", (chosen / "model.onnx").string(),
                                    (chosen / "voice.index").string(), (chosen / "face.png").string());
    ASSERT_TRUE(full.has_value()) << full.error();
    // Same name and same second as the first import: the id plain_1700000000 is taken, so this one
    // gets the suffix _2.
    auto again = import_custom_voice(paths, clock, probe, "Plain", (chosen / "model.onnx").string(), std::nullopt,
                                     std::nullopt);
    ASSERT_TRUE(again.has_value()) << again.error();
    ASSERT_EQ(again->id, "plain_1700000000_2");
    // An import killed while copying its model: a folder with the model's temporary only.
    const fs::path unfinished = voices_dir(paths) / "killed_1700000001";
    write_all(unfinished / ".model.onnx.0f8fad5b-d9cb-469f-a165-70867728950e.tmp", "part");

    c.damage(file);
    start(paths);
    // Three and not more: neither the unfinished import nor the odd entry counts as a recovered
    // voice.
    EXPECT_EQ(last_voice_library_recovery().total(), 3u);
    EXPECT_EQ(last_voice_library_recovery().from_kept_copy, c.from_copy);
    start(paths);
    EXPECT_EQ(last_voice_library_recovery().total(), 0u) << "the first start saved what it recovered";

    // load_voice_library would answer an unreadable file with an empty library; this call lets the
    // test tell that apart.
    const auto library = read_intact_voice_library(file);
    ASSERT_TRUE(library.has_value()) << read_all(file);
    ASSERT_EQ(library->voices.size(), 3u);
    for (const VoiceEntry& imported : {*plain, *full, *again}) {
      SCOPED_TRACE(imported.id);
      // Voices are looked up by id because a recovery needn't keep the order in which they were
      // imported.
      const auto listed = std::find_if(library->voices.begin(), library->voices.end(),
                                       [&](const VoiceEntry& entry) { return entry.id == imported.id; });
      ASSERT_NE(listed, library->voices.end());
      EXPECT_EQ(listed->source, VoiceSource::kCustom);
      // Paths in an entry are relative to the voices folder, and the bytes are compared so that an
      // entry pointing at another file would show.
      EXPECT_EQ(read_all(voices_dir(paths) / listed->model_path), sources[0].second);
      EXPECT_EQ(listed->index_path.has_value(), imported.index_path.has_value());
      EXPECT_EQ(listed->image_path, imported.image_path);
      if (listed->index_path) {
        EXPECT_EQ(read_all(voices_dir(paths) / *listed->index_path), sources[1].second);
      }
      if (listed->image_path) {
        EXPECT_EQ(read_all(voices_dir(paths) / *listed->image_path), sources[2].second);
      }
      if (c.from_copy > 0) {
        EXPECT_EQ(*listed, imported) << "the kept copy's entry, as it was";
      } else {
        // Without a kept copy the typed name is gone, and what returns is in lower case: "Full
        // Voice" becomes "full voice", and plain_1700000000_2 gives "plain" without the number or
        // suffix. The creation time is second 1700000000, the one in the ids, written as UTC.
        EXPECT_EQ(listed->name, imported.id == full->id ? "full voice" : "plain");
        EXPECT_EQ(listed->created_at, "2023-11-14T22:13:20+00:00");
      }
    }
    // The folder held nothing but a temporary file, so it is removed, where a folder with a
    // published model is recovered.
    EXPECT_FALSE(fs::exists(unfinished));
  }
}

TEST(VoiceModelClassTest, LabelsAndUnclassified) {
  const VoiceEntry full{.sample_rate = 40000, .is_half = true, .emb_channels = 768, .requires_f0 = true,
                        .rvc_version = "v2", .input_style = "web"};
  struct Case {
    const char* name;
    VoiceEntry entry;
    const char* want;
  };
  // Copies the complete entry and applies one change to it, so a case differs from "full" just by
  // what its lambda sets.
  auto with = [&](auto change) {
    VoiceEntry entry = full;
    change(entry);
    return entry;
  };
  // The label joins the fields in order: v2, half precision as f16, 40000 as 40k, 768, f0, web.
  // One missing or unlisted value, such as 44100 Hz or a capital V2, makes the whole entry
  // "unclassified" and not a partial label.
  const Case cases[] = {
      {"full", full, "rvc-v2-f16-40k-768-f0-web"},
      {"v1 f32 48k 256 no-f0 okada", with([](VoiceEntry& e) {
         e.rvc_version = "v1"; e.is_half = false; e.sample_rate = 48000; e.emb_channels = 256;
         e.requires_f0 = false; e.input_style = "okada";
       }), "rvc-v1-f32-48k-256-no-f0-okada"},
      {"44100 Hz", with([](VoiceEntry& e) { e.sample_rate = 44100; }), "unclassified"},
      {"V2", with([](VoiceEntry& e) { e.rvc_version = "V2"; }), "unclassified"},
      {"no style", with([](VoiceEntry& e) { e.input_style.reset(); }), "unclassified"},
      {"512 channels", with([](VoiceEntry& e) { e.emb_channels = 512; }), "unclassified"},
      {"no precision", with([](VoiceEntry& e) { e.is_half.reset(); }), "unclassified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.model_class(), c.want);
  }
}

// The file name can't be worked out from the id, as sleeper-v1 shows, so the table has to be
// consulted; an id in another letter case finds nothing.
TEST(BuiltInVoiceAvatarTest, ExactIdsOnly) {
  EXPECT_EQ(built_in_voice_avatars().size(), 12u);
  EXPECT_EQ(built_in_voice_avatar("egirl-v1"), "/ios-app/voices/egirl.webp");
  EXPECT_EQ(built_in_voice_avatar("sleeper-v1"), "/ios-app/voices/harbor-statesman.webp");
  EXPECT_EQ(built_in_voice_avatar("Egirl-v1"), std::nullopt);
}

}  // namespace
}  // namespace kivo::app::voice_library_test
