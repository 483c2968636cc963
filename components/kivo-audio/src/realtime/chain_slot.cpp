/*
 * Holds one running effect chain behind mutex_ and lets control threads change it without waiting
 * for its runner. Changes travel through one ring to the next holder of the mutex, and
 * replacements used up by the runner return through a second ring, so that they are freed on the
 * control side. Beside the chain stands a mirror (outline_ and macros_, under macros_mutex_) that
 * is updated when a change is queued, and a published reading that needs no lock. Where locks
 * nest, mutex_ comes before producer_mutex_, and that before the mirror's or the replaced chain's
 * mutex.
 */
#include "kivo-audio/chain_slot.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "kivo-dsp/param_descriptors.h"

namespace kivo::audio {
namespace {

// Bits of one byte, so that one atomic store publishes all three: a plan in manual order that
// needs a rebuild is 1 + 2 = 3.
constexpr std::uint8_t kNeedsRateRebuild = 1;
constexpr std::uint8_t kHasPlan = 2;
constexpr std::uint8_t kAutoOrdered = 4;

// Allocates nothing: run by the releasing holder, the runner among them.
void fill_control_values(const dsp::EffectChain& chain, ChainSlot::ControlValues& values) noexcept {
  using Values = ChainSlot::ControlValues;
  values.chain_id = chain.id();
  const dsp::GraphPlan* plan = chain.plan();
  values.has_controls = plan != nullptr && plan->controls.has_value();
  values.has_analysis = plan != nullptr && plan->analysis.has_value();
  values.macro_count = 0;
  values.modulator_count = 0;
  values.binding_count = 0;
  if (values.has_controls) {
    const dsp::ControlRuntime& controls = *plan->controls;
    // The counts here and below are the true sizes, while the arrays hold only up to their
    // maximum. A reader has to take the smaller of the two, as effect_settings does.
    values.macro_count = static_cast<std::uint32_t>(controls.macros.size());
    for (std::size_t i = 0; i < controls.macros.size() && i < Values::kMaxMacros; ++i) {
      values.macro_values[i] = controls.macros[i].value;
    }
    values.modulator_count = static_cast<std::uint32_t>(controls.modulators.size());
    for (std::size_t i = 0; i < controls.modulators.size() && i < Values::kMaxModulators; ++i) {
      values.modulator_outputs[i] = controls.modulators[i].output;
    }
    values.binding_count = static_cast<std::uint32_t>(controls.bindings.size());
    for (std::size_t i = 0; i < controls.bindings.size() && i < Values::kMaxBindings; ++i) {
      const dsp::ControlBinding& binding = controls.bindings[i];
      values.bindings[i] = Values::Binding{.base = binding.base,
                                           .macro_value = binding.macro_value,
                                           .target_value = binding.target_value,
                                           .applied = binding.applied};
    }
  }
  // Cleared first, so that a chain without analysis does not carry the last snapshot of the chain
  // before it.
  values.analysis = dsp::AnalysisSnapshot{};
  if (values.has_analysis) {
    const auto& snapshots = plan->analysis->snapshots();
    if (snapshots.count != 0) values.analysis = snapshots.newest();
  }
}

// `kept`: empty, or per effect of `chain` the running effect that takes its place on installing.
ChainSlot::Outline outline_of(const dsp::EffectChain& chain, std::span<const dsp::Effect* const> kept) {
  ChainSlot::Outline outline;
  outline.chain_id = chain.id();
  const dsp::EffectList effects = chain.effects();
  const dsp::GraphPlan* plan = chain.plan();
  outline.effects.reserve(effects.size());
  for (std::size_t position = 0; position < effects.size(); ++position) {
    ChainSlot::OutlineEffect entry;
    if (const auto id = effects[position]->instance_id()) entry.instance_id = std::string(*id);
    entry.type_id = effects[position]->type_id();
    entry.effect = position < kept.size() && kept[position] != nullptr ? kept[position] : effects[position].get();
    entry.descriptors = effects[position]->param_descriptors();
    entry.is_enabled = effects[position]->is_enabled();
    entry.params = effects[position]->params();
    if (plan != nullptr && plan->controls) {
      for (const dsp::ControlBinding& binding : plan->controls->bindings) {
        if (binding.route == dsp::ControlRoute::EffectParam && binding.index == position) {
          entry.bound_param_keys.push_back(binding.param_key);
        }
      }
    }
    // Stereo needs all three: a plan that runs stereo, an effect that handles stereo natively, and
    // a position the plan does not list as mono.
    entry.runs_stereo = plan != nullptr && plan->stereo &&
                        effects[position]->stereo_class() == dsp::StereoClass::NativeStereo &&
                        std::ranges::find(plan->mono_effects, position) == plan->mono_effects.end();
    outline.effects.push_back(std::move(entry));
  }
  if (plan != nullptr) {
    outline.has_plan = true;
    outline.is_auto_ordered = plan->auto_ordered;
    outline.branch_bindings = plan->branch_bindings;
    outline.blend_bindings = plan->blend_bindings;
    if (plan->controls) {
      for (const dsp::ModulatorRuntime& modulator : plan->controls->modulators) outline.modulator_ids.push_back(modulator.id);
      for (const dsp::ControlBinding& binding : plan->controls->bindings) {
        outline.binding_targets.push_back(dsp::format_param_target_path(binding.target));
        // An entry is added for each binding, even one that drives no effect parameter, so that
        // index i here matches bindings[i] in the published control values.
        ChainSlot::BoundParam bound;
        if (binding.route == dsp::ControlRoute::EffectParam && binding.index < effects.size()) {
          bound = ChainSlot::BoundParam{.effect_position = binding.index, .param_key = binding.param_key};
        }
        outline.bound_params.push_back(std::move(bound));
      }
    }
  }
  fill_control_values(chain, outline.laid_out_values);
  return outline;
}

// `value` in the number kind `params[key]` holds, as the effect's `params` gives back a value
// `set_param` took.
void set_mirrored_number(base::json::Value& params, std::string_view key, float value) {
  if (!params.is_object()) return;
  const std::string name(key);
  // Keeps the kind of number already stored, so that a parameter held as an integer does not turn
  // into a float in the mirror. A missing key, or a number that cannot be coerced, is stored as
  // the float itself.
  if (params.contains(name)) {
    if (auto kept = dsp::coerce_param_number(params[name], value)) {
      params[name] = std::move(*kept);
      return;
    }
  }
  params[name] = value;
}

}  // namespace

// Delegates so that both rings exist before the members are built; each ring's two ends can then
// be moved into separate members.
ChainSlot::ChainSlot(dsp::EffectChain chain)
    : ChainSlot(std::move(chain), dsp::SpscRing<Change>::create(kQueueCapacity),
                dsp::SpscRing<Spent>::create(kQueueCapacity)) {}

ChainSlot::ChainSlot(dsp::EffectChain chain, dsp::SpscRing<Change>::Ends changes, dsp::SpscRing<Spent>::Ends spent)
    : chain_(std::move(chain)),
      changes_in_(std::move(changes.producer)),
      changes_out_(std::move(changes.consumer)),
      spent_in_(std::move(spent.producer)),
      spent_out_(std::move(spent.consumer)) {
  // Readers get the real chain from the start: the reading and the mirror are filled before the
  // constructor returns.
  publish();
  mirror_macros();
}

// For control threads. The holder sees the chain with the queued changes applied, including those
// that did not fit into the ring, and may free memory while doing so.
ChainSlot::Guard ChainSlot::lock() {
  Guard held(std::unique_lock<base::InheritingMutex>(mutex_), *this, true);
  take_queued(true);
  const std::lock_guard producers(producer_mutex_);
  drop_spent();
  return held;
}

// For the runner when it may wait for the mutex. It takes changes from the ring only, and sends
// used replacements back instead of freeing them.
ChainSlot::Guard ChainSlot::lock_to_run() {
  Guard held(std::unique_lock<base::InheritingMutex>(mutex_), *this, false);
  take_queued(false);
  return held;
}

std::optional<ChainSlot::Guard> ChainSlot::try_lock_to_run() {
  std::unique_lock<base::InheritingMutex> held(mutex_, std::try_to_lock);
  // Another holder has the chain: the caller gets nothing, and the queued changes stay for whoever
  // locks next.
  if (!held.owns_lock()) return std::nullopt;
  Guard guard(std::move(held), *this, false);
  take_queued(false);
  return guard;
}

void ChainSlot::queue_edit(const dsp::ChainEdit& edit) {
  // Mirrored before it is queued, so that a control thread reads back its own edit even if the
  // runner has not taken it yet.
  if (edit.target == dsp::ChainEdit::Target::kEffect || edit.target == dsp::ChainEdit::Target::kEffectBypass) {
    const std::lock_guard held(macros_mutex_);
    mirror_edit(edit);
  }
  if (edit.target == dsp::ChainEdit::Target::kMacros) {
    // The mirror shows the positions the controls are going to, as a release of `lock` would.
    const std::lock_guard held(macros_mutex_);
    for (std::size_t i = 0; i < edit.value_count && i < dsp::ChainEdit::kMaxValues; ++i) {
      const dsp::ChainEdit::Value& value = edit.values[i];
      if (value.param_index < macros_.size()) macros_[value.param_index].value = value.value;
    }
  }
  enqueue(Change{.edit = edit, .replacement = nullptr, .resets = Reset::kNone, .exchanges = false});
}

void ChainSlot::queue_reset() { enqueue(Change{.edit = {}, .replacement = nullptr, .resets = Reset::kFromSilence, .exchanges = false}); }

void ChainSlot::queue_resume() { enqueue(Change{.edit = {}, .replacement = nullptr, .resets = Reset::kSameInput, .exchanges = false}); }

void ChainSlot::queue_replacement(std::unique_ptr<dsp::ChainReplacement> change) {
  // A change that replaces no whole chain touches one effect, so the expected chain id and the
  // replacement count stay as they are.
  if (!change->replaces_chain()) {
    {
      const std::lock_guard held(macros_mutex_);
      mirror_donor(*change);
    }
    enqueue(Change{.edit = {}, .replacement = std::move(change), .resets = Reset::kNone, .exchanges = false});
    return;
  }
  // A swap carries the complete next chain, so no running effect is kept. Otherwise the next chain
  // names the running effects it will take over, and the mirror needs their addresses.
  const dsp::EffectChain& next = change->swap ? change->swap->replacement : change->chain;
  mirror_replacement(next, change->swap ? std::span<const dsp::Effect* const>() : std::span(change->kept));
  const std::lock_guard held(producer_mutex_);
  // The id is written before the count is raised with release: a reader that sees the new count in
  // expected_id also sees this id.
  expected_id_.store(next.id(), std::memory_order_relaxed);
  replacements_queued_.fetch_add(1, std::memory_order_release);
  enqueue_held(Change{.edit = {}, .replacement = std::move(change), .resets = Reset::kNone, .exchanges = false});
}

void ChainSlot::mirror_replacement(const dsp::EffectChain& next, std::span<const dsp::Effect* const> kept) {
  const dsp::GraphPlan* plan = next.plan();
  // Trace and outline are built before the lock, so readers wait only for the exchange. The old
  // macros leave with the local vector, which is destroyed after the lock is released.
  std::vector<dsp::ControlTraceEntry> macros = plan != nullptr ? dsp::control_trace(*plan) : std::vector<dsp::ControlTraceEntry>();
  Outline outline = outline_of(next, kept);
  const std::lock_guard held(macros_mutex_);
  macros_.swap(macros);
  outline_ = std::move(outline);
}

void ChainSlot::queue_exchange(dsp::EffectChain replacement, bool keeps_replaced) {
  auto change = std::make_unique<dsp::ChainReplacement>();
  change->chain = std::move(replacement);
  std::optional<BeforeKept> before;
  if (keeps_replaced) {
    const std::lock_guard mirrored(macros_mutex_);
    // Copied before mirror_replacement overwrites the mirror, so that a withdrawal can put it
    // back. The expected id is filled in later, under producer_mutex_.
    before = BeforeKept{.outline = outline_, .macros = macros_, .expected_id = 0, .exchange_id = change->chain.id()};
  }
  mirror_replacement(change->chain, {});
  const std::lock_guard held(producer_mutex_);
  std::uint64_t serial = 0;
  if (keeps_replaced) {
    // The address marks this change, so that drop() recognizes it on its return and saves the
    // chain it then holds.
    keeps_replaced_.store(change.get(), std::memory_order_release);
    serial = ++kept_serial_;
    // Has to be read before expected_id_ is overwritten below, since a withdrawal returns to this
    // value.
    before->expected_id = expected_id();
    before_kept_ = std::move(before);
    // Serial and state share one word: serial 3 is stored as 12 plus the state. A compare-exchange
    // for an older serial therefore fails, even if the state is the same.
    kept_claim_.store(serial * 4 + kClaimQueued, std::memory_order_release);
  }
  expected_id_.store(change->chain.id(), std::memory_order_relaxed);
  replacements_queued_.fetch_add(1, std::memory_order_release);
  enqueue_held(Change{.edit = {},
                      .replacement = std::move(change),
                      .resets = Reset::kNone,
                      .exchanges = true,
                      .kept_serial = serial});
}

bool ChainSlot::withdraw_kept_exchange() {
  const std::lock_guard held(producer_mutex_);
  // A replacement queued behind it was laid out over it, and its taker is to hand back what the
  // exchange replaced.
  if (!before_kept_ || expected_id_.load(std::memory_order_relaxed) != before_kept_->exchange_id) return false;
  std::uint64_t queued = kept_serial_ * 4 + kClaimQueued;
  // The taker in take() tries the same compare-exchange, so just one side wins. If the chain was
  // already exchanged, this fails and the saved mirror is discarded.
  const bool withdrawn =
      kept_claim_.compare_exchange_strong(queued, kept_serial_ * 4 + kClaimWithdrawn, std::memory_order_acq_rel);
  BeforeKept before = std::move(*before_kept_);
  before_kept_.reset();
  if (!withdrawn) return false;
  // The withdrawn change is still in the queue and will come back with its own chain; without the
  // mark, drop() does not pass that chain off as the replaced one.
  keeps_replaced_.store(nullptr, std::memory_order_release);
  expected_id_.store(before.expected_id, std::memory_order_relaxed);
  const std::lock_guard mirrored(macros_mutex_);
  // The mirror is put back only if it still shows the withdrawn chain; a newer layout stays.
  if (outline_.chain_id == before.exchange_id) {
    outline_ = std::move(before.outline);
    macros_ = std::move(before.macros);
  }
  return true;
}

std::optional<dsp::EffectChain> ChainSlot::take_replaced() {
  {
    // A chain the runner gave back may still sit in the return ring; emptying it first moves that
    // chain to replaced_. The exchange then clears the slot, so a chain is handed out once.
    const std::lock_guard held(producer_mutex_);
    drop_spent();
  }
  const std::lock_guard held(replaced_mutex_);
  return std::exchange(replaced_, std::nullopt);
}

void ChainSlot::drop(Spent spent) {
  if (spent && spent.get() == keeps_replaced_.load(std::memory_order_acquire)) {
    keeps_replaced_.store(nullptr, std::memory_order_relaxed);
    const std::lock_guard held(replaced_mutex_);
    replaced_ = std::move(spent->chain);
  }
  spent.reset();
}

std::uint64_t ChainSlot::expected_id() const noexcept {
  const std::uint64_t queued = replacements_queued_.load(std::memory_order_acquire);
  // Fewer taken than queued means a replacement is on its way, and the last one queued decides:
  // with 3 queued and 2 taken, the id is that of the third. With 3 and 3 it is the running
  // chain's.
  if (replacements_taken_.load(std::memory_order_acquire) < queued) return expected_id_.load(std::memory_order_relaxed);
  return held_id();
}

void ChainSlot::enqueue(Change change) {
  const std::lock_guard held(producer_mutex_);
  enqueue_held(std::move(change));
}

void ChainSlot::enqueue_held(Change change) {
  // The caller holds producer_mutex_. Emptying the return ring first gives the runner room to send
  // back what it takes next.
  drop_spent();
  queued_.fetch_add(1, std::memory_order_acq_rel);
  // Older changes go first, or edits would be applied out of order. With A and B waiting and one
  // free place, A is pushed, B comes back and returns to the front, and the new change C lines up
  // behind it.
  while (!changes_waiting_.empty()) {
    auto pushed = changes_in_.push(std::move(changes_waiting_.front()));
    if (pushed) {
      changes_waiting_.pop_front();
      continue;
    }
    changes_waiting_.front() = std::move(pushed.error());
    changes_waiting_.push_back(std::move(change));
    return;
  }
  if (auto full = changes_in_.push(std::move(change)); !full) changes_waiting_.push_back(std::move(full.error()));
}

void ChainSlot::drop_spent() {
  while (std::optional<Spent> spent = spent_out_.pop()) drop(std::move(*spent));
}

bool ChainSlot::take(Change& change, bool on_control) noexcept {
  if (change.resets == Reset::kFromSilence) {
    chain_.reset();
    return true;
  }
  if (change.resets == Reset::kSameInput) {
    chain_.reset_for_same_input();
    // Priming a chain that keeps its input allocates nothing.
    if (chain_.keeps_input()) chain_.prime_from_input();
    return true;
  }
  if (!change.replacement) {
    if (dsp::apply_chain_edit(chain_, change.edit).is_stale) stale_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // Counted even if the exchange was withdrawn or the install is refused below; otherwise
  // expected_id would go on waiting for a replacement that never arrives. The counter is plain
  // because the holder of mutex_ owns it; publish() makes it visible.
  if (change.replacement->replaces_chain()) ++replacements_taken_held_;
  if (change.exchanges) {
    std::uint64_t queued = change.kept_serial * 4 + kClaimQueued;
    // An exchange that keeps what it replaces and was withdrawn (or outrun by a later one) before
    // anyone took it goes back whole; any other moves pointers alone: the running chain goes back
    // in the change's place.
    if (change.kept_serial == 0 ||
        kept_claim_.compare_exchange_strong(queued, change.kept_serial * 4 + kClaimTaken, std::memory_order_acq_rel)) {
      std::swap(chain_, change.replacement->chain);
    }
  } else if (!dsp::EffectChain::install(chain_, *change.replacement, on_control)) {
    stale_.fetch_add(1, std::memory_order_relaxed);
  }
  // A control thread may free the replacement right here. The runner may not, and pushes it into
  // the return ring.
  if (on_control) {
    drop(std::move(change.replacement));
    return true;
  }
  if (auto full = spent_in_.push(std::move(change.replacement)); !full) {
    // With the ring full, the replacement is parked in the single waiting slot. False tells the
    // caller to stop, because a second one would have no place.
    spent_waiting_ = std::move(full.error());
    return false;
  }
  return true;
}

void ChainSlot::take_queued(bool on_control) noexcept {
  if (spent_waiting_) {
    if (on_control) {
      spent_waiting_.reset();
    } else if (auto full = spent_in_.push(std::move(spent_waiting_)); !full) {
      // While the parked replacement still finds no room, the runner takes no further change; they
      // stay queued in order.
      spent_waiting_ = std::move(full.error());
      return;
    }
  }
  if (queued_.load(std::memory_order_acquire) == 0) return;
  const auto take_ring = [this, on_control] {
    while (std::optional<Change> change = changes_out_.pop()) {
      // Unsigned wrap-around: the pop may precede its push's count.
      queued_.fetch_sub(1, std::memory_order_acq_rel);
      if (!take(*change, on_control)) return false;
    }
    return true;
  };
  if (!take_ring() || !on_control) return;
  // The changes still waiting on the control side are younger than every one in the queue.
  const std::lock_guard held(producer_mutex_);
  // Emptied a second time: a producer may have pushed between the first pass and the lock, and
  // those changes are older than the waiting ones. From here on no producer can add any.
  take_ring();
  for (Change& change : changes_waiting_) {
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    take(change, true);
  }
  changes_waiting_.clear();
  drop_spent();
}

std::vector<dsp::ControlTraceEntry> ChainSlot::macros() const {
  const std::lock_guard held(macros_mutex_);
  return macros_;
}

ChainSlot::ControlValues ChainSlot::control_values() const {
  // Lets concurrent callers take turns at the reading end.
  const std::lock_guard held(control_values_mutex_);
  return control_values_.take();
}

void ChainSlot::mirror_edit(const dsp::ChainEdit& edit) {
  // The caller holds macros_mutex_. An edit made for another chain, or for an effect the outline
  // does not list, leaves the mirror unchanged.
  if (edit.chain_id != outline_.chain_id) return;
  const auto target = std::ranges::find_if(outline_.effects, [&edit](const OutlineEffect& e) { return e.effect == edit.effect; });
  if (target == outline_.effects.end()) return;
  for (std::size_t i = 0; i < edit.value_count && i < dsp::ChainEdit::kMaxValues; ++i) {
    const dsp::ChainEdit::Value& value = edit.values[i];
    if (edit.target == dsp::ChainEdit::Target::kEffectBypass) {
      // The value is a bypass, the inverse of the flag: 0 enables the effect, 1 disables it.
      target->is_enabled = value.value == 0.0f;
    } else if (value.param_index < target->descriptors.size()) {
      set_mirrored_number(target->params, target->descriptors[value.param_index].key, value.value);
    }
  }
  // Remembers how many releases had happened at this edit, so that effect_settings can tell
  // control values published before it from later ones.
  target->mirrored_release = releases_.load(std::memory_order_acquire);
}

void ChainSlot::mirror_donor(const dsp::ChainReplacement& change) {
  if (!change.expected_chain_id || *change.expected_chain_id != outline_.chain_id) return;
  const auto target = std::ranges::find_if(outline_.effects, [&change](const OutlineEffect& e) { return e.effect == change.target; });
  // The running effect takes only the settings of an effect of its own type.
  if (target == outline_.effects.end() || target->type_id != change.donor->type_id()) return;
  target->params = change.donor->params();
  target->mirrored_release = releases_.load(std::memory_order_acquire);
  // An effect that takes the target's place is what later changes address.
  if (change.takes_place) target->effect = change.donor.get();
}

void ChainSlot::mirror_effect_param(const dsp::Effect* effect, std::string_view key, float value) {
  // Changes the mirror alone and queues nothing; the lock is taken here, unlike in mirror_edit and
  // mirror_donor.
  const std::lock_guard held(macros_mutex_);
  const auto target = std::ranges::find_if(outline_.effects, [effect](const OutlineEffect& e) { return e.effect == effect; });
  if (target == outline_.effects.end()) return;
  set_mirrored_number(target->params, key, value);
  target->mirrored_release = releases_.load(std::memory_order_acquire);
}

dsp::VoicePreset ChainSlot::effect_settings(std::string_view name) const {
  // Copied before macros_mutex_ is taken, so the two locks do not nest. The chain may change in
  // between, hence the comparison of ids below.
  const ControlValues values = control_values();
  dsp::VoicePreset preset;
  preset.name = std::string(name);
  const std::lock_guard held(macros_mutex_);
  preset.effects.reserve(outline_.effects.size());
  for (const OutlineEffect& effect : outline_.effects) {
    preset.effects.push_back(dsp::EffectConfig{.effect_instance_id = effect.instance_id,
                                               .type = std::string(effect.type_id),
                                               .enabled = effect.is_enabled,
                                               .params = effect.params});
  }
  if (values.chain_id != outline_.chain_id || !values.has_controls) return preset;
  // Later bindings of one parameter write after earlier ones.
  const std::size_t published = std::min<std::size_t>(values.binding_count, ControlValues::kMaxBindings);
  for (std::size_t i = 0; i < published && i < outline_.bound_params.size(); ++i) {
    const BoundParam& bound = outline_.bound_params[i];
    if (bound.effect_position >= outline_.effects.size()) continue;
    // A holder already at work when the setting was mirrored may release without having taken it.
    // With a setting mirrored at release 7, values from release 8 may still be old, so bound
    // values count from 9 on.
    if (values.release < outline_.effects[bound.effect_position].mirrored_release + 2) continue;
    base::json::Value& params = preset.effects[bound.effect_position].params;
    // Only a number that is already there gets overwritten; a binding adds no key and changes no
    // other kind of value.
    if (params.is_object() && params.contains(bound.param_key) && params[bound.param_key].is_number()) {
      set_mirrored_number(params, bound.param_key, values.bindings[i].applied);
    }
  }
  return preset;
}

ChainSlot::Outline ChainSlot::outline() const {
  const std::lock_guard held(macros_mutex_);
  return outline_;
}

void ChainSlot::mirror_macros() {
  // Reads the running chain itself, so the caller must hold mutex_ or, as in the constructor, be
  // alone with the slot.
  const dsp::GraphPlan* plan = chain_.plan();
  std::vector<dsp::ControlTraceEntry> macros = plan != nullptr ? dsp::control_trace(*plan) : std::vector<dsp::ControlTraceEntry>();
  Outline outline = outline_of(chain_, {});
  const std::lock_guard held(macros_mutex_);
  macros_.swap(macros);
  outline_ = std::move(outline);
}

void ChainSlot::publish() noexcept {
  const std::uint32_t rate = chain_.sample_rate();
  // A rate of 0 falls back to the rate the chain was prepared for. If that is 0 too, there is
  // nothing to check against and no rebuild is reported.
  const std::uint32_t checked = rate != 0 ? rate : chain_.prepared_rate();
  const bool needs = checked != 0 && std::ranges::any_of(chain_.effects(), [checked](const auto& effect) {
                       return effect->needs_rate_rebuild(checked);
                     });
  const dsp::GraphPlan* plan = chain_.plan();
  const std::uint8_t flags = (needs ? kNeedsRateRebuild : 0) | (plan != nullptr ? kHasPlan : 0) |
                             (plan != nullptr && plan->auto_ordered ? kAutoOrdered : 0);

  const std::uint64_t release = releases_.load(std::memory_order_relaxed) + 1;
  releases_.store(release, std::memory_order_release);
  // A chain without controls or analysis keeps the values it was first published with.
  if ((plan != nullptr && (plan->controls || plan->analysis)) || control_values_scratch_.chain_id != chain_.id()) {
    fill_control_values(chain_, control_values_scratch_);
    control_values_scratch_.release = release;
    control_values_.publish(control_values_scratch_);
  }

  const std::uint64_t sequence = sequence_.load(std::memory_order_relaxed);
  // An odd sequence tells readers that a write is under way. The fence keeps the stores below from
  // becoming visible before it, and the final even value closes the set: 4, then 5 while writing,
  // then 6.
  sequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  id_.store(chain_.id(), std::memory_order_release);
  sample_rate_.store(rate, std::memory_order_relaxed);
  rebuild_checked_rate_.store(checked, std::memory_order_relaxed);
  flags_.store(flags, std::memory_order_relaxed);
  sequence_.store(sequence + 2, std::memory_order_release);
  // Stored last, with release: whoever sees the new count in expected_id also sees the new id_.
  replacements_taken_.store(replacements_taken_held_, std::memory_order_release);
}

ChainSlot::Reading ChainSlot::reading() const noexcept {
  // Takes no lock; it repeats while a publish is running or if one came in between.
  for (;;) {
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if (before % 2 != 0) continue;
    Reading seen;
    seen.id = id_.load(std::memory_order_relaxed);
    seen.sample_rate = sample_rate_.load(std::memory_order_relaxed);
    seen.rebuild_checked_rate = rebuild_checked_rate_.load(std::memory_order_relaxed);
    const std::uint8_t flags = flags_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    // The same even number before and after means no write touched the fields, so they belong to
    // one release.
    if (sequence_.load(std::memory_order_relaxed) != before) continue;
    seen.needs_rate_rebuild = (flags & kNeedsRateRebuild) != 0;
    seen.has_plan = (flags & kHasPlan) != 0;
    seen.is_auto_ordered = (flags & kAutoOrdered) != 0;
    return seen;
  }
}

}  // namespace kivo::audio
