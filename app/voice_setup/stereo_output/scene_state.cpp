/*
 * Keeps the user's scene choice and runs the worker thread that turns it into records for the
 * audio outputs. A selection is stored under its lock, then the worker is woken through a small
 * counted channel; the audio thread reports its outputs through atomics and wakes the same channel
 * on a change. Each worker pass compares the choice with what it last sent to each slot and pushes
 * only the difference into one ring, while a second ring brings retired records back to be freed.
 * The worker holds the state weakly, so dropping the state ends the thread.
 */
#include "app/voice_setup/stereo_output/scene_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <utility>

#include "app/voice_setup/stereo_output/scene_worker.h"
#include "kivo-base/job_threads.h"
#include "kivo-base/json_text_writer.h"
#include "kivo-base/log.h"

namespace kivo::app {

// Bounded wake-ups for the worker; `closed` once the state lets go of it.
struct SceneWakeChannel {
  // The state and the worker thread share ownership of the channel, so the thread can still lock
  // it after the state is gone.
  std::mutex mutex;
  std::condition_variable_any changed;
  std::size_t pending = 0;  // under mutex
  bool closed = false;      // under mutex
};

namespace {

auto scene_log() { return base::logger("app.stereo_output"); }

constexpr std::chrono::milliseconds kWorkerPoll{250};

std::uint64_t ms_since(const base::Clock& clock, base::Clock::MonotonicTime epoch) {
  const auto elapsed = clock.now_monotonic() - epoch;
  // A clock reading before the epoch counts as 0; converting the negative value to unsigned would
  // give a huge age.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void close_channel(const std::shared_ptr<SceneWakeChannel>& channel) {
  if (!channel) return;
  {
    // Set under the mutex so that a worker between testing its condition and going to sleep cannot
    // miss the close.
    std::lock_guard lock(channel->mutex);
    channel->closed = true;
  }
  channel->changed.notify_all();
}

// Waits for one wake-up or 250 ms; false when the channel was closed or the thread asked to stop.
bool wait_for_wake(SceneWakeChannel& channel, const base::Clock& clock, std::stop_token stop) {
  std::unique_lock lock(channel.mutex);
  // A state whose last reference was this thread's has been destroyed by now, and its clock may
  // be gone with its owner: a stopped or closed worker ends without reading the clock again.
  if (channel.closed || stop.stop_requested()) return false;
  // A timeout counts as a wake-up too, so a pass still runs when nobody signals, and an output
  // whose heartbeat has stopped is noticed.
  base::wait_until(clock, lock, channel.changed, clock.now_monotonic() + kWorkerPoll, stop,
                   [&] { return channel.pending > 0 || channel.closed; });
  if (channel.closed || stop.stop_requested()) return false;
  // One wake-up is used per pass: three pending give three passes in a row without waiting.
  if (channel.pending > 0) --channel.pending;
  return true;
}

// The worker thread's body.
void prepare_scene_beds(std::shared_ptr<SceneWakeChannel> wake, SceneWorker worker, const base::Clock& clock,
                        std::stop_token stop) {
  while (wait_for_wake(*wake, clock, stop)) {
    if (!worker.pass()) return;
  }
}

}  // namespace

std::string_view scene_category_text(dsp::SceneCategory category) {
  switch (category) {
    case dsp::SceneCategory::Nature: return "nature";
    case dsp::SceneCategory::Weather: return "weather";
    case dsp::SceneCategory::Indoor: return "indoor";
    case dsp::SceneCategory::Urban: return "urban";
    case dsp::SceneCategory::SciFi: return "sci_fi";
    case dsp::SceneCategory::Fantasy: return "fantasy";
    case dsp::SceneCategory::Horror: return "horror";
    case dsp::SceneCategory::Utility: return "utility";
  }
  return "utility";
}

SceneState::SceneState(dsp::SceneCatalogue scenes, const base::Clock& clock_in)
    : catalogue(std::move(scenes)),
      clock(clock_in),
      epoch(clock_in.now_monotonic()),
      deliveries_([&] {
        // The two rings run in opposite directions: deliveries from worker to audio thread,
        // retired records back. This initialiser also fills `audio_ends_` and `retired_`, which
        // must already be constructed, so `deliveries_` has to stay declared after them.
        auto deliveries = dsp::SpscRing<SceneDelivery>::create(kSceneDeliveryCapacity);
        auto retired = dsp::SpscRing<audio::SceneSlotRecord>::create(kSceneRetiredCapacity);
        audio_ends_.emplace(SceneAudioEnds{std::move(deliveries.consumer), std::move(retired.producer)});
        retired_.emplace(std::move(retired.consumer));
        return std::move(deliveries.producer);
      }()) {}

std::shared_ptr<SceneState> SceneState::create(dsp::SceneCatalogue catalogue, const base::Clock& clock) {
  return std::shared_ptr<SceneState>(new SceneState(std::move(catalogue), clock));
}

SceneState::~SceneState() {
  {
    std::lock_guard lock(wake_lock_);
    // Closed before the join so that a waiting worker ends at once, not at its next poll.
    close_channel(wake_);
    wake_.reset();
  }
  std::lock_guard lock(worker_lock_);
  if (!worker_ || !worker_->joinable()) return;
  worker_->request_stop();
  // The worker may itself hold the last reference for a moment; it ends on its own right after,
  // and the process's job threads join it then.
  if (worker_thread_id_ && worker_thread_id_->load() == std::this_thread::get_id()) {
    // Joining here would make the thread wait for itself.
    base::process_job_threads().adopt(std::move(*worker_));
  } else {
    worker_->join();
  }
}

std::optional<SceneAudioEnds> SceneState::take_audio_ends() {
  std::lock_guard lock(ends_lock_);
  // Leaves none behind, so a second caller gets nothing until the ends are returned and each ring
  // keeps a single user on this side.
  return std::exchange(audio_ends_, std::nullopt);
}

void SceneState::return_audio_ends(SceneAudioEnds ends) {
  std::lock_guard lock(ends_lock_);
  audio_ends_.emplace(std::move(ends));
}

SceneSelection current_scene_selection(const SceneState& state) {
  std::lock_guard lock(state.selection_lock_);
  return state.selection_;
}

void store_scene_selection(SceneState& state, std::optional<std::string_view> scene_id, double level_db) {
  SceneSelection selection;
  if (scene_id) {
    const auto& scenes = state.catalogue.scenes;
    const bool known = std::any_of(scenes.begin(), scenes.end(), [&](const dsp::SceneSpec& s) { return s.id == *scene_id; });
    if (known) selection.scene_id = std::string(*scene_id);
  }
  // The finite test comes first because clamp hands a NaN back unchanged. An infinite level
  // becomes 0 dB, not the nearer limit; 10 dB becomes 6.
  selection.level_db = std::isfinite(level_db) ? std::clamp(level_db, kSceneLevelMinDb, kSceneLevelMaxDb) : 0.0;
  std::lock_guard lock(state.selection_lock_);
  state.selection_ = std::move(selection);
}

void select_scene(const std::shared_ptr<SceneState>& owner, std::optional<std::string_view> scene_id,
                  double level_db) {
  // The order matters: the choice is in place before a pass can read it, and the channel must
  // exist before the wake-up or the wake-up is dropped.
  store_scene_selection(*owner, scene_id, level_db);
  start_scene_worker(owner);
  wake_scene_worker(*owner);
}

std::string build_scene_list(const SceneState& state) {
  // One copy under the lock, so the id and the level in the reply come from the same store.
  const SceneSelection selection = current_scene_selection(state);
  base::json::TextWriter out(base::json::Layout::kCompact);
  out.begin_object();
  out.key("scenes");
  out.begin_array();
  for (const dsp::SceneSpec& scene : state.catalogue.scenes) {
    out.begin_object();
    out.key("id");
    out.string(scene.id);
    out.key("name");
    out.string(scene.name);
    out.key("category");
    out.string(scene_category_text(scene.category));
    out.key("chatSafe");
    out.boolean(scene.chat_safe);
    out.end_object();
  }
  out.end_array();
  out.key("selected");
  if (selection.scene_id) {
    out.string(*selection.scene_id);
  } else {
    out.null();
  }
  out.key("volumeDb");
  out.f64(selection.level_db);
  out.key("paused");
  out.boolean(!state.scenes_enabled.load());
  out.end_object();
  return out.take();
}

void wake_scene_worker(const SceneState& state) {
  // Taken before the channel's own mutex, the same order as in the destructor and in
  // start_scene_worker; reversing it in one place could deadlock.
  std::lock_guard lock(state.wake_lock_);
  if (!state.wake_) return;
  {
    std::lock_guard channel(state.wake_->mutex);
    // Dropping a wake-up loses nothing: the pending ones each lead to a pass that reads the newest
    // selection.
    if (state.wake_->closed || state.wake_->pending >= kSceneWakeCapacity) return;
    ++state.wake_->pending;
  }
  state.wake_->changed.notify_one();
}

void start_scene_worker(const std::shared_ptr<SceneState>& owner) {
  std::lock_guard lock(owner->worker_lock_);
  if (owner->worker_started_) return;
  // Set before the thread is attempted, so a failed start is not tried again for this state.
  owner->worker_started_ = true;
  auto channel = std::make_shared<SceneWakeChannel>();
  {
    std::lock_guard wake(owner->wake_lock_);
    close_channel(owner->wake_);
    owner->wake_ = channel;
  }
  SceneWorker worker(owner, dsp::render_procedural_bed);
  // The thread captures the clock and not the state; a strong reference there would keep the state
  // alive for as long as the thread runs.
  const base::Clock& clock = owner->clock;
  auto thread_id = std::make_shared<std::atomic<std::thread::id>>();
  owner->worker_thread_id_ = thread_id;
  auto thread = base::NamedThread::start(
      "scene-prep", 0, [channel, worker = std::move(worker), &clock, thread_id](std::stop_token stop) mutable {
        // Stored before the first pass, because a pass can leave this thread with the last
        // reference, and the destructor then compares ids. The shared atomic spares the thread
        // from touching the state here.
        thread_id->store(std::this_thread::get_id());
        prepare_scene_beds(std::move(channel), std::move(worker), clock, std::move(stop));
      });
  if (!thread) {
    scene_log()->warn("Background scenes: preparation thread not started ({})", thread.error().text());
    return;
  }
  owner->worker_.emplace(std::move(*thread));
}

void report_scene_outputs(SceneState& state, const std::array<SceneOutputReport, kSceneSlotCount>& outputs) {
  // The added 1 keeps 0 free to mean that no report has come yet, even for a report in the first
  // millisecond.
  const std::uint64_t now = ms_since(state.clock, state.epoch) + 1;
  const std::uint64_t previous = state.heartbeat.exchange(now);
  // The min stops the subtraction from wrapping if the clock steps back: now 400 after previous
  // 500 gives 0.
  bool changed = previous == 0 || now - std::min(now, previous) > kSceneHeartbeatStaleMs;
  for (std::size_t i = 0; i < kSceneSlotCount; ++i) {
    const std::uint64_t identity = state.slots[i].identity.exchange(outputs[i].identity);
    const std::uint32_t rate = state.slots[i].rate.exchange(outputs[i].rate);
    changed = changed || identity != outputs[i].identity || rate != outputs[i].rate;
  }
  if (changed) wake_scene_worker(state);
}

// The worker.

SceneWorker::SceneWorker(const std::shared_ptr<SceneState>& state, BedRenderer render)
    : state_(state), render_(std::move(render)) {
  std::lock_guard lock(state->ends_lock_);
  // Moves the ring's reading end into the worker, which is then its only reader.
  retired_ = std::exchange(state->retired_, std::nullopt);
}

void SceneWorker::drain_retired() {
  if (!retired_) return;
  // Each popped record is destroyed at the end of its turn of the loop, which frees what it owns
  // on this thread.
  while (auto record = retired_->pop()) {
  }
}

base::Result<PreparedBed> SceneWorker::bed_for(const std::string& name, std::uint32_t rate) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->name == name && it->rate == rate) {
      // Moves the hit to the back without copying it, so the front is always the entry unused for
      // longest and the first to be evicted.
      cache_.splice(cache_.end(), cache_, it);
      return cache_.back().bed;
    }
  }
  ++beds_rendered_;
  auto prepared = prepare_scene_bed(name, rate, render_);
  // A failed render is not cached; the next request for it renders again.
  if (!prepared) return prepared;
  cache_.push_back({name, rate, *prepared});
  while (cache_.size() > kSceneBedCacheEntries) cache_.pop_front();
  return prepared;
}

bool SceneWorker::pass() {
  drain_retired();
  // A strong reference for this pass alone. If the other owners let go meanwhile, the state's
  // destructor runs on this thread when the pass returns.
  const std::shared_ptr<SceneState> state = state_.lock();
  if (!state) return false;
  const SceneSelection selection = current_scene_selection(*state);
  const auto gain = static_cast<float>(std::pow(10.0, selection.level_db / 20.0));
  const dsp::SceneSpec* scene = nullptr;
  std::uint32_t scene_number = 0;
  // With scenes switched off the pointer stays null, so outputs get the same removal as for an
  // empty selection.
  if (state->scenes_enabled.load() && selection.scene_id) {
    const auto& scenes = state->catalogue.scenes;
    for (std::size_t i = 0; i < scenes.size(); ++i) {
      if (scenes[i].id == *selection.scene_id) {
        scene = &scenes[i];
        scene_number = static_cast<std::uint32_t>(i + 1);
        break;
      }
    }
  }
  const std::optional<std::string> scene_id = scene ? std::optional<std::string>(scene->id) : std::nullopt;
  const std::uint64_t now = ms_since(state->clock, state->epoch);
  const std::uint64_t beat = state->heartbeat.load();
  // The heartbeat carries an extra 1, so a pass in the same millisecond sees now 500 and beat 501;
  // the guard makes that age 0 where a plain subtraction would wrap.
  const std::uint64_t age = now > beat ? now - beat : 0;

  bool any_active = false;
  for (std::uint32_t slot = 0; slot < kSceneSlotCount; ++slot) {
    const std::uint32_t rate = state->slots[slot].rate.load();
    const std::uint64_t identity = state->slots[slot].identity.load();
    if (rate == 0 || age >= kSceneHeartbeatStaleMs) {
      // Forgetting what was sent makes an output that comes back receive the full set of records,
      // even under the same token.
      last_sent_[slot].reset();
      continue;
    }
    any_active = true;
    const std::optional<LastSent>& last = last_sent_[slot];
    const bool same_output = last && last->scene_id == scene_id && last->identity == identity;
    if (same_output && last->level_db == selection.level_db) continue;
    if (same_output) {
      // Only the level differs, so the playing scene is left in place. If the ring is full, the
      // record of what was sent stays as it was and the next pass tries again.
      if (state->deliveries_.push(SceneDelivery{slot, identity, audio::SceneCommand::set_level(gain)})) {
        last_sent_[slot] = LastSent{scene_id, identity, selection.level_db};
      }
      continue;
    }
    std::optional<audio::SceneCommand> change;
    if (scene) {
      auto bed = bed_for(scene->bed.procedural, rate);
      if (bed) {
        change.emplace(audio::SceneCommand::install(make_scene_player(*bed, *scene)));
      } else {
        scene_log()->warn("Background scenes: '{}' unavailable ({})", scene->id, bed.error().text());
      }
    }
    // Covers both no scene and a bed that failed to render, so the previous scene does not play
    // on. After a failure the scene id is still recorded below, so the render is not repeated
    // until the scene or the output changes.
    if (!change) change.emplace(audio::SceneCommand::remove());
    if (!state->deliveries_.push(SceneDelivery{slot, identity, std::move(*change)})) continue;
    // The level follows the install or removal. If this push fails, nothing is recorded and the
    // next pass sends both records again.
    if (!state->deliveries_.push(SceneDelivery{slot, identity, audio::SceneCommand::set_level(gain)})) continue;
    last_sent_[slot] = LastSent{scene_id, identity, selection.level_db};
  }

  // With no running output the number is 0, even while a scene is selected.
  const std::uint32_t number = any_active ? scene_number : 0;
  state->active_scene_number.store(number);
  if (number != active_number_) {
    active_number_ = number;
    // A non-zero number means a scene was found in the catalogue, so `scene_id` holds a value
    // here.
    scene_log()->info("Background scene: {}", number == 0 ? std::string("off") : *scene_id);
  }
  return true;
}

}  // namespace kivo::app
