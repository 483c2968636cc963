// The Hear Yourself route state through its transitions, with a thread in the audio thread's place
// and the test's hand on the clock.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "app/base/config/app_config.h"
#include "app/voice_setup/audio_routes/monitor_route.h"
#include "kivo-base/json_text_writer.h"

namespace kivo::app::monitor_route_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Carries both a name and an id, so the cases can check that the two are recorded separately.
const MonitorRouteRequest kHeadphones{"Headphones", "alsa_output.usb", true};

MonitorRouteTicket begin(MonitorRouteState& route, const MonitorRouteRequest& request) {
  std::unique_lock lock(route.mutex());
  return route.begin_transition(lock, request);
}

// Stands in for the audio thread: applies each newly published ticket with `apply`.
class AudioThreadStandIn {
 public:
  // Polls the published generation and calls `apply` on its own thread, so what the callable does
  // to the route runs alongside the test's waits. If two generations are published between two
  // polls, just the later one is seen.
  template <class Apply>
  AudioThreadStandIn(MonitorRouteState& route, Apply apply)
      : thread_([&route, apply](std::stop_token stop) {
          // A fresh route has begun nothing and its first transition gets generation 1, so
          // starting from 0 means that one is picked up even if it was begun before this thread
          // ran.
          std::uint64_t applied = 0;
          while (!stop.stop_requested()) {
            const std::uint64_t published = route.published_generation.load();
            if (published != applied) {
              // Noted before the ticket is fetched, so a generation whose ticket is already gone
              // is asked for once and not on every turn.
              applied = published;
              if (auto ticket = route.pending_ticket(published)) apply(route, *ticket);
            }
            std::this_thread::yield();
          }
        }) {}

 private:
  std::jthread thread_;
};

TEST(MonitorRouteState, ADisableWhileAudioIsStoppedCommitsAtOnce) {
  base::ManualClock clock;
  MonitorRouteState route(clock);
  // Enabling needs a running audio thread to open the device. The refusal leaves the status equal
  // to a default one, so nothing was begun.
  EXPECT_EQ(request_monitor_route(route, kHeadphones).error(), kMonitorAudioNotRunningText);
  EXPECT_EQ(route.status(), MonitorRouteStatus{});
  const auto status = request_monitor_route(route, {"Headphones", "alsa_output.usb", false});
  ASSERT_TRUE(status.has_value());
  // One request takes one generation but moves the revision twice, as beginning and settling do;
  // the failed transition in WritesItsTwelveKeys ends on the same pair of 2 and 1.
  EXPECT_EQ(status->revision, 2u);
  EXPECT_EQ(status->generation, 1u);
  EXPECT_EQ(status->phase, MonitorRoutePhase::kDisabled);
  EXPECT_EQ(status->configured_device, "Headphones");
  EXPECT_EQ(status->verified_device_id, "alsa_output.usb");
  EXPECT_TRUE(satisfies(*status, {"Headphones", "alsa_output.usb", false}));
}

TEST(MonitorRouteState, TheAudioThreadSettlesWhatIsBegunAndWakesTheWaiter) {
  base::ManualClock clock;
  MonitorRouteState route(clock);
  AudioThreadStandIn audio(route, [](MonitorRouteState& r, const MonitorRouteTicket& ticket) {
    if (ticket.request.device == "Broken") {
      r.fail_transition(ticket.generation, "MONITOR_OPEN_FAILED");
    } else {
      r.commit_transition(ticket);
    }
  });
  const MonitorRouteTicket on = begin(route, kHeadphones);
  const auto outcome = route.wait_for_outcome(on.generation, 15s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(satisfies(*outcome, kHeadphones));
  EXPECT_EQ(outcome->active_device, "Headphones");

  const MonitorRouteTicket broken = begin(route, {"Broken", std::nullopt, true});
  const auto failed = route.wait_for_outcome(broken.generation, 15s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->phase, MonitorRoutePhase::kFailed);
  EXPECT_EQ(failed->failure_code, "MONITOR_OPEN_FAILED");
  EXPECT_EQ(failed->verified_device, "Headphones") << "a failure keeps the verified route";
  EXPECT_EQ(failed->active_device, "Headphones");
}

TEST(MonitorRouteState, StaleSettlementsChangeNothing) {
  base::ManualClock clock;
  MonitorRouteState route(clock);
  const MonitorRouteTicket old = begin(route, kHeadphones);
  // The second begin supersedes the first, which makes `old` a stale ticket although it was never
  // settled.
  const MonitorRouteTicket current = begin(route, {"Speakers", std::nullopt, true});
  const MonitorRouteStatus before = route.status();
  route.commit_transition(old);
  route.fail_transition(old.generation, "MONITOR_OPEN_FAILED");
  // The whole status is compared, so a stale settlement may not even move the revision.
  EXPECT_EQ(route.status(), before);
  route.commit_transition(current);
  // A waiter for the superseded generation is done once a later one settled.
  const auto outcome = route.wait_for_outcome(old.generation, 0s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->active_device, "Speakers");
}

TEST(MonitorRouteState, AWaitTimesOutOnTheClock) {
  base::ManualClock clock;
  MonitorRouteState route(clock);
  const MonitorRouteTicket ticket = begin(route, kHeadphones);
  // The outer optional tells whether the waiter has returned, the inner one what it got: empty
  // stands for a timeout.
  std::optional<std::optional<MonitorRouteStatus>> outcome;
  std::thread waiter([&] { outcome = route.wait_for_outcome(ticket.generation, 15s); });
  while (clock.waiter_count() == 0) std::this_thread::yield();
  // Moved after the waiter has registered with the clock. If the clock moved first, the waiter
  // would count its 15 s from the later time and join() would hang.
  clock.advance(15s);
  waiter.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());
}

TEST(MonitorRouteState, AStreamFailureReopensOnceThenRecordsTheFailure) {
  base::ManualClock clock;
  MonitorRouteState route(clock);
  route.commit_transition(begin(route, kHeadphones));
  EXPECT_TRUE(route.report_stream_failure("MONITOR_STREAM_FAILED"));
  EXPECT_EQ(route.status().phase, MonitorRoutePhase::kOpening);
  // The due time is a reading of the clock, not a delay. The clock still stands at its start, so
  // the 500 ms delay gives 500.
  EXPECT_EQ(route.reopen_due_ms.load(), 500u);
  EXPECT_FALSE(route.take_due_reopen().has_value()) << "not due yet";
  clock.advance(500ms);
  const auto reopen = route.take_due_reopen();
  ASSERT_TRUE(reopen.has_value());
  // Taking the reopen clears its due time; 0 means that none is scheduled.
  EXPECT_EQ(route.reopen_due_ms.load(), 0u);
  EXPECT_EQ(reopen->request, kHeadphones);

  // The reopen fails: the remembered stream code is recorded, not the one passed.
  route.fail_transition(reopen->generation, "MONITOR_REOPEN_FAILED");
  EXPECT_EQ(route.status().failure_code, "MONITOR_STREAM_FAILED");

  // A successful reopen, then a second failure within 30 s: no reopen, failed with the code.
  route.commit_transition(begin(route, kHeadphones));
  // The clock still reads 500 ms, the moment the first reopen was taken, yet another is granted:
  // after that reopen failed and a newly begun transition was committed, the earlier one no longer
  // counts.
  EXPECT_TRUE(route.report_stream_failure("MONITOR_STREAM_STALLED"));
  clock.advance(500ms);
  const auto again = route.take_due_reopen();
  ASSERT_TRUE(again.has_value());
  route.commit_transition(*again);
  clock.advance(10s);
  // The reopen was taken at 1000 ms and this failure comes at 11000 ms, 10 s later and so inside
  // the 30 s.
  EXPECT_FALSE(route.report_stream_failure("MONITOR_STREAM_STALLED"));
  const MonitorRouteStatus status = route.status();
  EXPECT_EQ(status.phase, MonitorRoutePhase::kFailed);
  EXPECT_EQ(status.failure_code, "MONITOR_STREAM_STALLED");
  EXPECT_FALSE(status.active_enabled);
}

TEST(MonitorRouteState, ABegunTransitionDropsAScheduledReopen) {
  base::ManualClock clock;
  MonitorRouteState route(clock);
  route.commit_transition(begin(route, kHeadphones));
  ASSERT_TRUE(route.report_stream_failure("MONITOR_STREAM_FAILED"));
  begin(route, {"Speakers", std::nullopt, false});
  // Well past the 500 ms at which the reopen was due, so the empty result below means it was
  // dropped and not that it is still waiting.
  clock.advance(1s);
  EXPECT_FALSE(route.take_due_reopen().has_value());
  EXPECT_EQ(route.reopen_due_ms.load(), 0u);
}

TEST(MonitorRouteStatus, WritesItsTwelveKeys) {
  base::ManualClock clock;
  MonitorRouteState route(clock);
  // Failed without an earlier commit, so the verified and active fields have nothing to show and
  // are written as null or false; none of the keys is left out.
  route.fail_transition(begin(route, kHeadphones).generation, "MONITOR_DEVICE_NOT_FOUND");
  base::json::TextWriter out(base::json::Layout::kCompact);
  route.status().serialize(out);
  EXPECT_EQ(out.take(),
            R"({"revision":2,"generation":1,"configuredDevice":"Headphones","configuredDeviceId":"alsa_output.usb",)"
            R"("requestedEnabled":true,"verifiedDevice":null,"verifiedDeviceId":null,"verifiedEnabled":false,)"
            R"("activeDevice":null,"activeEnabled":false,"phase":"failed","failureCode":"MONITOR_DEVICE_NOT_FOUND"})");
}

TEST(PersistMonitorDevice, SavesAndClearsTheDeviceAndRefusesARevokedClient) {
  // The process id keeps test processes running at the same time out of each other's folders.
  const fs::path root = fs::temp_directory_path() / ("kivo-monitor-route-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path config = root / "config.json";
  ASSERT_TRUE(persist_monitor_device(nullptr, config, kHeadphones).has_value());
  EXPECT_EQ(AppConfig::load_from(config).audio.monitor_device, "Headphones");
  EXPECT_EQ(AppConfig::load_from(config).audio.monitor_device_id, "alsa_output.usb");
  // A request without a device clears the saved one. The null pointer means there is no client
  // whose access could have been revoked.
  ASSERT_TRUE(persist_monitor_device(nullptr, config, {}).has_value());
  EXPECT_EQ(AppConfig::load_from(config).audio.monitor_device, std::nullopt);
  std::atomic<bool> revoked{true};
  EXPECT_EQ(persist_monitor_device(&revoked, config, kHeadphones).error(),
            "[CONTROL_REVOKED] This connection was removed.");
  // The device was cleared above and is still absent, so the refusal came before anything was
  // written.
  EXPECT_EQ(AppConfig::load_from(config).audio.monitor_device, std::nullopt);
  fs::remove_all(root);
}

}  // namespace kivo::app::monitor_route_test
