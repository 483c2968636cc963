#pragma once
// Saving what controllers change: the voice and monitor volumes and the pitch shift, the effect
// selection, and the macro positions of the running voice, into config.json.
//
//   persistence.spawn_control_action_thread(kPersistVoiceVolume);      // written 400 ms later
//   persistence.queue_macro_position({"warm-room", "tone/level", 0.4});  // likewise, own thread
//   save_controller_effect_selection(paths, EffectSelection::clear());   // written now
//
// Volumes, pitch and macro positions are written by two short-lived background passes,
// "control-persist" and "control-macro-persist": each waits 400 ms on the injected clock, then
// takes whatever is pending and writes it in one load-change-save under config_file_lock, with the
// values current at that moment; a burst of requests gives one write. A request that arrives
// after a pass took its work starts the next pass. Nothing pending survives the object: a pass
// that is still waiting when it is destroyed writes nothing. A failed write is logged as a warning
// and not retried.
//
// Threads: any thread may request; the passes are owned here and joined on destruction.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/base/config/app_config.h"
#include "kivo-base/clock.h"
#include "kivo-base/named_thread.h"
#include "platform/paths.h"

namespace kivo::app {

class LiveParameterSlot;
struct VoiceSwitching;

// Request bits of the controller settings pass.
inline constexpr std::uint32_t kPersistVoiceVolume = 1;
inline constexpr std::uint32_t kPersistMonitorVolume = 2;
inline constexpr std::uint32_t kPersistPitchShift = 4;

inline constexpr std::chrono::milliseconds kControllerPersistDelay{400};
inline constexpr std::size_t kControlPersistStackBytes = 2 * 1024 * 1024;

// An effect selection to record: keep (nothing), clear, or set with the preset's id and name.
struct EffectSelection {
  enum class Kind : std::uint8_t { kKeep, kClear, kSet };
  Kind kind = Kind::kKeep;
  std::string preset_id;
  std::string preset_name;

  static EffectSelection keep() { return {}; }
  static EffectSelection clear() { return {Kind::kClear, {}, {}}; }
  static EffectSelection set(std::string id, std::string name) { return {Kind::kSet, std::move(id), std::move(name)}; }
};

struct ControllerSettingsPatch {
  EffectSelection effect_selection;
  std::optional<std::uint32_t> voice_volume_percent;    // stored at most 400
  std::optional<std::uint32_t> monitor_volume_percent;  // stored at most 200
  std::optional<std::int32_t> pitch_shift;              // semitones

  void apply(AppConfig& config) const;
};

struct PendingMacroPosition {
  std::string preset_id;
  std::string macro_id;
  double position = 0.0;  // 0 ... 1
};

// Writes an effect selection into config.json on the calling thread; a failure is logged as
// "Controller effect selection could not be saved: {}" and not reported.
void save_controller_effect_selection(const platform::Paths& paths, const EffectSelection& selection);

class ControllerPersistence {
 public:
  // Reads the live values from `live_parameters`; `clock` (which must outlive this) times the passes.
  ControllerPersistence(std::shared_ptr<LiveParameterSlot> live_parameters, std::shared_ptr<VoiceSwitching> switching,
                        platform::Paths paths, const base::Clock& clock);
  ControllerPersistence(const ControllerPersistence&) = delete;
  ControllerPersistence& operator=(const ControllerPersistence&) = delete;
  // Stops passes that are still waiting (they write nothing) and joins every pass.
  ~ControllerPersistence();

  // Writes the pitch into the active voice's entry of voices.json. Set once at wiring, before
  // any request; empty saves nothing. Starts as save_active_voice_pitch without a window to tell
  // of a failure; wiring that has the window's events replaces it with controller_pitch_saver.
  std::function<void(std::int32_t pitch_shift)> save_active_voice_pitch;

  // Adds `bits` to the pending set and makes sure a "control-persist" pass will take them. When
  // the pass cannot start the bits stay pending for the next request.
  void spawn_control_action_thread(std::uint32_t bits);
  // Replaces the queued position of the same preset and macro and makes sure a
  // "control-macro-persist" pass will write it.
  void queue_macro_position(PendingMacroPosition position);

  // The bodies of the two passes, after their wait.
  void save_controller_settings();
  void persist_macro_positions();

 private:
  struct Pass {
    base::NamedThread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Starts `body` after the delay on a thread called `name`; false when it could not start.
  bool start_pass(const char* name, void (ControllerPersistence::*body)());

  std::shared_ptr<LiveParameterSlot> live_parameters_;
  platform::Paths paths_;
  const base::Clock& clock_;

  std::atomic<std::uint32_t> pending_bits_{0};
  std::atomic<bool> settings_pass_running_{false};
  std::mutex macro_mutex_;
  std::vector<PendingMacroPosition> pending_macros_;  // under macro_mutex_
  std::atomic<bool> macro_pass_running_{false};

  std::mutex passes_mutex_;
  std::vector<Pass> passes_;  // under passes_mutex_
};

}  // namespace kivo::app
