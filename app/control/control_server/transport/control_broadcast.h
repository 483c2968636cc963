#pragma once
// The change broadcast of a running control server: once a tick it samples the AI fault flag and
// announces a flip with "control-state-changed"; every third tick, and on each
// "control-catalog-dirty" notice, while sessions hold catalogue subscriptions, it rebuilds the
// catalogue, and when its digest changed raises the catalogue revision and announces
// "control-catalog-changed" (the new revision) and "control-state-changed".
//
// The decisions live here, apart from the task that waits for ticks, so they can be stepped.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::app {

// A stable digest of the catalogue's serialised form: the first 8 bytes of its SHA-256.
std::uint64_t catalog_digest(std::string_view serialized);

class ControlBroadcast {
 public:
  // One tick with the current fault flag (none: it could not be read, nothing is compared):
  // whether to announce a flip (never at the first tick), and whether this tick runs the
  // catalogue check (every third).
  struct Tick {
    bool fault_flipped = false;
    bool catalog_due = false;
  };
  Tick tick(std::optional<bool> fault);

  // No catalogue subscriber: forget the baseline.
  void no_subscribers() { baseline_.reset(); }
  // A check that built the catalogue with `digest`: the new revision to announce, or none (the
  // first digest only becomes the baseline).
  std::optional<std::uint64_t> observe(std::uint64_t digest);

  std::uint64_t ticks() const { return ticks_; }

 private:
  std::uint64_t ticks_ = 0;
  std::optional<bool> previous_fault_;
  std::optional<std::uint64_t> baseline_;
};

}  // namespace kivo::app
