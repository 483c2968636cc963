// The real-time log of the audio thread: its bounded ring, the drops it counts and reports, and the
// "rt-log" helper's last drain; the helpers' end on their owner's stop; the reaper woken by what
// it is handed; the input meter's readings, sent only while they move; and the live-edit drain
// switch.
#include "app/live/voice_session/session_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/live/voice_session/input_meter.h"
#include "app/live/voice_session/realtime_counters.h"
#include "app/tests/voice_session_test_support.h"
#include "kivo-base/clock.h"
#include "kivo-base/job_threads.h"
#include "kivo-base/log.h"
#include "kivo-dsp/chain_edit_queue.h"
#include "kivo-dsp/daze_edits.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/param_descriptors.h"

namespace kivo::app::session_helpers_test {
namespace {

// Captures the lines of the "rt-log" target while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1024)) {
    sink_->set_pattern("%l|%v");
    base::set_log_sinks({sink_});
  }
  ~LogCapture() { base::set_log_sinks({}); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (std::string line : sink_->last_formatted()) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST(SessionLogTest, ABurstBeyondTheRingIsLoggedUpToItsSizeAndTheRestReportedOnce) {
  LogCapture capture;
  SessionLog log = make_session_log(testing::session_clock());
  for (std::uint64_t i = 0; i < 300; ++i) log.producer.push("audio_processing_error", 99, 0);
  EXPECT_EQ(log.flags->first.load(), 256u);
  EXPECT_EQ(log.flags->second.load(), 44u);
  std::uint64_t reported = 0;
  EXPECT_EQ(drain_session_log(log.consumer, *log.flags, reported), 256u);
  EXPECT_EQ(reported, 44u);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning|audio thread event=audio_processing_error value_a=99 value_b=0"),
            256);
  EXPECT_EQ(lines.back(), "warning|audio thread event=rt_log_records_dropped value_a=44 value_b=44");
  // Nothing new: no second report.
  EXPECT_EQ(drain_session_log(log.consumer, *log.flags, reported), 0u);
  EXPECT_EQ(capture.lines().size(), 257u);
}

TEST(SessionLogTest, TheHelperLogsWhatIsStillQueuedWhenTheSessionStops) {
  LogCapture capture;
  SessionLog log = make_session_log(testing::session_clock());
  log.producer.push("audio_processing_error", 2, 0);
  log.producer.push("audio_processing_error", 1, 0);
  log.flags->stop.request_stop();
  run_session_log(std::move(log.consumer), log.flags, nullptr, std::nullopt, testing::session_clock(),
                  std::chrono::milliseconds(250));
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "warning|audio thread event=audio_processing_error value_a=2 value_b=0",
                                 "warning|audio thread event=audio_processing_error value_a=1 value_b=0"}));
}

// The end of the process stops the job threads that own the helpers and waits only so long: a
// helper that follows only its session's stop would keep it waiting, and one that ended without its
// last drain would lose the records queued before it.
TEST(SessionHelpersTest, TheirOwnersStopEndsBothHelpersAfterTheLastDrain) {
  LogCapture capture;
  base::ManualClock clock;  // never advanced: only a stop ends the helpers' waits
  base::JobThreads owner;
  SessionLog log = make_session_log(clock);
  ASSERT_TRUE(spawn_session_log(std::move(log.consumer), log.flags, nullptr, clock, std::nullopt, {}, owner));
  std::optional<PipelineReaper> reaper = spawn_pipeline_reaper(clock, owner);
  ASSERT_TRUE(reaper.has_value());
  EXPECT_EQ(owner.running(), 2u);
  EXPECT_EQ(running_session_helpers(), 2u);
  log.producer.push("audio_processing_error", 3, 0);

  EXPECT_TRUE(owner.stop_and_join_for(std::chrono::seconds(5)));
  EXPECT_EQ(owner.running(), 0u);
  EXPECT_EQ(running_session_helpers(), 0u);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"warning|audio thread event=audio_processing_error value_a=3 value_b=0"}));
  // The session's own stop, so that a helper that missed its owner's still ends before the owner.
  log.flags->stop.request_stop();
  reaper->flags->stop.request_stop();
}

// The reaper sleeps until it is handed something: on a clock that never moves, a poll between
// looks would never look again, and a retired pipeline would stay alive until the session ends.
TEST(SessionHelpersTest, TheReaperFreesWhatItIsHandedWithoutWaitingForTheClock) {
  base::ManualClock clock;  // never advanced
  base::JobThreads owner;
  std::optional<PipelineReaper> reaper = spawn_pipeline_reaper(clock, owner);
  ASSERT_TRUE(reaper.has_value());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::promise<std::thread::id> freed;
    std::future<std::thread::id> freed_on = freed.get_future();
    reaper->retire(RetiredPipeline(new int(round), [&freed](int* p) {
      delete p;
      freed.set_value(std::this_thread::get_id());
    }));
    ASSERT_EQ(freed_on.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(freed_on.get(), std::this_thread::get_id());
  }
  EXPECT_EQ(reaper->flags->first.load(), 3u);
  // The session's stop alone ends it.
  reaper->flags->stop.request_stop();
  EXPECT_TRUE(owner.stop_and_join_for(std::chrono::seconds(5)));
}

// The audio thread offers each 10 ms chunk's level; the window hears "input-level-changed" only
// when the reading moves by more than a sixteenth, at most once per 70 ms with the newest reading,
// levels under the floor as 0, and a last 0 when the session ends. A silent microphone sends
// nothing at all.
TEST(InputMeterTest, SendsTheLevelOnlyWhileItMoves) {
  struct Offer {
    std::uint32_t level_e4;
    int at_ms;
    std::optional<double> sent;  // what the window hears after this offer
  };
  struct Case {
    const char* name;
    std::vector<Offer> offers;
    std::vector<double> heard;  // in all, the session's end included
  };
  const auto steady = [](std::uint32_t level, int chunks) {
    std::vector<Offer> offers;
    for (int i = 0; i < chunks; ++i) {
      offers.push_back({level, 10 * i, i == 0 && level >= 30 ? std::optional(level / 10000.0) : std::nullopt});
    }
    return offers;
  };
  const Case cases[] = {
      {"silence", steady(0, 100), {}},
      {"a quiet room under the floor", {{12, 0, {}}, {29, 10, {}}, {3, 20, {}}, {0, 30, {}}, {20, 100, {}}}, {}},
      {"a steady tone of 0.3", steady(3000, 100), {0.3, 0.0}},
      {"a tone that wavers by less than a sixteenth",
       {{3000, 0, 0.3}, {3001, 100, {}}, {2999, 200, {}}, {3180, 300, {}}, {2820, 400, {}}, {3200, 500, 0.32}},
       {0.3, 0.32, 0.0}},
      {"a level that moves faster than the meter",
       {{3000, 0, 0.3}, {5000, 10, {}}, {6000, 60, {}}, {6000, 70, 0.6}, {10, 80, {}}, {10, 140, 0.0}, {0, 150, {}}},
       {0.3, 0.6, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;  // never advanced: the offers carry their own times
    base::JobThreads owner;
    std::mutex mutex;
    std::vector<std::pair<std::string, base::json::Value>> events;
    const auto heard = [&] {
      const std::lock_guard lock(mutex);
      return events.size();
    };
    std::optional<InputMeterFeed> feed = spawn_input_meter(
        [&](std::string name, base::json::Value payload) {
          const std::lock_guard lock(mutex);
          events.emplace_back(std::move(name), std::move(payload));
        },
        clock, owner);
    ASSERT_TRUE(feed.has_value());
    const auto start = clock.now_monotonic();
    std::size_t expected = 0;
    for (const Offer& offer : c.offers) {
      feed->offer(offer.level_e4, start + std::chrono::milliseconds(offer.at_ms));
      if (!offer.sent) continue;
      ++expected;
      for (int wait = 0; wait < 1000 && heard() < expected; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_EQ(heard(), expected) << "after the offer at " << offer.at_ms << " ms";
    }
    feed->stop();
    EXPECT_TRUE(owner.stop_and_join_for(std::chrono::seconds(5)));
    std::vector<double> levels;
    for (const auto& [name, payload] : events) {
      EXPECT_EQ(name, "input-level-changed");
      levels.push_back(payload.get<double>());
    }
    EXPECT_EQ(levels, c.heard);
  }
  // Without a window there is no one to send to, and no thread.
  EXPECT_FALSE(spawn_input_meter({}, testing::session_clock()).has_value());
}

TEST(DazeEditDrainTest, TurningTheDrainOffAppliesQueuedEditsAtOnce) {
  struct Case {
    std::string name;
    // Queues a -20 dB edit of the chain's one gain; the count of records it left queued.
    bool (*push)(const dsp::EffectChain& chain, std::string_view key);
    std::uint64_t (*pending)();
  };
  const std::vector<Case> cases = {
      {"the live edit channel",
       [](const dsp::EffectChain& chain, std::string_view key) {
         dsp::DazeEdit edit;
         edit.param_key = key;
         edit.activation_id = chain.id();
         edit.value = -20.0f;
         edit.effect_type = *dsp::InlineStr96::from("gain");
         return dsp::push_daze_edit(edit);
       },
       [] { return dsp::pending_daze_edits(); }},
      {"the live slot's edit queue",
       [](const dsp::EffectChain& chain, std::string_view) {
         dsp::ChainEdit edit{.chain_id = chain.id(), .effect_index = 0, .effect = chain.effects()[0].get()};
         edit.add(0, -20.0f);
         return dsp::live_chain_edits().push(edit).has_value();
       },
       [] { return dsp::live_chain_edits().pending(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dsp::EffectChain chain;
    chain.add_effect(dsp::create_effect("gain"));
    ChainSlot slot(std::move(chain));
    std::string_view key;
    for (const dsp::ParamDescriptor& d : dsp::effect_param_descriptors("gain")) {
      if (d.key == "gain_db") key = d.key;
    }
    ASSERT_FALSE(key.empty());
    set_daze_edit_drain(true, slot);
    ASSERT_TRUE(c.push(*slot.lock(), key));
    EXPECT_EQ(c.pending(), 1u);
    set_daze_edit_drain(false, slot);
    EXPECT_EQ(c.pending(), 0u);
    EXPECT_FALSE(dsp::daze_edits_accepting());
    std::vector<float> block(480, 0.5f);
    for (int i = 0; i < 20; ++i) {
      std::fill(block.begin(), block.end(), 0.5f);
      slot.lock()->process_in_place(block, 48000);
    }
    EXPECT_NEAR(block.back(), 0.05f, 0.005f);
  }
}

}  // namespace
}  // namespace kivo::app::session_helpers_test
