#include "app/live/voice_session/dsp_rate_watch.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/live/voice_session/live_chains.h"
#include "app/presets/preset_library/dsp_preset_dirs.h"
#include "kivo-base/log.h"
#include "kivo-base/panic.h"

namespace kivo::app {
namespace {

auto watch_log() { return base::logger("app.voice_session.effects"); }

bool any_effect_needs(const dsp::EffectChain& chain, std::uint32_t rate) {
  if (!is_usable_dsp_rate(rate)) return false;
  return std::ranges::any_of(chain.effects(), [rate](const std::unique_ptr<dsp::Effect>& effect) {
    return effect->needs_rate_rebuild(rate);
  });
}

// Prepares `chain` for `rate` (a usable one); false when some effect still needs preparation.
bool prepared_for(dsp::EffectChain& chain, std::uint32_t rate) {
  if (!is_usable_dsp_rate(rate)) return true;
  chain.prepare(rate);
  return !any_effect_needs(chain, rate);
}

bool is_graph_preset(const audio::ChainSlot::Reading& reading) noexcept {
  return reading.has_plan && !reading.is_auto_ordered;
}

}  // namespace

DspRateWatch::DspRateWatch(LiveVoice& live, const base::Clock& clock, platform::Paths paths, EventSink events)
    : audio_running_(live.state().audio_running),
      dsp_effects_enabled_(live.state().dsp_effects_enabled),
      live_parameters_(live.state().live_parameters),
      listen_active_(live.state().listen_active),
      chain_selector_(live.state().engine.effect_chain_selector),
      live_voice_id_(live.state().live_voice_id),
      live_chain_(live.state().live_effect_chain),
      alternate_chain_(live.state().alternate_effect_chain),
      alternate_preset_id_(live.state().alternate_effect_preset_id),
      clock_(clock),
      paths_(std::move(paths)),
      events_(std::move(events)) {}

DspRateWatch::~DspRateWatch() = default;

base::Result<void> DspRateWatch::start() {
  const base::Clock& clock = clock_;
  auto thread = base::NamedThread::start("dsp-rate-watch", kDspRateWatchStackBytes, [this, &clock](std::stop_token stop) {
    auto next = clock.now_monotonic() + kDspRateWatchPeriod;
    while (base::sleep_until(clock, next, stop)) {
      (void)base::catch_panic([&] { run_pass(); });
      passes_.fetch_add(1);
      next += kDspRateWatchPeriod;
    }
  });
  if (!thread) return std::unexpected(thread.error());
  thread_ = std::move(*thread);
  return {};
}

void DspRateWatch::run_pass() {
  if (!(audio_running_->load() || listen_active_->load())) return;
  if (!dsp_graph_engine_switch().load()) return;

  // The slot's reading tells rate, id, kind and rebuild need without its lock, so that the watch
  // shares no lock with the audio thread; queued live edits are the runner's to take, at its next
  // block.
  const audio::ChainSlot::Reading live = live_chain_->reading();
  const std::uint32_t rate = live.sample_rate;
  const bool live_needs = is_usable_dsp_rate(rate) && live.rebuild_checked_rate == rate && live.needs_rate_rebuild;
  if (rate != 0) {
    watch_rate_.store(rate);
    if (is_usable_dsp_rate(rate) && daze_dsp_rate().load() != rate) {
      daze_dsp_rate().exchange(rate);
      watch_log()->info("Voice effects: live DSP rate is now {} Hz", rate);
    }
  }
  rebuild_slot_b();
  if (is_graph_preset(live) && live_needs) rebuild_live(live.id);
}

void DspRateWatch::rebuild_slot_b() {
  const std::uint32_t rate = watch_rate_.load();
  const audio::ChainSlot::Reading seen = alternate_chain_->reading();
  if (!is_graph_preset(seen) || !is_usable_dsp_rate(rate)) return;
  // A replacement queued and not yet taken (nobody ran the slot since) brings its own rate.
  if (alternate_chain_->expected_id() != seen.id) return;
  // The slot was last left at another rate than the live chain's. While the audio thread plays it,
  // its reading follows the rate it runs at and the live chain's last rate is not the stream's:
  // nothing to prepare.
  const bool checked_at_rate = seen.rebuild_checked_rate == rate;
  if (checked_at_rate ? !seen.needs_rate_rebuild : chain_selector_->load() != 0) return;
  const std::uint64_t id = seen.id;
  const std::string preset_id = *hold(*alternate_preset_id_);
  if (preset_id.empty()) return;
  auto loaded = load_daze_dsp_preset(paths_, preset_id);
  if (!loaded) return;
  auto chain = prepare_daze_dsp_chain(paths_, loaded->entry, loaded->preset);
  if (!chain) return;
  if (!checked_at_rate) {
    // Nobody runs the slot: its preset's chain, prepared as the slot's was, tells whether the
    // slot's effects need this rate, without the lock the audio thread takes when it plays it.
    if (is_usable_dsp_rate(seen.rebuild_checked_rate)) chain->prepare(seen.rebuild_checked_rate);
    if (!any_effect_needs(*chain, rate)) return;
  }
  if (!prepared_for(*chain, rate)) return;
  dsp::EffectChain ready = apply_stereo_output_settings(*live_parameters_, std::move(*chain));
  // Laid out for this rate: a slot nobody plays is prepared for the rate it will run at.
  const bool smooth = chain_selector_->load() != 0 && dsp_effects_enabled_->load();
  if (swap_into_slot(*alternate_chain_, std::move(ready), smooth, id, checked_at_rate ? 0 : rate)) {
    watch_log()->info("Voice effects: A/B slot B '{}' prepared for {} Hz", preset_id, rate);
  }
}

void DspRateWatch::rebuild_live(std::uint64_t expected_id) {
  const std::uint32_t rate = watch_rate_.load();
  const std::optional<std::string> voice_id = *hold(*live_voice_id_);
  if (!voice_id) return;
  std::optional<dsp::EffectChain> chain = rebuild_daze_dsp(paths_, *voice_id, true);
  if (!chain) return;
  if (is_usable_dsp_rate(rate) && any_effect_needs(*chain, rate)) return;
  dsp::EffectChain ready = apply_stereo_output_settings(*live_parameters_, std::move(*chain));
  // Queued behind what was queued for the running chain, whose edits so land before it is replaced.
  if (!swap_into_slot(*live_chain_, std::move(ready), dsp_effects_enabled_->load(), expected_id)) return;
  watch_log()->info("Voice effects: graph voice '{}' prepared for {} Hz", *voice_id, rate);
  if (events_) events_("control-state-changed", base::json::Value());
}

void start_dsp_rate_watch(LiveVoice& live, const base::Clock& clock, const platform::Paths& paths, EventSink events) {
  std::call_once(live.state().dsp_rate_watch_once, [&] {
    auto watch = std::make_shared<DspRateWatch>(live, clock, paths, std::move(events));
    if (auto started = watch->start(); !started) {
      watch_log()->warn("Voice effects: rate watch not started ({})", started.error().text());
      return;
    }
    live.state().dsp_rate_watch = std::move(watch);
  });
}

}  // namespace kivo::app
