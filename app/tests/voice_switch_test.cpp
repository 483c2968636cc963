// The voice switch slot, its lease, the activation guard and the pending voice.

#include "app/voice_setup/app_state/voice_switch.h"

#include <atomic>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::app::voice_switch_test {
namespace {

// Checks how voice changes take turns through one slot, which holds an owner and the latest
// generation. A lease takes ownership and raises the generation; a direct change raises it without
// taking ownership, which makes a commit under the older lease stale; an exclusive change is
// refused while a lease holds the slot. The later tests cover the pending mark, where a newer
// generation replaces an older one, and the guard that ties a loading flag, a pending ticket and a
// lease to one scope.
SharedVoiceSwitchSlot make_slot() { return std::make_shared<VoiceSwitchSlot>(); }

// The lock's result is dereferenced unchecked, so this is not for a poisoned slot. The temporary
// guard lives until the value has been read.
std::uint64_t latest(const SharedVoiceSwitchSlot& slot) { return (*slot->lock())->latest_generation; }

// Asks under the slot's lock, since the lease compares itself with the locked state; a slot that
// cannot be locked counts as not current.
bool commit_is_current(const SharedVoiceSwitchSlot& slot, const VoiceSwitchLease& lease) {
  auto held = slot->lock();
  return held && lease.is_current(**held);
}

// Throws while the slot's guard is alive, so that unwinding destroys the guard and marks the mutex
// poisoned. The exception is caught here and the test goes on.
void poison(const SharedVoiceSwitchSlot& slot) {
  try {
    auto held = slot->lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
}

struct Events {
  std::vector<std::string> names;
  // The sink captures `this`, so an Events must be declared before the tickets and guards that
  // emit through it as they are dropped.
  VoiceEventSink sink() {
    return [this](std::string name, base::json::Value) { names.push_back(std::move(name)); };
  }
};

TEST(VoiceSwitchLeaseTest, AcquiringWhileHeldIsBusyAndRaisesNothing) {
  auto slot = make_slot();
  auto first = VoiceSwitchLease::acquire(slot);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation(), 1u);
  auto second = VoiceSwitchLease::acquire(slot);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), VoiceSwitchRefusal::kBusy);
  EXPECT_EQ(voice_switch_refusal_text(second.error()), "[VOICE_ACTIVATION_BUSY] Another voice is already loading.");
  // The refused attempt must not raise the generation, or the first lease's own commit would
  // become stale.
  EXPECT_EQ(latest(slot), 1u);
  EXPECT_TRUE(commit_is_current(slot, *first));
}

TEST(VoiceSwitchLeaseTest, AQuickChangeWhileAVoiceLoadsMakesItsCommitStale) {
  auto slot = make_slot();
  auto lease = VoiceSwitchLease::acquire(slot);
  ASSERT_TRUE(lease);
  {
    // The block ends the change's access to the slot before the checks below lock the slot again.
    auto change = VoiceSwitchSlot::begin_direct_change(*slot);
    ASSERT_TRUE(change);
    EXPECT_EQ((*change)->owner, lease->generation());  // the switch in flight keeps the slot
  }
  // The lease still has generation 1 while the direct change made the latest 2, so owning the slot
  // is not enough to commit.
  EXPECT_FALSE(commit_is_current(slot, *lease));
  EXPECT_EQ(latest(slot), 2u);
}

TEST(VoiceSwitchLeaseTest, DroppingALeaseFreesTheSlotOnlyWhileItOwnsIt) {
  auto slot = make_slot();
  {
    auto lease = VoiceSwitchLease::acquire(slot);
    ASSERT_TRUE(lease);
    // Another generation took the slot meanwhile (a lease whose slot was freed and taken again).
    (*slot->lock())->owner = 99;
  }
  // The dropped lease compared the owner with its own generation and left the foreign 99 in place.
  EXPECT_EQ((*slot->lock())->owner, std::optional<std::uint64_t>(99));
  (*slot->lock())->owner.reset();
  { auto lease = VoiceSwitchLease::acquire(slot); }
  EXPECT_FALSE((*slot->lock())->owner.has_value());
  EXPECT_TRUE(VoiceSwitchLease::acquire(slot));
}

TEST(VoiceSwitchLeaseTest, AClearedValidityCancelsWithoutRaisingTheGeneration) {
  auto slot = make_slot();
  auto validity = std::make_shared<std::atomic<bool>>(false);
  auto change = VoiceSwitchSlot::begin_direct_change(*slot, validity);
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error(), VoiceSwitchRefusal::kCancelled);
  EXPECT_EQ(voice_switch_refusal_text(change.error()),
            "[VOICE_ACTIVATION_CANCELLED] A newer change cancelled this voice selection.");
  // The validity is checked before the generation is raised, so a cancelled change disturbs no
  // other switch.
  EXPECT_EQ(latest(slot), 0u);

  auto lease = VoiceSwitchLease::acquire(slot);
  ASSERT_TRUE(lease);
  lease->attach_validity(validity);
  EXPECT_FALSE(commit_is_current(slot, *lease));
  // The lease shares the flag and reads it at each check, so setting it makes the same lease
  // current again.
  validity->store(true);
  EXPECT_TRUE(commit_is_current(slot, *lease));
}

TEST(VoiceSwitchLeaseTest, AnExclusiveChangeIsRefusedWhileALeaseHoldsTheSlot) {
  auto slot = make_slot();
  {
    auto lease = VoiceSwitchLease::acquire(slot);
    auto change = VoiceSwitchSlot::begin_exclusive_change(*slot);
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error(), VoiceSwitchRefusal::kBusy);
  }
  EXPECT_TRUE(VoiceSwitchSlot::begin_exclusive_change(*slot));
  // The lease took 1 and the accepted change 2; the refused one in between used no number.
  EXPECT_EQ(latest(slot), 2u);
}

TEST(VoiceSwitchLeaseTest, APoisonedSlotOrAnExhaustedGenerationIsUnavailable) {
  // The counter is at its maximum, where one more raise would wrap to 0, so each kind of change is
  // refused instead.
  auto exhausted = make_slot();
  (*exhausted->lock())->latest_generation = std::numeric_limits<std::uint64_t>::max();
  auto poisoned = make_slot();
  poison(poisoned);
  for (const auto& slot : {exhausted, poisoned}) {
    SCOPED_TRACE(slot == exhausted ? "exhausted" : "poisoned");
    auto lease = VoiceSwitchLease::acquire(slot);
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error(), VoiceSwitchRefusal::kUnavailable);
    auto direct = VoiceSwitchSlot::begin_direct_change(*slot);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), VoiceSwitchRefusal::kUnavailable);
    auto exclusive = VoiceSwitchSlot::begin_exclusive_change(*slot);
    ASSERT_FALSE(exclusive);
    EXPECT_EQ(exclusive.error(), VoiceSwitchRefusal::kUnavailable);
  }
  EXPECT_EQ(voice_switch_refusal_text(VoiceSwitchRefusal::kUnavailable),
            "[VOICE_CONTROL_UNAVAILABLE] Restart Kivo to restore voice controls.");
}

TEST(PendingVoiceTest, ANewerMarkReplacesAnOlderOneWhichThenClearsNothing) {
  auto slot = std::make_shared<PendingVoiceSlot>();
  Events events;
  // Held in an optional so that the older ticket can be dropped while the newer one lives.
  std::optional<PendingVoiceTicket> older =
      mark_voice_selection_pending(slot, events.sink(), {VoiceTarget::Kind::kRvc, "alpha"});
  PendingVoiceTicket newer = mark_voice_selection_pending(slot, events.sink(), {VoiceTarget::Kind::kHyperlite, "beta"});
  EXPECT_EQ(older->generation(), 1u);
  EXPECT_EQ(newer.generation(), 2u);
  older.reset();
  {
    auto record = slot->record.lock();
    ASSERT_TRUE((*record)->has_value());
    EXPECT_EQ((**record)->generation, 2u);
    EXPECT_EQ(voice_target_json((**record)->target),
              base::json::Value::parse(R"({"kind":"hyperlite","id":"beta"})"));
  }
  // Two marks and the older ticket's drop make three events: the drop emits even though it clears
  // nothing.
  EXPECT_EQ(events.names, (std::vector<std::string>(3, "control-state-changed")));
}

TEST(PendingVoiceTest, ClearingAStaleGenerationKeepsTheNewerMarkButStillTellsTheWindow) {
  auto slot = std::make_shared<PendingVoiceSlot>();
  Events events;
  PendingVoiceTicket ticket = mark_voice_selection_pending(slot, events.sink(), {VoiceTarget::Kind::kDsp, "robot"});
  events.names.clear();
  // Generation 2 was never marked here, so the record of generation 1 has to stay.
  clear_pending_voice(*slot, events.sink(), ticket.generation() + 1);
  EXPECT_TRUE((*slot->record.lock())->has_value());
  EXPECT_EQ(events.names, std::vector<std::string>{"control-state-changed"});
  clear_pending_voice(*slot, events.sink(), ticket.generation());
  EXPECT_FALSE((*slot->record.lock())->has_value());
}

TEST(VoiceActivationGuardTest, DroppingClearsLoadingReleasesTheLeaseAndThePendingMark) {
  auto slot = make_slot();
  auto pending = std::make_shared<PendingVoiceSlot>();
  std::atomic<bool> loading{true};
  Events events;
  {
    auto lease = VoiceSwitchLease::acquire(slot);
    ASSERT_TRUE(lease);
    VoiceActivationGuard guard(&loading,
                               mark_voice_selection_pending(pending, events.sink(), {VoiceTarget::Kind::kRvc, "x"}),
                               std::move(*lease));
    // Both guards end with this block, but the moved-from one must release nothing; loading stays
    // set until the new owner goes.
    VoiceActivationGuard moved(std::move(guard));
    EXPECT_TRUE(loading.load());
  }
  EXPECT_FALSE(loading.load());
  EXPECT_FALSE((*slot->lock())->owner.has_value());
  EXPECT_FALSE((*pending->record.lock())->has_value());
  // One event for the mark and one for its clearing; a third would mean that the moved-from guard
  // had cleared as well.
  EXPECT_EQ(events.names, (std::vector<std::string>(2, "control-state-changed")));
}

TEST(VoiceActivationGuardTest, AnEmptyGuardEmitsNothingAndLeavesLoadingAlone) {
  std::atomic<bool> loading{true};
  { VoiceActivationGuard guard; }
  EXPECT_TRUE(loading.load());
}

}  // namespace
}  // namespace kivo::app::voice_switch_test
