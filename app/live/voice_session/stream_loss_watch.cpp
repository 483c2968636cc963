#include "app/live/voice_session/stream_loss_watch.h"

#include <optional>
#include <string>
#include <utility>

namespace kivo::app {

StreamLossWatch::StreamLossWatch(const std::shared_ptr<platform::audio::AudioHost>& host) : host_(host) {
  if (host) losses_ = host->server_losses();
  if (losses_) losses_at_start_ = losses_->load();
}

void StreamLossWatch::watch_primary(audio::RealtimeState& engine) {
  if (!host_) return;
  std::optional<std::string> name;
  {
    auto primary = engine.primary_output.lock();
    if (primary->has_value()) {
      if (auto named = (*primary)->device.name()) name = std::move(*named);
    }
  }
  if (name) primary_ = host_->watch_render_device(*name);
}

std::optional<LoopEnd> StreamLossWatch::poll() const noexcept {
  if (losses_ && losses_->load() != losses_at_start_) return LoopEnd::kServerLost;
  // Not listed at all: the device went before the watch began, after the stream opened on it.
  if (primary_ && (primary_->departures() != 0 || !primary_->present())) return LoopEnd::kPrimaryOutputLost;
  return std::nullopt;
}

}  // namespace kivo::app
