// The library document's form and its consistency check.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/library_document.h"
#include "app/soundboard/soundboard_library/library_paths.h"
#include "app/soundboard/soundboard_library/library_validation.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/uuid.h"

namespace kivo::app::soundboard_document_test {

using soundboard_testing::community_sound;
using soundboard_testing::empty_document;
using soundboard_testing::user_sound;

// Pins down three things: the exact bytes the writer produces, which texts the reader accepts, and
// which documents the consistency check refuses and with what message. Parsing and validation are
// separate steps, so a file can parse and still be refused afterwards. This text is the whole
// output for a document without records, used both as the writer's expected result and as a file
// to read. Member order, the two-space indent, empty lists on one line and the lack of a final
// newline all count.
constexpr std::string_view kEmptyDocument = R"({
  "situation_media_migrated": true,
  "schema_version": 2,
  "legacy_migration_completed": true,
  "user_sounds": [],
  "community_sounds": [],
  "uninstalled_community_sounds": [],
  "bundled_overrides": {},
  "user_boards": [],
  "placements": [],
  "hidden_bundled_sound_ids": [],
  "bindings": [],
  "removed_bindings": [],
  "trash": [],
  "migration_warnings": []
})";

// Compares the whole text instead of searching in it, so an added, dropped or moved member shows
// up here.
TEST(LibraryDocumentWriter, EmptyDocumentBytes) {
  EXPECT_EQ(serialize_library_document(empty_document()).value(), kEmptyDocument);
}

TEST(LibraryDocumentWriter, DoorKnockRecordBytes) {
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  SoundboardOverlayV2 document = empty_document();
  SoundRecord sound = user_sound("user-" + digest, "imports/" + digest + ".wav");
  sound.name = "Door Knock";
  sound.source = UserImportSource{.original_filename = "Door_Knock.wav", .checksum_sha256 = digest};
  document.user_sounds.push_back(sound);
  SoundRecord honk = community_sound("community-honk", "community_memes/honk.mp3");
  // std::get throws if the source holds another kind, so this relies on community_sound() giving a
  // community download source.
  std::get<CommunityDownloadSource>(honk.source).checksum_sha256 = digest;
  document.community_sounds.push_back(honk);
  const std::string written = serialize_library_document(document).value();
  // The searched text runs from the list's opening bracket to its closing one, so it also proves
  // that the list holds exactly this record. The unset colour is written as null and the unset
  // legacy flag as false; neither is left out.
  EXPECT_NE(written.find(R"(  "user_sounds": [
    {
      "pool_only": false,
      "id": "user-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "name": "Door Knock",
      "relative_path": "imports/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.wav",
      "icon": "",
      "category": "general",
      "tags": [],
      "color": null,
      "source": {
        "kind": "user_import",
        "original_filename": "Door_Knock.wav",
        "checksum_sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "legacy_unverified": false
      }
    }
  ],)"),
            std::string::npos)
      << written;
  // The members of "source" depend on its kind. Here the object closes right after the checksum,
  // so legacy_unverified is not written for a download.
  EXPECT_NE(written.find(R"(      "source": {
        "kind": "community_download",
        "provider": "kivo_community_pack",
        "canonical_id": "community-honk",
        "revision": "1",
        "checksum_sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
      })"),
            std::string::npos)
      << written;
}

TEST(LibraryDocumentWriter, OverridesTrashAndSetsInTheirWrittenForms) {
  SoundboardOverlayV2 document = empty_document();
  // The colour is an optional inside an optional: an empty outer one means not overridden, while a
  // set outer one around an empty inner one means the colour is cleared.
  document.bundled_overrides["b"] = SoundOverride{.color = std::optional<std::string>()};  // cleared
  document.bundled_overrides["a"] = SoundOverride{.name = "N", .tags = std::vector<std::string>{}};
  // The ids are kept in a std::set, so the repeated "y" is stored once and the order of this list
  // does not matter.
  document.hidden_bundled_sound_ids = {"z", "y", "y"};
  document.trash.push_back(TrashedSoundRecord{.sound = user_sound("t", "t.wav")});
  const std::string written = serialize_library_document(document).value();
  // "a" is written before "b" although it was added second, as the ids are sorted. An override to
  // no tags is written as [], and tags without an override as null. The colour is null in both
  // entries, so the text cannot tell cleared from untouched.
  EXPECT_NE(written.find(R"(  "bundled_overrides": {
    "a": {
      "name": "N",
      "icon": null,
      "category": null,
      "tags": [],
      "color": null
    },
    "b": {
      "name": null,
      "icon": null,
      "category": null,
      "tags": null,
      "color": null
    }
  },)"),
            std::string::npos)
      << written;
  EXPECT_NE(written.find("  \"hidden_bundled_sound_ids\": [\n    \"y\",\n    \"z\"\n  ],"), std::string::npos);
  // A trashed sound that had no placements or shortcut still gets both members, as an empty list
  // and as null.
  EXPECT_NE(written.find("      \"placements\": [],\n      \"binding\": null\n"), std::string::npos);
  EXPECT_EQ(written.back(), '}');

  // Reading back gives the same document, except that the cleared colour reads as not overridden.
  SoundboardOverlayV2 expected = document;
  // reset() empties the outer optional, which is what the written null reads back as; this is the
  // one difference the round trip makes.
  expected.bundled_overrides["b"].color.reset();
  EXPECT_EQ(parse_library_document(written).value(), expected);
}

// One file text and the message it ends with, whether the parser or the consistency check refuses
// it.
struct ReaderCase {
  const char* name;
  std::string json;
  std::string error;  // empty: reads
};

// Puts extra members behind the two required ones. A non-empty argument must begin with a comma,
// since it is placed directly after "true"; doc("") gives the smallest document that reads.
std::string doc(std::string_view members) {
  return std::string(R"({"schema_version": 2, "legacy_migration_completed": true)") + std::string(members) + "}";
}

TEST(LibraryDocumentReader, FilesAndTheirOutcomes) {
  const std::string invalid = "The soundboard library metadata is invalid";
  // The lists may be absent but not null. A repeated member is refused in an object with fixed
  // members, while a repeated id among the overrides is accepted. An order must be written as an
  // integer from 0 to 4294967295, the 32-bit maximum, so 1.0 and 1e0 are refused although their
  // value is whole. Unknown members are ignored. Blanks may follow the object, but a comment or
  // other text may not, and a byte-order mark in front is refused too.
  const std::vector<ReaderCase> cases = {
      {"version and flag only", doc(""), ""},
      {"no schema_version", R"({"legacy_migration_completed": true})", invalid},
      {"no legacy_migration_completed", R"({"schema_version": 2})", invalid},
      {"version 3", R"({"schema_version": 3, "legacy_migration_completed": true})", "Unsupported soundboard library version 3"},
      {"unknown members", doc(R"(, "zzz": [1], "placements": [{"id": "p", "sound_id": "s", "board_id": "b", "order": 0, "q": null}])"), ""},
      {"same sound id in both lists", doc(R"(, "user_sounds": [{"id": "a", "name": "A", "relative_path": "a", "source": {"kind": "user_import"}}], "community_sounds": [{"id": "a", "name": "A", "relative_path": "a", "source": {"kind": "community_download", "provider": "p", "canonical_id": "a", "revision": "1"}}])"),
       "Soundboard library contains an invalid or duplicate sound ID"},
      {"member repeated at the top", R"({"schema_version": 2, "schema_version": 2, "legacy_migration_completed": true})", invalid},
      {"member repeated in a placement", doc(R"(, "placements": [{"id": "p", "id": "q", "sound_id": "s", "board_id": "b", "order": 0}])"), invalid},
      {"override id repeated", doc(R"(, "bundled_overrides": {"a": {"name": "1"}, "a": {"name": "2"}})"), ""},
      {"member repeated inside an override", doc(R"(, "bundled_overrides": {"a": {"name": "1", "name": "2"}})"), invalid},
      {"order -1", doc(R"(, "user_boards": [{"id": "b", "name": "B", "order": -1}])"), invalid},
      {"order 4294967296", doc(R"(, "user_boards": [{"id": "b", "name": "B", "order": 4294967296}])"), invalid},
      {"order 4294967295", doc(R"(, "user_boards": [{"id": "b", "name": "B", "order": 4294967295}])"), ""},
      {"order 1.5", doc(R"(, "user_boards": [{"id": "b", "name": "B", "order": 1.5}])"), invalid},
      {"order 1.0", doc(R"(, "user_boards": [{"id": "b", "name": "B", "order": 1.0}])"), invalid},
      {"order 1e0", doc(R"(, "user_boards": [{"id": "b", "name": "B", "order": 1e0}])"), invalid},
      {"user_sounds null", doc(R"(, "user_sounds": null)"), invalid},
      {"trash entry without sound", doc(R"(, "trash": [{"placements": []}])"), invalid},
      {"trash placements null", doc(R"(, "trash": [{"sound": {"id": "t", "name": "T", "relative_path": "t", "source": {"kind": "user_import"}}, "placements": null}])"), invalid},
      {"flag as a number", R"({"schema_version": 2, "legacy_migration_completed": 1})", invalid},
      {"byte-order mark", "\xEF\xBB\xBF" + doc(""), invalid},
      {"empty file", "", invalid},
      {"text after the object", doc("") + " x", invalid},
      {"blanks after the object", doc("") + " \n\t\r", ""},
      {"comment", doc("") + " // x", invalid},
      {"trailing comma", R"({"schema_version": 2, "legacy_migration_completed": true,})", invalid},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_library_document(c.json);
    // A parse failure is always turned into the general text here. The version 3 and duplicate id
    // messages can therefore only come from the consistency check, so those two files must get
    // through the parser.
    base::Result<void> outcome = parsed ? validate_soundboard_library(*parsed) : base::fail(invalid);
    EXPECT_EQ(outcome ? std::string() : outcome.error().text(), c.error);
  }
}

TEST(LibraryDocumentReader, ReadsDefaultsLaterOverridesAndSets) {
  auto document = parse_library_document(doc(
      R"(, "bundled_overrides": {"b": {"tags": []}, "a": {"name": "1"}, "a": {"name": "2", "tags": null}}, "hidden_bundled_sound_ids": ["y", "x", "y"])"));
  ASSERT_TRUE(document.has_value());
  // The member is absent from the text, so it takes its default, false; kEmptyDocument carries
  // true.
  EXPECT_FALSE(document->situation_media_migrated);
  // The later of the two "a" entries wins.
  EXPECT_EQ(document->bundled_overrides.at("a").name, "2");
  // null means that the tags are not overridden, while the [] of "b" is an override to an empty
  // list. The two must stay apart, or a user who removed all tags would get the bundled ones back.
  EXPECT_FALSE(document->bundled_overrides.at("a").tags.has_value());
  EXPECT_EQ(document->bundled_overrides.at("b").tags, std::vector<std::string>{});
  EXPECT_EQ(document->hidden_bundled_sound_ids, (std::set<std::string>{"x", "y"}));
  const std::string written = write_library_document(*document);
  // The file had "b" first; writing puts the ids in sorted order.
  EXPECT_LT(written.find("\"a\": {"), written.find("\"b\": {"));
}

TEST(LibraryDocumentReader, ReadsFilesThroughTheCappedRead) {
  // The random part of the name keeps runs at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("kivo-sb-doc-" + base::uuid_v4());
  // Neither the folder nor the file exists yet. That is a successful read with no document, unlike
  // the unreadable text below, which is an error.
  EXPECT_FALSE(read_library_document(folder / "library.v2.json").value().has_value());
  soundboard_testing::write_file(folder / "library.v2.json", "{");
  EXPECT_EQ(read_library_document(folder / "library.v2.json").error().text(), "The soundboard library metadata is invalid");
  soundboard_testing::write_file(folder / "library.v2.json", std::string(kEmptyDocument));
  EXPECT_EQ(read_library_document(folder / "library.v2.json").value(), empty_document());
  std::filesystem::remove_all(folder);
}

// Serialising refuses what no load could read back; nothing bounds the document otherwise.
TEST(LibraryDocumentWriter, RefusesADocumentLongerThanTheReadCap) {
  SoundboardOverlayV2 document = empty_document();
  SoundRecord sound = user_sound("s", "s.wav");
  // One tag whose text brings the document to exactly the cap, then one byte more.
  document.user_sounds.push_back(sound);
  // This size already includes the brackets of the empty tag list, so only what one tag adds has
  // to be worked out.
  const std::size_t with_sound = serialize_library_document(document).value().size();
  // What a single tag adds besides its text: a line break, 8 spaces, two quotes, a line break and
  // 6 spaces, 18 bytes in all. If the indent or the depth of the tags changes, this text has to
  // change with it.
  const std::size_t tag_overhead = std::string("\n        \"\"\n      ").size();
  // Each x is one byte in the output and needs no escape, so the number of characters equals the
  // number of bytes to fill.
  const std::size_t fill = kSoundboardFileCapBytes - with_sound - tag_overhead;
  document.user_sounds[0].tags = {std::string(fill, 'x')};
  auto at_cap = serialize_library_document(document);
  ASSERT_TRUE(at_cap.has_value());
  // The cap is inclusive: a document of exactly this size is still written, and the one extra byte
  // below is refused.
  EXPECT_EQ(at_cap->size(), kSoundboardFileCapBytes);
  document.user_sounds[0].tags[0] += 'x';
  auto over = serialize_library_document(document);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "Soundboard metadata exceeds the supported size");
}

TEST(LibraryDocumentWriter, RefusesTextThatIsNotUtf8) {
  SoundboardOverlayV2 document = empty_document();
  document.user_sounds.push_back(user_sound("s", "s.wav"));
  // The byte 0xFF occurs nowhere in valid UTF-8, so the name cannot be written as JSON text. The
  // writer reports an error instead of replacing the byte.
  document.user_sounds[0].name = "\xFF";
  EXPECT_EQ(serialize_library_document(document).error().text(), "Failed to serialize soundboard metadata");
}

// ---- the consistency check ----

struct RuleCase {
  const char* name;
  SoundboardOverlayV2 document;
  std::string error;  // empty: passes
};

// Gives the boards the ids b0, b1 and so on, so they never clash and a refusal comes from the
// names alone.
SoundboardOverlayV2 with_boards(std::vector<std::string> names) {
  SoundboardOverlayV2 document = empty_document();
  for (std::size_t i = 0; i < names.size(); ++i) {
    document.user_boards.push_back(BoardRecord{.id = "b" + std::to_string(i), .name = names[i], .order = 0});
  }
  return document;
}

// The flag chooses which list is filled, so the same bindings can be tested as active and as
// removed ones.
SoundboardOverlayV2 with_bindings(std::vector<SoundboardBinding> bindings, bool removed = false) {
  SoundboardOverlayV2 document = empty_document();
  (removed ? document.removed_bindings : document.bindings) = std::move(bindings);
  return document;
}

TEST(LibraryValidation, RulesAndTheirTexts) {
  const std::string bad_board = "Soundboard library contains an invalid or duplicate board";
  const std::string bad_placement = "Soundboard library contains a duplicate placement";
  const std::string bad_binding = "Soundboard library contains an invalid shortcut binding";
  const std::string bad_shortcut = "Soundboard shortcut is invalid";
  // Each push_back copies the document, so the blocks below go on changing one d from case to
  // case. What an earlier case set stays in d until it is replaced, which matters when cases are
  // moved or inserted.
  std::vector<RuleCase> cases;
  cases.push_back({"empty document", empty_document(), ""});
  {
    SoundboardOverlayV2 d = empty_document();
    // Older versions are refused just like newer ones; the check accepts no document of version 1.
    d.schema_version = 1;
    cases.push_back({"version 1", d, "Unsupported soundboard library version 1"});
  }
  {
    SoundboardOverlayV2 d = empty_document();
    d.user_sounds = {user_sound(" ", "a")};
    cases.push_back({"blank sound id", d, "Soundboard library contains an invalid or duplicate sound ID"});
    d.user_sounds = {user_sound("a", "a"), user_sound("a", "b")};
    cases.push_back({"repeated user sound id", d, "Soundboard library contains an invalid or duplicate sound ID"});
    // The ".." would lead out of the sounds folder.
    d.user_sounds = {user_sound("a", "../a")};
    cases.push_back({"unsafe sound path", d, "Soundboard library contains an unsafe sound path"});
    // Only an id that is blank as a whole is refused; spaces around other text are kept and
    // allowed.
    d.user_sounds = {user_sound(" a ", "a")};
    cases.push_back({"id with spaces around it", d, ""});
  }
  {
    SoundboardOverlayV2 d = empty_document();
    // The uninstalled list is for community downloads, so a sound with a user import source is
    // refused there even with a good id and path.
    d.uninstalled_community_sounds = {user_sound("u", "u")};
    cases.push_back({"uninstalled user import", d, "Soundboard library contains an invalid uninstalled community sound"});
    d.uninstalled_community_sounds = {community_sound("u", "/u")};
    cases.push_back({"uninstalled unsafe path", d, "Soundboard library contains an unsafe uninstalled sound path"});
    d.uninstalled_community_sounds = {community_sound("u", "u")};
    // The record itself is now valid; the refusal comes from the same id being among the active
    // sounds.
    d.user_sounds = {user_sound("u", "u")};
    cases.push_back({"uninstalled id active", d, "Soundboard library contains an invalid uninstalled community sound"});
  }
  {
    SoundboardOverlayV2 d = empty_document();
    // The trash has the opposite rule to the uninstalled list: it takes user imports and refuses
    // community sounds.
    d.trash = {TrashedSoundRecord{.sound = community_sound("t", "t")}};
    cases.push_back({"trashed community sound", d, "Soundboard trash contains an invalid or duplicate sound"});
    d.trash = {TrashedSoundRecord{.sound = user_sound("t", "t")}};
    d.user_sounds = {user_sound("t", "x")};
    cases.push_back({"trashed id active", d, "Soundboard trash contains an invalid or duplicate sound"});
    d.user_sounds.clear();
    // An id may be in the trash and in the uninstalled list at once; only a clash with an active
    // sound is refused, as the case before shows.
    d.uninstalled_community_sounds = {community_sound("t", "t")};
    cases.push_back({"trashed id also uninstalled", d, ""});
    // Not only ".." and a leading slash are unsafe: a drive prefix is refused as well.
    d.trash = {TrashedSoundRecord{.sound = user_sound("t", "C:t")}};
    cases.push_back({"trash unsafe path", d, "Soundboard trash contains an unsafe sound path"});
    // A trashed shortcut must belong to the sound it was trashed with, since restoring gives it
    // back to that sound.
    d.trash = {TrashedSoundRecord{.sound = user_sound("t", "t"), .binding = SoundboardBinding{"other", "A"}}};
    cases.push_back({"trash binding of another sound", d, "Soundboard trash contains an invalid shortcut binding"});
    // The sound id matches now, so the check reaches the combination and the message is the
    // shortcut parser's own.
    d.trash = {TrashedSoundRecord{.sound = user_sound("t", "t"), .binding = SoundboardBinding{"t", "A B"}}};
    cases.push_back({"trash binding that does not parse", d, bad_shortcut});
  }
  const std::string sixty(60, 'a');
  std::string twenty_three_byte;
  // Each character takes three bytes in UTF-8, so twenty of them make 60 bytes, the longest name
  // that passes.
  for (int i = 0; i < 20; ++i) twenty_three_byte += "\xE3\x81\x82";  // あ
  cases.push_back({"60 bytes", with_boards({sixty}), ""});
  cases.push_back({"61 bytes", with_boards({sixty + "a"}), bad_board});
  cases.push_back({"20 three-byte characters", with_boards({twenty_three_byte}), ""});
  // The name of the built-in board is refused in each of these spellings, even with no other board
  // in the document.
  cases.push_back({"Default", with_boards({"Default"}), bad_board});
  cases.push_back({"DEFAULT", with_boards({"DEFAULT"}), bad_board});
  cases.push_back({"default", with_boards({"default"}), bad_board});
  // Board names are compared without regard to case.
  cases.push_back({"Fun and fun", with_boards({"Fun", "fun"}), bad_board});
  // A stored name must already be in its cleaned form, with no outer spaces and no doubled ones.
  // The check refuses such a name instead of cleaning it, so a command has to clean it before
  // saving.
  cases.push_back({"leading space", with_boards({" Fun"}), bad_board});
  cases.push_back({"trailing space", with_boards({"Fun "}), bad_board});
  cases.push_back({"doubled space", with_boards({"Fun  Stuff"}), bad_board});
  cases.push_back({"blank name", with_boards({"  "}), bad_board});
  {
    SoundboardOverlayV2 d = with_boards({"Fun"});
    // The name is fine here; the id is refused because it belongs to the built-in board.
    d.user_boards[0].id = "board-default";
    cases.push_back({"id board-default", d, bad_board});
    d = with_boards({"Fun", "Games"});
    d.user_boards[1].id = d.user_boards[0].id;
    cases.push_back({"repeated board id", d, bad_board});
  }
  {
    SoundboardOverlayV2 d = empty_document();
    // The ids and orders differ, so it is the repeated pair of sound and board that is refused.
    d.placements = {{"p1", "s", "b", 0}, {"p2", "s", "b", 1}};
    cases.push_back({"one sound twice on one board", d, bad_placement});
    // The document has no sound "s" and no boards "b" or "c". Placements that refer to unknown
    // records pass, so code that reads them must cope with ids it cannot find.
    d.placements = {{"p1", "s", "b", 0}, {"p2", "s", "c", 0}};
    cases.push_back({"one sound on two boards, unknown ones", d, ""});
    // Sound and board both differ, which leaves the placement id p1 as the only repeat.
    d.placements = {{"p1", "s", "b", 0}, {"p1", "t", "b", 1}};
    cases.push_back({"repeated placement id", d, bad_placement});
    d.placements = {{"p1", "", "b", 0}};
    cases.push_back({"blank sound id in a placement", d, bad_placement});
  }
  // Active bindings are one to one: a combination plays one sound, and a sound has one
  // combination, as the next case shows.
  cases.push_back({"two bindings of one combination", with_bindings({{"a", "Ctrl+K"}, {"b", "Ctrl+K"}}), bad_binding});
  cases.push_back({"two bindings of one sound", with_bindings({{"a", "Ctrl+K"}, {"a", "Ctrl+J"}}), bad_binding});
  // Removed bindings hold no combination, so two sounds may have lost the same one; only a
  // repeated sound is refused among them.
  cases.push_back({"removed combination twice", with_bindings({{"a", "Ctrl+K"}, {"b", "Ctrl+K"}}, true), ""});
  cases.push_back({"removed sound twice", with_bindings({{"a", "Ctrl+K"}, {"a", "Ctrl+J"}}, true),
                   "Soundboard library contains an invalid removed shortcut"});
  // Parsing cuts the outer space and gives "Ctrl+K", which is not the stored text, so the binding
  // is refused for not being in its normal form. A space inside, as in the next case, fails the
  // parsing itself and gets the other message.
  cases.push_back({"space after the combination", with_bindings({{"a", "Ctrl+K "}}), bad_binding});
  cases.push_back({"space inside the combination", with_bindings({{"a", "Ctrl +K"}}), bad_shortcut});
  cases.push_back({"blank bound sound", with_bindings({{" ", "K"}}), bad_binding});
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = validate_soundboard_library(c.document);
    // Success is turned into an empty string, so passing and refused cases go through the same
    // comparison.
    EXPECT_EQ(outcome ? std::string() : outcome.error().text(), c.error);
  }
}

TEST(ShortcutCombination, AcceptedAndRefusedForms) {
  struct Case {
    std::string text;
    // The text after parsing, or nullopt when the combination must be refused.
    std::optional<std::string> normal;
  };
  // A combination has one to four parts joined by "+", none of them empty: Ctrl+Shift+Alt+K passes
  // with four and a+b+c+d+e fails with five. A single key without a modifier is enough. Outer
  // blanks are cut first, including the wide space U+3000, while a tab inside is refused. The text
  // may be 64 characters long but not 65, and a letter outside ASCII is refused.
  const std::vector<Case> cases = {
      {"A", "A"},
      {"Ctrl+Shift+Alt+K", "Ctrl+Shift+Alt+K"},
      {" \tCtrl+K\u3000", "Ctrl+K"},
      {std::string(64, 'k'), std::string(64, 'k')},
      {"a+b+c+d+e", std::nullopt},
      {"Ctrl++K", std::nullopt},
      {"+K", std::nullopt},
      {"K+", std::nullopt},
      {std::string(65, 'k'), std::nullopt},
      {"Ctrl+\tK", std::nullopt},
      {"Ctrl+\xC3\xA9", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_shortcut_combination(c.text);
    if (c.normal) {
      // value_or keeps a wrongly refused text from being read as a value; the failure then shows
      // "<refused>" next to the expected combination.
      EXPECT_EQ(parsed.value_or("<refused>"), *c.normal);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().text(), "Soundboard shortcut is invalid");
    }
  }
}

}  // namespace kivo::app::soundboard_document_test
