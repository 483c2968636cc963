// The soundboard library's commands from the real embedded page on the test display, over a data
// folder in a temporary place: imports of the four formats, boards, the trash, and the community
// pack from a local server with its progress events reaching the page.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/context/application_context.h"
#include "app/base/context/tests/window_harness.h"
#include "app/soundboard/soundboard_library/community_pack.h"
#include "app/soundboard/soundboard_library/soundboard_shortcut_states.h"
#include "app/tests/command_page_support.h"
#include "app/tests/download_test_server.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/files.h"
#include "kivo-base/json.h"
#include "kivo_test_paths.h"
#include "platform/picked_files.h"

namespace kivo::app::soundboard_page_test {
namespace {

namespace fs = std::filesystem;
namespace shell = platform::shell;
using base::json::Value;

// The generated MP3 tone, padded with zero bytes to `size` (shorter files stay as they are).
std::string padded_tone(std::uint64_t size) {
  // The read is capped at 4 MiB (1 << 22 bytes), and a failed read becomes an empty string, which
  // the resize below then turns into `size` zero bytes.
  std::string bytes = base::read_file_capped(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.mp3", 1 << 22).value_or("");
  if (bytes.size() < size) bytes.resize(size, '\0');
  return bytes;
}

// SetUp starts the local server before it opens the page, because the page's download state needs
// the server's address. The test then drives the commands through invoke(), which runs JavaScript
// in the page, so a call goes over the page's own bridge.
class SoundboardPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { has_display_ = context::testing::start_gtk_on_test_display(); }

  void SetUp() override {
    if (!has_display_) GTEST_SKIP() << "no test display (run under the kivo_xvfb fixture)";
    // The process id keeps test processes that run side by side out of each other's folder; the
    // removal clears what an aborted run with the same id left behind.
    root_ = fs::temp_directory_path() / fmt::format("kivo-soundboard-page-{}", ::getpid());
    fs::remove_all(root_);
    soundboard_testing::write_file(root_ / "share" / "kivo-daze" / "sounds" / "library.json",
                                   R"({"sounds":[],"boards":["default"]})");
    // The window asks whether the pack is available (a HEAD) once its splash is done; then the pack.
    std::vector<std::string> script{download_test_support::http_reply("200 OK", "")};
    // One reply per row, in the pack's order, after the HEAD reply: each body is brought up to the
    // size its row declares.
    for (const CommunityPackSound& row : community_pack_sounds()) {
      script.push_back(download_test_support::http_reply("200 OK", padded_tone(row.size_bytes)));
    }
    server_ = std::make_unique<download_test_support::ScriptedServer>(script);
    auto downloads = std::make_shared<CommunityPackDownloads>();
    downloads->origin = server_->url("");
    auto page = testing::open_command_page(context_, root_, root_ / "webview", nullptr, [downloads](shell::AppBuilder& builder) {
      builder.manage(downloads);
      builder.manage(std::make_shared<SoundboardShortcuts>());
    });
    ASSERT_TRUE(page) << page.error();
    app_ = std::move(page->app);
    window_ = page->window;
  }
  // Runs after a skip or a failed SetUp as well, when app_ and server_ may still be null. The app
  // goes first, as it is the one that uses the server and the folder.
  void TearDown() override {
    app_.reset();
    server_.reset();
    fs::remove_all(root_);
  }

  std::string script(std::string body) { return testing::page_script(*window_, std::move(body)); }
  // The reply of one call from the page, or {"error": text}.
  Value invoke(std::string_view name, const Value& args = Value::object()) {
    // The doubled braces are fmt's escape for one brace. The arguments go in as JSON text, which
    // JavaScript reads as a literal. The page returns a JSON string that page_script hands over as
    // JSON again, hence the two parses: the first gives the text {"ok":15}, the second the object.
    const std::string result = script(fmt::format(R"(
      try {{ return JSON.stringify({{ok: await window.__KIVO_BRIDGE__.invoke("{}", {})}}); }}
      catch (e) {{ return JSON.stringify({{error: e}}); }})",
                                                  name, args.dump()));
    Value answer = testing::json(testing::json(result).get<std::string>());
    // JSON.stringify drops a member that is undefined, so a command resolving to undefined also
    // fails here. After a failure the caller gets a null value and the test goes on.
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << answer.dump();
    return answer.contains("ok") ? answer["ok"] : Value();
  }

  static inline bool has_display_ = false;
  static inline fs::path root_;
  const context::ApplicationContext context_ = context::build_application_context();
  std::unique_ptr<download_test_support::ScriptedServer> server_;
  std::unique_ptr<shell::App> app_;
  platform::webview::Window* window_ = nullptr;
};

TEST_F(SoundboardPageTest, SoundsBoardsTrashAndTheCommunityPackFromThePage) {
  const fs::path sounds = root_ / "data" / "daze.marlquist.app" / "sounds";
  std::vector<std::string> ids;
  for (const char* name : {"tone.wav", "tone.flac", "tone.ogg", "tone.mp3"}) {
    SCOPED_TRACE(name);
    const fs::path picked = root_ / "picked" / name;
    fs::create_directories(picked.parent_path());
    fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / name, picked);
    // The test opens no file dialog, so it records the copy as a file picked for reading itself
    // before it asks for the import.
    platform::remember_picked_file(picked, platform::PickedFor::kReading);
    const Value imported = invoke("sb_import_sound", Value{{"filePath", picked.string()}});
    EXPECT_EQ(imported.value("outcome", ""), "imported");
    ids.push_back(imported["sound"].value("id", ""));
  }
  Value view = invoke("sb_get_soundboard_view");
  ASSERT_EQ(view["sounds"].size(), 4u);
  for (const Value& sound : view["sounds"]) {
    // The default is true, so a sound without the member fails too.
    EXPECT_FALSE(sound.value("missing", true)) << sound.dump();
  }
  std::size_t on_default = 0;
  for (const Value& placement : view["placements"]) on_default += placement.value("boardId", "") == "board-default" ? 1 : 0;
  EXPECT_EQ(on_default, 4u) << view.dump();

  const Value created = invoke("sb_create_board_v2", Value{{"name", "Night"}});
  std::string board;
  for (const Value& b : created["boards"]) {
    if (b.value("name", "") == "Night") board = b.value("id", "");
  }
  ASSERT_FALSE(board.empty()) << created.dump();
  invoke("sb_add_sound_to_board", Value{{"soundId", ids[0]}, {"boardId", board}});
  invoke("sb_reorder_sound", Value{{"soundId", ids[0]}, {"boardId", "board-default"}, {"targetIndex", 3}});
  const Value renamed = invoke("sb_update_sound_v2", Value{{"soundId", ids[0]}, {"name", "Knock"}, {"tags", Value::array()}});
  EXPECT_NE(renamed.dump().find(R"("name":"Knock")"), std::string::npos);

  const fs::path managed = sounds / "imports" / fs::path(view["sounds"][0].value("path", "")).filename();
  const Value by_id{{"soundId", ids[1]}};
  // An id that is not in the view gives an empty path, which the existence check below turns into
  // a failure.
  const fs::path removed_file = [&] {
    for (const Value& sound : view["sounds"]) {
      if (sound.value("id", "") == ids[1]) return sounds / sound.value("path", "");
    }
    return fs::path();
  }();
  ASSERT_TRUE(fs::exists(removed_file));
  EXPECT_EQ(invoke("sb_remove_sound", by_id).value("action", ""), "trashed");
  EXPECT_NE(invoke("sb_get_removed_sounds").dump().find(ids[1]), std::string::npos);
  EXPECT_EQ(invoke("sb_restore_trashed_sound", by_id).value("id", ""), ids[1]);
  // Restoring took the sound out of the trash, so it is removed again; emptying then counts
  // exactly this one.
  invoke("sb_remove_sound", by_id);
  EXPECT_EQ(invoke("sb_empty_trash").value("removedCount", 0), 1);
  EXPECT_FALSE(fs::exists(removed_file));
  EXPECT_TRUE(fs::exists(managed));

  // The listener is in place before the import starts, so the first progress event, the one with
  // index 1, is not missed.
  script(R"(
    const bridge = window.__KIVO_BRIDGE__;
    window.heard = [];
    const handler = bridge.transformCallback((e) => window.heard.push(e.payload));
    await bridge.invoke("plugin:event|listen", {event: "sound-pack-download-progress", target: {kind: "Any"}, handler});
    return null;)");
  // The first scripted reply is meant for the window's HEAD request. The import waits until that
  // request has arrived, or a download could take the empty reply.
  ASSERT_TRUE(context::testing::pump_until([&] { return !server_->requests().empty(); }));
  EXPECT_EQ(server_->requests().front().rfind("HEAD ", 0), 0u) << server_->requests().front();
  EXPECT_EQ(invoke("sb_import_community_pack"), Value(15));
  EXPECT_TRUE(context::testing::pump_until([&] { return script("return window.heard.length;") != "0"; }));
  const Value heard = testing::json(script("return window.heard;"));
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard[0].value("soundIndex", 0), 1);
  EXPECT_EQ(heard[0].value("packId", ""), "community_memes");
  view = invoke("sb_get_soundboard_view");
  EXPECT_NE(view.dump().find(R"("name":"Community Memes")"), std::string::npos);
  // Four imports less the one deleted plus the pack's 15 sounds make 18; the server saw one HEAD
  // and 15 downloads, 16 requests.
  EXPECT_EQ(view["sounds"].size(), 18u);
  EXPECT_EQ(server_->requests().size(), 16u);
}

}  // namespace
}  // namespace kivo::app::soundboard_page_test
