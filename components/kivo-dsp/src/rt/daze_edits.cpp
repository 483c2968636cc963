/*
 * Carries single-parameter edits from any thread to the running chains through one process-wide
 * ring. Pushers take turns on the producer's lock and may wait, while the draining side only tries
 * the consumer's lock and leaves the edits for a later call if it is taken. Each popped edit is
 * matched to an effect by chain id, type and, if asked, instance id, then set and passed on to the
 * control bindings.
 */
#include "kivo-dsp/daze_edits.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "graph/binding_rebase.h"
#include "kivo-dsp/chain_edit_queue.h"
#include "kivo-base/files.h"
#include "kivo-dsp/effect_chain.h"

namespace kivo::dsp {
namespace {

bool has_descriptor(const Effect& effect, std::string_view key) noexcept {
  const auto descriptors = effect.param_descriptors();
  return std::any_of(descriptors.begin(), descriptors.end(),
                     [key](const ParamDescriptor& d) { return d.key == key; });
}

// An edit that finds no target is dropped silently, as it has already left the ring. Matching by
// type alone picks the first effect of that type in chain order.
void apply_one(EffectChain& chain, const DazeEdit& edit) noexcept {
  if (edit.activation_id != chain.id()) return;
  const std::string_view type = edit.effect_type.view();
  const bool by_instance = edit.match == DazeEditMatch::ByTypeAndInstance;
  const std::string_view instance = by_instance ? edit.instance_id.view() : std::string_view{};
  const EffectList effects = chain.effects();
  std::size_t position = 0;
  for (; position < effects.size(); ++position) {
    const Effect& effect = *effects[position];
    if (effect.type_id() != type) continue;
    if (by_instance) {
      const auto id = effect.instance_id();
      if (!id || *id != instance) continue;
    }
    break;
  }
  if (position == effects.size()) return;
  Effect& effect = *effects[position];
  if (!has_descriptor(effect, edit.param_key)) return;
  // A refused value must end here, or the bindings would take a base that the effect never
  // accepted.
  if (!effect.set_param(edit.param_key, edit.value)) return;

  GraphPlan* plan = chain.plan();
  // The effect's place in the list serves as the binding index below, which is used only when the
  // plan is not auto-ordered. Without the rebase, a modulator on this parameter would keep moving
  // around the old value.
  if (plan == nullptr || plan->auto_ordered || !effect.instance_id() || !plan->controls ||
      plan->controls->bindings.empty()) {
    return;
  }
  runtime::rebase_bindings(*plan->controls, ControlRoute::EffectParam, static_cast<std::uint16_t>(position),
                           edit.param_key, edit.value);
}

}  // namespace

// Text that is too long is refused, not cut, so an id can't turn into another one. The limit
// counts bytes, and kCapacity must stay within 255 to fit the stored length.
std::optional<InlineStr96> InlineStr96::from(std::string_view text) noexcept {
  if (text.size() > kCapacity) return std::nullopt;
  InlineStr96 stored;
  std::memcpy(stored.bytes.data(), text.data(), text.size());
  stored.length = static_cast<std::uint8_t>(text.size());
  return stored;
}

// Bounds the length before reading and gives an empty view for invalid UTF-8. The view points into
// this object and must not outlive it.
std::string_view InlineStr96::view() const noexcept {
  const std::string_view text(bytes.data(), std::min<std::size_t>(length, kCapacity));
  return base::is_valid_utf8(text) ? text : std::string_view{};
}

DazeEditChannel::DazeEditChannel() : DazeEditChannel(SpscRing<DazeEdit>::create(kCapacity)) {}

DazeEditChannel::DazeEditChannel(SpscRing<DazeEdit>::Ends ends)
    : producer_(std::move(ends.producer)), consumer_(std::move(ends.consumer)) {}

bool DazeEditChannel::push(const DazeEdit& edit) {
  auto locked = producer_.lock();
  // A poisoned lock is still used: its error hands over the guard, and pushing goes on.
  auto guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
  // A full ring refuses the edit, and nothing is counted for it.
  if (!guard->push(edit)) return false;
  pending_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void DazeEditChannel::apply_pending(EffectChain& chain) noexcept {
  // Skips the lock when nothing is counted. An edit that is in the ring but not yet counted is
  // taken on a later call.
  if (pending_.load(std::memory_order_acquire) == 0) return;
  auto attempt = consumer_.try_lock();
  if (!attempt) return;
  if (!*attempt) return;  // poisoned: the error's guard releases the lock
  auto& consumer = **attempt;
  while (std::optional<DazeEdit> edit = consumer->pop()) {
    // Unsigned wrap-around: the pop may precede its push's count.
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    apply_one(chain, *edit);
  }
}

DazeEditChannel& daze_edit_channel() {
  // Never destroyed: producers and drains on other threads may outlive static destruction.
  static DazeEditChannel* const channel = std::make_unique<DazeEditChannel>().release();
  return *channel;
}

namespace {
// Made while the program loads: a first use allocates the ring and takes the guard's lock, and the
// first caller may be the audio thread's first block.
[[maybe_unused]] const DazeEditChannel& g_daze_edit_channel_made_at_load = daze_edit_channel();
}  // namespace

bool push_daze_edit(const DazeEdit& edit) { return daze_edit_channel().push(edit); }

// The order is fixed: whatever the second queue sets is applied after the edits of this one.
void apply_pending_daze_edits(EffectChain& chain) noexcept {
  daze_edit_channel().apply_pending(chain);
  live_chain_edits().apply_pending(chain);
}

bool daze_edits_accepting() noexcept { return daze_edit_channel().accepting(); }

bool set_daze_edits_accepting(bool accepting) noexcept { return daze_edit_channel().set_accepting(accepting); }

std::uint64_t pending_daze_edits() noexcept { return daze_edit_channel().pending(); }

}  // namespace kivo::dsp
