#pragma once
// What the control tests share: the process's one AppState with its live-voice values put back to
// their launch values, a temporary data folder, an event recorder and a bounded real-time wait.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/state/app_state.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "platform/paths.h"

namespace kivo::app::control_testing {

namespace fs = std::filesystem;

inline base::ManualClock& state_clock() {
  static base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  return clock;
}

// The process's AppState (a process makes one), its live-voice values as at launch.
inline std::shared_ptr<AppState> control_state() {
  static const std::shared_ptr<AppState> state = AppState::create(state_clock());
  state->passthrough_active->store(true);
  state->dsp_effects_enabled->store(false);
  state->ai_processing_enabled->store(false);
  state->pitch_shift->store(0);
  state->formant_shift_hundredths->store(0);
  state->output_volume_percent->store(100);
  state->monitor_volume_percent->store(100);
  state->engine.effect_chain_selector->store(0);
  state->studio_conversion_active.store(false);
  state->voice_activation_busy.store(false);
  *state->live_effect_chain->lock() = dsp::EffectChain();
  *hold(state->active_combination) = std::nullopt;
  *hold(state->active_effect_preset_key) = std::nullopt;
  *hold(state->live_voice_id) = std::nullopt;
  *hold(state->active_voice_name) = std::nullopt;
  *hold(state->lab_preview) = std::nullopt;
  *hold(state->live_stereo_settings) = StereoSettings{};
  *hold(state->lab_stereo_settings) = StereoSettings{};
  *hold(*state->active_ai_model) = nullptr;
  *hold(*state->inference_worker) = nullptr;
  {
    auto slot = state->voice_switch_slot->lock();
    if (slot) (*slot)->owner.reset();
  }
  return state;
}

class TempDataFolder {
 public:
  TempDataFolder() {
    root_ = fs::temp_directory_path() / fmt::format("kivo-control-{}-{}", ::getpid(), counter_++);
    fs::create_directories(root_ / "daze.marlquist.app");
  }
  ~TempDataFolder() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  platform::Paths paths() const {
    platform::PathEnvironment environment;
    environment.xdg_data_home = root_.string();
    return platform::Paths(environment);
  }
  fs::path data() const { return root_ / "daze.marlquist.app"; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Polls `done` in real time for at most 20 s (a bound for a loaded machine, not a wait the code
// under test asks for).
inline bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Records every event; any thread.
class Events {
 public:
  std::function<void(std::string, base::json::Value)> sink() {
    return [this](std::string name, base::json::Value) {
      std::lock_guard lock(mutex_);
      names_.push_back(std::move(name));
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(names_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

}  // namespace kivo::app::control_testing
