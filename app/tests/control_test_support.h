#pragma once
// What the control tests share: a live voice for each test over the process's audio routes, voice
// switching and pipeline settings, a temporary data folder, an event recorder and a bounded
// real-time wait.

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

#include "app/live/live_voice/live_voice.h"
#include "app/live/live_voice/live_voice_state.h"
#include "app/voice_setup/app_state/live_parameters.h"
#include "kivo-base/clock.h"
#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"
#include "platform/paths.h"

namespace kivo::app::control_testing {

namespace fs = std::filesystem;

inline base::ManualClock& state_clock() {
  static base::ManualClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  return clock;
}

// The process's audio routes' state, on `state_clock`.
inline std::shared_ptr<AudioRouting> control_routing() {
  static const std::shared_ptr<AudioRouting> routing = AudioRouting::create(state_clock());
  return routing;
}

// The process's voice switching.
inline std::shared_ptr<VoiceSwitching> control_switching() {
  static const std::shared_ptr<VoiceSwitching> switching = VoiceSwitching::create();
  return switching;
}

// The process's voice pipeline settings.
inline std::shared_ptr<PipelineSettings> control_pipeline() {
  static const std::shared_ptr<PipelineSettings> pipeline = PipelineSettings::create();
  return pipeline;
}

// A live voice of its own for one test, on `state_clock`, over `control_routing`,
// `control_switching` and `control_pipeline`, with no pitch or formant shift and both volumes at
// 100 %; each call makes another.
inline std::shared_ptr<LiveVoice> make_control_live_voice(std::shared_ptr<LabPreviewWatch> lab = nullptr) {
  auto live = std::make_shared<LiveVoice>(
      state_clock(), control_routing(), control_switching(), control_pipeline(), LiveParameterSlot::create(),
      std::make_shared<ActiveLibraryVoice>(), std::make_shared<std::atomic<bool>>(false),
      std::make_shared<base::PoisonMutex<std::optional<std::string>>>(), std::move(lab));
  live->state().live_parameters->update([](LiveParameters& values) {
    values.pitch_semitones = 0;
    values.formant_hundredths = 0;
    values.output_volume_percent = 100;
    values.monitor_volume_percent = 100;
  });
  return live;
}

// Puts what `control_switching` holds back as at launch and returns the clock the control tests run
// on, so that a fixture's first member does both.
inline const base::Clock& control_state_at_launch() {
  control_switching()->voice_activation_busy.store(false);
  {
    auto slot = control_switching()->voice_switch_slot->lock();
    if (slot) (*slot)->owner.reset();
  }
  return state_clock();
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

#include "app/live/voice_controls/control_context.h"
#include "kivo-dsp/control_runtime.h"
#include "kivo-dsp/effect_chain.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/graph_plan.h"

namespace kivo::app::control_testing {

// A graph chain without effects whose control section holds `macros` (id, steps, value).
struct MacroSpec {
  std::string id;
  std::uint32_t steps = 0;
  float value = 0.5f;
};
inline dsp::EffectChain macro_chain(const std::vector<MacroSpec>& specs) {
  dsp::GraphPlan plan;
  plan.controls.emplace();
  for (const MacroSpec& wanted : specs) {
    dsp::MacroRuntime macro;
    macro.id = wanted.id;
    macro.label = "Label " + wanted.id;
    macro.value = wanted.value;
    macro.default_value = 0.5f;
    macro.step_count = wanted.steps;
    plan.controls->macros.push_back(std::move(macro));
  }
  plan.controls->dirty = false;
  return dsp::EffectChain(std::vector<std::unique_ptr<dsp::Effect>>{}, std::move(plan));
}

// A classic chain of one gain effect.
inline dsp::EffectChain gain_chain() {
  dsp::EffectChain chain;
  chain.add_effect(dsp::create_effect("gain"));
  return chain;
}

inline float macro_value(LiveVoice& live, const std::string& id) {
  auto running = live.state().live_effect_chain->lock();
  for (const auto& macro : running->plan()->controls->macros) {
    if (macro.id == id) return macro.value;
  }
  return -1.0f;
}

// Poisons the slot's mutex by failing while holding it.
inline void poison_slot(VoiceSwitching& switching) {
  try {
    auto held = switching.voice_switch_slot->lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
}

inline void heal_slot(VoiceSwitching& switching) { switching.voice_switch_slot->clear_poison(); }

}  // namespace kivo::app::control_testing
