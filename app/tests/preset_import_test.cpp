// Preset import from the window: the preview's decision for every kind of file and library, the
// confirmation that reads the file again, and the one-step import, called as the page calls them
// over a data folder and a small factory folder.

#include "app/presets/preset_library/preset_import.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/presets/preset_library/dsp_preset_library.h"
#include "app/presets/preset_library/preset_commands.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/json.h"
#include "preset_test_support.h"
#include "platform/picked_files.h"

namespace kivo::app::preset_import_test {
namespace {
namespace fs = std::filesystem;
using base::json::Value;
using testing::graph_text;
using testing::legacy_voice_text;
using testing::v1_text;
using testing::write_file;

// Gives each test a user store and a factory folder of its own under the base fixture's folder,
// then drives the import commands by name with JSON payloads. Tests seed the store by writing
// files straight into it, and look at the outcome through dirs_, which points at the same folders.
class PresetImport : public testing::CommandTest {
 protected:
  // The base fixture goes first because folder_ and paths_ come from it. The environment variable
  // must be set before the preset folders are resolved, or dirs_ would not point at the factory
  // folder built here.
  void SetUp() override {
    CommandTest::SetUp();
    // Copied into a string at once, since the pointer from getenv may no longer be valid after the
    // setenv below.
    if (const char* previous = std::getenv("KIVORVC_PRESETS_DIR")) saved_factory_ = previous;
    factory_ = folder_ / "factory";
    write_file(factory_ / "banana.json", legacy_voice_text("Banana"));
    // The factory graph voice, in both folders the library may read.
    for (const char* sub : {"graph", "graph-v31"}) {
      write_file(factory_ / sub / "disco.json", graph_text("factory-disco", "Disco Graph", "1.0.0", -6.0, 3));
    }
    ::setenv("KIVORVC_PRESETS_DIR", factory_.c_str(), 1);
    auto dirs = resolve_dsp_preset_dirs(*paths_);
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with empty
    // dirs_. TearDown still runs and puts the variable back.
    ASSERT_TRUE(dirs.has_value());
    dirs_ = *dirs;
  }
  void TearDown() override {
    // The optional keeps a variable that was set to an empty string apart from one that was not
    // set, so each is restored as it was. The environment belongs to the whole process, and a
    // leftover value would reach later tests.
    if (saved_factory_) {
      ::setenv("KIVORVC_PRESETS_DIR", saved_factory_->c_str(), 1);
    } else {
      ::unsetenv("KIVORVC_PRESETS_DIR");
    }
    CommandTest::TearDown();
  }

  fs::path user(std::string_view name) const { return dirs_.user_dir / name; }
  // A file the user chose in the file dialog.
  fs::path file(std::string_view name, std::string_view text) const {
    const fs::path path = folder_ / "chosen" / name;
    write_file(path, text);
    // The import commands read only paths recorded as picked for reading. A test that needs an
    // unpicked file has to call write_file itself.
    platform::remember_picked_file(path, platform::PickedFor::kReading);
    return path;
  }

  Value ok(std::string name, const Value& payload) {
    auto answer = call_with(std::move(name), payload);
    EXPECT_TRUE(answer && answer->ok) << (answer ? answer->json : "no answer");
    return answer && answer->ok ? testing::json(answer->json) : Value();
  }
  // Expects the command to answer with an error and returns its text. A JSON string is decoded to
  // the bare message; any other answer comes back raw, so that it shows up in the caller's
  // comparison.
  std::string failure(std::string name, const Value& payload) {
    auto answer = call_with(std::move(name), payload);
    EXPECT_TRUE(answer && !answer->ok) << (answer ? answer->json : "no answer");
    if (!answer) return {};
    auto value = base::json::parse(answer->json);
    return value && value->is_string() ? value->get<std::string>() : answer->json;
  }

  Value preview(const fs::path& path) { return ok("preview_import_dsp_preset", {{"filePath", path.string()}}); }
  // Sends back the id and hash the preview gave, which tie the confirmation to what was shown. The
  // name is separate because the user may change it between the two steps.
  Value confirm_payload(const fs::path& path, const Value& preview, std::string_view name) {
    return {{"filePath", path.string()},
            {"proposedId", preview.at("proposedId")},
            {"proposedName", std::string(name)},
            {"expectedSourceHash", preview.at("sourceHash")}};
  }

  fs::path factory_;
  std::optional<std::string> saved_factory_;
  DspPresetDirs dirs_;
};

// Accepts "dsp-" followed by exactly 32 lowercase hex digits; regex_match has to cover the whole
// string, so a longer id fails.
bool is_fresh_id(const Value& id) {
  return id.is_string() && std::regex_match(id.get<std::string>(), std::regex("dsp-[0-9a-f]{32}"));
}

// ---- the preview's decision, and what confirming it does

TEST_F(PresetImport, EachActionIsPreviewedAndConfirmedAsItsRowSays) {
  // The store starts with voice-a at revision 1 and voice-b at revision 2. A first revision is
  // stored under the bare id, a later one with an ".rN" suffix.
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Voice A", -3.0));
  write_file(user("voice-b.r2.json"), v1_text("voice-b", 2, "Voice B", -3.0));
  // The legacy factory file carries no id of its own, so the one the library gave it is looked up
  // by name and used in the rows below.
  const std::string banana = find_preset_by_name(dirs_, "Banana")->id;

  struct Case {
    std::string label;
    std::string file_text;
    std::string action;
    bool can_confirm;
    std::string confirm_name;
    std::string stored_file;  // the user store's new file after confirming; empty: confirming is not tried
  };
  // Rows share one store and confirmed imports stay in it, so order matters: the "same content"
  // row must come before the one that adds voice-a revision 2. For voice-b the store holds
  // revision 2, so a file with revision 1 and other content cannot be added and becomes a copy. A
  // flat file with a factory id adds a user revision, but a graph file with a factory id becomes a
  // copy.
  const Case cases[] = {
      {"a new preset", v1_text("voice-new", 1, "Brand New"), "create", true, "Brand New", "voice-new.json"},
      {"the same content", v1_text("voice-a", 1, "Voice A", -3.0), "already_exists", false, "", ""},
      {"a newer revision", v1_text("voice-a", 2, "Voice A", -9.0), "add_revision", true, "Voice A", "voice-a.r2.json"},
      {"an older revision with other content", v1_text("voice-b", 1, "Voice B Old", -9.0), "import_as_copy", true,
       "Voice B Copy", ""},
      {"a flat file over a factory voice", v1_text(banana, 2, "Banana Two", -9.0), "add_revision", true, "Banana Two",
       banana + ".r2.json"},
      {"a graph file over a factory graph", graph_text("factory-disco", "Disco Mine", "1.0.0", -1.0, 9), "import_as_copy",
       true, "Disco Mine", ""},
      {"a new graph file", graph_text("graph-new", "Graph New", "1.0.0", -2.0), "create", true, "Graph New",
       "graph-new.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = file("voice.json", c.file_text);
    const Value shown = preview(path);
    EXPECT_EQ(shown.at("sourceFile"), "voice.json");
    EXPECT_EQ(shown.at("action"), c.action);
    EXPECT_EQ(shown.at("canConfirm"), c.can_confirm);
    EXPECT_EQ(shown.at("nameConflict"), false);
    // A copy needs a new id so that it leaves the existing voice alone; the other actions keep the
    // id found in the file.
    if (c.action == "import_as_copy") {
      EXPECT_TRUE(is_fresh_id(shown.at("proposedId"))) << shown.dump();
    } else {
      EXPECT_EQ(shown.at("proposedId"), shown.at("originalId"));
    }
    if (!c.can_confirm) continue;
    const Value entry = ok("confirm_import_dsp_preset", confirm_payload(path, shown, c.confirm_name));
    EXPECT_EQ(entry.at("name"), c.confirm_name);
    EXPECT_EQ(entry.at("id"), shown.at("proposedId"));
    // Copy rows leave this empty because their id is drawn during the preview, so the table cannot
    // know the file name. They are looked up by id below instead.
    if (!c.stored_file.empty()) {
      EXPECT_TRUE(fs::exists(user(c.stored_file))) << c.stored_file;
    }
    if (c.action == "import_as_copy") {
      const auto stored = find_dsp_preset(dirs_, entry.at("id").get<std::string>());
      ASSERT_TRUE(stored.has_value());
      // A copy starts its own history at revision 1, whatever revision the file had, and keeps the
      // link to its origin in forkedFrom.
      EXPECT_EQ(stored->revision, 1u);
      EXPECT_EQ(stored->forkedFrom, shown.at("originalId").get<std::string>());
    }
  }
  // The factory voice's user revision is listed in its place.
  const auto banana_now = find_dsp_preset(dirs_, banana);
  ASSERT_TRUE(banana_now.has_value());
  // The factory file is still in place, yet the lookup by the same id now returns the user's
  // revision 2.
  EXPECT_EQ(banana_now->source, DspPresetSource::user);
  EXPECT_EQ(banana_now->revision, 2u);
}

TEST_F(PresetImport, AGraphFileReportsItsLeafEffectsAndFormat) {
  // Only the id and name are given, so the effect count and revision expected below follow from
  // graph_text's defaults.
  const Value shown = preview(file("g.json", graph_text("graph-x", "Graph X")));
  EXPECT_EQ(shown.at("format"), "portable_graph");
  EXPECT_EQ(shown.at("effectCount"), 1);
  EXPECT_EQ(shown.at("revision"), 1);
}

TEST_F(PresetImport, ADeletedPresetMustBeRestoredFirst) {
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Voice A"));
  ok("delete_dsp_preset", {{"id", "voice-a"}});
  // Revision 3 is newer than the deleted revision 1 and would otherwise be added; the deletion is
  // what decides here.
  const fs::path path = file("a.json", v1_text("voice-a", 3, "Voice A", -1.0));
  const Value shown = preview(path);
  EXPECT_EQ(shown.at("action"), "restore_required");
  EXPECT_EQ(shown.at("canConfirm"), false);
  // Sent although the preview said canConfirm is false, to show that the command refuses by itself
  // and does not rely on the page to hold it back.
  EXPECT_EQ(failure("confirm_import_dsp_preset", confirm_payload(path, shown, "Voice A")),
            "restore the deleted voice before importing this identity");
}

TEST_F(PresetImport, ALegacyFileIsCreatedUnderTheFreshIdThatItsHashCovers) {
  const fs::path path = file("old.json", legacy_voice_text("Old Voice"));
  const Value shown = preview(path);
  EXPECT_EQ(shown.at("format"), "legacy");
  EXPECT_TRUE(shown.at("originalId").is_null());
  EXPECT_EQ(shown.at("action"), "create");
  EXPECT_TRUE(is_fresh_id(shown.at("proposedId")));

  Value other = confirm_payload(path, shown, "Old Voice");
  // Another well-formed id with the file untouched. The hash of a legacy preview covers the
  // proposed id as well, so swapping the id is reported just like a changed file.
  other["proposedId"] = "dsp-00000000000000000000000000000000";
  EXPECT_EQ(failure("confirm_import_dsp_preset", other),
            "the selected voice file changed after preview; preview it again before importing");
  // The refusal above did not use up the preview: the same id and hash still work. Blanks around
  // the chosen name are trimmed before it is stored.
  const Value entry = ok("confirm_import_dsp_preset", confirm_payload(path, shown, "  Old Voice  "));
  EXPECT_EQ(entry.at("name"), "Old Voice");
  EXPECT_EQ(entry.at("id"), shown.at("proposedId"));
}

TEST_F(PresetImport, ATakenNameBlocksTheConfirmationUntilAnotherIsChosen) {
  write_file(user("voice-a.json"), v1_text("voice-a", 1, "Voice A"));
  // The id is new, so only the name stands in the way. Names are compared without regard to case
  // or outer blanks: "VOICE a " clashes with "Voice A", and the preview reports the stored
  // spelling.
  const fs::path path = file("b.json", v1_text("voice-b", 1, "VOICE a "));
  const Value shown = preview(path);
  EXPECT_EQ(shown.at("nameConflict"), true);
  EXPECT_EQ(shown.at("conflictingName"), "Voice A");
  EXPECT_EQ(shown.at("canConfirm"), false);
  EXPECT_EQ(failure("confirm_import_dsp_preset", confirm_payload(path, shown, "voice a")),
            "a DSP preset named 'voice a' already exists");
  // The same preview succeeds with a free name, so choosing another name needs no new preview.
  EXPECT_EQ(ok("confirm_import_dsp_preset", confirm_payload(path, shown, "Voice B")).at("id"), "voice-b");
}

TEST_F(PresetImport, TheConfirmationReadsTheFileAgainAndDecidesAgain) {
  const fs::path path = file("a.json", v1_text("voice-a", 1, "Voice A"));
  const Value shown = preview(path);
  // Rewrites the picked file in place with the same id, revision and name. Only the last value
  // differs, which is enough to make the hash from the first preview stale.
  write_file(path, v1_text("voice-a", 1, "Voice A", -12.0));
  EXPECT_EQ(failure("confirm_import_dsp_preset", confirm_payload(path, shown, "Voice A")),
            "the selected voice file changed after preview; preview it again before importing");

  const Value again = preview(path);
  EXPECT_EQ(ok("confirm_import_dsp_preset", confirm_payload(path, again, "Voice A")).at("fileName"), "voice-a.json");
  // The identical payload is sent twice. The file and its hash still agree, but the library now
  // holds the voice, so the decision made at confirmation differs from the previewed one.
  EXPECT_EQ(failure("confirm_import_dsp_preset", confirm_payload(path, again, "Voice A")),
            "this exact voice is already in your library");
  // Same id and revision as the stored voice but other content, so the preview proposes a copy
  // under a fresh id.
  const fs::path older = file("a0.json", v1_text("voice-a", 1, "Voice A", -1.0));
  const Value older_shown = preview(older);
  Value same_id = confirm_payload(older, older_shown, "Voice A");
  same_id["proposedId"] = "voice-a";  // a confirmation that skips the copy the preview proposed
  EXPECT_EQ(failure("confirm_import_dsp_preset", same_id),
            "revision 1 cannot replace existing revision 1; import it as a copy instead");
}

TEST_F(PresetImport, FilesNoReaderTakesAreRefusedWithTheirReason) {
  // 70,000 blanks are over the 65,536 byte limit, so both readers refuse the file for its size and
  // the message gives both reasons.
  const std::string big(70'000, ' ');
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // The first row holds a valid preset, so the extension alone causes the refusal.
  const Case cases[] = {
      {"voice.txt", v1_text("voice-a", 1, "A"), "DSP preset files must use the .json extension"},
      {"seven.json", R"({"schema":"kivo-live:dsp-preset","schema_version":7})",
       "this voice file cannot be imported: unsupported preset schema version 7"},
      {"big.json", big,
       "file is neither a valid v1 preset (preset exceeds the 65536 byte limit) nor a valid legacy preset (preset "
       "exceeds the 65536 byte limit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = file(c.name, c.text);
    EXPECT_EQ(failure("preview_import_dsp_preset", {{"filePath", path.string()}}), c.message);
  }
  // The path is recorded as picked without creating the file, so the request gets past the dialog
  // check and fails on reading.
  platform::remember_picked_file(folder_ / "missing.json", platform::PickedFor::kReading);
  EXPECT_EQ(failure("preview_import_dsp_preset", {{"filePath", (folder_ / "missing.json").string()}}),
            "failed to read import file: No such file or directory");
  // A preset file no dialog handed over is not read, whatever its content.
  const fs::path unchosen = folder_ / "elsewhere" / "voice.json";
  write_file(unchosen, v1_text("voice-z", 1, "Z"));
  // One payload serves the three commands: it has the fields a confirmation needs, and the other
  // two give the same refusal with them present.
  for (const char* command : {"preview_import_dsp_preset", "import_dsp_preset", "confirm_import_dsp_preset"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(failure(command, {{"filePath", unchosen.string()},
                                {"proposedId", "voice-z"},
                                {"proposedName", "Z"},
                                {"expectedSourceHash", "x"}}),
              "Failed to import the preset: choose the file in the file dialog");
  }
  EXPECT_FALSE(fs::exists(user("voice-z.json")));
  const fs::path text_file = file("voice.txt", v1_text("voice-a", 1, "A"));
  EXPECT_EQ(failure("import_dsp_preset", {{"filePath", text_file.string()}}),
            "DSP preset files must use the .json extension");
  // The hash "x" cannot match either, so this also shows that the extension is checked before the
  // hash.
  EXPECT_EQ(failure("confirm_import_dsp_preset", {{"filePath", text_file.string()},
                                                  {"proposedId", "voice-a"},
                                                  {"proposedName", "A"},
                                                  {"expectedSourceHash", "x"}}),
            "DSP preset files must use the .json extension");
  // The file still has the wrong extension, yet the id is what gets reported: the proposed id is
  // checked first.
  EXPECT_EQ(failure("confirm_import_dsp_preset", {{"filePath", text_file.string()},
                                                  {"proposedId", ".."},
                                                  {"proposedName", "A"},
                                                  {"expectedSourceHash", "x"}}),
            "invalid proposed DSP preset ID");
}

// ---- the one-step import

TEST_F(PresetImport, TheOneStepImportTakesFlatAndLegacyFilesButNotGraphs) {
  // The same kind of file can be imported through preview and confirmation; only the one-step
  // command turns graphs away.
  EXPECT_EQ(failure("import_dsp_preset", {{"filePath", file("g.json", graph_text("graph-x", "Graph X")).string()}}),
            "This voice file uses Kivo's newer voice-graph format. Importing it is not available yet.");
  // The one-step command answers with just the stored name as a JSON string, where a confirmation
  // returns an object with id, name and fileName.
  EXPECT_EQ(ok("import_dsp_preset", {{"filePath", file("a.json", v1_text("voice-a", 1, "Voice A")).string()}}),
            "Voice A");
  EXPECT_TRUE(fs::exists(user("voice-a.json")));
  EXPECT_EQ(ok("import_dsp_preset", {{"filePath", file("old.json", legacy_voice_text("Old Voice")).string()}}),
            "Old Voice");
  const auto stored = find_preset_by_name(dirs_, "Old Voice");
  ASSERT_TRUE(stored.has_value());
  // No preview proposed an id here, so the one-step import draws a fresh one for the legacy file
  // itself. The id is wrapped in a Value because the helper takes JSON.
  EXPECT_TRUE(is_fresh_id(Value(stored->id)));
  EXPECT_EQ(stored->source, DspPresetSource::user);
}

}  // namespace
}  // namespace kivo::app::preset_import_test
