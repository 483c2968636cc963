// The preset library's commands over a data folder and a small factory folder: listings and
// lookups by name, renames, duplicates, exports, deleted presets and the migration of old voice
// files, called as the page calls them and checked against the files on disk.

#include "app/presets/preset_library/preset_commands.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/tests/command_test_support.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo-base/json_write.h"
#include "kivo-base/unicode.h"
#include "preset_test_support.h"
#include "kivo-dsp/legacy_voice_preset.h"
#include "platform/picked_files.h"

namespace kivo::app::preset_commands_test {
namespace {
namespace fs = std::filesystem;
using base::json::Value;
using testing::graph_text;
using testing::legacy_voice_text;
using testing::v1_document;
using testing::v1_text;
using testing::write_file;

// Calls the preset commands with JSON payloads, compares answers or failure texts, and then looks
// at the files, because many rules are about what must stay untouched. The fixture points the
// factory folder at two small voices through an environment variable and resolves the user, legacy
// and tombstone folders from that. Tests write their own files there and the commands read them on
// the next call, so a listing of one user preset has three entries. Within a test the steps share
// one store, and a rename, delete or migration sets up what the later steps see.
constexpr std::uint32_t kMaxRevision = 4294967295u;

// Reads at most 1 MiB. A file that cannot be read gives a marker text, so a comparison fails with
// a visible value instead of ending the test program.
std::string read_text(const fs::path& path) {
  auto bytes = base::read_file_capped(path, 1 << 20);
  return bytes.value_or(std::string("<missing>"));
}

// A data folder under the test's folder and a factory folder with two of the shipped voice files'
// names (their contents are small test voices).
class PresetCommands : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    const char* previous = std::getenv("KIVORVC_PRESETS_DIR");
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // the variable is set below.
    if (previous != nullptr) saved_factory_ = previous;
    factory_ = folder_ / "factory";
    write_file(factory_ / "banana.json", legacy_voice_text("Banana"));
    write_file(factory_ / "disco_robot.json", legacy_voice_text("Disco Robot"));
    ::setenv("KIVORVC_PRESETS_DIR", factory_.c_str(), 1);
    // Runs after the variable is set, since the factory folder is taken from it; resolved earlier,
    // dirs_ would point at some other factory folder.
    auto dirs = resolve_dsp_preset_dirs(*paths_);
    ASSERT_TRUE(dirs.has_value());
    dirs_ = *dirs;
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the old value is put back for the tests
    // that follow. A variable that was unset before is removed, not set to an empty text.
    if (saved_factory_) {
      ::setenv("KIVORVC_PRESETS_DIR", saved_factory_->c_str(), 1);
    } else {
      ::unsetenv("KIVORVC_PRESETS_DIR");
    }
    CommandTest::TearDown();
  }

  fs::path user(std::string_view name) const { return dirs_.user_dir / name; }
  fs::path legacy(std::string_view name) const { return dirs_.legacy_dirs.front() / name; }
  fs::path tombstone(std::string_view name) const { return dirs_.tombstones_dir / name; }

  // Factory voice files have no id of their own to copy into a test; it is derived from the
  // source, so it is looked up by name. An unknown name fails the test and gives an empty id.
  std::string factory_id(std::string_view name) const {
    auto found = find_preset_by_name(dirs_, name);
    EXPECT_TRUE(found.has_value()) << name;
    return found ? found->id : std::string();
  }

  // The answer's JSON text when it resolved; a failure when it did not.
  std::string ok(std::string name, std::string_view payload = "{}") {
    auto answer = call(std::move(name), payload);
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "no answer");
    return answer ? answer->json : std::string();
  }
  // The failure text of a rejected call.
  std::string failure(std::string name, std::string_view payload = "{}") {
    auto answer = call(std::move(name), payload);
    EXPECT_TRUE(answer && !answer->ok) << (answer ? answer->json : "no answer");
    if (!answer) return {};
    auto value = base::json::parse(answer->json);
    // A rejected call answers with a JSON string, which is unwrapped here. An answer of another
    // kind is returned as raw JSON, so the failed comparison shows it.
    return value && value->is_string() ? value->get<std::string>() : answer->json;
  }

  // Goes through the command and not the folders, so it counts what the page would see: deleted
  // and broken presets are absent.
  std::vector<std::string> listed_ids() {
    const Value list = testing::json(ok("list_dsp_presets"));
    std::vector<std::string> ids;
    for (const Value& preset : list.at("presets")) ids.push_back(preset.at("id").get<std::string>());
    return ids;
  }

  fs::path factory_;
  // Empty when the variable was not set before the test, which TearDown treats differently from a
  // variable set to some text.
  std::optional<std::string> saved_factory_;
  DspPresetDirs dirs_;
};

// ---- listing and lookup

TEST_F(PresetCommands, ListingWritesSummariesInOrderWithNullsAndNoGraphVersionForAFlatPreset) {
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Voice"));
  write_file(user("broken.json"), "{");
  const std::string text = ok("list_dsp_presets");
  // The doubled braces are fmt's way to write single ones. The CPU tier is read from the found
  // preset, so the expected text does not depend on how that tier is worked out.
  const std::string summary = fmt::format(
      R"({{"id":"voice-a","revision":1,"name":"Voice","icon":"x","description":"","category":"",)"
      R"("tags":[],"cpuTier":"{}","communityPublicId":null,"communityRevision":null,)"
      R"("communityCreatorHandle":null,"forkedFrom":null,"source":"user","schemaVersion":1,)"
      R"("isFactory":false,"isLegacy":false,"nameConflict":false,"fileName":"voice-a.json"}})",
      find_dsp_preset(dirs_, "voice-a")->cpuTier);
  // rfind with position 0 matches only at the start, so this asks that the text begins with the
  // user preset, ahead of the factory voices.
  EXPECT_EQ(text.rfind(R"({"presets":[)" + summary, 0), 0u) << text;
  // The unreadable file becomes an issue and does not keep the other presets from being listed.
  EXPECT_NE(text.find(R"("issues":[{"source":"user","fileName":"broken.json","code":"invalid_v1_preset","message":)"),
            std::string::npos)
      << text;
  EXPECT_EQ(listed_ids().size(), 3u);  // the user preset and the two factory voices

  const Value voices = testing::json(ok("list_voices"));
  ASSERT_EQ(voices.size(), 3u);
  const std::string voice = ok("list_voices");
  EXPECT_EQ(voice.rfind(R"([{"id":"voice-a","name":"Voice","icon":"x","description":"","category":"","tags":[],)", 0),
            0u)
      << voice;
  // The brace right after nameConflict shows that a voice entry ends there, without the file name
  // that the preset listing adds.
  EXPECT_NE(voice.find(R"("source":"user","isFactory":false,"isLegacy":false,"nameConflict":false})"),
            std::string::npos);
}

TEST_F(PresetCommands, GraphPresetsCarryTheirGraphVersion) {
  write_file(user("graph-a.json"), graph_text("graph-a", "Graph"));
  const std::string text = ok("list_dsp_presets");
  // In the flat summary the brace follows the file name directly. For a graph preset one more
  // field comes between them.
  EXPECT_NE(text.find(R"("fileName":"graph-a.json","graphVersion":"only"})"), std::string::npos) << text;
}

TEST_F(PresetCommands, LookupsByNameIdAndFormerName) {
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Robot Voice"));
  const std::string banana = factory_id("Banana");
  const std::string disco = factory_id("Disco Robot");
  struct Case {
    const char* what;
    const char* query;
    std::string id;  // empty: not found
  };
  // Names are matched without regard to case or outer blanks, ids exactly. "VOICE-A" is therefore
  // no id, and as a name it matches nothing because the preset is called Robot Voice. "Goo Beast"
  // is an old name too, but the voice it leads to is not in this test's factory folder.
  const Case cases[] = {
      {"a name in other case with spaces", "  rOBOT vOICE\t", "voice-a"},
      {"a document id", "voice-a", "voice-a"},
      {"an id in other case is a name lookup only", "VOICE-A", ""},
      {"a former name", "banana buddy", banana},
      {"a former name in capitals with spaces", "  ROBOT DISCO ", disco},
      {"a former name of no voice here", "Goo Beast", ""},
      {"an unknown name", "Nope", ""},
  };
  for (const Case& c : cases) {
    auto found = find_preset_with_legacy_alias(dirs_, c.query);
    EXPECT_EQ(found ? found->id : std::string(), c.id) << c.what;
  }
  EXPECT_EQ(testing::json(ok("resolve_dsp_preset_id", R"({"name":" robot disco"})")).get<std::string>(), disco);
  // The message repeats the name as it was given, blanks included, which is why two spaces follow
  // the colon.
  EXPECT_EQ(failure("resolve_dsp_preset_id", R"({"name":" Nope "})"), "DSP preset not found:  Nope ");
}

TEST_F(PresetCommands, AFormerNameDoesNotReachAUserPresetThatCarriesTheCurrentName) {
  // Case and outer blanks do not count in a name, so this preset takes the place of the factory
  // voice Disco Robot in a lookup by name.
  write_file(user("mine.json"), v1_text("mine", 1, " disco robot "));
  auto by_name = find_preset_by_name(dirs_, "DISCO ROBOT");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->id, "mine");  // user records come before factory ones
  // The old name leads to Disco Robot, and that name now finds the user's own preset first. The
  // lookup gives nothing rather than a preset that never had the old name.
  EXPECT_FALSE(find_preset_with_legacy_alias(dirs_, "Robot Disco").has_value());
}

TEST_F(PresetCommands, LegacySourceKeysUseTheLowerCasedFileNameAndTheFormerFactoryName) {
  EXPECT_EQ(classify_legacy_voice_file(DspPresetSource::legacy_user, "/x/Robot.JSON"), "legacy-user/robot.json");
  // The present file name is turned back into the former one before the id is derived. The next
  // line shows the voice's id depends on this, so a change to the mapping would give the voice a
  // new id.
  EXPECT_EQ(classify_legacy_voice_file(DspPresetSource::factory, "/x/banana.json"), "factory/banana_buddy.json");
  EXPECT_EQ(find_dsp_preset(dirs_, factory_id("Banana"))->id, dsp::legacy_document_id("factory/banana_buddy.json"));
}

TEST_F(PresetCommands, GetReturnsTheFlatDocumentByExactId) {
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Voice"));
  write_file(user("graph-a.json"), graph_text("graph-a", "Graph"));
  // The last argument is what makes this preset incompatible. Lookup still finds it, and the
  // failure names it by its title and not its id.
  write_file(user("future.json"), v1_text("future", 1, "Future", -3.0, "9.0.0"));
  const Value document = testing::json(ok("get_dsp_preset", R"({"id":"voice-a"})"));
  EXPECT_EQ(document.at("document_id").get<std::string>(), "voice-a");
  EXPECT_EQ(failure("get_dsp_preset", R"({"id":"Voice-A"})"), "DSP preset not found: Voice-A");
  // A graph preset is found but not returned, since this command hands out flat documents only.
  EXPECT_EQ(failure("get_dsp_preset", R"({"id":"graph-a"})"), "This voice is edited in the graph Voice Lab.");
  EXPECT_EQ(failure("get_dsp_preset", R"({"id":"future"})").rfind("DSP preset 'Future' is incompatible: ", 0), 0u);
}

// ---- editing

TEST_F(PresetCommands, RenameWritesANewRevisionOrRefuses) {
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Voice"));
  write_file(user("other.json"), v1_text("other", 1, "Other"));
  // The highest revision a 32-bit number can hold; one more would wrap to 0. The check for
  // maxed.r0.json at the end looks for just that file.
  write_file(user("maxed.r4294967295.json"), v1_text("maxed", kMaxRevision, "Maxed"));
  write_file(legacy("Old.json"), legacy_voice_text("Old Voice"));
  // The key has the lower-cased file name, so Old.json gives the id of legacy-user/old.json.
  const std::string legacy_id = dsp::legacy_document_id("legacy-user/old.json");
  const std::string first = read_text(user("voice-a.json"));
  struct Case {
    const char* what;
    std::string id;
    const char* name;
    std::string error;  // empty: renamed
    const char* file = "";
  };
  // The refusals for voice-a come before its successful rename, as they rely on its name still
  // being "Voice". A name equal after trimming is refused, while "voice" passes: a preset does not
  // collide with itself, only with others, whatever the case. The factory row asks for the voice's
  // present name and still gets the read-only message, so that check comes first.
  const Case cases[] = {
      {"the identical name", "voice-a", "Voice", "the voice already has that name"},
      {"the name with blanks around it", "voice-a", "  Voice ", "the voice already has that name"},
      {"another preset's name in other case", "voice-a", "OTHER", "a DSP preset named 'OTHER' already exists"},
      {"a factory preset's name", "voice-a", " banana ", "a DSP preset named 'banana' already exists"},
      {"a factory preset, before any name check", factory_id("Banana"), "Banana",
       "factory voices are read-only; duplicate this voice before renaming it"},
      {"an unknown id", "nope-id", "X", "DSP preset not found: nope-id"},
      {"the last revision", "maxed", "Maxed Out", "preset revision limit reached"},
      {"its own name in other case", "voice-a", "voice", "", "voice-a.r2.json"},
      {"a legacy preset", legacy_id, "Renamed Old", "", ""},
  };
  for (const Case& c : cases) {
    const std::string payload = fmt::format(R"({{"id":"{}","newName":"{}"}})", c.id, c.name);
    if (!c.error.empty()) {
      EXPECT_EQ(failure("rename_dsp_preset", payload), c.error) << c.what;
      continue;
    }
    const Value entry = testing::json(ok("rename_dsp_preset", payload));
    // The presets renamed here all start at revision 1, the legacy one included, so a successful
    // rename gives 2.
    EXPECT_EQ(entry.at("revision").get<std::uint64_t>(), 2u) << c.what;
    EXPECT_EQ(entry.at("name").get<std::string>(), base::unicode::trim_white_space(c.name)) << c.what;
    // Looked up again by the old id: a rename changes the name and the revision, and the id stays
    // what other records can refer to.
    EXPECT_EQ(find_dsp_preset(dirs_, c.id)->revision, 2u) << c.what;
  }
  EXPECT_EQ(read_text(user("voice-a.json")), first);  // the first revision is untouched
  EXPECT_EQ(find_dsp_preset(dirs_, "voice-a")->name, "voice");
  EXPECT_TRUE(fs::exists(user(legacy_id + ".r2.json")));  // a legacy rename lands in the user store
  EXPECT_FALSE(fs::exists(user("maxed.r0.json")));
}

TEST_F(PresetCommands, GraphPresetsAreRenamedAsGraphsAndFlatOnesCannotTakeAGraphRevision) {
  write_file(user("graph-a.json"), graph_text("graph-a", "Graph"));
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Voice"));
  const Value entry = testing::json(ok("rename_dsp_preset", R"({"id":"graph-a","newName":"Graph Two"})"));
  EXPECT_EQ(entry.at("fileName").get<std::string>(), "graph-a.r2.json");
  // The new revision is written as a graph again; a rename does not flatten the preset.
  EXPECT_EQ(find_dsp_preset(dirs_, "graph-a")->graphVersion, DspPresetGraphVersion::only);

  // The found entry holds the graph behind a pointer, so the test takes its own copy before
  // changing the name and moving it into the call.
  auto graph = find_dsp_preset(dirs_, "graph-a")->graph->clone();
  graph.metadata.name = "Flat As Graph";
  // The graph itself was good enough to be stored under graph-a. It is refused because voice-a has
  // flat revisions, and one id cannot go from flat to graph.
  auto refused = save_user_preset_revision(dirs_, "voice-a", std::move(graph));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "this voice is not a graph voice; save it as a new voice");
}

TEST_F(PresetCommands, StoreOperationsRefuseWhatTheyCannotStore) {
  write_file(user("graph-a.json"), graph_text("graph-a", "Graph"));
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Voice"));
  const std::string banana = factory_id("Banana");
  // Starts from a graph that was read from the store and replaces only the id and the name, so a
  // refusal has to come from one of those two.
  const auto graph = [&](std::string_view id, std::string_view name) {
    auto document = find_dsp_preset(dirs_, "graph-a")->graph->clone();
    document.document_id = std::string(id);
    document.metadata.name = std::string(name);
    return document;
  };
  // Turns both results into one text. A call that stores something by mistake then shows up as
  // "stored" and the file name in the failed comparison.
  const auto error_of = [](const std::expected<DspPresetFileEntry, std::string>& result) {
    return result ? std::string("stored ") + result->fileName : result.error();
  };
  EXPECT_EQ(error_of(save_v1_preset_revision(dirs_, banana, v1_document(banana, 1, "Banana Two"))),
            "factory voices are read-only; save this draft as a new voice");
  EXPECT_EQ(error_of(save_user_preset_revision(dirs_, banana, graph(banana, "Banana Two"))),
            "factory voices are read-only; save this voice as a new voice");
  // "graph" differs from graph-a's name only in case, which is enough to collide when it is asked
  // for by another preset.
  EXPECT_EQ(error_of(save_v1_preset_revision(dirs_, "voice-a", v1_document("voice-a", 1, "graph"))),
            "a DSP preset named 'graph' already exists");
  // The name is new, so the id alone is the reason. Saving as a new voice must not add a revision
  // to an existing one.
  EXPECT_EQ(error_of(save_preset_as_new_document(dirs_, graph("voice-a", "Fresh"))),
            "a voice with this identity already exists");
  // The id becomes the file name, and a slash in it would lead into another folder.
  EXPECT_EQ(error_of(save_preset_as_new_document(dirs_, graph("a/b", "Fresh"))), "invalid DSP preset ID");
  EXPECT_EQ(error_of(store_new_user_preset(dirs_, v1_document("voice-a", 1, "Voice"))),
            "a preset file named 'voice-a.json' already exists");
  // The same helper and the same name with a free id is stored, which shows that the refusals
  // above were not caused by the document.
  EXPECT_EQ(error_of(save_preset_as_new_document(dirs_, graph("graph-b", "Fresh"))), "stored graph-b.json");
}

TEST_F(PresetCommands, DuplicatesAreNewUserDocumentsForkedFromTheirSource) {
  dsp::DspPresetDocumentV1 community = v1_document("shared-1", 3, "Shared");
  community.public_provenance = dsp::DspPresetPublicProvenance{"maker", "cp-7", 5, std::nullopt};
  ASSERT_TRUE(finalize_user_preset_document(community).has_value());
  // The revision stands both in the document and in the file name, here 3 in each.
  write_file(user("shared-1.r3.json"), community.serialize(base::json::Layout::kPretty));
  write_file(user("graph-a.json"), graph_text("graph-a", "Graph"));
  const std::string banana = factory_id("Banana");

  struct Case {
    const char* what;
    std::string id;
    const char* name;
    const char* handle;  // expected creator handle
  };
  // One source of each kind, and only the community preset has a creator handle to carry over. The
  // blanks around " My Banana " must be gone in the stored name.
  const Case cases[] = {
      {"a factory voice", banana, " My Banana ", ""},
      {"a community preset", "shared-1", "My Shared", "maker"},
      {"a graph preset", "graph-a", "My Graph", ""},
  };
  for (const Case& c : cases) {
    const Value entry =
        testing::json(ok("duplicate_dsp_preset", fmt::format(R"({{"id":"{}","newName":"{}"}})", c.id, c.name)));
    const std::string id = entry.at("id").get<std::string>();
    // "dsp-" and 32 lower-case hexadecimal digits make 36 characters; the search below starts at
    // index 4, just behind the prefix.
    EXPECT_EQ(id.size(), 36u) << c.what;
    EXPECT_EQ(id.rfind("dsp-", 0), 0u) << c.what;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << c.what;
    // A copy counts from 1 again, even the one made from revision 3 of the community preset.
    EXPECT_EQ(entry.at("revision").get<std::uint64_t>(), 1u) << c.what;
    EXPECT_EQ(entry.at("fileName").get<std::string>(), id + ".json") << c.what;
    auto copy = find_dsp_preset(dirs_, id);
    ASSERT_TRUE(copy.has_value()) << c.what;
    EXPECT_EQ(copy->source, DspPresetSource::user) << c.what;
    EXPECT_EQ(copy->name, base::unicode::trim_white_space(c.name)) << c.what;
    EXPECT_EQ(copy->forkedFrom, c.id) << c.what;
    // An absent handle is compared as an empty text, so one column serves the copies with and
    // without a creator.
    EXPECT_EQ(copy->communityCreatorHandle.value_or(""), c.handle) << c.what;
  }
  EXPECT_EQ(find_preset_by_name(dirs_, "My Shared")->communityPublicId, "cp-7");
  // Unlike a rename, a duplicate may not keep its source's name, because afterwards both presets
  // would exist side by side.
  EXPECT_EQ(failure("duplicate_dsp_preset", R"({"id":"shared-1","newName":"Shared"})"),
            "a DSP preset named 'Shared' already exists");
  EXPECT_EQ(failure("duplicate_dsp_preset", R"({"id":"nope-id","newName":"X"})"), "DSP preset not found: nope-id");
}

TEST_F(PresetCommands, ExportWritesAChosenFileOnceAndChecksTheExtensionFirst) {
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Voice"));
  const fs::path out = folder_ / "out";
  fs::create_directories(out);
  struct Case {
    const char* what;
    const char* id;
    fs::path file;
    std::string error;  // empty: written
  };
  // The order matters for the first two rows: the second finds the file that the first wrote and
  // must not replace it. A file called just ".json" has no extension as far as std::filesystem is
  // concerned. The .txt row also has an unknown id, and the message shows that the extension is
  // checked first.
  const Case cases[] = {
      {"capital extension", "voice-a", out / "Voice.JSON", ""},
      {"again onto the same file", "voice-a", out / "Voice.JSON", "a preset file named 'Voice.JSON' already exists"},
      {"a name that is only the extension", "voice-a", out / ".json", "DSP preset files must use the .json extension"},
      {"another extension, before any lookup", "nope-id", out / "voice.txt",
       "DSP preset files must use the .json extension"},
      {"an unknown id", "nope-id", out / "nope.json", "DSP preset not found: nope-id"},
      {"a folder that does not exist", "voice-a", out / "missing" / "v.json",
       "preset destination directory does not exist"},
      {"a place the save dialog did not hand over", "voice-a", folder_ / "autostart" / "kivo.json",
       "Failed to export the preset: choose where to save it in the save dialog"},
      {"a relative path", "voice-a", "voice.json",
       "Failed to export the preset: choose where to save it in the save dialog"},
  };
  // The folder exists, so the refusal for a file in it can only come from the path not having been
  // picked.
  fs::create_directories(folder_ / "autostart");
  for (const Case& c : cases) {
    // Stands in for the save dialog. Paths in the other folder and the relative one are left out
    // on purpose, as the command accepts only files that were remembered for writing.
    if (c.file.parent_path() == out || c.file.parent_path() == out / "missing") {
      platform::remember_picked_file(c.file, platform::PickedFor::kWriting);
    }
    // Built by the JSON writer and not by hand, so a path with characters that need escaping still
    // arrives unchanged.
    const std::string payload =
        base::json::write_compact(Value{{"id", c.id}, {"filePath", c.file.string()}});
    if (c.error.empty()) {
      const Value entry = testing::json(ok("export_dsp_preset", payload));
      EXPECT_EQ(entry.at("fileName").get<std::string>(), c.file.filename().string()) << c.what;
      continue;
    }
    EXPECT_EQ(failure("export_dsp_preset", payload), c.error) << c.what;
  }
  auto exported = dsp::DspPresetDocumentV1::deserialize(read_text(out / "Voice.JSON"));
  ASSERT_TRUE(exported.has_value());
  EXPECT_EQ(exported->document_id, "voice-a");
  EXPECT_FALSE(fs::exists(out / "missing"));
  EXPECT_TRUE(fs::is_empty(folder_ / "autostart"));
  // A relative path would be taken from the working folder, so that is where a wrongly accepted
  // export would have landed.
  EXPECT_FALSE(fs::exists(fs::current_path() / "voice.json"));
  EXPECT_EQ(listed_ids().size(), 3u);  // the library is unchanged
}

// ---- deleted presets

TEST_F(PresetCommands, DeletingHidesAUserPresetAndListsItFirstAmongTheDeleted) {
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Voice"));
  // A record without a preset file, with a deletion time of 5. It is still listed, and it has to
  // come after the preset deleted further down.
  write_file(tombstone("older.json"),
             R"({"schemaVersion":1,"documentId":"older","name":"Older","source":"user","revision":1,"deletedAtUnix":5})");
  const std::string banana = factory_id("Banana");

  EXPECT_EQ(failure("delete_dsp_preset", fmt::format(R"({{"id":"{}"}})", banana)), "factory voices cannot be deleted");
  // The refusal must come before the record is written, or the factory voice would disappear from
  // the listing after all.
  EXPECT_FALSE(fs::exists(tombstone(banana + ".json")));

  const std::string reply = ok("delete_dsp_preset", R"({"id":"voice-a"})");
  EXPECT_EQ(reply, R"({"id":"voice-a","name":"Voice","source":"user","revision":1,"deletedAtUnix":1700000000})");
  // The file and the reply name things differently: the record has documentId and a schema
  // version, while the reply has id and no version.
  EXPECT_EQ(read_text(tombstone("voice-a.json")),
            "{\n  \"schemaVersion\": 1,\n  \"documentId\": \"voice-a\",\n  \"name\": \"Voice\",\n"
            "  \"source\": \"user\",\n  \"revision\": 1,\n  \"deletedAtUnix\": 1700000000\n}");
  // Deleting only adds a record that hides the preset. Restoring depends on this file still being
  // there.
  EXPECT_TRUE(fs::exists(user("voice-a.json")));  // the preset's file stays
  EXPECT_EQ(listed_ids().size(), 2u);
  EXPECT_EQ(ok("list_voices").find("voice-a"), std::string::npos);
  const Value deleted = testing::json(ok("list_deleted_dsp_presets"));
  ASSERT_EQ(deleted.size(), 2u);
  // The newest deletion comes first, 1700000000 before 5.
  EXPECT_EQ(deleted[0].at("id").get<std::string>(), "voice-a");
  // Once hidden, the preset is no longer found, so a second delete fails at the lookup and leaves
  // the record as it is.
  EXPECT_EQ(failure("delete_dsp_preset", R"({"id":"voice-a"})"), "DSP preset not found: voice-a");
}

TEST_F(PresetCommands, ARecordInTheWayRefusesTheDeleteAndLeavesThePresetVisible) {
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Voice"));
  write_file(tombstone("voice-a.json"), "not a record");  // invalid, so the preset stays listed
  // The preset is visible and found, but its record's place is taken. The delete gives up instead
  // of writing over a file it cannot read, and the next line checks that its text survived.
  EXPECT_EQ(failure("delete_dsp_preset", R"({"id":"voice-a"})"), "this voice is already deleted");
  EXPECT_EQ(read_text(tombstone("voice-a.json")), "not a record");
  EXPECT_EQ(listed_ids().size(), 3u);
}

TEST_F(PresetCommands, DeletionsOfOneSecondAreListedByNameWhateverTheCase) {
  // The last number is the deletion time. Charlie has 9 and the others share 7, so the name
  // decides among those three.
  std::vector<DspPresetTombstoneV1> records{
      {1, "id-b", "beta", DspPresetSource::user, 1, 7},
      {1, "id-a", "Alpha", DspPresetSource::user, 1, 7},
      {1, "id-c", "Charlie", DspPresetSource::legacy_user, 1, 9},
      {1, "id-d", "ALPHB", DspPresetSource::user, 1, 7},
  };
  sort_deleted_dsp_presets(records);
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.name);
  // The latest deletion comes first, then the names with case ignored: alpha, alphb, beta. A
  // comparison by bytes would put ALPHB before Alpha, as a capital L sorts before a small one.
  EXPECT_EQ(names, (std::vector<std::string>{"Charlie", "Alpha", "ALPHB", "beta"}));
}

TEST_F(PresetCommands, RestoreBringsThePresetBackOrKeepsTheRecord) {
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Voice"));
  write_file(user("gone-b.json"), v1_text("gone-b", 1, "Gone"));
  ok("delete_dsp_preset", R"({"id":"voice-a"})");
  ok("delete_dsp_preset", R"({"id":"gone-b"})");
  // Removed only after the delete, which needs the preset to be found; what remains is a record
  // without its voice file.
  fs::remove(user("gone-b.json"));
  // The record is valid in itself, but its file is called named.json while its id is "other".
  write_file(tombstone("named.json"),
             R"({"schemaVersion":1,"documentId":"other","name":"X","source":"user","revision":1,"deletedAtUnix":5})");

  EXPECT_EQ(ok("restore_dsp_preset", R"({"id":"voice-a"})"),
            R"({"id":"voice-a","revision":1,"name":"Voice","fileName":"voice-a.json"})");
  // A restore takes the record away, and that alone makes the preset visible again at its old
  // revision.
  EXPECT_FALSE(fs::exists(tombstone("voice-a.json")));
  EXPECT_EQ(listed_ids().size(), 3u);

  struct Case {
    const char* what;
    const char* id;
    std::string error;
  };
  // The row without a record reuses voice-a and depends on the restore above having removed its
  // record. The id ".." is refused for its form, before it could become part of a path.
  const Case cases[] = {
      {"the file is gone", "gone-b", "the retained voice file is missing; restore was not changed"},
      {"an unsafe id", "..", "invalid DSP preset ID"},
      {"a record named unlike its id", "named", "tombstone filename does not match its document ID"},
      {"no record", "voice-a", ""},
  };
  for (const Case& c : cases) {
    const std::string text = failure("restore_dsp_preset", fmt::format(R"({{"id":"{}"}})", c.id));
    if (c.error.empty()) {
      // Only the start is compared, because the rest of the message gives the reason for the
      // failed read.
      EXPECT_EQ(text.rfind("failed to read deleted voice: ", 0), 0u) << c.what << ": " << text;
    } else {
      EXPECT_EQ(text, c.error) << c.what;
    }
  }
  // The failed restore keeps the record, so the voice can still be restored if its file comes
  // back.
  EXPECT_TRUE(fs::exists(tombstone("gone-b.json")));
  const Value deleted = testing::json(ok("list_deleted_dsp_presets"));
  ASSERT_EQ(deleted.size(), 1u);  // the misnamed record is not listed
  EXPECT_EQ(deleted[0].at("id").get<std::string>(), "gone-b");
}

// ---- migration

TEST_F(PresetCommands, MigrationCopiesOnceAndRecognisesItsOwnFilesLater) {
  EXPECT_EQ(ok("preview_dsp_preset_migration"),
            R"({"items":[],"copyCount":0,"alreadyMigratedCount":0,"conflictCount":0,"rejectCount":0})");
  // The preview above ran before this test made the legacy folder, and the run below finds it
  // empty. Both answer with zero counts and no error.
  fs::create_directories(dirs_.legacy_dirs.front());
  EXPECT_EQ(ok("execute_dsp_preset_migration"),
            R"({"items":[],"copiedCount":0,"alreadyMigratedCount":0,"conflictCount":0,"rejectedCount":0,)"
            R"("writeFailedCount":0})");

  write_file(legacy("Robot.JSON"), legacy_voice_text("Robot"));  // not listed: the extension is case-sensitive
  write_file(legacy("Robot.json"), legacy_voice_text("Robot"));
  const std::string id = dsp::legacy_document_id("legacy-user/robot.json");
  // The id is used twice, as the document's id and as the stem of the target file. Only the action
  // differs between preview and run.
  const auto item = [&](std::string_view action) {
    return fmt::format(R"({{"sourceFile":"Robot.json","targetFile":"{0}.json","documentId":"{0}",)"
                       R"("name":"Robot","action":"{1}","reason":null}})",
                       id, action);
  };
  EXPECT_EQ(ok("preview_dsp_preset_migration"),
            R"({"items":[)" + item("copy") +
                R"(],"copyCount":1,"alreadyMigratedCount":0,"conflictCount":0,"rejectCount":0})");
  // The preview must not write anything; the copy appears only after the run below.
  EXPECT_FALSE(fs::exists(user(id + ".json")));
  // The run has its own words, "copied" and copiedCount for the preview's "copy" and copyCount,
  // and one more count for failed writes.
  EXPECT_EQ(ok("execute_dsp_preset_migration"),
            R"({"items":[)" + item("copied") +
                R"(],"copiedCount":1,"alreadyMigratedCount":0,"conflictCount":0,"rejectedCount":0,"writeFailedCount":0})");
  const std::string migrated = read_text(user(id + ".json"));
  EXPECT_EQ(dsp::DspPresetDocumentV1::deserialize(migrated)->document_id, id);

  // Renamed in the app: a new revision, the first one untouched.
  ok("rename_dsp_preset", fmt::format(R"({{"id":"{}","newName":"Robot Two"}})", id));
  EXPECT_EQ(read_text(user(id + ".json")), migrated);
  // The current revision is called Robot Two by now. The source still counts as migrated because
  // its first revision stays unchanged, so a rename does not lead to a second copy.
  EXPECT_EQ(testing::json(ok("execute_dsp_preset_migration")).at("alreadyMigratedCount").get<std::uint64_t>(), 1u);
  EXPECT_EQ(testing::json(ok("preview_dsp_preset_migration")).at("alreadyMigratedCount").get<std::uint64_t>(), 1u);
  EXPECT_TRUE(fs::exists(legacy("Robot.json")));  // sources stay
}

TEST_F(PresetCommands, MigrationReportsEachProblemAsItsFilesItem) {
  // Both names become a_twin.json in lower case and so give the same id. The test needs a file
  // system that keeps the two spellings apart.
  write_file(legacy("a_twin.json"), legacy_voice_text("Twin One"));
  write_file(legacy("A_twin.json"), legacy_voice_text("Twin Two"));
  write_file(legacy("edited.json"), legacy_voice_text("Edited", -3.0));
  write_file(legacy("invalid_target.json"), legacy_voice_text("Invalid Target"));
  write_file(legacy("text.json"), "this is not json");
  // The first run makes the targets that the next two lines then put out of step: one source gets
  // new content, and one migrated target is overwritten with text that does not parse.
  ok("execute_dsp_preset_migration");
  write_file(legacy("edited.json"), legacy_voice_text("Edited", -9.0));
  write_file(user(dsp::legacy_document_id("legacy-user/invalid_target.json") + ".json"), "{ not json");

  const Value preview = testing::json(ok("preview_dsp_preset_migration"));
  struct Case {
    const char* file;
    const char* action;
    const char* reason;  // prefix; null for none
  };
  // The items come in byte order of their file names, capitals first. A_twin.json therefore
  // claimed the shared id in the first run, and a_twin.json is the one in conflict.
  const Case cases[] = {
      {"A_twin.json", "already_migrated", nullptr},
      {"a_twin.json", "conflict", "multiple legacy files resolve to the same stable ID"},
      {"edited.json", "conflict", "target ID exists with different content"},
      {"invalid_target.json", "conflict", "target file is not a valid v1 preset: "},
      {"text.json", "reject", ""},
  };
  const Value& items = preview.at("items");
  // The loop pairs items and cases by index, so the sizes have to agree before it starts.
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(items[i].at("sourceFile").get<std::string>(), c.file);
    EXPECT_EQ(items[i].at("action").get<std::string>(), c.action) << c.file;
    if (c.reason == nullptr) {
      EXPECT_TRUE(items[i].at("reason").is_null()) << c.file;
    } else {
      ASSERT_TRUE(items[i].at("reason").is_string()) << c.file;
      // The empty reason for text.json is a prefix of any text; that there is a message at all is
      // checked after the loop.
      EXPECT_EQ(items[i].at("reason").get<std::string>().rfind(c.reason, 0), 0u) << c.file;
    }
  }
  // The id and the target follow from reading the source, so a file that cannot be parsed has
  // neither of them and no name.
  EXPECT_TRUE(items[4].at("targetFile").is_null());
  EXPECT_TRUE(items[4].at("documentId").is_null());
  EXPECT_TRUE(items[4].at("name").is_null());
  EXPECT_FALSE(items[4].at("reason").get<std::string>().empty());
  // The three conflicts are a_twin.json, edited.json and invalid_target.json; text.json is the one
  // rejection.
  EXPECT_EQ(preview.at("conflictCount").get<std::uint64_t>(), 3u);
  EXPECT_EQ(preview.at("rejectCount").get<std::uint64_t>(), 1u);
  const Value executed = testing::json(ok("execute_dsp_preset_migration"));
  EXPECT_EQ(executed.at("items")[4].at("action").get<std::string>(), "rejected");
  EXPECT_EQ(executed.at("rejectedCount").get<std::uint64_t>(), 1u);
  // The run copies nothing: one file was migrated before, and a conflict is reported without
  // replacing the target.
  EXPECT_EQ(executed.at("copiedCount").get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace kivo::app::preset_commands_test
