/*
 * Turns requests from controllers into rewrites of config.json, either on the calling thread or
 * through delayed passes. A request first adds to its pending set, then raises that set's running
 * flag; the caller that finds the flag down starts the thread, and later callers rely on it. After
 * its delay the pass lowers the flag, empties the set and patches a freshly loaded config. The
 * settings and macro passes keep separate flags and pending sets but share the list of threads and
 * the config lock.
 */
#include "app/live/voice_controls/controller_persistence.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "app/base/config/dsp_calibration_store.h"
#include "app/base/config/settings_file.h"
#include "app/library/voice_library/saved_pitch.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "kivo-base/log.h"

namespace kivo::app {
namespace {

constexpr std::string_view kMacroCalibrationPrefix = "@macro.";

std::shared_ptr<spdlog::logger> persistence_log() { return base::logger("app.control"); }

// One load-change-save of config.json under the settings lock.
base::Result<void> update_app_config(const platform::Paths& paths, const std::function<void(AppConfig&)>& change) {
  // Held from load to save, so that two passes running together cannot each load the old file and
  // have the later save drop the other's change.
  std::lock_guard lock(config_file_lock());
  const auto path = config_path(paths);
  AppConfig config = AppConfig::load_from(path);
  change(config);
  return config.save_to(path);
}

}  // namespace

// Unset optionals and kKeep leave the loaded values as they are, so a patch with only a volume
// cannot disturb the selected preset.
void ControllerSettingsPatch::apply(AppConfig& config) const {
  switch (effect_selection.kind) {
    case EffectSelection::Kind::kKeep:
      break;
    case EffectSelection::Kind::kClear:
      config.voice.active_voice_preset.reset();
      config.voice.active_voice_preset_id.reset();
      config.voice.dsp_enabled = false;
      break;
    case EffectSelection::Kind::kSet:
      config.voice.active_voice_preset = effect_selection.preset_name;
      config.voice.active_voice_preset_id = effect_selection.preset_id;
      config.voice.dsp_enabled = true;
      break;
  }
  // Only the upper end is limited: 450 is stored as 400, and 0 stays 0.
  if (voice_volume_percent) config.audio.output_volume_percent = std::min<std::uint32_t>(*voice_volume_percent, 400);
  if (monitor_volume_percent) {
    config.audio.monitor_volume_percent = std::min<std::uint32_t>(*monitor_volume_percent, 200);
  }
  if (pitch_shift) config.audio.pitch_shift = *pitch_shift;
}

void save_controller_effect_selection(const platform::Paths& paths, const EffectSelection& selection) {
  const ControllerSettingsPatch patch{selection, std::nullopt, std::nullopt, std::nullopt};
  auto saved = update_app_config(paths, [&patch](AppConfig& config) { patch.apply(config); });
  if (!saved) persistence_log()->warn("Controller effect selection could not be saved: {}", saved.error().text());
}

ControllerPersistence::ControllerPersistence(std::shared_ptr<LiveParameterSlot> live_parameters, std::shared_ptr<VoiceSwitching> switching,
                                             platform::Paths paths, const base::Clock& clock)
    : live_parameters_(std::move(live_parameters)), paths_(std::move(paths)), clock_(clock) {
  // Assigned in the body because this member is declared before live_parameters_, paths_ and
  // clock_; an initializer for it would run before they are set.
  save_active_voice_pitch =
      controller_pitch_saver(live_parameters_, std::move(switching), paths_, PitchSaveServices{{}, &clock_, {}});
}

ControllerPersistence::~ControllerPersistence() {
  std::vector<Pass> passes;
  {
    std::lock_guard lock(passes_mutex_);
    passes = std::move(passes_);
  }
  // Every pass is told to stop before the first join, so waiting passes end together. A pass
  // already past its wait still finishes its write, and the join keeps the members it uses alive
  // until then.
  for (Pass& pass : passes) pass.thread.request_stop();
  passes.clear();  // joins
}

bool ControllerPersistence::start_pass(const char* name, void (ControllerPersistence::*body)()) {
  // Shared by the thread and its Pass entry, since the thread may end before the entry is added to
  // the list.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto thread = base::NamedThread::start(name, kControlPersistStackBytes, [this, body, finished](std::stop_token stop) {
    try {
      if (base::sleep_until(clock_, clock_.now_monotonic() + kControllerPersistDelay, stop)) (this->*body)();
    } catch (const std::exception& error) {
      persistence_log()->error("{} failed: {}", base::current_thread_name(), error.what());
    }
    // Set last, also after a caught exception, so that a join made on seeing it has almost nothing
    // to wait for.
    finished->store(true, std::memory_order_release);
  });
  if (!thread) return false;
  std::lock_guard lock(passes_mutex_);
  // Passes that ended are joined at once; the list holds at most the running ones.
  std::erase_if(passes_, [](const Pass& pass) { return pass.finished->load(std::memory_order_acquire); });
  passes_.push_back(Pass{std::move(*thread), std::move(finished)});
  return true;
}

void ControllerPersistence::spawn_control_action_thread(std::uint32_t bits) {
  // The bits go in before the flag is tested. In the reverse order, a pass could take the set
  // between the two steps and leave these bits with no pass to write them.
  pending_bits_.fetch_or(bits, std::memory_order_acq_rel);
  if (settings_pass_running_.exchange(true, std::memory_order_acq_rel)) return;
  if (!start_pass("control-persist", &ControllerPersistence::save_controller_settings)) {
    settings_pass_running_.store(false, std::memory_order_release);
  }
}

void ControllerPersistence::save_controller_settings() {
  // Lowered before the bits are taken: a request landing between these two lines starts another
  // pass, which may find 0 and return. Lowered afterwards, that request would see a running pass
  // and its bits would stay behind.
  settings_pass_running_.store(false, std::memory_order_release);
  const std::uint32_t bits = pending_bits_.exchange(0, std::memory_order_acq_rel);
  if (bits == 0) return;
  ControllerSettingsPatch patch;
  const LiveParameters live = live_parameters_->current();
  if (bits & kPersistVoiceVolume) patch.voice_volume_percent = live.output_volume_percent;
  if (bits & kPersistMonitorVolume) patch.monitor_volume_percent = live.monitor_volume_percent;
  if (bits & kPersistPitchShift) patch.pitch_shift = live.pitch_semitones;
  auto saved = update_app_config(paths_, [&patch](AppConfig& config) { patch.apply(config); });
  if (!saved) persistence_log()->warn("Controller settings could not be saved: {}", saved.error().text());
  // Runs after the config lock is released and even when that save failed. The test is for
  // presence, so a shift of 0 semitones is saved too.
  if (patch.pitch_shift && save_active_voice_pitch) save_active_voice_pitch(*patch.pitch_shift);
}

void ControllerPersistence::queue_macro_position(PendingMacroPosition position) {
  {
    std::lock_guard lock(macro_mutex_);
    // Keeps one entry per preset and macro: 0.4 followed by 0.6 for the same pair leaves only 0.6.
    std::erase_if(pending_macros_, [&position](const PendingMacroPosition& queued) {
      return queued.preset_id == position.preset_id && queued.macro_id == position.macro_id;
    });
    pending_macros_.push_back(std::move(position));
  }
  if (macro_pass_running_.exchange(true, std::memory_order_acq_rel)) return;
  if (!start_pass("control-macro-persist", &ControllerPersistence::persist_macro_positions)) {
    macro_pass_running_.store(false, std::memory_order_release);
  }
}

void ControllerPersistence::persist_macro_positions() {
  macro_pass_running_.store(false, std::memory_order_release);
  std::vector<PendingMacroPosition> taken;
  {
    std::lock_guard lock(macro_mutex_);
    taken = std::exchange(pending_macros_, {});
  }
  if (taken.empty()) return;
  auto saved = update_app_config(paths_, [&taken](AppConfig& config) {
    for (const PendingMacroPosition& record : taken) {
      auto& calibration = config.voice.dsp_calibration[record.preset_id + std::string(kGraphCalibrationSuffix)];
      // The prefix sets macro entries apart within the preset's calibration: "tone/level" is
      // stored under "@macro.tone/level".
      calibration[std::string(kMacroCalibrationPrefix) + record.macro_id] = record.position;
    }
  });
  if (!saved) persistence_log()->warn("Control API: macro positions not saved ({})", saved.error().text());
}

}  // namespace kivo::app
