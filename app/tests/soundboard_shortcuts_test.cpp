// Soundboard global shortcuts over a recording facility: synchronisation, presses and the worker,
// and the shortcut commands.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/control/control_server/shortcut_worker.h"
#include "app/soundboard/soundboard_library/library_loading.h"
#include "app/soundboard/soundboard_library/library_saving.h"
#include "app/soundboard/soundboard_shortcuts/shortcut_commands.h"
#include "app/soundboard/soundboard_shortcuts/shortcut_registrations.h"
#include "app/tests/command_test_support.h"
#include "app/tests/soundboard_test_support.h"
#include "kivo-base/async_runtime.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app::soundboard_shortcuts_test {

namespace fs = std::filesystem;
using platform::shortcuts::Hotkey;
using platform::shortcuts::KeyState;

// Grabs what it is asked unless the id is refused; releases unless told to fail.
class RecordingFacility final : public platform::shortcuts::ShortcutFacility {
 public:
  // Counts the request before deciding on it, so refused hotkeys are included in registrations.
  bool register_hotkey(const Hotkey& hotkey) override {
    ++registrations;
    if (refused.contains(hotkey.id)) return false;
    grabbed.insert(hotkey.id);
    return true;
  }
  // A failing release leaves the id in grabbed, as a system that keeps the hotkey would.
  bool unregister_hotkey(const Hotkey& hotkey) override {
    if (release_fails) return false;
    grabbed.erase(hotkey.id);
    return true;
  }
  std::set<std::uint32_t> grabbed;
  std::set<std::uint32_t> refused;
  bool release_fails = false;
  int registrations = 0;
};

// Different spellings of one combination give the same id, which lets the tests compare routes and
// grabs without depending on the spelling. An unsupported combination makes value() throw.
std::uint32_t id_of(std::string_view combination) { return platform::shortcuts::parse_hotkey(combination).value().id; }

// Joins a library on disk, a recording facility and the shortcut state. Tests change document_,
// call store() and then sync(), and look at what was routed and grabbed.
class ShortcutsTest : public soundboard_testing::SoundboardFolderTest {
 protected:
  void SetUp() override {
    SoundboardFolderTest::SetUp();
    // Loading the library needs the bundled catalogue; horn is the one bundled sound, a, b and c
    // are user sounds.
    write_catalogue(R"({"sounds":[{"id":"horn","name":"Horn","path":"horn.mp3"}],"boards":["default"]})");
    document_ = soundboard_testing::empty_document();
    for (const char* id : {"a", "b", "c"}) {
      document_.user_sounds.push_back(soundboard_testing::user_sound(id, std::string("imports/") + id + ".wav"));
    }
    *hold(shortcuts_.facility) = facility_;
  }
  // Synchronisation reads the library from disk, so a change to document_ has no effect until it
  // is stored.
  void store() {
    fs::create_directories(user_dir());
    ASSERT_TRUE(save_soundboard_library(locations(), document_).has_value());
  }
  // Reads the bindings back from disk under the library lock, so it shows what was saved and not
  // what the shortcut state believes.
  std::vector<SoundboardBinding> stored_bindings() {
    const SoundboardLibraryGuard guard = hold_soundboard_library_lock();
    auto catalogue = load_bundled_sound_catalogue(locations().bundled_catalogue_path);
    return load_soundboard_library(locations(), catalogue.value()).value().document.bindings;
  }
  // The registration lock is held for the whole synchronisation and released on return. errors()
  // takes the same lock, so it must not be called while that guard is alive.
  void sync() {
    auto registration = hold(shortcuts_.registration);
    shortcuts_.sync_registrations(paths(), *registration);
  }
  std::vector<std::string> errors() { return hold(shortcuts_.registration)->errors; }
  std::map<std::uint32_t, std::string> routes() { return hold(shortcuts_.routing)->routes; }
  // The map is captured by value, so the function stays usable after the caller's map is gone.
  // Running a control does nothing and succeeds.
  void use_controls(std::map<std::string, std::string> bindings) {
    hold(shortcuts_.controls)->bindings = [bindings]() -> base::Result<std::map<std::string, std::string>> { return bindings; };
    hold(shortcuts_.controls)->run = [](std::string_view) -> base::Result<void> { return {}; };
  }

  SoundboardOverlayV2 document_;
  std::shared_ptr<RecordingFacility> facility_ = std::make_shared<RecordingFacility>();
  SoundboardShortcuts shortcuts_;
};

TEST_F(ShortcutsTest, SynchronisationCases) {
  // Five characters plus sixty, 65 in all. The error is expected to repeat the text in full.
  const std::string long_text = "Ctrl+" + std::string(60, 'K');
  // Routes map a hotkey id to a key that begins with "sound:" or "voice:", depending on what the
  // press should trigger.
  struct Case {
    const char* name;
    std::vector<SoundboardBinding> sounds;
    std::map<std::string, std::string> controls;
    std::vector<std::string> want_errors;
    std::map<std::uint32_t, std::string> want_routes;
  };
  // Where a sound and a control want the same hotkey the sound keeps it, and between two sounds
  // the earlier binding does. The loser is reported in its own spelling, such as ctrl+k, and gets
  // no route.
  const Case cases[] = {
      {"SoundBeatsControl", {{"a", "Ctrl+K"}}, {{"mute", "ctrl+k"}}, {"ctrl+k: choose a different soundboard shortcut."},
       {{id_of("Ctrl+K"), "sound:a"}}},
      {"TwoSpellingsOneHotkey", {{"a", "Ctrl+Shift+K"}, {"b", "shift+control+k"}}, {},
       {"shift+control+k: choose a different soundboard shortcut."}, {{id_of("Ctrl+Shift+K"), "sound:a"}}},
      {"TooLong", {}, {{"mute", long_text}}, {long_text + ": choose a different soundboard shortcut."}, {}},
      {"ControlBindingRoutes", {{"a", "Ctrl+1"}}, {{"mute", "Ctrl+2"}}, {},
       {{id_of("Ctrl+1"), "sound:a"}, {id_of("Ctrl+2"), "voice:mute"}}},
  };
  // The rows share one fixture, so each synchronisation starts with the grabs of the row before.
  // TooLong expects none, which also proves that Ctrl+Shift+K from the preceding row was released.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    document_.bindings = c.sounds;
    store();
    use_controls(c.controls);
    sync();
    EXPECT_EQ(errors(), c.want_errors);
    EXPECT_EQ(routes(), c.want_routes);
    std::set<std::uint32_t> want_grabbed;
    for (const auto& [id, key] : c.want_routes) want_grabbed.insert(id);
    // Grabs and routes must agree exactly: a grabbed hotkey without a route would be taken from
    // other programs for nothing.
    EXPECT_EQ(facility_->grabbed, want_grabbed);
  }
}

// The registration count stays at 2 after the second synchronisation, so Ctrl+1 was kept and not
// released and grabbed anew; only Ctrl+2 was let go.
TEST_F(ShortcutsTest, UnchangedBindingsStayAndRemovedOnesAreReleased) {
  document_.bindings = {{"a", "Ctrl+1"}, {"b", "Ctrl+2"}};
  store();
  sync();
  EXPECT_EQ(facility_->registrations, 2);
  document_.bindings = {{"a", "Ctrl+1"}};
  store();
  sync();
  EXPECT_EQ(facility_->registrations, 2);
  EXPECT_EQ(facility_->grabbed, std::set<std::uint32_t>{id_of("Ctrl+1")});
  // The system refuses a hotkey: the binding is reported and not routed.
  facility_->refused.insert(id_of("Ctrl+3"));
  document_.bindings = {{"a", "Ctrl+1"}, {"c", "Ctrl+3"}};
  store();
  sync();
  EXPECT_EQ(errors(), std::vector<std::string>{"Ctrl+3: That shortcut is unavailable or used by another app. Try another combination."});
  // The refusal of Ctrl+3 does not disturb Ctrl+1, which keeps its route.
  EXPECT_EQ(routes().size(), 1u);
}

// The two failures weigh differently. Unreadable controls cost only the control bindings and the
// sound's route stays, whereas without a readable library no route can be trusted and the hotkeys
// are given back.
TEST_F(ShortcutsTest, UnreadableDocuments) {
  document_.bindings = {{"a", "Ctrl+1"}};
  store();
  hold(shortcuts_.controls)->bindings = []() -> base::Result<std::map<std::string, std::string>> {
    return base::fail("Controls file is unreadable");
  };
  sync();
  EXPECT_EQ(errors(), std::vector<std::string>{"Controls file is unreadable"});
  EXPECT_EQ(routes().size(), 1u);
  // An unreadable library releases everything and reports its text.
  soundboard_testing::write_file(locations().library_path, "{broken");
  // Without the backup no intact copy of the library is left on disk.
  fs::remove(locations().backup_path);
  sync();
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_TRUE(routes().empty());
  EXPECT_TRUE(facility_->grabbed.empty());
}

TEST_F(ShortcutsTest, WithoutAFacilityNothingIsRegistered) {
  *hold(shortcuts_.facility) = nullptr;
  document_.bindings = {{"a", "Ctrl+1"}};
  store();
  sync();
  EXPECT_EQ(errors(), std::vector<std::string>{"Global soundboard shortcuts are unavailable in this desktop session."});
  EXPECT_TRUE(routes().empty());
  // Setting a binding fails with the same text that synchronisation reports, and sound b, which
  // exists, rules out an error about the sound.
  EXPECT_EQ(set_soundboard_binding(paths(), shortcuts_, "b", std::string("Ctrl+2")).error().message,
            "Global soundboard shortcuts are unavailable in this desktop session.");
}

TEST_F(ShortcutsTest, PressesFireOncePerHoldAndStalePressesAreDropped) {
  document_.bindings = {{"a", "Ctrl+1"}};
  store();
  // Opened before the synchronisation and the presses, so that the events below have a channel to
  // go into.
  auto presses = open_shortcut_press_channel(shortcuts_);
  sync();
  const std::uint32_t id = id_of("Ctrl+1");
  // Each queued press carries the generation of the routes at that moment, which is how the worker
  // later recognises a stale one.
  const std::uint64_t first = hold(shortcuts_.routing)->generation;
  handle_shortcut_event(shortcuts_, id, KeyState::kPressed);
  handle_shortcut_event(shortcuts_, id, KeyState::kPressed);  // auto-repeat while held
  handle_shortcut_event(shortcuts_, id, KeyState::kReleased);
  handle_shortcut_event(shortcuts_, id, KeyState::kPressed);
  handle_shortcut_event(shortcuts_, id_of("Ctrl+9"), KeyState::kPressed);  // not routed
  sync();                                                                   // forgets the held key
  handle_shortcut_event(shortcuts_, id, KeyState::kPressed);
  hold(shortcuts_.routing)->sender.reset();  // closes the channel once drained
  std::vector<std::uint64_t> generations;
  while (auto press = presses->receive()) generations.push_back(press->generation);
  // Three of the five presses get through: the first, the one after the release, and the one after
  // the synchronisation. That synchronisation forgets the held key and raises the generation by
  // two, although the bindings did not change.
  EXPECT_EQ(generations, (std::vector<std::uint64_t>{first, first, first + 2}));

  // Presses queued before the routes changed are dropped by the worker.
  auto again = open_shortcut_press_channel(shortcuts_);
  // The key still counts as held from the last press above. Without this release the next press
  // would be taken for auto-repeat and never reach the queue.
  handle_shortcut_event(shortcuts_, id, KeyState::kReleased);
  handle_shortcut_event(shortcuts_, id, KeyState::kPressed);
  // Closing the sender lets the worker return once the queue is empty; otherwise the direct call
  // below would not come back.
  hold(shortcuts_.routing)->sender.reset();
  std::vector<std::string> played;
  ShortcutWorkerServices services{.paths = paths(), .play_sound = [&](std::string_view sound) -> base::Result<void> {
                                    played.emplace_back(sound);
                                    return {};
                                  },
                                  .report_error = {}};
  run_shortcut_worker(shortcuts_, services, again);  // its first synchronisation makes the press stale
  EXPECT_TRUE(played.empty());
}

// Runs the worker on its own thread against two routes, one to a sound and one to a control that
// disappears before its key is pressed.
TEST_F(ShortcutsTest, TheWorkerPlaysRoutedPressesAndReportsRemovedControls) {
  document_.bindings = {{"a", "Ctrl+1"}};
  store();
  use_controls({{"mute", "Ctrl+2"}});
  auto presses = open_shortcut_press_channel(shortcuts_);
  // The worker's callbacks append to these two lists without a lock. The test reads them only
  // after join, when the worker has ended.
  std::vector<std::string> played;
  std::vector<std::string> reported;
  ShortcutWorkerServices services{
      .paths = paths(),
      .play_sound = [&](std::string_view sound) -> base::Result<void> {
        played.emplace_back(sound);
        // Playing fails on purpose, since the test expects this text to arrive unchanged at
        // report_error.
        return base::fail("[CONTROL_SOUNDS_BUSY] Stop some sounds before playing more.");
      },
      .report_error = [&](const std::string& text) { reported.push_back(text); }};
  std::thread worker([&] { run_shortcut_worker(shortcuts_, services, presses); });
  // Waits up to about five seconds for the worker's first synchronisation. A press sent before it
  // would find no route, or would be dropped as stale.
  for (int i = 0; i < 5000 && routes().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(routes().size(), 2u);
  // Empties the controls without a synchronisation, so the route for Ctrl+2 still exists and the
  // press is queued. The worker finds the control gone only when it handles the press, and reports
  // that.
  hold(shortcuts_.controls)->bindings = []() -> base::Result<std::map<std::string, std::string>> {
    return std::map<std::string, std::string>{};
  };
  handle_shortcut_event(shortcuts_, id_of("Ctrl+1"), KeyState::kPressed);
  handle_shortcut_event(shortcuts_, id_of("Ctrl+2"), KeyState::kPressed);
  // The two presses already queued are still handled before the closed channel ends the worker and
  // join returns.
  hold(shortcuts_.routing)->sender.reset();
  worker.join();
  EXPECT_EQ(played, std::vector<std::string>{"a"});
  EXPECT_EQ(reported, (std::vector<std::string>{"[CONTROL_SOUNDS_BUSY] Stop some sounds before playing more.",
                                                "This shortcut was removed."}));
}

// Nothing receives here, so the queue fills up at sixteen. The seventeenth try_send returns false
// and does not wait, which keeps the thread that delivers key events from blocking.
TEST_F(ShortcutsTest, SeventeenPressesLeaveSixteenWaiting) {
  auto channel = std::make_shared<ShortcutPressChannel>();
  ShortcutPressChannel::Sender sender(channel);
  int sent = 0;
  for (int i = 0; i < 17; ++i) sent += sender.try_send({1, 0}) ? 1 : 0;
  EXPECT_EQ(sent, 16);
}

TEST_F(ShortcutsTest, PauseReleasesEverythingOnlyWhileTheWindowHasTheFocus) {
  document_.bindings = {{"a", "Ctrl+1"}};
  store();
  sync();
  const MainWindowFocus background = [] { return std::optional<bool>(false); };
  const MainWindowFocus focused = [] { return std::optional<bool>(true); };
  // A pause requested while the window lacks the focus counts as a success but changes nothing, so
  // Ctrl+1 stays grabbed.
  EXPECT_TRUE(update_shortcut_pause(paths(), shortcuts_, true, background).has_value());
  EXPECT_EQ(facility_->grabbed.size(), 1u);
  EXPECT_TRUE(update_shortcut_pause(paths(), shortcuts_, true, focused).has_value());
  EXPECT_TRUE(facility_->grabbed.empty());
  EXPECT_TRUE(routes().empty());
  // The record of registered hotkeys must be emptied with the grabs, or the resume below would
  // take Ctrl+1 for still registered and not ask for it again.
  EXPECT_TRUE(hold(shortcuts_.registration)->registered.empty());
  EXPECT_TRUE(update_shortcut_pause(paths(), shortcuts_, false, focused).has_value());
  EXPECT_EQ(facility_->grabbed.size(), 1u);
  // A hotkey that cannot be released makes the pause fail.
  facility_->release_fails = true;
  EXPECT_EQ(update_shortcut_pause(paths(), shortcuts_, true, focused).error().message,
            "Could not pause soundboard shortcuts. Restart Kivo before changing them.");
  facility_->release_fails = false;
  // Unpausing with a refused hotkey reports the pending errors, joined by a space.
  facility_->refused = {id_of("Ctrl+1"), id_of("Ctrl+2")};
  // The facility's grabs and the record of registrations are cleared together, so that the next
  // synchronisation asks for both hotkeys again and meets the refusals.
  facility_->grabbed.clear();
  hold(shortcuts_.registration)->registered.clear();
  document_.bindings = {{"a", "Ctrl+1"}, {"b", "Ctrl+2"}};
  store();
  EXPECT_EQ(update_shortcut_pause(paths(), shortcuts_, false, focused).error().message,
            "Ctrl+1: That shortcut is unavailable or used by another app. Try another combination. "
            "Ctrl+2: That shortcut is unavailable or used by another app. Try another combination.");
}

// The rows run in order on one library and build on each other: SameAgain needs the binding made
// by Bind, and the refused rows must leave the map as it was.
TEST_F(ShortcutsTest, SettingBindings) {
  document_.bindings = {{"b", "Ctrl+2"}};
  store();
  use_controls({{"mute", "Ctrl+3"}});
  struct Case {
    const char* name;
    std::string sound;
    std::optional<std::string> combination;
    std::string want;  // the bindings map, or the error
  };
  // Spaces around a combination are removed before it is stored, so " Ctrl+1 " is listed as
  // Ctrl+1. "control+2" collides with Ctrl+2 because hotkeys are compared and not their spelling.
  // A missing combination removes the binding, which is fine when there is none but still requires
  // the sound to exist.
  const Case cases[] = {
      {"RemoveWithoutBinding", "a", std::nullopt, R"({"b":"Ctrl+2"})"},
      {"Bind", "a", std::string(" Ctrl+1 "), R"({"a":"Ctrl+1","b":"Ctrl+2"})"},
      {"SameAgain", "a", std::string("Ctrl+1"), R"({"a":"Ctrl+1","b":"Ctrl+2"})"},
      {"SameHotkeyOtherSound", "c", std::string("control+2"), "That shortcut is already assigned to another control"},
      {"SameHotkeyAsAControl", "c", std::string("Ctrl+3"), "That shortcut is already assigned to another control"},
      {"Unsupported", "c", std::string("Ctrl+Nope"), "That shortcut is not supported. Try another combination."},
      {"UnknownSound", "zz", std::string("Ctrl+7"), "The selected sound no longer exists"},
      {"RemoveOfUnknownSound", "zz", std::nullopt, "The selected sound no longer exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = set_soundboard_binding(paths(), shortcuts_, c.sound, c.combination);
    // One comparison serves both outcomes: a success gives the bindings as JSON, a failure its
    // message.
    EXPECT_EQ(set ? bindings_map_json(*set) : set.error().message, c.want);
  }
  // Ctrl+2 and Ctrl+3 by the first synchronisation, Ctrl+1 once, and Ctrl+7 claimed for the
  // unknown sound, then released again.
  EXPECT_EQ(facility_->registrations, 4);
  EXPECT_FALSE(facility_->grabbed.contains(id_of("Ctrl+7")));  // claimed, then released again
  // Read from disk, so the refused attempts are shown to have saved nothing.
  EXPECT_EQ(stored_bindings(), (std::vector<SoundboardBinding>{{"a", "Ctrl+1"}, {"b", "Ctrl+2"}}));
}

// Entries that cannot be taken over are skipped without failing the import. Sound a gets Ctrl+5
// and c loses it as a duplicate; b keeps its present Ctrl+2; zz does not exist and "bad key" is no
// hotkey.
TEST_F(ShortcutsTest, LegacyImport) {
  document_.bindings = {{"b", "Ctrl+2"}};
  store();
  // std::map orders its entries by key and not as written here, so a comes before c.
  const std::map<std::string, std::string> legacy{
      {"a", "Ctrl+5"}, {"c", "Ctrl+5"}, {"b", "Ctrl+6"}, {"zz", "Ctrl+8"}, {"horn", "bad key"}};
  auto imported = import_legacy_soundboard_bindings(paths(), shortcuts_, legacy);
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(bindings_map_json(*imported), R"({"a":"Ctrl+5","b":"Ctrl+2"})");
  const auto written = fs::last_write_time(locations().library_path);
  EXPECT_EQ(bindings_map_json(import_legacy_soundboard_bindings(paths(), shortcuts_, legacy).value()), R"({"a":"Ctrl+5","b":"Ctrl+2"})");
  // The second import finds nothing to add and must not write the file again, which the unchanged
  // time stamp shows.
  EXPECT_EQ(fs::last_write_time(locations().library_path), written);
}

// The commands as the bridge calls them, on the blocking pool.
class ShortcutCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    auto runtime = base::AsyncRuntime::start({.worker_threads = 1, .blocking_threads = 2});
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    // The context keeps only a plain pointer, so runtime_ has to outlive the calls made through
    // it.
    context_.runtime = runtime_.get();
    *hold(shortcuts_->facility) = std::make_shared<RecordingFacility>();
    // The commands and the test share this one object, so the test can look at the routes that the
    // commands leave behind.
    states_.add(typeid(SoundboardShortcuts), "SoundboardShortcuts", shortcuts_);
    soundboard_testing::write_file(folder_ / "share" / "kivo-daze" / "sounds" / "library.json",
                                   R"({"sounds":[{"id":"horn","name":"Horn","path":"horn.mp3"}],"boards":["default"]})");
  }
  void TearDown() override {
    // The runtime goes first, while what the base fixture set up for its tasks still exists.
    runtime_.reset();
    CommandTest::TearDown();
  }
  std::unique_ptr<base::AsyncRuntime> runtime_;
  std::shared_ptr<SoundboardShortcuts> shortcuts_ = std::make_shared<SoundboardShortcuts>();
};

// The steps depend on their order: the binding made first is what the list and the empty import
// return, and the later null combination removes it.
TEST_F(ShortcutCommandsTest, BindListImportPauseAndErrors) {
  auto set = call("sb_set_binding", R"({"soundId":"horn","combination":"Ctrl+Shift+K"})");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->json, R"({"horn":"Ctrl+Shift+K"})");
  EXPECT_EQ(call("sb_get_bindings")->json, R"({"horn":"Ctrl+Shift+K"})");
  EXPECT_EQ(call("sb_import_legacy_bindings", R"({"bindings":{}})")->json, R"({"horn":"Ctrl+Shift+K"})");
  // An array where an object is expected gives a reply marked as not ok; call itself still returns
  // a value.
  EXPECT_EQ(call("sb_import_legacy_bindings", R"({"bindings":[1]})")->ok, false);
  EXPECT_EQ(call("sb_get_shortcut_errors")->json, "[]");
  EXPECT_EQ(call("sb_set_shortcuts_paused", R"({"paused":true})")->json, "null");  // no window: not paused
  EXPECT_EQ(call("sb_set_binding", R"({"soundId":"horn","combination":null})")->json, "{}");
  // Removing the last binding must take its route away too, not only its entry in the library.
  EXPECT_EQ(hold(shortcuts_->routing)->routes.size(), 0u);
}

}  // namespace kivo::app::soundboard_shortcuts_test
