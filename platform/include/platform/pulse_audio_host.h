#pragma once
// The PulseAudio host of the audio device layer (also served by PipeWire's PulseAudio service).
//
// A device's name is its PulseAudio description, its id the sink or source name; sinks are render
// devices, sources (monitor sources included) capture devices. The default configuration is the
// sink's or source's own sample format, with the format mapped to the nearest of the ten
// (s16 and a-law/u-law to i16, s24 and s32 to i32, float to f32, u8 to u8; the server converts).
// Streams ask for low-latency buffering: 10 ms fragments (capture) and a 20 ms target with 5 ms
// requests (playback; a stream on a shared connection 100 ms with 25 ms requests). Each stream runs its own threaded main loop, named "audio-capture" or
// "audio-output"; instants are CLOCK_MONOTONIC shifted by the stream's reported latency. A stream
// stays on its device: when the device goes, the stream fails (its error callback runs) instead of
// moving to the server's default. A playback stream built with `StreamConfig::server_underflows`
// counts there each underflow notice of the server (pa_stream_set_underflow_callback), on the
// stream's loop thread. When the server goes, every stream fails and `server_losses`
// rises; nothing reconnects by itself.
//
// On a PipeWire server (pipewire-pulse), a stream that keeps a connection of its own (the live
// voice's; `StreamConfig::share_connection` false) is a native PipeWire stream instead, processed
// on PipeWire's real-time data thread as the server's own loopback is, on the PipeWire socket that
// the pipewire-pulse process behind the PulseAudio socket uses: `node.latency` of the same 5 ms
// (playback) and 10 ms (capture), callbacks of one graph cycle each on a thread named as above,
// instants from the graph's clock and the delay PipeWire reports, and no count in
// `server_underflows`, for which PipeWire sends no notice (src/audio/pipewire_streams.h). When PipeWire cannot be
// reached so, the stream takes the PulseAudio protocol and the reason is logged once.
//
// Every call opens its own connection; no server is autospawned. With no server reachable,
// `devices()` fails with a backend-specific error carrying PulseAudio's text.

#include <memory>
#include <string>

#include "platform/device_interface.h"

namespace kivo::platform::audio {

// `server` as libpulse understands it ("unix:/path/native"); empty for libpulse's own choice
// (PULSE_SERVER, then the user's default).
std::unique_ptr<AudioHost> make_pulse_audio_host(std::string server = {});

}  // namespace kivo::platform::audio
