// The safe-mode, native preference and UI rendering commands. The launch records and the locked
// environment copy are process-wide, so the scenarios that change them run in child processes of
// their own; the restarts start nothing real here (an injected relaunch stands in).
#include "app/shell/startup_recovery/safe_mode_commands.h"

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/base/logging/startup_records.h"
#include "app/base/logging/startup_state.h"
#include "app/shell/bridge/page_bridge.h"
#include "app/shell/entry/launch_trigger.h"
#include "app/tests/command_test_support.h"
#include "app/tests/shell_test_support.h"
#include "platform/paths.h"
#include "platform/registry_store.h"

namespace kivo::app::safe_mode_commands_test {

using Args = std::vector<std::string>;

// Returns the text after `name=` in the first entry that carries it. The size test makes the index
// readable, and the `=` test keeps a longer name out: for "AB=1" and the name "A", index 1 holds
// "B". An entry "A=" gives an empty string, while an absent one gives nullopt, and the cases rely
// on that difference.
std::optional<std::string> entry_value(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// A launch that renders in software for `reason`.
LaunchMode software(UiRenderingReason reason, bool external_switch = false) {
  LaunchMode mode;
  mode.software_rendering = true;
  mode.external_disable_gpu = external_switch;
  mode.rendering_reason = reason;
  // A launch in safe mode carries two reasons, so both are filled in here. The other rendering
  // reasons leave the safe-mode one at its default.
  if (reason == UiRenderingReason::kSafeMode) mode.safe_mode_reason = SafeModeReason::kArgument;
  return mode;
}

// Points the preference store and the launch records into the test's own folder. The helpers read
// files back from disk, so the checks see what another process would find there.
class SafeModeCommandsTest : public testing::CommandTest {
 protected:
  // The variables have to be in place before a test body runs, because registry() works its path
  // out from the process at the time of the call. An inherited KIVO_ISOLATED_QA is dropped so that
  // the caller's shell cannot change the result.
  void SetUp() override {
    CommandTest::SetUp();
    logs_ = folder_ / "state" / "logs";
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    ::unsetenv("KIVO_ISOLATED_QA");
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    CommandTest::TearDown();
  }

  // Resolved again on each call, so it follows the XDG_CONFIG_HOME that SetUp puts in place. The
  // dereference requires that the process has a registry path at all.
  std::filesystem::path registry() const { return *platform::app_registry_path(platform::Paths::from_process()); }

  // Makes the store's folder impossible to create: a file stands where it belongs.
  void block_registry_folder() const { testing::write_text(registry().parent_path(), "not a folder"); }

  // Folds the possible results into one string to compare: the plain JSON for success, "refused "
  // and the JSON for an error, and "none" when no answer came, which also fails the test. An error
  // text is itself a JSON string, so a quotation mark follows "refused ".
  std::string answer_json(std::string name, std::string_view payload = "{}") {
    const auto answer = call(std::move(name), payload);
    EXPECT_TRUE(answer.has_value());
    return answer ? (answer->ok ? "" : "refused ") + answer->json : "none";
  }

  // Runs `body` in a child whose records use the test's folder, with a launch started.
  template <class Body>
  void in_launch(Body&& body) {
    // The current logs_ is handed over at the time of the call, so a case that wants a folder of
    // its own must assign logs_ first. A child result other than 0 fails the test in the parent.
    EXPECT_EQ(testing::run_in_launch({&clock_, logs_}, body), 0);
  }

  // Reads the record file instead of asking the running launch. The fallback for an unreadable
  // record may equal the outcome a case wants, but the failed expectation above it has already
  // failed the test by then.
  StartupOutcome outcome_on_disk() {
    auto record = parse_startup_state(testing::file_text(logs_ / "startup-state.json"));
    EXPECT_TRUE(record) << record.error();
    return record ? record->outcome : StartupOutcome::kInProgress;
  }

  // Counts instead of searching, so a quick exit that was reported twice would show up as 2 where
  // the test expects 1.
  std::size_t quick_exit_diagnostics() {
    std::size_t count = 0;
    for (const auto& stage : testing::diagnostic_stages(logs_)) count += stage == "quick_exit" ? 1 : 0;
    return count;
  }

  // SetUp gives the usual place, and the quick-exit test replaces it per case. The helpers read it
  // on each call, so they follow the change.
  std::filesystem::path logs_;
  base::ManualClock clock_{base::Clock::WallTime(std::chrono::seconds(1'700'000'000))};
};

// What the next instance is started with: the command picks the mode, the relaunch builds the
// arguments from the ones this process was started with.
TEST_F(SafeModeCommandsTest, RestartsStartTheNextInstanceWithTheRightArguments) {
  // `entry` is the raw value from the page and is used for safe-mode restarts alone. `want` is the
  // complete argument list, so its order counts as well.
  struct Case {
    const char* name;
    bool safe_mode;
    std::optional<std::string> entry;
    Args current;
    Args want;
  };
  // An old wait argument and an old entry are dropped and new ones appended, while the remaining
  // arguments keep their order. In the last row the wait for 17, --safe-mode and its entry go, and
  // the wait for 4242 lands after --autostart. When safe mode is asked for again, the existing
  // --safe-mode stays in front of the new wait argument.
  const Case cases[] = {
      {"exactly menu", true, "menu", {"--autostart"},
       {"--autostart", "--kivo-wait-for-pid=4242", "--safe-mode", "--safe-mode-entry=menu"}},
      {"Menu is the start-up prompt", true, "Menu", {},
       {"--kivo-wait-for-pid=4242", "--safe-mode", "--safe-mode-entry=startup_prompt"}},
      {"no entry is the start-up prompt", true, std::nullopt, {},
       {"--kivo-wait-for-pid=4242", "--safe-mode", "--safe-mode-entry=startup_prompt"}},
      {"a padded menu is the start-up prompt", true, " menu", {},
       {"--kivo-wait-for-pid=4242", "--safe-mode", "--safe-mode-entry=startup_prompt"}},
      {"safe mode again keeps a single --safe-mode",
       true,
       "menu",
       {"--safe-mode", "--safe-mode-entry=startup_prompt"},
       {"--safe-mode", "--kivo-wait-for-pid=4242", "--safe-mode-entry=menu"}},
      {"leaving a menu safe mode that a restart started keeps only the other arguments",
       false,
       std::nullopt,
       {"kivorvc://open", "--kivo-wait-for-pid=17", "--safe-mode", "--safe-mode-entry=menu", "--autostart"},
       {"kivorvc://open", "--autostart", "--kivo-wait-for-pid=4242"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args started;
    // Takes the place of the real start: it runs the real argument builder with a fixed process
    // id, keeps the list and reports success. It captures by reference, which holds because the
    // restart calls it before returning.
    const Relauncher relaunch = [&](RelaunchMode mode) -> std::expected<void, std::string> {
      started = relaunch_arguments(mode, c.current, 4242);
      return {};
    };
    const auto result = c.safe_mode ? restart_in_safe_mode(c.entry, relaunch) : restart_without_safe_mode(relaunch);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(started, c.want);
  }
}

// The launch is marked only once the next instance runs: a failed start leaves it running and
// recorded as running, so its later milestones still count.
TEST_F(SafeModeCommandsTest, OnlyAStartedSafeModeRestartEndsTheLaunchAsAQuickExit) {
  struct Case {
    const char* name;
    bool safe_mode;
    bool starts;
    StartupOutcome want;
  };
  // 0x0000000B is 11, the Linux error number that belongs to this text. The command must hand the
  // message on unchanged, so the same string serves as input and expectation.
  const std::string refused = "Kivo could not start again: Resource temporarily unavailable (0x0000000B)";
  const Case cases[] = {
      {"safe mode started", true, true, StartupOutcome::kQuickExit},
      {"safe mode failed", true, false, StartupOutcome::kInProgress},
      {"normal start", false, true, StartupOutcome::kInProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without separate folders, the quick_exit diagnostic of the first case would still be counted
    // in the two that expect none.
    logs_ = folder_ / c.name / "logs";
    in_launch([&] {
      // Starts out empty so that a relauncher that was not called fails the comparison below, as
      // an empty optional does not equal kInProgress.
      std::optional<StartupOutcome> while_starting;
      const Relauncher relaunch = [&](RelaunchMode) -> std::expected<void, std::string> {
        while_starting = outcome_on_disk();
        if (!c.starts) return std::unexpected(refused);
        return {};
      };
      const auto result = c.safe_mode ? restart_in_safe_mode("menu", relaunch) : restart_without_safe_mode(relaunch);
      EXPECT_EQ(result.has_value(), c.starts);
      // error() may be read only when the result holds no value, so the successful cases skip it.
      if (!c.starts) {
        EXPECT_EQ(result.error(), refused);
      }
      EXPECT_EQ(while_starting, StartupOutcome::kInProgress) << "marked before the next instance started";
      EXPECT_EQ(outcome_on_disk(), c.want);
      EXPECT_EQ(quick_exit_diagnostics(), c.want == StartupOutcome::kQuickExit ? 1u : 0u);
      // A launch that has ended turns the stage down, so the safe-mode restart that started
      // expects false here and the other two true. The call comes after the disk checks, so that
      // recording a stage cannot influence them.
      EXPECT_EQ(record_startup_stage("shell_visible"), c.want == StartupOutcome::kInProgress)
          << "milestones count while the launch runs";
    });
  }
}

TEST_F(SafeModeCommandsTest, MarkRestartLaunchReachesRelaunchesButNotTheProcessEnvironment) {
  EXPECT_EQ(testing::run_in_child([&] {
              // An inherited trigger belongs to this launch only.
              ::setenv(std::string(kLaunchTriggerVariable).c_str(), "restart", 1);
              // With "restart" set in the process, the relaunch copy must still lack it. Otherwise
              // a launch that was itself a restart would label its later relaunches the same way
              // without being asked.
              EXPECT_EQ(entry_value(relaunch_environment(), kLaunchTriggerVariable), std::nullopt);
              ::unsetenv(std::string(kLaunchTriggerVariable).c_str());
              EXPECT_EQ(answer_json("mark_restart_launch"), "null");
              EXPECT_EQ(entry_value(relaunch_environment(), kLaunchTriggerVariable), "restart");
              // The inherited value was unset before the command ran, so a value found here could
              // only come from the command itself.
              EXPECT_EQ(::getenv(std::string(kLaunchTriggerVariable).c_str()), nullptr);
            }),
            0);
}

TEST_F(SafeModeCommandsTest, SyncStoresTelemetryAndOnlyASupportedLanguage) {
  struct Case {
    const char* payload;
    std::uint32_t telemetry;
    std::optional<std::string> language;
  };
  // The first two rows reduce a full language tag to a supported one: "zh_Hant_TW" becomes "zh-tw"
  // and "pt-BR" becomes "pt". An unsupported tag, a null and a missing key store no language, yet
  // the telemetry choice beside them is still saved.
  const Case cases[] = {
      {R"({"telemetryOptedOut":true,"language":"zh_Hant_TW"})", 1, "zh-tw"},
      {R"({"telemetryOptedOut":false,"language":"pt-BR"})", 0, "pt"},
      {R"({"telemetryOptedOut":true,"language":"nl-NL"})", 1, std::nullopt},
      {R"({"telemetryOptedOut":false,"language":null})", 0, std::nullopt},
      {R"({"telemetryOptedOut":true})", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // A sync without a usable language leaves the stored one alone, so "pt" from the second row
    // would otherwise turn up in the third. Removing a file that does not exist yet is no error.
    std::filesystem::remove(registry());
    EXPECT_EQ(answer_json("sync_native_preferences", c.payload), "null");
    // The whole store is compared, so a stray key fails too. The opt-out is kept as a 32-bit
    // number, 1 for true and 0 for false.
    platform::RegistryValues want{{"TelemetryOptOut", {c.telemetry}}};
    if (c.language) want["UiLanguage"] = {*c.language};
    EXPECT_EQ(platform::read_registry(registry()), want);
  }
}

TEST_F(SafeModeCommandsTest, AnUnsupportedLanguageKeepsTheStoredOne) {
  ASSERT_TRUE(platform::update_registry(registry(),
                                        [](platform::RegistryValues& v) { v["UiLanguage"] = {std::string("de")}; }));
  EXPECT_EQ(answer_json("sync_native_preferences", R"({"telemetryOptedOut":false,"language":"xx-YY"})"), "null");
  // at() throws when the key is gone, so a deleted language fails the test just as a changed one
  // does.
  EXPECT_EQ(platform::read_registry(registry()).at("UiLanguage"), platform::RegistryValue{std::string("de")});
}

TEST_F(SafeModeCommandsTest, NativePreferencesReadBackTheTelemetryChoice) {
  // Null means that no choice was made, which the page can tell apart from a stored false. The
  // later steps show that false is stored as a value and does not fall back to null.
  EXPECT_EQ(answer_json("get_native_preferences"), R"({"telemetryOptedOut":null})") << "no store at all";
  EXPECT_EQ(answer_json("sync_native_preferences", R"({"telemetryOptedOut":true})"), "null");
  EXPECT_EQ(answer_json("get_native_preferences"), R"({"telemetryOptedOut":true})");
  EXPECT_EQ(answer_json("sync_native_preferences", R"({"telemetryOptedOut":false})"), "null");
  EXPECT_EQ(answer_json("get_native_preferences"), R"({"telemetryOptedOut":false})");
}

TEST_F(SafeModeCommandsTest, AStoreThatCannotBeOpenedIsReportedAndChangesNothing) {
  block_registry_folder();
  const std::string sync = answer_json("sync_native_preferences", R"({"telemetryOptedOut":true,"language":"de"})");
  // rfind with position 0 is a prefix test. The wording after the prefix is left open and printed
  // when the check fails.
  EXPECT_EQ(sync.rfind("refused \"Failed to open Kivo preferences: ", 0), 0u) << sync;
  // Reading treats the blocked store like an absent one and answers null, whereas writing to it is
  // refused.
  EXPECT_EQ(answer_json("get_native_preferences"), R"({"telemetryOptedOut":null})");
  EXPECT_EQ(testing::run_in_child([&] {
              set_rendering_variable(kRecoveryVariable, "watchdog");
              // Turning software rendering off after an automatic recovery is a combination that
              // clears the marks when it succeeds. That the mark survives here shows that storing
              // comes before clearing.
              const auto status =
                  set_ui_hardware_acceleration_disabled(false, software(UiRenderingReason::kAutomaticRecovery));
              ASSERT_FALSE(status.has_value());
              EXPECT_EQ(status.error().rfind("Failed to open Kivo UI rendering settings: ", 0), 0u) << status.error();
              EXPECT_EQ(rendering_variable(kRecoveryVariable), "watchdog") << "the marks stay when nothing was stored";
            }),
            0);
}

TEST_F(SafeModeCommandsTest, TheStoredChoiceAsksForARestartUntilTheWindowRendersThatWay) {
  // Seeded with 1 so that the reset to 0 by the disabling step can be seen. Without it, a flag
  // that was never written would look the same.
  ASSERT_TRUE(platform::update_registry(
      registry(), [](platform::RegistryValues& v) { v["UiSoftwareRenderingRecoverySucceeded"] = {std::uint32_t{1}}; }));
  // The window renders with hardware for the default reason throughout.
  const auto status = [](bool persistent, bool restart_required, bool recovery_succeeded) {
    // The doubled braces are fmt's escape for literal ones, and the bools print as true and false,
    // which makes the result valid JSON.
    return fmt::format(R"({{"supported":true,"currentMode":"hardware","reason":"default","persistent":{},)"
                       R"("restartRequired":{},"recoverySucceeded":{}}})",
                       persistent, restart_required, recovery_succeeded);
  };
  struct Step {
    const char* command;
    const char* payload;
    std::string want;
  };
  // The steps share one store and depend on their order. Storing "disabled" while the window uses
  // hardware asks for a restart, and going back matches the window again, so the request
  // disappears. The recovery flag stays false at the end because nothing sets it again.
  const Step steps[] = {
      {"get_ui_rendering_status", "{}", status(false, false, true)},
      {"set_ui_hardware_acceleration_disabled", R"({"disabled":true})", status(true, true, false)},
      {"get_ui_rendering_status", "{}", status(true, true, false)},
      {"set_ui_hardware_acceleration_disabled", R"({"disabled":false})", status(false, false, false)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("{} {}", step.command, step.payload));
    EXPECT_EQ(answer_json(step.command, step.payload), step.want);
    // The payload is a plain character pointer, so it is wrapped to compare the text and not the
    // address.
    if (std::string_view(step.payload) == R"({"disabled":true})") {
      const auto values = platform::read_registry(registry());
      EXPECT_EQ(values.at("UiHardwareAccelerationDisabled"), platform::RegistryValue{std::uint32_t{1}});
      EXPECT_EQ(values.at("UiSoftwareRenderingRecoverySucceeded"), platform::RegistryValue{std::uint32_t{0}});
    }
  }
  EXPECT_EQ(answer_json("set_ui_hardware_acceleration_disabled", R"({"disabled":"no"})").rfind("refused ", 0), 0u);
}

// Turning software rendering off takes the program's own marks out of what the next instance
// inherits; a switch from outside, and every other reason, pass on unchanged.
TEST_F(SafeModeCommandsTest, HardwareAgainClearsOnlyTheProgramsOwnSoftwareMarks) {
  const LaunchMode hardware;
  const LaunchMode recovered = software(UiRenderingReason::kAutomaticRecovery);
  const LaunchMode stored = software(UiRenderingReason::kPersistentSetting);
  const LaunchMode flag = software(UiRenderingReason::kLaunchArgument);
  const LaunchMode outside = software(UiRenderingReason::kExternalEnvironment, /*external_switch=*/true);
  const LaunchMode stored_with_outside = software(UiRenderingReason::kPersistentSetting, /*external_switch=*/true);
  const LaunchMode safe = software(UiRenderingReason::kSafeMode);
  // `browser` is the variable's value before the command. An empty optional in the `want` fields
  // means that the variable is gone, not that it is blank.
  struct Case {
    const char* name;
    LaunchMode launch;
    bool disabled;
    std::string browser;
    std::optional<std::string> want_browser;
    std::optional<std::string> want_recovery;
  };
  // In the first three rows the program chose software itself, so "--disable-gpu --foo" shrinks to
  // "--foo", and a lone switch removes the whole variable. An outside switch protects the value
  // even when the stored choice is the reason, as does choosing software again.
  const Case cases[] = {
      {"the switch and one other", recovered, false, "--disable-gpu --foo", "--foo", std::nullopt},
      {"the switch alone", stored, false, "--disable-gpu", std::nullopt, std::nullopt},
      {"the launch flag's software", flag, false, "--foo --disable-gpu", "--foo", std::nullopt},
      {"a switch from outside", outside, false, "--disable-gpu --foo", "--disable-gpu --foo", "watchdog"},
      {"a switch from outside over the stored choice", stored_with_outside, false, "--disable-gpu", "--disable-gpu",
       "watchdog"},
      {"safe mode's software", safe, false, "--disable-gpu", "--disable-gpu", "watchdog"},
      {"a hardware window", hardware, false, "--disable-gpu", "--disable-gpu", "watchdog"},
      {"software chosen again", recovered, true, "--disable-gpu", "--disable-gpu", "watchdog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::run_in_child([&] {
                // Set in each case, also where it has nothing to do with the reason, so that an
                // empty result proves the command cleared it.
                set_rendering_variable(kRecoveryVariable, "watchdog");
                set_rendering_variable(kBrowserArgumentsVariable, c.browser);
                ASSERT_TRUE(set_ui_hardware_acceleration_disabled(c.disabled, c.launch));
                EXPECT_EQ(rendering_variable(kRecoveryVariable), c.want_recovery);
                // What the next instance gets: the relaunch starts from the copy.
                const auto next = relaunch_environment_for(RelaunchMode::kSoftwareRenderingRetry,
                                                           relaunch_environment(), c.launch);
                EXPECT_EQ(entry_value(next, kBrowserArgumentsVariable), c.want_browser);
              }),
              0);
  }
}

}  // namespace kivo::app::safe_mode_commands_test
