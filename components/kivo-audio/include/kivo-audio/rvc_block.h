#pragma once
// The conversion path of one captured block: an RVC voice through the inference worker (directly
// or through the bridge thread) over the rolling conversion windows, joined by the SOLA crossfade;
// a fast voice on this thread. Either way the result reaches the per-block output step.
//
//   RvcBlockContext context{.block = std::move(captured), .state = &state, ...};
//   auto outcome = process_realtime_rvc_block(context);
//   if (outcome && context.fallback_silence) reset_output_path(state);
//
// RVC route, per block: latency mode for the window, preprocessing, the silence gate, the capture
// block to the model rate, the conversion windows, the request (skip-head and return length at
// 16 kHz), the answer or fallback silence of the window's duration, inline effects and the formant
// shift, model-rate detection from the answer's length, the volume-aware level, SOLA, the output
// step. A failed, missing or late conversion yields fallback silence and sets `fallback_silence`;
// the caller then resets the output path so that the next block starts cold.
//
// Threads: the audio-passthrough thread. Locks are taken one step at a time; the worker slot's lock
// is held across the worker call and the fault pick-up; on the inline fast-voice form the chain
// slot is locked inside the fast-voice slot. A direct worker call and the bridge wait block this
// thread (the bridge wait at most 2.5 block durations, clamped to [400 ms, 5 s]). The bridge wait
// for the first converted block after Resume (a dry chunk armed for it, voice_handover.h) keeps
// the dry voice playing from the capture's frames, which it appends to `pending_capture_samples`
// for the loop's next block; a direct worker call cannot, and the outputs play only what they hold.
//
// Allocation: through the bridge, a block allocates and frees nothing once the state's scratch
// and resamplers have grown to the voice's block (the answer's buffer is released on the bridge
// thread); the direct worker call allocates its request and answer on this thread, and the first
// block after a reset of the output path rebuilds the resamplers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kivo-audio/audio_error.h"
#include "kivo-audio/conversion_services.h"
#include "kivo-audio/output_block.h"
#include "kivo-audio/realtime_state.h"
#include "kivo-dsp/effect.h"

namespace kivo::audio {

// Built by the passthrough loop for every call; pointers refer to the loop's own state and outlive
// the call. Null pointers and empty handles mean "none".
struct RvcBlockContext {
  std::vector<float> block;            // the captured block, mono, at the capture rate
  bool fast_voice_loaded = false;      // the fast-voice slot holds a voice
  bool mixed_path = false;             // effects run in the output step's hooks; audio stays float
  RealtimeState* state = nullptr;
  std::optional<CapturePair> marker;   // handed to the output step
  std::shared_ptr<FastVoiceSlot> fast_voice_slot;
  Cell<std::int32_t> formant_hundredths;      // the formant shift x 100
  std::uint32_t* consecutive_errors = nullptr;  // failed conversions in a row, saturating
  Cell<std::uint32_t> conversions_ok;
  Cell<std::uint32_t> conversion_failures;    // failed conversions and blocks without a worker
  bool effect_switch = false;                 // the session's effect switch
  Cell<std::uint64_t> chain_selector;         // 0: the live chain, else the second chain
  std::shared_ptr<ChainSlot> daze_chain;      // pending live edits drained before each use
  std::shared_ptr<ChainSlot> second_chain;
  const EffectHookServices* services = nullptr;  // its `drain_live_edits`
  std::shared_ptr<WorkerSlot> worker;
  bool bridge_in_use = false;                 // the bridge switch is on and `bridge` exists
  BridgeState* bridge = nullptr;
  bool float_link = false;                    // ask the worker for float samples
  std::uint64_t block_size = 0;               // the live block size, samples at 16000 Hz
  std::uint32_t* model_rate_reported = nullptr;  // the worker's last reported model rate (40000 at first)
  ConversionReports* session = nullptr;
  FaultTarget fault_target;
  dsp::Effect* formant_effect = nullptr;      // applied to RVC output at a non-zero formant shift
  std::uint32_t effect_rate = 48000;          // the inline chain's rate for 16-bit RVC output

  // Set by the call.
  bool bridge_missed = false;     // the bridge gave no result for this block
  bool fallback_silence = false;  // the block's output is fallback silence: reset the output path
};

std::expected<BlockOutcome, AudioError> process_realtime_rvc_block(RvcBlockContext& context);

// The fast-voice route (`fast_voice_loaded`): the mixed form keeps the 24000 Hz audio in float for
// the output step's hooks; the inline form passes it through 16-bit samples and the effect chain.
std::expected<BlockOutcome, AudioError> process_fast_voice_block(RvcBlockContext& context);

// The inline effect chain over `block` at `rate`: the live chain (its pending live edits drained
// first) when `chain_selector` is 0, else the second chain; each under its slot's lock.
void run_inline_effect_chain(RvcBlockContext& context, std::span<float> block, std::uint32_t rate);

// The answer as floats into `out` (cleared first, its buffer reused): float audio as is, 16-bit
// audio x 1/32768, anything else nothing.
void converted_audio_into(const ConvertedAudio& audio, std::vector<float>& out);

// clamp(x x 32767, -32768, 32767) truncated toward zero, NaN 0; and back as s / 32768.
std::int16_t float_to_pcm16(float x) noexcept;
void floats_to_pcm16(std::span<const float> in, std::vector<std::int16_t>& out);
void pcm16_to_floats(std::span<const std::int16_t> in, std::vector<float>& out);

// The output rate a converted block shows by its length against the window: ratio > 2.75 48000,
// > 2.25 40000, > 1.75 32000, otherwise 16000 (a rate the model-rate correction ignores).
struct DetectedRate {
  float ratio = 0.0f;
  std::uint32_t rate = 16000;
  bool corrects_model = false;  // one of the three model rates
};
DetectedRate detect_model_rate(std::uint64_t output_len, std::uint64_t window_len) noexcept;

// The window's duration at `rate`, rounded to the nearest sample, at least one.
std::uint64_t fallback_silence_samples(std::uint32_t rate, std::uint64_t window_16k) noexcept;

// How long the bridge is waited for: 2.5 block durations, clamped to [400 ms, 5 s].
std::chrono::microseconds bridge_deadline(std::uint64_t block_size_16k) noexcept;

// The captured block to the model rate through the capture resampler, with the capture-side drift
// correction measured against the conversion window, into `out` (cleared first; its buffer is
// reused).
std::expected<void, AudioError> resample_capture_block(RealtimeState& state, std::span<const float> samples,
                                                       std::uint32_t target_rate, std::vector<float>& out);

}  // namespace kivo::audio
