#pragma once
// Background scenes in the outputs: the user's choice (which scene, at which level), the list the
// front end shows, and the "scene-prep" worker that renders each scene's bed at the rate of every
// running output and hands the audio thread ready players for the outputs' scene routes.
//
//   auto scenes = SceneState::create(std::move(catalogue), clock);
//   select_scene(scenes, "rain", -6.0);          // starts the worker once and wakes it
//   std::string reply = build_scene_list(*scenes);
//
//   // On the audio thread, each pass of its loop:
//   report_scene_outputs(*scenes, {{{primary_token, 48000}, {monitor_token, 0}}});
//   while (auto delivery = ends.commands.pop()) forward(*delivery);       // to the slot's output
//   ends.retired.push(std::move(record_from_the_route));                   // freed on the worker
//
// The audio thread reports its outputs as two slots (0 the primary output, 1 the monitor output:
// a token that changes when the stream is reopened and the rate, 0 when the output does not run)
// and a heartbeat. The worker wakes on `wake_scene_worker` or every 250 ms (on the state's clock),
// and sends an output new records only when the scene, the level or the output changed. Every
// bed, player and text is made and freed on the worker or the calling thread; the audio thread
// only moves records between the rings and the routes.
//
// Threads: `select_scene`, `build_scene_list` and `current_scene_selection` from any thread;
// `report_scene_outputs` and the audio ends from the one audio thread; the worker holds the state
// weakly and ends when the state is dropped.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"
#include "kivo-audio/scene_route.h"
#include "kivo-dsp/scene_catalogue.h"
#include "kivo-dsp/spsc_ring.h"

namespace kivo::app {

inline constexpr double kSceneLevelMinDb = -24.0;
inline constexpr double kSceneLevelMaxDb = 6.0;
inline constexpr std::size_t kSceneSlotCount = 2;  // 0 the primary output, 1 the monitor output
inline constexpr std::size_t kSceneWakeCapacity = 4;
inline constexpr std::size_t kSceneDeliveryCapacity = 16;
inline constexpr std::size_t kSceneRetiredCapacity = 32;

// One output as the audio thread last reported it.
struct SceneOutputSlot {
  std::atomic<std::uint64_t> identity{0};
  std::atomic<std::uint32_t> rate{0};  // Hz; 0: the output does not run
};

struct SceneOutputReport {
  std::uint64_t identity = 0;
  std::uint32_t rate = 0;  // Hz; 0: not running
};

// A route record for one output, valid only for the stream whose token is `identity`.
struct SceneDelivery {
  std::uint32_t slot = 0;
  std::uint64_t identity = 0;
  audio::SceneCommand command;
};

// The audio thread's ends of the worker's rings: what to forward, and where the routes' retired
// players go back to be freed on the worker.
struct SceneAudioEnds {
  dsp::SpscConsumer<SceneDelivery> commands;
  dsp::SpscProducer<audio::SceneSlotRecord> retired;
};

struct SceneSelection {
  std::optional<std::string> scene_id;
  double level_db = 0.0;
};

struct SceneWakeChannel;

class SceneState {
 public:
  // `clock` times the heartbeat and the worker's waits and must outlive the state.
  static std::shared_ptr<SceneState> create(dsp::SceneCatalogue catalogue, const base::Clock& clock);
  // Closes the wake channel and joins the worker.
  ~SceneState();
  SceneState(const SceneState&) = delete;
  SceneState& operator=(const SceneState&) = delete;

  const dsp::SceneCatalogue catalogue;
  const base::Clock& clock;
  const base::Clock::MonotonicTime epoch;
  std::atomic<std::uint64_t> heartbeat{0};  // ms since the epoch plus 1 at the latest report; 0: never
  std::array<SceneOutputSlot, kSceneSlotCount> slots;
  std::atomic<std::uint32_t> active_scene_number{0};  // catalogue position from 1 of the scene in use
  std::atomic<bool> scenes_enabled{true};             // off: every selection plays as no scene

  // The audio thread's ends, taken when its loop starts and put back when it ends; none while taken.
  std::optional<SceneAudioEnds> take_audio_ends();
  void return_audio_ends(SceneAudioEnds ends);

 private:
  friend class SceneWorker;
  friend void store_scene_selection(SceneState& state, std::optional<std::string_view> scene_id, double level_db);
  friend SceneSelection current_scene_selection(const SceneState& state);
  friend void wake_scene_worker(const SceneState& state);
  friend void start_scene_worker(const std::shared_ptr<SceneState>& owner);

  SceneState(dsp::SceneCatalogue catalogue, const base::Clock& clock);

  mutable std::mutex selection_lock_;
  SceneSelection selection_;  // under selection_lock_

  mutable std::mutex wake_lock_;
  std::shared_ptr<SceneWakeChannel> wake_;  // under wake_lock_; none before the worker starts

  std::mutex ends_lock_;
  std::optional<SceneAudioEnds> audio_ends_;  // under ends_lock_
  std::optional<dsp::SpscConsumer<audio::SceneSlotRecord>> retired_;  // under ends_lock_ until the worker takes it
  // Made with the two rings above, so declared after them.
  dsp::SpscProducer<SceneDelivery> deliveries_;  // used by the worker only

  std::mutex worker_lock_;
  bool worker_started_ = false;            // under worker_lock_
  std::optional<base::NamedThread> worker_;  // under worker_lock_
  std::shared_ptr<std::atomic<std::thread::id>> worker_thread_id_;  // under worker_lock_
};

// Stores the selection: an id missing from the catalogue (compared byte for byte) counts as none;
// a non-finite level as 0, others are clamped to [-24, 6] dB.
void store_scene_selection(SceneState& state, std::optional<std::string_view> scene_id, double level_db);

// Stores the selection, starts the worker once and wakes it.
void select_scene(const std::shared_ptr<SceneState>& owner, std::optional<std::string_view> scene_id,
                  double level_db);

// The stored selection.
SceneSelection current_scene_selection(const SceneState& state);

// {"scenes":[{"id","name","category","chatSafe"}...],"selected":id|null,"volumeDb":n,"paused":b}
// in catalogue order, compact.
std::string build_scene_list(const SceneState& state);

// One wake-up for the worker; dropped when four are pending or the worker has not started. Never
// blocks beyond the wake channel's short lock.
void wake_scene_worker(const SceneState& state);

// Starts "scene-prep" on the first call for `owner`; later calls do nothing. A thread that cannot
// be created is logged and scenes stay silent.
void start_scene_worker(const std::shared_ptr<SceneState>& owner);

// The audio thread's report: writes both slots and the heartbeat, and wakes the worker when a
// slot's rate or token changed or the previous report is more than 1000 ms old.
void report_scene_outputs(SceneState& state, const std::array<SceneOutputReport, kSceneSlotCount>& outputs);

// "nature", "weather", "indoor", "urban", "sci_fi", "fantasy", "horror", "utility".
std::string_view scene_category_text(dsp::SceneCategory category);

}  // namespace kivo::app
