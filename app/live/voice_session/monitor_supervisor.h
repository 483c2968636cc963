#pragma once
// The audio thread's side of Hear Yourself: it opens, closes and watches the monitor output for
// the transitions other threads stage on the route state, recovers a failed output once (500 ms
// later, at most once in 30 s) and plays the monitor sound check.
//
//   MonitorSupervisor monitor(live.monitor_route, state.monitor_volume_percent, clock);
//   monitor.start(realtime);   // the configured route, at session start
//   monitor.step(realtime);    // once per loop iteration
//   monitor.stop();            // teardown: a pending transition fails with MONITOR_AUDIO_STOPPED
//
// Nothing here waits: outputs are opened by the engine's "monitor-opener" thread or directly with
// a start that is polled on the next iterations. The tone buffer is sized at construction, so a
// step allocates nothing.
//
// Threads: the audio-passthrough thread only; the route state is shared under its own lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/voice_setup/audio_routes/monitor_route.h"
#include "kivo-base/clock.h"
#include "kivo-audio/locked.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::app {

inline constexpr std::string_view kMonitorAudioStoppedCode = "MONITOR_AUDIO_STOPPED";

// The failure code of an open error's text: MONITOR_DEVICE_NOT_FOUND, MONITOR_DEVICE_AMBIGUOUS or
// MONITOR_START_TIMEOUT where the text carries their device codes, else `fallback`.
std::string_view monitor_open_failure_code(std::string_view error_text, std::string_view fallback) noexcept;

// The 440 Hz sound check of 120 ms at `rate` (clamped to 8000..192000 Hz), amplitude 0.05, with
// 10 ms linear fades, scaled by `volume_percent` (100: unscaled), written into `into` (its
// capacity is kept: no allocation once it holds 23040 samples).
std::span<const float> render_monitor_test_tone(std::vector<float>& into, std::uint32_t rate,
                                                std::uint32_t volume_percent);

// Opens (or closes) the monitor output for a staged transition. True when a start is under way
// (an opener reply or a starting output is awaited); otherwise the transition is settled or no
// longer current.
bool apply_monitor_transition(audio::RealtimeState& state, MonitorRouteState& route, const MonitorRouteTicket& ticket,
                              std::string_view default_code);

class MonitorSupervisor {
 public:
  MonitorSupervisor(std::shared_ptr<MonitorRouteState> route, audio::Cell<std::uint32_t> monitor_volume,
                    const base::Clock& clock);

  // Stages the configured route (a disabled one commits at once) and applies it.
  void start(audio::RealtimeState& state);
  void step(audio::RealtimeState& state);
  // Fails a transition still pending with MONITOR_AUDIO_STOPPED, waking its waiters.
  void stop();

  std::uint64_t tones_played() const noexcept { return tones_played_; }

 private:
  void take_opener_replies(audio::RealtimeState& state);
  void poll_starting_candidate(audio::RealtimeState& state);
  void check_health(audio::RealtimeState& state);
  void apply_new_transition(audio::RealtimeState& state);
  void serve_test_tone(audio::RealtimeState& state);

  std::shared_ptr<MonitorRouteState> route_;
  audio::Cell<std::uint32_t> monitor_volume_;
  const base::Clock& clock_;
  std::uint64_t seen_generation_ = 0;
  std::vector<float> tone_;
  std::uint64_t tones_played_ = 0;
};

}  // namespace kivo::app
