#pragma once
// Streaming YIN pitch detector for effects that follow the sung or spoken pitch.
//
//   kivo::dsp::YinDetector yin(kivo::dsp::YinConfig{}, 48000.0f);  // allocates, off the audio thread
//   kivo::dsp::YinEstimate e = yin.process(block);                  // audio thread, no allocation
//   if (e.voiced) use(e.frequency);
//
// Samples enter a ring of 2n samples, n = floor(rate / min_frequency) lags (960 at 48 kHz and
// 50 Hz). Every n/2 samples (480, 10 ms) one analysis runs over the ring: YIN's difference function
// and its cumulative-mean-normalised form d' (de Cheveigné & Kawahara, "YIN, a fundamental frequency
// estimator for speech and music", JASA 2002), candidate periods at the thresholds 0.05, 0.10, 0.15
// and 0.20, a choice that prefers continuity with the previous estimate and penalises octave jumps,
// parabolic refinement of the period, and a median of the last five estimates.
//
// From 64 lags on, the difference function comes from the energies and the autocorrelation,
// d(tau) = E(0) + E(tau) - 2 r(tau), with r by real FFTs of the smallest power of two >= 2n
// (2048 at 48 kHz): O(n log n) instead of the n^2 of the plain sum `yin_difference` computes,
// which fewer lags use. The two agree to single-precision rounding of r (about 1e-6 of the
// window's energy). Where the hop is exactly n/2, the newer half's spectrum is kept for the
// analysis two hops on, whose older half it is, so that each analysis needs two transforms.
//
// An RMS below 0.001 over the ring reports unvoiced zeros and leaves the history alone. Between
// analyses the last estimate stands. Input must be finite (effect chains guarantee it).
//
// Threads: one thread at a time. `process`, `reset` and `set_sample_rate` never allocate: every
// buffer is laid out at construction for the larger of the given rate and 192000 Hz, the highest
// rate an effect chain runs at.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace kivo::dsp {

struct YinConfig {
  // Carried with the configuration; detection uses its fixed thresholds instead.
  float threshold = 0.15f;
  float min_frequency = 50.0f;   // Hz; sets the longest period examined
  float max_frequency = 800.0f;  // Hz; sets the shortest period examined
};

struct YinEstimate {
  float frequency = 0.0f;   // Hz, 0 when unvoiced
  float confidence = 0.0f;  // 0..1
  float midi_note = 0.0f;   // fractional note number, 69 = 440 Hz; 0 when unvoiced
  bool voiced = false;

  friend bool operator==(const YinEstimate&, const YinEstimate&) = default;
};

class YinDetector {
 public:
  // Allocates every buffer. A `min_frequency` above `sample_rate` gives no lags; such a detector
  // reports unvoiced zeros forever.
  YinDetector(YinConfig config, float sample_rate);
  ~YinDetector();
  YinDetector(YinDetector&&) noexcept;
  YinDetector& operator=(YinDetector&&) noexcept;

  // Consumes the samples (any number, possibly none) and returns the estimate after the last one.
  YinEstimate process(std::span<const float> samples) noexcept;

  // Back to the state right after construction; keeps config and rate.
  void reset() noexcept;

  // Re-derives the lags for `sample_rate` and then resets. A rate whose ring would not fit the
  // buffers laid out at construction gives no lags (unvoiced zeros until the next rate).
  void set_sample_rate(float sample_rate) noexcept;

  const YinEstimate& estimate() const noexcept { return estimate_; }
  const YinConfig& config() const noexcept { return config_; }
  float sample_rate() const noexcept { return sample_rate_; }
  std::size_t lag_count() const noexcept { return lag_count_; }  // n
  std::size_t hop_samples() const noexcept { return hop_; }

 private:
  struct Candidate {
    std::size_t period = 0;
    float normalized_difference = 0.0f;
  };

  // The transforms and buffers of the FFT path, laid out for every size the capacity allows.
  struct Correlator;

  void analyse() noexcept;
  // d(tau) for tau < n into difference_ by FFT; false (nothing written) without a plan of the size.
  bool difference_by_fft() noexcept;

  YinConfig config_;
  float sample_rate_;
  std::size_t lag_count_ = 0;
  std::size_t hop_ = 0;
  std::size_t min_period_ = 0;
  std::vector<float> ring_;  // 2n samples
  std::size_t write_position_ = 0;
  std::size_t samples_since_analysis_ = 0;
  std::vector<float> window_;                 // 2n samples, oldest first
  std::vector<float> difference_;             // d(tau), n values
  std::vector<float> normalized_difference_;  // d'(tau), n values
  std::unique_ptr<Correlator> correlator_;
  std::array<Candidate, 4> candidates_{};
  std::size_t candidate_count_ = 0;
  float previous_frequency_ = 0.0f;
  std::array<float, 5> history_{};
  std::size_t history_index_ = 0;
  YinEstimate estimate_{};
  std::size_t analysis_count_ = 0;  // analyses since the last reset
};

// d(tau) = sum_{j=0}^{window-1} (x[j] - x[j + tau])^2 for tau = 0 .. out.size() - 1.
// `x` must hold at least window + out.size() - 1 samples. Lags run sixteen at a time so the
// compiler can vectorise them; every lag is still the plain sum in order of j.
void yin_difference(std::span<const float> x, std::size_t window, std::span<float> out) noexcept;

}  // namespace kivo::dsp
