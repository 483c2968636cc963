/*
 * Watches a buffer's fill level for a trend and answers with a factor that scales a sample rate
 * against it. Levels collect in a ring, update_correction compares the means of its two halves,
 * and the resulting factor stays in the monitor until the next update or reset. For capture,
 * capture_source_rate records a level, updates, and scales the nominal rate, which
 * resample_capture_block then gives the resampler as source rate.
 */
#include "kivo-audio/drift.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivo::audio {

DriftMonitor::DriftMonitor(const DriftMonitorConfig& config, const base::Clock& clock, RealtimeLogSender* log)
    : ring_(std::max<std::size_t>(config.window_len, 1), 0),
      config_(config),
      clock_(&clock),
      log_(log),
      reset_at_(clock.now_monotonic()) {}

void DriftMonitor::record_sample(std::uint64_t level) noexcept {
  if (count_ < ring_.size()) {
    ring_[(head_ + count_) % ring_.size()] = level;
    ++count_;
  } else {
    // Once the ring is full, head_ marks the oldest level, so that one is overwritten and head_
    // moves on to the next oldest.
    ring_[head_] = level;
    head_ = (head_ + 1) % ring_.size();
  }
  if (log_ != nullptr) {
    log_->log(spdlog::level::trace, "Drift monitor: recorded sample {}, window size {}", level, count_);
  }
}

float DriftMonitor::update_correction() noexcept {
  const std::size_t n = count_;
  float drift = 0.0f;
  // Under 10 levels the drift counts as 0. With five levels of 100 followed by five of 110 it is
  // (110 - 100) / 100 = 0.1.
  if (n >= 10) {
    const std::size_t h = n / 2;
    float first_sum = 0.0f;
    float second_sum = 0.0f;
    for (std::size_t i = 0; i < h; ++i) first_sum += static_cast<float>(level_at(i));
    for (std::size_t i = h; i < n; ++i) second_sum += static_cast<float>(level_at(i));
    const float first = first_sum / static_cast<float>(h);
    const float second = second_sum / static_cast<float>(n - h);
    drift = first > 0.0f ? (second - first) / first : 0.0f;
  }
  drift_ = drift;

  if (std::abs(drift) > config_.detect_threshold) {
    const std::uint32_t before = detections_;
    detections_ = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
    // Warns on the 1st, 11th, 21st detection and so on, which keeps a lasting drift from flooding
    // the log.
    if (before % 10 == 0 && log_ != nullptr) {
      log_->log(spdlog::level::warn, "Clock drift detected: {:.2f}% (buffer trend: {})", drift * 100.0f,
                drift > 0.0f ? "growing" : "shrinking");
    }
  }
  if (std::abs(drift) > config_.correct_threshold) {
    corrections_ = corrections_ == std::numeric_limits<std::uint32_t>::max() ? corrections_ : corrections_ + 1;
    // A growing buffer gets a factor below 1: drift 0.1 with max_correction 0.05 gives 0.95. The
    // clamp needs max_correction to be zero or more.
    factor_ = 1.0f - std::clamp(drift, -config_.max_correction, config_.max_correction);
    if (log_ != nullptr) {
      log_->log(spdlog::level::debug, "Applying drift correction: factor={:.4f} (drift={:.2f}%)", factor_,
                drift * 100.0f);
    }
  } else {
    // Decays toward 1 instead of jumping: with relax 0.9, a factor of 0.95 becomes 0.1 + 0.855 =
    // 0.955.
    factor_ = (1.0f - config_.relax) + factor_ * config_.relax;
  }
  return factor_;
}

DriftSnapshot DriftMonitor::snapshot() const noexcept {
  float sum = 0.0f;
  for (std::size_t i = 0; i < count_; ++i) sum += static_cast<float>(level_at(i));
  const float mean = count_ == 0 ? 0.0f : sum / static_cast<float>(count_);
  return {count_, drift_, factor_, mean, detections_, corrections_};
}

void DriftMonitor::reset() noexcept {
  head_ = 0;
  count_ = 0;
  drift_ = 0.0f;
  factor_ = 1.0f;
  detections_ = 0;
  corrections_ = 0;
  reset_at_ = clock_->now_monotonic();
}

std::uint32_t scale_rate(std::uint32_t rate, float factor) noexcept {
  const float scaled = factor * static_cast<float>(rate);
  // The negated test also sends NaN to 0; converting NaN or an out-of-range float to an integer
  // would be undefined.
  if (!(scaled >= 0.0f)) return 0;
  if (scaled >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(scaled);
}

std::uint32_t capture_source_rate(DriftMonitor& monitor, bool compensation_on, std::uint32_t capture_rate,
                                  std::uint32_t target_rate, const CaptureDriftLevel& level) {
  if (!compensation_on) return capture_rate;
  if (level.window_samples == 0) return scale_rate(capture_rate, monitor.factor());
  // The backlog is counted at the capture rate, so it is converted before the sum: 480 samples at
  // 48000 become 160 at 16000.
  const std::uint64_t backlog =
      capture_rate == 0 ? 0 : level.backlog_samples * target_rate / capture_rate;
  monitor.record_sample(level.window_samples + backlog);
  return scale_rate(capture_rate, monitor.update_correction());
}

std::expected<void, AudioError> resample_capture_block(DriftMonitor& monitor, BlockResampler& resampler,
                                                       bool compensation_on, std::uint32_t capture_rate,
                                                       const CaptureDriftLevel& level, std::span<const float> samples,
                                                       std::uint32_t target_rate, std::vector<float>& out,
                                                       RealtimeLogSender* log) {
  const std::uint32_t source_rate = capture_source_rate(monitor, compensation_on, capture_rate, target_rate, level);
  if (auto done = resample_block(resampler, samples, source_rate, target_rate, out); !done) {
    return std::unexpected(AudioError(AudioError::Resample{capture_rate, target_rate, done.error().text()}));
  }
  if (log != nullptr) {
    log->log(spdlog::level::trace, "TRACE: Resampled to {} samples at {} Hz = {:.3f}s (effective_sr={})", out.size(),
             target_rate, target_rate == 0 ? 0.0f : static_cast<float>(out.size()) / static_cast<float>(target_rate),
             source_rate);
  }
  return {};
}

}  // namespace kivo::audio
