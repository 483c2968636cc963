// The bridge threads with a worker client that answers at once and a fake 24 kHz fast voice.
#include "app/inference/rvc_bridge/rvc_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"

namespace kivo::app::rvc_bridge_test {

using namespace std::chrono_literals;

// Tries up to 5000 times with a sleep of at least 1 ms between tries, so it gives up after five
// seconds or a little more. It stops at the first true, which matters for callers whose condition
// has a side effect, such as taking a result from a queue.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Whether the system still lists a thread of this process under `os_name` (the first 15 bytes of
// its name): the clock a bridge thread waits on must outlive it.
bool thread_listed(const std::string& os_name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread can end between being listed and being opened. The read then fails and the entry is
    // passed over.
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == os_name) return true;
  }
  return false;
}

class Fault final : public audio::WorkerFault {};

// Answers every block with its own samples at a 40000 Hz model rate; leaves one fault when told.
class EchoClient final : public audio::InferenceWorkerClient {
 public:
  audio::ConvertedAudio convert_block_via_worker(const audio::WorkerConvertRequest& request) override {
    ++converts;
    if (throw_next) {
      // Cleared before the throw, so exactly one block fails and the next one converts normally.
      throw_next = false;
      throw std::runtime_error("client fault");
    }
    return {audio::ConvertedAudio::Float{std::vector<float>(request.samples.begin(), request.samples.end())}};
  }
  // Moving the pointer out leaves it null, so a fault is handed over once and later calls return
  // nothing.
  std::unique_ptr<audio::WorkerFault> take_pending_fault() override { return std::move(fault); }
  std::uint32_t reported_model_rate() const override { return 40000; }
  audio::WorkerResetOutcome reset(bool defer) override {
    last_defer = defer;
    return {audio::WorkerResetOutcome::Kind::kDeferred, {}};
  }

  // Counted on the bridge thread, hence atomic. The plain fields beside it are touched by a test
  // only while no job is in flight; keep to that when adding tests.
  std::atomic<int> converts{0};
  bool throw_next = false;
  std::optional<bool> last_defer;
  std::unique_ptr<audio::WorkerFault> fault;
};

// Owns one running bridge together with the audio side's state. A job record travels in a circle:
// taken from state_.spare, pushed, received back, then returned with replace_bridge_state.
class RvcBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bridge = RvcBridgeHandle::start(
        [this](audio::InferenceWorkerClient&, std::unique_ptr<audio::WorkerFault> fault) {
          // The callback may be called with no fault, so only a real one is counted. It runs off
          // the test thread and uses this fixture, so the bridge has to be gone before published_
          // is.
          if (fault) published_.fetch_add(1);
        },
        audio_wake_);
    ASSERT_TRUE(bridge.has_value());
    bridge_ = *bridge;
    prepare_bridge_state(state_, bridge_);
  }
  void TearDown() override {
    // SetUp gave the bridge to the state as well, so the state's endpoint is released before the
    // fixture's own handle.
    state_.endpoint.reset();
    bridge_.reset();
  }

  // Takes the state's spare record, which leaves none behind. A test must hand the returned record
  // to replace_bridge_state before it calls this again, or build its own job.
  BridgeJobPtr job(std::uint8_t kind, std::shared_ptr<audio::InferenceWorkerClient> client) {
    auto j = std::move(state_.spare);
    j->job_kind = kind;
    j->worker = std::move(client);
    j->samples.assign(320, 0.25f);
    j->float_output = true;
    j->tag = 9;
    return j;
  }

  // push_bridge_job returns the job when it refuses it and null when it accepts it, so
  // EXPECT_FALSE means accepted. The deadline keeps a stuck bridge from hanging the test for
  // longer than five seconds.
  BridgeJobPtr round_trip(BridgeJobPtr j) {
    EXPECT_FALSE(bridge_->push_bridge_job(std::move(j)));
    return bridge_->recv_bridge_result(base::real_clock().now_monotonic() + 5s);
  }

  std::shared_ptr<WakeToken> audio_wake_ = std::make_shared<WakeToken>(base::real_clock());
  std::shared_ptr<RvcBridgeHandle> bridge_;
  audio::BridgeState state_;
  std::atomic<int> published_{0};
};

TEST_F(RvcBridgeTest, ConvertAndResetJobsComeBackCompleted) {
  auto client = std::make_shared<EchoClient>();
  auto converted = round_trip(job(audio::kBridgeConvertJob, client));
  ASSERT_TRUE(converted);
  ASSERT_TRUE(converted->audio);
  EXPECT_EQ(std::get<audio::ConvertedAudio::Float>(converted->audio->value).samples, std::vector<float>(320, 0.25f));
  EXPECT_EQ(converted->model_sample_rate, 40000u);
  EXPECT_FALSE(converted->worker) << "the record comes back without its client";
  EXPECT_FALSE(converted->reset_outcome);
  audio::replace_bridge_state(state_, std::move(converted));

  // Kinds 0 and 1 are both resets and differ only in the defer argument that reaches the client:
  // false for 0, true for 1. The outcome arrives in the state through replace_bridge_state, still
  // carrying the tag 9 set by job().
  for (const std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(int(kind));
    auto reset = round_trip(job(kind, client));
    ASSERT_TRUE(reset);
    EXPECT_FALSE(reset->audio);
    EXPECT_EQ(client->last_defer, kind == 1);
    audio::replace_bridge_state(state_, std::move(reset));
    ASSERT_TRUE(state_.reset_outcome);
    EXPECT_EQ(state_.reset_outcome->tag, 9u);
    EXPECT_EQ(state_.reset_outcome->outcome.kind, audio::WorkerResetOutcome::Kind::kDeferred);
  }
  // One conversion and two resets make 3; resets count as finished jobs too.
  EXPECT_EQ(bridge_->shared().finished.load(), 3u);
  EXPECT_EQ(bridge_->in_flight(), 0u);
}

// With no client there is nobody to ask for a model rate, so it stays 0, yet the record still
// comes back and counts as finished. Otherwise the audio side would lose its spare.
TEST_F(RvcBridgeTest, JobWithoutClientComesBackUnchangedAndCounts) {
  auto back = round_trip(job(audio::kBridgeConvertJob, nullptr));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->audio);
  EXPECT_EQ(back->model_sample_rate, 0u);
  EXPECT_EQ(bridge_->shared().finished.load(), 1u);
}

TEST_F(RvcBridgeTest, SecondJobInFlightIsHandedBackAndNothingInFlightReturnsAtOnce) {
  EXPECT_FALSE(bridge_->recv_bridge_result(base::real_clock().now_monotonic() + 1h)) << "nothing in flight: no wait";
  auto client = std::make_shared<EchoClient>();
  auto first = job(audio::kBridgeConvertJob, client);
  ASSERT_FALSE(bridge_->push_bridge_job(std::move(first)));
  auto second = std::make_unique<audio::BridgeJob>();
  // The address is kept before the move to show that the refused record itself is returned, not a
  // copy or a new one. The job is made directly because the state's spare is already in flight.
  audio::BridgeJob* address = second.get();
  auto handed = bridge_->push_bridge_job(std::move(second));
  EXPECT_EQ(handed.get(), address);
  // The refused second push must not disturb the first job, whose result still arrives.
  EXPECT_TRUE(bridge_->recv_bridge_result(base::real_clock().now_monotonic() + 5s));
}

TEST_F(RvcBridgeTest, FaultIsPublishedOnceAndAPanicNeverEndsTheThread) {
  auto client = std::make_shared<EchoClient>();
  client->fault = std::make_unique<Fault>();
  auto first = round_trip(job(audio::kBridgeConvertJob, client));
  audio::replace_bridge_state(state_, std::move(first));
  auto second = round_trip(job(audio::kBridgeConvertJob, client));
  audio::replace_bridge_state(state_, std::move(second));
  // Two conversions ran but the client had one fault, so the second found nothing to publish.
  EXPECT_EQ(published_.load(), 1);

  client->throw_next = true;
  auto panicked = round_trip(job(audio::kBridgeConvertJob, client));
  ASSERT_TRUE(panicked);
  EXPECT_FALSE(panicked->audio) << "no conversion for that block";
  audio::replace_bridge_state(state_, std::move(panicked));
  EXPECT_EQ(bridge_->shared().panicked.load(), 1u);
  auto next = round_trip(job(audio::kBridgeConvertJob, client));
  ASSERT_TRUE(next && next->audio);
  // The block that threw counts as finished as well: two conversions, the failed one and this last
  // one make 4.
  EXPECT_EQ(bridge_->shared().finished.load(), 4u);
}

TEST(RvcBridgeIdleTest, IdleThreadSleepsUntilWokenAndEndsOnStop) {
  // Time on this clock moves only through advance, and waiter_count tells whether the bridge
  // thread is parked on it, so the test needs no guessed sleeps.
  base::ManualClock clock;
  auto audio_wake = std::make_shared<WakeToken>(clock);
  auto bridge = RvcBridgeHandle::start({}, audio_wake);
  ASSERT_TRUE(bridge.has_value());
  ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; }));
  clock.advance(1h);  // no deadline ends an idle park: the thread sleeps on
  ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 1; }));
  EXPECT_TRUE(thread_listed("rvc-bridge"));
  bridge->reset();  // stop and wake: the thread ends without the clock moving
  ASSERT_TRUE(eventually([&] { return clock.waiter_count() == 0; }));
  // Leaving the clock's wait is not yet the end of the thread. The test waits for the thread to
  // disappear, because the clock is a local variable about to be destroyed.
  ASSERT_TRUE(eventually([] { return !thread_listed("rvc-bridge"); }));
}

// A fast voice at 24 kHz whose processing takes a set time on the manual clock, or fails, or throws.
class TimedVoice final : public audio::FastVoice {
 public:
  explicit TimedVoice(base::ManualClock& clock) : clock_(clock) {}
  void set_pitch_shift(float semitones) override { pitch = semitones; }
  void set_formant_shift(float shift) override { formant = shift; }
  // Advances the manual clock from inside the call, so the bridge measures exactly `take`,
  // whatever the machine's speed. The time passes even when the call then throws. Output has three
  // samples for every two of input, so 160 become 240.
  std::expected<void, std::string> process(std::span<const float> samples, std::vector<float>& out) override {
    clock_.advance(take);
    if (throw_text) throw std::runtime_error(*throw_text);
    // Throws something that is not a std::exception, so the bridge has no message to read from it.
    if (throw_other) throw 7;
    out.assign(samples.size() * 3 / 2, 0.5f);
    return {};
  }
  float pitch = 0.0f;
  float formant = 0.0f;
  std::chrono::microseconds take{0};
  std::optional<std::string> throw_text;
  bool throw_other = false;

 private:
  base::ManualClock& clock_;
};

class HyperliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto voice = std::make_unique<TimedVoice>(clock_);
    // The slot owns the voice; this raw pointer is only for setting and reading the voice from the
    // test, and is valid until the slot is emptied.
    voice_ = voice.get();
    slot_ = std::make_shared<audio::FastVoiceSlot>(std::move(voice));
    auto bridge = HyperliteBridgeHandle::start(slot_, audio_wake_);
    ASSERT_TRUE(bridge.has_value());
    bridge_ = std::move(*bridge);
  }
  void TearDown() override {
    bridge_.reset();
    // The thread waits on clock_, a member of this fixture, so it must have left the clock and
    // ended before the fixture is destroyed. The name below is exactly 15 bytes and so appears
    // uncut in the system's list.
    EXPECT_TRUE(eventually([&] { return clock_.waiter_count() == 0; }));
    EXPECT_TRUE(eventually([] { return !thread_listed("hyperlite-infer"); }));
  }

  // Sends one block through and waits for it. The default argument is evaluated on every call, so
  // each run gets its own block from make_pooled.
  HyperliteBlockPtr run(float pitch, float formant, HyperliteBlockPtr block = HyperliteBlock::make_pooled()) {
    block->input.assign(160, 0.1f);
    block->pitch_semitones = pitch;
    block->formant_shift = formant;
    EXPECT_FALSE(bridge_->push(std::move(block)));
    HyperliteBlockPtr back;
    // pop_result does not wait, so it is polled. The condition stores the block as it tests it,
    // and polling ends at the first one, so no result is taken and dropped.
    EXPECT_TRUE(eventually([&] { return (back = bridge_->pop_result()) != nullptr; }));
    return back;
  }

  base::ManualClock clock_;
  std::shared_ptr<WakeToken> audio_wake_ = std::make_shared<WakeToken>(clock_);
  TimedVoice* voice_ = nullptr;
  std::shared_ptr<audio::FastVoiceSlot> slot_;
  std::unique_ptr<HyperliteBridgeHandle> bridge_;
};

TEST_F(HyperliteTest, ShiftsAreCheckedInOrder) {
  using R = HyperliteBlock::Result;
  struct Case {
    const char* name;
    float pitch;
    float formant;
    R result;
    std::string text;
    float pitch_after;
    float formant_after;
    std::size_t output;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows share one voice and must stay in this order, since the expected values carry over.
  // Pitch is checked and set before formant: the 2.0001 row sets pitch 3.0, then fails and leaves
  // formant at the -2.0 of the row before. The infinite pitch fails first, so pitch keeps 5.0 and
  // formant is not touched. Both limits, -2 and 2, are themselves allowed.
  const Case cases[] = {
      {"formant 2.0", 1.0f, 2.0f, R::kNone, "", 1.0f, 2.0f, 240},
      {"formant -2.0", 2.0f, -2.0f, R::kNone, "", 2.0f, -2.0f, 240},
      {"formant 2.0001", 3.0f, 2.0001f, R::kFailed, "[HYPERLITE_FORMANT_INVALID] formant shift must be in [-2, 2]", 3.0f, -2.0f, 0},
      {"formant -2.5", 4.0f, -2.5f, R::kFailed, "[HYPERLITE_FORMANT_INVALID] formant shift must be in [-2, 2]", 4.0f, -2.0f, 0},
      {"formant NaN", 5.0f, nan, R::kFailed, "[HYPERLITE_FORMANT_INVALID] formant shift must be in [-2, 2]", 5.0f, -2.0f, 0},
      {"pitch infinite", inf, 1.0f, R::kFailed, "[HYPERLITE_PITCH_INVALID] pitch shift must be finite", 5.0f, -2.0f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = run(c.pitch, c.formant);
    EXPECT_EQ(back->result, c.result);
    EXPECT_EQ(back->result_text, c.text);
    EXPECT_EQ(voice_->pitch, c.pitch_after);
    EXPECT_EQ(voice_->formant, c.formant_after);
    EXPECT_EQ(back->output.size(), c.output);
  }
}

TEST_F(HyperliteTest, EmptySlotAndPanicsComeBackAsResults) {
  voice_->throw_text = "voice fault";
  auto panicked = run(0.0f, 0.0f);
  EXPECT_EQ(panicked->result, HyperliteBlock::Result::kPanicked);
  EXPECT_EQ(panicked->result_text, "voice fault");
  // The text has to be cleared first, because the voice checks throw_text before throw_other and
  // would throw the old message again.
  voice_->throw_text.reset();
  voice_->throw_other = true;
  EXPECT_EQ(run(0.0f, 0.0f)->result_text, "unknown panic payload");
  voice_->throw_other = false;
  auto next = run(0.0f, 0.0f);
  EXPECT_EQ(next->result, HyperliteBlock::Result::kNone) << "the next job processes normally";
  EXPECT_EQ(next->output.size(), 240u);

  { slot_->lock()->reset(); }
  // Emptying the slot destroyed the voice this pointed to.
  voice_ = nullptr;
  // A block sent with no voice in the slot still comes back, with the reason as text and no
  // output.
  auto empty = run(0.0f, 0.0f);
  EXPECT_EQ(empty->result_text, audio::kFastVoiceNotActive);
  EXPECT_TRUE(empty->output.empty());
}

TEST_F(HyperliteTest, BlockTimesLandInTheirMillisecondBuckets) {
  struct Case {
    std::chrono::microseconds take;
    std::size_t bucket;
  };
  // Times are rounded up to whole milliseconds: 400 and 1000 microseconds land in bucket 1 and
  // 1001 in bucket 2. The 250 ms block lands in bucket 100, where long times are gathered.
  const Case cases[] = {{400us, 1}, {1000us, 1}, {1001us, 2}, {250000us, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.take.count());
    auto& counter = audio::fast_voice_speed_histogram()[c.bucket];
    // The histogram is shared beyond this fixture, so the test compares with the count before the
    // block and not with a fixed number.
    const auto before = counter.load();
    voice_->take = c.take;
    (void)run(0.0f, 0.0f);
    // Read as soon as the result arrives, so the bridge has to count the block before it hands it
    // back.
    EXPECT_EQ(counter.load(), before + 1);
  }
}

TEST_F(HyperliteTest, StopFinishesTheBlockInProgressAndLeavesTheQueued) {
  // The voice takes the slot's lock in process; holding it keeps the first job in progress.
  auto held = std::make_unique<audio::FastVoiceSlot::Guard>(slot_->lock());
  for (int i = 0; i < 4; ++i) {
    auto block = HyperliteBlock::make_pooled();
    block->input.assign(160, 0.1f);
    block->sequence = static_cast<std::uint64_t>(i);
    EXPECT_FALSE(bridge_->push(std::move(block)));
  }
  // Without this wait, stop could be set before the thread had taken the first block, and then
  // there would be none in progress to finish.
  ASSERT_TRUE(eventually([&] { return bridge_->shared().busy.load(); }));
  auto results_before = bridge_->shared().finished.load();
  EXPECT_EQ(results_before, 0u);
  // Stop while the first job waits for the slot, then let it go.
  bridge_->shared().stop.store(true);
  held.reset();
  ASSERT_TRUE(eventually([&] { return bridge_->shared().ended.load(); }));
  EXPECT_EQ(bridge_->shared().finished.load(), 1u);
  auto back = bridge_->pop_result();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sequence, 0u);
  // Four blocks were accepted and only sequence 0 comes back: the other three stay queued after
  // the stop and are not processed.
  EXPECT_FALSE(bridge_->pop_result());
}

}  // namespace kivo::app::rvc_bridge_test
