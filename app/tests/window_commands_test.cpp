// The window, tray and start-up commands through the dispatcher, on a temporary folder: what each
// stores in config.json, what the window lifecycle's copy and flags become, and that a failed save
// changes neither.
#include "app/shell/window_lifecycle/window_commands.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/shell/startup_recovery/tray_labels.h"
#include "app/shell/window_lifecycle/tray_menu.h"
#include "app/tests/command_test_support.h"
#include "app/tests/startup_recovery_test_support.h"

namespace kivo::app::window_commands_test {

namespace fs = std::filesystem;
using testing::json;

// Runs commands by name through the dispatcher against a temporary config.json. A test that needs
// a lifecycle calls manage_lifecycle first; until then, commands that require one are refused.
// Tests then compare three places that must agree: the answer, the file as read back by on_disk,
// and the lifecycle's own copy and flags.
class WindowCommandsTest : public testing::TaskCommandTest {
 protected:
  // Manages a lifecycle whose copy is `behavior`, as the setup sequence would.
  WindowLifecycle& manage_lifecycle(WindowBehaviorConfig behavior = {},
                                    LaunchTrigger trigger = LaunchTrigger::kManual) {
    auto lifecycle = std::make_shared<WindowLifecycle>(std::move(behavior), trigger);
    // The plain pointer is taken before the shared one is moved into states_, which keeps the
    // lifecycle alive from then on.
    lifecycle_ = lifecycle.get();
    states_.add(typeid(WindowLifecycle), "WindowLifecycle", std::move(lifecycle));
    return *lifecycle_;
  }

  // "ok <json>" or "refused <json>".
  std::string answer(std::string name, std::string_view payload = "{}") {
    // A refusal is still a delivered answer, so has_value holds for it too; only the prefix tells
    // the two apart. The JSON stays as text, which is why a refused message appears in its quotes.
    const auto got = call(std::move(name), payload);
    EXPECT_TRUE(got.has_value());
    return got ? (got->ok ? "ok " : "refused ") + got->json : "none";
  }

  // Reads the file anew at every call, so a test sees what was stored and not what the lifecycle
  // remembers.
  WindowBehaviorConfig on_disk() const { return read_app_config_locked(*paths_).ui.window_behavior; }

  // Makes every save of config.json fail: a folder stands where the file should be.
  void block_saves() { fs::create_directories(config_file()); }

  fs::path autostart_entry() const { return folder_ / "config" / "autostart" / "daze.marlquist.app.desktop"; }

  // Null until manage_lifecycle has run.
  WindowLifecycle* lifecycle_ = nullptr;
};

// The rows run in order on one lifecycle and one file, so close and minimize are the state after
// all rows so far. Row one sets close to tray; the refused rows after it must leave that tray in
// place, until the row with "quit" changes it. Moving a row means working out the expected values
// of those after it again.
TEST_F(WindowCommandsTest, WindowBehaviorTakesOnlyItsOwnWordsExactly) {
  const struct Case {
    const char* payload;
    // Only this many characters of the answer are compared, so a row can leave out the later
    // status fields or the end of a parser message.
    std::string want;  // the answer's start
    CloseAction close;
    MinimizeAction minimize;
  } cases[] = {
      {R"({"setting":"close","value":"tray"})", R"(ok {"launchTrigger":"manual","audioDeferred":false,)"
                                                R"("trayAvailable":false,"closeAction":"tray","minimizeAction":"taskbar",)",
       CloseAction::Tray, MinimizeAction::Taskbar},
      {R"({"setting":"minimize","value":"tray"})", R"(ok {"launchTrigger":"manual")", CloseAction::Tray,
       MinimizeAction::Tray},
      {R"({"setting":"close","value":"taskbar"})", R"(refused "Unknown close choice")", CloseAction::Tray,
       MinimizeAction::Tray},
      {R"({"setting":"close","value":"Tray"})", R"(refused "Unknown close choice")", CloseAction::Tray,
       MinimizeAction::Tray},
      {R"({"setting":"close","value":" quit"})", R"(refused "Unknown close choice")", CloseAction::Tray,
       MinimizeAction::Tray},
      {R"({"setting":"minimize","value":"quit"})", R"(refused "Unknown minimize choice")", CloseAction::Tray,
       MinimizeAction::Tray},
      {R"({"setting":"Close","value":"quit"})",
       "refused \"invalid args `setting` for command `set_window_behavior`: unknown variant `Close`",
       CloseAction::Tray, MinimizeAction::Tray},
      {R"({"setting":"close","value":1})",
       "refused \"invalid args `value` for command `set_window_behavior`: invalid type: ", CloseAction::Tray,
       MinimizeAction::Tray},
      {R"({"setting":"close","value":"quit"})", R"(ok {"launchTrigger":"manual")", CloseAction::Quit,
       MinimizeAction::Tray},
      {R"({"setting":"minimize","value":"taskbar"})", R"(ok {"launchTrigger":"manual")", CloseAction::Quit,
       MinimizeAction::Taskbar},
  };
  manage_lifecycle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string got = answer("set_window_behavior", c.payload);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    EXPECT_EQ(on_disk().close_action, c.close);
    EXPECT_EQ(on_disk().minimize_action, c.minimize);
    EXPECT_EQ(lifecycle_->behavior_snapshot(), on_disk()) << "the copy follows the file";
  }
}

TEST_F(WindowCommandsTest, AFailedSaveChangesNeitherTheCopyNorTheFlags) {
  WindowBehaviorConfig before;
  // A value other than the default, so that a copy reset to defaults by a failed command would
  // show as a difference.
  before.startup_prompt.eligible_since_unix = 1'700'000'000;
  WindowLifecycle& lifecycle = manage_lifecycle(before);
  lifecycle.prompt_due_on_launch.store(true);
  block_saves();
  const struct Case {
    const char* command;
    const char* payload;
  } cases[] = {
      {"set_window_behavior", R"({"setting":"close","value":"tray"})"},
      {"set_window_behavior", R"({"setting":"minimize","value":"tray"})"},
      {"resolve_startup_prompt", R"({"outcome":"saved"})"},
      {"set_tray_labels", R"({"open":"Öffnen","settings":"Einstellungen","quit":"Beenden"})"},
      {"set_startup_mode", R"({"mode":"window"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string got = answer(c.command, c.payload);
    // rfind with position 0 matches only at the start of the text, so 0u means the answer begins
    // with these words.
    EXPECT_EQ(got.rfind("refused \"Failed to ", 0), 0u) << got;
    EXPECT_EQ(lifecycle.behavior_snapshot(), before);
    EXPECT_TRUE(lifecycle.prompt_due_on_launch.load());
    EXPECT_FALSE(lifecycle.close_prompt_handled.load());
  }
  EXPECT_FALSE(fs::exists(autostart_entry())) << "the entry made for the unsaved mode is taken back";

  // Arming sets its flag before the save, and only the flag survives a failed one.
  WindowBehaviorConfig unarmed;
  // The copy used so far already had an eligible time, which arming would keep. An empty one gives
  // arming a new time to store, so it reaches the blocked save.
  lifecycle.replace_behavior(unarmed);
  const std::string armed = answer("set_startup_prompt_armed", R"({"armed":true})");
  EXPECT_EQ(armed.rfind("refused \"Failed to ", 0), 0u) << armed;
  EXPECT_TRUE(lifecycle.startup_prompt_armed.load());
  EXPECT_EQ(lifecycle.behavior_snapshot(), unarmed);
}

TEST_F(WindowCommandsTest, ArmingStoresTheEligibleTimeOnceAndKeepsTheFirst) {
  WindowLifecycle& lifecycle = manage_lifecycle();
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The clock is read before and after the call, so the stored second must lie between the two,
  // however slowly the test runs.
  const std::int64_t earliest = seconds_now();
  EXPECT_EQ(answer("set_startup_prompt_armed", R"({"armed":true})"), "ok null");
  const std::int64_t latest = seconds_now();
  const auto first = on_disk().startup_prompt.eligible_since_unix;
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first, earliest);
  EXPECT_LE(*first, latest);
  EXPECT_EQ(lifecycle.behavior_snapshot().startup_prompt.eligible_since_unix, first);
  EXPECT_TRUE(lifecycle.startup_prompt_armed.load());

  // Disarming and arming again later keep the first time.
  EXPECT_EQ(answer("set_startup_prompt_armed", R"({"armed":false})"), "ok null");
  EXPECT_FALSE(lifecycle.startup_prompt_armed.load());
  EXPECT_EQ(answer("set_startup_prompt_armed", R"({"armed":true})"), "ok null");
  EXPECT_EQ(on_disk().startup_prompt.eligible_since_unix, first);

  // A copy that lacks the time the file already holds (another writer stored it) takes the file's.
  lifecycle.replace_behavior({});
  AppConfig config = AppConfig::load_from(config_file());
  // Well before the time stored above, so the checks below can tell the file's time from both the
  // first one and a newly taken one.
  config.ui.window_behavior.startup_prompt.eligible_since_unix = 1'600'000'000;
  ASSERT_TRUE(config.save_to(config_file()));
  EXPECT_EQ(answer("set_startup_prompt_armed", R"({"armed":true})"), "ok null");
  EXPECT_EQ(on_disk().startup_prompt.eligible_since_unix, 1'600'000'000);
  EXPECT_EQ(lifecycle.behavior_snapshot().startup_prompt.eligible_since_unix, 1'600'000'000);
}

// Each row breaks one condition for storing an eligible time: the launch trigger, a mode already
// chosen, a prompt already answered, or the arming itself. The flag must follow the request in all
// of them, while copy and file stay as they were.
TEST_F(WindowCommandsTest, ArmingStoresNothingWhenThePromptCannotBeDue) {
  WindowBehaviorConfig chosen;
  chosen.startup_mode = StartupMode::Off;
  WindowBehaviorConfig answered;
  answered.startup_prompt.outcome = StartupPromptOutcome::Dismissed;
  const struct Case {
    const char* name;
    LaunchTrigger trigger;
    WindowBehaviorConfig copy;
    bool armed;
  } cases[] = {
      {"started by the autostart entry", LaunchTrigger::kWindowsStartup, {}, true},
      {"a mode is chosen", LaunchTrigger::kManual, chosen, true},
      {"the prompt was answered", LaunchTrigger::kRestart, answered, true},
      {"disarmed", LaunchTrigger::kManual, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lifecycle = std::make_shared<WindowLifecycle>(c.copy, c.trigger);
    // Starts from the opposite value, so the check below passes only if the call really set the
    // flag.
    lifecycle->startup_prompt_armed.store(!c.armed);
    EXPECT_TRUE(set_startup_prompt_armed(*paths_, *lifecycle, c.armed, base::real_clock()));
    EXPECT_EQ(lifecycle->startup_prompt_armed.load(), c.armed);
    EXPECT_EQ(lifecycle->behavior_snapshot(), c.copy);
    // No row creates config.json, so a save in any of them would show here as a new file.
    EXPECT_FALSE(fs::exists(config_file()));
  }
}

TEST_F(WindowCommandsTest, ResolvingStoresVersionOneAndLetsTheHeldCloseGo) {
  // The same eligible time goes into the file and the copy, since resolving must carry it over:
  // the stored state ends with version 1, the outcome and still 1'650'000'000.
  WindowBehaviorConfig eligible;
  eligible.startup_prompt.eligible_since_unix = 1'650'000'000;
  AppConfig config;
  config.ui.window_behavior = eligible;
  ASSERT_TRUE(config.save_to(config_file()));
  WindowLifecycle& lifecycle = manage_lifecycle(eligible);
  lifecycle.prompt_due_on_launch.store(true);

  // An unknown outcome is refused while the arguments are parsed, so the launch prompt is still
  // due afterwards.
  EXPECT_EQ(answer("resolve_startup_prompt", R"({"outcome":"later"})").rfind(
                "refused \"invalid args `outcome` for command `resolve_startup_prompt`: unknown variant `later`", 0),
            0u);
  EXPECT_TRUE(lifecycle.prompt_due_on_launch.load());

  EXPECT_EQ(answer("resolve_startup_prompt", R"({"outcome":"dismissed"})"), "ok null");
  const StartupPromptState stored = on_disk().startup_prompt;
  EXPECT_EQ(stored.version, 1u);
  EXPECT_EQ(stored.outcome, StartupPromptOutcome::Dismissed);
  EXPECT_EQ(stored.eligible_since_unix, 1'650'000'000);
  EXPECT_FALSE(lifecycle.prompt_due_on_launch.load());
  EXPECT_TRUE(lifecycle.close_prompt_handled.load());
  const std::string status = answer("get_window_lifecycle_status");
  // The closing brace in the pattern ties these two fields to the end of the status object.
  EXPECT_NE(status.find(R"("promptResolved":true,"promptDueOnLaunch":false})"), std::string::npos) << status;
}

TEST_F(WindowCommandsTest, WhatNeedsTheLifecycleAndWhatDoesNot) {
  // These five calls must come before manage_lifecycle. Reading the status and taking a request
  // cope without a lifecycle, each with an answer of its own, while the two commands that take it
  // as a field are refused by the dispatcher.
  EXPECT_EQ(answer("get_window_lifecycle_status"), R"(refused "Window settings are still starting.")");
  EXPECT_EQ(answer("take_pending_window_request"), "ok null");
  EXPECT_EQ(answer("set_window_behavior", R"({"setting":"close","value":"tray"})"),
            "refused \"state not managed for field `lifecycle` on command `set_window_behavior`\"");
  EXPECT_EQ(answer("finish_window_close"),
            "refused \"state not managed for field `lifecycle` on command `finish_window_close`\"");
  EXPECT_EQ(answer("open_windows_startup_settings"),
            R"(refused "Open your desktop's startup applications settings to change this.")");

  WindowLifecycle& lifecycle = manage_lifecycle({}, LaunchTrigger::kDeepLink);
  lifecycle.tray_available.store(true);
  const std::string status = answer("get_window_lifecycle_status");
  EXPECT_EQ(status.rfind(R"(ok {"launchTrigger":"deep_link","audioDeferred":false,"trayAvailable":true,)", 0), 0u)
      << status;

  // One tray Settings choice is taken once.
  handle_tray_menu_event(&lifecycle, kTraySettingsId,
                         {.show_window = [] {}, .emit_open_settings = [] {}, .start_quit = [] { return true; }});
  // Taking the request also clears it, which is why the same command answers null straight after.
  EXPECT_EQ(answer("take_pending_window_request"), R"(ok "settings")");
  EXPECT_EQ(answer("take_pending_window_request"), "ok null");

  // Without a window there is nothing to close, but the close is permitted from now on.
  EXPECT_EQ(answer("finish_window_close"), "ok null");
  EXPECT_TRUE(lifecycle.close_prompt_handled.load());
}

TEST_F(WindowCommandsTest, StartupModeRegistersTheEntryAndStoresTheChoice) {
  WindowLifecycle& lifecycle = manage_lifecycle();
  lifecycle.prompt_due_on_launch.store(true);

  // Off is a choice like the others: it is stored, and it ends the prompt that was due on launch,
  // although no entry has been registered yet.
  EXPECT_EQ(answer("set_startup_mode", R"({"mode":"off"})").rfind(
                R"(ok {"result":"ok","status":{"launchTrigger":"manual",)", 0),
            0u);
  EXPECT_EQ(on_disk().startup_mode, StartupMode::Off);
  EXPECT_FALSE(lifecycle.prompt_due_on_launch.load());

  const std::string tray = answer("set_startup_mode", R"({"mode":"tray"})");
  EXPECT_NE(tray.find(R"("startupMode":"tray","registration":{"supported":true,"unsupportedReason":null,)"
                      R"("registered":true,"pointsToThisApp":true,"disabledByWindows":false},)"),
            std::string::npos)
      << tray;
  EXPECT_TRUE(fs::exists(autostart_entry()));
  EXPECT_EQ(lifecycle.behavior_snapshot().startup_mode, StartupMode::Tray);

  EXPECT_EQ(answer("set_startup_mode", R"({"mode":"Window"})").rfind(
                "refused \"invalid args `mode` for command `set_startup_mode`: unknown variant `Window`", 0),
            0u);
  // Going back to off removes the entry that the tray mode made, so both registered and
  // pointsToThisApp turn false.
  const std::string off = answer("set_startup_mode", R"({"mode":"off"})");
  EXPECT_NE(off.find(R"("registered":false,"pointsToThisApp":false)"), std::string::npos) << off;
  EXPECT_FALSE(fs::exists(autostart_entry()));

  // An entry the user switched off in the desktop stays off; the choice is still stored.
  testing::write_text(autostart_entry(), "[Desktop Entry]\nType=Application\nHidden=true\n");
  const std::string hidden = answer("set_startup_mode", R"({"mode":"window"})");
  EXPECT_EQ(hidden.rfind(R"(ok {"result":"disabled_by_os","status":)", 0), 0u) << hidden;
  EXPECT_NE(hidden.find(R"("disabledByWindows":true)"), std::string::npos) << hidden;
  EXPECT_EQ(on_disk().startup_mode, StartupMode::Window);
}

TEST_F(WindowCommandsTest, TrayLabelsAreCheckedInOrderBeforeAnythingChanges) {
  // One character over the limit of 80, while longest sits exactly on it and must be accepted
  // below.
  const std::string long_label(81, 'x');
  const std::string longest(80, 'x');
  const struct Case {
    const char* name;
    std::string open, settings, quit;
  } refused[] = {
      {"81 characters", long_label, "Settings", "Quit"},
      {"blank after trimming", "Open", " \t ", "Quit"},
      {"line break", "Open", "Settings", "Quit\nnow"},
      {"C1 control", "Open", "Set\u0085tings", "Quit"},
      {"empty", "", "Settings", "Quit"},
  };
  // Stands in for the tray menu and notes the calls in order. It must stay empty through the
  // refused rows: even where only the last label is bad, the first two may not reach the menu.
  std::vector<std::string> relabelled;
  const TrayLabelSetter record = [&](std::string_view id, std::string label) -> base::Result<void> {
    relabelled.push_back(fmt::format("{}={}", id, label));
    return {};
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const auto got = set_tray_labels(*paths_, record, c.open, c.settings, c.quit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), kTrayLabelError);
  }
  EXPECT_TRUE(relabelled.empty());
  EXPECT_FALSE(fs::exists(config_file()));

  // The blanks around the first label are trimmed before use, so menu and file both get "Öffnen".
  ASSERT_TRUE(set_tray_labels(*paths_, record, "  Öffnen ", "Einstellungen", longest));
  EXPECT_EQ(relabelled, (std::vector<std::string>{"kivo-tray-open=Öffnen", "kivo-tray-settings=Einstellungen",
                                                  "kivo-tray-quit=" + longest}));
  EXPECT_EQ(on_disk().tray_labels, (TrayLabels{"Öffnen", "Einstellungen", longest}));
}

TEST_F(WindowCommandsTest, AMenuFailureStoresNothingAndTheSameLabelsWriteOnce) {
  std::vector<std::string> relabelled;
  // Accepts the open item and fails on the settings item. The quit item is then not tried, so two
  // ids are recorded, and nothing is saved because the menu comes before the file.
  const TrayLabelSetter refuse_settings = [&](std::string_view id, std::string) -> base::Result<void> {
    relabelled.emplace_back(id);
    if (id == kTraySettingsId) return base::fail("no tray menu item kivo-tray-settings");
    return {};
  };
  const auto failed = set_tray_labels(*paths_, refuse_settings, "Öffnen", "Einstellungen", "Beenden");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no tray menu item kivo-tray-settings");
  EXPECT_EQ(relabelled, (std::vector<std::string>{"kivo-tray-open", "kivo-tray-settings"}));
  EXPECT_FALSE(fs::exists(config_file()));

  // Through the command, without a tray: stored once; the second call finds them and writes
  // nothing (the blank lines added by hand stay).
  const char* german = R"({"open":"Öffnen","settings":"Einstellungen","quit":"Beenden"})";
  EXPECT_EQ(answer("set_tray_labels", german), "ok null");
  // The added blank lines serve as a marker: saving again would write the file without them, so
  // finding them shows that the second call left it alone.
  const std::string saved = testing::file_text(config_file()) + "\n\n";
  testing::write_text(config_file(), saved);
  EXPECT_EQ(answer("set_tray_labels", german), "ok null");
  EXPECT_EQ(testing::file_text(config_file()), saved);
  // One changed label out of three is enough to make the command write again.
  EXPECT_EQ(answer("set_tray_labels", R"({"open":"Öffnen","settings":"Optionen","quit":"Beenden"})"), "ok null");
  EXPECT_EQ(on_disk().tray_labels, (TrayLabels{"Öffnen", "Optionen", "Beenden"}));
  EXPECT_EQ(answer("set_tray_labels", R"({"open":"Öffnen","settings":"Optionen"})"),
            "refused \"invalid args `quit` for command `set_tray_labels`: command set_tray_labels missing "
            "required key quit\"");
}

}  // namespace kivo::app::window_commands_test
