#pragma once
// The interface of every audio effect and sound source that can stand in an effect chain or a
// voice graph.
//
//   class Gain final : public kivo::dsp::Effect {
//    public:
//     void process(std::span<float> samples, std::uint32_t sample_rate) noexcept override;
//     std::string_view type_id() const noexcept override { return "gain"; }
//     ...
//   };
//
// Audio is mono 32-bit float, one block at a time, processed in place; sample rates are Hz. An
// effect is created in its default state for 48000 Hz, enabled, and is told the real rate with
// every block; an effect whose state depends on the rate re-derives it when the rate changes,
// without allocating once `set_sample_rate` prepared it for that rate.
//
// Stereo is carried as a mid signal (the block every `process` call sees) and an optional side
// signal. `stereo_class` says how an effect treats the side signal: `MonoOnly` effects process mid
// only and the side signal counts as absent after them; the runtime gives the side signal of a
// `LinkedGain` effect the gain the effect applied to mid; `NativeStereo` effects compute the side
// output themselves through `set_stereo` and `process_stereo`, then process mid as usual.
//
// Threads: an instance is used by one thread at a time. Once it belongs to a running chain every
// operation runs on the audio thread; `process`, `process_with_side_input`, `process_stereo`,
// `set_param`, `take_params_from`, `set_graph_context`, `set_enabled` and `reset` never allocate,
// lock, block, log or throw. `params`, `set_params` and `set_stereo(true)` may allocate and are
// called off the hot path. `param_descriptors`, `side_input_names`, `type_id` and `display_name`
// return static data.
//
// Ownership: held as `std::unique_ptr<Effect>` by its chain or graph node.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kivo-base/error.h"
#include "kivo-base/json.h"

namespace kivo::dsp {

// The rates, in Hz, that chains and graphs run effects at. An effect lays out its rate-dependent
// buffers for `kMaxSampleRate` at creation, or prepares them in `set_sample_rate`, so that a block
// at any of these rates never makes `process` allocate.
inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 192000;

// One live-settable parameter. All texts are static.
struct ParamDescriptor {
  std::string_view key;    // the parameter's name in `params` and `set_param` ("gain_db")
  std::string_view label;  // shown to users ("Gain")
  // "dB", "Hz", "ms", "st" (semitones), "ct" (cents), ":1", "x", "oct", "key" (pitch class 0..11),
  // "steps", "song" (an index), or empty.
  std::string_view unit;
  float min = 0.0f;
  float max = 0.0f;
  float step = 0.0f;
};

enum class StereoClass : std::uint8_t {
  MonoOnly = 0,      // processes mid only; the side signal counts as absent afterwards
  LinkedGain = 1,    // a level processor: the side signal receives the gain applied to mid
  NativeStereo = 2,  // computes its own side output through `set_stereo` / `process_stereo`
};

// What the graph runtime hands a context-aware node before its `process` call of the same block.
struct GraphContext {
  static constexpr std::size_t kMaxEvents = 16;

  struct VoiceStart {
    std::uint32_t offset = 0;          // sample offset of the event inside the current block
    std::uint32_t silence_before = 0;  // samples the voice gate was closed before it opened, saturating
  };
  struct Onset {
    std::uint32_t offset = 0;      // sample offset inside the current block
    std::uint32_t gap_before = 0;  // samples of the last stretch below the onset floor, 0 when none
  };
  // The latest analysis snapshot at or before the block's start.
  struct Analysis {
    std::uint64_t position = 0;  // analysis sample position
    float level_db = -120.0f;
    float pitch_hz = 0.0f;  // 60..600, or 0
    float pitch_confidence = 0.0f;  // 0..1
    bool voiced = false;
    std::uint8_t pitch_state = 0;
  };

  std::array<VoiceStart, kMaxEvents> voice_starts{};
  std::array<Onset, kMaxEvents> onsets{};
  std::uint64_t block_len = 0;          // samples in the current block
  std::uint64_t voice_start_count = 0;  // 0..16
  std::uint64_t onset_count = 0;        // 0..16
  Analysis analysis{};
};

class Effect {
 public:
  Effect() = default;
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;
  virtual ~Effect() = default;

  // The node identity used by live edits, controls and snapshots; plain effects have none.
  // The view stays valid as long as the effect.
  virtual std::optional<std::string_view> instance_id() const noexcept { return std::nullopt; }

  // Transforms the block in place. A disabled effect leaves every sample bit-identical. An empty
  // block is accepted and changes nothing.
  virtual void process(std::span<float> samples, std::uint32_t sample_rate) noexcept = 0;

  // The delay the effect adds, in samples; exact.
  virtual std::uint64_t latency_samples() const noexcept { return 0; }

  // The level, in dB of full scale, that an enabled effect keeps its output at or below whatever
  // comes in (the true peak for an effect that estimates it); none for an effect that promises no
  // bound. The value is what the effect was given, above 0 dBFS included.
  virtual std::optional<float> output_ceiling_db() const noexcept { return std::nullopt; }

  // The effect's own rank for ordering flat chains; lower runs earlier. 40 means "the type's rank
  // from `effect_chain_order` applies" (see `chain_sort_key`).
  virtual std::uint8_t chain_order() const noexcept { return 40; }

  virtual std::string_view type_id() const noexcept = 0;       // "gain"
  virtual std::string_view display_name() const noexcept = 0;  // "Gain"

  // The effect's own on/off flag; the runtime skips a disabled effect entirely.
  virtual bool is_enabled() const noexcept = 0;
  virtual void set_enabled(bool enabled) noexcept = 0;

  // Every parameter as a JSON object keyed by parameter name.
  virtual base::json::Value params() const = 0;
  // Applies a whole parameter object (the document form) through the effect's own reader. On
  // failure the error's message is the reader's or the effect's text and the effect is unchanged.
  virtual base::Result<void> set_params(base::json::Value value) = 0;

  // Clears all signal history; keeps parameters and the enabled flag. Allocates nothing.
  virtual void reset() noexcept = 0;
  // `reset` before a run that goes on with the input this effect heard before a stretch it did not
  // hear (the voice resumed after a pause): an effect that measures its input keeps what it
  // measured, as the speaker is the same; every other effect is reset. Allocates nothing.
  virtual void reset_for_same_input() noexcept { reset(); }

  // Prepares costly rate-dependent state ahead of processing, so that the first block at that rate
  // neither allocates nor does the costly work. May allocate; called off the audio thread (chains
  // call it through `EffectChain::prepare`). Rates outside kMinSampleRate..kMaxSampleRate are
  // ignored.
  virtual void set_sample_rate(std::uint32_t /*sample_rate*/) {}
  // True when `set_sample_rate(sample_rate)` would rebuild.
  virtual bool needs_rate_rebuild(std::uint32_t /*sample_rate*/) const noexcept { return false; }

  // One number that survives a chain swap.
  virtual std::optional<float> export_carried_state() const noexcept { return std::nullopt; }
  virtual void import_carried_state(float /*value*/) noexcept {}
  // Takes over the running state of `running`, this effect's counterpart in the chain a smooth
  // swap replaces, so that the replacement goes on from where that one was instead of from a
  // reset. True when it did; false for a type that carries nothing or a counterpart it cannot
  // continue (another type). Keeps this effect's parameters; allocates nothing.
  virtual bool continue_from(const Effect& /*running*/) noexcept { return false; }
  // Takes the parameters of `donor`, an effect of the same class given them off the audio thread,
  // as `set_params` with `donor.params()` would, and keeps this effect's running state: the typed
  // live edit of an effect whose parameters `set_param` does not take. False, and nothing changed,
  // for another class, or for a type or a change this one cannot take without allocating.
  // Allocates nothing.
  virtual bool take_params_from(const Effect& /*donor*/) noexcept { return false; }
  // The effect that does the work: this one, or the one a wrapper holds.
  virtual const Effect& innermost() const noexcept { return *this; }

  // Names of the side inputs a graph node of this type may connect.
  virtual std::span<const std::string_view> side_input_names() const noexcept { return {}; }
  // Like `process`, with one side-input block. Effects with a side input process the first
  // min(block, side) samples with it and the rest as if none were connected. Effects without side
  // inputs ignore `side`, which is what this default does.
  virtual void process_with_side_input(std::span<float> samples,
                                       std::optional<std::span<const float>> side,
                                       std::uint32_t sample_rate) noexcept {
    static_cast<void>(side);
    process(samples, sample_rate);
  }

  virtual bool is_source() const noexcept { return false; }

  // The parameters `set_param` accepts.
  virtual std::span<const ParamDescriptor> param_descriptors() const noexcept { return {}; }
  // Sets one parameter without allocating. Returns false and changes nothing when the key is not
  // a descriptor key, the value is not finite or lies outside the effect's accepted range; never
  // clamps.
  virtual bool set_param(std::string_view /*key*/, float /*value*/) noexcept { return false; }

  virtual bool wants_graph_context() const noexcept { return false; }
  // The node copies what it needs before its `process` call of the same block.
  virtual void set_graph_context(const GraphContext& /*context*/) noexcept {}

  // Writes one value per sounding voice into `out`, up to its length; returns how many.
  virtual std::size_t sounding_notes(std::span<float> /*out*/) noexcept { return 0; }

  virtual StereoClass stereo_class() const noexcept { return StereoClass::MonoOnly; }
  // `NativeStereo` effects allocate (true) or free (false) their side-channel state; a repeated
  // call with the same value does nothing.
  virtual void set_stereo(bool /*enabled*/) {}
  // Updates `side` from `mid_input` (mid as it was before this effect's own `process` of the same
  // block); `side_present` false means `side` holds silence with no content of its own.
  virtual void process_stereo(std::span<const float> /*mid_input*/, std::span<float> /*side*/,
                              bool /*side_present*/, std::uint32_t /*sample_rate*/) noexcept {}
};

// The table rank of a type id for ordering flat chains; 40 for an id the table does not list.
//   noise_gate 10, agc 11, deesser 13, pitch effects 20, voice-character effects 30,
//   equalizer 40, gain 41, compressor 42, modulation 50, time and space 60, limiter 71.
std::uint8_t effect_chain_order(std::string_view type_id) noexcept;

// The ordering key of an effect: its own `chain_order`, except that an own value of exactly 40 is
// replaced by `effect_chain_order(type_id())`. A limiter (own 40) sorts at 71, a biquad in
// high-pass mode (own 12) at 12.
std::uint8_t chain_sort_key(const Effect& effect) noexcept;

}  // namespace kivo::dsp
