#pragma once
// The headphone monitor route: a worker thread, "monitor-opener", looks up, opens, starts and
// watches monitor outputs and releases the ones that leave the route, so that the
// audio-passthrough thread only switches the route in short steps.
//
//   ensure_monitor_opener(state);
//   send_monitor_command(*state.monitor_opener, {MonitorOpenerCommand::Open{name, adoption, gen}});
//   ... on every pass of the loop ...
//   if (auto reply = poll_monitor_reply(*state.monitor_opener))
//     if (auto* output = std::get_if<PlaybackStream>(&reply->result))
//       activate_monitor_route(state, std::move(*output), name);
//   deactivate_monitor_route(state);
//
// The opener answers every Open with exactly one reply carrying the command's generation and a
// running output or an error ("[AUDIO_DEVICE_NOT_FOUND]", "[AUDIO_DEVICE_AMBIGUOUS]" or
// "[MONITOR_START_TIMEOUT]" inside its text where they apply). It serves commands in order, logs
// nothing, and ends once its command channel is closed and empty. Its waits run on the clock it is
// given.
//
// Threads: the audio-passthrough thread owns the state and the link; the opener thread owns what
// it is sent. Sending and polling never block.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "kivo-base/clock.h"
#include "rvc-audio/playback.h"
#include "rvc-audio/realtime_state.h"

namespace kivo::audio {

inline constexpr std::string_view kMonitorOpenerThreadName = "monitor-opener";
inline constexpr std::size_t kMonitorOpenerStackBytes = 2 * 1024 * 1024;
inline constexpr std::chrono::seconds kMonitorStartWait{8};
inline constexpr std::chrono::milliseconds kMonitorStartPoll{5};
inline constexpr std::string_view kMonitorStartTimeoutText =
    "[MONITOR_START_TIMEOUT] Headphone playback did not start.";

// The opener thread's ends of the two channels.
struct MonitorOpenerEnds {
  std::shared_ptr<MonitorChannel<MonitorOpenerCommand>> commands;
  std::shared_ptr<MonitorChannel<MonitorOpenerReply>> replies;
};

// Sends a command; when the opener has ended, hands it back.
std::expected<void, MonitorOpenerCommand> send_monitor_command(MonitorOpenerLink& link, MonitorOpenerCommand command);
// The next reply, without waiting.
std::optional<MonitorOpenerReply> poll_monitor_reply(MonitorOpenerLink& link);
// Closes the state's ends: the opener serves what is queued, then ends; its later replies are
// dropped with the outputs they carry.
void close_monitor_opener(std::optional<MonitorOpenerLink>& link);

// Starts the opener thread when none runs; when the thread cannot be created the link stays empty
// (the session then opens monitors itself).
void ensure_monitor_opener(RealtimeState& state);

// The opener thread's body; `host` to find and open devices, `clock` for the start wait.
void run_monitor_opener(MonitorOpenerEnds ends, std::shared_ptr<platform::audio::AudioHost> host,
                        const base::Clock& clock);

// Applies the session's cells and fill targets to a new, not yet started output.
void adopt_monitor_output(MonitorAdoption adoption, PlaybackStream& output);

// Makes a started output the active monitor; a previous one is retired after the new one is in.
void activate_monitor_route(RealtimeState& state, PlaybackStream output, std::string_view device_name);
void deactivate_monitor_route(RealtimeState& state);

// Takes a monitor output leaving the route out of service: its counters go to
// `retired_monitor_health`, the output is stopped and released on the opener (or here).
void retire_monitor_output(RealtimeState& state, PlaybackStream output);

// Releases an output that never became the active monitor, through the opener when `link` is given.
void dispose_monitor_output(MonitorOpenerLink* link, PlaybackStream output);

void record_retired_monitor_health(RealtimeState& state, const PlaybackHealthSnapshot& snapshot);

// The output's counters, each taken one reset to 0 (the retire step's reading).
PlaybackHealthSnapshot take_playback_health(PlaybackStream& output);

}  // namespace kivo::audio
