// The built-in situations, the outside site's audio address check and the situation boards document.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/situation_pool/situation_boards.h"
#include "app/soundboard/situation_pool/situations.h"
#include "app/soundboard/situation_source/source_audio_address.h"
#include "app/tests/soundboard_test_support.h"

namespace kivo::app::situations_test {

namespace fs = std::filesystem;
using soundboard_testing::read_file;
using soundboard_testing::write_file;

// Checks three layers that build on one another: parsing the bundled situation list, checking
// audio addresses against a site, and loading, combining and writing the user's boards. The boards
// tests pass the parsed list and this site into each load, since a stored pool counts as known
// only if its situation is in the list, imported or the basic one. Results are compared by exact
// error text, so rewording a message breaks a test here. The tables run several inputs through one
// call and name the failing row with SCOPED_TRACE.
const SoundboardSite kSite = soundboard_site_of("https://sounds.test", "media.sounds.test");
// Sixteen hex digits four times over, 64 in all: the length an audio file's name must have to
// count as a revision.
const std::string kDigits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHref = "https://media.sounds.test/audio/" + kDigits + ".mp3";

// The size and the opening bytes include the carriage returns, so converting the bundled text to
// plain newlines fails here even though the parsed situations would stay the same.
TEST(BundledSituationsTest, EighteenDistinctSituationsInTableOrder) {
  EXPECT_EQ(bundled_situations_text().size(), 3990u);
  EXPECT_TRUE(bundled_situations_text().starts_with("[\r\n  {\r\n    \"id\": \"sit_01K20R8M1N2P3Q4R5S6T7V8W9X\",\r\n"));
  auto list = parse_bundled_situations();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 18u);
  std::set<std::string> ids;
  for (const Situation& situation : *list) {
    ids.insert(situation.id);
    // "sit_" and 26 characters after it make 30.
    EXPECT_EQ(situation.id.size(), 30u) << situation.id;
  }
  // A set drops repeats, so 18 ids left from 18 records means that none occurs twice.
  EXPECT_EQ(ids.size(), 18u);
  // The basic situation is kept out of the bundled list; collect_all_situations puts it in, and a
  // copy here would make it appear twice.
  EXPECT_FALSE(ids.contains(std::string(kBasicSituationId)));
  EXPECT_EQ(list->front().slug, "gaming-fail");
  EXPECT_EQ(list->back().id, "sit_F0V8KKZE53T1VS7AE923E566K8");
  EXPECT_EQ(list->back().description, "A frustrated player abruptly leaves the game or call.");
  EXPECT_EQ((*list)[15].name, "Someone Is Trying to Clutch");

  // Each parse gives equal contents in storage of its own, so changing one caller's list cannot
  // reach another's.
  auto again = parse_bundled_situations();
  EXPECT_EQ(*again, *list);
  EXPECT_NE(again->data(), list->data());

  Situation basic = default_basic_situation();
  EXPECT_EQ(basic.id, "basic_situation");
  // With the id replaced the two compare equal, so the default basic situation differs from the
  // first bundled one in its id alone.
  basic.id = list->front().id;
  EXPECT_EQ(basic, list->front());
}

// One bad record must refuse everything. A valid record stands first in each case, so a parser
// that skipped bad records and returned the rest would be caught.
TEST(BundledSituationsTest, AnUnreadableRecordFailsTheWholeList) {
  const std::string good = R"({"id":"sit_A","slug":"a","name":"A","description":"d"})";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // A record may be an object or an array of its four values in the order id, slug, name,
  // description. Keys may be neither added, repeated nor left out. White space may follow the
  // closing bracket, other text may not.
  const Case cases[] = {
      {"records", "[" + good + "," + R"(["sit_B","b","B","e"])" + "]\r\n", true},
      {"a fifth key", "[" + good + R"(,{"id":"sit_B","slug":"b","name":"B","description":"e","icon":"game"}])", false},
      {"a key twice", "[" + good + R"(,{"id":"sit_B","id":"sit_C","slug":"b","name":"B","description":"e"}])", false},
      {"a number", "[" + good + R"(,{"id":"sit_B","slug":"b","name":3,"description":"e"}])", false},
      {"a missing key", "[" + good + R"(,{"id":"sit_B","slug":"b","name":"B"}])", false},
      {"text after the list", "[" + good + "] x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = parse_situation_list(c.text);
    EXPECT_EQ(list.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(list.error().text(), "The situation catalogue could not be loaded.");
    }
  }
}

// An address passes only with https, the media host, the default port, no user, password, query or
// fragment, and a path under /audio/. Its last part must be 64 hex digits and a supported
// lower-case extension.
TEST(SourceAudioAddressTest, OnlyContentAddressedFilesOnTheMediaHost) {
  // The same digits as kDigits in capitals. The accepted row still expects kDigits as its
  // revision, so the revision comes out in lower case and two spellings of one file compare equal.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::string unrecognized = "Unrecognized sounds.test audio address.";
  const std::string no_revision = "The source audio has no supported immutable revision.";
  struct Case {
    std::string address;
    std::string error;  // empty: accepted
  };
  // Dot segments are resolved before the folder is judged: a/../ stays under /audio/ and passes,
  // while ../ straight after it leaves the folder and is refused, also when spelled %2e%2e or with
  // backslashes. A bare ? or # is refused although nothing follows it. For the name, 63 digits, 65
  // digits, or 64 characters starting with g each give the revision error, whereas a name with no
  // extension gives the format error.
  const Case cases[] = {
      {"https://media.sounds.test/audio/" + upper + ".mp3", ""},
      {"https://MEDIA.sounds.test:443/audio/x/" + kDigits + ".flac", ""},
      {"https://media.sounds.test/audio/a/../" + kDigits + ".wav", ""},
      {"https://media.sounds.test/audio/" + kDigits + ".MP3", no_revision},
      {"https://media.sounds.test/audio/" + kDigits.substr(1) + ".mp3", no_revision},
      {"https://media.sounds.test/audio/" + kDigits + "0.mp3", no_revision},
      {"https://media.sounds.test/audio/g" + kDigits.substr(1) + ".mp3", no_revision},
      {"https://media.sounds.test/audio/" + kDigits + ".x.mp3", no_revision},
      {"https://media.sounds.test/audio/", "Missing audio format."},
      {"https://media.sounds.test/audio/" + kDigits, "Missing audio format."},
      {"https://media.sounds.test/audio/" + kDigits + ".mp3?", unrecognized},
      {"https://media.sounds.test/audio/" + kDigits + ".mp3#", unrecognized},
      {"https://media.sounds.test/audio/" + kDigits + ".mp3?v=1", unrecognized},
      {"https://user@media.sounds.test/audio/" + kDigits + ".mp3", unrecognized},
      {"https://:pw@media.sounds.test/audio/" + kDigits + ".mp3", unrecognized},
      {"https://media.sounds.test:8443/audio/" + kDigits + ".mp3", unrecognized},
      {"http://media.sounds.test/audio/" + kDigits + ".mp3", unrecognized},
      {"https://sounds.test/audio/" + kDigits + ".mp3", unrecognized},
      {"https://media.sounds.test/audio/%20/" + kDigits + ".mp3", unrecognized},
      {"https://media.sounds.test/audio/../" + kDigits + ".mp3", unrecognized},
      {"https://media.sounds.test/audio\\..\\" + kDigits + ".mp3", unrecognized},
      {"https://media.sounds.test/audio/%2e%2e/" + kDigits + ".mp3", unrecognized},
      {"https://media.sounds.test/images/" + kDigits + ".mp3", unrecognized},
      {"/audio/" + kDigits + ".mp3", "Invalid source audio URL."},
      {"not a url", "Invalid source audio URL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto parsed = parse_source_audio_address(c.address, kSite);
    if (c.error.empty()) {
      // ASSERT leaves the whole test at the first failure, which keeps the next line from reading
      // a result that holds an error.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
      EXPECT_EQ(parsed->revision, kDigits);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().text(), c.error);
    }
  }
}

// Gives each test a user folder to hold the boards file, and loads it against the bundled list and
// kSite. Tests write the file first, or leave it out to see what a fresh user gets.
class SituationBoardsTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  fs::path boards_file() const { return user_dir() / "situation-boards-v1.json"; }
  base::Result<SituationBoards> load() {
    return load_situation_boards(paths(), parse_bundled_situations().value(), kSite);
  }
  // Replaces the file with the document and loads it. Success comes back as the word "loaded", so
  // a single expected string covers both outcomes in the table.
  std::string load_error(std::string_view document) {
    write_file(boards_file(), document);
    auto boards = load();
    return boards ? std::string("loaded") : boards.error().text();
  }
};

// A missing file is no error: the basic situation falls back to the starter pool.
TEST_F(SituationBoardsTest, NoFileIsTheEmptyDocumentAndWritesNothing) {
  auto boards = load();
  ASSERT_TRUE(boards.has_value());
  EXPECT_EQ(*boards, SituationBoards{});
  EXPECT_EQ(situation_sound_pool(*boards, kBasicSituationId),
            std::vector<std::string>(kStarterPool.begin(), kStarterPool.end()));
  // The basic situation comes last in the collected list, after the bundled ones.
  EXPECT_EQ(collect_all_situations(*boards, parse_bundled_situations().value()).back(), default_basic_situation());
  // Loading must not create the file; only an explicit write may.
  EXPECT_FALSE(fs::exists(boards_file()));
}

TEST_F(SituationBoardsTest, DocumentsAreReadOrRefusedWithTheirTexts) {
  const std::string unreadable = "Could not read your situation boards. Your saved file has been preserved.";
  // Left open inside the sounds array, so that a case can add its sounds; the helper below then
  // closes the array, the entry, the map and the document.
  const std::string imported_entry = R"({"situation":{"id":"sit_X","slug":"x","name":"X","description":""},"sounds":[)";
  const auto imported = [&](std::string sounds, std::string rest) {
    return R"({"version":1,"localSoundIds":{},"imported":{"sit_X":)" + imported_entry + sounds + "]," + rest + "}}}";
  };
  const auto sound = [&](std::string source_id, std::string local) {
    return R"({"sourceId":")" + source_id + R"(","href":")" + kHref + R"(","localSoundId":")" + local + R"("})";
  };
  std::string fifty_one;
  std::string many_sounds;
  // Makes ids 0 to 50, which is 51 entries and one above the limit of 50, both for a plain pool
  // and for imported sounds.
  for (int i = 0; i < 51; ++i) {
    fifty_one += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
    many_sounds += (i ? "," : "") + sound("snd_" + std::to_string(i), "l" + std::to_string(i));
  }
  const std::string custom_id = "local_0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The key serves as map key and as situation id, while the slug is passed separately so that a
  // case can make it alone disagree.
  const auto custom = [&](std::string key, std::string slug, std::string icon) {
    return R"({"version":1,"localSoundIds":{},"custom":{")" + key + R"(":{"situation":{"id":")" + key +
           R"(","slug":")" + slug + R"(","name":"Mine","description":""},"icon":")" + icon + R"("}}})";
  };
  // Records and maps treat repeats differently: a repeated record key makes the document
  // unreadable, but a repeated map key keeps the later value. In that case the earlier value is an
  // empty basic pool, which would be refused by itself, so it must be dropped before pools are
  // checked.
  struct Case {
    const char* name;
    std::string document;
    std::string want;  // "loaded" or the error text
  };
  // Version must be a plain integer: 2 gets its own message, while 1.0, -1 and "1" count as
  // unreadable. An empty icon is allowed for the basic situation but not for a custom one. The
  // pool of sit_X loads because the same document imports sit_X, whereas sit_NOPE is neither
  // imported nor bundled and is refused.
  const Case cases[] = {
      {"version 2", R"({"version":2,"localSoundIds":{}})", "This situation-board version is not supported."},
      {"version 1.0", R"({"version":1.0,"localSoundIds":{}})", unreadable},
      {"version -1", R"({"version":-1,"localSoundIds":{}})", unreadable},
      {"version as text", R"({"version":"1","localSoundIds":{}})", unreadable},
      {"no localSoundIds", R"({"version":1})", unreadable},
      {"version and localSoundIds", R"({"version":1,"localSoundIds":{}})", "loaded"},
      {"as an array", R"([1,{},{},{},{},null])", "loaded"},
      {"an unknown member", R"({"version":1,"localSoundIds":{},"extra":1})", unreadable},
      {"an unknown nested member",
       R"({"version":1,"localSoundIds":{},"basic":{"situation":{"id":"basic_situation","slug":"gaming-fail","name":"Oops","description":"","x":1},"icon":""}})",
       unreadable},
      {"a repeated record key", R"({"version":1,"version":1,"localSoundIds":{}})", unreadable},
      {"a repeated map key keeps the later",
       R"({"version":1,"localSoundIds":{"basic_situation":[],"basic_situation":["a"]}})", "loaded"},
      {"text after the document", R"({"version":1,"localSoundIds":{}} x)", unreadable},
      {"an empty file", "", unreadable},
      {"an empty basic pool", R"({"version":1,"localSoundIds":{"basic_situation":[]}})",
       "Choose at least one sound for your situation."},
      {"a basic pool of 51", R"({"version":1,"localSoundIds":{"basic_situation":[)" + fifty_one + "]}}",
       "This situation can hold up to 50 sounds. Remove a sound before adding another."},
      {"a custom key in capitals", custom(custom_id, custom_id, "game"), "loaded"},
      {"a custom key in braces", custom("local_{0f8fad5b-d9cb-469f-a165-70867728950e}",
                                        "local_{0f8fad5b-d9cb-469f-a165-70867728950e}", "star"), "loaded"},
      {"a custom key without a UUID", custom("local_mine", "local_mine", "game"), "Invalid custom situation."},
      {"a custom slug unlike its key", custom(custom_id, "mine", "game"), "Invalid custom situation."},
      {"a custom empty icon", custom(custom_id, custom_id, ""), "Invalid custom situation."},
      {"a basic empty icon",
       R"({"version":1,"localSoundIds":{},"basic":{"situation":{"id":"basic_situation","slug":"gaming-fail","name":"Oops","description":""},"icon":""}})",
       "loaded"},
      {"a basic blank name",
       R"({"version":1,"localSoundIds":{},"basic":{"situation":{"id":"basic_situation","slug":"gaming-fail","name":" ","description":""},"icon":""}})",
       "Invalid Basic situation."},
      {"poolSize 32", imported(sound("snd_1", "a"), R"("poolSize":32,"importedAt":0)"), "Invalid imported situation."},
      {"poolSize 20", imported(sound("snd_1", "a"), R"("poolSize":20,"importedAt":0)"), "loaded"},
      {"51 sounds", imported(many_sounds, R"("poolSize":50,"importedAt":0)"), "Invalid imported situation."},
      {"a repeated sourceId", imported(sound("snd_1", "a") + "," + sound("snd_1", "b"), R"("poolSize":10,"importedAt":0)"),
       "Invalid imported situation."},
      {"sourceId snd_", imported(sound("snd_", "a"), R"("poolSize":10,"importedAt":0)"), "loaded"},
      {"an empty localSoundId", imported(sound("snd_1", ""), R"("poolSize":10,"importedAt":0)"),
       "Invalid imported sound reference."},
      {"an imageFile in a folder", imported(sound("snd_1", "a"), R"("poolSize":10,"importedAt":0,"imageFile":"a/b.png")"),
       "Invalid imported situation."},
      {"a pool for an unknown situation", R"({"version":1,"localSoundIds":{"sit_NOPE":["a"]}})",
       "A saved situation is not in the catalogue."},
      {"exclusions for an unknown situation", R"({"version":1,"localSoundIds":{},"excludedSourceIds":{"sit_NOPE":[]}})",
       "Invalid source sound exclusions."},
      {"an id imported and stored", R"({"version":1,"localSoundIds":{"sit_X":["a"]},"imported":{"sit_X":)" +
                                        imported_entry + sound("snd_1", "a") + R"(],"poolSize":10,"importedAt":0}}})",
       "loaded"},
      {"an id stored twice", R"({"version":1,"localSoundIds":{"sit_01K20R8M1N2P3Q4R5S6T7V8W9X":["a","a"]}})",
       "The situation sound pool is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_error(c.document), c.want);
  }
}

// The later list replaces the earlier one and keeps its own order. Merging the two would put "a"
// first.
TEST_F(SituationBoardsTest, TheLaterOfARepeatedMapKeyIsKept) {
  write_file(boards_file(), R"({"version":1,"localSoundIds":{"basic_situation":["a"],"basic_situation":["b","a"]}})");
  auto boards = load();
  ASSERT_TRUE(boards.has_value());
  EXPECT_EQ(situation_sound_pool(*boards, kBasicSituationId), (std::vector<std::string>{"b", "a"}));
}

TEST_F(SituationBoardsTest, AFileThatIsNoRegularFileIsPreserved) {
  // A directory in the file's place must give the read error rather than pass for a missing file,
  // which would load as an empty document.
  fs::create_directories(boards_file());
  EXPECT_EQ(load().error().text(), "Could not read your situation boards. Your saved file has been preserved.");
  fs::remove(boards_file());
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a loader that
  // simply opened the path would hang instead of returning the error.
  ASSERT_EQ(mkfifo(boards_file().c_str(), 0600), 0);
  EXPECT_EQ(load().error().text(), "Could not read your situation boards. Your saved file has been preserved.");
}

// Builds the boards in memory, which bypasses the checks made on loading. That is how a pool with
// a repeated id, refused in a saved file, can reach situation_sound_pool.
TEST_F(SituationBoardsTest, EffectivePoolsKeepEachIdOnce) {
  SituationBoards boards;
  const std::string builtin = "sit_01K20R8M1N2P3Q4R5S6T7V8W9X";
  boards.local_sound_ids[builtin] = {"A", "B", "A"};
  boards.local_sound_ids[std::string(kBasicSituationId)] = {"A", "B", "A"};
  EXPECT_EQ(situation_sound_pool(boards, builtin), (std::vector<std::string>{"A", "B"}));
  // The basic pool is returned as stored, with its repeated A; dropping repeats applies to the
  // other situation only.
  EXPECT_EQ(situation_sound_pool(boards, kBasicSituationId), (std::vector<std::string>{"A", "B", "A"}));
  // An entry that exists but is empty gives an empty pool. The starter pool stands in only when
  // there is no entry at all.
  boards.local_sound_ids[std::string(kBasicSituationId)] = {};
  EXPECT_TRUE(situation_sound_pool(boards, kBasicSituationId).empty());

  ImportedSituation imported;
  imported.situation = Situation{.id = builtin, .slug = "mine", .name = "Mine", .description = ""};
  imported.sounds = {{"snd_1", kHref, "S1"}, {"snd_2", kHref, "B"}, {"snd_3", kHref, "S3"}};
  boards.imported[builtin] = imported;
  // Exclusions name the source id, not the local sound id. Imported sounds come first, so S1, B,
  // S3 loses S3, then the stored A, B, A adds only A, because B is already there: S1, B, A.
  boards.excluded_source_ids[builtin] = {"snd_3"};
  EXPECT_EQ(situation_sound_pool(boards, builtin), (std::vector<std::string>{"S1", "B", "A"}));
  const std::vector<Situation> all = collect_all_situations(boards, parse_bundled_situations().value());
  // 18 bundled situations and the basic one make 19. The import reuses a bundled id, so it takes
  // that situation's place at the front instead of adding a twentieth.
  ASSERT_EQ(all.size(), 19u);
  EXPECT_EQ(all.front().slug, "mine");
}

// Covers what a writer can easily lose: characters that need escaping, text outside ASCII, an
// empty exclusion list and unset members. Loading the bytes also proves that the written form
// passes the loader's own checks.
TEST_F(SituationBoardsTest, WrittenReadAndWrittenAgainGiveTheSameBytes) {
  SituationBoards boards;
  boards.local_sound_ids["sit_Z"] = {"b"};
  boards.local_sound_ids[std::string(kBasicSituationId)] = {"a", "quote\"back\\slash\ttab"};
  ImportedSituation imported;
  imported.situation = Situation{.id = "sit_Z", .slug = "z", .name = "Zed ü", .description = "line\nbreak"};
  imported.sounds = {{"snd_1", kHref, "user-1"}};
  imported.pool_size = 20;
  imported.imported_at = 1'700'000'000;
  boards.imported["sit_Z"] = imported;
  // An empty list must survive the round trip as an entry, or the comparison with the loaded
  // boards fails. It may name sit_Z because that situation is imported above.
  boards.excluded_source_ids["sit_Z"] = {};
  const std::string custom_id = "local_0f8fad5b-d9cb-469f-a165-70867728950e";
  // Id and slug both repeat the map key, as the loader demands of a custom situation.
  boards.custom[custom_id] = CustomSituation{Situation{custom_id, custom_id, "Mine", ""}, "ghost"};
  auto bytes = serialize_situation_boards(boards);
  ASSERT_TRUE(bytes.has_value());
  // Unset members are written as null rather than left out, here the image file and below the
  // basic situation. The document ends at its closing brace without a newline.
  EXPECT_NE(bytes->find("\n      \"imageFile\": null\n"), std::string::npos) << *bytes;
  EXPECT_TRUE(bytes->ends_with("\n  \"basic\": null\n}"));
  // The basic pool is written first although sit_Z was added before it, so the output does not
  // follow the order of insertion.
  EXPECT_TRUE(bytes->starts_with("{\n  \"version\": 1,\n  \"localSoundIds\": {\n    \"basic_situation\": [\n"));
  write_file(boards_file(), *bytes);
  auto read = load();
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, boards);
  // Equal boards must give equal bytes, so loading and saving without a change leaves the file as
  // it was.
  EXPECT_EQ(serialize_situation_boards(*read).value(), *bytes);
}

}  // namespace kivo::app::situations_test
