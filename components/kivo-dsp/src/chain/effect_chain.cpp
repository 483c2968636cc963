#include "kivo-dsp/effect_chain.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "chain/pending_tail.h"
#include "helpers/denormal_guard.h"
#include "kivo-dsp/effect_factory.h"
#include "kivo-dsp/identified_effect.h"

namespace kivo::dsp {
namespace {

constexpr std::string_view kProtectionInstanceId = "kivo-output-protection";
constexpr std::uint64_t kMaxTailHoldSamples = 9600;
// A swap made while this many tails are still active below the faded chain renders the tails
// alone until they have thinned out.
constexpr std::size_t kDeepTailCount = 3;
// The shortest handoff fade laid out at a swap, samples: a whole block of every path that runs
// chains (the mixed path's 10 ms blocks, the fast voice's answers of up to 8192 samples).
constexpr std::size_t kHandoffMinSamples = 8192;
// The blocks a chain that has not run yet primes itself in: 10 ms at 48 kHz.
constexpr std::size_t kPrimeBlockSamples = 480;

std::atomic<std::uint64_t> next_chain_id{0};

bool is_valid_rate(std::uint32_t rate) noexcept { return rate >= kMinSampleRate && rate <= kMaxSampleRate; }

bool all_finite(std::span<const float> samples) noexcept {
  return std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); });
}

void silence(std::span<float> samples) noexcept { std::fill(samples.begin(), samples.end(), 0.0f); }

// The summed latency of the enabled effects of an enabled chain, samples: how long the sound a
// handoff fades from plays alone before the chain's own output begins.
std::uint64_t enabled_latency(bool enabled, const std::vector<std::unique_ptr<Effect>>& effects) noexcept {
  std::uint64_t latency = 0;
  if (!enabled) return latency;
  for (const std::unique_ptr<Effect>& effect : effects) {
    if (effect->is_enabled()) latency += effect->latency_samples();
  }
  return latency;
}

// Starts `handoff` from `outgoing`, held alone for `latency` samples (at most 9600) and then faded
// over one block; its scratch fits blocks of `largest_block` and is allocated only when its size
// differs.
void lay_out_handoff(ChainHandoff& handoff, EffectChain outgoing, std::uint64_t latency, std::size_t largest_block,
                     bool may_allocate = true) {
  const std::size_t frames = std::max(largest_block, kHandoffMinSamples);
  if (may_allocate && handoff.mid.size() != frames) {
    handoff.mid.assign(frames, 0.0f);
    handoff.side.assign(frames, 0.0f);
  }
  handoff.outgoing = std::move(outgoing);
  handoff.position = 0;
  handoff.hold_len = std::min(latency, kMaxTailHoldSamples);
  handoff.fade_len = 0;
  handoff.is_done = false;
}

// How many effects of the type of `effects[at]` without an instance id come before it.
std::size_t rank_of_type(const std::vector<std::unique_ptr<Effect>>& effects, std::size_t at) noexcept {
  std::size_t rank = 0;
  for (std::size_t i = 0; i < at; ++i) {
    rank += effects[i]->type_id() == effects[at]->type_id() && !effects[i]->instance_id() ? 1 : 0;
  }
  return rank;
}

// Each effect of `replacement` continues from its counterpart in `running`: the effect with the
// same instance id, else the one of the same type at the same rank among that type's effects
// without an id (the input stage of one preset's chain is the counterpart of another's). Disabled
// effects on either side start as they are.
void continue_running_effects(const std::vector<std::unique_ptr<Effect>>& replacement,
                              const std::vector<std::unique_ptr<Effect>>& running) noexcept {
  for (std::size_t n = 0; n < replacement.size(); ++n) {
    Effect& next = *replacement[n];
    if (!next.is_enabled()) continue;
    const std::optional<std::string_view> id = next.instance_id();
    const std::size_t rank = rank_of_type(replacement, n);
    const Effect* counterpart = nullptr;
    for (std::size_t r = 0, seen = 0; r < running.size() && counterpart == nullptr; ++r) {
      const Effect& candidate = *running[r];
      if (candidate.type_id() != next.type_id()) continue;
      const bool paired = id && candidate.instance_id() ? *id == *candidate.instance_id() : !id && seen == rank;
      if (!candidate.instance_id()) ++seen;
      if (paired && candidate.is_enabled()) counterpart = &candidate;
    }
    if (counterpart != nullptr) next.continue_from(*counterpart);
  }
}

}  // namespace

EffectChain::EffectChain() : id_(next_chain_id.fetch_add(1)) {}

EffectChain::EffectChain(std::vector<std::unique_ptr<Effect>> effects, GraphPlan plan)
    : effects_(std::move(effects)),
      id_(next_chain_id.fetch_add(1)),
      plan_(std::make_unique<GraphPlan>(std::move(plan))) {}

EffectChain::EffectChain(EffectChain&&) noexcept = default;
EffectChain& EffectChain::operator=(EffectChain&&) noexcept = default;
EffectChain::~EffectChain() = default;

void EffectChain::sort_effects() {
  std::stable_sort(effects_.begin(), effects_.end(),
                   [](const std::unique_ptr<Effect>& a, const std::unique_ptr<Effect>& b) {
                     return chain_sort_key(*a) < chain_sort_key(*b);
                   });
}

void EffectChain::rebuild_plan() {
  auto fresh = std::make_unique<GraphPlan>(build_serial_plan(effects_));
  if (plan_ && plan_->stereo) instantiate_graph_plan(*fresh, effects_, true);
  plan_ = std::move(fresh);
}

void EffectChain::add_effect(std::unique_ptr<Effect> effect) {
  assert(effect != nullptr);
  effects_.push_back(std::move(effect));
  if (plan_) {
    sort_effects();
    rebuild_plan();
  } else if (effects_.size() >= 2) {
    sort_effects();
  }
}

void EffectChain::resort() {
  if (!plan_) {
    sort_effects();
  } else if (plan_->auto_ordered) {
    sort_effects();
    rebuild_plan();
  }
}

void EffectChain::ensure_output_protection() {
  // A flat chain's protection is a lookahead limiter; a true-peak limiter of the preset leaves the
  // protective one to follow it.
  const bool is_protected =
      std::any_of(effects_.begin(), effects_.end(), [](const std::unique_ptr<Effect>& e) {
        return e->type_id() == "limiter" && is_protective_limiter(*e);
      });
  if (is_protected) return;
  add_effect(std::make_unique<IdentifiedEffect>(std::string(kProtectionInstanceId), create_effect("limiter")));
}

void EffectChain::prepare(std::uint32_t sample_rate) {
  if (!is_valid_rate(sample_rate)) return;
  for (const std::unique_ptr<Effect>& effect : effects_) effect->set_sample_rate(sample_rate);
  if (plan_) {
    if (plan_->output_limiter) plan_->output_limiter->set_sample_rate(sample_rate);
    if (tail_) tail_->chain.prepare(sample_rate);
  }
  if (stereo_stage_ && stereo_stage_->space && stereo_stage_->space->effect) {
    stereo_stage_->space->effect->set_sample_rate(sample_rate);
  }
  if (handoff_ && !handoff_->is_done) handoff_->outgoing.prepare(sample_rate);
  ensure_input_history();
  if (history_->rate != sample_rate) forget_input();
  prepared_rate_ = sample_rate;
}

void EffectChain::ensure_input_history() {
  if (history_) return;
  history_ = std::make_unique<InputHistory>();
  history_->ring.assign(kInputHistorySamples, 0.0f);
  history_->scratch_mid.assign(kHandoffMinSamples, 0.0f);
  history_->scratch_side.assign(kHandoffMinSamples, 0.0f);
}

void EffectChain::keep_input(std::span<const float> mid, std::uint32_t sample_rate) noexcept {
  InputHistory& history = *history_;
  if (history.rate != sample_rate) {
    history.rate = sample_rate;
    history.filled = 0;
    history.write = 0;
  }
  const std::size_t size = history.ring.size();
  if (mid.size() > size) mid = mid.last(size);
  const std::size_t first = std::min(mid.size(), size - history.write);
  std::copy_n(mid.begin(), first, history.ring.begin() + static_cast<std::ptrdiff_t>(history.write));
  std::copy(mid.begin() + static_cast<std::ptrdiff_t>(first), mid.end(), history.ring.begin());
  history.write = (history.write + mid.size()) % size;
  history.filled = std::min(size, history.filled + mid.size());
}

void EffectChain::hear(std::span<const float> mid, std::uint32_t sample_rate) noexcept {
  if (history_) keep_input(mid, sample_rate);
}

void EffectChain::forget_input() noexcept {
  prime_pending_ = false;
  fade_from_input_ = false;
  if (!history_) return;
  history_->filled = 0;
  history_->write = 0;
}

void EffectChain::prime_from_input() {
  ensure_input_history();
  if (handoff_) handoff_->is_done = true;
  awaiting_sound_ = false;
  // The prime runs on the chain's first block, over what it kept by then: a chain installed while
  // the effect layer is off hears the voice until the layer plays it.
  prime_pending_ = true;
  fade_from_input_ = true;
}

void EffectChain::run_prime(bool stereo, std::uint32_t sample_rate) noexcept {
  prime_pending_ = false;
  InputHistory& history = *history_;
  if (history.rate != sample_rate || history.filled == 0) return;
  // A tail fading inside the plan belongs to the blocks heard, not to the input replayed.
  std::unique_ptr<PendingTail> tail = std::move(tail_);
  const std::size_t size = history.ring.size();
  const std::size_t chunk = std::min(largest_block_ != 0 ? largest_block_ : kPrimeBlockSamples, history.scratch_mid.size());
  const std::size_t replay = std::min<std::size_t>(history.filled, enabled_latency(true, effects_) + kPrimeExtraSamples);
  std::size_t at = (history.write + size - replay) % size;
  for (std::size_t left = replay; left > 0;) {
    const std::size_t n = std::min({chunk, left, size - at});
    const std::span<float> mid(history.scratch_mid.data(), n);
    std::copy_n(history.ring.begin() + static_cast<std::ptrdiff_t>(at), n, mid.begin());
    process_own(mid, stereo ? std::optional(std::span<float>(history.scratch_side.data(), n)) : std::nullopt,
                sample_rate);
    at = (at + n) % size;
    left -= n;
  }
  tail_ = std::move(tail);
}

void EffectChain::process_primed(std::span<float> mid, std::optional<std::span<float>> side,
                                 std::uint32_t sample_rate) noexcept {
  fade_from_input_ = false;
  InputHistory& history = *history_;
  const std::size_t frames = std::min(mid.size(), history.scratch_mid.size());
  std::copy_n(mid.begin(), frames, history.scratch_mid.begin());
  process_own(mid, side, sample_rate);
  // Linear, as a handoff's: the input and the chain's output are mostly correlated.
  const float step = 1.0f / static_cast<float>(std::max<std::size_t>(frames, 1));
  for (std::size_t i = 0; i < frames; ++i) {
    const float t = static_cast<float>(i + 1) * step;
    const float input = history.scratch_mid[i];
    mid[i] = input + (mid[i] - input) * t;
    if (side) (*side)[i] *= t;
  }
}

bool EffectChain::process_mid(std::span<float> block, std::optional<std::span<float>> side,
                              std::uint32_t sample_rate) noexcept {
  const auto fail = [&] {
    silence(block);
    if (side) silence(*side);
    reset();
    return false;
  };
  if (!is_valid_rate(sample_rate) || !all_finite(block)) return fail();
  if (plan_) {
    sample_rate_ = sample_rate;
    if (!enabled_) return true;
    if (tail_) {
      TailRunner with_tail(*tail_);
      return run_plan(*plan_, effects_, block, side, sample_rate, with_tail) || fail();
    }
    return run_plan(*plan_, effects_, block, side, sample_rate) || fail();
  }
  if (!enabled_) return true;
  for (const std::unique_ptr<Effect>& effect : effects_) {
    if (!effect->is_enabled()) continue;
    effect->process(block, sample_rate);
    if (!all_finite(block)) return fail();
  }
  return true;
}

void EffectChain::process_own(std::span<float> mid, std::optional<std::span<float>> side,
                              std::uint32_t sample_rate) noexcept {
  largest_block_ = std::max(largest_block_, mid.size());
  if (awaiting_sound_) {
    // The rate a graph runs at is the stream's, heard or not: the rate watch prepares the graph
    // for it while the microphone is still silent.
    if (plan_ && is_valid_rate(sample_rate)) sample_rate_ = sample_rate;
    const std::size_t room = kStartSilenceSamples - std::min(silence_skipped_, kStartSilenceSamples);
    const auto sound =
        std::ranges::find_if(mid.first(std::min(room, mid.size())), [](float sample) { return sample != 0.0f; });
    const auto skipped = static_cast<std::size_t>(sound - mid.begin());
    if (side) silence(side->first(std::min(skipped, side->size())));
    silence_skipped_ += skipped;
    if (skipped == mid.size()) return;
    awaiting_sound_ = false;
    mid = mid.subspan(skipped);
    if (side) side = side->subspan(std::min(skipped, side->size()));
  }
  if (!side) {
    process_mid(mid, std::nullopt, sample_rate);
    return;
  }
  silence(*side);
  if (!process_mid(mid, side, sample_rate) || !stereo_stage_ || !enabled_) return;
  space_send(*stereo_stage_, mid, *side, sample_rate);
  process_side(stereo_stage_->side_processor, mid, *side, sample_rate);
}

void EffectChain::process_handoff(std::span<float> mid, std::optional<std::span<float>> side,
                                  std::uint32_t sample_rate) noexcept {
  ChainHandoff& handoff = *handoff_;
  const std::size_t frames = std::min(mid.size(), handoff.mid.size());
  if (handoff.fade_len == 0) handoff.fade_len = std::max<std::size_t>(frames, 1);
  const std::span<float> old_mid(handoff.mid.data(), frames);
  const std::span<float> old_side(handoff.side.data(), frames);
  std::copy_n(mid.begin(), frames, old_mid.begin());
  handoff.outgoing.process_own(old_mid, side ? std::optional(old_side) : std::nullopt, sample_rate);
  process_own(mid, side, sample_rate);
  // The new chain's first `hold_len` samples are its latency's silence: the old chain alone plays
  // them, then the fade runs over one block. Linear, because both chains hear the same input:
  // their outputs are mostly correlated, and an equal-power fade would lift them by up to 3 dB
  // halfway.
  const float step = 1.0f / static_cast<float>(handoff.fade_len);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint64_t at = handoff.position + i;
    const float t = at < handoff.hold_len
                        ? 0.0f
                        : std::min(1.0f, static_cast<float>(at - handoff.hold_len + 1) * step);
    mid[i] = old_mid[i] + (mid[i] - old_mid[i]) * t;
    if (side) (*side)[i] = old_side[i] + ((*side)[i] - old_side[i]) * t;
  }
  handoff.position += mid.size();
  handoff.is_done = handoff.position >= handoff.hold_len + handoff.fade_len;
}

void EffectChain::process_in_place(std::span<float> block, std::uint32_t sample_rate) noexcept {
  const DenormalGuard denormals;
  if (history_) {
    if (prime_pending_) run_prime(false, sample_rate);
    keep_input(block, sample_rate);
  }
  if (fade_from_input_ && history_) {
    process_primed(block, std::nullopt, sample_rate);
  } else if (handoff_ && !handoff_->is_done) {
    process_handoff(block, std::nullopt, sample_rate);
  } else {
    process_own(block, std::nullopt, sample_rate);
  }
}

void EffectChain::process_into(std::span<float> mid, std::span<float> side, std::uint32_t sample_rate) noexcept {
  const DenormalGuard denormals;
  const std::size_t frames = std::min(mid.size(), side.size());
  mid = mid.first(frames);
  side = side.first(frames);
  if (history_) {
    if (prime_pending_) run_prime(true, sample_rate);
    keep_input(mid, sample_rate);
  }
  if (fade_from_input_ && history_) {
    process_primed(mid, side, sample_rate);
  } else if (handoff_ && !handoff_->is_done) {
    process_handoff(mid, side, sample_rate);
  } else {
    process_own(mid, side, sample_rate);
  }
}

void EffectChain::set_stereo_stage(std::optional<StereoStage> stage) {
  stereo_stage_ = stage ? std::make_unique<StereoStage>(std::move(*stage)) : nullptr;
}

std::optional<SideGains> EffectChain::take_protection_gains() noexcept {
  if (!stereo_stage_) return std::nullopt;
  return take_side_gains(stereo_stage_->side_processor);
}

void EffectChain::reset() noexcept {
  awaiting_sound_ = true;
  silence_skipped_ = 0;
  if (handoff_) handoff_->is_done = true;
  for (const std::unique_ptr<Effect>& effect : effects_) effect->reset();
  if (plan_) reset_plan(*plan_);
  if (tail_) tail_->active = false;
  if (stereo_stage_) stereo_stage_->reset();
}

void EffectChain::reset_for_same_input() noexcept {
  awaiting_sound_ = false;
  if (handoff_) handoff_->is_done = true;
  for (const std::unique_ptr<Effect>& effect : effects_) effect->reset_for_same_input();
  if (plan_) reset_plan(*plan_);
  if (tail_) tail_->active = false;
  if (stereo_stage_) stereo_stage_->reset();
}

std::vector<EffectChain> EffectChain::swap_chain(EffectChain& current, EffectChain replacement, bool smooth) {
  PreparedSwap swap = prepare_swap(std::move(replacement), current.swap_reading(), smooth);
  commit_swap(current, swap);
  return std::move(swap.retired);
}

SwapReading EffectChain::swap_reading() const noexcept {
  // The rate the chain last ran at wins over the rate it was once prepared for: a chain compiled
  // for one rate and then run at another is replaced by one prepared for the rate it runs at.
  // A swap during an unfinished handoff fades from the chain the handoff was fading from.
  const EffectChain& faded = handoff_ && !handoff_->is_done ? handoff_->outgoing : *this;
  return SwapReading{.rate = sample_rate_ != 0 ? sample_rate_ : prepared_rate_,
                     .largest_block = faded.largest_block_,
                     .is_sounding = faded.enabled_ && !faded.effects_.empty()};
}

PreparedSwap EffectChain::prepare_swap(EffectChain replacement, SwapReading running, bool smooth) {
  if (running.rate != 0 && replacement.prepared_rate_ != running.rate) replacement.prepare(running.rate);
  PreparedSwap swap{.replacement = std::move(replacement),
                    .smooth = smooth,
                    .handoff = nullptr,
                    .tail = nullptr,
                    .retired = {},
                    .spent_handoff = nullptr,
                    .spent_tails = {}};
  swap.retired.reserve(3);
  swap.spent_tails.reserve(2);
  swap.replacement.ensure_input_history();
  if (!smooth) return swap;
  if (swap.replacement.plan_) swap.tail = std::make_unique<PendingTail>();
  const std::size_t frames = std::max(running.largest_block, kHandoffMinSamples);
  swap.handoff = std::make_unique<ChainHandoff>();
  swap.handoff->mid.assign(frames, 0.0f);
  swap.handoff->side.assign(frames, 0.0f);
  return swap;
}

void EffectChain::commit_swap(EffectChain& current, PreparedSwap& swap) { commit_prepared_swap(current, swap, true); }

bool EffectChain::install(EffectChain& current, ChainReplacement& change, bool may_allocate) noexcept {
  if (change.expected_chain_id && *change.expected_chain_id != current.id_) return false;
  // Whether `next` is prepared for the rate `current` runs at, after preparing it where allowed.
  const auto fits_rate = [may_allocate](EffectChain& next, std::uint32_t rate) noexcept {
    if (rate == 0 || next.prepared_rate_ == rate) return true;
    if (!may_allocate) return false;
    try {
      next.prepare(rate);
    } catch (...) {  // out of memory: refused as any other misfit
      return false;
    }
    return next.prepared_rate_ == rate;
  };
  if (change.donor) {
    if (!change.expected_chain_id) return false;
    std::vector<std::unique_ptr<Effect>>& effects = current.effects_;
    std::size_t position = change.target_index;
    if (position >= effects.size() || effects[position].get() != change.target) {
      position = static_cast<std::size_t>(std::ranges::find_if(effects, [&change](const auto& held) {
                                            return held.get() == change.target;
                                          }) - effects.begin());
    }
    if (position >= effects.size()) return false;
    if (!change.takes_place) return effects[position]->take_params_from(*change.donor);
    // A whole effect in the target's place: of its type, and ready for the rate the chain runs at.
    std::unique_ptr<Effect>& running = effects[position];
    if (change.donor->innermost().type_id() != running->innermost().type_id() ||
        chain_sort_key(*change.donor) != chain_sort_key(*running)) {
      return false;
    }
    if (const std::uint32_t rate = current.swap_reading().rate; rate != 0 && change.donor->needs_rate_rebuild(rate)) {
      if (!may_allocate) return false;
      try {
        change.donor->set_sample_rate(rate);
      } catch (...) {  // out of memory: refused as any other misfit
        return false;
      }
      if (change.donor->needs_rate_rebuild(rate)) return false;
    }
    change.donor->set_enabled(running->is_enabled());
    running.swap(change.donor);
    return true;
  }
  if (change.swap) {
    PreparedSwap& swap = *change.swap;
    if (!fits_rate(swap.replacement, change.runs_at != 0 ? change.runs_at : current.swap_reading().rate)) return false;
    if (swap.smooth && (!swap.handoff || (swap.replacement.plan_ && !swap.tail))) return false;
    commit_prepared_swap(current, swap, false);
    return true;
  }

  EffectChain& next = change.chain;
  if (!fits_rate(next, current.swap_reading().rate)) return false;
  if (!change.kept.empty() && change.kept.size() != next.effects_.size()) return false;
  const auto holds = [&current](const Effect* effect) {
    return std::ranges::any_of(current.effects_, [effect](const auto& held) { return held.get() == effect; });
  };
  for (const Effect* kept : change.kept) {
    if (kept != nullptr && !holds(kept)) return false;
  }
  for (std::size_t position = 0; position < change.kept.size(); ++position) {
    if (change.kept[position] == nullptr) continue;
    const auto running = std::ranges::find_if(
        current.effects_, [&change, position](const auto& held) { return held.get() == change.kept[position]; });
    std::unique_ptr<Effect>& slot = next.effects_[position];
    const bool enabled = slot->is_enabled();
    slot.swap(*running);
    if (slot->is_enabled() != enabled) {
      slot->set_enabled(enabled);
      slot->reset();
    }
  }
  current.effects_.swap(next.effects_);
  std::swap(current.id_, next.id_);
  current.plan_.swap(next.plan_);
  current.tail_.swap(next.tail_);
  return true;
}

void EffectChain::commit_prepared_swap(EffectChain& current, PreparedSwap& swap, bool may_allocate) {
  const SwapReading running = current.swap_reading();
  EffectChain& replacement = swap.replacement;
  if (may_allocate && running.rate != 0 && replacement.prepared_rate_ != running.rate) replacement.prepare(running.rate);
  const bool smooth = swap.smooth;
  if (smooth && current.enabled_) {
    for (const std::unique_ptr<Effect>& effect : current.effects_) {
      if (!effect->is_enabled()) continue;
      const std::optional<float> carried = effect->export_carried_state();
      if (!carried) continue;
      for (const std::unique_ptr<Effect>& next : replacement.effects_) next->import_carried_state(*carried);
      break;
    }
    continue_running_effects(replacement.effects_, current.effects_);
  }

  // The replacement goes on with the input the running chain kept, and primes itself with it when
  // it takes over smoothly, so that its latency needs no hold.
  if (current.history_ && replacement.history_ && replacement.history_->ring.size() == current.history_->ring.size()) {
    InputHistory& from = *current.history_;
    InputHistory& into = *replacement.history_;
    std::copy(from.ring.begin(), from.ring.end(), into.ring.begin());
    into.write = from.write;
    into.filled = from.filled;
    into.rate = from.rate;
  }
  // Primed only with input enough to fill its latency; a hold covers a shorter one.
  const bool primed =
      smooth && replacement.history_ && replacement.history_->rate == running.rate &&
      replacement.history_->filled >=
          std::min<std::uint64_t>(enabled_latency(true, replacement.effects_) + kPrimeBlockSamples, kInputHistorySamples);
  if (primed) {
    replacement.prime_pending_ = true;
    replacement.fade_from_input_ = false;
  } else if (replacement.fade_from_input_ && replacement.history_) {
    replacement.prime_pending_ = true;  // over what it has kept by its first block
  }

  std::vector<EffectChain>& retired = swap.retired;
  EffectChain old = std::move(current);
  current = std::move(replacement);
  if (old.handoff_) {
    swap.spent_handoff = std::move(old.handoff_);
    ChainHandoff& handoff = *swap.spent_handoff;
    if (handoff.is_done) {
      retired.push_back(std::move(handoff.outgoing));
    } else {
      retired.push_back(std::exchange(old, std::move(handoff.outgoing)));
    }
  }
  if (!smooth) {
    retired.push_back(std::move(old));
    return;
  }
  if (!(old.enabled_ && !old.effects_.empty() && current.plan_)) {
    if (!swap.handoff) swap.handoff = std::make_unique<ChainHandoff>();
    const std::size_t largest_block = old.largest_block_;
    lay_out_handoff(*swap.handoff, std::move(old), primed ? 0 : enabled_latency(current.enabled_, current.effects_),
                    largest_block, may_allocate);
    current.handoff_ = std::move(swap.handoff);
    return;
  }

  // A chain swapped out before its own predecessor was ever heard on its own gives way to that
  // predecessor, which keeps fading instead.
  std::optional<EffectChain> to_fade;
  PendingTail* older = old.tail_ && old.tail_->active ? old.tail_.get() : nullptr;
  if (older != nullptr && (older->deep || older->position <= older->hold_len)) {
    to_fade.emplace(std::move(older->chain));
    swap.spent_tails.push_back(std::move(old.tail_));
    retired.push_back(std::move(old));
  } else {
    to_fade.emplace(std::move(old));
  }

  for (EffectChain* c = &*to_fade; c->tail_; c = &c->tail_->chain) {
    if (!c->tail_->active) {
      retired.push_back(std::move(c->tail_->chain));
      swap.spent_tails.push_back(std::move(c->tail_));
      break;
    }
  }

  GraphPlan& plan = *current.plan_;
  const bool deep = active_tails_below(*to_fade) >= kDeepTailCount;
  const std::uint64_t limiter_latency =
      plan_needs_protection(plan, current.effects_) ? plan.output_limiter->latency_samples() : 0;
  const std::uint64_t hold =
      primed ? 0 : std::min(plan_latency(plan, current.effects_, plan.root_node) + limiter_latency, kMaxTailHoldSamples);
  if (!swap.tail) swap.tail = std::make_unique<PendingTail>();
  PendingTail& tail = *swap.tail;
  tail.chain = std::move(*to_fade);
  tail.position = 0;
  tail.fade_len = 0;
  tail.hold_len = hold;
  tail.active = true;
  tail.deep = deep;
  current.tail_ = std::move(swap.tail);
}

VoicePreset snapshot_effects(EffectList effects, std::string_view name) {
  VoicePreset preset;
  preset.name = std::string(name);
  preset.effects.reserve(effects.size());
  for (const std::unique_ptr<Effect>& effect : effects) {
    const std::optional<std::string_view> instance_id = effect->instance_id();
    preset.effects.push_back(EffectConfig{
        .effect_instance_id = instance_id ? std::optional<std::string>(*instance_id) : std::nullopt,
        .type = std::string(effect->type_id()),
        .enabled = effect->is_enabled(),
        .params = effect->params(),
    });
  }
  return preset;
}

}  // namespace kivo::dsp
