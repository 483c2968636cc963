// The preset library's commands from the real embedded page on the test display, over a data
// folder and the factory voices the build ships: each step's reply as the page gets it, and the
// files on disk afterwards, read as plain files.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/tests/command_page_support.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo_test_paths.h"
#include "preset_test_support.h"
#include "kivo-dsp/legacy_voice_preset.h"
#include "kivo-dsp/preset_document.h"
#include "platform/picked_files.h"

namespace kivo::app::preset_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using base::json::Value;

// A read that gives no value turns into the text "<missing>", so a failed comparison prints
// something readable and nothing throws here.
std::string read_text(const fs::path& path) {
  return base::read_file_capped(path, 1 << 20).value_or(std::string("<missing>"));
}

// Each test works in a data folder of its own, with the factory voices taken from the build's
// resources through KIVORVC_PRESETS_DIR. SetUp only prepares folders and environment; the test
// calls open() itself, so it can put files in place before the app starts.
class PresetPage : public ::testing::Test {
 protected:
  // GTK is started once for the suite. The result is kept in a static because gtest makes a new
  // fixture object for each test.
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // The process ID keeps test processes running at the same time out of each other's folder, and
    // the removal clears what an earlier process with the same ID may have left.
    root_ = fs::temp_directory_path() / fmt::format("kivo-preset-page-{}", ::getpid());
    fs::remove_all(root_);
    // The value is copied into a string, because the pointer from getenv may no longer be valid
    // after the setenv that follows.
    if (const char* previous = std::getenv("KIVORVC_PRESETS_DIR")) saved_factory_ = previous;
    ::setenv("KIVORVC_PRESETS_DIR", (fs::path(KIVO_BUILD_RESOURCE_DIR) / "presets").c_str(), 1);
    auto dirs = resolve_dsp_preset_dirs(testing::paths_under(root_));
    ASSERT_TRUE(dirs.has_value());
    dirs_ = *dirs;
  }
  void TearDown() override {
    // The app goes first, while the environment and data folder it was opened with are still in
    // place.
    app_.reset();
    if (saved_factory_) {
      ::setenv("KIVORVC_PRESETS_DIR", saved_factory_->c_str(), 1);
    } else {
      ::unsetenv("KIVORVC_PRESETS_DIR");
    }
    fs::remove_all(root_);
  }

  // Must come before any call to the page: window_ is null until then and invoke_text dereferences
  // it.
  void open() {
    auto page = testing::open_command_page(context_, root_, root_ / "webview");
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }

  // {"ok": reply} or {"error": text} of one call from the page, as the page writes it (members in
  // the order the page received them).
  std::string invoke_text(std::string_view name, std::string_view args = "{}") {
    // The arguments are pasted in as JavaScript source, so unquoted keys such as {id: "voice-a"}
    // work. Doubled braces are fmt escapes for single ones. The catch turns a rejected call into
    // data, so an expected error can be checked like a reply.
    const std::string result = testing::page_script(*window_, fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                                                                           name, args));
    // The script's result is itself a JSON string holding JSON text. This removes the outer layer
    // and leaves the text as the page wrote it; invoke() parses the inner one.
    return testing::json(result).get<std::string>();
  }
  Value invoke(std::string_view name, std::string_view args = "{}") { return testing::json(invoke_text(name, args)); }
  // An error reply is recorded as a failure with its full text, and the test goes on with a
  // default Value.
  Value ok(std::string_view name, std::string_view args = "{}") {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer.at("ok") : Value();
  }
  // The mirror of ok(): a call that succeeds is the failure here, and it gives an empty string.
  std::string error(std::string_view name, std::string_view args) {
    Value answer = invoke(name, args);
    EXPECT_TRUE(answer.contains("error")) << name << ": " << answer.dump();
    return answer.contains("error") ? answer.at("error").get<std::string>() : std::string();
  }

  // Asks the page again on each call, so the answer reflects the commands run so far.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    const Value list = ok("list_dsp_presets");
    for (const Value& preset : list.at("presets")) ids.push_back(preset.at("id").get<std::string>());
    return ids;
  }
  // Exactly one match is required, so a preset with several revision files, such as voice-a.json
  // and voice-a.r2.json, must still be listed once.
  bool listed(const std::string& id) { return std::ranges::count(listed_ids(), id) == 1; }

  static inline bool has_display_ = false;
  fs::path root_;
  // Empty when the variable was not set before, which makes TearDown unset it again.
  std::optional<std::string> saved_factory_;
  DspPresetDirs dirs_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

// The steps build on one another in one running app: the export and delete expect revision 2
// because the rename made it, and the second export uses the duplicated voice.
TEST_F(PresetPage, TheLibraryFromListToMigration) {
  testing::write_file(dirs_.user_dir / "voice-a.json", testing::v1_text("voice-a", 1, "Voice"));
  testing::write_file(dirs_.legacy_dirs.front() / "Robot.json", testing::legacy_voice_text("Robot"));
  open();

  // The list: the user preset, the factory voices, the old voice file.
  const Value list = ok("list_dsp_presets");
  std::size_t factory = 0;
  for (const Value& preset : list.at("presets")) factory += preset.at("isFactory").get<bool>() ? 1 : 0;
  // A lower bound, so adding factory voices does not break the test.
  EXPECT_GE(factory, 11u);
  EXPECT_TRUE(list.at("issues").empty()) << list.at("issues").dump();
  EXPECT_TRUE(listed("voice-a"));
  const std::string banana = ok("resolve_dsp_preset_id", R"({name: " banana buddy "})").get<std::string>();

  // Rename: a second revision file, the first untouched.
  const std::string first = read_text(dirs_.user_dir / "voice-a.json");
  // Compared as raw text, so the order of the members counts too.
  EXPECT_EQ(invoke_text("rename_dsp_preset", R"({id: "voice-a", newName: "Voice Two"})"),
            R"({"ok":{"id":"voice-a","revision":2,"name":"Voice Two","fileName":"voice-a.r2.json"}})");
  EXPECT_EQ(read_text(dirs_.user_dir / "voice-a.json"), first);
  EXPECT_EQ(dsp::DspPresetDocumentV1::deserialize(read_text(dirs_.user_dir / "voice-a.r2.json"))->metadata.name,
            "Voice Two");

  // Duplicate a factory voice.
  const Value copy = ok("duplicate_dsp_preset", fmt::format(R"({{id: "{}", newName: "My Banana"}})", banana));
  // The command picks the new ID, so the file name has to be built from the reply.
  const std::string copy_id = copy.at("id").get<std::string>();
  auto stored_copy = dsp::DspPresetDocumentV1::deserialize(read_text(dirs_.user_dir / (copy_id + ".json")));
  ASSERT_TRUE(stored_copy.has_value());
  EXPECT_EQ(stored_copy->public_provenance->forked_from, banana);

  // Export, then export again onto the same file.
  const fs::path out = root_ / "exports";
  fs::create_directories(out);
  const std::string target = (out / "Voice.json").string();
  // No file dialog runs here, so the test registers the path as picked for writing itself.
  platform::remember_picked_file(target, platform::PickedFor::kWriting);
  EXPECT_EQ(ok("export_dsp_preset", fmt::format(R"({{id: "voice-a", filePath: "{}"}})", target)).at("revision"), 2);
  const std::string exported = read_text(target);
  // The second export uses a different preset, so an overwrite would change the bytes compared
  // next.
  EXPECT_EQ(error("export_dsp_preset", fmt::format(R"({{id: "{}", filePath: "{}"}})", copy_id, target)),
            "a preset file named 'Voice.json' already exists");
  EXPECT_EQ(read_text(target), exported);

  // Delete, then restore.
  EXPECT_EQ(ok("delete_dsp_preset", R"({id: "voice-a"})").at("revision"), 2);
  EXPECT_FALSE(listed("voice-a"));
  EXPECT_EQ(ok("list_deleted_dsp_presets").at(0).at("id"), "voice-a");
  // Deleting adds a tombstone and leaves the revision files alone, which is why restoring only has
  // to bring back voice-a.r2.json as the current file.
  EXPECT_TRUE(fs::exists(dirs_.tombstones_dir / "voice-a.json"));
  EXPECT_TRUE(fs::exists(dirs_.user_dir / "voice-a.r2.json"));
  EXPECT_EQ(ok("restore_dsp_preset", R"({id: "voice-a"})").at("fileName"), "voice-a.r2.json");
  EXPECT_FALSE(fs::exists(dirs_.tombstones_dir / "voice-a.json"));
  EXPECT_TRUE(listed("voice-a"));

  // Migration: preview, execute, execute again.
  const std::string robot = dsp::legacy_document_id("legacy-user/robot.json");
  EXPECT_EQ(ok("preview_dsp_preset_migration").at("items").at(0).at("action"), "copy");
  // The preview reports the copy but must not write it.
  EXPECT_FALSE(fs::exists(dirs_.user_dir / (robot + ".json")));
  EXPECT_EQ(ok("execute_dsp_preset_migration").at("copiedCount"), 1);
  const std::string migrated = read_text(dirs_.user_dir / (robot + ".json"));
  EXPECT_EQ(dsp::DspPresetDocumentV1::deserialize(migrated)->metadata.name, "Robot");
  const Value again = ok("execute_dsp_preset_migration");
  // The second run recognises its earlier copy, so it counts 0 and leaves the migrated bytes and
  // the old file as they were.
  EXPECT_EQ(again.at("items").at(0).at("action"), "already_migrated");
  EXPECT_EQ(again.at("copiedCount"), 0);
  EXPECT_EQ(read_text(dirs_.user_dir / (robot + ".json")), migrated);
  EXPECT_TRUE(fs::exists(dirs_.legacy_dirs.front() / "Robot.json"));
}

}  // namespace
}  // namespace kivo::app::preset_page_test
