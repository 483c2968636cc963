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
// "[MONITOR_START_TIMEOUT]" inside its text where they apply). It serves commands in order, one at
// a time (a Retire queued behind an Open waits for that open), logs nothing, and ends once its
// command channel is closed and empty. Its waits run on the clock it is given, which must outlive
// the thread.
//
// Channel ends close themselves: when the last copy of an end goes, its side of the channel is
// marked closed and the other side woken. Dropping the state's link therefore lets the opener
// finish what is queued and end; a reply that finds its receiver gone is dropped and the output
// in it stopped on the opener thread.
//
// Each channel is a single-producer single-consumer ring of kMonitorChannelCapacity records, so
// sending and polling never lock, wait or allocate (a send wakes the idle opener through a futex
// word): the audio-passthrough thread shares no lock with the opener. A command that finds its
// ring full is handed back as when the opener has ended; the opener waits out a full reply ring.
// A reply queued just before its receiver went is released with the channel, which stops its
// output.
//
// Threads: the audio-passthrough thread owns the state and the link (the commands' only sender
// and the replies' only receiver); the opener thread owns what it is sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "kivo-base/audio_device.h"
#include "kivo-base/clock.h"
#include "kivo-audio/playback.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::audio {

inline constexpr std::string_view kMonitorOpenerThreadName = "monitor-opener";
inline constexpr std::size_t kMonitorOpenerStackBytes = 2 * 1024 * 1024;
// The opener gives up on a start after this long even when the watchdog has not.
inline constexpr std::chrono::seconds kMonitorStartWait{8};
inline constexpr std::chrono::milliseconds kMonitorStartPoll{5};
// Records each channel holds: far more than the transitions a session queues while one open waits.
inline constexpr std::size_t kMonitorChannelCapacity = 64;
// How long the opener waits before it retries a reply that found the reply ring full.
inline constexpr std::chrono::milliseconds kMonitorReplyRetry{5};
inline constexpr std::string_view kMonitorStartTimeoutText =
    "[MONITOR_START_TIMEOUT] Headphone playback did not start.";

// The opener thread's ends of the two channels: commands in, replies out.
struct MonitorOpenerEnds {
  std::shared_ptr<MonitorChannel<MonitorOpenerCommand>> commands;
  std::shared_ptr<MonitorChannel<MonitorOpenerReply>> replies;
};

// Two fresh channels, as the state's link and the opener's ends, each end closing its side of
// its channel when its last copy goes.
std::pair<MonitorOpenerLink, MonitorOpenerEnds> make_monitor_opener_channels();

// Queues a command; when the opener has ended (its command end is gone), hands the command back.
std::expected<void, MonitorOpenerCommand> send_monitor_command(MonitorOpenerLink& link, MonitorOpenerCommand command);
// The oldest queued reply, without waiting.
std::optional<MonitorOpenerReply> poll_monitor_reply(MonitorOpenerLink& link);
// Drops the state's ends: the opener serves what is queued, then ends; its later replies are
// dropped with the outputs they carry.
void close_monitor_opener(std::optional<MonitorOpenerLink>& link);

// Starts the opener thread on the state's host and clock when no link exists, owned by the
// process's job threads (it ends once its link closes); when the thread cannot be created the
// link stays empty (the session then opens monitors itself).
void ensure_monitor_opener(RealtimeState& state);

// The opener thread's body: serves commands until the command channel is closed and empty.
// `host` finds and opens devices (none: every lookup fails as not found); `clock` times the start
// wait and is the clock the outputs' `started_at` is read from.
void run_monitor_opener(MonitorOpenerEnds ends, std::shared_ptr<base::audio::AudioHost> host,
                        const base::Clock& clock);

// Applies the session's cells and fill targets to a new, not yet started output.
void adopt_monitor_output(MonitorAdoption adoption, PlaybackStream& output);

// Makes a started output the active monitor; a previous one is retired after the new one is in,
// so the slot is never empty on the way. Releases `pending_monitor`.
void activate_monitor_route(RealtimeState& state, PlaybackStream output, std::string_view device_name);
// Switches the route off (flags, resampler, latency figures), retiring the active output if any.
void deactivate_monitor_route(RealtimeState& state);

// Takes a monitor output leaving the route out of service: its counters go to
// `retired_monitor_health`, the output is stopped and released on the opener (or here).
void retire_monitor_output(RealtimeState& state, PlaybackStream output);

// Releases an output that never became the active monitor, through the opener when `link` is
// given (or here when the opener has ended). Its counters are not recorded.
void dispose_monitor_output(MonitorOpenerLink* link, PlaybackStream output);

void record_retired_monitor_health(RealtimeState& state, const PlaybackHealthSnapshot& snapshot);

// The output's counters, each taken one reset to 0 (`current_gap_frames` only read), with its
// fill targets, rate and channels.
PlaybackHealthSnapshot take_playback_health(PlaybackStream& output);

}  // namespace kivo::audio
