#pragma once
// The engine's streams as the audio-passthrough thread sees them: opening the devices into the
// real-time state, starting and stopping them as one set, swapping a stalled microphone for a
// replacement opened elsewhere (capture_liveness.h), and the per-block helpers that move captured
// audio into the engine.
//
//   auto state = build_realtime_state(std::move(handles));
//   if (auto r = init(*state, input_name, output_name); !r) return r.error();   // opens, starts nothing
//   if (auto r = start_audio_streams(*state); !r) return r.error();            // capture, then output
//   std::vector<float> frame;
//   const std::uint32_t seen = state->capture_wake->word.count();
//   read_capture_frame(*state, frame);               // one 10 ms frame or nothing; never waits
//   if (frame.empty()) wait_for_capture_frame(*state, seen, deadline);
//   convert_to_output_rate(*state, frame, out);      // capture rate -> output rate
//   stop_audio_streams(*state);                      // or drop_realtime_state
//
// Device failures come back as `AudioError::Routed` naming the route ("input", "primary_output"),
// so that the session can keep capture and monitoring when only the primary output failed.
// Log lines (INFO, target rvc_audio::realtime) go through the state's non-blocking log queue.
//
// Threads: the audio-passthrough thread, but for `open_started_capture`, which any thread may call
// and which touches no state; each state slot is locked for one step and the capture, primary and
// monitor slots are never held together.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kivo-audio/audio_error.h"
#include "kivo-audio/realtime_state.h"

namespace kivo::audio {

// The session's record about a captured block, carried through the fast-voice path unchanged:
// its first and last capture instants, when known.
using CaptureBlockMarker = std::optional<CapturePair>;

// A captured block prepared for the fast-voice path.
struct FastVoiceInput {
  std::vector<float> samples;            // the preprocessed block at 16000 Hz
  CaptureBlockMarker capture_marker;     // passed through unchanged
  base::Clock::MonotonicTime prepared_at;  // when the preparation began
  float block_seconds = 0.0f;            // input samples / capture rate
  std::int32_t pitch_semitones = 0;      // the pitch setting at that moment
};

// Opens the capture device (`input_device`, or the system's default input) and, when named, the
// primary output, and installs both in `state` without starting them. There is no default output.
// On failure the state is unchanged.
std::expected<void, AudioError> init(RealtimeState& state, std::optional<std::string_view> input_device,
                                     std::optional<std::string_view> output_device);

// Starts the installed capture stream, then the installed primary output (its fill targets
// refreshed first). Not transactional: a failed output leaves the capture running.
std::expected<void, AudioError> start_audio_streams(RealtimeState& state);

// Stops the pending monitor (released), the capture stream and both outputs (kept in their slots
// without device streams). Never fails.
void stop_audio_streams(RealtimeState& state);

// The samples of one frame `read_capture_frame` hands out: 10 ms at `capture_rate`, rounded to the
// nearest sample, at least one.
std::size_t capture_frame_samples(std::uint32_t capture_rate) noexcept;

// `out` becomes exactly one 10 ms frame at the capture rate, or empty while less is queued. While
// the outputs play the effects voice (latency mode Default) a frame handed out is announced to
// their starvation accounting at once (`announce_effects_frame`), so a stall before it is written
// counts as underruns and starved frames; the caller announces nothing itself.
std::expected<void, AudioError> read_capture_frame(RealtimeState& state, std::vector<float>& out);

// Sleeps on the state's clock until the capture holds the frame read_capture_frame waits for, a
// producer notifies `state.capture_wake` or `deadline` passes; may return early. `seen` is the
// wake word's count read before the read that found less than a frame, so a frame that arrived
// in between ends the wait at once. Allocates and locks nothing; one wake-up per frame whatever
// the device's buffer size.
void wait_for_capture_frame(RealtimeState& state, std::uint32_t seen, base::Clock::MonotonicTime deadline);

// `out` becomes `samples` at the output rate. The mono effects voice follows the primary output's
// clock, once per trim window the output closed: through its variable-ratio resampler at different
// rates; at equal rates a copy while the queue's lowest length before a request stays between
// half the set point and a quarter above it (half the fill target, or one fixed cycle of a device
// that takes longer ones; a capture frame more for a device whose requests vary), outside that
// band the frames read (interpolated) at a pace within 0.2 % of the grid, landing back on it as
// the band is reached, with no delay added. The stereo voice, whose side the caller converts
// beside it, keeps the nominal ratio (a copy at equal rates). Mono or stereo, a queue whose low
// stayed more than 2 ms above the band for two windows (a stall's surplus) asks the output to
// leave out as much of its quiet passages as brings the low back to the set point
// (PlaybackCells::quiet_shave_request). Allocates only while `out` grows (to a frame and two
// samples at equal rates).
std::expected<void, AudioError> convert_to_output_rate(RealtimeState& state, std::span<const float> samples,
                                                       std::vector<float>& out);

// Steers the fast voice's output resampler (24000 Hz -> output rate) after the primary output's
// clock, once per trim window the output closed (PlaybackClock::closed_windows): a queue whose
// lowest length before a request stays above twice the resume hold (two fixed cycles of a device
// that takes longer ones) gets less output per block until it is back, one below half the hold
// (one cycle) more; in between the ratio stays nominal. Within kFastVoiceMaxDriftRatio, gliding.
// Call before each block's resampling. Windows before a lead was taken and windows whose queue
// ran empty leave the ratio alone.
void follow_output_clock_for_fast_voice(RealtimeState& state, VariableRatioResampler& resampler);

// Preprocesses a captured block and brings it to 16000 Hz for the fast-voice path; none for an
// empty block (then nothing changes).
std::expected<std::optional<FastVoiceInput>, AudioError> prepare_fast_voice_input(RealtimeState& state,
                                                                                  std::span<const float> samples,
                                                                                  CaptureBlockMarker capture_marker);

// The same into `out`, whose sample buffer is reused, as is the state's preprocessing scratch: once
// both have grown to a block's size a block allocates nothing. False for an empty block (then
// nothing changes, `out` included).
std::expected<bool, AudioError> prepare_fast_voice_input_into(RealtimeState& state, std::span<const float> samples,
                                                              CaptureBlockMarker capture_marker, FastVoiceInput& out);

// What opening a capture stream for the engine needs, copied out of the state so that another
// thread can open one: the host, the wake signal every capture stream of the state notifies, and
// the rate the engine runs its capture at.
struct CaptureOpening {
  std::shared_ptr<base::audio::AudioHost> host;  // null: no device can be opened
  std::shared_ptr<CaptureWake> wake;
  std::uint32_t capture_rate = 48000;  // Hz
};

// The state's opening; the audio-passthrough thread.
CaptureOpening capture_opening(const RealtimeState& state);

// Opens and starts a capture stream on `device_name` (none: the default input) for an engine
// whose capture runs at `opening.capture_rate`. Any thread; waits for the device. A stream at
// another rate is refused ("Microphone format changed; ...") and released on the calling thread.
std::expected<CaptureStream, AudioError> open_started_capture(const CaptureOpening& opening,
                                                              std::optional<std::string_view> device_name);

// Takes the capture stream out of the state, which is then without capture; the caller releases
// it (off the audio-passthrough thread: a stream's end waits for its device thread). Allocates
// nothing.
std::optional<CaptureStream> take_capture(RealtimeState& state);

// Installs a started replacement capture stream: resets the output path and the preprocessing
// chain, then swaps the stream in. The stream the state held before, if any, comes back for the
// caller to release. Allocates nothing.
std::optional<CaptureStream> install_capture(RealtimeState& state, CaptureStream stream);

}  // namespace kivo::audio
