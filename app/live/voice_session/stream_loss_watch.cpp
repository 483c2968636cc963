#include "app/live/voice_session/stream_loss_watch.h"

namespace kivo::app {

StreamLossWatch::StreamLossWatch(const std::shared_ptr<platform::audio::AudioHost>& host) {
  if (host) losses_ = host->server_losses();
  if (losses_) losses_at_start_ = losses_->load();
}

std::optional<LoopEnd> StreamLossWatch::poll() const noexcept {
  if (losses_ && losses_->load() != losses_at_start_) return LoopEnd::kServerLost;
  return std::nullopt;
}

}  // namespace kivo::app
