#pragma once
// The window's commands for listen mode, the monitor ("Hear Yourself") route, the two volumes,
// the level meters and the monitor sound check.
//
//   auto started = start_listen(live, clock, paths, events);   // "Listen mode started - you should hear yourself"
//   OutputLevel level = read_output_level(live);
//
// Reads of levels and counters take no lock; start_listen starts the "listen-mode" thread and
// stop_listen waits for it to end.
//
// Threads: command threads (set_monitor_route on the blocking pool); never the audio thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/base/commands/command_binding.h"
#include "app/base/commands/command_table.h"
#include "app/live/voice_session/audio_session.h"
#include "platform/paths.h"
#include "kivo-base/clock.h"

namespace kivo::app {

struct LiveVoice;

inline constexpr std::string_view kListenStartedText = "Listen mode started - you should hear yourself";
inline constexpr std::string_view kListenStoppedText = "Listen mode stopped";
inline constexpr std::string_view kListenNotRunningText = "Listen mode not running";
inline constexpr std::string_view kListenRunningText = "Listen mode already running";

// Starts listen mode on the configured input and output (none: the system's defaults), its thread
// with `stack_bytes` of stack (0: the system's default). When the thread cannot start nothing runs
// and the flag is clear again: "Failed to spawn listen thread: {error}".
std::expected<std::string, std::string> start_listen(LiveVoice& live, const base::Clock& clock, const platform::Paths& paths,
                                                     const EventSink& events, std::size_t stack_bytes = 0);
// Stops listen mode and waits until its thread has ended.
std::string stop_listen(LiveVoice& live);

struct OutputLevel {
  float rms = 0.0f;
  double rms_dbfs = -120.0;
  float peak = 0.0f;
  double peak_dbfs = -120.0;
  bool clipping = false;
  bool audio_running = false;
  std::uint32_t output_volume_percent = 0;
  std::uint64_t primary_callback_count = 0;
  std::uint64_t primary_stalled_intervals = 0;
  std::string primary_route_state;  // "inactive", "unavailable", "muted", "starting", "stalled", "delivering", "open_silent"
  std::uint64_t capture_callback_count = 0;
  bool capture_healthy = false;
  std::uint64_t capture_recoveries = 0;

  // The thirteen camelCase keys in order.
  std::string written() const;
};

OutputLevel read_output_level(LiveVoice& live);

// Places a sound-check request for the audio thread, or the refusal's text.
std::expected<void, std::string> play_monitor_test_tone(LiveVoice& live);

// Binds start_listen, stop_listen, set_monitor_route, get_monitor_route_status, the volume
// commands, get_output_level, play_monitor_test_tone and get_input_level.
void register_hear_yourself_commands(commands::CommandRegistry& registry);

}  // namespace kivo::app
