#include "app/live/voice_session/stream_loss_watch.h"

namespace kivo::app {

StreamLossWatch::StreamLossWatch(const std::shared_ptr<platform::audio::AudioHost>& host) {
  if (host) losses_ = host->server_losses();
  if (losses_) losses_at_start_ = losses_->load();
}

void StreamLossWatch::watch_primary(audio::RealtimeState& engine) {
  auto primary = engine.primary_output.lock();
  primary_error_ = primary->has_value() ? (*primary)->cells.stream_error : nullptr;
}

std::optional<LoopEnd> StreamLossWatch::poll() const noexcept {
  // The server's count is read first: the failing connection raises it before its streams report
  // their errors.
  if (losses_ && losses_->load() != losses_at_start_) return LoopEnd::kServerLost;
  if (primary_error_ && primary_error_->load()) return LoopEnd::kPrimaryOutputLost;
  return std::nullopt;
}

}  // namespace kivo::app
