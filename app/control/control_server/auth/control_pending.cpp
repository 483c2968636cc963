/*
 * Decides which waiting connection gives up its place when a newcomer finds all of them taken.
 * admit asks victim_for only at capacity; advance updates the stage and progress time that
 * eviction_rank turns into a group and an age. Counts per owner are recomputed from the one
 * vector, so no second tally has to be kept in step.
 */
#include "app/control/control_server/auth/control_pending.h"

#include <algorithm>
#include <utility>

namespace kivo::app {

std::size_t PendingPlaces::held_by(std::uint32_t owner) const {
  return static_cast<std::size_t>(
      std::count_if(places_.begin(), places_.end(), [owner](const Place& place) { return place.owner == owner; }));
}

bool PendingPlaces::holds(std::uint64_t id) const {
  return std::any_of(places_.begin(), places_.end(), [id](const Place& place) { return place.id == id; });
}

namespace {

// The group of the order in the header a place falls in (0 goes first), and its key within the
// group (the larger goes first).
std::pair<int, PendingPlaces::Time::duration> eviction_rank(const PendingPlaces::Place& place, PendingPlaces::Time now) {
  const auto silent_for = now - place.accepted;
  const auto idle_for = now - place.progressed;
  switch (place.stage) {
    case PendingStage::kPartialRecord:
      return {0, silent_for};
    case PendingStage::kSilent:
      return {silent_for > kPendingGrace ? 1 : 3, silent_for};
    default:
      // With a grace of 50 ms, a kUpgrade place idle for 60 ms ranks {2, 60 ms} and goes before a
      // silent one accepted 40 ms ago at {3, 40 ms}. Exactly 50 ms still counts as within the
      // grace.
      return {idle_for > kPendingGrace ? 2 : 4, idle_for};
  }
}

}  // namespace

std::size_t PendingPlaces::victim_for(std::uint32_t owner, Time now) const {
  std::size_t most = 0;
  for (const Place& place : places_) most = std::max(most, held_by(place.owner));
  const bool from_own = held_by(owner) >= most;
  // Whether `place` belongs to the owners a newcomer of `owner` may take a place from.
  const auto eligible = [&](const Place& place) {
    // If A holds 5 places and B 3, newcomers of both take from A; at 4 each, a newcomer of B takes
    // from B. When several owners tie above the newcomer's, the places of all of them compete.
    return from_own ? place.owner == owner : held_by(place.owner) == most;
  };
  // True when `a` goes before `b`.
  const auto goes_first = [now](const Place& a, const Place& b) {
    const auto ra = eviction_rank(a, now), rb = eviction_rank(b, now);
    if (ra.first != rb.first) return ra.first < rb.first;
    return ra.second > rb.second;
  };
  std::size_t chosen = places_.size();
  for (std::size_t i = 0; i < places_.size(); ++i) {
    if (!eligible(places_[i])) continue;
    if (chosen == places_.size() || goes_first(places_[i], places_[chosen])) chosen = i;
  }
  return chosen;
}

std::optional<std::uint64_t> PendingPlaces::admit(std::uint64_t id, std::uint32_t owner, PendingStage stage, Time now) {
  std::optional<std::uint64_t> evicted;
  if (places_.size() >= capacity_ && !places_.empty()) {
    // The list is not empty here, so some owner holds the most and at least one place is eligible;
    // the index is therefore valid.
    const std::size_t victim = victim_for(owner, now);
    evicted = places_[victim].id;
    places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(victim));
  }
  places_.push_back(Place{id, owner, stage, now, now});
  return evicted;
}

void PendingPlaces::advance(std::uint64_t id, PendingStage stage, Time now) {
  for (Place& place : places_) {
    if (place.id != id) continue;
    place.stage = stage;
    place.progressed = now;
    return;
  }
}

void PendingPlaces::leave(std::uint64_t id) {
  std::erase_if(places_, [id](const Place& place) { return place.id == id; });
}

}  // namespace kivo::app
