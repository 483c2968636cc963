// The effect lab from the real embedded page on the test display: a user preset's draft edited,
// previewed and stopped, saved as a new voice that the library lists, edited again and snapshotted,
// and after the application is built again the draft recovered with its values; each step's reply
// as the page gets it.
#include <unistd.h>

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
#include "kivo-base/json.h"
#include "preset_test_support.h"

namespace kivo::app::lab_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using base::json::Value;

// Drives the lab's commands through the bridge of a real page, so each reply checked here has
// crossed it as JSON. SetUp points the factory presets and the data folder at a fresh directory
// before open() builds the application, and ok() unwraps the reply of one command after another.
// Resetting app_ and calling open() again on the same root_ plays a restart, with the files there
// carrying the draft over.
class LabPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // The process id keeps test processes that run side by side apart; removing the folder first
    // clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / fmt::format("kivo-lab-page-{}", ::getpid());
    fs::remove_all(root_);
    // Copied into a string before setenv, which may invalidate the pointer from getenv; the empty
    // optional tells TearDown that the variable was not set at all.
    if (const char* previous = std::getenv("KIVORVC_PRESETS_DIR")) saved_factory_ = previous;
    ::setenv("KIVORVC_PRESETS_DIR", (root_ / "factory").c_str(), 1);
    auto dirs = resolve_dsp_preset_dirs(testing::paths_under(root_));
    ASSERT_TRUE(dirs.has_value());
    dirs_ = *dirs;
  }
  void TearDown() override {
    // The application goes first, while its folder and the environment it was built with still
    // exist.
    app_.reset();
    if (saved_factory_) {
      ::setenv("KIVORVC_PRESETS_DIR", saved_factory_->c_str(), 1);
    } else {
      ::unsetenv("KIVORVC_PRESETS_DIR");
    }
    fs::remove_all(root_);
  }

  void open() {
    auto page = testing::open_command_page(context_, root_, root_ / "webview");
    // A failed ASSERT leaves only this function, so callers wrap open() in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }

  Value invoke(std::string_view name, std::string_view args = "{}") {
    // Doubled braces are fmt's escape for single ones. The arguments are pasted in as a JavaScript
    // expression, which is why callers may leave keys unquoted. A rejected command comes back
    // under "error".
    const std::string result = testing::page_script(*window_, fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                                                                           name, args));
    // Parsed twice: the script's result is itself a string made by JSON.stringify, so the first
    // pass yields that string and the second the object in it.
    return testing::json(testing::json(result).get<std::string>());
  }
  Value ok(std::string_view name, std::string_view args = "{}") {
    Value answer = invoke(name, args);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void; a failed command is
    // recorded with its reply and gives a null value.
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer.at("ok") : Value();
  }

  static inline bool has_display_ = false;
  fs::path root_;
  std::optional<std::string> saved_factory_;
  DspPresetDirs dirs_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(LabPage, DraftPreviewSaveAndRecovery) {
  testing::write_file(dirs_.user_dir / "dsp-user.json", testing::v1_text("dsp-user", 1, "User", -3.0));
  ASSERT_NO_FATAL_FAILURE(open());

  EXPECT_EQ(ok("init_lab").size(), 38u);
  const Value opened = ok("open_lab_draft", R"({id: "dsp-user"})");
  EXPECT_EQ(opened.at("sourceId"), "dsp-user");
  EXPECT_EQ(opened.at("effects").at(0).at("id"), "gain");
  EXPECT_EQ(ok("set_lab_effect_param", R"({index: 0, params: {gain_db: -6}})").at("params").at("gain_db"), -6.0);
  EXPECT_EQ(ok("preview_lab_draft"), "User");
  EXPECT_EQ(ok("open_lab_draft", "{}").at("previewing"), false);  // opening ends the preview
  EXPECT_EQ(ok("stop_lab_preview"), false);

  // Opened by id again, the draft starts from the stored -3 dB; the -6 dB edit above never reached
  // the preset.
  ASSERT_EQ(ok("open_lab_draft", R"({id: "dsp-user"})").at("effects").at(0).at("params").at("gain_db"), -3.0);
  ok("set_lab_effect_param", R"({index: 0, params: {gain_db: -9}})");
  const Value saved = ok("save_lab_voice", R"({name: "Night Voice", icon: "N", saveAsNew: true})");
  const std::string id = saved.at("id").get<std::string>();
  EXPECT_EQ(saved.at("name"), "Night Voice");
  bool listed = false;
  const Value library = ok("list_dsp_presets");
  for (const Value& preset : library.at("presets")) listed = listed || preset.at("id") == id;
  EXPECT_TRUE(listed) << id << " " << library.dump();

  // A further edit, snapshotted, survives the application being built again.
  ok("set_lab_effect_param", R"({index: 0, params: {gain_db: -15}})");
  EXPECT_EQ(ok("save_lab_state", R"({draftName: "Night draft"})").at("hasUnsavedChanges"), true);
  // No command may run between the reset and open(), because window_ still points at the old
  // application's page until then.
  app_.reset();
  ASSERT_NO_FATAL_FAILURE(open());
  const Value recovered = ok("open_lab_draft", fmt::format(R"({{id: "{}"}})", id));
  EXPECT_EQ(recovered.at("recoveredDraft"), true);
  EXPECT_EQ(recovered.at("draftName"), "Night draft");
  // The saved voice holds -9 dB and only the snapshot -15 dB, so this value shows that the draft
  // was recovered and not loaded from the preset.
  EXPECT_EQ(recovered.at("effects").at(0).at("params").at("gain_db"), -15.0);
}

}  // namespace
}  // namespace kivo::app::lab_page_test
