// The soundboard library's commands as the bridge calls them.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "app/tests/command_test_support.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/async_runtime.h"
#include "kivo_test_paths.h"
#include "platform/picked_files.h"

namespace kivo::app::soundboard_commands_test {

namespace fs = std::filesystem;

// Calls the soundboard commands by name with JSON payloads and checks the JSON text that comes
// back, together with the managed files and the shortcut state. SetUp adds what these commands
// need on top of the base fixture: a runtime, the registered shortcut state and a catalogue
// without sounds. An import works only for a path passed to remember_picked_file beforehand, so
// the tests make that call before importing. value_of() is for calls that must succeed; expected
// refusals are read from the answer directly.
class SoundboardCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    auto runtime = base::AsyncRuntime::start({.worker_threads = 1, .blocking_threads = 2});
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    states_.add(typeid(SoundboardShortcuts), "SoundboardShortcuts", shortcuts_);
    // The context keeps a plain pointer while runtime_ owns the runtime, so the runtime has to be
    // stored in the fixture before this line.
    context_.runtime = runtime_.get();
    soundboard_testing::write_file(folder_ / "share" / "kivo-daze" / "sounds" / "library.json",
                                   R"({"sounds":[],"boards":["default"]})");
  }
  void TearDown() override {
    // Destroys the runtime before the base class's teardown, the reverse of the order in SetUp.
    runtime_.reset();
    CommandTest::TearDown();
  }

  // A failed EXPECT does not end the test, so the early return is needed to keep an empty answer
  // from being dereferenced.
  std::string value_of(const std::optional<testing::Answer>& answer) {
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    EXPECT_TRUE(answer->ok) << answer->json;
    return answer->json;
  }

  std::unique_ptr<base::AsyncRuntime> runtime_;
  std::shared_ptr<SoundboardShortcuts> shortcuts_ = std::make_shared<SoundboardShortcuts>();
};

TEST_F(SoundboardCommandsTest, ImportEveryFormatThenArrangeAndRename) {
  for (const char* name : {"tone.wav", "tone.flac", "tone.ogg", "tone.mp3"}) {
    SCOPED_TRACE(name);
    const fs::path picked = folder_ / "picked" / name;
    fs::create_directories(picked.parent_path());
    fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / name, picked);
    // Stands in for the file dialog; without it the import is refused with the "choose the file in
    // the file dialog" text.
    platform::remember_picked_file(picked, platform::PickedFor::kReading);
    base::json::Value payload = base::json::Value::object();
    payload["filePath"] = picked.string();
    const std::string reply = value_of(call_with("sb_import_sound", payload));
    EXPECT_NE(reply.find(R"("outcome":"imported")"), std::string::npos) << reply;
  }
  const std::string view = value_of(call("sb_get_soundboard_view"));
  EXPECT_EQ(view.find(R"("missing":true)"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("name":"tone")"), std::string::npos) << view;

  auto parsed = base::json::parse(view).value();
  // The catalogue has no sounds, so the first entry of the view is one of the four imports.
  const std::string sound_id = parsed["sounds"][0]["id"].get<std::string>();
  const std::string created = value_of(call("sb_create_board_v2", R"({"name":"  Late   night "})"));
  // Outer spaces are cut and inner runs become one space: "  Late   night " is stored as "Late
  // night".
  EXPECT_NE(created.find(R"("name":"Late night")"), std::string::npos);
  auto boards = base::json::parse(created).value()["boards"];
  std::string board_id;
  // The reply lists boards, not just the new one, so the new id is found by its cleaned name.
  for (std::size_t i = 0; i < boards.size(); ++i) {
    if (boards[i]["name"].get<std::string>() == "Late night") board_id = boards[i]["id"].get<std::string>();
  }
  ASSERT_FALSE(board_id.empty());
  value_of(call("sb_add_sound_to_board", R"({"soundId":")" + sound_id + R"(","boardId":")" + board_id + R"("})"));
  // Only the success of this call is checked, through value_of; the resulting order is not read.
  value_of(call("sb_reorder_sound", R"({"soundId":")" + sound_id + R"(","boardId":"board-default","targetIndex":3})"));
  const std::string renamed =
      value_of(call("sb_update_sound_v2", R"({"soundId":")" + sound_id + R"(","name":" Knock ","tags":["door"]})"));
  EXPECT_NE(renamed.find(R"("name":"Knock")"), std::string::npos) << renamed;
}

TEST_F(SoundboardCommandsTest, RemoveRestoreRemoveAndEmptyTheTrash) {
  const fs::path picked = folder_ / "picked" / "tone.wav";
  fs::create_directories(picked.parent_path());
  fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.wav", picked);
  platform::remember_picked_file(picked, platform::PickedFor::kReading);
  base::json::Value payload = base::json::Value::object();
  payload["filePath"] = picked.string();
  const auto imported = base::json::parse(value_of(call_with("sb_import_sound", payload))).value();
  const std::string id = imported["sound"]["id"].get<std::string>();
  // The reply's path is relative to the sounds folder under the user data.
  const fs::path managed = folder_ / "data" / "daze.marlquist.app" / "sounds" / imported["sound"]["path"].get<std::string>();
  ASSERT_TRUE(fs::exists(managed));
  const std::string by_id = R"({"soundId":")" + id + R"("})";

  // Removing only moves the record to the trash. The media stays on disk, which is what lets the
  // restore below work.
  EXPECT_EQ(value_of(call("sb_remove_sound", by_id)),
            R"({"soundId":")" + id + R"(","action":"trashed","mediaRemoved":false,"cleanupPending":false})");
  EXPECT_NE(value_of(call("sb_get_removed_sounds")).find(id), std::string::npos);
  EXPECT_NE(value_of(call("sb_restore_trashed_sound", by_id)).find(R"("board":"default")"), std::string::npos);
  value_of(call("sb_remove_sound", by_id));
  // The sound was removed twice but restored in between, so the trash holds one record.
  EXPECT_EQ(value_of(call("sb_empty_trash")), R"({"removedCount":1,"cleanupPending":false})");
  EXPECT_FALSE(fs::exists(managed));
  // This call must fail, so it does not go through value_of, which expects success.
  auto again = call("sb_restore_trashed_sound", by_id);
  ASSERT_TRUE(again.has_value());
  // An error is sent as a JSON string, which is why the quotes are part of the expected text.
  EXPECT_EQ(again->json, R"("That sound is no longer in the trash")");
  // Every change, the failed one too, synchronised the registrations.
  EXPECT_EQ(shortcuts_->registration.lock().value()->errors,
            std::vector<std::string>{"Global soundboard shortcuts are unavailable in this desktop session."});
  // The number covers the whole sequence of commands above, so adding or dropping a call that
  // synchronises changes it.
  EXPECT_EQ(shortcuts_->routing.lock().value()->generation, 5u);
}

TEST_F(SoundboardCommandsTest, ImportFailuresAreTheirTexts) {
  // The path is remembered but does not exist, so it passes the dialog check and fails at opening.
  platform::remember_picked_file("/nowhere/x.wav", platform::PickedFor::kReading);
  auto missing = call("sb_import_sound", R"({"filePath":"/nowhere/x.wav"})");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->json, R"("Failed to open the selected sound file")");
  // A sound no file dialog handed over is not read, and the library is not touched.
  const fs::path unchosen = folder_ / "elsewhere" / "tone.wav";
  fs::create_directories(unchosen.parent_path());
  fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.wav", unchosen);
  auto unchosen_import = call_with("sb_import_sound", base::json::Value{{"filePath", unchosen.string()}});
  ASSERT_TRUE(unchosen_import.has_value());
  EXPECT_FALSE(unchosen_import->ok);
  EXPECT_EQ(unchosen_import->json, R"("Failed to import the sound: choose the file in the file dialog")");
  // The imports folder is not even created for a refused path.
  EXPECT_FALSE(fs::exists(folder_ / "data" / "daze.marlquist.app" / "sounds" / "imports"));
  // No user board exists here; the name is refused because the built-in board holds it.
  auto refused = call("sb_create_board_v2", R"({"name":"Default"})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->json, R"("A board with that name already exists")");
}

}  // namespace kivo::app::soundboard_commands_test
