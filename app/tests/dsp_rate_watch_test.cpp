// The rate watch on a manual clock: the live DSP rate follows the rate the live chain runs at,
// graph voices are rebuilt for it (the live one and A/B slot B), other chains are left alone; and
// no chain that a swap replaces is ever dropped on the audio thread.

#include "app/live/voice_session/dsp_rate_watch.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/live_chains.h"
#include "app/live/voice_session/realtime_counters.h"
#include "app/live/voice_session/runtime_switches.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "app/tests/command_test_support.h"
#include "kivo-base/log.h"
#include "kivo-base/named_thread.h"
#include "preset_test_support.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_compile.h"
#include "kivo-dsp/preset_parse.h"

namespace kivo::app::dsp_rate_watch_test {
namespace {

using namespace std::chrono_literals;

// A graph preset (schema version 3) whose reverb must be rebuilt for every new rate.
std::string reverb_graph_text(std::string_view id) {
  return fmt::format(
      R"({{"schema":"kivo-live:dsp-preset","schema_version":3,"document_id":"{}","revision":1,)"
      R"("metadata":{{"name":"Room {}"}},"compatibility":{{"minimum_app_version":"1.0.0","required_effects":["reverb_ir_v2"]}},)"
      R"("graph":{{"root":"root","nodes":[{{"kind":"serial","id":"root","children":["space"]}},)"
      R"({{"kind":"effect","id":"space","type":"reverb_ir_v2","params":{{"ir_preset":"room","mix":0.3}}}}]}}}})",
      id, id);
}

// Records the thread on which the effect it wraps is dropped.
struct DropRecord {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
};

class DropTracking final : public dsp::Effect {
 public:
  DropTracking(std::unique_ptr<dsp::Effect> inner, std::shared_ptr<DropRecord> record)
      : inner_(std::move(inner)), record_(std::move(record)) {}
  ~DropTracking() override {
    std::lock_guard lock(record_->mutex);
    record_->threads.push_back(std::this_thread::get_id());
  }
  std::optional<std::string_view> instance_id() const noexcept override { return inner_->instance_id(); }
  void process(std::span<float> samples, std::uint32_t rate) noexcept override { inner_->process(samples, rate); }
  std::uint64_t latency_samples() const noexcept override { return inner_->latency_samples(); }
  std::optional<float> output_ceiling_db() const noexcept override { return inner_->output_ceiling_db(); }
  std::uint8_t chain_order() const noexcept override { return inner_->chain_order(); }
  std::string_view type_id() const noexcept override { return inner_->type_id(); }
  std::string_view display_name() const noexcept override { return inner_->display_name(); }
  bool is_enabled() const noexcept override { return inner_->is_enabled(); }
  void set_enabled(bool enabled) noexcept override { inner_->set_enabled(enabled); }
  base::json::Value params() const override { return inner_->params(); }
  base::Result<void> set_params(base::json::Value value) override { return inner_->set_params(std::move(value)); }
  void reset() noexcept override { inner_->reset(); }
  void set_sample_rate(std::uint32_t rate) override { inner_->set_sample_rate(rate); }
  bool needs_rate_rebuild(std::uint32_t rate) const noexcept override { return inner_->needs_rate_rebuild(rate); }
  void set_stereo(bool enabled) override { inner_->set_stereo(enabled); }
  dsp::StereoClass stereo_class() const noexcept override { return inner_->stereo_class(); }
  void process_stereo(std::span<const float> mid, std::span<float> side, bool side_present,
                      std::uint32_t rate) noexcept override {
    inner_->process_stereo(mid, side, side_present, rate);
  }

 private:
  std::unique_ptr<dsp::Effect> inner_;
  std::shared_ptr<DropRecord> record_;
};

// A compiled chain of `document` whose first effect reports where it is dropped; the plan keeps
// its order, so a graph preset stays a graph preset and a flat graph a flat graph.
dsp::EffectChain tracked_chain(const dsp::DspPresetDocumentV2& document, const std::shared_ptr<DropRecord>& record) {
  auto compiled = dsp::build_graph_plan(document);
  EXPECT_TRUE(compiled.has_value());
  compiled->effects[0] = std::make_unique<DropTracking>(std::move(compiled->effects[0]), record);
  return dsp::EffectChain(std::move(compiled->effects), std::move(compiled->plan));
}

class RateWatch : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    base::set_log_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)});
    dsp_graph_engine_switch().store(true);
    live_->state().live_parameters->set(&LiveParameters::stereo_output, false);
    daze_dsp_rate().store(48000);
    live_->state().audio_running->store(true);
    live_->state().dsp_effects_enabled->store(true);
    user("room.json", reverb_graph_text("room-graph"));
  }
  void TearDown() override {
    watch_.reset();
    live_->state().audio_running->store(false);
    *live_->state().live_effect_chain->lock() = dsp::EffectChain();
    *live_->state().alternate_effect_chain->lock() = dsp::EffectChain();
    daze_dsp_rate().store(48000);
    base::set_log_sinks({});
    CommandTest::TearDown();
  }

  void user(std::string_view name, std::string_view text) {
    testing::write_file(folder_ / "data" / "daze.marlquist.app" / "dsp-presets" / "v1" / name, text);
  }

  DspRateWatch& watch() {
    if (!watch_) {
      const EventSink sink = [this](std::string name, base::json::Value) {
        std::lock_guard lock(events_mutex_);
        events_.push_back(std::move(name));
      };
      watch_ = std::make_unique<DspRateWatch>(*live_, clock_, *paths_, sink);
    }
    return *watch_;
  }

  // The preset's chain as the library gives it, prepared for 48000 Hz and run once at `rate`.
  dsp::EffectChain running_chain(std::string_view id, std::uint32_t rate) {
    auto loaded = load_daze_dsp_preset(*paths_, id);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
    auto chain = prepare_daze_dsp_chain(*paths_, loaded->entry, loaded->preset);
    EXPECT_TRUE(chain.has_value());
    std::vector<float> block(480, 0.1f);
    if (rate != 0) chain->process_in_place(block, rate);
    return std::move(*chain);
  }

  void put(bool slot_b, dsp::EffectChain chain) {
    *(slot_b ? live_->state().alternate_effect_chain : live_->state().live_effect_chain)->lock() = std::move(chain);
  }
  std::uint64_t slot_id(bool slot_b) {
    return (slot_b ? live_->state().alternate_effect_chain : live_->state().live_effect_chain)->lock()->id();
  }
  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::string log_text() const { return log_.str(); }

  // Advances the clock one period and waits (briefly, in real time) for the thread's pass.
  void one_period() {
    const std::uint64_t before = watch().passes();
    ASSERT_TRUE(clock_.wait_for_waiter_count(1, 20s)) << "the watch thread never waited";  // its only waiter
    clock_.advance(kDspRateWatchPeriod);
    for (int i = 0; i < 5000 && watch().passes() == before; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(watch().passes(), before);
  }

  base::ManualClock clock_;
  std::unique_ptr<DspRateWatch> watch_;
  std::ostringstream log_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(RateWatch, AGraphVoiceCompiledAt48kIsRebuiltForA44kMicrophone) {
  put(false, running_chain("room-graph", 44100));
  const std::uint64_t before = slot_id(false);
  *hold(*live_->state().live_voice_id) = "room-graph";
  ASSERT_TRUE(watch().start().has_value());
  one_period();
  EXPECT_EQ(daze_dsp_rate().load(), 44100u);
  const std::string log = log_text();
  const auto rate_line = log.find("Voice effects: live DSP rate is now 44100 Hz");
  const auto voice_line = log.find("Voice effects: graph voice 'room-graph' prepared for 44100 Hz");
  ASSERT_NE(rate_line, std::string::npos) << log;
  ASSERT_NE(voice_line, std::string::npos) << log;
  EXPECT_LT(rate_line, voice_line);
  EXPECT_NE(slot_id(false), before);
  {
    auto held = live_->state().live_effect_chain->lock();
    EXPECT_EQ(held->prepared_rate(), 44100u);
    EXPECT_FALSE(held->effects().front()->needs_rate_rebuild(44100));
  }
  one_period();
  EXPECT_EQ(events(), std::vector<std::string>{"control-state-changed"});
}

TEST_F(RateWatch, SlotBIsRebuiltOnlyForAGraphPresetWithAnId) {
  put(false, running_chain("room-graph", 44100));  // sets the watch rate; no live id, no live rebuild
  struct Case {
    const char* name;
    bool graph_preset;
    const char* id;
    bool rebuilt;
  };
  for (const Case c : {Case{"graph preset", true, "room-graph", true}, Case{"no id", true, "", false},
                       Case{"flat graph", false, "room-graph", false}}) {
    SCOPED_TRACE(c.name);
    if (c.graph_preset) {
      put(true, running_chain("room-graph", 0));
    } else {
      dsp::VoicePreset flat_preset;
      flat_preset.name = "flat";
      flat_preset.effects.push_back(
          dsp::EffectConfig{std::nullopt, "gain", true, dsp::create_effect("gain")->params()});
      auto flat = instantiate_dsp_preset(flat_preset);
      ASSERT_TRUE(flat.has_value()) << flat.error();
      ASSERT_EQ(chain_kind(*flat), ChainKind::flat_graph);
      put(true, std::move(*flat));
    }
    *hold(*live_->state().alternate_effect_preset_id) = c.id;
    const std::uint64_t before = slot_id(true);
    watch().run_pass();
    EXPECT_EQ(slot_id(true) != before, c.rebuilt);
  }
  EXPECT_NE(log_text().find("Voice effects: A/B slot B 'room-graph' prepared for 44100 Hz"), std::string::npos);
  EXPECT_TRUE(events().empty());
}

TEST_F(RateWatch, NothingHappensWithTheClassicEngineOrARateOfZeroOrNoAudio) {
  struct Case {
    const char* name;
    bool graph_engine;
    std::uint32_t ran_at;
    bool audio;
  };
  for (const Case c : {Case{"classic engine", false, 44100, true}, Case{"not run yet", true, 0, true},
                       Case{"audio stopped", true, 44100, false}}) {
    SCOPED_TRACE(c.name);
    dsp_graph_engine_switch().store(true);
    put(false, running_chain("room-graph", c.ran_at));
    dsp_graph_engine_switch().store(c.graph_engine);
    live_->state().audio_running->store(c.audio);
    *hold(*live_->state().live_voice_id) = "room-graph";
    const std::uint64_t before = slot_id(false);
    watch().run_pass();
    EXPECT_EQ(daze_dsp_rate().load(), 48000u);
    EXPECT_EQ(slot_id(false), before);
    EXPECT_EQ(watch().watch_rate(), 0u);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(RateWatch, ASwapAgainstAReplacedChainIsDropped) {
  put(false, running_chain("room-graph", 44100));
  const std::uint64_t seen = slot_id(false);
  put(false, dsp::EffectChain());  // a voice switch between the watch's check and its swap
  const std::uint64_t chosen = slot_id(false);
  EXPECT_FALSE(swap_into_slot(*live_->state().live_effect_chain, running_chain("room-graph", 0), true, seen));
  EXPECT_EQ(slot_id(false), chosen);
}

// The audio thread holds a slot's lock for every block it runs; a pass must not wait for either
// slot: with nothing to rebuild and no queued edit, while slot B plays at a rate the live chain
// last ran at no longer, nor while slot B waits unplayed at another rate (it is rebuilt through its
// queue).
TEST_F(RateWatch, APassTakesNeitherChainLock) {
  struct Case {
    const char* name;
    std::uint32_t live_rate;
    std::uint32_t b_rate;
    std::uint64_t selector;
    bool b_rebuilt;
  };
  for (const Case c : {Case{"steady", 48000, 0, 0, false},
                       Case{"slot B playing at another rate", 44100, 48000, 1, false},
                       Case{"slot B idle at another rate", 44100, 48000, 0, true}}) {
    SCOPED_TRACE(c.name);
    put(false, running_chain("room-graph", c.live_rate));
    put(true, running_chain("room-graph", c.b_rate));
    live_->state().engine.effect_chain_selector->store(c.selector);
    *hold(*live_->state().live_voice_id) = "room-graph";
    *hold(*live_->state().alternate_effect_preset_id) = "room-graph";
    const std::uint64_t live_before = slot_id(false);
    const std::uint64_t b_before = slot_id(true);
    std::promise<void> holding;
    std::promise<void> passed;
    std::future<void> pass_done = passed.get_future();
    bool pass_waited = false;
    std::thread audio([&] {
      auto live = live_->state().live_effect_chain->lock();
      auto b = live_->state().alternate_effect_chain->lock();
      holding.set_value();
      pass_waited = pass_done.wait_for(10s) == std::future_status::timeout;
    });
    holding.get_future().wait();
    watch().run_pass();
    passed.set_value();
    audio.join();
    live_->state().engine.effect_chain_selector->store(0);
    EXPECT_FALSE(pass_waited) << "the pass waited for a chain's lock";
    EXPECT_EQ(watch().watch_rate(), c.live_rate);
    EXPECT_EQ(slot_id(true) != b_before, c.b_rebuilt);
    if (c.b_rebuilt) {
      EXPECT_EQ(live_->state().alternate_effect_chain->lock()->prepared_rate(), c.live_rate);
    }
    if (c.live_rate == 48000) {
      EXPECT_EQ(slot_id(false), live_before);
    }
  }
}

// The audio thread runs the live chain on every block while the switch applier and the rate watch
// replace it; every replaced chain must be dropped elsewhere.
TEST_F(RateWatch, ReplacedChainsAreNeverDroppedOnTheAudioThread) {
  auto record = std::make_shared<DropRecord>();
  std::atomic<bool> running{true};
  std::promise<std::thread::id> audio_id;
  auto audio_id_future = audio_id.get_future();
  const EffectChainRunner runner{live_->state().dsp_effects_enabled, live_->state().engine.effect_chain_selector,
                                 live_->state().live_effect_chain, live_->state().alternate_effect_chain, &clock_};
  auto audio = base::NamedThread::start("audio-passthrough", 1 << 20, [&](std::stop_token) {
    audio_id.set_value(std::this_thread::get_id());
    std::vector<float> block(441, 0.1f);
    while (running.load()) run_daze_effects_mono(runner, block, 44100);
  });
  ASSERT_TRUE(audio.has_value());
  const std::thread::id audio_thread = audio_id_future.get();

  auto room = dsp::parse_graph_preset_document(reverb_graph_text("room-graph"));
  ASSERT_TRUE(room.has_value());
  *hold(*live_->state().live_voice_id) = "room-graph";
  for (int round = 0; round < 3; ++round) {
    // The rate watch replaces a tracked graph voice compiled at 48000 Hz once it has run at 44100.
    swap_into_slot(*live_->state().live_effect_chain, tracked_chain(*room, record), true, std::nullopt);
    for (int i = 0; i < 2000 && live_->state().live_effect_chain->lock()->sample_rate() == 0; ++i) std::this_thread::sleep_for(1ms);
    daze_dsp_rate().store(48000);
    watch().run_pass();

    // The switch applier moves a tracked flat graph to the classic engine and back.
    dsp::VoicePreset flat;
    flat.name = "flat";
    flat.effects.push_back(dsp::EffectConfig{std::string("fx"), "gain", true, dsp::create_effect("gain")->params()});
    auto graph = build_runtime_preset_graph(flat);
    ASSERT_TRUE(graph.has_value());
    const dsp::DspPresetDocumentV2 document = runtime_preset_graph_document(flat, *graph);
    swap_into_slot(*live_->state().live_effect_chain, tracked_chain(document, record), true, std::nullopt);
    hold(*live_->state().live_voice_id)->reset();
    const EventSink none;
    dsp_graph_engine_switch().store(true);
    const auto classic = [](std::string_view name) -> std::optional<std::string> {
      if (name == "KIVO_DSP_ENGINE") return std::string("classic");
      return std::nullopt;
    };
    apply_audio_runtime_switches(*live_, *paths_, none, classic);
    apply_audio_runtime_switches(*live_, *paths_, none,
                                 [](std::string_view) { return std::optional<std::string>(); });
    *hold(*live_->state().live_voice_id) = "room-graph";
  }
  // A last swap retires the fading tails the audio thread finished with; a control thread's hold
  // then takes it, if the audio thread did not, and drops what the audio thread gave back.
  swap_into_slot(*live_->state().live_effect_chain, dsp::EffectChain(), false, std::nullopt);
  running.store(false);
  audio->join();
  live_->state().live_effect_chain->lock();

  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->threads.size(), 6u);
  for (const std::thread::id dropped_on : record->threads) EXPECT_NE(dropped_on, audio_thread);
}

}  // namespace
}  // namespace kivo::app::dsp_rate_watch_test
