#pragma once
// Clock-drift detection and correction from a window of buffer levels.
//
//   DriftMonitor monitor = DriftMonitor::monitor_side(clock);
//   monitor.record_sample(queued_samples);
//   float factor = monitor.update_correction();   // < 1 for a growing buffer, > 1 for a shrinking one
//
// The drift is the relative difference between the mean of the newer and the older half of the
// window, (second - first) / first, computed once at least 10 levels are held. Above
// `detect_threshold` it is counted and reported (WARN on the 1st, 11th, 21st ... detection,
// target rvc_audio::drift); above `correct_threshold` the factor becomes 1 - clamp(drift,
// +-max_correction); otherwise the factor relaxes towards 1 as (1 - relax) + factor x relax.
//
// The capture side (`capture_source_rate`) records a level that only real drift moves: the
// conversion window plus the capture backlog, with the window empty (at start and after every
// reset of the conversion path) meaning "no level": an empty window is not recorded, so a steady
// stream never shows a trend and never changes the capture resampler's rate.
//
// Threads: one owner at a time (each monitor sits behind its own lock). Only construction
// allocates (the window is a fixed ring); the TRACE, DEBUG and WARN lines go through the
// non-blocking log sender given by the owner (none: not logged), formatted only when enabled.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kivo-base/clock.h"
#include "kivo-audio/audio_error.h"
#include "kivo-audio/realtime_log.h"
#include "kivo-audio/resample.h"

namespace kivo::audio {

inline constexpr std::string_view kDriftLogTarget = "rvc_audio::drift";

struct DriftMonitorConfig {
  std::size_t reserve = 0;     // levels of capacity reserved at construction
  std::size_t window_len = 0;  // largest number of levels kept
  float detect_threshold = 0.0f;
  float correct_threshold = 0.0f;
  float max_correction = 0.0f;
  float relax = 0.0f;
};

struct DriftSnapshot {
  std::uint64_t count = 0;
  float drift = 0.0f;
  float factor = 1.0f;
  float mean_level = 0.0f;  // f32 sum of the levels / count; 0 when empty
  std::uint32_t detections = 0;
  std::uint32_t corrections = 0;
  friend bool operator==(const DriftSnapshot&, const DriftSnapshot&) = default;
};

class DriftMonitor {
 public:
  // The capture side: window 100, thresholds 0.02 / 0.05, correction up to 1 %, relax 0.99.
  static constexpr DriftMonitorConfig kCaptureConfig{110, 100, 0.02f, 0.05f, 0.01f, 0.99f};
  // The monitor output: window 64, never reports, correction up to 0.05 %, relax 0.98.
  static constexpr DriftMonitorConfig kMonitorConfig{74, 64, __builtin_huge_valf(), 0.05f, 0.0005f, 0.98f};

  // `log` (target kDriftLogTarget) may be null; it must outlive the monitor.
  DriftMonitor(const DriftMonitorConfig& config, const base::Clock& clock, RealtimeLogSender* log = nullptr);

  // Appends a level, dropping the oldest beyond `window_len`.
  void record_sample(std::uint64_t level) noexcept;
  // Recomputes drift and factor from the window; returns the factor.
  float update_correction() noexcept;
  DriftSnapshot snapshot() const noexcept;
  // Empties the window; drift 0, factor 1, counts 0, reset time now.
  void reset() noexcept;

  float drift() const noexcept { return drift_; }
  float factor() const noexcept { return factor_; }
  std::uint32_t detections() const noexcept { return detections_; }
  std::uint32_t corrections() const noexcept { return corrections_; }
  std::size_t level_count() const noexcept { return count_; }
  base::Clock::MonotonicTime reset_at() const noexcept { return reset_at_; }

 private:
  std::uint64_t level_at(std::size_t i) const noexcept { return ring_[(head_ + i) % ring_.size()]; }

  std::vector<std::uint64_t> ring_;  // window_len slots, oldest at head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  DriftMonitorConfig config_;
  const base::Clock* clock_;
  RealtimeLogSender* log_;
  base::Clock::MonotonicTime reset_at_;
  float drift_ = 0.0f;
  float factor_ = 1.0f;
  std::uint32_t detections_ = 0;
  std::uint32_t corrections_ = 0;
};

// factor x rate computed in f32, as u32: negative or NaN gives 0, beyond the u32 range 4294967295,
// otherwise truncated.
std::uint32_t scale_rate(std::uint32_t rate, float factor) noexcept;

// What the capture-side correction sees of the conversion path before a block is added.
struct CaptureDriftLevel {
  std::uint64_t window_samples = 0;   // the rolling conversion window, samples at the target rate
  std::uint64_t backlog_samples = 0;  // captured samples waiting to be processed, at the capture rate
};

// The source rate to give the capture resampler. With compensation on and a non-empty window, it
// records window + backlog (converted to the target rate) in `monitor` and scales `capture_rate`
// by the resulting factor; with an empty window nothing is recorded and the current factor
// applies unchanged. Off: `capture_rate`.
std::uint32_t capture_source_rate(DriftMonitor& monitor, bool compensation_on, std::uint32_t capture_rate,
                                  std::uint32_t target_rate, const CaptureDriftLevel& level);

// The capture block to the model rate: `capture_source_rate`, then `resample_block` from that
// rate to `target_rate` into `out`. A resampling failure is the engine's Resample error with
// from_rate = `capture_rate` (the level is recorded all the same). TRACE through `log` (target
// rvc_audio::realtime, may be null) on success. The caller holds the locks of `monitor` and
// `resampler` (taken one after the other by the processing state).
std::expected<void, AudioError> resample_capture_block(DriftMonitor& monitor, BlockResampler& resampler,
                                                       bool compensation_on, std::uint32_t capture_rate,
                                                       const CaptureDriftLevel& level, std::span<const float> samples,
                                                       std::uint32_t target_rate, std::vector<float>& out,
                                                       RealtimeLogSender* log = nullptr);

}  // namespace kivo::audio
