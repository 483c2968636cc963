// Sound records, the flat catalogue form and the community pack table.
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/community_pack_table.h"
#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/sound_records.h"
#include "app/tests/soundboard_test_support.h"

namespace kivo::app::soundboard_records_test {

// The SHA-256 digest of the three bytes "abc", in lower-case hexadecimal. The records below use it
// whole, as an id suffix and a file name, and the last test expects its first sixteen digits from
// a derived id.
constexpr std::string_view kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Compares the whole reply text, so member order, the lack of white space and the spelling
// "poolOnly" are fixed along with the values. Icon, category, board, tags and color are not set
// here; what the reply shows for them are the defaults of SoundInfo.
TEST(SoundInfoJson, DoorKnockReplyIsOneLineWithEveryMember) {
  const SoundInfo sound{
      .pool_only = false,
      .id = "user-" + std::string(kAbcDigest),
      .name = "Door Knock",
      .path = "imports/" + std::string(kAbcDigest) + ".wav",
  };
  // The compiler joins the three raw strings without a separator, so the expected text is a single
  // line although it is spread over several here.
  EXPECT_EQ(sound_info_json(sound),
            R"({"poolOnly":false,"id":"user-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
            R"("name":"Door Knock","path":"imports/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.wav",)"
            R"("icon":"","category":"general","board":"default","tags":[],"color":null})");
}

TEST(SoundInfoJson, EscapesControlCharactersAndKeepsNonAscii) {
  SoundInfo sound{.id = "a\"b\\c", .name = "é\x01\n", .path = "p"};
  // With a colour set the member is written as a string; the test above covers the null written
  // without one.
  sound.color = "#fff";
  sound.tags = {"x"};
  EXPECT_EQ(sound_info_json(sound), "{\"poolOnly\":false,\"id\":\"a\\\"b\\\\c\",\"name\":\"é\\u0001\\n\",\"path\":\"p\","
                                    "\"icon\":\"\",\"category\":\"general\",\"board\":\"default\",\"tags\":[\"x\"],"
                                    "\"color\":\"#fff\"}");
}

// One catalogue text and whether the reader is expected to return a library for it. The name is
// used only to label a failure.
struct CatalogueCase {
  const char* name;
  const char* json;
  bool valid;
};

// The rows fix how strict the reader is. Both lists must be present, null does not stand for a
// missing member, and a repeated known key is refused, as is text after the object other than
// white space. Relations between entries are not checked here: two sounds may share an id, and a
// sound may name a board absent from the list.
TEST(SoundLibraryReader, AcceptsAndRefusesFiles) {
  const CatalogueCase cases[] = {
      {"empty lists", R"({"sounds": [], "boards": []})", true},
      {"members in either order", R"({"boards": ["default"], "sounds": []})", true},
      {"unknown top-level member", R"({"sounds": [], "boards": [], "extra": {"deep": [1, null]}})", true},
      {"blank after the object", "{\"sounds\": [], \"boards\": []} \t\r\n", true},
      {"sound board not among boards", R"({"sounds": [{"id": "a", "name": "A", "path": "a.wav", "board": "x"}], "boards": ["y"]})", true},
      {"same id twice", R"({"sounds": [{"id": "a", "name": "A", "path": "a.wav"}, {"id": "a", "name": "B", "path": "b.wav"}], "boards": []})", true},
      {"no boards", R"({"sounds": []})", false},
      {"no sounds", R"({"boards": []})", false},
      {"sounds null", R"({"sounds": null, "boards": []})", false},
      {"sounds twice", R"({"sounds": [], "sounds": [], "boards": []})", false},
      {"entry without path", R"({"sounds": [{"id": "a", "name": "A"}], "boards": []})", false},
      {"board null", R"({"sounds": [{"id": "a", "name": "A", "path": "a", "board": null}], "boards": []})", false},
      {"tags null", R"({"sounds": [{"id": "a", "name": "A", "path": "a", "tags": null}], "boards": []})", false},
      {"poolOnly a string", R"({"sounds": [{"id": "a", "name": "A", "path": "a", "poolOnly": "true"}], "boards": []})", false},
      {"key repeated in an entry", R"({"sounds": [{"id": "a", "id": "b", "name": "A", "path": "a"}], "boards": []})", false},
      {"entry as an array", R"({"sounds": [[false, "a", "A", "a"]], "boards": []})", false},
      {"text after the object", R"({"sounds": [], "boards": []} x)", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"sounds\": [], \"boards\": []}", false},
      {"empty file", "", false},
  };
  // The trace adds the row's name to a failure, and EXPECT lets the remaining rows run after one
  // has failed.
  for (const CatalogueCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SoundLibrary::deserialize(c.json).has_value(), c.valid);
  }
}

// The catalogue spells its member "poolOnly", so "pool_only" in this entry is merely an unknown
// member. Its true is ignored and the field stays false, which is what the comparison expects.
TEST(SoundLibraryReader, MissingMembersTakeTheirDefaults) {
  auto library = SoundLibrary::deserialize(
      R"({"sounds": [{"id": "a", "name": "A", "path": "a.wav", "pool_only": true, "x": [1]}], "boards": ["default"]})");
  ASSERT_TRUE(library.has_value());
  // This has to stop the test on failure, because the next statement indexes the first element.
  ASSERT_EQ(library->sounds.size(), 1u);
  EXPECT_EQ(library->sounds[0], (SoundInfo{.pool_only = false, .id = "a", .name = "A", .path = "a.wav", .icon = "",
                                           .category = "general", .board = "default", .tags = {}, .color = std::nullopt}));
}

// A document holding one user sound whose JSON is `record`.
std::string document_with_record(std::string_view record) {
  // The wrapper leaves out the other lists of a document. The rows marked valid show that it is
  // accepted as it stands, so a refusal in the table below comes from the record put into it.
  return std::string(R"({"schema_version": 2, "legacy_migration_completed": true, "user_sounds": [)") +
         std::string(record) + "]}";
}

// One user sound as JSON, without the document around it, and whether the document holding it
// should parse.
struct RecordCase {
  const char* name;
  const char* record;
  bool valid;
};

// The members a source needs depend on its kind: user_import needs nothing more, while
// community_download without a revision is refused and without a digest is accepted. The kind may
// come after other members, so a reader cannot count on knowing it first. It is matched exactly,
// letter case included. Null is accepted for color but not for icon, tags or source.
TEST(SoundRecordReader, AcceptsAndRefusesRecords) {
  const RecordCase cases[] = {
      {"required members only", R"({"id": "a", "name": "A", "relative_path": "a.wav", "source": {"kind": "user_import"}})", true},
      {"colour null", R"({"id": "a", "name": "A", "relative_path": "a", "color": null, "source": {"kind": "user_import"}})", true},
      {"unknown member", R"({"id": "a", "name": "A", "relative_path": "a", "z": {"q": 1}, "source": {"kind": "user_import", "z": 1}})", true},
      {"kind last", R"({"id": "a", "name": "A", "relative_path": "a", "source": {"original_filename": "f", "kind": "user_import"}})", true},
      {"community without digest", R"({"id": "a", "name": "A", "relative_path": "a", "source": {"kind": "community_download", "provider": "p", "canonical_id": "a", "revision": "1"}})", true},
      {"no relative_path", R"({"id": "a", "name": "A", "source": {"kind": "user_import"}})", false},
      {"no source", R"({"id": "a", "name": "A", "relative_path": "a"})", false},
      {"source null", R"({"id": "a", "name": "A", "relative_path": "a", "source": null})", false},
      {"tags null", R"({"id": "a", "name": "A", "relative_path": "a", "tags": null, "source": {"kind": "user_import"}})", false},
      {"icon null", R"({"id": "a", "name": "A", "relative_path": "a", "icon": null, "source": {"kind": "user_import"}})", false},
      {"pool_only 1", R"({"pool_only": 1, "id": "a", "name": "A", "relative_path": "a", "source": {"kind": "user_import"}})", false},
      {"pool_only text", R"({"pool_only": "true", "id": "a", "name": "A", "relative_path": "a", "source": {"kind": "user_import"}})", false},
      {"name twice", R"({"id": "a", "name": "A", "name": "B", "relative_path": "a", "source": {"kind": "user_import"}})", false},
      {"kind twice", R"({"id": "a", "name": "A", "relative_path": "a", "source": {"kind": "user_import", "kind": "user_import"}})", false},
      {"kind in other case", R"({"id": "a", "name": "A", "relative_path": "a", "source": {"kind": "User_Import"}})", false},
      {"kind bundled", R"({"id": "a", "name": "A", "relative_path": "a", "source": {"kind": "bundled"}})", false},
      {"kind a number", R"({"id": "a", "name": "A", "relative_path": "a", "source": {"kind": 1}})", false},
      {"community without revision", R"({"id": "a", "name": "A", "relative_path": "a", "source": {"kind": "community_download", "provider": "p", "canonical_id": "a"}})", false},
      {"legacy_unverified a string", R"({"id": "a", "name": "A", "relative_path": "a", "source": {"kind": "user_import", "legacy_unverified": "no"}})", false},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_library_document(document_with_record(c.record)).has_value(), c.valid);
  }
}

// The input lists its members in another order than the output and carries one unknown member in
// the record and one in its source. Reading and writing back must give the fixed order, fill in
// the defaults and drop both unknown members.
TEST(SoundRecordReader, OmittedMembersAreWrittenBackInFull) {
  auto document = parse_library_document(document_with_record(
      R"({"source": {"kind": "user_import", "extra": true}, "relative_path": "a.wav", "name": "A", "id": "a", "odd": 1})"));
  ASSERT_TRUE(document.has_value());
  const std::string written = write_library_document(*document);
  // The line breaks and indentation inside this raw string are part of the expected text, so
  // reformatting it breaks the test. It is searched for as a fragment, which leaves the rest of
  // the document open.
  EXPECT_NE(written.find(R"(    {
      "pool_only": false,
      "id": "a",
      "name": "A",
      "relative_path": "a.wav",
      "icon": "",
      "category": "general",
      "tags": [],
      "color": null,
      "source": {
        "kind": "user_import",
        "original_filename": null,
        "checksum_sha256": null,
        "legacy_unverified": false
      }
    })"),
            std::string::npos)
      << written;
  // Both searches cover the whole document, so neither word may turn up anywhere else in it, not
  // even inside a value.
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("odd"), std::string::npos);
}

TEST(CommunityPackTable, SizesIdsAndPaths) {
  const auto& rows = community_pack_sounds();
  // std::accumulate adds in the type of its start value; with a plain 0 the running sum would be
  // cut down to int after each row.
  const std::uint64_t total = std::accumulate(rows.begin(), rows.end(), std::uint64_t{0},
                                              [](std::uint64_t sum, const CommunityPackSound& row) { return sum + row.size_bytes; });
  // The literal pins the sum of the rows and the next line ties the constant to it. A changed file
  // size therefore needs the row, the constant and this number updated together.
  EXPECT_EQ(total, 817821u);
  EXPECT_EQ(total, kCommunityPackTotalBytes);
  std::set<std::string_view> ids;
  for (const CommunityPackSound& row : rows) {
    EXPECT_TRUE(row.id.starts_with("community-")) << row.id;
    // insert reports false in second when the id is already in the set, so this line is the check
    // for duplicates.
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
  }
  const auto sources = community_pack_sources();
  // Positions 6 and 14 are indexed below, so a wrong count must end the test here.
  ASSERT_EQ(sources.size(), 15u);
  EXPECT_EQ(sources[6].relative_path, "community_memes/honk.mp3");
  EXPECT_EQ(sources[14].relative_path, "community_memes/illuminati-confirmed-the-x-files-theme-sound-effect-hd.mp3");
  for (const CommunityPackSource& source : sources) {
    EXPECT_TRUE(source.relative_path.starts_with("community_memes/"));
    // The source at position 14 has the longest path of the table; others may equal its length but
    // not exceed it.
    EXPECT_LE(source.relative_path.size(), sources[14].relative_path.size());
  }
}

// The id is the prefix, a hyphen and the start of the text's SHA-256: "abc" hashes to
// ba7816bf8f01cfea414140de and so on, of which sixteen digits are kept.
TEST(StableIds, FirstSixteenDigestDigitsAfterThePrefix) {
  EXPECT_EQ(derive_stable_id("bundled-board", "abc"), "bundled-board-ba7816bf8f01cfea");
}

}  // namespace kivo::app::soundboard_records_test
