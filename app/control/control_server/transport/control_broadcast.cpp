/*
 * Decides from fault samples and catalogue digests when a change is worth announcing; waiting and
 * emitting are left to the caller.
 */
#include "app/control/control_server/transport/control_broadcast.h"

#include "app/live/voice_controls/controls_document.h"
#include "kivo-base/sha256.h"

namespace kivo::app {

std::uint64_t catalog_digest(std::string_view serialized) {
  const auto digest = base::sha256(serialized);
  std::uint64_t value = 0;
  // Digest byte 0 becomes the most significant: 0x12, 0x34 start the value as 0x1234.
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<std::uint8_t>(digest[i]);
  return value;
}

ControlBroadcast::Tick ControlBroadcast::tick(std::optional<bool> fault) {
  ++ticks_;
  Tick step;
  if (fault) {
    step.fault_flipped = previous_fault_.has_value() && *previous_fault_ != *fault;
    // An unreadable sample keeps the old flag, so true, none, false still reports a flip.
    previous_fault_ = *fault;
  }
  step.catalog_due = ticks_ % 3 == 0;
  return step;
}

std::optional<std::uint64_t> ControlBroadcast::observe(std::uint64_t digest) {
  if (!baseline_) {
    baseline_ = digest;
    return std::nullopt;
  }
  if (*baseline_ == digest) return std::nullopt;
  baseline_ = digest;
  return raise_catalog_revision();
}

}  // namespace kivo::app
