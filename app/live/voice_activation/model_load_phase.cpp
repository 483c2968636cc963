/*
 * Keeps one phase for the whole process, set from each reported stage, and tells listeners only
 * when it changes.
 */
#include "app/live/voice_activation/model_load_phase.h"

#include <string>

#include "kivo-base/log.h"

namespace kivo::app {
namespace {

std::shared_ptr<spdlog::logger> model_load_phase_log() { return base::logger("app_lib"); }

}  // namespace

std::atomic<std::uint8_t>& model_load_phase() noexcept {
  static std::atomic<std::uint8_t> phase{static_cast<std::uint8_t>(ModelLoadPhase::kIdle)};
  return phase;
}

void track_model_load_phase(const base::json::Value& payload, const EventSink& events) {
  ModelLoadPhase phase = ModelLoadPhase::kIdle;
  if (payload.is_string()) {
    const std::string text = payload.get<std::string>();
    if (text == "loading") phase = ModelLoadPhase::kLoading;
    if (text == "warming") phase = ModelLoadPhase::kWarming;
  }
  // Storing and fetching the old value in one atomic step lets just one of two simultaneous equal
  // reports see a change and emit.
  const std::uint8_t previous = model_load_phase().exchange(static_cast<std::uint8_t>(phase));
  if (previous == static_cast<std::uint8_t>(phase) || !events) return;
  // A throwing sink is only logged; the new phase stays stored.
  try {
    events("control-state-changed", base::json::Value(nullptr));
  } catch (...) {
    model_load_phase_log()->warn("Failed to emit control-state-changed event");
  }
}

}  // namespace kivo::app
