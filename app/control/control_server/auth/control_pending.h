#pragma once
// The places of control connections that have not signed in yet, shared by the local users
// whose sockets hold them, so that no user (and no flood of connections from one) keeps another
// user's companion out, and a companion keeps its place against a flood of its own user.
//
//   PendingPlaces places(kMaxPendingControlConnections);
//   if (auto evicted = places.admit(id, owner, PendingStage::kSilent, now)) close(*evicted);
//   places.advance(id, PendingStage::kUpgrade, now);   // each step a connection completes
//   places.leave(id);                                   // signed in, pairing, or ended
//
// A newcomer always gets a place. When every place is held, it takes one from the owner that
// holds the most places, unless the newcomer's own owner holds as many: then from its own. Of
// that owner's connections the one closed is the first of, in this order:
//   1. the oldest that sent part of its first TLS record and not all of it;
//   2. the oldest that has sent nothing for longer than kPendingGrace;
//   3. the one whose last completed step lies furthest back, longer than kPendingGrace ago;
//   4. the oldest that has sent nothing yet, within kPendingGrace;
//   5. the one whose last completed step lies furthest back.
// A companion sends its hello whole as soon as it has connected and completes each later step
// within milliseconds of the one before, so it stays in the last two groups and is the last of
// its owner's connections to go; connections that stall go first, whatever their number.
//
// Not thread-safe: the server's thread owns it. Every operation scans the places (a few dozen).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kivo::app {

// The owner of a peer whose user the system could not name; its connections share one owner.
inline constexpr std::uint32_t kUnknownPeerOwner = 0xFFFF'FFFF;

// How long a companion may take from one step to the next, or from its connect to its hello,
// before its connection counts as stalled.
inline constexpr std::chrono::milliseconds kPendingGrace{50};

// How far a connection has come before signing in, in order.
enum class PendingStage : std::uint8_t {
  kSilent,         // nothing received yet
  kPartialRecord,  // part of its first TLS record
  kHandshake,     // the TLS handshake runs on a whole client hello
  kUpgrade,       // TLS done; the websocket upgrade is awaited
  kFirstMessage,  // upgraded; the first message is awaited
};

class PendingPlaces {
 public:
  using Time = std::chrono::steady_clock::time_point;

  struct Place {
    std::uint64_t id = 0;
    std::uint32_t owner = kUnknownPeerOwner;
    PendingStage stage = PendingStage::kSilent;
    Time accepted{};
    Time progressed{};  // when it reached `stage`
  };

  explicit PendingPlaces(std::size_t capacity) : capacity_(capacity) { places_.reserve(capacity); }

  // Gives `id` a place; when every place was held, the id of the connection that lost its place
  // to it (to be closed). `id` must not hold a place already; capacity must be at least 1.
  std::optional<std::uint64_t> admit(std::uint64_t id, std::uint32_t owner, PendingStage stage, Time now);
  // Records a step completed at `now`; nothing when `id` holds no place.
  void advance(std::uint64_t id, PendingStage stage, Time now);
  // Frees the place of `id`, if it holds one.
  void leave(std::uint64_t id);

  std::size_t size() const { return places_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t held_by(std::uint32_t owner) const;
  bool holds(std::uint64_t id) const;

 private:
  // The index of the place a newcomer of `owner` takes when every place is held.
  std::size_t victim_for(std::uint32_t owner, Time now) const;

  std::size_t capacity_;
  std::vector<Place> places_;
};

}  // namespace kivo::app
