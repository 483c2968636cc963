/*
 * Checks the choice between hardware and software rendering from its inputs to its effects. Tables
 * first cover the pure parts: the order of the rules and the handling of the browser switch as a
 * whole token. The registry tests then point the configuration folder into the test's own root, so
 * that the store they write and the program's reads meet in one file. Tests that take the
 * process-wide decision do so in a child, because it is taken once and alters the environment.
 */
#include "app/base/logging/launch_mode.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/startup_recovery_test_support.h"
#include "platform/registry_store.h"

namespace kivo::app::launch_mode_test {
namespace {

using R = UiRenderingReason;

TEST(DecideLaunchMode, FirstRuleThatAppliesDecides) {
  const std::vector<std::string> flag = {"--kivo-webview2-software-rendering"};
  // One extra letter at the end: the argument has to match in full, so a prefix comparison would
  // fail the rows that use this list.
  const std::vector<std::string> none = {"--kivo-webview2-software-renderingx"};
  // The three inputs are, in order, the recovery variable, the registry setting and the external
  // switch. The external result is true only when the external rule decides: the first and third
  // rows have the switch set and still expect false. When that rule does decide, a set registry
  // value changes the reason alone.
  const struct Case {
    const char* name;
    RenderingInputs inputs;
    std::optional<SafeModeReason> safe;
    const std::vector<std::string>* arguments;
    bool software, external;
    UiRenderingReason reason;
  } cases[] = {
      {"recovery variable wins over safe mode and flag", {true, true, true}, SafeModeReason::kArgument, &flag, true,
       false, R::kAutomaticRecovery},
      {"safe mode over the flag", {false, false, false}, SafeModeReason::kAutomatic, &flag, true, false, R::kSafeMode},
      {"flag", {false, true, true}, std::nullopt, &flag, true, false, R::kLaunchArgument},
      {"external switch, registry unset", {false, false, true}, std::nullopt, &none, true, true,
       R::kExternalEnvironment},
      {"external switch, registry set", {false, true, true}, std::nullopt, &none, true, true, R::kPersistentSetting},
      {"registry alone", {false, true, false}, std::nullopt, &none, true, false, R::kPersistentSetting},
      {"nothing", {false, false, false}, std::nullopt, &none, false, false, R::kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchMode mode = decide_launch_mode(c.inputs, c.safe, *c.arguments);
    EXPECT_EQ(mode.software_rendering, c.software);
    EXPECT_EQ(mode.external_disable_gpu, c.external);
    EXPECT_EQ(mode.rendering_reason, c.reason);
    // The safe mode reason is passed through as given, even when the recovery variable supplies
    // the rendering reason.
    EXPECT_EQ(mode.safe_mode_reason, c.safe);
  }
}

TEST(BrowserArguments, SwitchCountsOnlyAsAWholeToken) {
  // Adding the switch trims the ends and never adds a second copy. Tokens split at Unicode spaces
  // too, as the row with the three-byte space shows, and a byte that is not valid UTF-8 comes back
  // as the replacement character.
  const struct {
    std::optional<std::string> current;
    bool holds;
    std::string applied;
  } cases[] = {
      {std::nullopt, false, "--disable-gpu"},
      {"  --disable-gpu \t", true, "--disable-gpu"},
      {"--disable-gpu-compositing", false, "--disable-gpu-compositing --disable-gpu"},
      {"x--disable-gpu", false, "x--disable-gpu --disable-gpu"},
      {"--a\xE2\x80\x83--disable-gpu", true, "--a\xE2\x80\x83--disable-gpu"},
      {"--a \xFF", false, "--a \xEF\xBF\xBD --disable-gpu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current.value_or("unset"));
    EXPECT_EQ(holds_disable_gpu_token(c.current.value_or("")), c.holds);
    EXPECT_EQ(with_disable_gpu_argument(c.current), c.applied);
  }
}

TEST(BrowserArguments, StripRemovesOnlyWholeSwitches) {
  // Only the token itself is cut out, so the spaces on both sides of it remain and "--foo  --bar"
  // keeps two. The ends are trimmed, and a result with nothing left becomes nullopt rather than an
  // empty text.
  const struct {
    std::optional<std::string> current;
    std::optional<std::string> want;
  } cases[] = {
      {"--disable-gpu", std::nullopt},
      {"--foo --disable-gpu --bar", "--foo  --bar"},
      {"--disable-gpu--disable-gpu", "--disable-gpu--disable-gpu"},
      {std::nullopt, std::nullopt},
      {" --disable-gpu-compositing --disable-gpu ", "--disable-gpu-compositing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current.value_or("nothing"));
    EXPECT_EQ(strip_disable_gpu_argument(c.current), c.want);
  }
}

class RenderingRegistryTest : public testing::LogsFolderTest {
 protected:
  void SetUp() override {
    LogsFolderTest::SetUp();
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::unsetenv("KIVO_ISOLATED_QA");
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    LogsFolderTest::TearDown();
  }
  // Has to name the same file the program derives from XDG_CONFIG_HOME; if the two differed,
  // values written here would never be seen by the reads under test.
  std::filesystem::path store() const { return root_ / "config" / "daze.marlquist.app" / "registry.json"; }
};

TEST_F(RenderingRegistryTest, OnlyTheNumberOneCountsAsSet) {
  using V = platform::RegistryValue;
  // The last row guards against narrowing: the low 32 bits of 2^32+1 are 1, so a value cut to 32
  // bits before the comparison would count as set.
  const struct {
    const char* name;
    std::optional<V> value;
    bool set;
  } cases[] = {{"missing", std::nullopt, false},
               {"dword 1", V{std::uint32_t{1}}, true},
               {"dword 2", V{std::uint32_t{2}}, false},
               {"text 1", V{std::string("1")}, false},
               {"qword 1", V{std::uint64_t{1}}, true},
               {"qword 2^32+1", V{std::uint64_t{(1ull << 32) + 1}}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::update_registry(store(), [&](platform::RegistryValues& v) {
      // The store is shared by all rows, so the value of the row before has to go first.
      v.clear();
      if (c.value) v[std::string(kUiHardwareAccelerationDisabled)] = *c.value;
    }));
    EXPECT_EQ(read_ui_hardware_acceleration_disabled(), c.set);
  }
}

TEST_F(RenderingRegistryTest, PersistWritesBothValuesAndTheStatusFollows) {
  ASSERT_TRUE(persist_ui_hardware_acceleration_disabled(true, true));
  auto status = read_ui_rendering_registry();
  EXPECT_TRUE(status.persistent);
  EXPECT_TRUE(status.recovery_succeeded);
  EXPECT_TRUE(status.restart_required);  // this process renders in hardware
  EXPECT_EQ(status.to_json(),
            R"({"supported":true,"currentMode":"hardware","reason":"default","persistent":true,)"
            R"("restartRequired":true,"recoverySucceeded":true})");
  // The second argument is still true, yet recovery reads back as false below: switching the
  // setting off clears the recovery mark with it. No restart is needed, as this process already
  // renders in hardware.
  ASSERT_TRUE(persist_ui_hardware_acceleration_disabled(false, true));
  status = read_ui_rendering_registry();
  EXPECT_FALSE(status.persistent);
  EXPECT_FALSE(status.recovery_succeeded);
  EXPECT_FALSE(status.restart_required);
}

TEST_F(RenderingRegistryTest, PersistReportsAStoreThatCannotBeOpened) {
  std::filesystem::create_directories(root_);
  // A plain file where the configuration folder belongs makes it impossible to create or open
  // anything beneath it.
  testing::write_text(root_ / "config", "not a folder");
  auto saved = persist_ui_hardware_acceleration_disabled(true, false);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to open Kivo UI rendering settings: ")) << saved.error();
  EXPECT_TRUE(saved.error().ends_with(")")) << saved.error();
}

// The entry's decision rewrites the real environment and sets the DMA-BUF variable; later
// changes go to the locked copy only.
TEST_F(RenderingRegistryTest, SoftwareDecisionRewritesTheEnvironmentOnce) {
  const int code = testing::run_in_child([] {
    ::unsetenv("KIVO_WEBVIEW2_SOFTWARE_RENDERING");
    ::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "  --disable-gpu  ", 1);
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    // Before any decision the mode reads as the default value, not as an error.
    EXPECT_EQ(launch_mode(), LaunchMode{});
    decide_ui_rendering(std::nullopt, {});
    const LaunchMode mode = launch_mode();
    EXPECT_TRUE(mode.software_rendering);
    EXPECT_TRUE(mode.external_disable_gpu);
    EXPECT_EQ(mode.rendering_reason, R::kExternalEnvironment);
    EXPECT_STREQ(std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "--disable-gpu");
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");

    const std::vector<std::string> flag = {"--kivo-webview2-software-rendering"};
    // Safe mode and the flag would each give another reason if this second call counted; the
    // comparison with the saved mode shows that it changes nothing.
    decide_ui_rendering(SafeModeReason::kArgument, flag);
    EXPECT_EQ(launch_mode(), mode);

    set_rendering_variable(kBrowserArgumentsVariable, "--foo");
    // The mode is still software, so the switch is appended to the new "--foo". The result is
    // visible through rendering_variable() alone, while getenv() keeps the text written by the
    // first decision.
    apply_webview2_browser_arguments();
    EXPECT_EQ(rendering_variable(kBrowserArgumentsVariable), "--foo --disable-gpu");
    EXPECT_STREQ(std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "--disable-gpu");
  });
  EXPECT_EQ(code, 0);
}

TEST_F(RenderingRegistryTest, EmptyRecoveryVariableWinsEvenInSafeMode) {
  const int code = testing::run_in_child([] {
    ::setenv("KIVO_WEBVIEW2_SOFTWARE_RENDERING", "", 1);
    ::unsetenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    // Two answers are kept side by side: the recovery variable gives the rendering reason, and
    // automatic safe mode stays recorded as its own. With the browser arguments unset beforehand,
    // the switch found below can only come from this call.
    decide_ui_rendering(SafeModeReason::kAutomatic, {});
    EXPECT_EQ(launch_mode().rendering_reason, R::kAutomaticRecovery);
    EXPECT_EQ(launch_mode().safe_mode_reason, SafeModeReason::kAutomatic);
    EXPECT_STREQ(std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "--disable-gpu");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kivo::app::launch_mode_test
