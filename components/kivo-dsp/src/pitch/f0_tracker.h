#pragma once
// The low-cost fundamental-frequency tracker of the voice effects, the graph's pitch analysis and
// the pitch-following sources.
//
//   kivo::dsp::F0Tracker tracker(48000.0f);
//   for (float x : block) {
//     if (tracker.push_sample(x) && tracker.voiced() && tracker.level_db() > -70.0f) use(tracker.f0_hz());
//   }
//
// The input passes a fourth-order Butterworth low-pass at min(0.49 x rate, 1000) Hz (two cookbook
// sections, Q 0.541 and 1.307, designed in double precision) and is decimated by
// D = max(round(rate / 12000), 1). Every 5 ms of decimated signal one YIN analysis (de Cheveigné &
// Kawahara, "YIN, a fundamental frequency estimator for speech and music", JASA 2002) runs over the
// last W + Tmax decimated samples: the difference function, its cumulative-mean-normalised form,
// the first lag below 0.15 followed down to its local minimum (else the global minimum when at
// most 0.35), parabolic refinement. Lags cover 60..600 Hz (W = Tmax = min(ceil(rate / D / 60), 256),
// Tmin = max(floor(rate / D / 600), 2)). A window below -55 dB is unvoiced. An estimate that
// departs by 20 % or more from the median of the last three voiced estimates gives way to that
// median, which suppresses single octave jumps.
//
// At 48000 Hz: D 4, W = Tmax 200, Tmin 20, an analysis every 240 input samples.
//
// Every buffer is a fixed array, so an owner can hold the tracker in place; nothing allocates.
// One thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>

#include "helpers/biquad_section.h"
#include "helpers/cookbook_f64.h"

namespace kivo::dsp {

// The tracker's guard against octave jumps. `estimates` holds the last three raw estimates, oldest
// first, the newest last (0 marks an unvoiced analysis). While all three are voiced, a newest
// estimate 20 % or more away from their median gives way to the median; otherwise it stands.
float octave_guarded_estimate(const std::array<float, 3>& estimates) noexcept;

class F0Tracker {
 public:
  static constexpr std::size_t kRingLength = 512;
  static constexpr std::size_t kMaxLag = 256;

  explicit F0Tracker(float sample_rate) noexcept;

  // Derives every rate-dependent value and clears the running state and the outputs; the silence
  // threshold is kept.
  void configure(float sample_rate) noexcept;

  // Feeds one sample; true exactly when it completed an analysis, after which the outputs hold the
  // new result (otherwise they are unchanged).
  bool push_sample(float x) noexcept;

  // Smoothed estimate within 60..600 Hz, 0 when unvoiced.
  float f0_hz() const noexcept { return f0_hz_; }
  // 1 - the normalised difference at the chosen lag, 0..1; 0 when unvoiced.
  float confidence() const noexcept { return confidence_; }
  // Mean square of the raw input since the previous analysis, in dB (floor -240); -120 before the
  // first analysis.
  float level_db() const noexcept { return level_db_; }
  bool voiced() const noexcept { return voiced_; }

  std::uint32_t decimation() const noexcept { return decimation_; }
  std::size_t window_length() const noexcept { return window_; }  // W, equal to Tmax
  std::size_t min_lag() const noexcept { return min_lag_; }
  std::size_t hop() const noexcept { return hop_; }  // decimated samples between analyses

 private:
  void analyse() noexcept;
  void set_unvoiced() noexcept;
  void push_estimate(float estimate) noexcept;

  float sample_rate_ = 48000.0f;
  std::uint32_t decimation_ = 1;
  std::size_t window_ = 0;
  std::size_t min_lag_ = 2;
  std::size_t hop_ = 1;
  float silence_threshold_db_ = -55.0f;
  SectionCoefficients first_{};
  SectionCoefficients second_{};

  FlushedSection first_state_{};
  FlushedSection second_state_{};
  std::uint32_t decimation_counter_ = 0;
  std::array<float, kRingLength> ring_{};
  std::size_t ring_position_ = 0;
  std::size_t hop_counter_ = 0;
  float energy_ = 0.0f;
  std::uint64_t energy_count_ = 0;
  std::array<float, kRingLength> window_samples_{};
  std::array<float, kMaxLag + 2> difference_{};
  std::array<float, kMaxLag + 2> normalized_{};
  std::array<float, 3> estimates_{};  // oldest first; 0 marks an unvoiced analysis

  float f0_hz_ = 0.0f;
  float confidence_ = 0.0f;
  float level_db_ = -120.0f;
  bool voiced_ = false;
};

}  // namespace kivo::dsp
