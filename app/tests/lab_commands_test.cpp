// The lab's commands, the key parameter commands and the dispatcher's small commands as the bridge
// calls them: argument keys, reply shapes and texts, over a temporary data folder and the process's
// managed states.

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/gpu_runtime/runtime_setup/runtime_coordinators.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/presets/community_presets/community_install_state.h"
#include "app/voice_setup/app_state/voice_switch.h"
#include "command_test_support.h"

namespace kivo::app::lab_commands_test {
namespace {

// Calls the lab, key parameter and dispatcher commands by name with JSON payloads and compares the
// exact reply text, since that text is what the page reads. The fixture adds two coordinators to
// the managed states and starts each test from an empty draft; the ok and refused helpers then
// assert the outcome and hand back the JSON. The long lab test is one sequence in which later
// replies depend on earlier edits.
class LabCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    states_.add(typeid(CommunityInstallCoordinatorState), "CommunityInstallCoordinatorState", installs_);
    states_.add(typeid(RuntimeDistributionCoordinator), "RuntimeDistributionCoordinator", distribution_);
    *hold(lab_->draft) = LabDraft{};
  }

  // An empty optional means no answer at all, which is distinct from a refusal. It is recorded as
  // a failure and returns an empty string, so the test runs on without dereferencing it.
  std::string ok(std::string name, std::string_view payload = "{}") {
    auto answer = call(std::move(name), payload);
    EXPECT_TRUE(answer.has_value());
    if (!answer) return "";
    EXPECT_TRUE(answer->ok) << answer->json;
    return answer->json;
  }
  std::string refused(std::string name, std::string_view payload = "{}") {
    auto answer = call(std::move(name), payload);
    EXPECT_TRUE(answer.has_value());
    if (!answer) return "";
    EXPECT_FALSE(answer->ok) << answer->json;
    return answer->json;
  }

  std::shared_ptr<CommunityInstallCoordinatorState> installs_ = std::make_shared<CommunityInstallCoordinatorState>();
  std::shared_ptr<RuntimeDistributionCoordinator> distribution_ = std::make_shared<RuntimeDistributionCoordinator>();
};

TEST_F(LabCommandsTest, LabRepliesAsThePageReadsThem) {
  // init_lab hides a failed opening behind an empty list.
  {
    // Holding the voice switch slot makes every opening fail as busy. The inner scope ends the
    // lease, so the openings below can succeed.
    auto lease = VoiceSwitchLease::acquire(live_->state().switching->voice_switch_slot);
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(ok("init_lab"), "[]");
    EXPECT_EQ(refused("open_lab_draft"), "\"[VOICE_ACTIVATION_BUSY] Another voice is already loading.\"");
  }
  const std::string effects = ok("init_lab");
  EXPECT_TRUE(effects.starts_with(R"([{"instanceId":"gain-1","id":"gain","name":"Gain","enabled":false,"params":)"))
      << effects;
  const std::string info = ok("open_lab_draft", R"({"id":null})");
  EXPECT_TRUE(info.starts_with(R"({"sourceId":null,"sourceName":null,"sourceRevision":null,"canUpdateSource":false,)"
                               R"("draftName":"","hasUnsavedChanges":false,"recoveredDraft":false,)"
                               R"("lastSavedAtUnix":1700000000,"previewing":false,"effects":[)"))
      << info;
  // A refused opening leaves the current draft in place, so the edits below still find the gain at
  // index 0.
  EXPECT_EQ(refused("open_lab_draft", R"({"id":"dsp-none"})"), "\"DSP preset not found: dsp-none\"");

  EXPECT_EQ(ok("set_lab_effect_enabled", R"({"index":0,"enabled":true})"), "\"Gain ON\"");
  EXPECT_TRUE(ok("set_lab_effect_param", R"({"index":0,"params":{"gain_db":-6.0}})")
                  .starts_with(R"({"instanceId":"gain-1","id":"gain","name":"Gain","enabled":true,)"));
  EXPECT_EQ(refused("reset_lab_effect", R"({"index":99})"), "\"Effect not found at index 99\"");
  // Inside the raw string the \n is a JSON escape, so the command receives a real line feed.
  EXPECT_EQ(refused("save_lab_state", R"({"draftName":"a\nb"})"), "\"Draft name cannot contain control characters.\"");
  // Saving stores a snapshot of the draft but does not clear its unsaved changes.
  EXPECT_EQ(ok("save_lab_state", R"({"draftName":"Mine"})"), R"({"savedAtUnix":1700000000,"hasUnsavedChanges":true})");
  // Twenty characters reach just past "gain" in the first instance id, before the enabled flag and
  // parameters that the edits above changed.
  EXPECT_EQ(ok("get_lab_effects").substr(0, 20), effects.substr(0, 20));

  EXPECT_EQ(ok("stop_lab_preview"), "false");
  // The label is "Lab Draft" although the draft was just named "Mine", because it has no source
  // preset.
  EXPECT_EQ(ok("preview_lab_draft"), "\"Lab Draft\"");
  EXPECT_EQ(ok("stop_lab_preview"), "true");
  EXPECT_EQ(ok("apply_lab_draft"), "\"Lab Draft\"");

  // The draft has no source to update, so even with saveAsNew false a new preset is made, at
  // revision 1.
  const std::string saved = ok("save_lab_voice", R"({"name":"Night","icon":"N","saveAsNew":false})");
  EXPECT_TRUE(saved.starts_with(R"({"id":"dsp-)")) << saved;
  EXPECT_NE(saved.find(R"("revision":1,"name":"Night","fileName":")"), std::string::npos) << saved;
}

TEST_F(LabCommandsTest, KeyParameterCommands) {
  EXPECT_EQ(refused("get_dsp_preset_key_params", R"({"id":"dsp-none"})"),
            "\"The selected voice changed. Refresh its controls.\"");
  EXPECT_EQ(refused("get_preset_key_params", R"({"presetName":"Nothing"})"), "\"DSP preset not found: Nothing\"");
  *live_->state().live_effect_chain->lock() = dsp::EffectChain();
  // The running chain was just emptied, so there is no gain to find.
  EXPECT_EQ(refused("update_effect_param", R"({"effectType":"gain","paramName":"gain_db","value":-6})"),
            "\"Effect 'gain' not found in pipeline\"");
  // Leaving out value is reported as a missing key, not as the absent effect.
  EXPECT_TRUE(refused("update_effect_param", R"({"effectType":"gain","paramName":"gain_db"})")
                  .find("missing required key value") != std::string::npos);
}

TEST_F(LabCommandsTest, DispatcherRows) {
  EXPECT_EQ(ok("cancel_optional_runtime_operation"), "false");
  // 32 hex digits in either case are accepted, and the reply is null though no install was
  // started.
  EXPECT_EQ(ok("cancel_community_dsp_preset_install", R"({"installSessionId":"0123456789abcdefABCDEF0123456789"})"),
            "null");
  // In turn: 31 digits, a g in the sixteenth place, and a hyphenated form of 36 characters.
  for (std::string_view id : {"0123456789abcdef0123456789abcde", "0123456789abcdeg0123456789abcdef",
                              "01234567-89ab-cdef-0123-456789abcdef"}) {
    EXPECT_EQ(refused("cancel_community_dsp_preset_install", fmt::format(R"({{"installSessionId":"{}"}})", id)),
              R"({"code":"invalid_install_session"})")
        << id;
  }
  EXPECT_EQ(refused("mark_install_first_open_observed", R"({"receiptId":"x"})"),
            "\"invalid install receipt identifier\"");
}

}  // namespace
}  // namespace kivo::app::lab_commands_test
