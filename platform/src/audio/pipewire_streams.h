// The live voice's data streams on a PipeWire server, as native PipeWire streams.
//
// pipewire-pulse moves the data of every PulseAudio-protocol stream on its main thread, an ordinary
// thread that a loaded machine lets miss graph cycles (a hole of one quantum each time). A native
// `pw_stream` built with PW_STREAM_FLAG_RT_PROCESS is processed on the client's real-time data
// thread instead, as the server's own loopback is. Device lists, modules and defaults stay on the
// PulseAudio protocol; only a stream's data takes this path.
//
// Each stream has a context, a core connection and a `pw_thread_loop` of its own. The loop thread
// (named "audio-capture" or "audio-output") follows the stream's and the core's events; the
// context's data thread, given the same name and raised as platform/thread_priority.h raises an
// audio thread, runs the data callback in the stream's process callback, one buffer per graph
// cycle (a cycle is the graph's quantum, the largest power of two of frames within the smallest
// `node.latency` of the graph's streams: 256 frames at 48 kHz for a stream that asks 10 ms, more
// where the desktop raises the graph's minimum; a playback stream asks at least 10 ms, see
// kPlaybackNodeLatencyUs). A playback buffer is a whole cycle, whatever the
// stream holds, and its data callback is told so (OutputCallbackInfo::cycle_frames). The error
// callback runs on the data thread too, so it never overlaps the data callback.
//
// What a cycle cannot ride out: the buffer a cycle fills is the one the sink mixes in that cycle,
// and nothing of it waits at the server. When the whole machine stands still for longer than a
// cycle (a loaded virtual machine whose host withholds its processors for 3 to 13 ms), a sink
// that keeps time by a timer (PipeWire 0.3's null sinks, the virtual cable among them) runs the
// cycles it missed back to back once it runs again, each before its clients have woken: the sink
// mixes a quantum of silence for this stream per such cycle (a capture loses as many), though the
// data callback had its frames ready. A larger quantum (node.latency) rides out longer stalls, at
// that much more latency, and only with a producer that keeps more than a quantum queued: 128-frame
// cycles (a playback stream that asked 5 ms) took a gap per stall of 3 ms or more; 256-frame ones
// ride out the stalls shorter than 5.3 ms, as the server's own loopbacks at that quantum do.
//
// The stream ends with its node: it never follows the server to another device (no reconnect, no
// fallback), and the device leaving reports kDeviceNotAvailable. The server going raises the
// shared loss count once and reports a backend-specific "Connection terminated". PipeWire sends a
// client no underflow notice of its stream, so a native stream counts nothing in
// `server_underflows`: a jump of the graph's clock between two cycles is no measure of it (one run
// counted 74 such jumps where the sink's output had one hole).

#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device_interface.h"

namespace kivo::platform::audio::detail {

struct PipeWireStreamRequest {
  std::string remote;        // the PipeWire socket, an absolute path
  std::string node;          // the `node.name` of the sink or source
  bool capture_sink = false; // a capture of the sink `node` (its monitor)
  Direction direction = Direction::kRender;
  SampleFormat format = SampleFormat::kF32;
  std::uint32_t sample_rate = 0;    // Hz
  std::uint16_t channels = 0;
  std::uint32_t latency_us = 0;     // the stream's `node.latency`
  const char* thread_name = "";     // at most 15 characters
  InputDataCallback input;
  OutputDataCallback output;
  StreamErrorCallback error;
  std::shared_ptr<std::atomic<std::uint64_t>> server_losses;
};

struct PipeWireStreamFailure {
  DeviceError error;
  // The server itself could not be reached or refused the client: another path may serve the
  // stream. False when the server answered and refused the stream (its node is gone).
  bool unreachable = false;
  // The request's callbacks, untouched, for the path that serves the stream instead.
  InputDataCallback input{};
  OutputDataCallback output{};
  StreamErrorCallback on_error{};
};

// Connects the stream and waits, bounded, until the server links it to its node. Not from a
// device callback.
std::expected<std::unique_ptr<StreamBackend>, PipeWireStreamFailure> build_pipewire_stream(PipeWireStreamRequest request);

// The socket a PipeWire client started with `environment` (NAME=value entries) connects to, as
// libpipewire looks it up: PIPEWIRE_REMOTE when it is a path, else that name (default
// "pipewire-0") in PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR or USERPROFILE, the first one set. None
// when no folder is set.
std::optional<std::string> pipewire_remote_path(const std::vector<std::string>& environment);

}  // namespace kivo::platform::audio::detail
