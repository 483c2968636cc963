// Conversion error events, worker faults and recoveries on the backend activation record, and the
// queue that carries both off the audio thread.

#include "app/live/voice_session/worker_faults.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo-base/clock.h"

namespace kivo::app::worker_faults_test {
namespace {

using json = base::json::Value;

// Collects what a publish call emits, in order, so a test can compare names and payloads
// afterwards. The sink captures `this`: a Recorded must outlive its sink and stay where it is
// while the sink is in use.
struct Recorded {
  std::vector<std::pair<std::string, json>> events;
  EventSink sink() {
    return [this](std::string name, json payload) { events.emplace_back(std::move(name), std::move(payload)); };
  }
  // Gives the event names in the order they arrived. Comparing this list checks count and order at
  // once, before a test indexes into events.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) out.push_back(name);
    return out;
  }
};

// An empty state with a revision of 0. The revision is an atomic of its own beside the locked
// state, so a test has to check it apart from snapshot().
BackendActivationStore make_store() {
  return {std::make_shared<base::PoisonMutex<BackendActivationState>>(),
          std::make_shared<std::atomic<std::uint64_t>>(0)};
}

// A committed GPU backend of generation `generation`.
BackendActivationStore store_with_active(std::uint64_t generation) {
  BackendActivationStore store = make_store();
  // The fields are written straight through the lock, which leaves the revision at 0. Whatever
  // revision a test reads later was caused by the publish calls it made. The guard is held until
  // the function returns.
  auto state = store.lock();
  state->active_backend = ActiveBackend{.requested_backend = "cuda",
                                        .active_backend = "CUDA",
                                        .adapter_id = 0,
                                        .generation = generation,
                                        .mode = BackendActivationMode::kFullGpu};
  // Kept equal to the active generation, as after a real commit, so the next generation handed out
  // is `generation` + 1.
  state->last_generation = generation;
  // The next attempt gets id 4; the accepted fault below is checked against that number.
  state->last_attempt_id = 3;
  return store;
}

// A failure report for the CUDA worker of one generation. The generation decides whether the store
// accepts it: it has to match the active backend's.
WorkerFaultReport fault(std::uint64_t generation) {
  return WorkerFaultReport(WorkerFaultReport::Failed{"WORKER_EXITED", ExecutionBackend::Cuda, generation});
}

// The backends run from CUDA to CPU whatever the mode, so a difference between two of these
// reports comes from the mode or the generation.
WorkerFaultReport recovery(WorkerFaultReport::Mode mode, std::uint64_t generation) {
  return WorkerFaultReport(WorkerFaultReport::Recovered{"WORKER_EXITED", ExecutionBackend::Cuda,
                                                        ExecutionBackend::Cpu, generation, mode});
}

// A code is taken from a failure text when the text starts with "[", has a closing "]" and holds a
// known code between them. A leading space, a missing bracket or one extra letter gives
// kUnknownWorkerFailure, and so does a well-formed code that is not on the list, such as
// WORKER_PIPELINE_FAILED.
TEST(ConversionErrorTest, FailureTextsGiveTheirCodes) {
  struct Case {
    const char* text;
    std::string_view code;
  };
  const Case cases[] = {
      {"[WORKER_TIMEOUT] no answer in 5 s", "WORKER_TIMEOUT"},
      {"[WORKER_RECOVERY_START_FAILED] x", "WORKER_RECOVERY_START_FAILED"},
      {"[WORKER_PIPELINE_FAILED] onnx", kUnknownWorkerFailure},
      {" [WORKER_TIMEOUT] late", kUnknownWorkerFailure},
      {"WORKER_TIMEOUT", kUnknownWorkerFailure},
      {"[WORKER_TIMEOUT no close", kUnknownWorkerFailure},
      {"[WORKER_TIMEOUTS] one letter more", kUnknownWorkerFailure},
      {"", kUnknownWorkerFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(conversion_failure_code(c.text), c.code);
  }
}

// The caller passes the length of the failure run, and the function reports at 1 and 5. Seven
// calls therefore give two events, and a count of 100 stays silent. The CPU suggestion comes with
// the fifth failure, not the first.
TEST(ConversionErrorTest, OnlyTheFirstAndFifthFailureOfARunAreReported) {
  Recorded recorded;
  for (const std::uint32_t count : {1u, 2u, 3u, 4u, 5u, 6u, 100u}) {
    publish_rvc_conversion_error(recorded.sink(), "[WORKER_TIMEOUT] no answer", count);
  }
  ASSERT_EQ(recorded.events.size(), 2u);
  EXPECT_EQ(recorded.events[0].second,
            json::parse(R"({"failureCode":"WORKER_TIMEOUT","consecutiveErrors":1,"suggestCpuMode":false})"));
  EXPECT_EQ(recorded.events[1].second,
            json::parse(R"({"failureCode":"WORKER_TIMEOUT","consecutiveErrors":5,"suggestCpuMode":true})"));
}

// The same rule through the queue. The counts passed are 1 to 7, then 1 and 2 after the good
// block, so the events carry 1, 5 and 1.
TEST(ConversionErrorTest, SevenFailuresAGoodBlockAndTwoFailuresGiveThreeEventsThroughTheQueue) {
  SessionReports reports = make_session_reports(make_store());
  std::uint32_t consecutive = 0;
  const bool failed[] = {true, true, true, true, true, true, true, false, true, true};
  for (const bool fails : failed) {
    // A good block sets the run back to 0. Without that the eighth failure would count as 8 and
    // the third event would be missing.
    consecutive = fails ? consecutive + 1 : 0;
    if (fails) reports.producer.publish_rvc_conversion_error("[WORKER_EXITED] gone", consecutive);
  }
  Recorded recorded;
  // The drain calls the sink before it returns, so the recorded events can be read at once with no
  // waiting. Its result is the number of events handed over.
  EXPECT_EQ(reports.consumer.drain(recorded.sink()), 3u);
  ASSERT_EQ(recorded.names(), std::vector<std::string>(3, "rvc-conversion-error"));
  EXPECT_EQ(recorded.events[1].second["consecutiveErrors"], 5);
  EXPECT_EQ(recorded.events[2].second["consecutiveErrors"], 1);
  // Nothing was dropped, so the six failures without an event were held back by the 1-and-5 rule
  // and not by lack of room.
  EXPECT_EQ(reports.dropped->load(), 0u);
}

// Generation 7 reports after generation 8 has been committed. The fault of a replaced worker must
// not take down its successor, so the state stays equal and no event goes out.
TEST(WorkerFaultTest, AStaleFaultOnlyRaisesTheRevision) {
  BackendActivationStore store = store_with_active(8);
  const BackendActivationSnapshot before = store.snapshot();
  Recorded recorded;
  publish_inference_worker_fault(recorded.sink(), store, nullptr, fault(7));
  EXPECT_EQ(store.snapshot(), before);
  // The revision goes from 0 to 1 although the fault was refused, so a raised revision does not
  // prove that the state changed.
  EXPECT_EQ(store.revision->load(), 1u);
  EXPECT_TRUE(recorded.events.empty());
}

TEST(WorkerFaultTest, AFaultWithoutAnActiveBackendIsRefused) {
  BackendActivationStore store = make_store();
  Recorded recorded;
  publish_inference_worker_fault(recorded.sink(), store, nullptr, fault(1));
  // Equal to a default state, so the refused fault used up no attempt id and left no failure
  // behind.
  EXPECT_EQ(store.snapshot(), BackendActivationState{});
  EXPECT_EQ(store.revision->load(), 1u);
  EXPECT_TRUE(recorded.events.empty());
}

// The fault becomes a failed attempt with the next id, 3 + 1 = 4, at stage runtime_execution. The
// same failure object appears both in the attempt and as lastFailure, and active becomes null.
TEST(WorkerFaultTest, AnAcceptedFaultLeavesNoActiveBackendAndAFailedAttempt) {
  BackendActivationStore store = store_with_active(8);
  Recorded recorded;
  publish_inference_worker_fault(recorded.sink(), store, nullptr, fault(8));
  ASSERT_EQ(recorded.names(), std::vector<std::string>{"backend-activation-changed"});
  const json failure = json::parse(R"({"attemptId":4,"requestedBackend":"cuda","stage":"runtime_execution",
                                        "component":"pipeline","code":"WORKER_EXITED"})");
  EXPECT_EQ(recorded.events[0].second,
            json({{"active", nullptr}, {"attempt", {{"status", "failed"}, {"failure", failure}}}, {"lastFailure", failure}}));
  // A second fault for the same generation finds nothing to fault.
  publish_inference_worker_fault(recorded.sink(), store, nullptr, fault(8));
  EXPECT_EQ(recorded.events.size(), 1u);
}

// A CPU recovery replaces the active backend, so it takes a new generation, and three places have
// to agree on it: the store, the worker's shared generation and the parked fault report.
TEST(WorkerFaultTest, ACpuRecoveryCommitsTheCpuAndDropsTheOldGenerationsReport) {
  BackendActivationStore store = store_with_active(8);
  base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1)));
  InferenceWorkerClient client(nullptr, WorkerLaunch{}, WorkerLauncher{}, clock);
  // The worker and the store start on the same generation, 8, and a fault for that generation is
  // parked. Once the recovery has moved on to 9 that report is out of date.
  client.shares().worker_generation->store(8);
  *lock_taking_back(*client.shares().pending_fault) = std::make_unique<WorkerFaultReport>(fault(8));

  Recorded recorded;
  publish_inference_worker_fault(recorded.sink(), store, &client.shares(),
                                 recovery(WorkerFaultReport::Mode::kCpuRecovery, 8));
  ASSERT_EQ(recorded.names(), (std::vector<std::string>{"backend-activation-changed", "gpu-recovery-applied"}));
  const json& active = recorded.events[0].second["active"];
  EXPECT_EQ(active["activeBackend"], "CPU");
  EXPECT_EQ(active["mode"], "cpu");
  EXPECT_EQ(active["adapterId"], nullptr);
  // One above last_generation: 8 + 1 = 9.
  EXPECT_EQ(active["generation"], 9);
  EXPECT_EQ(active["recovery"]["code"], "WORKER_EXITED");
  // The recovery is not recorded as an attempt. The failure code that caused it is kept inside the
  // active backend, under recovery.
  EXPECT_EQ(recorded.events[0].second["attempt"], json::parse(R"({"status":"idle"})"));
  EXPECT_EQ(recorded.events[1].second, json::parse(R"({"mode":"worker_cpu_recovery","failureCode":"WORKER_EXITED",
                                                       "failureStage":"runtime_execution","activeBackend":"CPU"})"));
  EXPECT_EQ(client.shares().worker_generation->load(), 9u);
  // The parked report for generation 8 is gone. Left in place, it would be picked up later as a
  // fault of a worker that has already been replaced.
  EXPECT_EQ(client.take_pending_fault(), nullptr);
  EXPECT_EQ(store.revision->load(), 1u);
}

// After a restart the same backend goes on under the same generation, so there is nothing to
// commit. Both events are still sent, in the same order as for a CPU recovery.
TEST(WorkerFaultTest, ARestartOnTheSameBackendChangesNothingButIsAnnounced) {
  for (const auto mode : {WorkerFaultReport::Mode::kBackendRestart, WorkerFaultReport::Mode::kCpuRestart}) {
    SCOPED_TRACE(std::string(worker_recovery_kind_word(mode)));
    BackendActivationStore store = store_with_active(8);
    const BackendActivationSnapshot before = store.snapshot();
    Recorded recorded;
    publish_inference_worker_fault(recorded.sink(), store, nullptr, recovery(mode, 8));
    EXPECT_EQ(store.snapshot(), before);
    // The revision stays at 0 here, whereas a refused fault raises it to 1.
    EXPECT_EQ(store.revision->load(), 0u);
    ASSERT_EQ(recorded.names(), (std::vector<std::string>{"backend-activation-changed", "gpu-recovery-applied"}));
    EXPECT_EQ(recorded.events[1].second["mode"], std::string(worker_recovery_kind_word(mode)));
    // A stale one is refused without events.
    publish_inference_worker_fault(recorded.sink(), store, nullptr, recovery(mode, 7));
    EXPECT_EQ(recorded.events.size(), 2u);
  }
}

// At the top of the range the next id and the next generation stay at the maximum. Wrapping to 0
// would make new work look older than what came before it.
TEST(WorkerFaultTest, AttemptIdsAndGenerationsSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  BackendActivationStore store = store_with_active(kMax);
  // The temporary guard is released at the end of this statement, so the publish call below can
  // take the lock.
  store.lock()->last_attempt_id = kMax;
  publish_inference_worker_fault({}, store, nullptr, recovery(WorkerFaultReport::Mode::kCpuRecovery, kMax));
  const BackendActivationSnapshot snapshot = store.snapshot();
  ASSERT_TRUE(snapshot.active_backend);
  EXPECT_EQ(snapshot.active_backend->generation, kMax);
  EXPECT_EQ(snapshot.active_backend->recovery->attempt_id, kMax);
}

// Covers the way off the audio thread: the producer takes over the report, and the event reaches a
// sink when the consumer drains. The store is shared with the reports, so the test sees the
// changed state through its own copy.
TEST(WorkerFaultTest, AFaultQueuedOnTheAudioThreadIsPublishedByTheDrain) {
  BackendActivationStore store = store_with_active(8);
  SessionReports reports = make_session_reports(store);
  base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1)));
  auto client = std::make_shared<InferenceWorkerClient>(nullptr, WorkerLaunch{}, WorkerLauncher{}, clock);
  // The worker is attached before the fault is published, and the same client is then passed to
  // the publish call.
  reports.producer.set_worker(client);
  reports.producer.publish_inference_worker_fault({}, *client, std::make_unique<WorkerFaultReport>(fault(8)));
  Recorded recorded;
  EXPECT_EQ(reports.consumer.drain(recorded.sink()), 1u);
  EXPECT_EQ(recorded.names(), std::vector<std::string>{"backend-activation-changed"});
  EXPECT_FALSE(store.snapshot().active_backend);
}

// An attempt in progress adds its id, backend, adapter and phase word to the status, where an idle
// one has the status alone. A missing active backend or last failure is written as null, not left
// out.
TEST(BackendActivationJsonTest, AnAttemptInProgressNamesItsPhase) {
  BackendActivationState state;
  state.attempt.value = ActivationAttemptState::InProgress{"directml", 1, 5, BackendActivationPhase::kSessionsReady};
  EXPECT_EQ(backend_activation_json(state), json::parse(R"({"active":null,"attempt":{"status":"in_progress",
      "attemptId":5,"requestedBackend":"directml","adapterId":1,"phase":"sessions_ready"},"lastFailure":null})"));
}

}  // namespace
}  // namespace kivo::app::worker_faults_test
