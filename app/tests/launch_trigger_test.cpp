// The launch trigger: command lines classified, the restart rule, the deferred audio start, and
// the variable taken out of the environment by the entry.
#include "app/shell/entry/launch_trigger.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/entry_test_support.h"

namespace kivo::app::launch_trigger_test {
namespace {

// The order of the rules is restart, then a deep link, then --autostart, then manual. A deep link
// wins on either side of --autostart, and the restart flag wins over --autostart.
TEST(ClassifyLaunchArgumentsTest, FirstRuleThatAppliesWins) {
  struct Case {
    std::vector<std::string> command_line;
    bool restart;
    LaunchTrigger trigger;
  };
  // The first element is the program path and is skipped, so a link there counts for nothing. The
  // scheme must match with its case and both slashes, and --autostart must be the whole argument,
  // which is why --autostart=1 stays manual.
  const Case cases[] = {
      {{}, false, LaunchTrigger::kManual},
      {{"kivo"}, false, LaunchTrigger::kManual},
      {{"kivorvc://open/effect"}, false, LaunchTrigger::kManual},  // the program path alone
      {{"kivo", "kivorvc://auth?token=1"}, false, LaunchTrigger::kDeepLink},
      {{"kivo", "kivorvc://"}, false, LaunchTrigger::kDeepLink},
      {{"kivo", "kivorvc:"}, false, LaunchTrigger::kManual},
      {{"kivo", "KIVORVC://x"}, false, LaunchTrigger::kManual},
      {{"kivo", "--autostart"}, false, LaunchTrigger::kWindowsStartup},
      {{"kivo", "--autostart", "kivorvc://x"}, false, LaunchTrigger::kDeepLink},
      {{"kivo", "kivorvc://x", "--autostart"}, false, LaunchTrigger::kDeepLink},
      {{"kivo", "--autostart"}, true, LaunchTrigger::kRestart},
      {{"kivo"}, true, LaunchTrigger::kRestart},
      {{"kivo", "--autostart=1"}, false, LaunchTrigger::kManual},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.command_line) + (c.restart ? " restart" : ""));
    EXPECT_EQ(classify_launch_arguments(c.command_line, c.restart), c.trigger);
  }
}

TEST(ComputeLaunchTriggerTest, RestartRuleAndDeferredAudio) {
  LaunchMode normal;
  LaunchMode safe;
  safe.safe_mode_reason = SafeModeReason::kArgument;
  safe.software_rendering = true;
  safe.rendering_reason = UiRenderingReason::kSafeMode;
  // Software rendering through automatic recovery, without a safe mode reason. Its case below
  // expects a restart although the variable is unset.
  LaunchMode recovery;
  recovery.software_rendering = true;
  recovery.rendering_reason = UiRenderingReason::kAutomaticRecovery;
  struct Case {
    std::vector<std::string> command_line;
    std::optional<std::string> variable;
    LaunchMode mode;
    LaunchTrigger trigger;
    bool deferred;
  };
  // Audio is deferred in safe mode whatever the trigger, and otherwise for a Windows startup. The
  // computed trigger decides, not the argument: --autostart with the variable "restart" is a
  // restart and starts audio without delay. The value is matched exactly, so "RESTART" and
  // "restart " are ignored.
  const Case cases[] = {
      {{"kivo", "--autostart"}, "restart", normal, LaunchTrigger::kRestart, false},
      {{"kivo"}, "RESTART", normal, LaunchTrigger::kManual, false},
      {{"kivo"}, "restart ", normal, LaunchTrigger::kManual, false},
      {{"kivo"}, std::nullopt, recovery, LaunchTrigger::kRestart, false},
      {{"kivo", "--autostart"}, std::nullopt, normal, LaunchTrigger::kWindowsStartup, true},
      {{"kivo", "kivorvc://x"}, std::nullopt, normal, LaunchTrigger::kDeepLink, false},
      {{"kivo", "kivorvc://x"}, std::nullopt, safe, LaunchTrigger::kDeepLink, true},
      {{"kivo"}, std::nullopt, safe, LaunchTrigger::kManual, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.command_line) + " " + c.variable.value_or("(unset)"));
    const auto computed = compute_launch_trigger(c.command_line, c.variable, c.mode);
    EXPECT_EQ(computed.trigger, c.trigger);
    EXPECT_EQ(computed.audio_deferred, c.deferred);
  }
}

class LaunchTriggerEntryTest : public entry_test_support::EntryChildTest {};

// The entry takes the variable before the run; the run then computes the trigger from it.
TEST_F(LaunchTriggerEntryTest, EntryTakesTheVariableAndTheRunComputesTheTrigger) {
  struct Case {
    std::vector<std::string> arguments;
    // A null pointer leaves the variable unset for that case.
    const char* variable;
    const char* output;
  };
  // The arguments leave out the program path, so a lone link here is a real argument and gives
  // deep_link, unlike in the classification test. The second row shows that a value the rule
  // ignores is still taken out of the environment.
  const Case cases[] = {
      {{"--autostart"}, "restart", "unknown restart deferred=0 variable=unset"},
      {{"--autostart"}, "RESTART", "unknown windows_startup deferred=1 variable=unset"},
      {{"kivorvc://x", "--safe-mode"}, nullptr, "unknown deep_link deferred=1 variable=unset"},
      {{"kivorvc://x"}, nullptr, "unknown deep_link deferred=0 variable=unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments) + " " + (c.variable ? c.variable : "(unset)"));
    ProcessRoles roles;
    roles.application_run = [] {
      // Read before launch_trigger is called, because that call computes and stores the trigger;
      // until then the answer is "unknown". Swapping the two lines would hide that state.
      const char* before = serialized(launch_trigger_or_unknown()).data();
      const LaunchTrigger trigger = launch_trigger();
      std::printf("%s %s deferred=%d variable=%s", before, std::string(serialized(trigger)).c_str(),
                  launch_audio_deferred() ? 1 : 0, std::getenv("KIVO_LAUNCH_TRIGGER") ? "set" : "unset");
      return 0;
    };
    const auto result = enter(c.arguments, roles, [&] {
      // The variable has to be in place before the entry runs, since the entry is what takes it.
      if (c.variable) ::setenv("KIVO_LAUNCH_TRIGGER", c.variable, 1);
    });
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, c.output);
  }
}

}  // namespace
}  // namespace kivo::app::launch_trigger_test
