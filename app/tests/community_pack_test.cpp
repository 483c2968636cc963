// The community sound pack: its installation into the library document, its downloads from a local
// server, its status and its commands as the bridge calls them.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/soundboard/soundboard_library/community_pack.h"
#include "app/soundboard/soundboard_library/community_pack_install.h"
#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_library/sound_trash.h"
#include "app/soundboard/soundboard_library/soundboard_view.h"
#include "app/tests/command_test_support.h"
#include "app/tests/download_test_server.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/log.h"

namespace kivo::app::community_pack_test {

namespace fs = std::filesystem;
using download_test_support::http_reply;
using download_test_support::ScriptedServer;
using soundboard_testing::write_file;

// The pack's items as the import hands them over.
std::vector<SoundInfo> pack_items() {
  // Follows the order of the catalogue, which the checks by index rely on, such as placements[14]
  // and community_sounds[10]. The path is relative to the user's sound folder, where
  // write_pack_files() puts the files.
  std::vector<SoundInfo> items;
  for (const CommunityPackSound& row : community_pack_sounds()) {
    SoundInfo sound;
    sound.id = std::string(row.id);
    sound.name = std::string(row.name);
    sound.path = "community_memes/" + std::string(row.file);
    sound.icon = std::string(row.image);
    sound.category = "community";
    sound.board = "Community Memes";
    for (std::string_view tag : row.tags) sound.tags.emplace_back(tag);
    items.push_back(sound);
  }
  return items;
}

// Numbers count from one like the sound_index of the progress events, so row(2) is the element at
// index 1. Zero is not a valid number: the subtraction would wrap around.
const CommunityPackSound& row(std::size_t number) { return community_pack_sounds()[number - 1]; }

class CommunityPackTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    // stored() loads this catalogue before the library and reads its value unchecked, so it has to
    // exist in every test of the fixture.
    write_catalogue(R"({"sounds":[{"id":"horn","name":"Horn","path":"horn.mp3"}],"boards":["default","Built In"]})");
  }
  void store(const SoundboardOverlayV2& document) const {
    fs::create_directories(user_dir());
    ASSERT_TRUE(save_soundboard_library(locations(), document).has_value());
  }
  // Takes the library lock for the duration of the load and reads the document back from disk, so
  // the tests compare what was saved. Calling value() on a failed load throws, which fails the
  // test.
  SoundboardOverlayV2 stored() const {
    const SoundboardLibraryGuard guard = hold_soundboard_library_lock();
    auto catalogue = load_bundled_sound_catalogue(locations().bundled_catalogue_path);
    return load_soundboard_library(locations(), catalogue.value()).value().document;
  }
  // Every pack file on disk with a few bytes of its own.
  void write_pack_files() const {
    // The contents are far from the sizes in the catalogue, and the installation accepts them.
    // What it refuses, in the last two cases, are empty and missing files.
    for (const CommunityPackSound& r : community_pack_sounds()) {
      write_file(user_dir() / "community_memes" / std::string(r.file), "mp3 " + std::string(r.id));
    }
  }
  // Only the origin is set, to the server's base address; everything else keeps its default.
  CommunityPackDownloads from(const ScriptedServer& server) const {
    CommunityPackDownloads downloads;
    downloads.origin = server.url("");
    return downloads;
  }
};

TEST_F(CommunityPackTest, InstallationCases) {
  const std::string pack_board = derive_stable_id("community-board", "community memes");
  // The before function edits the document ahead of saving, and files runs after saving and may
  // spoil or add files. A null files or check means there is nothing to do.
  struct Case {
    const char* name;
    std::function<void(SoundboardOverlayV2&)> before;
    std::function<void()> files;
    std::string want;  // count, or the error text
    std::function<void(const SoundboardOverlayV2&)> check;
  };
  const auto all_installed = [](SoundboardOverlayV2& d) {
    for (const SoundInfo& item : pack_items()) d.community_sounds.push_back(soundboard_testing::community_sound(item.id, item.path));
  };
  const Case cases[] = {
      {"FreshLibrary", [](SoundboardOverlayV2&) {}, nullptr, "15",
       [&](const SoundboardOverlayV2& d) {
         ASSERT_EQ(d.community_sounds.size(), 15u);
         EXPECT_EQ(d.user_boards, (std::vector<BoardRecord>{{pack_board, "Community Memes", 0}}));
         EXPECT_EQ(d.placements.size(), 15u);
         // Orders count from zero without gaps, so the fifteenth placement has order 14.
         EXPECT_EQ(d.placements[14].order, 14u);
         EXPECT_EQ(d.placements[0].id, placement_id("community-windows-xp-shutdown", pack_board));
         const auto* source = std::get_if<CommunityDownloadSource>(&d.community_sounds[0].source);
         ASSERT_NE(source, nullptr);
         EXPECT_EQ(source->provider, "kivo_community_pack");
         EXPECT_EQ(source->revision, "1");
         EXPECT_EQ(source->checksum_sha256.value_or("").size(), 64u);
         EXPECT_EQ(d.community_sounds[10].tags, (std::vector<std::string>{"bruh", "reaction", "meme"}));
       }},
      {"AllInstalledStillSaves", all_installed, nullptr, "0",
       [&](const SoundboardOverlayV2& d) {
         // Only newly added sounds are placed. With all of them installed already the count is 0
         // and no placement appears, yet the document is still saved with its board.
         EXPECT_TRUE(d.placements.empty());
         EXPECT_EQ(d.user_boards.size(), 1u);  // the board made again, empty
         EXPECT_EQ(d.user_boards[0].id, pack_board);
       }},
      {"LowerCaseUserBoardIsTheTarget",
       [](SoundboardOverlayV2& d) { d.user_boards.push_back({"mine", "community memes", 0}); }, nullptr, "15",
       [](const SoundboardOverlayV2& d) {
         // The board name is matched regardless of case, so the user's own board receives the
         // sounds and no second board is made.
         EXPECT_EQ(d.user_boards.size(), 1u);
         EXPECT_EQ(d.placements[0].board_id, "mine");
       }},
      {"UserSoundIdConflicts",
       [](SoundboardOverlayV2& d) { d.user_sounds.push_back(soundboard_testing::user_sound("community-honk", "imports/h.mp3")); },
       nullptr, "A community sound conflicts with an existing sound ID", nullptr},
      {"UninstalledComesBack",
       [](SoundboardOverlayV2& d) {
         d.uninstalled_community_sounds.push_back(soundboard_testing::community_sound("community-bruh", "community_memes/bruh.mp3"));
         // Three bindings to give back: Ctrl+B and Ctrl+H are free and return to their sounds.
         // Ctrl+1 has since gone to the user's own sound, so glitch does not get it back and its
         // entry stays in the removed list.
         d.removed_bindings = {{"community-bruh", "Ctrl+B"}, {"community-honk", "Ctrl+H"}, {"community-glitch", "Ctrl+1"}};
         d.user_sounds.push_back(soundboard_testing::user_sound("mine", "imports/m.mp3"));
         d.bindings = {{"mine", "Ctrl+1"}};
       },
       [this] { write_file(user_dir() / "imports/m.mp3", "m"); }, "15",
       [](const SoundboardOverlayV2& d) {
         EXPECT_TRUE(d.uninstalled_community_sounds.empty());
         EXPECT_EQ(d.bindings, (std::vector<SoundboardBinding>{{"mine", "Ctrl+1"}, {"community-bruh", "Ctrl+B"}, {"community-honk", "Ctrl+H"}}));
         EXPECT_EQ(d.removed_bindings, (std::vector<SoundboardBinding>{{"community-glitch", "Ctrl+1"}}));
       }},
      {"RemovedBindingOfAnInstalledSoundStays",
       [](SoundboardOverlayV2& d) {
         // This sound is already in the library, so 14 are added and its removed binding is left
         // alone. Only sounds that come in with this installation get their bindings back.
         d.community_sounds.push_back(soundboard_testing::community_sound("community-bruh", "community_memes/bruh.mp3"));
         d.removed_bindings = {{"community-bruh", "Ctrl+B"}};
       },
       nullptr, "14",
       [](const SoundboardOverlayV2& d) { EXPECT_EQ(d.removed_bindings, (std::vector<SoundboardBinding>{{"community-bruh", "Ctrl+B"}})); }},
      {"ExistingPlacementKept",
       [&](SoundboardOverlayV2& d) {
         d.user_boards.push_back({pack_board, "Community Memes", 0});
         // One placement for bruh exists on the target board before the installation. All 15
         // sounds are new, but only 14 placements are added, which keeps the total at 15 and bruh
         // on the board once.
         d.placements.push_back({"p", "community-bruh", pack_board, 0});
       },
       nullptr, "15",
       [&](const SoundboardOverlayV2& d) {
         EXPECT_EQ(std::count_if(d.placements.begin(), d.placements.end(), [](const SoundPlacement& p) { return p.sound_id == "community-bruh"; }), 1);
         EXPECT_EQ(d.placements.size(), 15u);
       }},
      {"EmptyFile", [](SoundboardOverlayV2&) {}, [this] { write_file(user_dir() / "community_memes/honk.mp3", ""); },
       "A downloaded community sound file is empty", nullptr},
      {"MissingFile", [](SoundboardOverlayV2&) {}, [this] { fs::remove(user_dir() / "community_memes/glitch.mp3"); },
       "A downloaded community sound file is missing", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty user folder, so files and documents of the case before
    // cannot leak in. The pack files are written again for the same reason.
    fs::remove_all(user_dir());
    write_pack_files();
    SoundboardOverlayV2 document = soundboard_testing::empty_document();
    c.before(document);
    store(document);
    // Has to follow write_pack_files(), or the file a case empties or removes would be written
    // again.
    if (c.files) c.files();
    const auto items = pack_items();
    auto added = install_community_pack(locations(), items);
    // The count and the error text are compared through one string, so a case names its outcome in
    // a single member.
    EXPECT_EQ(added ? std::to_string(*added) : added.error().message, c.want);
    if (!added) {
      // A refused installation must leave the stored document exactly as it was, with neither a
      // half-added pack nor a new board.
      EXPECT_EQ(stored(), document);
    } else if (c.check) {
      c.check(stored());
    }
  }
}

TEST_F(CommunityPackTest, InstallationRefusesARecoveredDocumentAndAStrangeItem) {
  write_pack_files();
  write_file(locations().backup_path, serialize_library_document(soundboard_testing::empty_document()).value());
  // The library is unreadable while the backup is intact, so loading succeeds from the backup.
  // Installation is refused all the same until the library has been repaired.
  write_file(locations().library_path, "{not json");
  const auto items = pack_items();
  EXPECT_EQ(install_community_pack(locations(), items).error().message,
            "Soundboard metadata was recovered from backup; repair it before installing sounds");
  fs::remove(locations().library_path);
  store(soundboard_testing::empty_document());
  SoundInfo stranger = items[0];
  // The id belongs to the first row and the path to another, so each is known by itself. Only an
  // id and path from the same row are accepted.
  stranger.path = "community_memes/bruh.mp3";
  EXPECT_EQ(install_community_pack(locations(), std::vector<SoundInfo>{stranger}).error().message,
            "A downloaded sound is not in the community catalogue");
}

TEST_F(CommunityPackTest, ResumedImportStartsAtTheFirstMissingFile) {
  store(soundboard_testing::empty_document());
  // Four bytes per file are enough to count as downloaded: resuming goes by the files that are
  // present and does not compare their sizes with the catalogue.
  for (std::size_t n = 1; n <= 3; ++n) write_file(user_dir() / "community_memes" / std::string(row(n).file), "kept");
  std::vector<std::string> script;
  // Exactly the twelve replies for rows 4 to 15, each at its full size. A request for one of the
  // first three rows would shift every later reply to the wrong file.
  for (std::size_t n = 4; n <= 15; ++n) script.push_back(http_reply("200 OK", std::string(row(n).size_bytes, 'x')));
  ScriptedServer server(script);
  std::vector<SoundPackDownloadProgress> events;
  auto added = import_community_pack(paths(), from(server), nullptr, [&](const SoundPackDownloadProgress& p) { events.push_back(p); });
  ASSERT_TRUE(added.has_value()) << added.error().message;
  // All 15 are added, the three kept files included, because the installation covers the whole
  // pack and not only what this run fetched.
  EXPECT_EQ(*added, 15u);
  ASSERT_FALSE(events.empty());
  // The index is the position in the whole pack, so a resumed run starts its progress at 4 and not
  // at 1.
  EXPECT_EQ(events.front().sound_index, 4u);
  EXPECT_EQ(events.back().sound_index, 15u);
  EXPECT_EQ(events.back().percent, 100.0F);
  EXPECT_EQ(server.requests().front(), "GET /community-memes/" + std::string(row(4).file) + " HTTP/1.1");
  EXPECT_EQ(server.requests().size(), 12u);
  EXPECT_EQ(sound_pack_progress_json(events.back()),
            R"({"packId":"community_memes","soundName":"Illuminati","downloaded":240000,"total":240000,"percent":100.0,"soundIndex":15,"totalSounds":15})");
  // Every file is in place: nothing more is requested and nothing new is added.
  events.clear();
  EXPECT_EQ(import_community_pack(paths(), from(server), nullptr, [&](const SoundPackDownloadProgress& p) { events.push_back(p); }).value(), 0u);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(server.requests().size(), 12u);
}

TEST_F(CommunityPackTest, MissingRowStopsTheImportWithAWarning) {
  store(soundboard_testing::empty_document());
  // Two full files and then a 404, so the import fails partway with something already on disk.
  ScriptedServer server({http_reply("200 OK", std::string(row(1).size_bytes, 'a')),
                         http_reply("200 OK", std::string(row(2).size_bytes, 'b')), http_reply("404 Not Found", "gone")});
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%l|%v");
  base::set_log_sinks({sink});
  auto added = import_community_pack(paths(), from(server), nullptr, {});
  // The sinks are process-wide, so they are taken out again before the first check can end the
  // test.
  base::set_log_sinks({});
  // The user gets a general sentence; the file name and the HTTP status go to the log only.
  EXPECT_EQ(added.error().message, "Community meme pack is not available yet. Please try again later.");
  const auto lines = sink->last_formatted();
  // The expected line follows the pattern set above, level and message joined by a bar, with the
  // newline the formatter adds.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "warning|[Soundboard] Community pack file unavailable: roblox-death-sound-rap.mp3 returned HTTP 404 Not Found\n"),
            lines.end());
  // Finished files stay in place although the import failed, so a later import can resume at the
  // third. The library is not touched until every file is there.
  EXPECT_TRUE(fs::exists(user_dir() / "community_memes" / std::string(row(1).file)));
  EXPECT_TRUE(fs::exists(user_dir() / "community_memes" / std::string(row(2).file)));
  EXPECT_FALSE(fs::exists(user_dir() / "community_memes" / std::string(row(3).file)));
  EXPECT_TRUE(stored().community_sounds.empty());
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(CommunityPackTest, OneFileDownloadCases) {
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // "" for success
    bool final_file;
    // Tells whether the partial file remains. In the cases below a broken or oversized stream
    // leaves it, while a refused status or a file that is too short does not.
    bool temporary_left;
  };
  const std::string declared_3966 = http_reply("200 OK", std::string(3966, 'x'));
  // The limit lies between 3965 and 3966 bytes. Nine tenths of 4407, the length the cut-short case
  // declares, is 3966.3, which fits a limit rounded down. The oversized reply declares no length,
  // so the cap has to be noticed while the body arrives.
  const Case cases[] = {
      {"NineTenthsAccepted", http_reply("200 OK", std::string(3966, 'x')), "", true, false},
      {"BelowNineTenthsRefused", http_reply("200 OK", std::string(3965, 'x')),
       "Downloaded file for Windows XP Error was incomplete (3965 bytes)", false, false},
      {"ServerError", http_reply("503 Service Unavailable", ""), "Community meme pack is not available yet. Please try again later.",
       false, false},
      {"CutShort", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4407\r\n\r\n" + std::string(100, 'x'),
       "Download stream error: ", false, true},
      {"OverTheCap", http_reply("200 OK", std::string(kCommunityPackFileCapBytes + 1, 'x'), "", false),
       "Download stream error: the file is larger than 8388608 bytes", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user_dir());
    ScriptedServer server({c.reply});
    auto done = download_community_pack_file(from(server), row(2), 2, user_dir(), {});
    const std::string got = done ? "" : done.error().message;
    // Compares only as many characters as the case names, because the end of a stream error
    // depends on the network library. With an empty expectation this would hold for any text, so
    // the next check makes sure that success and failure agree.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    EXPECT_EQ(c.want.empty(), got.empty()) << got;
    EXPECT_EQ(fs::exists(user_dir() / "community_memes/windows-xp-critical-stop.mp3"), c.final_file);
    EXPECT_EQ(fs::exists(user_dir() / "community_memes/windows-xp-critical-stop.downloading"), c.temporary_left);
  }
}

TEST_F(CommunityPackTest, ProgressWithoutContentLengthCountsOnTheRowSize) {
  // 120 % of the row's size in one body without a declared length.
  const std::size_t length = row(7).size_bytes * 6 / 5;
  // The last argument leaves out Content-Length, so the total can only come from the catalogue
  // row.
  ScriptedServer server({http_reply("200 OK", std::string(length, 'x'), "", false)});
  std::vector<SoundPackDownloadProgress> events;
  ASSERT_TRUE(download_community_pack_file(from(server), row(7), 7, user_dir(),
                                           [&](const SoundPackDownloadProgress& p) { events.push_back(p); })
                  .has_value());
  ASSERT_FALSE(events.empty());
  EXPECT_GE(events.front().percent, 4.0F);
  // Events are thinned out: two neighbours lie at least five points apart, however small the
  // chunks that arrive.
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].percent - events[i - 1].percent, 5.0F);
  EXPECT_EQ(events.back().total, row(7).size_bytes);
  // The body is a fifth longer than the row says, so the share runs past 100 and is reported
  // without being capped.
  EXPECT_GT(events.back().percent, 100.0F);
  EXPECT_EQ(events.back().sound_name, "Honk");
}

TEST_F(CommunityPackTest, StatusCases) {
  // Stores a library with the first count sounds of the pack, in catalogue order. On request bruh
  // goes in as a sound of the user's own, under another id and path but with the same file name.
  const auto with_sounds = [&](std::size_t count, bool bruh_as_user_path) {
    SoundboardOverlayV2 document = soundboard_testing::empty_document();
    const auto items = pack_items();
    for (std::size_t i = 0; i < count; ++i) {
      if (bruh_as_user_path && items[i].id == "community-bruh") {
        document.user_sounds.push_back(soundboard_testing::user_sound("user-bruh", "imports/bruh.mp3"));
      } else {
        document.community_sounds.push_back(soundboard_testing::community_sound(items[i].id, items[i].path));
      }
    }
    store(document);
  };
  struct Case {
    const char* name;
    std::size_t sounds;
    bool bruh_as_user_path;
    std::string head;  // "" for no origin
    std::string want;
  };
  // Availability and installation are independent: a full library counts as installed without any
  // origin, and an empty one can still meet a refusing host. Fourteen sounds are not enough, and
  // the user's own imports/bruh.mp3 makes up the fifteenth. A 204 is as good as a 200.
  const Case cases[] = {
      {"NoOrigin", 15, false, "", R"({"packId":"community_memes","available":false,"installed":true,"totalSounds":15,"totalSizeBytes":817821})"},
      {"Forbidden", 0, false, http_reply("403 Forbidden", ""),
       R"({"packId":"community_memes","available":false,"installed":false,"totalSounds":15,"totalSizeBytes":817821})"},
      {"FourteenOfFifteen", 14, false, http_reply("200 OK", "abc"),
       R"({"packId":"community_memes","available":true,"installed":false,"totalSounds":15,"totalSizeBytes":817821})"},
      {"UserPathEndingInBruh", 15, true, http_reply("204 No Content", "", "", false),
       R"({"packId":"community_memes","available":true,"installed":true,"totalSounds":15,"totalSizeBytes":817821})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user_dir());
    with_sounds(c.sounds, c.bruh_as_user_path);
    ScriptedServer server(c.head.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.head});
    CommunityPackDownloads downloads = c.head.empty() ? CommunityPackDownloads{} : from(server);
    auto status = community_pack_status(paths(), downloads);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(community_pack_status_json(*status), c.want);
    // Without an origin nothing may be requested. Otherwise one HEAD for the first file of the
    // pack answers for the whole pack, and no body is downloaded.
    if (c.head.empty()) {
      EXPECT_TRUE(server.requests().empty());
    } else {
      EXPECT_EQ(server.requests(), std::vector<std::string>{"HEAD /community-memes/windows-xp-shutdown.mp3 HTTP/1.1"});
    }
  }
}

// Without a content host nothing was tried, so the answer says the build has no source, nothing
// suggests trying later, and no pack folder is made.
TEST_F(CommunityPackTest, WithoutAnOriginTheImportIsRefusedAndMakesNothing) {
  store(soundboard_testing::empty_document());
  EXPECT_EQ(import_community_pack(paths(), CommunityPackDownloads{}, nullptr, {}).error().message,
            "[DOWNLOAD_NOT_SET_UP] The community sound pack can't be downloaded: downloads are not set up in this build. "
            "Import sounds of your own with Import sounds instead.");
  EXPECT_FALSE(fs::exists(user_dir() / "community_memes"));
  // Shows that the build under test has no origin of its own, so the refusal above is also what
  // its default settings lead to.
  EXPECT_TRUE(community_sounds_origin().empty());
}

TEST(HttpStatusText, StandardReasonPhrases) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(403), "403 Forbidden");
  // A code without a standard phrase is given as the bare number, with no blank after it.
  EXPECT_EQ(http_status_text(599), "599");
}

class CommunityPackCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    auto runtime = base::AsyncRuntime::start({.worker_threads = 1, .blocking_threads = 2});
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    states_.add(typeid(SoundboardShortcuts), "SoundboardShortcuts", shortcuts_);
    context_.runtime = runtime_.get();
    // The commands find their bundled catalogue under the data folder, so an empty one is placed
    // there. The sounds in the view then come from the pack alone.
    write_file(folder_ / "share" / "kivo-daze" / "sounds" / "library.json", R"({"sounds":[],"boards":["default"]})");
  }
  void TearDown() override {
    // The runtime ends before the base clears what the commands work on; context_.runtime is only
    // a raw pointer to it.
    runtime_.reset();
    CommandTest::TearDown();
  }
  std::unique_ptr<base::AsyncRuntime> runtime_;
  std::shared_ptr<SoundboardShortcuts> shortcuts_ = std::make_shared<SoundboardShortcuts>();
};

TEST_F(CommunityPackCommandsTest, StatusThenImportThenStatus) {
  // Replies are used up in the order of the requests: a HEAD for the first status, fifteen
  // downloads in catalogue order, and a HEAD for the last status. An additional request anywhere
  // would shift the rest.
  std::vector<std::string> script{http_reply("200 OK", "")};
  for (const CommunityPackSound& r : community_pack_sounds()) script.push_back(http_reply("200 OK", std::string(r.size_bytes, 'x')));
  script.push_back(http_reply("200 OK", ""));
  ScriptedServer server(script);
  auto downloads = std::make_shared<CommunityPackDownloads>();
  downloads->origin = server.url("");
  // Registered here and not in SetUp() because the origin is known only once the server is
  // running, and the server needs the script first.
  states_.add(typeid(CommunityPackDownloads), "CommunityPackDownloads", downloads);

  auto status = call("sb_get_community_pack_status");
  ASSERT_TRUE(status && status->ok);
  EXPECT_EQ(status->json, R"({"packId":"community_memes","available":true,"installed":false,"totalSounds":15,"totalSizeBytes":817821})");
  auto imported = call("sb_import_community_pack");
  ASSERT_TRUE(imported.has_value());
  EXPECT_TRUE(imported->ok) << imported->json;
  EXPECT_EQ(imported->json, "15");
  // The registrations were synchronised under their lock after the installation.
  {
    auto registrations = shortcuts_->registration.lock();
    ASSERT_TRUE(registrations.has_value());
    // Shortcut registration leaves errors behind in this environment, which serves as the sign
    // that the import command did run the synchronisation.
    EXPECT_FALSE((*registrations)->errors.empty());
  }
  status = call("sb_get_community_pack_status");
  ASSERT_TRUE(status && status->ok);
  EXPECT_NE(status->json.find(R"("installed":true)"), std::string::npos);
  const auto view = call("sb_get_soundboard_view");
  ASSERT_TRUE(view && view->ok);
  // The board made by the installation shows up through the command the page uses, so the saved
  // document is also what the view is built from.
  EXPECT_NE(view->json.find(R"("name":"Community Memes")"), std::string::npos);
}

}  // namespace kivo::app::community_pack_test
