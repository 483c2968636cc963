#pragma once
// The unit that the live voice, the studio, the lab and the controls hold and run.
//
//   EffectChain chain;                                  // classic flat chain, enabled, no effects
//   chain.add_effect(create_effect("gain"));            // kept sorted by chain_sort_key, stably
//   chain.ensure_output_protection();                   // a protective limiter at the end
//   chain.process_in_place(block, 48000);               // audio thread
//
// Two forms: a classic chain runs its effects one after another in list order; a graph chain
// (effects plus a `GraphPlan`, built by the graph compiler) runs the plan. Both guard every block:
// a rate outside 8000..192000 Hz or a non-finite sample, in the input or after any effect, turns
// the block into silence and resets the whole chain; no error is reported.
//
// Threads: one thread at a time — the audio thread once the chain runs, or whoever holds the
// chain's lock. `process_in_place`, `process_into` and `reset` allocate nothing; `add_effect`,
// `resort`, `ensure_output_protection`, `prepare`, `swap_chain` and `prepare_swap` allocate and
// belong off the hot path or under the caller's exclusive access; `commit_swap` only moves what
// `prepare_swap` laid out. Chains that `swap_chain` retires must be dropped by the
// caller outside the real-time path. The process-wide chain id counter is the only shared state.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kivo-dsp/effect.h"
#include "kivo-dsp/graph_plan.h"
#include "kivo-dsp/stereo_stage.h"
#include "kivo-dsp/voice_preset.h"

namespace kivo::dsp {

struct ChainHandoff;
struct ChainReplacement;
struct InputHistory;
struct PendingTail;
struct PreparedSwap;

// What laying out a swap reads of the chain it will replace.
struct SwapReading {
  // The rate of the chain's last accepted graph block, or else the rate it was prepared for, Hz;
  // 0 when neither.
  std::uint32_t rate = 0;
  // Of the chain a smooth swap fades from (the chain itself, or the one its unfinished handoff
  // fades from): the longest block it ran, samples, and whether it is enabled and has effects.
  std::size_t largest_block = 0;
  bool is_sounding = false;
};

class EffectChain {
 public:
  // An empty classic chain: no effects, no plan, rate 0, enabled, a new chain id.
  EffectChain();
  // A graph chain with a new chain id; the plan's effect indices refer to `effects`.
  EffectChain(std::vector<std::unique_ptr<Effect>> effects, GraphPlan plan);

  EffectChain(EffectChain&&) noexcept;
  EffectChain& operator=(EffectChain&&) noexcept;
  ~EffectChain();

  // Taken at creation from one process-wide counter (first value 0).
  std::uint64_t id() const noexcept { return id_; }
  // The effects in processing order; plan operations refer to these indices.
  EffectList effects() const noexcept { return effects_; }
  GraphPlan* plan() noexcept { return plan_.get(); }
  const GraphPlan* plan() const noexcept { return plan_.get(); }
  // The chain a smooth swap replaced, fading inside this graph chain's plan (see `swap_chain`);
  // null when there is none.
  PendingTail* pending_tail() noexcept { return tail_.get(); }
  const PendingTail* pending_tail() const noexcept { return tail_.get(); }
  // The rate of the last block accepted by a graph chain; 0 until then.
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  bool is_enabled() const noexcept { return enabled_; }
  void set_enabled(bool enabled) noexcept { enabled_ = enabled; }

  // Appends the effect and re-sorts stably by `chain_sort_key`; a graph chain also gets a fresh
  // serial plan over the new order. `effect` must not be null.
  void add_effect(std::unique_ptr<Effect> effect);
  // Re-sorts after parameters changed an effect's key. A graph chain is re-sorted (and its plan
  // rebuilt) only when its plan is auto-ordered.
  void resort();
  // Unless an enabled "limiter" whose `ceiling_db` is at most 0 dBFS is present, adds a default
  // limiter under the instance id "kivo-output-protection", which sorts behind every effect with a
  // key up to 71 (so behind a limiter set above full scale, which keeps its stored settings).
  void ensure_output_protection();

  // Sets parameters of the first effect whose instance id is `instance_id` (effects without one
  // never match) with its `set_params`, then re-sorts. When the chain has controls and `params` is
  // an object, the effect-parameter bindings of that effect whose key holds a number are rebased
  // to it first (and stay so when `set_params` fails). False when no effect has the id; the
  // effect's error text when it refuses. Allocates; exclusive access.
  std::expected<bool, std::string> apply_params_by_instance_id(std::string_view instance_id,
                                                               const base::json::Value& params);
  // Installs `replacement`'s effects, chain id and plan, keeping the running state of every
  // effect that did not change: an old effect with the same instance id (or none on both), type
  // and parameters takes the new one's place (switched and reset when its enabled flag differs),
  // each old effect at most once. The effect with `fresh_instance_id` always comes from
  // `replacement`. The chain keeps its stereo stage, rate and enabled flag. Exclusive access.
  void replace_reusing_effects(EffectChain replacement, std::optional<std::string_view> fresh_instance_id);

  // Prepares the chain for blocks at `sample_rate`: `Effect::set_sample_rate` on every effect, on
  // the plan's output limiter, on the chain of a pending tail or handoff and on the stereo stage's
  // space, so that the first block at that rate allocates nothing and does no costly set-up; and
  // lays out the room for the input it keeps (`hear`), forgetting what it kept at another rate.
  // Allocates; call it off the audio thread (or under the caller's exclusive access) whenever the
  // rate the chain will run at changes. A rate outside kMinSampleRate..kMaxSampleRate is ignored.
  void prepare(std::uint32_t sample_rate);
  // The rate of the last accepted `prepare`; 0 before.
  std::uint32_t prepared_rate() const noexcept { return prepared_rate_; }

  // One mono block in place.
  void process_in_place(std::span<float> block, std::uint32_t sample_rate) noexcept;
  // One block producing mid and side; only the first min(mid, side) samples of each count. A graph
  // chain runs its plan with the side output (silent without a stereo plan or side content); then,
  // when the block did not fail, the stereo stage adds its space send and shapes the side.
  void process_into(std::span<float> mid, std::span<float> side, std::uint32_t sample_rate) noexcept;
  // Clears all signal state of every effect, of the plan and of the stereo stage, and ends a
  // pending handoff (the next block is this chain's alone). The chain reset begins at the first
  // sample of its input that is not digital silence: the exact zeros before it (a capture that
  // opens before its source delivers, a block filled while none came) pass as silence without
  // running the effects, so that a sound the chain starts on is met as the onset of a chain that
  // begins with it, not as an attack out of silence the voice never had. Its latency counts from
  // that sample, as from the first sample of a chain that starts on a sound.
  void reset() noexcept;
  // `reset`, but each effect through `Effect::reset_for_same_input`: for a chain that goes on with
  // the voice it ran on before a pause, so that its input-level control resumes at the level it had
  // measured instead of measuring the voice anew.
  void reset_for_same_input() noexcept;
  // A chain with a latency of its own starts after a reset with that many samples of silence, and
  // a pitch or formant shifter with windows it has not filled yet. This has the chain's next block
  // begin as if the chain had run all along: first the chain runs, unheard, over the newest input
  // it heard or was shown (`hear`): its enabled effects' latency and `kPrimeExtraSamples` more, as
  // far as it kept them, so that its latency and its windows are full of the voice while its
  // echoes and its input-level control hear little of a voice they did not hear live; then that
  // block fades over its length from the input
  // into the chain's output, so that a voice resumed through the chain, or a chain switched on,
  // joins the voice heard before it within one block and at the level it settles on. With no
  // input kept (a chain that never heard anything) the block only fades in from the input.
  // Control thread, exclusive access: it may allocate the kept input on a chain that has none.
  void prime_from_input();
  // Keeps `mid` as input the chain was not run on (the voice paused, or the effect layer off), so
  // that `prime_from_input` or a smooth swap fills the chain with it. Allocates nothing; nothing
  // on a chain that keeps no input (see `prepare`).
  void hear(std::span<const float> mid, std::uint32_t sample_rate) noexcept;
  // Forgets the input kept and a pending prime: for a chain that begins a new session, whose
  // input before it belongs to a voice that is no longer heard. Allocates nothing.
  void forget_input() noexcept;
  // Whether the chain has room for the input it keeps (a prepared chain, or one a swap laid out):
  // then `prime_from_input` allocates nothing.
  bool keeps_input() const noexcept { return history_ != nullptr; }
  // The longest stretch of input a chain keeps and primes with, samples: 200 ms at 48 kHz, as the
  // longest latency a handoff covers.
  static constexpr std::size_t kInputHistorySamples = 9600;
  // What a prime replays beyond the chain's latency, samples: a shifter's longest window (2048).
  static constexpr std::size_t kPrimeExtraSamples = 2048;
  // The longest run of digital silence a reset chain waits through for its first sound, samples:
  // 50 ms at 48 kHz (a stream's opening zeros are 256 on PipeWire); a chain whose sources play on
  // their own, a loop or a song with the microphone silent, plays after it.
  static constexpr std::size_t kStartSilenceSamples = 2400;

  // The stage run after the plan by `process_into`; none removes it. Replaced whole when the
  // stereo settings change (control thread, exclusive access).
  void set_stereo_stage(std::optional<StereoStage> stage);
  StereoStage* stereo_stage() noexcept { return stereo_stage_.get(); }
  // The stage's lowest side and peak gains since the last call, both set back to 1; none without a
  // stage. Allocates nothing.
  std::optional<SideGains> take_protection_gains() noexcept;

  // Installs `replacement` in place of `current` and returns the chains retired by the swap. The
  // replacement is first prepared for the rate of `current`'s last accepted graph block, or else
  // the rate `current` was prepared for, unless it already is.
  // With `smooth`: the first enabled effect of an enabled `current` that exports carried state
  // hands it to every effect of the replacement; each enabled effect of the replacement continues
  // from its enabled counterpart in `current` (`Effect::continue_from`: the same instance id, else
  // the same type at the same rank among that type's effects without an id); and when the
  // replacement has a plan the old
  // chain keeps sounding inside it as a fading tail (held for the new plan's latency, at most 9600
  // samples, then crossfaded over 10 ms).
  // With `smooth` the replacement also takes over the input the old chain heard and primes itself
  // with it on its first block (see `prime_from_input`), so that its own sound begins at once: the
  // old chain is not held through the replacement's latency (below) when that input covers it.
  // Otherwise, with `smooth`, the old chain plays on alone for the replacement's latency (the sum
  // of its enabled effects', at most 9600 samples; 0 for most chains) and then hands over within
  // one block, the length of the first one run: both chains run meanwhile and the output fades
  // linearly from the old chain's to the new one's (see `ChainHandoff`); a chain swapped out
  // before its handover ended gives way to the chain it was fading from. The old chain stays inside the replacement, silent, until the next swap retires
  // it, so that the audio thread frees nothing. Without `smooth` the old chain is retired at once.
  static std::vector<EffectChain> swap_chain(EffectChain& current, EffectChain replacement, bool smooth);

  // `swap_chain` in two steps, so that whoever holds the running chain only moves what the other
  // step laid out: `swap_reading` of the running chain (under the access that runs it), then
  // `prepare_swap` with that reading off that access, then `commit_swap` under it again, once
  // per prepared swap.
  SwapReading swap_reading() const noexcept;
  // Prepares `replacement` for `running.rate` unless it already is, and allocates the handoff
  // scratch or the fading tail the swap will hand the replacement and room for every chain it can
  // retire. Allocates; any thread, no access to the running chain.
  // Both the handoff and the tail are laid out for a smooth swap, so that whichever the commit finds
  // it needs is there.
  static PreparedSwap prepare_swap(EffectChain replacement, SwapReading running, bool smooth);
  // Installs the prepared replacement in place of `current` exactly as `swap_chain` would and
  // leaves in `swap` the chains the swap retired and the buffers it unlinked, for the caller to
  // drop outside the real-time path. Allocates and frees nothing, unless `current` changed since
  // the reading (another rate, another block length, another swap): then it prepares or lays out
  // what the reading missed. Exclusive access to `current`.
  static void commit_swap(EffectChain& current, PreparedSwap& swap);

  // Installs a change a control thread laid out (see `ChainReplacement`) in place of `current`,
  // leaving in `change` what `current` let go of. Allocates and frees nothing: a change that would
  // need to (`current` runs at a rate the change was not prepared for) is refused, as is one made
  // against another chain id, keeping an effect `current` no longer holds, or handing parameters to
  // an effect that is gone or does not take them; false then, and neither side changed. Exclusive access to `current`; the audio thread may call it.
  // A control thread may pass `may_allocate`: a change prepared for another rate (one laid out
  // while another change waited to be installed) is then prepared for `current`'s rate instead.
  static bool install(EffectChain& current, ChainReplacement& change, bool may_allocate = false) noexcept;

 private:
  void sort_effects();
  void rebuild_plan();
  // Runs the block; false when it was silenced (bad rate or a non-finite sample).
  bool process_mid(std::span<float> mid, std::optional<std::span<float>> side, std::uint32_t sample_rate) noexcept;
  // Runs the block as `process_into` (with `side`) or `process_in_place` (without) would, without
  // the handoff.
  void process_own(std::span<float> mid, std::optional<std::span<float>> side, std::uint32_t sample_rate) noexcept;
  // The first block after a handoff: the outgoing chain on a copy of the input, this chain on the
  // block, then the fade from the one to the other.
  void process_handoff(std::span<float> mid, std::optional<std::span<float>> side, std::uint32_t sample_rate) noexcept;
  // `commit_swap`; without `may_allocate` the handoff keeps the scratch `prepare_swap` laid out
  // and nothing is prepared (the caller checked the rate).
  static void commit_prepared_swap(EffectChain& current, PreparedSwap& swap, bool may_allocate);
  void ensure_input_history();
  // Keeps `mid` as the newest input, forgetting input kept at another rate.
  void keep_input(std::span<const float> mid, std::uint32_t sample_rate) noexcept;
  // A pending prime: the chain over its kept input, output dropped, with no tail sounding.
  void run_prime(bool stereo, std::uint32_t sample_rate) noexcept;
  // The fade from the input into the chain's output over the first block after `prime_from_input`.
  void process_primed(std::span<float> mid, std::optional<std::span<float>> side, std::uint32_t sample_rate) noexcept;

  std::vector<std::unique_ptr<Effect>> effects_;
  std::uint64_t id_;
  std::unique_ptr<GraphPlan> plan_;
  std::unique_ptr<PendingTail> tail_;  // only with a plan
  std::unique_ptr<StereoStage> stereo_stage_;
  std::unique_ptr<ChainHandoff> handoff_;
  std::unique_ptr<InputHistory> history_;
  bool prime_pending_ = false;     // the next block first runs the chain over the kept input
  bool fade_from_input_ = false;   // and fades into the chain's output from the input
  bool awaiting_sound_ = false;    // reset, and no input but exact zeros since (see `reset`)
  std::size_t silence_skipped_ = 0;  // of those zeros, not run (at most kStartSilenceSamples)
  std::uint32_t sample_rate_ = 0;
  std::uint32_t prepared_rate_ = 0;
  std::size_t largest_block_ = 0;  // samples; sizes the scratch of the next handoff
  bool enabled_ = true;
};

// The chain a swap replaced, kept for the replacement's first block, with scratch for its output
// laid out at the swap. The fade spans the whole block up to `mid.size()` samples (at least 8192,
// or the longest block the old chain ran); the samples of a longer block beyond it are the new
// chain's alone.
struct ChainHandoff {
  EffectChain outgoing;
  std::vector<float> mid;
  std::vector<float> side;
  std::uint64_t position = 0;  // samples rendered since the swap
  std::uint64_t hold_len = 0;  // the new chain's latency (at most 9600): `outgoing` alone until then
  std::uint64_t fade_len = 0;  // 0 until the first block, then that block's length
  bool is_done = false;        // the fade has ended; `outgoing` is silent from then on
};

// The newest input a chain heard, as a ring of `EffectChain::kInputHistorySamples`, with scratch
// for priming and for the fade from the input, laid out when the chain is prepared.
struct InputHistory {
  std::vector<float> ring;
  std::vector<float> scratch_mid;
  std::vector<float> scratch_side;
  std::size_t write = 0;   // where the next sample goes
  std::size_t filled = 0;  // how many of the ring's samples are input, at most its size
  std::uint32_t rate = 0;  // the rate of the input kept
};

// A chain that was replaced, still sounding inside its successor's plan until its fade ends. Its
// buffer is allocated when the swap makes it, so running it allocates nothing.
struct PendingTail {
  std::vector<float> buffer = std::vector<float>(kRegisterSamples);
  EffectChain chain;
  std::uint64_t position = 0;  // samples rendered since the swap
  std::uint64_t fade_len = 0;  // 0 until first used, then max(1, trunc(0.01 * rate))
  std::uint64_t hold_len = 0;  // samples during which only the old chain is heard
  bool active = true;
  bool deep = false;  // at least 3 nested tails were still active at swap time
};

// A swap laid out by `EffectChain::prepare_swap`; after `commit_swap`, what the swap let go of.
struct PreparedSwap {
  EffectChain replacement;  // moved into place by the commit
  bool smooth = false;
  std::unique_ptr<ChainHandoff> handoff;  // laid out for a one-block handoff; none when not smooth
  std::unique_ptr<PendingTail> tail;      // laid out for a fading tail; none when not smooth
  // The chains the commit retired, in the order `swap_chain` returns them; room for 3 beforehand.
  std::vector<EffectChain> retired;
  // The handoff and the tails the commit unlinked from the chains it retired.
  std::unique_ptr<ChainHandoff> spent_handoff;
  std::vector<std::unique_ptr<PendingTail>> spent_tails;  // room for 2 beforehand
};

// A change of a running chain that a control thread lays out completely, so that whoever runs the
// chain installs it with `EffectChain::install` by moving pointers alone; afterwards it holds what
// the running chain let go of, for a control thread to drop.
//
// Reusing form (`swap` unset): `chain`'s effects, chain id and plan take the place of the running
// chain's, except that position i takes the running effect `kept[i]` instead of its own (switched
// to the enabled flag of the one it stands for, and then reset, when the two differ); the running
// chain keeps its stereo stage, handoff, rates and enabled flag, as `replace_reusing_effects`
// does. `chain` is prepared for the running chain's rate (`swap_reading().rate`); the effects it
// gives up for kept ones go back with the rest.
// Swap form: `swap` as `prepare_swap` laid it out from the running chain's reading (or for
// `runs_at`), installed as `commit_swap` would.
// Parameter form (`donor` set; `chain`, `kept` and `swap` unused): the running effect `target`
// (found by identity; `target_index` is where it stood) takes `donor`'s parameters
// (`Effect::take_params_from`) and goes on with its state in its place; the chain keeps its id,
// and the change needs `expected_chain_id`. The donor goes back with the change. With
// `takes_place`, for a setting the running effect cannot take live (it needs memory), the donor,
// an effect of the target's type laid out for the running chain's rate (and for stereo where the
// chain's plan runs the target in stereo), takes the target's place whole and starts from its own
// state, keeping the target's enabled flag; the target goes back in `donor`.
struct ChainReplacement {
  // The chain id the change was laid out against; none installs it over whatever runs.
  std::optional<std::uint64_t> expected_chain_id;
  EffectChain chain;
  std::vector<const Effect*> kept;  // empty, or one entry per effect of `chain`; identities only
  std::optional<PreparedSwap> swap;
  std::unique_ptr<Effect> donor;
  const Effect* target = nullptr;  // identity only
  std::uint32_t target_index = 0;
  bool takes_place = false;  // parameter form only
  // Swap form only: the rate `swap` was laid out for when the chain it replaces sits unplayed at
  // the rate it last ran at (A/B slot B while slot A plays), so that it comes in prepared for the
  // rate it will run at; 0: the rate the chain it replaces runs at.
  std::uint32_t runs_at = 0;

  // Whether installing it gives the running chain another id (every form but the parameter form).
  bool replaces_chain() const noexcept { return donor == nullptr; }
};

// One `EffectConfig` per effect in list order; `name` is the preset's name, its other texts empty.
VoicePreset snapshot_effects(EffectList effects, std::string_view name);

}  // namespace kivo::dsp
