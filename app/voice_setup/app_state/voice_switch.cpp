/*
 * Decides whether one voice change may go ahead while another is loading, using a generation
 * number behind the slot's mutex. A slow switch records its generation as owner, frees the mutex
 * while it loads, and later compares generations under the lock; a direct change raises the latest
 * generation, which makes that comparison fail. Pending marks are numbered separately, so a ticket
 * can clear its own mark without touching a newer one. The activation guard ends both in a fixed
 * order.
 */
#include "app/voice_setup/app_state/voice_switch.h"

#include <exception>
#include <limits>
#include <utility>

namespace kivo::app {
namespace {

// Raises stop at this value instead of wrapping to 0, so no generation is handed out twice and an
// old lease cannot become current again.
constexpr std::uint64_t kLastSwitchGeneration = std::numeric_limits<std::uint64_t>::max();

void emit_control_state_changed(const VoiceEventSink& events) {
  if (!events) return;
  try {
    events("control-state-changed", base::json::Value());
  } catch (const std::exception&) {
    // A window that refuses the event changes nothing here; the next change emits again.
  }
}

}  // namespace

std::string_view voice_target_kind_word(VoiceTarget::Kind kind) noexcept {
  switch (kind) {
    case VoiceTarget::Kind::kDsp:
      return "dsp";
    case VoiceTarget::Kind::kRvc:
      return "rvc";
    case VoiceTarget::Kind::kHyperlite:
      return "hyperlite";
    case VoiceTarget::Kind::kCombination:
      return "combination";
  }
  return "dsp";
}

base::json::Value voice_target_json(const VoiceTarget& target) {
  base::json::Value value = base::json::Value::object();
  value["kind"] = std::string(voice_target_kind_word(target.kind));
  value["id"] = target.id;
  return value;
}

std::string_view voice_switch_refusal_text(VoiceSwitchRefusal refusal) noexcept {
  switch (refusal) {
    case VoiceSwitchRefusal::kBusy:
      return kVoiceActivationBusyText;
    case VoiceSwitchRefusal::kCancelled:
      return kVoiceActivationCancelledText;
    case VoiceSwitchRefusal::kUnavailable:
      return kVoiceControlUnavailableText;
  }
  return kVoiceControlUnavailableText;
}

// Leaves the owner in place: if a lease owns 5 and the latest is 5, this raises the latest to 6,
// so the lease fails is_current, yet new leases are refused as busy until it is dropped.
std::expected<VoiceSwitchSlot::Guard, VoiceSwitchRefusal> VoiceSwitchSlot::begin_direct_change(
    VoiceSwitchSlot& slot, const SwitchValidity& validity) {
  auto locked = slot.lock();
  if (!locked) return std::unexpected(VoiceSwitchRefusal::kUnavailable);
  if (validity && !validity->load(std::memory_order_acquire)) return std::unexpected(VoiceSwitchRefusal::kCancelled);
  if ((*locked)->latest_generation == kLastSwitchGeneration) return std::unexpected(VoiceSwitchRefusal::kUnavailable);
  ++(*locked)->latest_generation;
  // The lock moves out with the guard, so a switch in flight cannot test is_current until the
  // caller has finished its change.
  return std::move(*locked);
}

std::expected<VoiceSwitchSlot::Guard, VoiceSwitchRefusal> VoiceSwitchSlot::begin_exclusive_change(
    VoiceSwitchSlot& slot, const SwitchValidity& validity) {
  auto locked = slot.lock();
  if (!locked) return std::unexpected(VoiceSwitchRefusal::kUnavailable);
  if (validity && !validity->load(std::memory_order_acquire)) return std::unexpected(VoiceSwitchRefusal::kCancelled);
  if ((*locked)->owner) return std::unexpected(VoiceSwitchRefusal::kBusy);
  if ((*locked)->latest_generation == kLastSwitchGeneration) return std::unexpected(VoiceSwitchRefusal::kUnavailable);
  ++(*locked)->latest_generation;
  return std::move(*locked);
}

std::expected<VoiceSwitchLease, VoiceSwitchRefusal> VoiceSwitchLease::acquire(SharedVoiceSwitchSlot slot) {
  std::uint64_t generation = 0;
  {
    auto locked = slot->lock();
    if (!locked) return std::unexpected(VoiceSwitchRefusal::kUnavailable);
    VoiceSwitchState& held = **locked;
    if (held.owner) return std::unexpected(VoiceSwitchRefusal::kBusy);
    if (held.latest_generation == kLastSwitchGeneration) return std::unexpected(VoiceSwitchRefusal::kUnavailable);
    // Owner and latest become equal, say both 8 after 7, which is the state is_current looks for.
    generation = ++held.latest_generation;
    held.owner = generation;
  }
  return VoiceSwitchLease(std::move(slot), generation);
}

VoiceSwitchLease& VoiceSwitchLease::operator=(VoiceSwitchLease&& other) noexcept {
  if (this != &other) {
    // The old slot must be freed before its pointer is overwritten; otherwise its owner would stay
    // set with no lease left to clear it, and later acquisitions would be refused as busy.
    release();
    slot_ = std::move(other.slot_);
    generation_ = other.generation_;
    validity_ = std::move(other.validity_);
  }
  return *this;
}

VoiceSwitchLease::~VoiceSwitchLease() { release(); }

void VoiceSwitchLease::release() noexcept {
  if (!slot_) return;
  {
    // A poisoned slot is left as it is; the guard poisons it when this runs during unwinding.
    auto locked = slot_->lock();
    if (locked && (*locked)->owner == generation_) (*locked)->owner.reset();
  }
  slot_.reset();
  validity_.reset();
}

bool VoiceSwitchLease::is_current(const VoiceSwitchState& held) const noexcept {
  return held.owner == generation_ && held.latest_generation == generation_ &&
         (!validity_ || validity_->load(std::memory_order_acquire));
}

void clear_pending_voice(PendingVoiceSlot& slot, const VoiceEventSink& events, std::uint64_t generation) {
  {
    auto record = slot.record.lock();
    auto& held = record ? *record : record.error().guard();
    // With marks 1 and 2 made in turn, dropping ticket 1 finds generation 2 and leaves it shown.
    if (*held && (*held)->generation == generation) held->reset();
  }
  // Emitted after the record's mutex is freed, so a sink that reads the pending voice in response
  // does not block on this thread's own lock.
  emit_control_state_changed(events);
}

PendingVoiceTicket::~PendingVoiceTicket() {
  if (slot_) clear_pending_voice(*slot_, events_, generation_);
}

PendingVoiceTicket mark_voice_selection_pending(std::shared_ptr<PendingVoiceSlot> slot, VoiceEventSink events,
                                                VoiceTarget target) {
  const std::uint64_t generation = slot->last_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  {
    auto record = slot->record.lock();
    auto& held = record ? *record : record.error().guard();
    *held = PendingVoice{generation, std::move(target)};
  }
  emit_control_state_changed(events);
  return PendingVoiceTicket(std::move(slot), std::move(events), generation);
}

VoiceActivationGuard::~VoiceActivationGuard() {
  if (loading_ == nullptr) return;
  // The ticket goes last because dropping it emits the event: whoever reads the state on that
  // event finds this selection's flag and lease already given up.
  loading_->store(false, std::memory_order_release);
  lease_.reset();
  ticket_.reset();
}

}  // namespace kivo::app
