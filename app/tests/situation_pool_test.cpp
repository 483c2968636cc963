// Situation pools, the situations view, the pick rule and the situation commands as the bridge
// calls them, on a temporary home with a small library and the virtual audio host.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/soundboard/situation_pool/situation_boards.h"
#include "app/soundboard/situation_pool/situation_play.h"
#include "app/soundboard/situation_pool/situation_pool.h"
#include "app/soundboard/situation_source/situation_state.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/tests/command_test_support.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo_test_paths.h"
#include "platform/event_payload.h"
#include "platform/virtual_audio_host.h"
#include "platform/picked_files.h"

namespace kivo::app::situation_pool_test {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using soundboard_testing::read_file;
using soundboard_testing::write_file;
using Ids = std::vector<std::string>;

// Checks the rules for storing, listing and picking the sounds of situations, partly by direct
// calls and partly through commands sent as the bridge sends them. The fixture fills a temporary
// home with a small library and puts a virtual audio host into the process's audio routing for the
// length of each test. Tests either write the boards document themselves, which allows states the
// commands would refuse, or send a command and read its answer as text. They then look at the
// result through the stored document or the built view. The pick rule is tested alone, without the
// fixture.
const SoundboardSite kSite = soundboard_site_of("https://sounds.test", "media.sounds.test");
// Both ids must belong to situations of the bundled catalogue, since saving a pool for an unknown
// id is refused, as the "sit_NOPE" case shows.
const std::string kBuiltin = "sit_01K20R8M1N2P3Q4R5S6T7V8W9X";
const std::string kOtherBuiltin = "sit_3Z07YHVXAN7Y0HP4G3DAVQP5GD";
// 64 hexadecimal digits, the length of a SHA-256 in hex. The same digits name the audio file in
// the link below and the artwork files in the artwork test.
const std::string kDigits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHref = "https://media.sounds.test/audio/" + kDigits + ".mp3";

// The built-in catalogue holds "starter-sad-violin" (its file present) and "starter-pathetic"
// (missing); the user's library holds user-a to user-d, each the fixture tone.
class SituationsTest : public testing::TaskCommandTest {
 protected:
  void SetUp() override {
    // The base class goes first because it provides the folder and the paths that the rest of this
    // method uses.
    TaskCommandTest::SetUp();
    const fs::path bundled = folder_ / "share" / "kivo-daze" / "sounds";
    write_file(bundled / "library.json",
               R"({"sounds":[{"id":"starter-sad-violin","name":"Violin","path":"violin.wav"},)"
               R"({"id":"starter-pathetic","name":"Pathetic","path":"pathetic.wav"}],"boards":["default"]})");
    // Only violin.wav is created. The entry for pathetic.wav stays in the catalogue without a
    // file, which gives the tests a sound that is known but cannot be played.
    fs::copy_file(tone(), bundled / "violin.wav");
    auto locations = soundboard_library_paths(*paths_).value();
    SoundboardOverlayV2 document = soundboard_testing::empty_document();
    fs::create_directories(locations.user_dir / "imports");
    for (const char* name : {"a", "b", "c", "d"}) {
      // The files must lie at the relative paths the document names, such as "imports/a.wav" for
      // "user-a", or the sounds would count as missing.
      fs::copy_file(tone(), locations.user_dir / "imports" / (std::string(name) + ".wav"));
      document.user_sounds.push_back(
          soundboard_testing::user_sound(std::string("user-") + name, std::string("imports/") + name + ".wav"));
    }
    ASSERT_TRUE(save_soundboard_library(locations, document).has_value());
    user_dir_ = locations.user_dir;

    speakers_ = host_->add_device({.name = "Speakers", .sample_rate = 48000, .channels = 2});
    host_->set_default_output(speakers_);
    // The routing is shared by the whole process, so the host found here is kept and put back in
    // TearDown.
    saved_host_ = *hold(testing::process_audio_routing()->audio_host);
    *hold(testing::process_audio_routing()->audio_host) = host_;
    // The commands find their state by type, and these are the same objects the tests pass to
    // play_situation. A stop sent as a command therefore reaches plays that were started directly.
    states_.add(typeid(SituationState), "SituationState", situations_);
    states_.add(typeid(SoundboardState), "SoundboardState", soundboard_);
  }
  // Undoes SetUp before the base class cleans up. If the virtual host stayed in the routing, later
  // tests in the same process would play through it.
  void TearDown() override {
    soundboard_.reset();
    *hold(testing::process_audio_routing()->audio_host) = saved_host_;
    TaskCommandTest::TearDown();
  }

  static fs::path tone() { return fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.wav"; }
  // Several tests use the presence of this file to show that a call wrote nothing, so reading the
  // boards or the view must not create it.
  fs::path boards_file() const { return user_dir_ / "situation-boards-v1.json"; }
  // Loads the file afresh on each call, so a test sees what was really stored and not a copy in
  // memory.
  SituationBoards boards() {
    return load_situation_boards(*paths_, parse_bundled_situations().value(), kSite).value();
  }
  // Skips the checks of the save commands, so a test can store a pool of 54 sounds or one with a
  // sound that no longer exists.
  void store(const SituationBoards& boards) { write_file(boards_file(), serialize_situation_boards(boards).value()); }
  // A view that cannot be built is recorded as a failure and replaced by an empty one, so the test
  // goes on and its lookups find nothing.
  SituationsView view() {
    auto built = build_situations_view(*paths_, kSite);
    EXPECT_TRUE(built.has_value()) << built.error().text();
    return built.value_or(SituationsView{});
  }
  // The pointer leads into the view that was passed in, so the caller must keep that view in a
  // variable for as long as it uses the entry. The result is null when the id is not listed.
  const SituationView* find(const SituationsView& view, std::string_view id) {
    for (const SituationView& entry : view.situations) {
      if (entry.id == id) return &entry;
    }
    return nullptr;
  }
  // The answer's text: the value's JSON when it resolved, the message when it was rejected.
  std::string answer(std::string name, base::json::Value payload) {
    auto got = call_with(std::move(name), std::move(payload));
    if (!got) return "no answer";
    if (got->ok) return got->json;
    // A rejection arrives as a JSON string and is decoded to the plain message. A test can thus
    // tell an object from a message by its first character, "{".
    return base::json::parse(got->json).value().get<std::string>();
  }
  base::json::Value pool_call(std::string id, Ids sound_ids) {
    base::json::Value payload = base::json::Value::object();
    payload["situationId"] = std::move(id);
    payload["soundIds"] = std::move(sound_ids);
    return payload;
  }
  base::json::Value edit_call(std::optional<std::string> id, std::string name, std::string icon, Ids sound_ids) {
    base::json::Value payload = base::json::Value::object();
    // Without an id the key is left out altogether, and the custom save then creates a new
    // situation.
    if (id) payload["situationId"] = *id;
    payload["name"] = std::move(name);
    // The spaces at both ends are there on purpose: the test of the basic situation expects them
    // to be gone from the stored text.
    payload["description"] = "  When it happens.  ";
    payload["icon"] = std::move(icon);
    payload["soundIds"] = std::move(sound_ids);
    return payload;
  }

  std::shared_ptr<SituationState> situations_ = std::make_shared<SituationState>(kSite);
  // Must stay above soundboard_, which takes it in its initializer, because members are
  // initialized in the order they are declared.
  base::ManualClock clock_;
  // Runs on the manual clock, so the test decides when time moves on for its plays.
  std::shared_ptr<SoundboardState> soundboard_ = std::make_shared<SoundboardState>(clock_);
  std::shared_ptr<pa::VirtualAudioHost> host_ = std::make_shared<pa::VirtualAudioHost>();
  pa::VirtualAudioHost::DeviceId speakers_ = 0;
  std::shared_ptr<pa::AudioHost> saved_host_;
  fs::path user_dir_;
};

TEST_F(SituationsTest, AFreshInstallShowsOnlyTheBasicSituation) {
  auto parsed = testing::json(answer("sb_get_situations", testing::json("{}")));
  EXPECT_EQ(parsed["sourceConnected"], false);
  ASSERT_EQ(parsed["situations"].size(), 1u);
  const auto& basic = parsed["situations"][0];
  EXPECT_EQ(basic["id"], "basic_situation");
  // The whole starter pool is listed even where the library lacks a sound, while the playable list
  // holds only the one whose file exists.
  EXPECT_EQ(basic["localSoundIds"], base::json::Value(Ids(kStarterPool.begin(), kStarterPool.end())));
  EXPECT_EQ(basic["playableSoundIds"], base::json::Value(Ids{"starter-sad-violin"}));
  EXPECT_EQ(basic["custom"], true);
  EXPECT_EQ(basic["basic"], true);
  EXPECT_EQ(basic["maxSounds"], 50);
  EXPECT_TRUE(basic["icon"].is_null());
  EXPECT_TRUE(basic["image"].is_null());
  // Showing the default situation must not store it. The file first appears when something is
  // saved.
  EXPECT_FALSE(fs::exists(boards_file()));
}

TEST_F(SituationsTest, WhichSituationsAreListedAndWhatTheyPlay) {
  SituationBoards boards;
  // A built-in situation with an empty pool is left out of the view, unlike the imported one
  // below, which stays listed with all its sounds excluded.
  boards.local_sound_ids[kOtherBuiltin] = {};
  // Holds 54 ids despite its name: 50 that are not in the library, followed by the four that are.
  Ids sixty;
  for (int i = 0; i < 50; ++i) sixty.push_back("missing-" + std::to_string(i));
  for (const char* id : {"user-a", "user-b", "user-c", "user-d"}) sixty.push_back(id);
  boards.local_sound_ids[kBuiltin] = sixty;
  ImportedSituation imported;
  imported.situation = Situation{.id = "sit_IMPORTED", .slug = "i", .name = "I", .description = ""};
  imported.sounds = {{"snd_1", kHref, "user-a"}, {"snd_2", kHref, "user-b"}};
  imported.pool_size = 10;
  boards.imported["sit_IMPORTED"] = imported;
  // Both imported sounds are excluded, so the situation has nothing left to play but still reports
  // its two source sounds.
  boards.excluded_source_ids["sit_IMPORTED"] = {"snd_1", "snd_2"};
  store(boards);

  const SituationsView shown = view();
  EXPECT_TRUE(shown.source_connected);
  EXPECT_EQ(find(shown, kOtherBuiltin), nullptr);
  const SituationView* crowded = find(shown, kBuiltin);
  ASSERT_NE(crowded, nullptr);
  // The view lists all 54 stored ids, yet none is playable, because only the first 50 are
  // considered and those are the missing ones. The four real sounds come too late in the pool.
  EXPECT_EQ(crowded->local_sound_ids.size(), 54u);
  EXPECT_TRUE(crowded->playable_sound_ids.empty());
  EXPECT_FALSE(crowded->custom);
  EXPECT_EQ(crowded->icon, std::nullopt);
  const SituationView* excluded = find(shown, "sit_IMPORTED");
  ASSERT_NE(excluded, nullptr);
  EXPECT_TRUE(excluded->local_sound_ids.empty());
  EXPECT_EQ(excluded->source_sound_ids, (Ids{"snd_1", "snd_2"}));
  EXPECT_EQ(excluded->source_pool_size, 10u);
  EXPECT_EQ(shown.situations.back().id, "basic_situation");

  // play_situation wants the stop counters as they were when the play was asked for. Nothing is
  // stopped here, so the refusals below come from the pool and from the id.
  const StopGenerations seen = read_stop_generations(*soundboard_, *situations_, kBuiltin);
  auto played = play_situation(*paths_, {}, *pipeline_, *routing_, *situations_, *soundboard_, kBuiltin, seen);
  ASSERT_FALSE(played.has_value());
  EXPECT_EQ(played.error().text(),
            "No sounds in this situation are available locally. Open its sound pool to add or download sounds.");
  EXPECT_EQ(play_situation(*paths_, {}, *pipeline_, *routing_, *situations_, *soundboard_, "sit_NOPE", seen).error().text(),
            "Situation not found.");
}

TEST_F(SituationsTest, StoringAPoolTurnsLeftOutImportedSoundsIntoExclusions) {
  SituationBoards boards;
  ImportedSituation imported;
  imported.situation = Situation{.id = "sit_X", .slug = "x", .name = "X", .description = ""};
  // S1 and S2 are ids at the source, A and B the ids of the same sounds in the local library.
  // Pools are written in local ids, exclusions in source ids.
  imported.sounds = {{"S1", kHref, "A"}, {"S2", kHref, "B"}};
  boards.imported["sit_X"] = imported;
  // A is missing from the new pool, so its source id S1 becomes an exclusion. B comes from the
  // import and needs no entry, and L is no imported sound, so it is stored as a local one. Read
  // back, the imported B comes before L.
  set_situation_pool(boards, "sit_X", {"B", "L"});
  EXPECT_EQ(boards.excluded_source_ids["sit_X"], (Ids{"S1"}));
  EXPECT_EQ(boards.local_sound_ids["sit_X"], (Ids{"L"}));
  EXPECT_EQ(situation_sound_pool(boards, "sit_X"), (Ids{"B", "L"}));
  // With A back in the pool, S1 is no longer excluded, and L is dropped because the new pool does
  // not name it.
  set_situation_pool(boards, "sit_X", {"A", "B"});
  EXPECT_EQ(boards.excluded_source_ids["sit_X"], Ids{});
  EXPECT_EQ(boards.local_sound_ids["sit_X"], Ids{});
  // A situation without an import keeps the list exactly as given, even with A twice. Repeated ids
  // are refused earlier, by the save command.
  set_situation_pool(boards, "basic_situation", {"A", "B", "A"});
  EXPECT_EQ(boards.local_sound_ids["basic_situation"], (Ids{"A", "B", "A"}));
}

TEST_F(SituationsTest, ArtworkIsShownOnlyForWellNamedSmallFiles) {
  const std::string digits = kDigits;
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  struct Case {
    std::string name;
    std::size_t size;  // 0: the small PNG; 1: no file
    bool shown;
  };
  // The name must be 64 lowercase hex digits with a lowercase png or webp ending. The size limit
  // lies between 524,288 bytes (512 KiB), which is still shown, and 600,000, which is not. The
  // bytes are not looked at: a file full of "x" is shown, and so is the PNG text named .webp.
  const Case cases[] = {
      {digits + ".png", 0, true},       {digits + ".webp", 0, true},          {digits + ".PNG", 0, false},
      {digits + ".jpg", 0, false},      {digits.substr(1) + ".png", 0, false}, {digits + ".png", 600'000, false},
      {digits + ".png", 524'288, true}, {std::string(64, 'E') + ".png", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.size));
    // Clears the file of the case before, since several cases share a name and an old file could
    // stand in for the new one.
    fs::remove_all(user_dir_ / "situation-art");
    if (c.size != 1) write_file(user_dir_ / "situation-art" / c.name, c.size ? std::string(c.size, 'x') : png);
    SituationBoards boards;
    ImportedSituation imported;
    imported.situation = Situation{.id = "sit_ART", .slug = "art", .name = "Art", .description = ""};
    imported.pool_size = 20;
    imported.image_file = c.name;
    boards.imported["sit_ART"] = imported;
    store(boards);
    const SituationsView shown = view();
    const SituationView* entry = find(shown, "sit_ART");
    // Artwork that cannot be shown costs the situation only its image, not its place in the list.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->image.has_value(), c.shown);
    if (c.shown && c.size == 0) {
      const std::string extension = c.name.substr(c.name.find('.') + 1);
      // The media type follows the file's ending. The base64 text is the 8-byte PNG signature plus
      // "rest", 12 bytes that make exactly 16 characters without padding.
      EXPECT_EQ(*entry->image, "data:image/" + extension + ";base64,iVBORw0KGgpyZXN0");
    }
  }
}

TEST(SituationPickTest, PicksAvoidTheLastPicks) {
  const Ids four{"a", "b", "c", "d"};
  // Twelve values in a row cover every remainder by 2, 3 and 4 equally, so a result that holds for
  // all of them does not hang on the random number.
  for (std::uint64_t random = 0; random < 12; ++random) {
    EXPECT_EQ(pick_situation_sound({"only"}, {"only", "only", "only"}, random), "only");
    // The newest pick stands last in the history. With two sounds only that one is avoided, so
    // after "b", "a" the answer is "b".
    EXPECT_EQ(pick_situation_sound({"a", "b"}, {"b", "a"}, random), "b");
    EXPECT_EQ(pick_situation_sound(four, {"d", "b", "a"}, random), "c");
    // At most the three newest picks are avoided. Of the five sounds b, d and a drop out, which
    // leaves c and e, and the random number modulo 2 chooses between them.
    EXPECT_EQ(pick_situation_sound({"a", "b", "c", "d", "e"}, {"c", "b", "d", "a"}, random), random % 2 ? "e" : "c");
  }
  // With no history all four sounds remain, and 6 modulo 4 is 2, the third one.
  EXPECT_EQ(pick_situation_sound(four, {}, 6), "c");
  Ids pool;
  for (int i = 0; i < 50; ++i) pool.push_back("missing-" + std::to_string(i));
  pool.push_back("z");
  // The pool now has 54 entries: b, a and b sit near the front and z is the last. Only the first
  // 50 count, so z is lost, and the repeated b appears once. The result has a before b, so it does
  // not follow the order of the pool.
  pool.insert(pool.begin() + 3, {"b", "a", "b"});
  EXPECT_EQ(situation_candidates(pool, 50, {"a", "b", "z"}), (Ids{"a", "b"}));
}

TEST_F(SituationsTest, PlaysAlternateAndAStopEndsThem) {
  ASSERT_EQ(answer("sb_save_situation_pool", pool_call(kBuiltin, {"user-a", "user-b"})).front(), '{');
  std::vector<std::pair<std::string, base::json::Value>> heard;
  // The sink can be called from other threads while the test reads the list, so each access to it
  // holds this lock.
  std::mutex heard_mutex;
  const BackendEventSink sink = [&](std::string event, base::json::Value payload) {
    std::lock_guard lock(heard_mutex);
    heard.emplace_back(std::move(event), platform::shell::event_payload_value(payload));
  };
  std::string last;
  // The pool has two sounds and the newest pick is avoided, so each play must differ from the one
  // before. The clock stands still meanwhile, and all four plays are still running when the stop
  // comes.
  for (int i = 0; i < 4; ++i) {
    const StopGenerations seen = read_stop_generations(*soundboard_, *situations_, kBuiltin);
    auto played = play_situation(*paths_, sink, *pipeline_, *routing_, *situations_, *soundboard_, kBuiltin, seen);
    ASSERT_TRUE(played.has_value()) << played.error().text();
    EXPECT_EQ(played->situation_id, kBuiltin);
    EXPECT_NE(played->sound_id, last);
    // 36 characters is the length of a UUID in its usual text form.
    EXPECT_EQ(played->session_id.size(), 36u);
    last = played->sound_id;
  }
  // Read before the stop on purpose. It stands for a play that was asked for before the stop but
  // starts only afterwards, and such a play must be refused.
  const StopGenerations before_stop = read_stop_generations(*soundboard_, *situations_, kBuiltin);
  EXPECT_EQ(answer("sb_stop_situation", testing::json(R"({"situationId":")" + kBuiltin + "\"}")), "4");
  auto late = play_situation(*paths_, sink, *pipeline_, *routing_, *situations_, *soundboard_, kBuiltin, before_stop);
  EXPECT_EQ(late.error().text(), "This situation playback was stopped.");
  // Stopping a known situation that is not playing answers 0, while an unknown id is an error.
  EXPECT_EQ(answer("sb_stop_situation", testing::json(R"({"situationId":"basic_situation"})")), "0");
  EXPECT_EQ(answer("sb_stop_situation", testing::json(R"({"situationId":"sit_NOPE"})")), "Situation not found.");
  for (int i = 0; i < 4000; ++i) {
    {
      // The lock lives only in this inner block. It must be free again before the clock moves and
      // the thread sleeps, or the sink could not add the events the loop waits for.
      std::lock_guard lock(heard_mutex);
      if (std::count_if(heard.begin(), heard.end(), [](const auto& h) {
            return h.first == "soundboard-playback-state" && h.second["phase"] != "started";
          }) == 4) {
        break;
      }
    }
    // Each round moves the manual clock by 10 ms and sleeps 1 ms of real time so that other
    // threads can run. The loop gives up after 4000 rounds, which is 40 seconds on the manual
    // clock.
    clock_.advance(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lock(heard_mutex);
  std::size_t tagged = 0;
  for (const auto& [event, payload] : heard) {
    if (event == "soundboard-playback-state") {
      EXPECT_EQ(payload["situationId"], kBuiltin);
      ++tagged;
    }
  }
  // The loop above may end without all the events, so this count catches a run in which too few
  // arrived.
  EXPECT_GE(tagged, 4u);
}

TEST_F(SituationsTest, SavingAPoolChecksItFirst) {
  struct Case {
    const char* name;
    std::string id;
    Ids sound_ids;
    std::string want;  // a prefix of the answer
  };
  Ids fifty_one(51, "user-a");
  // Replaces the filler with "s0" to "s50", so the 51 ids differ. None of them is in the library,
  // and the expected answer shows that the size is checked before the library.
  for (std::size_t i = 0; i < fifty_one.size(); ++i) fifty_one[i] = "s" + std::to_string(i);
  // The refused cases come first and must leave the file alone. A known sound whose file is
  // missing can still be saved into a pool here, though the custom situation's save refuses it.
  const Case cases[] = {
      {"none", kBuiltin, {}, "Choose at least one sound for your situation."},
      {"51", kBuiltin, fifty_one, "This situation can hold up to 50 sounds. Remove a sound before adding another."},
      {"an id of 257 bytes", kBuiltin, {std::string(257, 'x')}, "The situation sound pool is invalid."},
      {"an id twice", kBuiltin, {"user-a", "user-a"}, "The situation sound pool is invalid."},
      {"a sound not in the library", kBuiltin, {"user-a", "gone"},
       "A selected sound is no longer in your library. Refresh and try again."},
      {"an unknown situation", "sit_NOPE", {"user-a"}, "Invalid source sound exclusions."},
      {"a missing built-in sound", kBuiltin, {"starter-pathetic"}, "{"},
      {"the basic situation", "basic_situation", {"user-b", "user-a"}, "{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file that does not exist is read as empty text, so a refused save that creates the file
    // also shows as a change.
    const std::string before = fs::exists(boards_file()) ? read_file(boards_file()) : "";
    const std::string got = answer("sb_save_situation_pool", pool_call(c.id, c.sound_ids));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    if (c.want != "{") {
      EXPECT_EQ(fs::exists(boards_file()) ? read_file(boards_file()) : "", before);
    }
  }
  // The pool keeps the order in which it was sent, with "user-b" first.
  EXPECT_EQ(boards().local_sound_ids["basic_situation"], (Ids{"user-b", "user-a"}));
  // A sound gone from the library stays savable while it is in the pool.
  SituationBoards stored = boards();
  // "gone" is written straight into the file, because the command would not accept it as a new
  // sound. Once it is in the pool, the user can save again without having to remove it first.
  stored.local_sound_ids[kBuiltin] = {"gone", "user-a"};
  store(stored);
  EXPECT_EQ(answer("sb_save_situation_pool", pool_call(kBuiltin, {"user-a", "gone"})).front(), '{');
}

TEST_F(SituationsTest, EditingTheBasicAndCustomSituations) {
  // 51 ids, of which none is in the library. The answer names the unavailable sound and not the
  // limit of 50, so for this command availability is checked before the size.
  Ids fifty_one{"unplayable"};
  for (int i = 0; i < 50; ++i) fifty_one.push_back("user-a" + std::to_string(i));
  EXPECT_EQ(answer("sb_save_basic_situation", edit_call(std::nullopt, "Oops", "", {})),
            "Choose at least one sound for your situation.");
  EXPECT_EQ(answer("sb_save_basic_situation", edit_call(std::nullopt, "Oops", "", fifty_one)),
            "A selected sound is unavailable. Refresh your library and try again.");
  EXPECT_EQ(answer("sb_save_basic_situation", edit_call(std::nullopt, " ", "", {"user-a"})), "Invalid Basic situation.");
  EXPECT_FALSE(fs::exists(boards_file()));

  // The name starts with an ideographic space (U+3000) and ends with a plain one. Both are
  // trimmed, so trimming is not limited to ASCII spaces.
  auto basic = testing::json(answer("sb_save_basic_situation", edit_call(std::nullopt, "\u3000Oops ", "game", {"user-a"})));
  EXPECT_EQ(basic["situationId"], "basic_situation");
  EXPECT_EQ(boards().basic->situation.name, "Oops");
  EXPECT_EQ(boards().basic->situation.description, "When it happens.");
  EXPECT_EQ(boards().basic->icon, "game");

  auto created = testing::json(answer("sb_save_custom_situation", edit_call(std::nullopt, "Mine", "ghost", {"user-c"})));
  const std::string id = created["situationId"].get<std::string>();
  EXPECT_TRUE(id.starts_with("local_"));
  // "local_" has 6 characters and the rest is 36 long, the length of a UUID in text form.
  EXPECT_EQ(id.size(), 42u);
  EXPECT_EQ(boards().custom.at(id).situation.slug, id);
  // Kept in a variable because the entry found next points into it.
  const SituationsView listed = view();
  const SituationView* shown = find(listed, id);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->icon, "ghost");
  EXPECT_TRUE(shown->custom);

  const std::string before = read_file(boards_file());
  // An id that is sent must name a custom situation that exists. A built-in one, the basic one and
  // an unknown "local_" id are all refused, and no new situation is made from them.
  for (const std::string& other : {kBuiltin, std::string("basic_situation"), std::string("local_nope")}) {
    EXPECT_EQ(answer("sb_save_custom_situation", edit_call(other, "Mine", "ghost", {"user-c"})), "Custom situation not found.");
  }
  EXPECT_EQ(answer("sb_save_custom_situation", edit_call(id, "Mine", "", {"user-c"})), "Invalid custom situation.");
  // The sound is in the library but has no file. A custom situation accepts only sounds that can
  // be played.
  EXPECT_EQ(answer("sb_save_custom_situation", edit_call(id, "Mine", "star", {"starter-pathetic"})),
            "A selected sound is unavailable. Refresh your library and try again.");
  EXPECT_EQ(read_file(boards_file()), before);
  // Saving with the id of an existing custom situation changes it in place, so the new name is
  // found under the same id.
  EXPECT_EQ(answer("sb_save_custom_situation", edit_call(id, "Renamed", "star", {"user-c", "user-d"})).front(), '{');
  EXPECT_EQ(boards().custom.at(id).situation.name, "Renamed");
}

// Both commands change the same file but different pools. If each read the document before the
// other had written it, the later write would wipe out the earlier pool, and one of the two checks
// at the end would fail.
TEST_F(SituationsTest, TwoWritersAtOnceBothLand) {
  std::string first;
  std::string second;
  std::thread one([&] { first = answer("sb_save_situation_pool", pool_call(kBuiltin, {"user-a"})); });
  std::thread two([&] { second = answer("sb_save_situation_pool", pool_call(kOtherBuiltin, {"user-b"})); });
  // Both threads must have ended before their answers and the file are read.
  one.join();
  two.join();
  EXPECT_EQ(first.front(), '{') << first;
  EXPECT_EQ(second.front(), '{') << second;
  const SituationBoards stored = boards();
  EXPECT_EQ(stored.local_sound_ids.at(kBuiltin), Ids{"user-a"});
  EXPECT_EQ(stored.local_sound_ids.at(kOtherBuiltin), Ids{"user-b"});
}

TEST_F(SituationsTest, AnImportedSoundIsPoolOnlyAndChangesNoSituation) {
  const fs::path picked = folder_ / "picked" / "Door_Knock.wav";
  fs::create_directories(picked.parent_path());
  // A FLAC file under a .wav name is still imported, so an ending that does not fit the content
  // does not stop the import.
  fs::copy_file(fs::path(KIVO_SOUND_FIXTURE_DIR) / "tone.flac", picked);
  platform::remember_picked_file(picked, platform::PickedFor::kReading);
  // The situation may be left out, named or null. The file is the same each time, so a later round
  // may answer "reused" instead of "imported".
  for (const char* payload_situation : {"", R"(,"situationId":"basic_situation")", R"(,"situationId":null)"}) {
    SCOPED_TRACE(payload_situation);
    auto reply = testing::json(
        answer("sb_import_situation_sound", testing::json(R"({"filePath":")" + picked.string() + "\"" + payload_situation + "}")));
    EXPECT_EQ(reply["sound"]["poolOnly"], true);
    EXPECT_TRUE(reply["outcome"] == "imported" || reply["outcome"] == "reused") << reply.dump();
  }
  // Even the round that named the basic situation has stored no boards. Adding the sound to a pool
  // takes a save of its own.
  EXPECT_FALSE(fs::exists(boards_file()));
  write_file(folder_ / "x.txt", "text");
  // The text file is registered like the sound was, so the refusal that follows is about its
  // format.
  platform::remember_picked_file(folder_ / "x.txt", platform::PickedFor::kReading);
  EXPECT_EQ(answer("sb_import_situation_sound", testing::json(R"({"filePath":")" + (folder_ / "x.txt").string() + "\"}")),
            "Unsupported sound format: .txt");
}

}  // namespace kivo::app::situation_pool_test
