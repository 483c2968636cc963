// The song commands over a library and songs folder of the test's own, and the song choice in a
// voice graph document.
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/presets/songs/song_commands.h"
#include "app/tests/songs_test_support.h"
#include <fmt/format.h>

#include "kivo-base/json.h"
#include "kivo_test_paths.h"

namespace kivo::app::song_commands_test {

namespace fs = std::filesystem;
using songs_testing::song;

// Builds a spec that create_song accepts, so a test can spoil one field and know that a refusal
// comes from it, as with key "H" below. Melody and timbres stay at their defaults.
dsp::SimpleSongSpec editor_spec(std::string title = "Night") {
  dsp::SimpleSongSpec outline;
  outline.title = std::move(title);
  outline.key = "A";
  outline.scale = "minor";
  outline.tempo_bpm = 96.0f;
  outline.progression = "i iv v i";
  outline.arp = "up-8";
  outline.bass = "root";
  outline.drums = "basic";
  return outline;
}

// A parse failure is recorded but does not stop the test: the caller goes on with a default Value,
// so lookups after it may fail as well. Look at the first failure reported.
base::json::Value parsed(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(base::json::Value());
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> listed_ids(const std::string& list) {
  std::vector<std::string> ids;
  for (const auto& entry : parsed(list)) ids.push_back(entry["id"].get<std::string>());
  return ids;
}

class SongCommandsTest : public songs_testing::SongsFolderTest {
 protected:
  // The base SetUp creates the library that bundle registers into, so it has to run first. The two
  // songs go in against their title order, and a plain byte comparison would put "Zed Walk" before
  // "amber"; the expected list therefore depends on sorting that ignores case.
  void SetUp() override {
    SongsFolderTest::SetUp();
    bundle(song("zed-walk", "Zed Walk"));
    bundle(song("amber", "amber"));
  }
};

TEST_F(SongCommandsTest, TheListPutsBuiltInSongsFirstThenByTitleAndId) {
  EXPECT_EQ(listed_ids(list_songs(store_)), (std::vector<std::string>{"amber", "zed-walk"}));
  // "Apple" and "apple" tie once case is ignored, so the id decides and ...00a comes before
  // ...00b, although it was saved later. "Zebra" has the lowest id but still comes last, because
  // title ranks above id.
  ASSERT_TRUE(save_user_song(store_, song("user-00000000000b", "Apple")).has_value());
  ASSERT_TRUE(save_user_song(store_, song("user-00000000000a", "apple")).has_value());
  ASSERT_TRUE(save_user_song(store_, song("user-000000000001", "Zebra")).has_value());
  EXPECT_EQ(listed_ids(list_songs(store_)),
            (std::vector<std::string>{"amber", "zed-walk", "user-00000000000a", "user-00000000000b", "user-000000000001"}));
  // The song has no style set, and the list still carries the member, as an empty string.
  const auto first = parsed(list_songs(store_))[0];
  EXPECT_EQ(first["bundled"], true);
  EXPECT_EQ(first["style"], "");
}

TEST_F(SongCommandsTest, ADocumentIsReadCompactOrNotFound) {
  auto text = get_song_document(store_, "amber");
  ASSERT_TRUE(text.has_value());
  std::string want;
  // The expected text comes from the document's own serializer, so this checks that the command
  // returns the compact form unchanged. The literal text of that form is pinned in
  // song_forms_test.cpp.
  song("amber", "amber").serialize(want);
  EXPECT_EQ(*text, want);
  auto missing = get_song_document(store_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Song not found: nope");
}

TEST_F(SongCommandsTest, CreatingMakesAUserSongAndReplacesItByItsId) {
  auto created = create_song(store_, editor_spec(), std::nullopt);
  ASSERT_TRUE(created.has_value()) << created.error();
  // Without an id the command makes one: "user-" and twelve lowercase hex digits. The same id
  // names the file in the songs folder.
  EXPECT_TRUE(std::regex_match(created->id, std::regex("user-[0-9a-f]{12}"))) << created->id;
  EXPECT_TRUE(fs::exists(songs_dir() / (created->id + ".json")));
  // Passing the id of an existing user song overwrites it. The count further down must be 1: a
  // result of 2 would mean that the old entry stayed beside the new one.
  auto replaced = create_song(store_, editor_spec("Morning"), created->id);
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  EXPECT_EQ(replaced->title, "Morning");
  const auto ids = listed_ids(list_songs(store_));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), created->id), 1);

  // An id that no song has yet is accepted too and used as it stands, so a caller's id need not
  // have the twelve hex digits of a generated one.
  auto named = create_song(store_, editor_spec(), std::string("user-new"));
  ASSERT_TRUE(named.has_value()) << named.error();
  EXPECT_EQ(named->id, "user-new");
  // A capital in the prefix, a built-in song and a foreign prefix are refused with the same
  // message, whether or not such a song exists.
  for (const char* id : {"User-123", "amber", "song-1"}) {
    auto refused = create_song(store_, editor_spec(), std::string(id));
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_EQ(refused.error(), "Only your own songs can be changed.");
  }
  // The spec is otherwise valid, so the message must come from the check of the key, and it quotes
  // the value that was refused.
  dsp::SimpleSongSpec bad = editor_spec();
  bad.key = "H";
  auto invalid = create_song(store_, bad, std::nullopt);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "bad key 'H'");
}

TEST(SongSpecReading, TenMembersMelodyAndTimbresDefaultedNullIsAWrongType) {
  // Holds the eight required members without the outer braces, so that a case can append one more
  // member before closing the object. Melody and timbres are the two that may be left out.
  const std::string required =
      R"("title":"T","key":"A","scale":"minor","tempoBpm":96,"progression":"i iv v i","arp":"none","bass":"root","drums":"none")";
  auto plain = SongSpecArg::deserialize(parsed("{" + required + "}"));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->song.melody, "");
  EXPECT_TRUE(plain->song.timbres.empty());
  EXPECT_FLOAT_EQ(plain->song.tempo_bpm, 96.0f);

  // An extra member is an error and not ignored. The message lists the ten accepted names in
  // order, so adding a member to the spec changes this text.
  auto unknown = SongSpecArg::deserialize(parsed("{" + required + R"(,"colour":"red"})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(),
            "unknown field `colour`, expected one of `title`, `key`, `scale`, `tempoBpm`, `progression`, `arp`, "
            "`bass`, `drums`, `melody`, `timbres`");
  // Leaving melody out gives an empty string, but an explicit null is refused as a wrong type. A
  // sender without a melody has to omit the member.
  auto null_melody = SongSpecArg::deserialize(parsed("{" + required + R"(,"melody":null})"));
  ASSERT_FALSE(null_melody.has_value());
  EXPECT_EQ(null_melody.error(), "invalid type: null, expected a string");
  // Seven required members are absent here, and the message names just `key`, the first of them in
  // member order.
  auto missing = SongSpecArg::deserialize(parsed(R"({"title":"T"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `key`");
}

TEST_F(SongCommandsTest, OnlyWellFormedUserIdsAreDeleted) {
  ASSERT_TRUE(save_user_song(store_, song("user-00000000000d", "Doomed")).has_value());
  // This file lies beside the songs folder, not in it. It has to survive the refused deletions
  // below, which include ids with path separators and dots.
  const std::string outside = (folder_ / "data" / "daze.marlquist.app" / "victim.json").string();
  songs_testing::SongsFolderTest::write_song_file("../victim.json", "{}");
  // The ids fail for different reasons: no "user-" prefix, a slash or backslash, a dot, a capital
  // letter, or nothing at all. They share one message, even where no built-in song is meant.
  for (const char* id : {"amber", "abc", "song-x", "user-a/b", "user-a\\b", "user-a.b", "user-Ab", "user-../victim",
                         ""}) {
    SCOPED_TRACE(id);
    auto refused = delete_song(store_, id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Bundled songs cannot be deleted.");
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(library_->get("amber").has_value());
  // A deletion has to take away both the file and the library entry; if one stayed, the song could
  // still be found through it.
  EXPECT_TRUE(delete_song(store_, "user-00000000000d").has_value());
  EXPECT_FALSE(fs::exists(songs_dir() / "user-00000000000d.json"));
  EXPECT_FALSE(library_->get("user-00000000000d").has_value());
  EXPECT_TRUE(delete_song(store_, "user-0000000000ff").has_value()) << "a missing file is no failure";
  // The counter rises when the gate runs its loader. Zero here covers the save and the refused
  // deletions as well; the library_ lookups go straight to the library and bypass the gate.
  EXPECT_EQ(loads_, 0) << "deleting does not load the folder";
}

TEST(SongEditorOptions, FixedListsInTheirOrder) {
  const auto options = parsed(song_editor_options_json());
  std::vector<std::string> keys;
  for (const auto& [key, value] : options.items()) keys.push_back(key);
  struct Case {
    const char* key;
    std::size_t count;
  };
  // The counts catch an entry added to or lost from a list, while the text checks below fix the
  // order at chosen places.
  for (const Case& c : {Case{"arps", 7}, Case{"basses", 6}, Case{"drums", 5}, Case{"progressions", 7}, Case{"timbres", 12},
                        Case{"layers", 5}}) {
    EXPECT_EQ(options[c.key].size(), c.count) << c.key;
  }
  // Choices are written as pairs of the stored value and its label. Comparing raw text rather than
  // parsed values also pins the order of the members.
  EXPECT_TRUE(song_editor_options_json().starts_with(R"({"arps":[["none","None"],["up-8","Up, eighths"],)"));
  // The raw string needs a delimiter of its own here, because the label ends in a parenthesis
  // followed by a quote, which would close a plain raw string early.
  EXPECT_NE(song_editor_options_json().find(R"j("progressions":[["I V vi IV","Pop (I V vi IV)"],)j"), std::string::npos);
  EXPECT_TRUE(song_editor_options_json().ends_with(R"("layers":["chords","bass","lead","pulse","noise"]})"));
  // Indices 0 and 11 are the two ends of the twelve timbres.
  EXPECT_EQ(options["timbres"][0], "square");
  EXPECT_EQ(options["timbres"][11], "reed");
}

class MidiImportTest : public songs_testing::SongsFolderTest {
 protected:
  // Copies one fixture to the wanted name, so the bytes stay the same and the name is all that
  // differs between cases. Overwriting is needed because a name may be asked for twice, as "My
  // Tune.mid" is.
  fs::path midi(const std::string& name) const {
    const fs::path path = folder_ / "picked" / name;
    fs::create_directories(path.parent_path());
    fs::copy_file(fs::path(KIVO_SONG_FIXTURES_DIR) / "three_parts.mid", path, fs::copy_options::overwrite_existing);
    return path;
  }
};

TEST_F(MidiImportTest, TitlesComeFromTheFileNameUnlessGiven) {
  struct Case {
    std::string file;
    std::optional<std::string> title;
    std::string want;
  };
  // A missing title falls back to the file name without its last extension, so "a.b.midi" gives
  // "a.b", and a name that is only a leading dot and text stays whole. A title of blanks counts as
  // given but empty: it gives "Imported song", not the file name.
  const Case cases[] = {
      {"My Tune.mid", std::nullopt, "My Tune"},
      {"My Tune.mid", std::string("   "), "Imported song"},
      {"a.b.midi", std::nullopt, "a.b"},
      {".hidden", std::nullopt, ".hidden"},
      {"x.mid", std::string("Given"), "Given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto entry = import_midi_song(store_, midi(c.file), c.title);
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_EQ(entry->title, c.want);
    EXPECT_EQ(entry->origin, dsp::SongOrigin::kMidiImport);
    EXPECT_TRUE(entry->id.starts_with("user-"));
    EXPECT_TRUE(fs::exists(songs_dir() / (entry->id + ".json")));
  }
}

TEST_F(MidiImportTest, OversizedAndUnreadableFilesAreRefusedBeforeReading) {
  const fs::path big = folder_ / "big.mid";
  fs::create_directories(big.parent_path());
  fs::copy_file(midi("base.mid"), big);
  // Growing the file keeps the valid MIDI data at its start, so one byte over the limit is the
  // reason left for refusing it.
  fs::resize_file(big, kMaxMidiFileBytes + 1);
  auto refused = import_midi_song(store_, big, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "This MIDI file is too large (2 MB at most).");
  auto missing = import_midi_song(store_, folder_ / "none.mid", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "could not read the MIDI file: No such file or directory (0x00000002)");
  // A file of exactly the limit must get past the size check. The bytes added at its end may or
  // may not trouble the converter, so either result is accepted as long as it is not the size
  // message.
  const fs::path exact = folder_ / "exact.mid";
  fs::copy_file(midi("base2.mid"), exact);
  fs::resize_file(exact, kMaxMidiFileBytes);
  auto converted = import_midi_song(store_, exact, std::nullopt);
  if (!converted) {
    EXPECT_NE(converted.error(), "This MIDI file is too large (2 MB at most).") << "2 MiB itself is read";
  }
  // This path is at most a folder and so cannot be read as a file. The test fixes only the start
  // of the message, because the rest depends on the system error.
  auto not_midi = import_midi_song(store_, songs_dir().parent_path(), std::nullopt);
  ASSERT_FALSE(not_midi.has_value());
  EXPECT_TRUE(not_midi.error().starts_with("could not read the MIDI file: ")) << not_midi.error();
}

// ---- Song choice in a voice graph document -------------------------------------------------------

std::string graph_document(int schema_version, const std::string& layer_params, const std::string& second_layer = "",
                           const std::string& more = "") {
  // The nodes come out in a fixed order: "main" at index 0, "tune" at 1 and, when given, "tune2"
  // at 2. Tests address the layers by these indices. The parameters are pasted in as raw JSON,
  // which lets a test pass "null" as well as an object.
  std::string nodes = R"({"kind":"serial","id":"main","children":["tune")" +
                      std::string(second_layer.empty() ? "" : R"(,"tune2")") + R"(]},)" +
                      R"({"kind":"source","id":"tune","type":"song","params":)" + layer_params + "}";
  if (!second_layer.empty()) nodes += R"(,{"kind":"source","id":"tune2","type":"song","params":)" + second_layer + "}";
  // The text in `more` lands after the last member, so it has to begin with a comma, as the
  // control and songs members used below do.
  return R"({"schema":"kivo-live:dsp-preset","schema_version":)" + std::to_string(schema_version) +
         R"(,"document_id":"song-voice","revision":1,"metadata":{"name":"Song voice"},)"
         R"("compatibility":{"minimum_app_version":"2.0.0"},"graph":{"root":"main","nodes":[)" +
         nodes + R"(]},"output":{})" + more + "}";
}

class GraphSongChoiceTest : public songs_testing::SongsFolderTest {
 protected:
  void SetUp() override {
    SongsFolderTest::SetUp();
    // Sixteen songs are enough to fill a layer's list to its limit. The two-digit ids match the
    // index in builtins_, so builtins_[14] is "builtin-14".
    for (int i = 0; i < 16; ++i) {
      builtins_.push_back(fmt::format("builtin-{:02}", i));
      bundle(song(builtins_.back(), "Built-in " + std::to_string(i)));
    }
    ASSERT_TRUE(save_user_song(store_, song("user-000000000001", "Mine")).has_value());
    ASSERT_TRUE(save_user_song(store_, song("user-000000000002", "Other")).has_value());
  }
  // A refusal is recorded with its message and the test goes on with a default Value, so this
  // helper suits only choices that are expected to succeed.
  base::json::Value use(const std::string& document, std::string_view id) {
    auto changed = graph_document_use_song(store_, parsed(document), id);
    EXPECT_TRUE(changed.has_value()) << (changed ? "" : changed.error());
    return changed.value_or(base::json::Value());
  }
  // The result refers into the document passed in, which has to outlive it.
  static const base::json::Value& params(const base::json::Value& document, std::size_t node) {
    return document["graph"]["nodes"][node]["params"];
  }
  std::string ids(std::initializer_list<std::string> list) {
    base::json::Value array = base::json::Value::array();
    for (const std::string& id : list) array.push_back(id);
    return array.dump();
  }

  std::vector<std::string> builtins_;
};

TEST_F(GraphSongChoiceTest, EveryLayerSingsTheListOfTheFirst) {
  // From the first list the other user song leaves and the chosen one is appended, giving
  // builtin-00, builtin-01 and the chosen song at index 2, hence song 2.0. The second layer's own
  // list, builtin-05, is replaced by the same result, and variation goes back from 2.0 to 0.0.
  const auto changed = use(graph_document(3, R"({"songs":["builtin-00","user-000000000002","builtin-01"],"song":1.0,"variation":2.0,"gain_db":-3.0})",
                                          R"({"songs":["builtin-05"]})"),
                           "user-000000000001");
  for (std::size_t node : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(params(changed, node)["songs"], parsed(R"(["builtin-00","builtin-01","user-000000000001"])"));
    // The number type is checked apart from the value, because comparing with 2.0 need not tell an
    // integer 2 from a float.
    EXPECT_TRUE(params(changed, node)["song"].is_number_float());
    EXPECT_EQ(params(changed, node)["song"], 2.0);
    EXPECT_TRUE(params(changed, node)["variation"].is_number_float());
    EXPECT_EQ(params(changed, node)["variation"], 0.0);
  }
  EXPECT_EQ(params(changed, 1)["gain_db"], -3.0) << "other parameters stay";
  // A chosen user song travels inside the document, so the document gains a songs member holding
  // that one song.
  ASSERT_EQ(changed["songs"].size(), 1u);
  EXPECT_EQ(changed["songs"][0]["id"], "user-000000000001");
  EXPECT_FALSE(changed.contains("content_hash"));
}

TEST_F(GraphSongChoiceTest, AListedSongKeepsTheOrderAndOtherUserSongsLeave) {
  // The chosen song starts at index 2. Once the user song before it is gone it sits at index 1, so
  // the index has to be taken from the new list, not the old one.
  const auto changed = use(graph_document(3, R"({"songs":["builtin-03","user-000000000002","builtin-01"]})"), "builtin-01");
  EXPECT_EQ(params(changed, 1)["songs"], parsed(R"(["builtin-03","builtin-01"])"));
  EXPECT_EQ(params(changed, 1)["song"], 1.0);
  EXPECT_FALSE(changed.contains("songs")) << "a built-in song is never embedded";
}

TEST_F(GraphSongChoiceTest, SixteenBuiltInsMakeRoomForAUserSong) {
  base::json::Value list = base::json::Value::array();
  for (const std::string& id : builtins_) list.push_back(id);
  // The list already holds sixteen, so the last built-in song, builtin-15, gives way and the user
  // song takes index 15. Appending without dropping one would make seventeen.
  const auto changed = use(graph_document(3, R"({"songs":)" + list.dump() + "}"), "user-000000000001");
  const auto& songs = params(changed, 1)["songs"];
  ASSERT_EQ(songs.size(), 16u);
  EXPECT_EQ(songs[14], "builtin-14");
  EXPECT_EQ(songs[15], "user-000000000001");
  EXPECT_EQ(params(changed, 1)["song"], 15.0);
}

TEST_F(GraphSongChoiceTest, ALayerWithoutSongsGetsOneAndVersionsRise) {
  // Choosing a user song raises a version 2 document to 3. The layer has no songs parameter, so
  // the list starts with the chosen song at index 0.
  const auto from_v2 = use(graph_document(2, R"({})"), "user-000000000001");
  EXPECT_EQ(params(from_v2, 1)["songs"], parsed(R"(["user-000000000001"])"));
  EXPECT_EQ(params(from_v2, 1)["song"], 0.0);
  EXPECT_EQ(from_v2["schema_version"], 3);
  // Null parameters are accepted like an empty object, and a document already at version 3 stays
  // there.
  const auto from_v3 = use(graph_document(3, "null"), "user-000000000001");
  EXPECT_EQ(from_v3["schema_version"], 3);
}

TEST_F(GraphSongChoiceTest, ABuiltInChoiceDropsEmbeddedSongsNoLongerListed) {
  std::string embedded;
  song("user-000000000002", "Other").serialize(embedded);
  // The embedded song is in the layer's list at first. Choosing builtin-02 removes it from the
  // list and then from the document, and the songs member goes with it rather than staying as an
  // empty array.
  const auto changed = use(graph_document(3, R"({"songs":["user-000000000002","builtin-02"]})", "", R"(,"songs":[)" + embedded + "]"),
                           "builtin-02");
  EXPECT_EQ(params(changed, 1)["songs"], parsed(R"(["builtin-02"])"));
  EXPECT_FALSE(changed.contains("songs"));
  EXPECT_EQ(changed["schema_version"], 3);
}

TEST_F(GraphSongChoiceTest, SongMacrosAreRescaledToTheNewList) {
  // The song macro starts with a range of 0 to 9 and a default of 0.2, neither of which fits the
  // new lists, so values left unchanged would show up.
  const std::string control =
      R"(,"control":{"macros":[{"id":"song","label":"Song","default":0.2,"targets":[{"node":"tune","param":"song","min":0,"max":9}]},)"
      R"({"id":"variation","label":"Variation","default":0.7,"targets":[{"node":"tune","param":"variation","min":0,"max":3}]},)"
      R"({"id":"other","label":"Other","default":0.4,"targets":[{"node":"tune","param":"gain_db","min":-6,"max":0}]}]})";
  struct Case {
    const char* name;
    std::string songs;
    const char* chosen;
    double max;
    double song_default;
  };
  // The range ends at the last index, and the default is the chosen song's place in that range:
  // index 3 of 0 to 3 gives 1.0. A single song would make the range 0 to 0, so its end is held at
  // 1.
  const Case cases[] = {
      {"one song", "[]", "user-000000000001", 1.0, 0.0},
      {"four songs, the chosen at 3", R"(["builtin-00","builtin-01","builtin-02"])", "user-000000000001", 3.0, 1.0},
      {"two songs, the chosen first", R"(["builtin-04","builtin-05"])", "builtin-04", 1.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto changed = use(graph_document(3, R"({"songs":)" + c.songs + "}", "", control), c.chosen);
    const auto& macros = changed["control"]["macros"];
    EXPECT_EQ(macros[0]["targets"][0]["min"], 0.0);
    EXPECT_EQ(macros[0]["targets"][0]["max"], c.max);
    EXPECT_EQ(macros[0]["default"], c.song_default);
    // The variation default falls from 0.7 to 0 in step with the variation parameter, which a new
    // choice also resets. The third macro drives gain_db and keeps its default.
    EXPECT_EQ(macros[1]["default"], 0.0);
    EXPECT_EQ(macros[1]["targets"][0]["max"], 3.0) << "the variation macro keeps its targets";
    EXPECT_EQ(macros[2]["default"], 0.4);
  }
}

TEST_F(GraphSongChoiceTest, FailuresReturnAMessageOnly) {
  struct Case {
    const char* name;
    std::string document;
    const char* song;
    std::string want_start;
  };
  // The last case differs from the version 2 document accepted earlier only in choosing a built-in
  // song. That choice does not raise the version, so the song source is refused under version 2.
  const Case cases[] = {
      {"no graph", R"({"schema":"kivo-live:dsp-preset"})", "builtin-00", "invalid voice graph: "},
      {"unknown song", graph_document(3, "{}"), "nope", "Song not found: nope"},
      {"no song layer",
       R"({"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"plain-voice","revision":1,"metadata":{"name":"Plain"},)"
       R"("compatibility":{"minimum_app_version":"2.0.0"},"graph":{"root":"g","nodes":[{"kind":"effect","id":"g","type":"gain","params":{}}]},"output":{}})",
       "builtin-00", "This voice has no song layers."},
      {"a version 2 document with a built-in song", graph_document(2, "{}"), "builtin-00",
       "node 'tune' uses a source or a side input, which needs schema_version 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = graph_document_use_song(store_, parsed(c.document), c.song);
    ASSERT_FALSE(changed.has_value());
    EXPECT_TRUE(changed.error().starts_with(c.want_start)) << changed.error();
  }
}

}  // namespace kivo::app::song_commands_test
