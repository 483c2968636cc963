#pragma once
// The live session's playback health: the half-second tick that copies the outputs' counters into
// the shared SessionPlaybackCounters and notices a primary output whose callbacks stopped, and the
// "SESSION_PLAYBACK_HEALTH" record written when the session ends.
//
//   auto [primary, monitor] = audio::snapshot_playback_health(engine);
//   run_playback_health_tick(counters, primary, monitor, facts);      // audio thread, every 500 ms
//
// Threads: the audio-passthrough thread writes; anyone reads the counters.

#include <cstdint>
#include <optional>
#include <string>

#include "app/voice_setup/app_state/session_playback_counters.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::app {

// What the tick needs to know of the session besides the snapshots.
struct PlaybackTickFacts {
  bool voice_path = false;     // rvc_enabled set, passthrough_enabled clear
  bool rvc_fault = false;      // the loop muted the voice after a fault
  bool voice_present = false;  // a worker client exists or a fast voice is loaded
  std::uint32_t output_level = 0;  // output RMS x 10000
  std::uint64_t elapsed_ms = 0;    // since the previous tick
};

// Output RMS x 10000 from which playback counts as active.
inline constexpr std::uint32_t kActivePlaybackLevel = 30;
inline constexpr std::uint64_t kMaxActivePlaybackStepMs = 1000;

void run_playback_health_tick(SessionPlaybackCounters& counters,
                              const std::optional<audio::PlaybackHealthSnapshot>& primary,
                              const std::optional<audio::PlaybackHealthSnapshot>& monitor,
                              const PlaybackTickFacts& facts) noexcept;

// "Some(PlaybackHealthSnapshot { sample_rate: 48000, ... })" or "None".
std::string playback_health_text(const std::optional<audio::PlaybackHealthSnapshot>& snapshot);

// The end-of-session record: info, target "app_lib", "SESSION_PLAYBACK_HEALTH" with session,
// primary and monitor.
void log_session_playback_health(const std::optional<audio::PlaybackHealthSnapshot>& primary,
                                 const std::optional<audio::PlaybackHealthSnapshot>& monitor);
std::string session_playback_health_line(const std::optional<audio::PlaybackHealthSnapshot>& primary,
                                         const std::optional<audio::PlaybackHealthSnapshot>& monitor);

}  // namespace kivo::app
