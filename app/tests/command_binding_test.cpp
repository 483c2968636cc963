// How bindings resolve their parameters, refuse bad calls before anything runs, answer, and how
// task commands and immediate commands interleave.
#include "app/base/commands/command_binding.h"

#include <filesystem>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/async_runtime.h"

namespace kivo::app::command_binding_test {

using testing::Answer;
using testing::json;

// Tests that send calls through the command registry and compare the raw JSON of the answer.
// Refusals are checked twice: by their text and by the absence of any effect on the settings.
class CommandBindingTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // State parameters are resolved before arguments, so a command that takes this state would
    // otherwise be refused for the missing state and never reach the argument errors tested here.
    manage(std::make_shared<StartupCompletion>());
  }

  // The call was refused with exactly `text` and the settings stayed as they were.
  void expect_refused_untouched(const std::optional<Answer>& answer, const std::string& text) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    // The answer is JSON text, so the expected message is compared in its quoted and escaped form.
    EXPECT_EQ(answer->json, base::json::quote(text));
    // This and the next check hold only while no earlier call in the same test has saved or
    // changed settings.
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    EXPECT_EQ(*hold(pipeline_->voice_pipeline_settings), default_voice_pipeline_config());
  }
};

TEST_F(CommandBindingTest, MissingRequiredArgumentNamesKeyAndCommand) {
  expect_refused_untouched(call("record_startup_milestone", "{}"),
                           "invalid args `milestone` for command `record_startup_milestone`: command "
                           "record_startup_milestone missing required key milestone");
  // A payload that is no object lacks every key.
  expect_refused_untouched(call("record_startup_milestone", "[\"ui_ready\"]"),
                           "invalid args `milestone` for command `record_startup_milestone`: command "
                           "record_startup_milestone missing required key milestone");
}

TEST_F(CommandBindingTest, IllTypedArgumentsAreRefusedWithNothingRun) {
  struct Case {
    const char* name;
    // Spliced into the payload as raw JSON, which is why the string case carries its own quotes.
    const char* block_size;
    const char* want_reason_start;
  };
  // A wrong kind of JSON value gives "invalid type", while an integer outside the range gives
  // "invalid value": 4294967296 is 2^32, one more than a u32 can hold.
  const Case cases[] = {
      {"string", "\"8192\"", "invalid type: string \"8192\""},
      {"fraction", "8000.5", "invalid type: floating point `8000.5`"},
      {"negative", "-1", "invalid value: integer `-1`"},
      {"beyond u32", "4294967296", "invalid value: integer `4294967296`"},
      {"null for a required argument", "null", "invalid type: null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Doubled braces are fmt's escape for literal ones. The fraction case sends
    // {"blockSize":8000.5,"extraSamples":4096,"crossfadeSize":4096}; the other two arguments stay
    // well formed, so that blockSize alone causes the refusal.
    const auto answer = call("set_rvc_response_config",
                             fmt::format(R"({{"blockSize":{},"extraSamples":4096,"crossfadeSize":4096}})", c.block_size));
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    const std::string prefix = "invalid args `blockSize` for command `set_rvc_response_config`: ";
    // Parsing removes the JSON escapes, so the quotes in `string "8192"` compare as plain
    // characters.
    const std::string text = json(answer->json).get<std::string>();
    // rfind with position 0 can match only at the start, so 0 means "begins with" and anything
    // else is npos.
    EXPECT_EQ(text.rfind(prefix + c.want_reason_start, 0), 0u) << text;
    EXPECT_FALSE(std::filesystem::exists(config_file()));
  }
}

TEST_F(CommandBindingTest, BytesPayloadIsRefusedForTheFirstArgument) {
  testing::AnswerSlot slot;
  // Built by hand because the payload is binary rather than JSON text. It has no keys to look up,
  // so the refusal names the first argument.
  ASSERT_TRUE(commands::invoke_handler(
      registry_, context_, testing::invocation("set_rvc_response_config", base::json::Value::binary({1, 2, 3}), slot)));
  expect_refused_untouched(slot.wait(),
                           "invalid args `blockSize` for command `set_rvc_response_config`: command "
                           "set_rvc_response_config expected a value for key blockSize but the IPC call used a bytes "
                           "payload");
}

TEST_F(CommandBindingTest, UnmanagedStateIsRefusedNamingParameterAndCommand) {
  platform::shell::StateRegistry empty;
  const commands::CommandContext bare{.states = &empty};
  testing::AnswerSlot slot;
  // The handler still returns true, as the command itself is registered; the refusal arrives
  // through the slot. The empty payload would produce a missing key error if arguments were read
  // before states.
  ASSERT_TRUE(commands::invoke_handler(registry_, bare, testing::invocation("update_settings", json("{}"), slot)));
  const auto answer = slot.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->json.find("`clock`"), std::string::npos) << answer->json;
  EXPECT_NE(answer->json.find("`update_settings`"), std::string::npos) << answer->json;
  EXPECT_EQ(answer->json.find("missing required key"), std::string::npos) << "the state comes first";
}

TEST_F(CommandBindingTest, NullOptionalActsAsAbsentAndUndeclaredMembersAreIgnored) {
  // In turn: `source` absent, `source` null, and null together with an undeclared nested member.
  // All three must be accepted alike.
  const char* payloads[] = {
      R"({"blockSize":8192,"extraSamples":2048,"crossfadeSize":1024})",
      R"({"blockSize":8192,"extraSamples":2048,"crossfadeSize":1024,"source":null})",
      R"({"blockSize":8192,"extraSamples":2048,"crossfadeSize":1024,"source":null,"other":[1,{"x":2}]})",
  };
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    live_->state().auto_block_step_up.store(0);  // an automatic change would be refused
    const auto answer = call("set_rvc_response_config", payload);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->json;
    EXPECT_EQ(answer->json, "null");
    EXPECT_EQ(hold(pipeline_->voice_pipeline_settings)->block_size_ms, 8192u);
  }
}

TEST_F(CommandBindingTest, AnyValueArgumentTakesNullAsAValue) {
  // Here null is the value itself, unlike for blockSize, where it is an invalid type, or for the
  // optional `source`, where it counts as absent. Leaving the key out is still refused, as the
  // second call shows.
  auto answer = call("persist_setting", R"({"key":"audio.block_size","value":null})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->json;
  answer = call("persist_setting", R"({"key":"audio.block_size"})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json, base::json::quote("invalid args `value` for command `persist_setting`: command "
                                            "persist_setting missing required key value"));
}

TEST_F(CommandBindingTest, AReplyThatIsNoJsonBecomesTheWritersFailure) {
  testing::AnswerSlot slot;
  // The byte 0xff never occurs in UTF-8, so a successful outcome fails while being written and
  // must reach the caller as an error. The space after \xff ends the hex escape, which would
  // otherwise take in the "b" of "byte".
  commands::answer(slot.reply(), commands::Outcome(base::json::Value(std::string("bad \xff byte"))));
  const auto answer = slot.wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->json.find("not valid UTF-8"), std::string::npos) << answer->json;
}

TEST_F(CommandBindingTest, ImmediateCallsAnswerInsideTheDispatchInDeliveryOrder) {
  std::vector<std::string> answered;
  for (const char* name : {"get_status", "get_settings", "get_status"}) {
    testing::AnswerSlot slot;
    platform::shell::Invocation call = testing::invocation(name, json("{}"), slot);
    // Copied before the call is moved into the handler; the copy still tells whether the reply was
    // used.
    const platform::shell::InvokeReply bridge_side = call.reply;
    ASSERT_TRUE(commands::invoke_handler(registry_, context_, std::move(call)));
    // Answered before the dispatcher returned, so before the next call is delivered.
    EXPECT_TRUE(bridge_side.answered()) << name;
    answered.push_back(name);
  }
  EXPECT_EQ(answered.size(), 3u);
}

using TaskCommandTest = testing::TaskCommandTest;

TEST_F(TaskCommandTest, AThrowingBlockingJobRepliesNull) {
  // The injected job throws in place of reading the history. The exception must end as a
  // successful null, not as an error or an open call.
  manage(std::make_shared<StartupCompletion>(StartupCompletion::Services{
      .previous_failure = []() -> std::string { throw std::runtime_error("history unreadable"); }}));
  const auto answer = call("get_previous_startup_failure");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->json, "null");
}

TEST_F(TaskCommandTest, ATaskCallStaysOpenWhileALaterImmediateCallIsAnswered) {
  std::promise<void> report_written;
  // A shared_future can be copied, so the closure that captures it stays copyable; a plain future
  // would make it move-only.
  auto written = report_written.get_future().share();
  manage(std::make_shared<StartupCompletion>(StartupCompletion::Services{.previous_failure = [written] {
    // The launch report is still pending: the job waits for it.
    written.wait();
    return std::string(R"({"launchId":"a"})");
  }}));
  testing::AnswerSlot task_slot;
  // Must return while the job is blocked: if the job ran inside the dispatch, the test would hang
  // here, since the promise is fulfilled only further down.
  ASSERT_TRUE(commands::invoke_handler(
      registry_, context_, testing::invocation("get_previous_startup_failure", json("{}"), task_slot)));
  const auto status = call("get_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->ok);
  // poll does not wait, so an empty result shows the first call still open after the later one was
  // answered.
  EXPECT_FALSE(task_slot.poll().has_value());
  // Only after the poll, because from here on the job may answer at any moment.
  report_written.set_value();
  const auto failure = task_slot.wait();
  ASSERT_TRUE(failure.has_value());
  // The job's string is already JSON and arrives as an object, not quoted a second time.
  EXPECT_EQ(failure->json, R"({"launchId":"a"})");
}

}  // namespace kivo::app::command_binding_test
