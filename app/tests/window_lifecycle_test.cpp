/*
 * Checks how the app explains a failed main window, judges the installed WebKit version, decides
 * when to show the startup prompt, and registers itself to start with the desktop session. The
 * registration tests work on real files in a temporary folder: a place, made of an autostart
 * folder and an executable path, goes into the read, write and apply functions, and the entry file
 * is then examined on disk. Applying a mode ties these together, since it writes the entry, saves
 * the config and updates the in-memory lifecycle, so those tests compare the three after a success
 * and after a failed save.
 */
#include "app/shell/window_lifecycle/window_lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "app/base/config/app_config.h"
#include "app/shell/startup_recovery/main_window_error.h"
#include "app/shell/window_lifecycle/main_window.h"
#include "app/shell/window_lifecycle/startup_registration.h"
#include "app/tests/startup_recovery_test_support.h"

namespace kivo::app::window_lifecycle_test {
namespace {

namespace fs = std::filesystem;

// A match is 0x or 0X followed by exactly eight hex digits, so ten bytes is the shortest text that
// can hold one. A ninth digit spoils the match at that place, but the search goes on: "0x123456789
// then 0xdeadbeef." gives hresult_0xDEADBEEF. With no match the code falls back to
// window_create_failed.
TEST(MainWindowErrorCode, FindsTheFirstEightDigitCode) {
  const struct Case {
    const char* name;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"lower-case digits become upper case", "failed (0x8007000e) to create", "hresult_0x8007000E"},
      {"upper-case X counts", "0X80004005", "hresult_0x80004005"},
      {"nine digits do not match there", "0x123456789", "window_create_failed"},
      {"seven digits then another character", "0x1234567z", "window_create_failed"},
      {"a later number matches", "0x123456789 then 0xdeadbeef.", "hresult_0xDEADBEEF"},
      {"no number", "could not create the window", "window_create_failed"},
      {"shorter than ten bytes", "0x1234567", "window_create_failed"},
      {"empty", "", "window_create_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = main_window_error_code(c.text);
    EXPECT_EQ(error.code, c.want);
    EXPECT_FALSE(error.runtime_missing);
  }
  // The display text is a fixed prefix plus the normalised code, so the lower-case input shows up
  // here in upper case too.
  EXPECT_EQ(main_window_error_code("0xdeadbeef").display_text(), "main window creation failed: hresult_0xDEADBEEF");
}

// The rows put the limit between 2.38.6 and 2.40.0, and a higher major version passes whatever its
// minor number: 3.0.0 is accepted although 0 is below 40. Text that can't be read as at least
// major and minor, such as "2" or "two", counts as unsupported rather than as an error.
TEST(WebkitVersion, OlderThanTheShellNeedsIsMissing) {
  const struct Case {
    std::string_view version;
    bool supported;
  } cases[] = {{"2.50.6", true},  {"2.40.0", true}, {"3.0.0", true}, {"2.38.6", false},
               {"1.99.0", false}, {"", false},      {"two", false},  {"2", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(webkit_version_supported(c.version), c.supported);
  }
}

TEST(WindowLifecycleState, PromptIsDueOnlyForAnEligibleUnansweredManualLaunch) {
  WindowBehaviorConfig eligible;
  // Eligibility is a saved Unix time. The default config has none, which is why the first row, a
  // manual launch with default behavior, expects no prompt.
  eligible.startup_prompt.eligible_since_unix = 1'700'000'000;
  WindowBehaviorConfig with_mode = eligible;
  with_mode.startup_mode = StartupMode::Tray;
  WindowBehaviorConfig dismissed = eligible;
  dismissed.startup_prompt.outcome = StartupPromptOutcome::Dismissed;
  const struct Case {
    const char* name;
    WindowBehaviorConfig behavior;
    LaunchTrigger trigger;
    bool due;
  } cases[] = {
      {"first launch, never eligible", {}, LaunchTrigger::kManual, false},
      {"eligible manual launch", eligible, LaunchTrigger::kManual, true},
      {"eligible launch by the desktop session", eligible, LaunchTrigger::kWindowsStartup, false},
      {"a mode is saved", with_mode, LaunchTrigger::kManual, false},
      {"the prompt was dismissed", dismissed, LaunchTrigger::kRestart, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is worked out in the constructor from the saved behavior and the launch trigger, so
    // a temporary object is enough to read it.
    EXPECT_EQ(WindowLifecycle(c.behavior, c.trigger).prompt_due_on_launch.load(), c.due);
  }
}

// A start-up entry folder and a stand-in executable in a temporary folder.
class StartupEntryTest : public testing::TempFolderTest {
 protected:
  // The base SetUp must run first, because the paths below are built from folder_. The
  // executable's folder name contains a blank, so the entries written in these tests also depend
  // on the path being quoted correctly.
  void SetUp() override {
    TempFolderTest::SetUp();
    place_.autostart_dir = folder_ / "config" / "autostart";
    place_.executable = folder_ / "opt" / "kivo daze" / "kivo-daze";
    // The config home given here is the parent of the autostart folder in place_, so both describe
    // the same temporary tree. Calls that save the config take paths_, while calls that touch the
    // entry file take place_.
    paths_ =
        std::make_unique<platform::Paths>(platform::PathEnvironment{.home = folder_.string(),
                                                                    .xdg_data_home = (folder_ / "data").string(),
                                                                    .xdg_state_home = (folder_ / "state").string(),
                                                                    .xdg_config_home = (folder_ / "config").string(),
                                                                    .xdg_runtime_dir = std::nullopt,
                                                                    .executable = *place_.executable});
  }
  // This is the file name used when KIVO_ISOLATED_QA is not "1"; with "1" the entry has another
  // name and this helper would look at the wrong file.
  fs::path entry() const { return *place_.autostart_dir / "daze.marlquist.app.desktop"; }
  void write_entry(std::string_view body) { testing::write_text(entry(), body); }
  // For tests that expect the read to succeed: an error is recorded as a test failure and a
  // default status is returned so the test can go on. Tests that expect an error call
  // read_startup_registration directly.
  StartupRegistrationStatus read() {
    auto status = read_startup_registration(place_);
    EXPECT_TRUE(status) << (status ? "" : status.error());
    return status.value_or(StartupRegistrationStatus{});
  }

  // Placeholders until SetUp fills them in. The executable holds either a path or an error text,
  // which lets a test stand in for an app that couldn't find its own file.
  StartupEntryPlace place_{.autostart_dir = std::nullopt, .executable = fs::path()};
  std::unique_ptr<platform::Paths> paths_;
};

// Backslash, backquote and dollar get a backslash inside the quotes, and a percent sign is doubled
// because a single one starts a field code in an Exec value: /o/100%/k becomes "/o/100%%/k"
// --autostart. A double quote, a line break, a relative path and an empty path are refused instead
// of escaped, and bytes that aren't UTF-8 get their own message.
TEST_F(StartupEntryTest, CommandLineQuotesThePathByTheDesktopEntryRules) {
  const struct Case {
    const char* name;
    fs::path path;
    std::expected<std::string, std::string> want;
  } cases[] = {
      {"plain", "/opt/kivo/kivo-daze", "\"/opt/kivo/kivo-daze\" --autostart"},
      {"blank stays inside the quotes", "/opt/kivo daze/kivo-daze", "\"/opt/kivo daze/kivo-daze\" --autostart"},
      {"backslash, backquote and dollar escaped", "/o/a\\b`c$d", "\"/o/a\\\\b\\`c\\$d\" --autostart"},
      {"percent doubled", "/o/100%/k", "\"/o/100%%/k\" --autostart"},
      {"double quote refused", "/o/a\"b",
       std::unexpected("[STARTUP_PATH_INVALID] Kivo's install folder can't be used for startup.")},
      {"line break refused", "/o/a\nExec=evil",
       std::unexpected("[STARTUP_PATH_INVALID] Kivo's install folder can't be used for startup.")},
      {"relative refused", "kivo-daze",
       std::unexpected("[STARTUP_PATH_INVALID] Kivo's install folder can't be used for startup.")},
      {"empty refused", "", std::unexpected("[STARTUP_PATH_INVALID] Kivo's install folder can't be used for startup.")},
      {"not UTF-8", "/o/\xff/k",
       std::unexpected("[STARTUP_PATH_INVALID] Kivo's install folder name can't be used for startup.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole expected value covers both outcomes, so a refused path must also give
    // the exact error text.
    EXPECT_EQ(startup_command_line(c.path), c.want);
  }
}

// The four flags in a wanted status are, in order: supported, registered, points to this app,
// disabled. An Exec line is what makes an entry count as registered; it points to this app only if
// the command matches in full, switch included. Hidden=true or X-GNOME-Autostart-enabled=false
// sets the last flag and leaves the other three alone.
TEST_F(StartupEntryTest, ReadsRegistrationFromTheEntryFile) {
  const std::string exec = "Exec=\"" + place_.executable->string() + "\" --autostart";
  // Differs from the real path only in the letter case of one folder, which names a different file
  // on a case-sensitive file system.
  const std::string upper = "Exec=\"" + folder_.string() + "/OPT/kivo daze/kivo-daze\" --autostart";
  const struct Case {
    const char* name;
    std::optional<std::string> body;
    StartupRegistrationStatus want;
  } cases[] = {
      {"no file", std::nullopt, {true, false, false, false}},
      {"entry without Exec", "[Desktop Entry]\nType=Application\n", {true, false, false, false}},
      {"our entry", "[Desktop Entry]\n" + exec + "\n", {true, true, true, false}},
      {"white space around the value still matches",
       "[Desktop Entry]\nExec =  " + exec.substr(5) + "   \n",
       {true, true, true, false}},
      {"letter case no longer matches", "[Desktop Entry]\n" + upper + "\n", {true, true, false, false}},
      {"another program", "[Desktop Entry]\nExec=/usr/bin/other --autostart\n", {true, true, false, false}},
      {"without the switch",
       "[Desktop Entry]\nExec=\"" + place_.executable->string() + "\"\n",
       {true, true, false, false}},
      {"hidden", "[Desktop Entry]\n" + exec + "\nHidden=true\n", {true, true, true, true}},
      {"switched off in GNOME",
       "[Desktop Entry]\n" + exec + "\nX-GNOME-Autostart-enabled=false\n",
       {true, true, true, true}},
      {"switched on in GNOME",
       "[Desktop Entry]\n" + exec + "\nX-GNOME-Autostart-enabled=true\nHidden=false\n",
       {true, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the entry left by the previous row. Removing a file that doesn't exist is not an
    // error, so the first row passes through here too.
    fs::remove(entry());
    if (c.body) write_entry(*c.body);
    EXPECT_EQ(read(), c.want);
  }
}

TEST_F(StartupEntryTest, AFileThatIsNoDesktopEntryFailsTheRead) {
  write_entry("this is not a key file\n");
  EXPECT_EQ(read_startup_registration(place_), std::unexpected("[STARTUP_READ_FAILED] Kivo couldn't check startup."));
  // The unreadable entry is still on disk, yet the result is now the executable's own error,
  // passed on unchanged: a missing app path takes precedence over a bad file.
  place_.executable = std::unexpected(std::string("[STARTUP_PATH_INVALID] Kivo couldn't find its own app file."));
  EXPECT_EQ(read_startup_registration(place_),
            std::unexpected("[STARTUP_PATH_INVALID] Kivo couldn't find its own app file."));
}

TEST_F(StartupEntryTest, WritingKeepsTheDesktopsSwitchesAndOffDeletesTheFile) {
  // The old entry has no Name or Type, so finding them afterwards shows that the write adds them,
  // while Comment and the GNOME switch must survive it.
  write_entry("[Desktop Entry]\nExec=/old\nX-GNOME-Autostart-enabled=false\nComment=mine\n");
  ASSERT_TRUE(write_startup_registration(place_, true));
  // Points to this app because /old was replaced in Exec, and still disabled because the GNOME
  // switch was kept. Turning startup on does not override a user who switched the entry off in the
  // desktop.
  EXPECT_EQ(read(), (StartupRegistrationStatus{true, true, true, true}));
  const std::string text = testing::file_text(entry());
  EXPECT_NE(text.find("Comment=mine"), std::string::npos) << text;
  // The line break belongs to the search text: without it, "Name=Kivo Daze QA" would match as
  // well.
  EXPECT_NE(text.find("Name=Kivo Daze\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Type=Application"), std::string::npos) << text;
  ASSERT_TRUE(write_startup_registration(place_, false));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(write_startup_registration(place_, false)) << "off with no entry succeeds";
}

// Only the exact value "1" selects the QA entry. "true", "01" and "1 " with a trailing blank all
// give the normal file name.
TEST_F(StartupEntryTest, QaValueNamesItsOwnFile) {
  const struct Case {
    const char* value;
    std::string_view file;
  } cases[] = {{"1", "daze.marlquist.app-qa.desktop"},
               {"true", "daze.marlquist.app.desktop"},
               {"01", "daze.marlquist.app.desktop"},
               {"1 ", "daze.marlquist.app.desktop"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The variable is set in a child process, so it can't leak into the next row or into other
    // tests that rely on the normal file name.
    EXPECT_EQ(testing::run_in_child([&] {
                ::setenv("KIVO_ISOLATED_QA", c.value, 1);
                EXPECT_EQ(startup_value_name(), c.file);
                ASSERT_TRUE(write_startup_registration(place_, true));
                const auto text = testing::file_text(*place_.autostart_dir / std::string(c.file));
                EXPECT_NE(text.find(c.file.find("-qa") != std::string_view::npos ? "Name=Kivo Daze QA\n"
                                                                                 : "Name=Kivo Daze\n"),
                          std::string::npos)
                    << text;
              }),
              0);
  }
}

TEST_F(StartupEntryTest, ApplyingAModeRegistersSavesAndReports) {
  WindowLifecycle lifecycle({}, LaunchTrigger::kManual);
  // A default behavior leaves the prompt not due, so the flag is raised by hand; otherwise the
  // later check that applying a mode clears it would prove nothing.
  lifecycle.prompt_due_on_launch.store(true);
  auto applied = apply_startup_mode(*paths_, place_, lifecycle, StartupMode::Tray);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->result, "ok");
  EXPECT_EQ(applied->status.registration, (StartupRegistrationStatus{true, true, true, false}));
  EXPECT_EQ(applied->status.startup_mode, StartupMode::Tray);
  EXPECT_FALSE(lifecycle.prompt_due_on_launch.load());
  // Reads the mode back from the saved config, while the next check looks at the lifecycle's
  // in-memory copy. Both have to change together.
  EXPECT_EQ(read_app_config_locked(*paths_).ui.window_behavior.startup_mode, StartupMode::Tray);
  EXPECT_EQ(lifecycle.behavior_snapshot().startup_mode, StartupMode::Tray);
  EXPECT_NE(applied->to_json().find(R"({"result":"ok","status":{"launchTrigger":"manual",)"), std::string::npos)
      << applied->to_json();

  auto off = apply_startup_mode(*paths_, place_, lifecycle, StartupMode::Off);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->result, "ok");
  EXPECT_FALSE(fs::exists(entry()));
}

// The write keeps Hidden=true, so the entry is registered but still disabled. That is reported as
// the result "disabled_by_os" in a successful return, not as an error. Choosing Off then gives
// "ok".
TEST_F(StartupEntryTest, AnEntryTheDesktopDisabledGivesDisabledByOs) {
  write_entry("[Desktop Entry]\nHidden=true\n");
  WindowLifecycle lifecycle({}, LaunchTrigger::kManual);
  auto applied = apply_startup_mode(*paths_, place_, lifecycle, StartupMode::Window);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->result, "disabled_by_os");
  auto off = apply_startup_mode(*paths_, place_, lifecycle, StartupMode::Off);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->result, "ok");
}

TEST_F(StartupEntryTest, AFailedSaveTakesBackANewEntryButLeavesAnOldOne) {
  // A folder where config.json should be makes every save fail.
  fs::create_directories(folder_ / "data" / "daze.marlquist.app" / "config.json");
  WindowLifecycle lifecycle({}, LaunchTrigger::kManual);
  // The entry is written before the config is saved, so a failed save leaves something to undo. No
  // entry existed before this call, so the new one is deleted, and the in-memory mode stays unset.
  EXPECT_FALSE(apply_startup_mode(*paths_, place_, lifecycle, StartupMode::Tray));
  EXPECT_FALSE(fs::exists(entry())) << "the entry made for the failed choice is removed again";
  EXPECT_EQ(lifecycle.behavior_snapshot().startup_mode, std::nullopt);

  // Now an entry exists beforehand. After the failed save it is neither deleted nor put back to
  // /old: it keeps the newly written Exec line, which is why the read below says it points to this
  // app.
  write_entry("[Desktop Entry]\nExec=/old --autostart\n");
  EXPECT_FALSE(apply_startup_mode(*paths_, place_, lifecycle, StartupMode::Tray));
  ASSERT_TRUE(fs::exists(entry()));
  EXPECT_TRUE(read().points_to_this_app) << "an entry that existed stays as written";
}

TEST(WindowLifecycleStatusJson, FirstLaunchDefaults) {
  WindowLifecycleStatus status;
  status.launch_trigger = LaunchTrigger::kManual;
  // Compares the complete text, so key names, their order and null for unset values are all fixed
  // here. A renamed or reordered key fails this test.
  EXPECT_EQ(status.to_json(),
            R"({"launchTrigger":"manual","audioDeferred":false,"trayAvailable":false,"closeAction":"quit",)"
            R"("minimizeAction":"taskbar","startupMode":null,"registration":{"supported":true,)"
            R"("unsupportedReason":null,"registered":false,"pointsToThisApp":false,"disabledByWindows":false},)"
            R"("registrationError":null,"promptResolved":false,"promptDueOnLaunch":false})");
}

// Building the status doesn't fail when the entry can't be read. The error text goes into
// registration_error, the registration falls back to supported with the other flags false, and the
// remaining fields still come from the lifecycle.
TEST_F(StartupEntryTest, StatusCarriesARegistrationFailureAsItsError) {
  write_entry("not a key file");
  WindowBehaviorConfig behavior;
  behavior.startup_prompt.outcome = StartupPromptOutcome::Saved;
  behavior.close_action = CloseAction::Tray;
  const WindowLifecycle lifecycle(behavior, LaunchTrigger::kDeepLink);
  const auto status = build_window_lifecycle_status(lifecycle, place_);
  EXPECT_EQ(status.registration, (StartupRegistrationStatus{true, false, false, false}));
  EXPECT_EQ(status.registration_error, "[STARTUP_READ_FAILED] Kivo couldn't check startup.");
  EXPECT_TRUE(status.prompt_resolved);
  EXPECT_EQ(status.close_action, CloseAction::Tray);
  EXPECT_EQ(status.launch_trigger, LaunchTrigger::kDeepLink);
}

}  // namespace
}  // namespace kivo::app::window_lifecycle_test
