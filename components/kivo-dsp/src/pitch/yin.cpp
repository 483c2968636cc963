#include "kivo-dsp/yin.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "fft/real_fft.h"
#include "simd/simd_clones.h"

namespace kivo::dsp {
namespace {

constexpr std::array<float, 4> kThresholds{0.05f, 0.10f, 0.15f, 0.20f};
constexpr float kSilenceRms = 0.001f;
constexpr std::size_t kSameCandidateLags = 2;
constexpr float kNoPreviousHz = 1.0f;
constexpr float kCloseRatio = 0.15f;
constexpr float kOctaveDownRatio = 0.1f;
constexpr float kOctaveUpRatio = 0.2f;
constexpr float kOctavePenalty = 0.48f;
constexpr float kDistancePenalty = 0.5f * 0.6f;
constexpr float kDifferenceWeight = 0.4f;
constexpr float kFlatCurvature = 1e-10f;
constexpr std::size_t kLagBlock = 16;
// Buffers are laid out for at least this rate, so that a rate change never allocates.
constexpr float kCapacityRate = 192000.0f;
// Fewer lags take the plain sum; from here on the FFT path is cheaper.
constexpr std::size_t kMinFftLags = 64;

// The transform length for n lags: the correlation of the first n samples with all 2n must not
// wrap around.
std::size_t fft_size_for(std::size_t lags) { return std::bit_ceil(2 * lags); }

// floor(value) as a count: 0 for negative values and NaN, saturating at the largest count.
std::size_t to_count(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= static_cast<float>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}

}  // namespace

// Built for AVX2 as well and chosen at load time where the processor has it: a lag block's sums
// then fill two registers instead of four. The AVX2 build has no fused multiply-add, so the sums
// stay the same.
KIVO_AVX2_CLONES void yin_difference(std::span<const float> x, std::size_t window, std::span<float> out) noexcept {
  const std::size_t lags = out.size();
  std::size_t tau = 0;
  for (; lags >= kLagBlock && tau + kLagBlock <= lags; tau += kLagBlock) {
    std::array<float, kLagBlock> sums{};
    for (std::size_t j = 0; j < window; ++j) {
      const float xj = x[j];
      const float* shifted = x.data() + j + tau;
      for (std::size_t k = 0; k < kLagBlock; ++k) {
        const float d = xj - shifted[k];
        sums[k] += d * d;
      }
    }
    std::copy(sums.begin(), sums.end(), out.begin() + static_cast<std::ptrdiff_t>(tau));
  }
  for (; tau < lags; ++tau) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < window; ++j) {
      const float d = x[j] - x[j + tau];
      sum += d * d;
    }
    out[tau] = sum;
  }
}

struct YinDetector::Correlator {
  std::vector<RealFft> plans;  // lengths fft_size_for(kMinFftLags), twice that, ... up to the capacity
  std::vector<float> padded;                 // the longest length
  std::vector<std::complex<float>> head;     // its bins
  std::vector<std::complex<float>> whole;    // its bins
  std::vector<float> correlation;            // the longest length
  // With a hop of exactly half the lags, the newer half of the ring at one analysis is the older
  // half two analyses later: the spectrum of the newer half (zero-padded, at the start) is kept
  // for that analysis, and the whole ring's spectrum is the older half's plus the newer half's
  // moved by n samples, so that each analysis transforms one half instead of the half and the
  // whole. tails[i] holds the spectrum of the analysis whose count is i modulo 2.
  std::array<std::vector<std::complex<float>>, 2> tails;
  std::array<bool, 2> is_tail_kept{false, false};
  std::vector<std::complex<float>> shift;  // e^(-2 pi i k n / size), the move by n samples

  explicit Correlator(std::size_t capacity_lags) {
    if (capacity_lags < kMinFftLags) return;
    const std::size_t longest = fft_size_for(capacity_lags);
    for (std::size_t size = fft_size_for(kMinFftLags); size <= longest; size *= 2) plans.emplace_back(size);
    padded.resize(longest);
    head.resize(longest / 2 + 1);
    whole.resize(longest / 2 + 1);
    correlation.resize(longest);
    for (auto& tail : tails) tail.resize(longest / 2 + 1);
    shift.resize(longest / 2 + 1);
  }

  // The move by `lags` samples for transforms of `size`; nothing is kept any more.
  void prepare(std::size_t lags, std::size_t size) noexcept {
    is_tail_kept = {false, false};
    if (plan_for(size) == nullptr) return;
    for (std::size_t k = 0; k <= size / 2; ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>((k * lags) % size) / static_cast<double>(size);
      shift[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    }
  }

  RealFft* plan_for(std::size_t size) noexcept {
    for (RealFft& plan : plans) {
      if (plan.size() == size) return &plan;
    }
    return nullptr;
  }
};

YinDetector::YinDetector(YinConfig config, float sample_rate) : config_(config), sample_rate_(sample_rate) {
  const std::size_t capacity = to_count(std::max(sample_rate, kCapacityRate) / config.min_frequency);
  ring_.reserve(2 * capacity);
  window_.reserve(2 * capacity);
  difference_.reserve(capacity);
  normalized_difference_.reserve(capacity);
  correlator_ = std::make_unique<Correlator>(capacity);
  set_sample_rate(sample_rate);
}

YinDetector::~YinDetector() = default;
YinDetector::YinDetector(YinDetector&&) noexcept = default;
YinDetector& YinDetector::operator=(YinDetector&&) noexcept = default;

void YinDetector::set_sample_rate(float sample_rate) noexcept {
  sample_rate_ = sample_rate;
  lag_count_ = to_count(sample_rate / config_.min_frequency);
  if (2 * lag_count_ > ring_.capacity() || lag_count_ > difference_.capacity()) lag_count_ = 0;
  hop_ = 2 * lag_count_ / 4;
  min_period_ = std::max<std::size_t>(to_count(sample_rate / config_.max_frequency), 2);
  // Within the capacity reserved at construction, so these never allocate.
  ring_.resize(2 * lag_count_);
  window_.resize(2 * lag_count_);
  difference_.resize(lag_count_);
  normalized_difference_.resize(lag_count_);
  if (lag_count_ >= kMinFftLags) correlator_->prepare(lag_count_, fft_size_for(lag_count_));
  reset();
}

void YinDetector::reset() noexcept {
  std::fill(ring_.begin(), ring_.end(), 0.0f);
  write_position_ = 0;
  samples_since_analysis_ = 0;
  candidate_count_ = 0;
  previous_frequency_ = 0.0f;
  history_.fill(0.0f);
  history_index_ = 0;
  estimate_ = YinEstimate{};
  analysis_count_ = 0;
  if (correlator_) correlator_->is_tail_kept = {false, false};
}

YinEstimate YinDetector::process(std::span<const float> samples) noexcept {
  if (ring_.empty()) return estimate_;
  for (const float s : samples) {
    ring_[write_position_] = s;
    if (++write_position_ == ring_.size()) write_position_ = 0;
    if (++samples_since_analysis_ >= hop_) {
      samples_since_analysis_ = 0;
      analyse();
    }
  }
  return estimate_;
}

bool YinDetector::difference_by_fft() noexcept {
  const std::size_t n = lag_count_;
  const std::size_t size = fft_size_for(n);
  RealFft* fft = correlator_->plan_for(size);
  if (fft == nullptr) return false;
  const std::span<float> padded = std::span(correlator_->padded).first(size);
  const std::span<std::complex<float>> head = std::span(correlator_->head).first(fft->bins());
  const std::span<std::complex<float>> whole = std::span(correlator_->whole).first(fft->bins());
  const std::span<float> correlation = std::span(correlator_->correlation).first(size);

  // r(tau) = sum_{j<n} x[j] x[j + tau]: the first n samples correlated with all 2n, through
  // conj(FFT(head)) FFT(whole); the padding keeps the circular correlation from wrapping for tau < n.
  // FFT(whole) = FFT(head) + shift x FFT(tail), each half zero-padded at the start.
  Correlator& c = *correlator_;
  const auto middle = padded.begin() + static_cast<std::ptrdiff_t>(n);
  std::fill(middle, padded.end(), 0.0f);
  std::copy(window_.begin() + static_cast<std::ptrdiff_t>(n), window_.end(), padded.begin());
  fft->forward(padded, whole);  // the tail's spectrum
  const std::size_t slot = analysis_count_ % 2;
  const std::span<std::complex<float>> kept = std::span(c.tails[slot]).first(fft->bins());
  if (c.is_tail_kept[slot]) {
    std::copy(kept.begin(), kept.end(), head.begin());
  } else {
    std::copy_n(window_.begin(), n, padded.begin());
    fft->forward(padded, head);
  }
  const bool is_kept_for_later = 2 * hop_ == n;
  if (is_kept_for_later) std::copy(whole.begin(), whole.end(), kept.begin());
  c.is_tail_kept[slot] = is_kept_for_later;
  // (head + shift x tail) x conj(head), each product written out as the compiler expands a complex
  // product (ac - bd, ad + bc) but without its recovery call for a NaN result, which finite input
  // never gives: the same values, and a loop the compiler can keep free of branches.
  for (std::size_t k = 0; k < whole.size(); ++k) {
    const float hr = head[k].real();
    const float hi = head[k].imag();
    const float sr = c.shift[k].real();
    const float si = c.shift[k].imag();
    const float wr = whole[k].real();
    const float wi = whole[k].imag();
    const float ar = hr + (sr * wr - si * wi);
    const float ai = hi + (sr * wi + si * wr);
    const float ci = -hi;
    whole[k] = {ar * hr - ai * ci, ar * ci + ai * hr};
  }
  fft->inverse(whole, correlation);

  // E(tau) = sum_{j<n} x[j + tau]^2 slides along in double; the inverse transform carries a
  // factor of size.
  double head_energy = 0.0;
  for (std::size_t j = 0; j < n; ++j) head_energy += static_cast<double>(window_[j]) * window_[j];
  const double correlation_scale = 2.0 / static_cast<double>(size);
  double lagged_energy = head_energy;
  for (std::size_t tau = 0; tau < n; ++tau) {
    if (tau > 0) {
      const double leaving = window_[tau - 1];
      const double entering = window_[tau + n - 1];
      lagged_energy += entering * entering - leaving * leaving;
    }
    const double d = head_energy + lagged_energy - correlation_scale * correlation[tau];
    difference_[tau] = d > 0.0 ? static_cast<float>(d) : 0.0f;
  }
  return true;
}

void YinDetector::analyse() noexcept {
  const std::size_t n = lag_count_;
  ++analysis_count_;
  double energy = 0.0;
  for (const float s : ring_) energy += static_cast<double>(s) * s;
  if (std::sqrt(energy / static_cast<double>(ring_.size())) < kSilenceRms) {
    // No spectrum of this analysis's newer half is kept for the one two analyses on.
    correlator_->is_tail_kept[analysis_count_ % 2] = false;
    estimate_ = YinEstimate{};
    return;
  }

  const auto split = ring_.begin() + static_cast<std::ptrdiff_t>(write_position_);
  std::copy(ring_.begin(), split, std::copy(split, ring_.end(), window_.begin()));
  if (n < kMinFftLags || !difference_by_fft()) yin_difference(window_, n, difference_);

  std::vector<float>& d = normalized_difference_;
  d[0] = 1.0f;
  float running_sum = 0.0f;
  for (std::size_t tau = 1; tau < n; ++tau) {
    running_sum += difference_[tau];
    d[tau] = running_sum > 0.0f ? difference_[tau] * static_cast<float>(tau) / running_sum : 1.0f;
  }

  candidate_count_ = 0;
  for (const float threshold : kThresholds) {
    std::size_t tau = min_period_;
    while (tau < n && !(d[tau] < threshold)) ++tau;
    if (tau >= n) continue;
    while (tau + 1 < n && d[tau + 1] < d[tau]) ++tau;
    const bool taken = std::any_of(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(candidate_count_),
                                   [&](const Candidate& c) {
                                     const std::size_t gap = c.period > tau ? c.period - tau : tau - c.period;
                                     return gap <= kSameCandidateLags;
                                   });
    if (!taken) candidates_[candidate_count_++] = Candidate{tau, d[tau]};
  }
  if (candidate_count_ == 0) {
    previous_frequency_ = 0.0f;
    estimate_ = YinEstimate{};
    return;
  }

  const Candidate* best = &candidates_[0];
  if (candidate_count_ == 1 || previous_frequency_ < kNoPreviousHz) {
    for (std::size_t i = 1; i < candidate_count_; ++i) {
      if (candidates_[i].normalized_difference < best->normalized_difference) best = &candidates_[i];
    }
  } else {
    const float previous_period = sample_rate_ / previous_frequency_;
    const auto score = [&](const Candidate& c) {
      const float ratio = static_cast<float>(c.period) / previous_period;
      float penalty = 0.0f;
      if (std::abs(ratio - 1.0f) < kCloseRatio) {
        penalty = 0.0f;
      } else if (std::abs(ratio - 0.5f) < kOctaveDownRatio || std::abs(ratio - 2.0f) < kOctaveUpRatio) {
        penalty = kOctavePenalty;
      } else {
        penalty = kDistancePenalty * std::abs(ratio - 1.0f);
      }
      return kDifferenceWeight * c.normalized_difference + penalty;
    };
    float best_score = score(*best);
    for (std::size_t i = 1; i < candidate_count_; ++i) {
      const float s = score(candidates_[i]);
      if (s < best_score) {
        best_score = s;
        best = &candidates_[i];
      }
    }
  }

  const std::size_t period = best->period;
  float refined = static_cast<float>(period);
  if (period > 0 && period < n - 1) {
    const float y0 = d[period - 1];
    const float y1 = d[period];
    const float y2 = d[period + 1];
    const float den = 2.0f * y1 - y2 - y0;
    if (std::abs(den) >= kFlatCurvature) {
      refined += std::clamp((y2 - y0) / (2.0f * den), -1.0f, 1.0f);
    }
  }

  float frequency = sample_rate_ / refined;
  previous_frequency_ = frequency;
  history_[history_index_] = frequency;
  history_index_ = (history_index_ + 1) % history_.size();
  std::array<float, 5> sorted = history_;
  std::nth_element(sorted.begin(), sorted.begin() + 2, sorted.end());
  if (sorted[2] > 0.0f) frequency = sorted[2];

  estimate_.frequency = frequency;
  estimate_.midi_note = frequency > 0.0f ? 12.0f * std::log2(frequency / 440.0f) + 69.0f : 0.0f;
  estimate_.confidence = std::clamp(1.0f - best->normalized_difference, 0.0f, 1.0f);
  estimate_.voiced = true;
}

}  // namespace kivo::dsp
