/*
 * Checks how preset files become a list of entries plus a list of issues. Tests write files into
 * user, older user, factory and tombstone folders below a temp folder, then call load() for the
 * files as read, or collect() for the merged list with tombstones applied, one entry per id, and
 * sorting. A bad file is expected to add an issue and leave the other files usable. The last tests
 * cover carriers and songs, which a graph load registers through assets_ from the folder beside
 * the factory presets. Their order of calls matters, because a root is handled once.
 */
#include "app/presets/preset_library/dsp_preset_library.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "config_test_support.h"
#include "kivo-base/log.h"
#include "kivo-base/sha256.h"
#include "preset_test_support.h"
#include "kivo-dsp/legacy_voice_preset.h"

namespace kivo::app::dsp_preset_library_test {
namespace {
namespace fs = std::filesystem;
using testing::graph_text;
using testing::legacy_voice_text;
using testing::v1_text;
using testing::write_file;

class PresetLibrary : public testing::TempFolderTest {
 protected:
  // The folders are set by hand and not created, so a test starts with missing folders and adds
  // just the files it needs.
  void SetUp() override {
    TempFolderTest::SetUp();
    dirs_.user_dir = folder_ / "data" / "dsp-presets" / "v1";
    dirs_.tombstones_dir = folder_ / "data" / "dsp-presets" / "tombstones";
    dirs_.legacy_dirs = {folder_ / "data" / "presets"};
    dirs_.factory_dirs = {folder_ / "share" / "presets"};
    base::set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)});
  }
  void TearDown() override {
    // The sink keeps a reference to log_, so it must be taken out before the fixture and its
    // stream are destroyed.
    base::set_log_sinks({});
    TempFolderTest::TearDown();
  }

  fs::path user(std::string_view name) const { return dirs_.user_dir / name; }
  fs::path legacy(std::string_view name) const { return dirs_.legacy_dirs.front() / name; }
  fs::path factory(std::string_view name) const { return dirs_.factory_dirs.front() / name; }
  fs::path tombstone(std::string_view name) const { return dirs_.tombstones_dir / name; }

  DspPresetLibrary load() { return load_dsp_preset_library(dirs_, assets_); }
  DspPresetLibrary collect() { return collect_dsp_presets(dirs_, assets_); }

  // Keeps the library's order, so comparing with a vector checks the order as well as the content.
  static std::vector<std::string> ids(const DspPresetLibrary& library) {
    std::vector<std::string> out;
    for (const DspPresetEntry& entry : library.presets) out.push_back(entry.id);
    return out;
  }
  static std::vector<std::string> names(const DspPresetLibrary& library) {
    std::vector<std::string> out;
    for (const DspPresetEntry& entry : library.presets) out.push_back(entry.name);
    return out;
  }

  DspPresetDirs dirs_;
  dsp::GuardedCarrierRegistry carriers_;
  dsp::SongLibrary songs_;
  // Works on the two members above, so it is declared after them and destroyed before them. It
  // remembers the roots it has handled, which makes repeated loads within one test depend on each
  // other.
  FactoryAssets assets_{&carriers_, songs_};
  std::ostringstream log_;
};

TEST_F(PresetLibrary, EmptyOrMissingFoldersGiveNothing) {
  auto library = load();
  EXPECT_TRUE(library.presets.empty());
  EXPECT_TRUE(library.issues.empty());
  fs::create_directories(dirs_.user_dir);
  fs::create_directories(dirs_.legacy_dirs.front());
  // The first call met missing folders; this one meets two empty ones and a factory folder that is
  // still missing. Neither state counts as an issue.
  library = collect();
  EXPECT_TRUE(library.presets.empty());
  EXPECT_TRUE(library.issues.empty());
}

TEST_F(PresetLibrary, ListsOnlyLowerCaseJsonNamesAfterAFirstCharacter) {
  write_file(user("Foo.JSON"), v1_text("foo-upper", 1, "Foo"));
  write_file(user(".json"), v1_text("dot-only", 1, "Dot"));
  write_file(user("a.b.json"), v1_text("a-b", 1, "AB"));
  write_file(user("notes.txt"), "x");
  write_file(user(".voice-a.json.0123.tmp"), "partial");
  // Skipped names are silent: four of the five files give neither an entry nor an issue. Just
  // "a.b.json" has the exact ending ".json" with something before it.
  auto library = load();
  EXPECT_EQ(ids(library), std::vector<std::string>{"a-b"});
  EXPECT_TRUE(library.issues.empty());
  EXPECT_EQ(library.presets.front().fileName, "a.b.json");
}

TEST_F(PresetLibrary, UserStoreFilesBecomeEntriesOrIssues) {
  write_file(user("a-v1.json"), v1_text("voice-a", 1, "Voice A", -3.0, "9.0.0"));
  write_file(user("b-not-preset.json"), R"({"hello":"world"})");
  write_file(user("c-graph-new.json"), graph_text("graph-new", "New Graph", "2.0.0"));
  write_file(user("d-graph.json"), graph_text("graph-ok", "Graph OK"));
  write_file(user("e-big.json"), std::string(70000, ' '));
  ::mkfifo(user("f-fifo.json").c_str(), 0600);

  auto library = load();
  // Entries and issues both follow the file names, which is why the files carry the prefixes a to
  // f.
  ASSERT_EQ(ids(library), (std::vector<std::string>{"voice-a", "graph-ok"}));
  EXPECT_EQ(library.presets[0].schemaVersion, 1u);  // 9.0.0 is not checked for v1 documents
  EXPECT_FALSE(library.presets[0].graphVersion.has_value());
  EXPECT_EQ(library.presets[1].schemaVersion, 3u);
  EXPECT_EQ(library.presets[1].graphVersion, DspPresetGraphVersion::only);
  EXPECT_EQ(library.presets[1].source, DspPresetSource::user);

  // The code depends on how far the file was recognised. A graph that needs 2.0.0 on a 1.4.0 build
  // is a graph issue, while unknown JSON, 70000 bytes against the limit of 65536, and the FIFO
  // fall under the v1 code.
  ASSERT_EQ(library.issues.size(), 4u);
  EXPECT_EQ(library.issues[0].fileName, "b-not-preset.json");
  EXPECT_EQ(library.issues[0].code, "invalid_v1_preset");
  EXPECT_EQ(library.issues[0].source, DspPresetSource::user);
  EXPECT_EQ(library.issues[1],
            (DspPresetIssue{"c-graph-new.json", "invalid_graph_preset",
                            "this voice requires Kivo 2.0.0 or newer; this build is Kivo 1.4.0", DspPresetSource::user}));
  EXPECT_EQ(library.issues[2],
            (DspPresetIssue{"e-big.json", "invalid_v1_preset", "preset exceeds the 65536 byte limit", DspPresetSource::user}));
  // Opening a FIFO for reading blocks until a writer comes, so a plain open would hang here. The
  // reader has to refuse it as an issue instead.
  EXPECT_EQ(library.issues[3].fileName, "f-fifo.json");
  EXPECT_EQ(library.issues[3].code, "invalid_v1_preset");

  dirs_.graph_engine_enabled = false;
  library = load();
  EXPECT_EQ(ids(library), std::vector<std::string>{"voice-a"});
  // With the engine off, graph files are passed over without an entry or an issue. The four issues
  // become three, and e-big.json moves from index 2 to 1.
  ASSERT_EQ(library.issues.size(), 3u);  // no graph issue while the engine is off
  EXPECT_EQ(library.issues[1].fileName, "e-big.json");
}

// A graph preset's controls name its effect nodes: the graph's rule checks them, the entry lists it
// and both its graph and its v1 face keep them; a control on a node the graph lacks is the graph
// reader's issue.
TEST_F(PresetLibrary, GraphPresetsWithControlsOnTheirNodesAreListed) {
  const auto with_control = [](std::string_view id, std::string_view node) {
    std::string text = graph_text(id, "Keyed");
    const std::string metadata = R"("metadata":{"name":"Keyed")";
    // The search text must match what graph_text writes, byte for byte. If it is not found,
    // replace gets npos and throws out_of_range.
    text.replace(text.find(metadata), metadata.size(),
                 std::string(metadata) + R"(,"controls":[{"effect_instance_id":")" + std::string(node) +
                     R"(","param":"gain_db","label":"Level","min":-24.0,"max":0.0,"step":0.5}])");
    return text;
  };
  write_file(user("g-with-controls.json"), with_control("keyed-graph", "g"));
  write_file(user("h-missing-node.json"), with_control("keyed-missing", "nowhere"));
  auto library = load();
  ASSERT_EQ(ids(library), std::vector<std::string>{"keyed-graph"});
  const DspPresetEntry& entry = library.presets[0];
  ASSERT_TRUE(entry.graph.has_value());
  ASSERT_EQ(entry.graph->metadata.controls.size(), 1u);
  EXPECT_EQ(entry.graph->metadata.controls[0].effect_instance_id, "g");
  EXPECT_EQ(entry.document.metadata.controls, entry.graph->metadata.controls);
  ASSERT_EQ(library.issues.size(), 1u);
  EXPECT_EQ(library.issues[0].fileName, "h-missing-node.json");
  EXPECT_EQ(library.issues[0].message, "control references missing effect node 'nowhere'");
}

TEST_F(PresetLibrary, ANameThatIsNotUtf8IsReportedAsUnknown) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the name cannot be shown as text. The file
  // is still read and its failure reported. The test needs a file system that accepts such names.
  write_file(user("\xff\xfe.json"), R"({"hello":"world"})");
  auto library = load();
  ASSERT_EQ(library.issues.size(), 1u);
  EXPECT_EQ(library.issues[0].fileName, "unknown.json");
}

TEST_F(PresetLibrary, VoiceFilesAreConvertedWithTheirSourceKeys) {
  write_file(legacy("Robot.JSON"), legacy_voice_text("Ignored"));
  write_file(legacy("robot.json"), legacy_voice_text("Old Robot"));
  write_file(legacy("broken.json"), R"({"name":"No effects"})");
  write_file(factory("banana.json"), legacy_voice_text("Banana"));
  // Robot.JSON is skipped for its upper-case ending, so two of the three older user files are
  // read: one converts and one fails.
  auto library = load();
  ASSERT_EQ(library.presets.size(), 2u);
  EXPECT_EQ(library.presets[0].id, dsp::legacy_document_id("legacy-user/robot.json"));
  EXPECT_TRUE(library.presets[0].isLegacy);
  EXPECT_EQ(library.presets[0].source, DspPresetSource::legacy_user);
  // The id is derived from the source key, not from the name on disk: factory file banana.json has
  // the key factory/banana_buddy.json.
  EXPECT_EQ(library.presets[1].id, dsp::legacy_document_id("factory/banana_buddy.json"));
  EXPECT_TRUE(library.presets[1].isFactory);
  ASSERT_EQ(library.issues.size(), 1u);
  EXPECT_EQ(library.issues[0].code, "invalid_legacy_preset");
  EXPECT_EQ(library.issues[0].source, DspPresetSource::legacy_user);
  EXPECT_EQ(library.issues[0].fileName, "broken.json");
}

// The key is the origin plus the lower-cased file name, without the folder. Former names are put
// in for factory files alone: Space_Trooper.json becomes star_trooper.json there, while
// banana.json from the older user folder keeps its name.
TEST_F(PresetLibrary, ClassifiesVoiceFilesByOriginAndFormerName) {
  EXPECT_EQ(classify_legacy_voice_file(DspPresetSource::legacy_user, "/x/Robot.JSON"), "legacy-user/robot.json");
  EXPECT_EQ(classify_legacy_voice_file(DspPresetSource::user, "/x/Robot.json"), "user/robot.json");
  EXPECT_EQ(classify_legacy_voice_file(DspPresetSource::factory, "/x/Robot.json"), "factory/robot.json");
  EXPECT_EQ(classify_legacy_voice_file(DspPresetSource::factory, "/x/Space_Trooper.json"), "factory/star_trooper.json");
  EXPECT_EQ(classify_legacy_voice_file(DspPresetSource::legacy_user, "/x/banana.json"), "legacy-user/banana.json");
}

// A graph file whose name matches a voice file, ignoring case, is laid over that voice; without a
// match it stands alone. A file in graph-v31 replaces the content of its namesake in graph. With
// no namesake, as for extra.json, it gives neither an entry nor an issue.
TEST_F(PresetLibrary, FactoryGraphPresetsOverlayOrStandAlone) {
  write_file(factory("Robot.json"), legacy_voice_text("Robot"));
  write_file(factory("graph/robot.json"), graph_text("robot-graph", "Robot Graph"));
  write_file(factory("graph/new.json"), graph_text("new-graph", "New", "1.0.0", -6.0));
  write_file(factory("graph/zz.json"), graph_text("zz", "Two characters"));
  write_file(factory("graph-v31/new.json"), graph_text("new-graph", "New v31", "1.0.0", -4.0));
  write_file(factory("graph-v31/extra.json"), graph_text("extra-graph", "Extra"));

  auto library = load();
  ASSERT_EQ(library.presets.size(), 2u);
  const DspPresetEntry& robot = library.presets[0];
  // An overlay leaves the voice's id, path and schema version in place and adds the graph, whose
  // own id stays inside it.
  EXPECT_EQ(robot.id, dsp::legacy_document_id("factory/robot.json"));
  EXPECT_EQ(robot.graphVersion, DspPresetGraphVersion::overlay);
  EXPECT_EQ(robot.path, factory("Robot.json"));
  EXPECT_EQ(robot.schemaVersion, 1u);
  ASSERT_TRUE(robot.graph.has_value());
  EXPECT_EQ(robot.graph->document_id, "robot-graph");

  const DspPresetEntry& only = library.presets[1];
  EXPECT_EQ(only.id, "new-graph");
  EXPECT_EQ(only.name, "New v31");
  // The content came from graph-v31, yet the path still names the file in graph.
  EXPECT_EQ(only.path, factory("graph/new.json"));
  EXPECT_EQ(only.fileName, "new.json");
  EXPECT_EQ(only.graphVersion, DspPresetGraphVersion::only);
  EXPECT_EQ(only.schemaVersion, 3u);
  // A graph that stands alone still carries a v1 document, here a chain of one gain effect under a
  // fixed instance id.
  ASSERT_EQ(only.document.chain.size(), 1u);
  EXPECT_EQ(only.document.chain[0].effect_instance_id, "graph-only-stand-in");
  EXPECT_EQ(only.document.chain[0].type, "gain");

  ASSERT_EQ(library.issues.size(), 1u);
  EXPECT_EQ(library.issues[0].fileName, "zz.json");
  EXPECT_EQ(library.issues[0].code, "invalid_graph_preset");
  EXPECT_EQ(library.issues[0].source, DspPresetSource::factory);

  dirs_.voice_updates_enabled = false;
  library = load();
  ASSERT_EQ(library.presets.size(), 2u);
  // With voice updates off, graph-v31 is left out and the name falls back from "New v31" to "New".
  EXPECT_EQ(library.presets[1].name, "New");
  dirs_.graph_engine_enabled = false;
  library = load();
  // Without the engine, just the plain voice remains. The issue for zz.json goes too.
  ASSERT_EQ(library.presets.size(), 1u);
  EXPECT_FALSE(library.presets[0].graphVersion.has_value());
  EXPECT_TRUE(library.issues.empty());
}

TEST_F(PresetLibrary, AGraphDocumentIdOfTwoCharactersIsAnIssue) {
  // The graph reader validates the id before a v1 face is built, so its message is the one shown.
  write_file(user("zz.json"), graph_text("zz", "Two"));
  write_file(factory("graph/zz.json"), graph_text("zz", "Two"));
  auto library = load();
  EXPECT_TRUE(library.presets.empty());
  ASSERT_EQ(library.issues.size(), 2u);
  // The same id failure has the v1 code in the user folder and the graph code in the factory
  // folder. The version refusal in UserStoreFilesBecomeEntriesOrIssues has the graph code even for
  // a user file, so the code alone does not tell the kind of document.
  EXPECT_EQ(library.issues[0].code, "invalid_v1_preset");
  EXPECT_EQ(library.issues[0].message, "document_id must contain 3 to 128 visible characters");
  EXPECT_EQ(library.issues[1].code, "invalid_graph_preset");
  EXPECT_EQ(library.issues[1].message, "document_id must contain 3 to 128 visible characters");
}

// ---- tombstones and the merged list -------------------------------------------------------------

std::string tombstone_text(std::string_view id, std::string_view name = "Gone", std::string_view source = "user",
                           int schema_version = 1, bool with_time = true) {
  // Doubled braces are literal braces to fmt. The optional last key brings its own comma, so the
  // JSON stays well formed without it. The arguments are not escaped, so they must not contain
  // quotes.
  return fmt::format(R"({{"schemaVersion":{},"documentId":"{}","name":"{}","source":"{}","revision":1{}}})",
                     schema_version, id, name, source, with_time ? R"(,"deletedAtUnix":1700000000)" : "");
}

TEST_F(PresetLibrary, TombstoneFilesAreCheckedInOrder) {
  struct Case {
    std::string name;
    std::string file;
    std::string text;
    std::string want;  // empty: valid
  };
  // Each failing text breaks one rule and meets the others, so the message shows which check
  // fired: "a b.json" does match its id, so the id itself is refused. The array form gives the
  // fields by position, and its time of -5 is accepted. Column 85 is the closing brace of the text
  // without deletedAtUnix, where the reader learns that the field is absent.
  const std::vector<Case> cases = {
      {"valid", "voice-a.json", tombstone_text("voice-a"), ""},
      {"array form", "voice-a.json", R"([1,"voice-a","Gone","legacy_user",3,-5])", ""},
      {"unknown keys ignored", "voice-a.json", R"({"x":1,"schemaVersion":1,"documentId":"voice-a","name":"G","source":"user","revision":1,"deletedAtUnix":0})", ""},
      {"schema 2", "voice-a.json", tombstone_text("voice-a", "Gone", "user", 2), "unsupported tombstone schema version 2"},
      {"unsafe id", "a b.json", tombstone_text("a b"), "tombstone contains an unsafe document ID"},
      {"short id", "ab.json", tombstone_text("ab"), "tombstone contains an unsafe document ID"},
      {"other case", "Voice-A.json", tombstone_text("voice-a"), "tombstone filename does not match its document ID"},
      {"blank name", "voice-a.json", tombstone_text("voice-a", "   "), "tombstone contains an invalid preset name"},
      {"121 characters", "voice-a.json", tombstone_text("voice-a", std::string(121, 'n')),
       "tombstone contains an invalid preset name"},
      {"120 characters", "voice-a.json", tombstone_text("voice-a", std::string(120, 'n')), ""},
      {"factory", "voice-a.json", tombstone_text("voice-a", "Gone", "factory"), "factory presets cannot be tombstoned"},
      {"missing time", "voice-a.json", tombstone_text("voice-a", "Gone", "user", 1, false),
       "missing field `deletedAtUnix` at line 1 column 85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied so that one file accounts for the whole result.
    fs::remove_all(dirs_.tombstones_dir);
    write_file(tombstone(c.file), c.text);
    std::vector<DspPresetIssue> issues;
    const auto tombstones = load_dsp_preset_tombstones(dirs_.tombstones_dir, issues);
    if (c.want.empty()) {
      EXPECT_EQ(tombstones.size(), 1u);
      EXPECT_TRUE(issues.empty()) << issues.front().message;
    } else {
      EXPECT_TRUE(tombstones.empty());
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0].message, c.want);
      // The issue carries the name on disk and the user source, even for the tombstone that claims
      // "factory".
      EXPECT_EQ(issues[0], (DspPresetIssue{c.file, "invalid_preset_tombstone", c.want, DspPresetSource::user}));
    }
  }
}

TEST_F(PresetLibrary, TombstonesHideUserPresetsButNeverFactoryOnes) {
  write_file(factory("robot.json"), legacy_voice_text("Robot"));
  const std::string factory_id = dsp::legacy_document_id("factory/robot.json");
  // Shares its id with the factory voice, so it hides that voice until a tombstone removes it.
  write_file(user(factory_id + ".json"), v1_text(factory_id, 3, "My Robot"));
  write_file(user("voice-b.json"), v1_text("voice-b", 1, "Voice B"));
  write_file(user("Voice-B.json"), v1_text("voice-b", 2, "Voice B"));

  auto library = collect();
  // The two voice-b files differ in name by case alone, so they need a case-sensitive file system.
  // Revision 2 wins over 1.
  ASSERT_EQ(names(library), (std::vector<std::string>{"My Robot", "Voice B"}));
  EXPECT_EQ(library.presets[1].revision, 2u);

  write_file(tombstone(factory_id + ".json"), tombstone_text(factory_id));
  write_file(tombstone("VOICE-B.json"), tombstone_text("voice-b"));
  library = collect();
  // The first tombstone takes away "My Robot", which brings the factory voice with the same id
  // back. The second is refused because VOICE-B.json is not voice-b.json, so "Voice B" stays. User
  // entries still come before factory ones.
  EXPECT_EQ(names(library), (std::vector<std::string>{"Voice B", "Robot"}));
  ASSERT_EQ(library.issues.size(), 1u);
  EXPECT_EQ(library.issues[0].message, "tombstone filename does not match its document ID");

  // A lookup by id sees the same merged view: the user copy is hidden, so the factory entry is
  // returned.
  auto found = find_dsp_preset(dirs_, factory_id, assets_);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->source, DspPresetSource::factory);
  EXPECT_FALSE(find_dsp_preset(dirs_, "missing-id", assets_).has_value());
}

TEST_F(PresetLibrary, KeepsOneEntryPerIdByRankRevisionAndContent) {
  write_file(factory("robot.json"), legacy_voice_text("Robot"));
  const std::string factory_id = dsp::legacy_document_id("factory/robot.json");
  write_file(user("robot-copy.json"), v1_text(factory_id, 3, "Robot"));
  write_file(user("b.json"), v1_text("voice-b", 2, "Revision Two"));
  write_file(user("b.r5.json"), v1_text("voice-b", 5, "Revision Five"));
  // Same id and revision but different content: the first file is kept and the second is reported.
  // No revision can settle which is right.
  write_file(user("c1.json"), v1_text("voice-c", 4, "Conflict One", -3.0));
  write_file(user("c2.json"), v1_text("voice-c", 4, "Conflict Two", -9.0));
  // The same document with another stored hash is the same content.
  auto same = testing::v1_document("voice-d", 1, "Same");
  // The two files differ in layout and in the stored hash, yet must not count as a conflict, so
  // the comparison cannot rest on raw bytes or on that hash.
  write_file(user("d1.json"), same.serialize(base::json::Layout::kPretty));
  same.content_hash.reset();
  write_file(user("d2.json"), same.serialize(base::json::Layout::kCompact));

  auto library = collect();
  EXPECT_EQ(names(library), (std::vector<std::string>{"Conflict One", "Revision Five", "Robot", "Same"}));
  // The user copy outranks the factory voice, and that loss is silent, as is the loss of revision
  // 2 to 5.
  EXPECT_EQ(library.presets[2].source, DspPresetSource::user);
  ASSERT_EQ(library.issues.size(), 1u);
  EXPECT_EQ(library.issues[0], (DspPresetIssue{"c2.json", "conflicting_document_revision",
                                               "preset ID 'voice-c' has conflicting revision 4", DspPresetSource::user}));
}

TEST_F(PresetLibrary, OrdersBySourceThenNameAndMarksNameConflicts) {
  write_file(user("u1.json"), v1_text("user-1", 1, "beta"));
  write_file(user("u2.json"), v1_text("user-2", 1, "Alpha"));
  write_file(user("u3.json"), v1_text("user-3", 1, " robot "));
  write_file(user("u4.json"), v1_text("user-4", 1, "Robots"));
  write_file(legacy("old.json"), legacy_voice_text("Aardvark"));
  write_file(factory("robot.json"), legacy_voice_text("Robot"));
  write_file(factory("zebra.json"), legacy_voice_text("Ape"));

  auto library = collect();
  // User entries come first, then the older user folder, then factory, with names compared without
  // case inside a source. The name is not trimmed for sorting, so the leading space puts " robot "
  // before "Alpha".
  EXPECT_EQ(names(library), (std::vector<std::string>{" robot ", "Alpha", "beta", "Robots", "Aardvark", "Ape", "Robot"}));
  std::vector<bool> conflicts;
  for (const DspPresetEntry& entry : library.presets) conflicts.push_back(entry.nameConflict);
  // The conflict check does trim and ignore case, and it looks across sources: " robot " at index
  // 0 and the factory "Robot" at index 6 mark each other. "Robots" is a different name.
  EXPECT_EQ(conflicts, (std::vector<bool>{true, false, false, false, false, false, true}));
}

TEST_F(PresetLibrary, SortAndDedupWorksOnAGivenList) {
  std::vector<DspPresetEntry> entries(3);
  entries[0].id = "same-id";
  entries[0].revision = 1;
  entries[0].name = "Old";
  entries[1].id = "same-id";
  entries[1].revision = 2;
  entries[1].name = "New";
  entries[2].id = "other";
  entries[2].name = "Another";
  std::vector<DspPresetIssue> issues;
  // Changes the list in place. Revision 1 is dropped for revision 2 without an issue, and the rest
  // is sorted, so "Another" moves from last to first.
  sort_and_dedup_presets(entries, issues);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "Another");
  EXPECT_EQ(entries[1].name, "New");
  EXPECT_TRUE(issues.empty());
}

// ---- factory carriers and songs -----------------------------------------------------------------

constexpr std::string_view kSong =
    R"({"schema":"kivo.song","version":1,"id":"{}","title":"Loop",)"
    R"("provenance":{"author":"Kivo","licence":"CC0","melody":"original"},"key":"C","scale":"major",)"
    R"("tempo_bpm":120.5,"variations":[{"id":"main","label":"Main","chords":"C:4 F:4","lead":"c4 e4 g4 c5"}]})";

std::string song_text(std::string_view id) {
  std::string text(kSong);
  // The id is put in by hand because fmt would read the many single braces of the JSON as format
  // fields.
  text.replace(text.find("{}"), 2, id);
  return text;
}

// Title and provenance repeat those in kSong, so the manifest entry agrees with the song file it
// names.
std::string song_entry(std::string_view id, std::string_view sha) {
  return fmt::format(
      R"({{"id":"{}","file":"{}.json","sha256":"{}","title":"Loop","provenance":{{"author":"Kivo","licence":"CC0","melody":"original"}}}})",
      id, id, sha);
}

// The default hash views a temporary string, which lives until the calling expression ends, after
// fmt has copied it. No test writes the .wav file, so registering must work from the manifest
// alone.
std::string carrier_asset(std::string_view id, std::string_view sha = std::string(64, 'A')) {
  return fmt::format(R"({{"id":"{}","file":"{}.wav","sha256":"{}","sample_rate":48000,"sections":[[0,100]]}})", id, id,
                     sha);
}

class FactoryAssetsTest : public PresetLibrary {
 protected:
  fs::path assets() const { return folder_ / "share" / "assets"; }
  // The locked handle lasts for this one expression, so the count is read under the lock and the
  // lock is released before the test goes on.
  std::size_t carriers() { return dsp::lock_carrier_registry(carriers_)->registrations.size(); }
  // Writes the song files and a manifest that lists them in the given order. A false flag stores a
  // hash that does not fit the text. The extra text lands after the songs array in the top-level
  // object, so it must start with a comma.
  void write_songs(std::string_view extra, const std::vector<std::pair<std::string, bool>>& songs) {
    std::string entries;
    for (const auto& [id, good_hash] : songs) {
      const std::string text = song_text(id);
      write_file(assets() / "songs" / (id + ".json"), text);
      std::string sha = base::sha256_hex(base::sha256(text));
      if (!good_hash) sha = std::string(64, '0');
      if (!entries.empty()) entries += ",";
      entries += song_entry(id, sha);
    }
    write_file(assets() / "songs" / "manifest.json",
               fmt::format(R"({{"schema":"kivo.songs.v1","songs":[{}]{}}})", entries, extra));
  }
};

TEST_F(FactoryAssetsTest, RegistersOnceWithTheFirstGraphLoad) {
  write_file(factory("robot.json"), legacy_voice_text("Robot"));
  write_file(assets() / "carriers" / "manifest.json",
             fmt::format(R"({{"schema":"kivo.carriers.v1","assets":[{}]}})", carrier_asset("hum")));
  write_songs("", {{"loop-a", true}});

  dirs_.graph_engine_enabled = false;
  load();
  EXPECT_EQ(carriers(), 0u);
  // A load with the engine off must not mark the root as handled, or the next load would find
  // nothing left to register.
  EXPECT_EQ(songs_.size(), 0u);
  dirs_.graph_engine_enabled = true;
  load();
  EXPECT_EQ(carriers(), 1u);
  // The manifest gives the hash in upper case; the registry holds it in lower case.
  EXPECT_EQ(dsp::lock_carrier_registry(carriers_)->registrations.at("hum").sha256, std::string(64, 'a'));
  EXPECT_TRUE(songs_.is_bundled("loop-a"));
  EXPECT_NE(log_.str().find("registered 1 voice carriers from " + (assets() / "carriers").string()), std::string::npos)
      << log_.str();
  EXPECT_NE(log_.str().find("registered 1 songs from " + (assets() / "songs").string()), std::string::npos)
      << log_.str();

  // A repaired or added manifest below a handled root is not read again.
  write_file(assets() / "carriers" / "manifest.json",
             fmt::format(R"({{"schema":"kivo.carriers.v1","assets":[{},{}]}})", carrier_asset("hum"),
                         carrier_asset("buzz")));
  load();
  EXPECT_EQ(carriers(), 1u);
}

TEST_F(FactoryAssetsTest, NoAssetsFolderIsSilent) {
  assets_.register_root(folder_ / "share");
  EXPECT_TRUE(log_.str().empty()) << log_.str();
  write_file(assets() / "carriers" / "manifest.json",
             fmt::format(R"({{"schema":"kivo.carriers.v1","assets":[{}]}})", carrier_asset("hum")));
  // The root counts as handled even though it had no assets, so the manifest added since is not
  // read.
  assets_.register_root(folder_ / "share");
  EXPECT_EQ(carriers(), 0u);
}

TEST_F(FactoryAssetsTest, ABrokenCarrierManifestRegistersNothing) {
  struct Case {
    std::string name;
    std::string second;
    std::string want;
  };
  // Each manifest starts with a valid carrier, so a count of zero proves that one bad entry
  // rejects the whole manifest, not just itself.
  const std::vector<Case> cases = {
      {"upper-case id", carrier_asset("Hum"), "voice carriers unavailable: invalid carrier id 'Hum'"},
      {"slash", R"({"id":"x","file":"a/b.wav","sha256":")" + std::string(64, 'a') + R"(","sample_rate":1,"sections":[[0,1]]})",
       "voice carriers unavailable: carrier 'x': file must be a plain name"},
      {"no sections", R"({"id":"x","file":"b.wav","sha256":")" + std::string(64, 'a') + R"(","sample_rate":1,"sections":[]})",
       "voice carriers unavailable: carrier 'x': 1 to 64 sections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root of its own per case, since a second call for the same root would do nothing. The log
    // keeps growing across cases, so the expected messages must differ.
    const fs::path root = folder_ / c.name;
    write_file(root / "assets" / "carriers" / "manifest.json",
               fmt::format(R"({{"schema":"kivo.carriers.v1","assets":[{},{}]}})", carrier_asset("first"), c.second));
    assets_.register_root(root);
    EXPECT_EQ(carriers(), 0u);
    EXPECT_NE(log_.str().find(c.want), std::string::npos) << log_.str();
  }
}

TEST_F(FactoryAssetsTest, SongsStopAtTheFirstFailure) {
  write_songs("", {{"song-a", true}, {"song-b", false}, {"song-c", true}});
  assets_.register_root(folder_ / "share");
  // Unlike carriers, songs are added one by one in manifest order. song-a stays, song-b fails on
  // its hash, and song-c is not reached although it is valid.
  EXPECT_TRUE(songs_.is_bundled("song-a"));
  EXPECT_FALSE(songs_.get("song-b").has_value());
  EXPECT_FALSE(songs_.get("song-c").has_value());
  EXPECT_NE(log_.str().find("bundled songs unavailable: song 'song-b': SHA-256 mismatch"), std::string::npos)
      << log_.str();
}

TEST_F(FactoryAssetsTest, AnUnknownSongManifestKeyOrUpperCaseHashFails) {
  write_songs(R"(,"extra":1)", {{"song-a", true}});
  assets_.register_root(folder_ / "share");
  // An unknown key fails the manifest as a whole, before its valid first song is added.
  EXPECT_EQ(songs_.size(), 0u);
  EXPECT_NE(log_.str().find("bundled songs unavailable: song manifest: unknown field `extra`"), std::string::npos)
      << log_.str();

  // The first root is already handled, so the second manifest needs another one.
  const fs::path root = folder_ / "upper";
  const std::string text = song_text("song-u");
  write_file(root / "assets" / "songs" / "song-u.json", text);
  std::string sha = base::sha256_hex(base::sha256(text));
  // In ASCII an upper-case letter is 32 below its lower-case form: 'a' is 97 and 'A' is 65. Digits
  // pass unchanged.
  std::ranges::transform(sha, sha.begin(), [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
  write_file(root / "assets" / "songs" / "manifest.json",
             fmt::format(R"({{"schema":"kivo.songs.v1","songs":[{}]}})", song_entry("song-u", sha)));
  assets_.register_root(root);
  // The hash has the right value in the wrong case and is still refused, so song hashes are
  // compared exactly, while a carrier hash is turned to lower case.
  EXPECT_FALSE(songs_.get("song-u").has_value());
  EXPECT_NE(log_.str().find("song 'song-u': SHA-256 mismatch"), std::string::npos) << log_.str();
}

}  // namespace
}  // namespace kivo::app::dsp_preset_library_test
