#include "app/live/voice_session/stream_loss_watch.h"

#include <optional>

namespace kivo::app {

StreamLossWatch::StreamLossWatch(const std::shared_ptr<base::audio::AudioHost>& host) : host_(host) {
  if (host) losses_ = host->server_losses();
  if (losses_) losses_at_start_ = losses_->load();
}

void StreamLossWatch::watch_primary(const std::string& name) {
  primary_ = host_ ? host_->watch_render_device(name) : nullptr;
}

void StreamLossWatch::forget_primary() noexcept { primary_.reset(); }

std::optional<LoopEnd> StreamLossWatch::poll() const noexcept {
  if (losses_ && losses_->load() != losses_at_start_) return LoopEnd::kServerLost;
  // Not listed at all: the device went before its stream opened, or between the two.
  if (primary_ && (primary_->departures() != 0 || !primary_->present())) return LoopEnd::kPrimaryOutputLost;
  return std::nullopt;
}

}  // namespace kivo::app
