#pragma once
// The joins between the dry voice and the AI voice when Pause and Resume switch the live voice.
//
// Resume: the AI voice answers a whole block (and its conversion) after the switch. Until then the
// dry voice keeps playing, and the first converted block fades in from it over one chunk:
//
//   convert_to_output_rate(state, chunk, dry);
//   arm_dry_handover(state, dry);            // before the voice path runs on the chunk
//   ... process_realtime_rvc_block / process_fast_voice_output_block ...
//   if (play_dry_handover(state)) { /* no converted block yet: the dry chunk played */ }
//
// The output step takes the armed chunk for the first block it delivers: that block's first
// samples become a crossfade from the dry chunk into the converted sound, which follows the dry
// chunks already queued without a seam.
//
// The conversion of that block can take longer than the outputs hold: while it waits for the
// bridge, the conversion step calls `play_dry_while_converting`, which plays the armed chunk and
// the capture's frames as they complete, keeping back their last 2.5 ms as the armed sound the
// block then fades in from. Those frames go on into the loop's next block
// (`pending_capture_samples`), as the loop itself would have put them.
//
// Pause: the conversion path's queue still holds converted sound, up to a block of it.
// `hand_voice_to_dry` drops it from the outputs, plays on at most half the effects voice's fill
// target (10 ms; a whole cycle on a device of fixed cycles) of it and makes the dry chunk a
// crossfade from the converted sound that followed there, so that the dry voice takes over within
// one chunk:
//
//   convert_to_output_rate(state, chunk, dry);
//   hand_voice_to_dry(state, dry);           // the first plain chunk after the voice path
//   write_effects_block(state, dry);
//
// Threads: the audio-passthrough thread. Allocation: nothing for chunks and blocks up to
// `kOutputBlockRoomFrames` (the buffers are sized when the state is built).

#include <span>
#include <vector>

#include "kivo-audio/realtime_state.h"

namespace kivo::audio {

// Keeps `dry` (at the output rate) for the next block the output step delivers.
void arm_dry_handover(RealtimeState& state, std::span<const float> dry);

// True, after writing it to the outputs, when the armed dry chunk was not taken by a converted
// block; false when nothing was armed. The latency mode stays as it is.
bool play_dry_handover(RealtimeState& state);

// While a dry chunk is armed: writes it to the outputs but for its last 2.5 ms, then reads every
// whole frame the capture holds, appends it to `pending_capture_samples` and plays it the same
// way at the output rate, the last 2.5 ms of the dry voice staying armed. A frame is read only
// while `pending_capture_samples` has room for it without growing. Nothing when no chunk is armed.
void play_dry_while_converting(RealtimeState& state);

// The output step's part: `block` (at the output rate) fades in from the armed dry chunk over the
// chunk's length; the chunk is then no longer armed. Nothing for an empty block.
void crossfade_from_dry_handover(RealtimeState& state, std::span<float> block);

// Keeps the newest samples of a block the output step pushes to the primary output.
void remember_voice_output(RealtimeState& state, std::span<const float> block);

// Switches the outputs to the effects voice's latency mode and hands the converted sound still
// queued on the primary output over to `dry` (the first dry chunk at the output rate, crossfaded
// in place). Nothing but the mode change when the conversion path pushed nothing since the last
// handover or reset of the output path.
void hand_voice_to_dry(RealtimeState& state, std::span<float> dry);

// `to` becomes a crossfade over its first `from.size()` samples (at most its length) from `from`
// into itself.
void crossfade_into(std::span<float> to, std::span<const float> from) noexcept;

}  // namespace kivo::audio
