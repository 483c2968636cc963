#pragma once
// Keeping voice changes of the live session consistent: the voice switch slot with its lease, the
// activation guard of a control action's voice selection, and the pending voice the control state
// shows while a voice loads.
//
//   auto lease = VoiceSwitchLease::acquire(switching.voice_switch_slot);      // slow switch: load a voice
//   if (!lease) return fail(voice_switch_refusal_text(lease.error()));
//   PendingVoiceTicket ticket = mark_voice_selection_pending(live.pending_voice, events, target);
//   ... load ...
//   { auto held = switching.voice_switch_slot->lock(); if (held && lease->is_current(**held)) publish(); }
//
//   auto change = VoiceSwitchSlot::begin_direct_change(*switching.voice_switch_slot);   // quick change
//   if (change) { ... change while holding *change ... }   // overtakes a switch in flight
//
// At most one lease holds the slot. Every acquisition and every direct or exclusive change raises
// the slot's latest generation, so a slow switch that was overtaken meanwhile sees that it is no
// longer current when it commits, and must end as cancelled instead of publishing.
//
// Threads: any; the slot's mutex is held only for the bookkeeping, except by the callers of
// begin_direct_change and begin_exclusive_change, who hold it across their change. The pending
// voice's mutex is never held while the slot's is taken. Leases, tickets and guards may be dropped
// on any thread. Nothing here is for the audio thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kivo-base/json.h"
#include "kivo-base/poison_mutex.h"

namespace kivo::app {

// Sends one event to every window (the live session's event sink has the same shape).
using VoiceEventSink = std::function<void(std::string event, base::json::Value payload)>;

// One voice of any kind the application can select.
struct VoiceTarget {
  enum class Kind : std::uint8_t { kDsp = 0, kRvc = 1, kHyperlite = 2, kCombination = 3 };
  Kind kind = Kind::kDsp;
  std::string id;

  friend bool operator==(const VoiceTarget&, const VoiceTarget&) = default;
};

// "dsp", "rvc", "hyperlite", "combination".
std::string_view voice_target_kind_word(VoiceTarget::Kind kind) noexcept;
// {"kind": ..., "id": ...}
base::json::Value voice_target_json(const VoiceTarget& target);

enum class VoiceSwitchRefusal : std::uint8_t { kBusy = 0, kCancelled = 1, kUnavailable = 2 };

inline constexpr std::string_view kVoiceActivationBusyText = "[VOICE_ACTIVATION_BUSY] Another voice is already loading.";
inline constexpr std::string_view kVoiceActivationCancelledText =
    "[VOICE_ACTIVATION_CANCELLED] A newer change cancelled this voice selection.";
inline constexpr std::string_view kVoiceControlUnavailableText =
    "[VOICE_CONTROL_UNAVAILABLE] Restart Kivo to restore voice controls.";

std::string_view voice_switch_refusal_text(VoiceSwitchRefusal refusal) noexcept;

// A flag of a control run: cleared when a newer run supersedes it.
using SwitchValidity = std::shared_ptr<std::atomic<bool>>;

struct VoiceSwitchState {
  std::optional<std::uint64_t> owner;   // the generation of the lease holding the slot
  std::uint64_t latest_generation = 0;  // only grows
};

// The slot: its state behind a poisonable mutex.
class VoiceSwitchSlot : public base::PoisonMutex<VoiceSwitchState> {
 public:
  using Guard = base::PoisonMutex<VoiceSwitchState>::Guard;

  // A quick change that overrides any switch in flight: raises the latest generation and returns
  // the held slot. Refused as cancelled when `validity` is given and clear (nothing raised), as
  // unavailable when the mutex is poisoned or the generation is exhausted.
  static std::expected<Guard, VoiceSwitchRefusal> begin_direct_change(VoiceSwitchSlot& slot,
                                                                      const SwitchValidity& validity = {});
  // The same, but refused as busy while a lease holds the slot (the validity flag is tested
  // first, so a superseded run is told it was cancelled).
  static std::expected<Guard, VoiceSwitchRefusal> begin_exclusive_change(VoiceSwitchSlot& slot,
                                                                         const SwitchValidity& validity = {});
};

using SharedVoiceSwitchSlot = std::shared_ptr<VoiceSwitchSlot>;

// Holds the slot for one slow voice switch; dropping it frees the slot if it still holds it.
class VoiceSwitchLease {
 public:
  // Refused as busy while another lease holds the slot (nothing raised), as unavailable when the
  // mutex is poisoned or the generation is exhausted.
  static std::expected<VoiceSwitchLease, VoiceSwitchRefusal> acquire(SharedVoiceSwitchSlot slot);

  VoiceSwitchLease(VoiceSwitchLease&& other) noexcept = default;
  VoiceSwitchLease& operator=(VoiceSwitchLease&& other) noexcept;
  VoiceSwitchLease(const VoiceSwitchLease&) = delete;
  VoiceSwitchLease& operator=(const VoiceSwitchLease&) = delete;
  ~VoiceSwitchLease();

  std::uint64_t generation() const noexcept { return generation_; }
  void attach_validity(SwitchValidity validity) { validity_ = std::move(validity); }
  // Called with the slot held: this lease owns the slot, nothing overtook it, and its control run
  // (if any) is still valid.
  bool is_current(const VoiceSwitchState& held) const noexcept;

 private:
  VoiceSwitchLease(SharedVoiceSwitchSlot slot, std::uint64_t generation)
      : slot_(std::move(slot)), generation_(generation) {}
  void release() noexcept;

  SharedVoiceSwitchSlot slot_;
  std::uint64_t generation_ = 0;
  SwitchValidity validity_;
};

// The voice being loaded, shown as `pendingVoice` by the control state.
struct PendingVoice {
  std::uint64_t generation = 0;
  VoiceTarget target;
};

struct PendingVoiceSlot {
  base::PoisonMutex<std::optional<PendingVoice>> record;
  std::atomic<std::uint64_t> last_generation{0};  // each mark takes the next value; the first gets 1
};

// Removes the pending voice when it carries `generation`, then emits "control-state-changed"
// (null) whether or not it removed one.
void clear_pending_voice(PendingVoiceSlot& slot, const VoiceEventSink& events, std::uint64_t generation);

// Clears its own pending mark when dropped.
class PendingVoiceTicket {
 public:
  PendingVoiceTicket(std::shared_ptr<PendingVoiceSlot> slot, VoiceEventSink events, std::uint64_t generation)
      : slot_(std::move(slot)), events_(std::move(events)), generation_(generation) {}
  PendingVoiceTicket(PendingVoiceTicket&& other) noexcept
      : slot_(std::move(other.slot_)), events_(std::move(other.events_)), generation_(other.generation_) {}
  PendingVoiceTicket& operator=(PendingVoiceTicket&&) = delete;
  PendingVoiceTicket(const PendingVoiceTicket&) = delete;
  PendingVoiceTicket& operator=(const PendingVoiceTicket&) = delete;
  ~PendingVoiceTicket();

  std::uint64_t generation() const noexcept { return generation_; }

 private:
  friend class VoiceActivationGuard;
  std::shared_ptr<PendingVoiceSlot> slot_;  // null once moved from
  VoiceEventSink events_;
  std::uint64_t generation_ = 0;
};

// Takes the next pending generation, replaces the pending record with `target`, emits
// "control-state-changed" (null) and returns the ticket of that mark.
PendingVoiceTicket mark_voice_selection_pending(std::shared_ptr<PendingVoiceSlot> slot, VoiceEventSink events,
                                                VoiceTarget target);

// Held for one voice selection of a control action, which set `loading` (the voice-loading flag)
// from false to true. Dropping it clears the flag, releases the lease it still holds and then the
// pending mark. An empty guard does nothing.
class VoiceActivationGuard {
 public:
  VoiceActivationGuard() = default;
  VoiceActivationGuard(std::atomic<bool>* loading, PendingVoiceTicket ticket, std::optional<VoiceSwitchLease> lease)
      : loading_(loading), ticket_(std::move(ticket)), lease_(std::move(lease)) {}
  VoiceActivationGuard(VoiceActivationGuard&& other) noexcept
      : loading_(std::exchange(other.loading_, nullptr)),
        ticket_(std::move(other.ticket_)),
        lease_(std::move(other.lease_)) {}
  VoiceActivationGuard& operator=(VoiceActivationGuard&&) = delete;
  ~VoiceActivationGuard();

  // The lease, for a holder that hands it on; the guard then releases nothing of it.
  std::optional<VoiceSwitchLease>& lease() noexcept { return lease_; }

 private:
  std::atomic<bool>* loading_ = nullptr;  // null: empty guard
  std::optional<PendingVoiceTicket> ticket_;
  std::optional<VoiceSwitchLease> lease_;
};

}  // namespace kivo::app
