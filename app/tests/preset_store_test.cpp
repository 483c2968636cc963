/*
 * Checks how preset documents reach the disk: which IDs, paths and names are accepted, what text
 * is stored, and that an existing file is never replaced. The file tests share a temporary folder
 * and compare the returned entry or error with what the folder then holds. Publishing failures are
 * provoked with a stub verifier or with a plain file standing where a folder is needed. The last
 * test forks a writer, kills it at varying moments and loads the folder through the library to see
 * that each reported revision survived.
 */
#include "app/presets/preset_library/preset_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/file_stem.h"
#include "config_test_support.h"
#include "kivo-base/files.h"
#include "preset_test_support.h"
#include "kivo-dsp/preset_hash.h"
#include "kivo-dsp/preset_parse.h"
#include "kivo-dsp/preset_validation.h"

namespace kivo::app::preset_store_test {
namespace {
namespace fs = std::filesystem;
using testing::v1_document;
using testing::write_file;

class PresetStore : public testing::TempFolderTest {
 protected:
  // Nothing here creates this folder. It appears with the first write_file into it, or with a
  // store write whose last argument is true.
  fs::path store() const { return folder_ / "dsp-presets" / "v1"; }
  // A missing folder gives an empty list through the error code instead of an exception. The names
  // are sorted because directory order is unspecified.
  std::vector<std::string> files_in(const fs::path& folder) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  static std::string read(const fs::path& path) { return base::read_file_capped(path, 1 << 20).value_or(""); }
};

TEST_F(PresetStore, AcceptsStoreIdsByLengthAndCharacters) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The limits are 3 and 128 bytes, each tested on both sides. "..." passes because dots are
  // allowed and it is three long, and it only ever names the file "....json"; ".." fails on
  // length. The accented ID has an acceptable length and fails on its characters.
  const std::vector<Case> cases = {
      {"ab", false},           {"abc", true},       {std::string(128, 'a'), true}, {std::string(129, 'a'), false},
      {"voice a", false},      {"voice/a", false},  {"voic\xC3\xA9", false},         {"...", true},
      {"Voice_A-1.x", true},   {"..", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto path = user_preset_path(store(), c.id);
    EXPECT_EQ(path.has_value(), c.valid);
    if (path) {
      EXPECT_EQ(*path, store() / (c.id + ".json"));
    } else {
      EXPECT_EQ(path.error(), "invalid DSP preset ID");
    }
  }
  // Unlike user_preset_path, this gives a plain path with no error result.
  EXPECT_EQ(user_preset_revision_path(store(), "voice-a", 12), store() / "voice-a.r12.json");
}

TEST_F(PresetStore, ChecksTheJsonExtensionInAnyCase) {
  struct Case {
    std::string path;
    bool valid;
  };
  // Only the last extension counts, so "preset.json.bak" fails. In std::filesystem a name like
  // ".json" is all stem with no extension, and "/x/" has no file name at all. None of these files
  // exists, so only the path text can decide.
  const std::vector<Case> cases = {{"/x/PRESET.JSON", true},    {"/x/a.Json", true},   {"/x/preset.json.bak", false},
                                   {"/x/.json", false},         {"/x/preset", false},  {"/x/..", false},
                                   {"/x/", false},              {"/x/a.jsonx", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto checked = check_preset_file_extension(c.path);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      EXPECT_EQ(checked.error(), "DSP preset files must use the .json extension");
    }
  }
}

TEST_F(PresetStore, WritesRevisionsBesideEachOtherAndNeverReplaces) {
  const auto first = v1_document("voice-a", 1, "Voice A");
  auto entry = write_user_preset_file(first, *user_preset_path(store(), "voice-a"), true);
  // gtest evaluates the streamed error() only when the check fails, so it is not read from a
  // result that holds a value.
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(*entry, (DspPresetFileEntry{"voice-a", 1, "Voice A", "voice-a.json"}));
  EXPECT_EQ(entry->to_json(), R"({"id":"voice-a","revision":1,"name":"Voice A","fileName":"voice-a.json"})");
  const std::string first_bytes = read(store() / "voice-a.json");
  // A document that fits the size cap is stored in the indented layout, byte for byte as serialize
  // gives it.
  EXPECT_EQ(first_bytes, first.serialize(base::json::Layout::kPretty));

  const auto second = v1_document("voice-a", 2, "Voice A renamed");
  // The path, not the document, decides where a revision goes, so the caller has to pair revision
  // 2 with the .r2 name.
  entry = write_user_preset_file(second, user_preset_revision_path(store(), "voice-a", 2), true);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(entry->fileName, "voice-a.r2.json");
  EXPECT_EQ(read(store() / "voice-a.json"), first_bytes);

  // An existing target fails before any temporary file is made.
  entry = write_user_preset_file(v1_document("voice-a", 3, "Other"), store() / "voice-a.json", true);
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error(), "a preset file named 'voice-a.json' already exists");
  // The exact listing shows that the refused write left nothing else behind.
  EXPECT_EQ(files_in(store()), (std::vector<std::string>{"voice-a.json", "voice-a.r2.json"}));
  EXPECT_EQ(read(store() / "voice-a.json"), first_bytes);
}

TEST_F(PresetStore, ExportNeedsAnExistingFolder) {
  const auto document = v1_document("voice-a", 1, "Voice A");
  // The last argument says whether missing folders may be created. With false, as for an export, a
  // missing folder is an error and stays missing.
  auto entry = write_user_preset_file(document, folder_ / "missing" / "a.json", false);
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error(), "preset destination directory does not exist");
  EXPECT_FALSE(fs::exists(folder_ / "missing"));
  // Allowing folder creation does not get round the extension check.
  entry = write_user_preset_file(document, folder_ / "export" / "a.txt", true);
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error(), "DSP preset files must use the .json extension");
  // Here the folder already exists, so false is enough.
  entry = write_user_preset_file(document, folder_ / "a.json", false);
  EXPECT_TRUE(entry.has_value());
}

TEST_F(PresetStore, RefusesADocumentThatFailsValidation) {
  auto document = v1_document("voice-a", 1, "Voice A");
  // Set after v1_document has finalised the document, since that helper expects finalising to
  // succeed.
  document.revision = 0;
  auto entry = write_user_preset_file(document, store() / "voice-a.json", true);
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error(), "preset revision must be greater than zero");
  EXPECT_FALSE(fs::exists(store() / "voice-a.json"));
}

// A valid document whose two-space text is over the cap while its compact text is within it.
dsp::DspPresetDocumentV1 large_document() {
  // Serves only as the fallback if the conversion below fails. The size check in the test would
  // then fail on this small document.
  auto document = v1_document("large-voice", 1, "Large");
  std::string notes;
  // Each note is 23 characters in this form, so 64 notes with 63 commas make 1535 per effect, and
  // 20 effects carry 1280 notes. The indented layout adds line breaks and leading spaces to all of
  // them, which is what pushes it over the cap.
  for (int index = 0; index < 64; ++index) notes += fmt::format("{}{{\"note\":60,\"beats\":1.0}}", index ? "," : "");
  const auto legacy = dsp::LegacyVoicePreset::deserialize(fmt::format(
      R"({{"name":"Large","effects":[{}]}})",
      [&] {
        std::string effects;
        for (int index = 0; index < 20; ++index) {
          effects += fmt::format(R"({}{{"type":"vocoder","enabled":true,"params":{{"carrier_freq":100,"num_bands":16,"attack_ms":5,"release_ms":50,"mix":1,"melody":[{}]}}}})", index ? "," : "", notes);
        }
        return effects;
      }()));
  // EXPECT is used because gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(legacy.has_value()) << (legacy ? "" : legacy.error().message);
  auto converted = dsp::import_legacy_voice_preset(*legacy, "large-voice", "1.0.0");
  EXPECT_TRUE(converted.has_value()) << (converted ? "" : converted.error().message);
  return converted.value_or(document);
}

TEST_F(PresetStore, StoresALargeValidDocumentInCompactForm) {
  const auto document = large_document();
  ASSERT_TRUE(dsp::validate_dsp_preset_v1(document).has_value());
  // These two sizes are the precondition of the test: if the indented text also fitted, the
  // compact form would never be needed.
  ASSERT_GT(document.serialize(base::json::Layout::kPretty).size(), dsp::MAX_PRESET_BYTES);
  ASSERT_LE(document.serialize(base::json::Layout::kCompact).size(), dsp::MAX_PRESET_BYTES);

  auto entry = write_user_preset_file(document, store() / "large-voice.json", true);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  const std::string stored = read(store() / "large-voice.json");
  EXPECT_EQ(stored, document.serialize(base::json::Layout::kCompact));
  // What was stored must also be readable again through the general parser.
  EXPECT_TRUE(dsp::parse_any_dsp_preset(stored).has_value());
}

TEST_F(PresetStore, ASecondReadThatVerifiesKeepsTheStoredFile) {
  int calls = 0;
  // The verifier refuses the first time (1 > 1 is false) and accepts the second (2 > 1), so a
  // count of 2 means one failed check was followed by one more try.
  auto published = publish_preset_file("{}", store() / "flaky.json", true, [&](std::string_view) { return ++calls > 1; });
  EXPECT_TRUE(published.has_value()) << published.error();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(fs::exists(store() / "flaky.json"));

  // With a verifier that never accepts, the published file has to be taken away again; the listing
  // shows neither wrong.json nor any other remnant.
  published = publish_preset_file("{}", store() / "wrong.json", true, [](std::string_view) { return false; });
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error(), "stored preset did not match the requested document");
  EXPECT_EQ(files_in(store()), std::vector<std::string>{"flaky.json"});
}

TEST_F(PresetStore, PublishingNeedsAParentFolder) {
  // A bare file name has an empty parent path, which is refused instead of being taken as the
  // working directory.
  auto published = publish_preset_file("{}", "flat.json", false, [](std::string_view) { return true; });
  ASSERT_FALSE(published.has_value());
  EXPECT_EQ(published.error(), "preset destination has no parent directory");
  // A plain file where a folder is needed makes creating the directory fail. Only the start of the
  // message is compared, because the rest depends on the system.
  write_file(folder_ / "blocker", "x");
  published = publish_preset_file("{}", folder_ / "blocker" / "a.json", true, [](std::string_view) { return true; });
  ASSERT_FALSE(published.has_value());
  EXPECT_TRUE(published.error().starts_with("failed to create preset directory: ")) << published.error();
}

TEST_F(PresetStore, GraphDocumentsLeaveOutEmptySongsAndAbsentStereo) {
  auto graph = dsp::parse_graph_preset_document(testing::graph_text("graph-a", "Graph A"));
  ASSERT_TRUE(graph.has_value());
  // Finalising works on the document in place, and the same object is then written.
  ASSERT_TRUE(finalize_graph_preset_document(*graph).has_value());
  auto entry = write_graph_preset_file(*graph, store() / "graph-a.json", true);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ(*entry, (DspPresetFileEntry{"graph-a", 1, "Graph A", "graph-a.json"}));
  const std::string stored = read(store() / "graph-a.json");
  EXPECT_EQ(stored.find("\"songs\""), std::string::npos);
  EXPECT_EQ(stored.find("\"stereo\""), std::string::npos);
  // A line break and two spaces before the key show both the indented layout and that "graph" is a
  // top-level member.
  EXPECT_NE(stored.find("\n  \"graph\": {"), std::string::npos) << stored;
}

TEST_F(PresetStore, LoadsTheFinalizedDocumentOfAListedPreset) {
  DspPresetDirs dirs;
  dirs.user_dir = store();
  dirs.tombstones_dir = folder_ / "dsp-presets" / "tombstones";
  // Neither this folder nor the tombstones folder is created, so loading has to cope with both
  // being absent.
  dirs.legacy_dirs = {folder_ / "presets"};
  auto document = v1_document("voice-a", 1, "Voice A");
  // The hash is removed before the file is written, so the one found after loading must have been
  // filled in by the load.
  document.content_hash.reset();
  write_file(store() / "voice-a.json", document.serialize(base::json::Layout::kPretty));
  write_file(store() / "graph-a.json", testing::graph_text("graph-a", "Graph A"));

  auto loaded = load_finalized_preset_document(dirs, "voice-a");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto* v1 = std::get_if<dsp::DspPresetDocumentV1>(&*loaded);
  ASSERT_NE(v1, nullptr);
  // If hashing fails, "?" takes its place and the comparison fails.
  EXPECT_EQ(v1->content_hash, dsp::preset_content_hash_v1(*v1).value_or("?"));

  loaded = load_finalized_preset_document(dirs, "graph-a");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The graph text says schema version 3, yet its type is DspPresetDocumentV2.
  EXPECT_TRUE(std::holds_alternative<dsp::DspPresetDocumentV2>(*loaded));

  loaded = load_finalized_preset_document(dirs, "missing");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), "DSP preset not found: missing");
}

TEST(FileStem, KeepsLettersDigitsSpacesDashesAndUnderscores) {
  struct Case {
    std::string name;
    std::string want;  // the stem, or "error:" and the message
  };
  // Reserved names match in any case after trimming, and the message keeps the given spelling.
  // Only "" counts as empty; blanks alone have no valid characters. In the last case dropping "!!"
  // leaves 63 letters, a space and "b", 65 in all; the cut to 64 ends on the space, and trimming
  // that gives 63. "bad\xFF" is a separate literal because the "b" of "byte" would otherwise be
  // read as another hex digit.
  const std::vector<Case> cases = {
      {"", "error:Preset name cannot be empty"},
      {"  Lpt1  ", "error:'Lpt1' is a reserved name and cannot be used"},
      {"CON", "error:'CON' is a reserved name and cannot be used"},
      {"com5", "com5"},
      {"!!! ... ???", "error:Preset name contains no valid characters"},
      {"   ", "error:Preset name contains no valid characters"},
      {"Dark Lord!", "Dark Lord"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {"a/b\\c:d*e?f\"g<h>i|j", "abcdefghij"},
      {"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xD9\xA3 \xE2\x85\xA3", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xD9\xA3 \xE2\x85\xA3"},
      {"my_voice-2", "my_voice-2"},
      {"bad\xFF" "byte", "badbyte"},
      {std::string(63, 'a') + "!! b", std::string(63, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stem = sanitize_file_stem(c.name);
    if (c.want.starts_with("error:")) {
      ASSERT_FALSE(stem.has_value()) << *stem;
      // "error:" is six characters long; the rest is the expected message.
      EXPECT_EQ(stem.error(), c.want.substr(6));
    } else {
      ASSERT_TRUE(stem.has_value()) << stem.error();
      EXPECT_EQ(*stem, c.want);
    }
  }
}

// ---- killed writers -----------------------------------------------------------------------------

// Stores revisions of one document until killed, reporting each stored revision on `report`.
[[noreturn]] void store_revisions_until_killed(const fs::path& store, int report) {
  // Has no normal end. A failed store or report leaves through _exit, which skips the exit
  // handlers and stream buffers inherited from the test process, and the parent notices because
  // the child was then not ended by a signal.
  for (std::uint32_t revision = 1;; ++revision) {
    const auto document = v1_document("killed-voice", revision, fmt::format("Killed {}", revision));
    // The first revision uses the plain name, and later ones carry .rN.
    const fs::path path = revision == 1 ? store / "killed-voice.json" : user_preset_revision_path(store, "killed-voice", revision);
    if (!write_user_preset_file(document, path, true)) _exit(3);
    const std::string line = fmt::format("{}\n", revision);
    // Reported only after the store returned, so a number in the pipe means a finished file. The
    // reverse does not hold: a kill between the two steps leaves a stored revision unreported.
    if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  }
}

TEST_F(PresetStore, AKilledWriterLeavesOnlyVerifiedFiles) {
  // Fixed seeds repeat the same report counts and delays, though the exact moment of the kill
  // still depends on scheduling.
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    fs::remove_all(store());
    std::mt19937 random(seed);
    // With 0 the parent does not wait at all, so the kill may come before the first file is
    // stored.
    const int reports_before_kill = std::uniform_int_distribution<int>(0, 4)(random);
    const int spins_after = std::uniform_int_distribution<int>(0, 200000)(random);

    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // Each process closes the pipe end it does not use. The parent must close its write end, or
    // its reads would never see the end of the data after the child is gone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      store_revisions_until_killed(store(), pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    std::string received;
    char buffer[64];
    // One read may bring several lines or part of one, so line breaks are counted, not reads. The
    // loop also ends if the child stops early.
    while (std::ranges::count(received, '\n') < reports_before_kill) {
      const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    // The empty asm statement keeps the compiler from removing the loop, whose only use is to move
    // the kill to a different point of the child's work.
    for (int spin = 0; spin < spins_after; ++spin) asm volatile("" ::: "memory");
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    // Collects what the child reported between the last read and its death. It ends because no
    // write end is open any more.
    for (;;) {
      const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);

    std::set<std::uint32_t> reported;
    // For "1\n2\n" the first pass takes 1 and moves start to 2, and the second takes 2. A last
    // piece without a line break is ignored as an incomplete report.
    for (std::size_t start = 0; start < received.size();) {
      const std::size_t end = received.find('\n', start);
      if (end == std::string::npos) break;
      reported.insert(static_cast<std::uint32_t>(std::stoul(received.substr(start, end - start))));
      start = end + 1;
    }

    std::set<std::uint32_t> listed;
    DspPresetDirs dirs;
    dirs.user_dir = store();
    const DspPresetLibrary library = load_dsp_preset_library(dirs);
    EXPECT_TRUE(library.issues.empty()) << library.issues.front().fileName << ": " << library.issues.front().message;
    for (const DspPresetEntry& entry : library.presets) listed.insert(entry.revision);
    // Checked in one direction only, since a revision may be stored and not yet reported when the
    // kill comes.
    for (const std::uint32_t revision : reported) EXPECT_TRUE(listed.contains(revision)) << revision;
    for (const auto& name : files_in(store())) {
      // Files with other endings may remain from an interrupted write and are allowed; each .json
      // file must be complete enough to parse.
      if (!name.ends_with(".json")) continue;
      EXPECT_TRUE(dsp::DspPresetDocumentV1::deserialize(read(store() / name)).has_value()) << name;
    }
  }
}

}  // namespace
}  // namespace kivo::app::preset_store_test
