// The engine switches and what the window reads of the inference backend, through the dispatcher
// on the process's managed states: the passthrough rule of the three switches, the Studio refusals, the
// statistics reset, the GPU information, and the AI processing status over hand-set counters.
#include "app/live/voice_controls/engine_switch_commands.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/inference/inference_protocol/worker_client.h"
#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_controls/passthrough_mode.h"
#include "app/live/voice_session/voice_session_commands.h"
#include "app/tests/command_test_support.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::app::engine_switch_test {
namespace {

using testing::CommandTest;
using testing::json;

// Drives the engine switch and status commands by name and compares their JSON answers with the
// live state they read and change. Each test first writes the switches, counters or settings it
// needs straight into that state, then sends a command and reads the state back. The fixture
// registers an event sink that keeps only event names, so a test can count what a command
// announced. Because the managed states belong to the process, the backend record is cleared both
// before and after each test, and the Studio flag and the worker are cleared afterwards.
class EngineSwitchTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    sink_ = std::make_shared<SessionEventSink>();
    // The lambda captures the fixture, so the sink may only emit while the fixture is alive. The
    // lock pairs with the one in event_count.
    sink_->emit = [this](std::string event, base::json::Value) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    };
    states_.add(typeid(SessionEventSink), "SessionEventSink", sink_);
    *backend_activation_store(*live_->state().switching).lock() = BackendActivationState{};
  }
  // A Studio flag left set would make the enabling commands of a later test be refused, and a
  // leftover worker would give it a recovery phase. The base tear-down comes last because these
  // lines still use live_.
  void TearDown() override {
    live_->state().studio_conversion_active->store(false);
    *hold(*live_->state().inference_worker) = nullptr;
    *backend_activation_store(*live_->state().switching).lock() = BackendActivationState{};
    CommandTest::TearDown();
  }
  std::size_t event_count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  base::json::Value status() {
    auto answer = call("get_daze_ai_processing_status");
    EXPECT_TRUE(answer && answer->ok);
    // A missing answer is parsed as null, so the expectation above reports the failure and no
    // empty optional is dereferenced.
    return json(answer ? answer->json : "null");
  }

  std::shared_ptr<SessionEventSink> sink_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Passthrough must be on exactly when both effects and AI are off, whichever switch was changed
// last. During a Studio conversion, switching something off still works, but whatever would start
// live processing is refused.
TEST_F(EngineSwitchTest, PassthroughFollowsBothSwitchesAndTheStudioRefusesEnabling) {
  struct Case {
    const char* name;
    bool dsp_before;
    bool rvc_before;
    const char* command;
    bool enabled;
    bool studio;
    const char* answer;
    bool passthrough_after;
  };
  const Case cases[] = {
      {"effects off, AI off", true, false, "set_dsp_enabled", false, false, "\"DSP effects disabled\"", true},
      {"effects off, AI on", true, true, "set_dsp_enabled", false, false, "\"DSP effects disabled\"", false},
      {"effects on", false, false, "set_dsp_enabled", true, false, "\"DSP effects enabled\"", false},
      {"AI off, effects off", false, true, "set_rvc_enabled", false, false, "null", true},
      {"AI off, effects on", true, true, "set_rvc_enabled", false, false, "null", false},
      {"AI on", false, false, "set_rvc_enabled", true, false, "null", false},
      {"effects off during Studio", true, false, "set_dsp_enabled", false, true, "\"DSP effects disabled\"", true},
      {"AI off during Studio", false, true, "set_rvc_enabled", false, true, "null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live_->state().dsp_effects_enabled->store(c.dsp_before);
    live_->state().ai_processing_enabled->store(c.rvc_before);
    // Seeded false, so the rows that expect true prove that the command itself turned passthrough
    // on. In "effects off, AI on", for example, AI still runs and the flag must stay false.
    live_->state().passthrough_active->store(false);
    live_->state().studio_conversion_active->store(c.studio);
    // Set again for every row, because a successful switch clears the combination.
    live_->state().library_voice->set_combination(std::string("combo"));
    const std::size_t before = event_count();
    auto answer = call(c.command, c.enabled ? R"({"enabled": true})" : R"({"enabled": false})");
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "");
    EXPECT_EQ(answer->json, c.answer);
    EXPECT_EQ(live_->state().passthrough_active->load(), c.passthrough_after);
    EXPECT_FALSE(live_->state().library_voice->combination().has_value());
    EXPECT_EQ(event_count(), before + 1);
  }

  const std::string studio = "\"Wait for the Studio conversion to finish before starting voice effects.\"";
  for (const char* command : {"set_dsp_enabled", "set_rvc_enabled", "set_passthrough"}) {
    SCOPED_TRACE(command);
    live_->state().dsp_effects_enabled->store(false);
    live_->state().ai_processing_enabled->store(false);
    live_->state().passthrough_active->store(true);
    live_->state().studio_conversion_active->store(true);
    live_->state().library_voice->set_combination(std::string("combo"));
    const std::size_t before = event_count();
    // For passthrough the direction that starts live processing is false, so that is the request
    // the Studio must refuse; the other two commands are refused on true.
    const bool passthrough = std::string(command) == "set_passthrough";
    auto answer = call(command, passthrough ? R"({"enabled": false})" : R"({"enabled": true})");
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, studio);
    EXPECT_FALSE(live_->state().dsp_effects_enabled->load());
    EXPECT_FALSE(live_->state().ai_processing_enabled->load());
    EXPECT_TRUE(live_->state().passthrough_active->load());
    // A refusal announces nothing: the switches, the passthrough flag and the event count stay as
    // they were seeded.
    EXPECT_EQ(event_count(), before);
    // Only the AI switch clears the combination before it looks at the Studio.
    EXPECT_EQ(live_->state().library_voice->combination().has_value(), std::string(command) != "set_rvc_enabled");
  }
}

// Setting passthrough directly overrides the rule without touching the two switches, so the flag
// can disagree with them until one of them is set again.
TEST_F(EngineSwitchTest, PassthroughLeavesTheTwoSwitchesAloneAndTogglesWithItsTexts) {
  live_->state().dsp_effects_enabled->store(true);
  live_->state().ai_processing_enabled->store(false);
  live_->state().passthrough_active->store(true);
  live_->state().studio_conversion_active->store(true);
  // Sent while the Studio flag is set: turning passthrough on starts no processing, so it is
  // accepted. The flag is cleared before the opposite request, which would be refused.
  auto on = call("set_passthrough", R"({"enabled": true})");
  ASSERT_TRUE(on && on->ok);
  EXPECT_EQ(on->json, "\"Passthrough mode enabled\"");
  live_->state().studio_conversion_active->store(false);
  auto off = call("set_passthrough", R"({"enabled": false})");
  ASSERT_TRUE(off && off->ok);
  EXPECT_EQ(off->json, "\"RVC conversion enabled\"");
  EXPECT_FALSE(live_->state().passthrough_active->load());
  EXPECT_TRUE(live_->state().dsp_effects_enabled->load());
  EXPECT_FALSE(live_->state().ai_processing_enabled->load());
  // The next effects switch recomputes passthrough from the two switches.
  ASSERT_TRUE(call("set_dsp_enabled", R"({"enabled": false})")->ok);
  // Effects went from on to off while AI was already off, so both are off and the flag comes back
  // on. The first toggle below therefore starts from on and answers with the text for off.
  EXPECT_TRUE(live_->state().passthrough_active->load());

  ControlContext context;
  context.clock = clock_;
  context.live = live_;
  EXPECT_EQ(*apply_passthrough_mode(context, PassthroughMode::kToggle), "RVC conversion enabled");
  EXPECT_EQ(*apply_passthrough_mode(context, PassthroughMode::kToggle), "Passthrough mode enabled");

  // Without the enabled argument the command fails; no default is assumed.
  auto missing = call("set_passthrough");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
}

TEST_F(EngineSwitchTest, TheAiSwitchZeroesTheStatisticsOnlyWhenItChangesAndFollowsTheLiveSettings) {
  // Nonzero values in the load statistics and in the first delay estimator, so a reset to zero can
  // be told from counters that were never touched.
  const auto seed = [&] {
    live_->state().ai_load_stats->blocks.store(12);
    live_->state().ai_load_stats->over_budget_blocks.store(2);
    live_->state().output_delay_estimators[0]->measured_blocks.store(5);
  };
  // The switch and the stored setting both start as true, so the first request changes nothing and
  // the twelve blocks must survive. Only the following request, from true to false, zeroes the
  // counters.
  live_->state().ai_processing_enabled->store(true);
  hold(live_->state().pipeline->voice_pipeline_settings)->rvc_enabled = true;
  // Remembered because the effects switch, unlike the AI switch, must not write its value into
  // these settings. The last command asks for the opposite of this value, so a write-through would
  // show as a difference.
  const bool dsp_setting = hold(live_->state().pipeline->voice_pipeline_settings)->dsp_enabled;
  seed();
  ASSERT_TRUE(call("set_rvc_enabled", R"({"enabled": true})")->ok);
  EXPECT_EQ(live_->state().ai_load_stats->blocks.load(), 12u);
  ASSERT_TRUE(call("set_rvc_enabled", R"({"enabled": false})")->ok);
  EXPECT_EQ(live_->state().ai_load_stats->blocks.load(), 0u);
  EXPECT_EQ(live_->state().ai_load_stats->over_budget_blocks.load(), 0u);
  EXPECT_EQ(live_->state().output_delay_estimators[0]->measured_blocks.load(), 0u);
  EXPECT_FALSE(hold(live_->state().pipeline->voice_pipeline_settings)->rvc_enabled);
  auto read = call("get_rvc_enabled");
  ASSERT_TRUE(read && read->ok);
  EXPECT_EQ(read->json, "false");

  ASSERT_TRUE(call("set_dsp_enabled", dsp_setting ? R"({"enabled": false})" : R"({"enabled": true})")->ok);
  EXPECT_EQ(hold(live_->state().pipeline->voice_pipeline_settings)->dsp_enabled, dsp_setting);
}

TEST_F(EngineSwitchTest, GpuInformationAndTheActivationRecordFollowTheActiveBackend) {
  auto before = call("get_gpu_info");
  ASSERT_TRUE(before && before->ok);
  const base::json::Value idle = json(before->json);
  EXPECT_EQ(idle["activeBackend"], "No model loaded");
  EXPECT_EQ(idle["modelLoaded"], false);
  EXPECT_EQ(idle["compiledBackend"], "CPU");
  // The base runtime runs on the CPU only; no GPU provider is claimed.
  EXPECT_EQ(idle["capabilities"], json("[]"));
  // Position 1 is directly after the opening brace, so this pins capabilities as the first key of
  // the text, which comparing parsed values would not show.
  EXPECT_EQ(before->json.find("\"capabilities\""), 1u);
  // The optional NVIDIA package brings CUDA, and only that is listed.
  for (const auto& [label, capabilities] : {std::pair{"CPU", "[]"}, std::pair{"CUDA", R"(["CUDA"])"}}) {
    // Called directly with a label, so both package variants are covered whichever one the tests
    // run with. CPU appears as the compiled backend but never as a capability.
    const base::json::Value info = json(gpu_info_json(*live_->state().switching, label));
    EXPECT_EQ(info["capabilities"], json(capabilities)) << label;
    EXPECT_EQ(info["compiledBackend"], label);
  }
  auto record = call("get_backend_activation");
  ASSERT_TRUE(record && record->ok);
  EXPECT_EQ(json(record->json)["active"], base::json::Value());

  // The lock is a temporary that ends with this statement, so it is already released when the next
  // command reads the record.
  backend_activation_store(*live_->state().switching).lock()->active_backend =
      ActiveBackend{"CPU", "CPU", std::nullopt, std::nullopt, 1, BackendActivationMode::kCpu};
  auto after = call("get_gpu_info");
  ASSERT_TRUE(after && after->ok);
  EXPECT_EQ(json(after->json)["activeBackend"], "CPU");
  EXPECT_EQ(json(after->json)["modelLoaded"], true);
  EXPECT_EQ(json(call("get_backend_activation")->json)["active"]["mode"], "cpu");
}

TEST_F(EngineSwitchTest, StatusReportsTimingHealthFromTheStatistics) {
  // A block of 8000 samples is reported as a 500 ms window, that is 16 samples per millisecond.
  // The load and headroom figures further down are measured against these 500 ms.
  live_->state().live_parameters->update([](LiveParameters& values) { set_sample_counts(values, {8000, 4000, 1024}); });
  base::json::Value empty = status();
  EXPECT_EQ(empty["completedBlocks"], 0u);
  EXPECT_EQ(empty["chunkWindowMs"], 500.0);
  EXPECT_EQ(empty["blockSizeSamples"], 8000u);
  EXPECT_EQ(empty["extraSamples"], 4000u);
  EXPECT_EQ(empty["crossfadeSize"], 1024u);
  // Before any block has been measured these fields are null and not zero, so a reader can tell
  // "unknown" from a real value.
  for (const char* key : {"lastProcessingMs", "smoothedProcessingMs", "processingHeadroomMs", "deadlineMissRate",
                          "health", "primaryEstimatedDelay", "monitorEstimatedDelay", "activeBackend",
                          "activationMode", "recoveryPhase"}) {
    EXPECT_TRUE(empty[key].is_null()) << key;
  }
  EXPECT_EQ(empty["modelLoaded"], false);
  EXPECT_EQ(empty["voicedLoadBoundsPct"], json("[50, 60, 70, 80, 90, 100, 110, 125, 150, 200]"));
  // Ten bounds cut the load range into eleven buckets.
  EXPECT_EQ(empty["voicedLoadBuckets"].size(), 11u);
  // Counts every key of the answer, so adding or removing a status field means changing this
  // number too.
  EXPECT_EQ(empty.size(), 35u);

  struct Case {
    std::uint64_t smoothed_us;
    std::uint64_t blocks;
    std::uint64_t misses;
    const char* health;
  };
  // The first three rows vary the load against 500 ms: 420 ms is 84 % and limited, 390 ms is 78 %
  // and stable, 500 ms is 100 % and behind. The others keep the load at 2 % and vary the misses: 3
  // of 50 is 6 % and behind, 2 of 100 is 2 % and limited, 2 of 300 is under 1 % and stable. One
  // miss in 10 blocks is 10 % and still stable, so the rate alone does not decide.
  const Case cases[] = {
      {420'000, 100, 0, "limited"}, {390'000, 100, 0, "stable"}, {500'000, 100, 0, "behind"},
      {10'000, 50, 3, "behind"},    {10'000, 100, 2, "limited"}, {10'000, 10, 1, "stable"},
      {10'000, 300, 2, "stable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.smoothed_us);
    live_->state().ai_load_stats->smoothed_time_us.store(c.smoothed_us);
    live_->state().ai_load_stats->last_time_us.store(c.smoothed_us);
    live_->state().ai_load_stats->blocks.store(c.blocks);
    live_->state().ai_load_stats->over_budget_blocks.store(c.misses);
    const base::json::Value got = status();
    EXPECT_EQ(got["health"], c.health) << c.blocks << " blocks, " << c.misses << " misses";
    EXPECT_EQ(got["smoothedProcessingMs"], static_cast<double>(c.smoothed_us) / 1000.0);
    EXPECT_EQ(got["processingHeadroomMs"], 500.0 - static_cast<double>(c.smoothed_us) / 1000.0);
  }
  // The counters still hold the last row of the table, 2 misses in 300 blocks.
  EXPECT_EQ(status()["deadlineMissRate"], 2.0 / 300.0);

  // Estimator 1 feeds the monitor delay, while the primary stays null without measured blocks.
  // Coverage is the measured share of all blocks, 3 / (3 + 1) = 0.75, and 42,500 microseconds
  // become 42.5 ms.
  live_->state().output_delay_estimators[1]->measured_blocks.store(3);
  live_->state().output_delay_estimators[1]->invalidated_blocks.store(1);
  live_->state().output_delay_estimators[1]->smoothed_mid_us.store(42'500);
  const base::json::Value delays = status();
  EXPECT_TRUE(delays["primaryEstimatedDelay"].is_null());
  EXPECT_EQ(delays["monitorEstimatedDelay"]["typicalMs"], 42.5);
  EXPECT_EQ(delays["monitorEstimatedDelay"]["coverage"], 0.75);
}

TEST_F(EngineSwitchTest, StatusReadsTheRecoveryPhaseWithoutWaitingAndFiltersTheCableProvider) {
  base::ManualClock clock;
  // Built with a null first argument and empty launch settings: the test sets the recovery byte by
  // hand and needs no running worker.
  auto client = std::make_shared<InferenceWorkerClient>(nullptr, WorkerLaunch{}, WorkerLauncher{}, clock);
  *hold(*live_->state().inference_worker) = client;
  // A byte outside the known phases, here 9, reads as ready.
  const std::pair<std::uint8_t, const char*> phases[] = {
      {0, "ready"}, {1, "retiring"}, {2, "same_backend_starting"}, {3, "cpu_starting"}, {4, "faulted"}, {9, "ready"}};
  for (const auto& [byte, word] : phases) {
    client->shares().recovery_status->store(byte);
    EXPECT_EQ(status()["recoveryPhase"], word);
  }
  {
    // This thread holds the slot while the status command runs, so the command must give up and
    // answer null; waiting for the lock would hang the test. The inner scope releases it before
    // the worker is removed.
    auto busy = client->shares().slot->lock();
    EXPECT_TRUE(status()["recoveryPhase"].is_null());
  }
  *hold(*live_->state().inference_worker) = nullptr;
  EXPECT_TRUE(status()["recoveryPhase"].is_null());

  // An identifier is shown unchanged or not at all, never trimmed or rewritten. Capitals, hyphens
  // and spaces hide it, 32 characters still pass and 33 do not, and the empty string stays
  // distinct from an absent one.
  const std::pair<std::optional<std::string>, std::optional<std::string>> providers[] = {
      {"vb_audio_cable", "vb_audio_cable"},
      {"", ""},
      {std::nullopt, std::nullopt},
      {"VB_cable", std::nullopt},
      {"vb-cable", std::nullopt},
      {"vb cable", std::nullopt},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), std::nullopt},
  };
  for (const auto& [id, shown] : providers) EXPECT_EQ(reportable_cable_provider(id), shown) << id.value_or("none");
  hold(live_->state().pipeline->voice_pipeline_settings)->virtual_cable_provider = "vb_audio_cable";
  EXPECT_EQ(status()["virtualCableProvider"], "vb_audio_cable");
}

}  // namespace
}  // namespace kivo::app::engine_switch_test
