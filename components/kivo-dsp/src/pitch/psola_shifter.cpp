/*
 * Shifts pitch in a stream by overlap-adding windowed grains cut around marks set one period apart
 * in the input. Each sample enters a ring and the tracker, whose estimates steer the lock and the
 * period; then transients are detected, marks placed and due grains written ahead into output
 * rings. The output slot reached by the current sample is normalised by its window sum, mixed with
 * the equally delayed dry signal and cleared. Positions are absolute sample counts, and the rings
 * share one power-of-two span. Setting the rate clears the running state.
 */
#include "pitch/psola_shifter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "helpers/fractional_delay.h"

namespace kivo::dsp {
namespace {

// The tracker's silence threshold: below it the engine does not search for a period.
constexpr float kSilenceDb = -55.0f;
// A grain may grow at most 15 % past the formant period to cover a wider output spacing.
constexpr double kMaxGrainStretch = 1.15;
// A window sum of 0.25 or more counts as full coverage in the final mix.
constexpr float kWindowSumGain = 4.0f;

// The whole part of a value: toward zero, saturating, NaN gives 0.
std::int64_t whole(double value) noexcept {
  // NaN and out-of-range values are handled before the cast, whose result would otherwise be
  // undefined.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
    return std::numeric_limits<std::int64_t>::min();
  }
  if (value >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(value);
}

// Values this small become zero, so the envelopes do not decay on into subnormal numbers.
float flush(float value) noexcept { return std::fabs(value) < 1e-20f ? 0.0f : value; }

struct BestLag {
  std::int64_t lag;
  float value;
};

// The lag of lo, lo + step, ... <= hi with the largest score; a later lag wins only when strictly
// larger.
template <class Score>
BestLag best_lag(std::int64_t lo, std::int64_t hi, std::int64_t step, Score&& score) noexcept {
  // Starting at minus infinity lets the first ordinary score win; an empty range returns lo with
  // minus infinity, which fails the callers' thresholds.
  BestLag best{lo, -std::numeric_limits<float>::infinity()};
  for (std::int64_t k = lo; k <= hi; k += step) {
    const float c = score(k);
    if (c > best.value) best = {k, c};
  }
  return best;
}

}  // namespace

PsolaShifter::PsolaShifter()
    : tracker_(48000.0f),
      input_(kBufferCapacity, 0.0f),
      output_(kBufferCapacity, 0.0f),
      window_sum_(kBufferCapacity, 0.0f),
      transient_weight_(kBufferCapacity, 0.0f),
      hold_(kBufferCapacity, 0.0f) {
  set_rate(48000.0f);
}

void PsolaShifter::set_rate(float rate) noexcept {
  rate_ = rate;
  ten_ms_ = static_cast<std::uint32_t>(std::lround(0.01f * rate));
  // A grain is made once ten_ms_ + 3 samples past its input position have arrived and reaches back
  // at most ten_ms_ from its output centre. The delay of two such lengths plus 5 therefore puts
  // its start after n_. With ten_ms_ = 480 and position 1000, it is made at n_ = 1483 and starts
  // no earlier than 1485.
  latency_ = 2 * ten_ms_ + 5;
  fallback_half_ = 0.005f * rate;
  // At 48000 Hz ten_ms_ is 480, so the span must exceed 8 * 480 + 31 = 3871 and becomes 4096 if
  // the capacity allows it. A power of two lets positions wrap with a bit mask.
  std::size_t needed = 1;
  while (needed <= 8 * static_cast<std::size_t>(ten_ms_) + 31) needed *= 2;
  span_ = std::max(span_, std::min(needed, kBufferCapacity));
  reset();
}

void PsolaShifter::reset() noexcept {
  for (std::vector<float>* buffer : {&input_, &output_, &window_sum_, &transient_weight_, &hold_}) {
    std::fill(buffer->begin(), buffer->end(), 0.0f);
  }
  n_ = 0;
  tracker_.configure(rate_);
  estimate_ = PitchEstimate{};
  locked_ = false;
  first_mark_pending_ = false;
  has_last_mark_ = false;
  has_phase_anchor_ = false;
  has_transient_limit_ = false;
  // A starting guess of 150 Hz, around which the first unlocked search looks.
  period_ = rate_ / 150.0f;
  mark_index_ = 0;
  mark_count_ = 0;
  search_countdown_ = 0;
  next_synthesis_ = 0.0;
  holdoff_ = 0;
  mark_confidence_ = 0.0f;
  previous_input_ = 0.0f;
  fast_envelope_ = 0.0f;
  slow_envelope_ = 0.0f;
}

float PsolaShifter::history(std::int64_t position) const noexcept {
  // Positions not yet received, before the start or overwritten read as silence, so callers may
  // reach past the kept range.
  if (position < 0 || position >= n_ || n_ - position > static_cast<std::int64_t>(span_) - 1) return 0.0f;
  return input_[slot(position)];
}

// Normalised correlation of two windows centred on a and b: near 1 for the same shape at any
// level. A larger stride skips samples to save work, and a nearly silent window gives 0 instead of
// a division by almost nothing.
float PsolaShifter::correlation(std::int64_t a, std::int64_t b, std::int64_t half_width,
                                std::int64_t stride) const noexcept {
  float uv = 0.0f;
  float uu = 0.0f;
  float vv = 0.0f;
  // Where both windows lie inside the kept history (the usual case), the samples are read straight
  // from the ring; the sums take the same products in the same order either way.
  const std::int64_t oldest = std::max<std::int64_t>(0, n_ - static_cast<std::int64_t>(span_) + 1);
  if (std::min(a, b) - half_width >= oldest && std::max(a, b) + half_width < n_) {
    const float* ring = input_.data();
    const std::int64_t mask = static_cast<std::int64_t>(span_) - 1;
    for (std::int64_t g = -half_width; g <= half_width; g += stride) {
      const float u = ring[(a + g) & mask];
      const float v = ring[(b + g) & mask];
      uv += u * v;
      uu += u * u;
      vv += v * v;
    }
  } else {
    for (std::int64_t g = -half_width; g <= half_width; g += stride) {
      const float u = history(a + g);
      const float v = history(b + g);
      uv += u * v;
      uu += u * u;
      vv += v * v;
    }
  }
  if (uu <= 1e-12f || vv <= 1e-12f) return 0.0f;
  return uv / std::sqrt(uu * vv);
}

PsolaOutput PsolaShifter::process_sample(float x, const PsolaControl& control) noexcept {
  // One NaN or infinity would otherwise stay in the ring and the envelopes and spread through
  // later sums.
  if (!std::isfinite(x)) x = 0.0f;
  input_[slot(n_)] = x;
  ++n_;

  if (tracker_.push_sample(x)) {
    estimate_ = {tracker_.f0_hz(), tracker_.confidence(), tracker_.level_db(), tracker_.voiced()};
    // Locking needs a confidence above 0.5, while 0.3 is enough to keep the lock. Below that it is
    // released only if the marks correlate poorly too, so a brief tracker dropout does not break a
    // steady voice.
    if (estimate_.voiced && estimate_.confidence >= 0.3f) {
      if (!locked_ && estimate_.confidence > 0.5f) {
        locked_ = true;
        first_mark_pending_ = true;
        period_ = rate_ / estimate_.f0_hz;
        has_last_mark_ = false;
      }
    } else if (locked_ && mark_confidence_ < 0.6f) {
      locked_ = false;
    }
    if (locked_ && estimate_.voiced) {
      const float tn = std::clamp(rate_ / estimate_.f0_hz, rate_ / 600.0f, rate_ / 60.0f);
      // Small changes are smoothed and jumps adopted at once. From a period of 400, an estimate of
      // 320 differs by 20 % and gives 360; an estimate of 240 differs by 40 %, replaces the period
      // and drops the last mark, since the next one could not be found near the old spacing.
      if (std::fabs(tn / period_ - 1.0f) > 0.3f) {
        period_ = tn;
        has_last_mark_ = false;
      } else {
        period_ += (tn - period_) * 0.5f;
      }
    }
  }

  // The order matters: a transient may drop the last mark or set a grain boundary, and the marks
  // must be current before grains choose among them.
  detect_transient(x, control);
  place_marks();
  synthesise(control);

  const std::int64_t newest = n_ - 1;
  const float dry = history(newest - latency_);
  const std::size_t i = slot(newest);
  const float acc = output_[i];
  const float ws = window_sum_[i];
  const float tw = transient_weight_[i];
  const float hf = hold_[i];
  // The slot is reused one span later, so what was played must be cleared here.
  output_[i] = window_sum_[i] = transient_weight_[i] = hold_[i] = 0.0f;
  // Dividing by the window sum evens out the overlap. Under a hold the divisor is at least 1, so
  // the sloping edge of a lone grain keeps its shape instead of being raised to full level.
  float y = ws > 1e-4f ? acc / std::max(ws, hf) : 0.0f;
  // Thin grain coverage fades to the dry signal.
  const float g = hf > 0.0f ? 1.0f : std::min(kWindowSumGain * ws, 1.0f);
  y = g * y + (1.0f - g) * dry;
  if (tw > 0.0f) y = tw * dry + (1.0f - tw) * y;
  return {flush(y), dry};
}

void PsolaShifter::detect_transient(float x, const PsolaControl& control) noexcept {
  // With 0 as the first argument, a NaN setting also becomes 0.
  const float preserve = std::max(0.0f, control.transient_preserve);
  const float d = x - previous_input_;
  previous_input_ = x;
  const float fast_coefficient = std::exp(-1.0f / (0.0008f * rate_));
  const float slow_coefficient = std::exp(-1.0f / (0.06f * rate_));
  // The envelopes follow the energy of the sample-to-sample difference, over 0.8 ms and 60 ms. An
  // onset is a fast value over 8 times the slow one and above a small floor. Both keep running
  // during the hold-off, so the comparison is current when it ends.
  fast_envelope_ = flush(fast_envelope_ + (d * d - fast_envelope_) * (1.0f - fast_coefficient));
  slow_envelope_ = flush(slow_envelope_ + (d * d - slow_envelope_) * (1.0f - slow_coefficient));
  if (holdoff_ > 0) {
    --holdoff_;
    return;
  }
  if (!(fast_envelope_ > 2e-6f && fast_envelope_ > 8.0f * slow_envelope_)) return;
  holdoff_ = static_cast<std::uint32_t>(whole(0.04 * rate_));
  // In voiced sound an onset only makes the marks start again from a waveform peak; the dry signal
  // is not mixed in.
  if (locked_) {
    has_last_mark_ = false;
    return;
  }
  has_transient_limit_ = true;
  // A grain centre will be placed on this position, so that the grain spacing restarts at the
  // onset.
  transient_limit_ = static_cast<double>(n_);
  const float amount = std::min(1.0f, preserve);
  if (!(amount > 0.0f)) return;
  const std::int64_t pre = whole(0.001 * rate_);
  const std::int64_t hold = whole(0.008 * rate_);
  const std::int64_t release = whole(0.012 * rate_);
  // The dry weight rises over 1 ms, holds for 8 ms and falls over 12 ms. It is written latency_
  // samples ahead, where the delayed onset plays, and the maximum keeps an overlapping earlier
  // weight from being lowered.
  for (std::int64_t j = -pre; j < hold + release; ++j) {
    if (static_cast<std::int64_t>(latency_) + j <= 0) continue;
    float w = 1.0f;
    if (j < 0) {
      w = 1.0f + static_cast<float>(j) / static_cast<float>(pre);
    } else if (j >= hold) {
      w = 1.0f - static_cast<float>(j - hold) / static_cast<float>(release);
    }
    float& weight = transient_weight_[slot(static_cast<std::int64_t>(latency_) + n_ + j)];
    weight = std::max(weight, w * amount);
  }
}

void PsolaShifter::place_marks() noexcept {
  if (!locked_) {
    has_last_mark_ = false;
    mark_confidence_ = 0.0f;
    if (kSilenceDb > estimate_.level_db) return;
    // The search runs only every 2.5 ms because it correlates many lags. When it succeeds, the
    // first marks are placed in the same call.
    if (search_countdown_ > 1) {
      --search_countdown_;
      return;
    }
    search_countdown_ = static_cast<std::uint32_t>(whole(0.0025 * rate_));
    if (!search_unlocked()) return;
  }
  track_locked();
}

bool PsolaShifter::search_unlocked() noexcept {
  // Lags run from 0.7 to 1.4 times the last known period, kept between 600 Hz and 60 Hz. The
  // coarse strides are enough here, since tracking refines the spacing afterwards.
  const std::int64_t lo = std::max(whole(0.7 * period_), whole(rate_ / 600.0));
  const std::int64_t hi = std::min(whole(1.4 * period_), whole(rate_ / 60.0));
  const std::int64_t half_width = std::max<std::int64_t>(16, lo / 2);
  // The later window ends at the newest sample; the search fails until the history also holds the
  // earlier window at the longest lag.
  const std::int64_t s = n_ - 1 - half_width;
  if (s - (half_width + hi) < 0 || lo > hi) return false;
  const BestLag best = best_lag(lo, hi, 2, [&](std::int64_t k) { return correlation(s - k, s, half_width, 4); });
  if (!(best.value > 0.85f)) return false;
  locked_ = true;
  first_mark_pending_ = true;
  period_ = static_cast<float>(best.lag);
  has_last_mark_ = false;
  mark_confidence_ = best.value;
  return true;
}

void PsolaShifter::track_locked() noexcept {
  const std::int64_t half_ten = ten_ms_ / 2;
  const std::int64_t half_width = std::clamp<std::int64_t>(whole(0.5 * period_), 16, std::max<std::int64_t>(16, half_ten));
  const std::int64_t lo = whole(std::floor(0.8 * period_));
  const std::int64_t hi = whole(std::ceil(1.2 * period_));
  if (has_last_mark_) {
    const std::int64_t mark = last_mark_;
    // The next mark can be judged only when the window around its latest possible place has
    // arrived, so calls return here until then.
    if (mark + hi + half_width >= n_ || lo > hi) return;
    BestLag best = best_lag(lo, hi, 2, [&](std::int64_t k) { return correlation(mark, mark + k, half_width, 2); });
    // The fine search must beat the coarse results too.
    const BestLag fine = best_lag(std::max(best.lag - 2, lo), std::min(best.lag + 2, hi), 1,
                                  [&](std::int64_t k) { return correlation(mark, mark + k, half_width, 1); });
    if (fine.value > best.value) best = fine;
    // Too weak a match ends the chain: the next call starts again at a peak, and the zero
    // confidence lets the tracker release the lock.
    if (best.value < 0.2f) {
      has_last_mark_ = false;
      mark_confidence_ = 0.0f;
      return;
    }
    mark_confidence_ = best.value;
    push_mark(mark + best.lag);
    last_mark_ = mark + best.lag;
    return;
  }

  // Without a previous mark, the largest sample of the last full period becomes the mark. The
  // range stops half a window before the newest sample, so a correlation window around it fits.
  const std::int64_t last = n_ - 1 - half_width;
  const std::int64_t first = last - whole(period_);
  if (first < 0) return;
  std::int64_t peak = first;
  float peak_value = history(first);
  for (std::int64_t p = first + 1; p <= last; ++p) {
    const float value = history(p);
    if (value > peak_value) {
      peak_value = value;
      peak = p;
    }
  }
  if (first_mark_pending_) {
    first_mark_pending_ = false;
    const std::int64_t newest =
        mark_count_ > 0 ? marks_[mark_index_] : std::numeric_limits<std::int64_t>::min();
    // Marks added backwards must lie more than the shortest lag after the newest mark already
    // kept, so that marks from an earlier lock are not doubled.
    const std::int64_t limit = newest + lo;
    std::array<std::int64_t, 3> earlier{};
    std::size_t filled = 0;
    std::int64_t r = peak;
    // After a new lock, up to three earlier marks are found backwards from the peak, because
    // synthesis runs behind the input and needs marks there.
    while (filled < earlier.size() && lo <= hi) {
      const BestLag best =
          best_lag(lo, hi, 2, [&](std::int64_t k) { return correlation(r - k, r, half_width, 2); });
      const std::int64_t candidate = r - best.lag;
      if (!(candidate > limit && best.value >= 0.6f && candidate - half_width >= 0)) break;
      earlier[filled++] = candidate;
      r = candidate;
    }
    while (filled > 0) push_mark(earlier[--filled]);
    push_mark(peak);
    // Asks synthesis to place one grain centre in phase with this mark.
    has_phase_anchor_ = true;
    phase_anchor_ = static_cast<double>(peak);
  } else {
    push_mark(peak);
  }
  has_last_mark_ = true;
  last_mark_ = peak;
}

void PsolaShifter::push_mark(std::int64_t position) noexcept {
  mark_index_ = (mark_index_ + 1) % kMarkRing;
  marks_[mark_index_] = position;
  mark_count_ = std::min(mark_count_ + 1, kMarkRing);
}

void PsolaShifter::synthesise(const PsolaControl& control) noexcept {
  const double alpha = std::clamp(static_cast<double>(control.ratio), 0.25, 4.0);
  const double beta = std::clamp(static_cast<double>(control.formant_ratio), 0.5, 2.0);
  const bool fixed_target = control.target_hz > 0.0f;
  const double rho = fixed_target ? std::clamp(static_cast<double>(control.target_hz), 30.0, 1500.0) : alpha;
  // NaN settings act as their lower bounds rather than poisoning the positions.
  const double formant = std::isnan(beta) ? 0.5 : beta;
  const double target = std::isnan(rho) ? (fixed_target ? 30.0 : 0.25) : rho;
  const double ten_ms = ten_ms_;
  const double period = period_;
  const double n = static_cast<double>(n_);
  // A grain waits for ten_ms_ samples of input after its position, plus 3 for the interpolation.
  while (n >= next_synthesis_ + ten_ms + 3.0) {
    const double position = next_synthesis_;
    double next = position;
    bool voiced_grain = false;
    if (locked_ && mark_count_ > 0) {
      const double source = fixed_target ? rate_ : period;
      const double out_period = source / target;
      const double formant_period = period / formant;
      // The half width is one formant period, stretched when the output period is longer. With
      // period 400, ratio 0.5 and formant 1, the output period is 800 and the half width 460.
      const double half = std::max(formant_period, std::min(out_period, kMaxGrainStretch * formant_period));
      // Both the output half width and the input half span, which is formant times as long, must
      // stay within ten_ms_.
      const double scale = std::min({1.0, ten_ms / half, ten_ms / (half * formant)});
      const double span_in = half * formant * scale;
      double out_half = scale * half;
      double hop = out_period;

      std::size_t chosen_age = kMarkRing;
      std::int64_t chosen = 0;
      for (std::size_t age = 0; age < mark_count_; ++age) {
        const std::int64_t m = marks_[(mark_index_ + kMarkRing - age) % kMarkRing];
        // A mark whose grain would read input that has not arrived is passed over for an older
        // one.
        if (static_cast<double>(m) + span_in + 3.0 > n) continue;
        const double distance = std::fabs(static_cast<double>(m) - position);
        if (chosen_age == kMarkRing || distance < std::fabs(static_cast<double>(chosen) - position)) {
          chosen_age = age;
          chosen = m;
        }
        if (static_cast<double>(m) < position - 2.0 * period) break;
      }
      // With no usable mark within 1.5 periods, the position is treated as unvoiced.
      if (chosen_age != kMarkRing && std::fabs(static_cast<double>(chosen) - position) <= 1.5 * period) {
        voiced_grain = true;
        double grain_half = out_half;
        if (chosen_age + 1 < mark_count_) {
          const std::int64_t older = marks_[(mark_index_ + kMarkRing - chosen_age - 1) % kMarkRing];
          const double local = static_cast<double>(chosen - older);
          // The spacing to the previous mark follows the voice more closely than the smoothed
          // period, but is used only when plausible.
          if (local > 0.6 * period && local < 1.6 * period) {
            const double local_out = (fixed_target ? rate_ : local) / target;
            const double local_half =
                std::max(local / formant, std::min(local_out, kMaxGrainStretch * local / formant));
            const double local_scale = std::min({1.0, ten_ms / local_half, ten_ms / (local_half * formant)});
            const double local_span = local_half * formant * local_scale;
            out_half = local_scale * local_half;
            hop = local_out;
            // The mark was checked for span_in samples of input, so a longer local grain is
            // shortened to read no further.
            grain_half = local_span > span_in ? out_half * span_in / local_span : out_half;
          }
        }
        // Grains spaced wider than they are long leave gaps: lift them and hold the coverage.
        const bool gap = hop > 1.01 * out_half;
        // With a hop of 800 and a half width of 460, the gain is sqrt(800 / 460), about 1.32.
        const double gain = gap ? std::min(2.0, std::sqrt(hop / out_half)) : 1.0;
        add_grain(latency_ + position, static_cast<double>(chosen), grain_half, formant, gain, gap,
                  latency_ + position + hop);
        next = position + std::max(hop, 1.0);
      }
    }
    if (!voiced_grain) {
      // Unvoiced grains are centred on their own input position and spaced by their half width,
      // where raised-cosine windows add up to 1.
      const double half = std::min(static_cast<double>(fallback_half_), ten_ms / formant);
      add_grain(latency_ + position, position, half, formant, 1.0, false, 0.0);
      next = position + std::max(half, 1.0);
    }
    if (has_phase_anchor_) {
      if (position >= phase_anchor_) {
        // An anchor already passed moves on by whole periods to the first one after the position:
        // with position 1000, anchor 700 and period 200 it becomes 1100.
        phase_anchor_ += std::floor((position - phase_anchor_) / period) * period + period;
      }
      if (next >= phase_anchor_) {
        next = phase_anchor_;
        has_phase_anchor_ = false;
      }
    }
    if (has_transient_limit_) {
      // The next grain centre is pulled back onto the onset if it would step over it; a limit
      // already passed is dropped.
      if (position >= transient_limit_) {
        has_transient_limit_ = false;
      } else if (next >= transient_limit_) {
        next = transient_limit_;
        has_transient_limit_ = false;
      }
    }
    next_synthesis_ = next;
  }
}

void PsolaShifter::add_grain(double centre_out, double centre_in, double half, double formant, double gain,
                             bool hold, double hold_end) noexcept {
  const std::int64_t start = whole(std::ceil(centre_out - half));
  const std::int64_t end = whole(std::floor(centre_out + half));
  const auto capacity = static_cast<std::int64_t>(span_);
  // A grain that would touch slots already due, or wrap round the ring into them, is dropped
  // whole.
  if (start <= n_ || end - n_ >= capacity - 1) return;
  for (std::int64_t j = start; j <= end; ++j) {
    const auto u = static_cast<float>((static_cast<double>(j) - centre_out) / half);
    if (std::fabs(u) >= 1.0f) continue;
    const float w = 0.5f + 0.5f * std::cos(std::numbers::pi_v<float> * u);
    if (w <= 0.0f) continue;
    // The input is read formant times as fast as the output is written, which moves the formants,
    // while the grain spacing sets the pitch.
    const double read = (static_cast<double>(j) - centre_out) * formant + centre_in;
    const double floor_read = std::floor(read);
    const std::int64_t k = whole(floor_read);
    const auto t = static_cast<float>(read - floor_read);
    const float s = catmull_rom(history(k - 1), history(k), history(k + 1), history(k + 2), t);
    const std::size_t i = slot(j);
    output_[i] += s * w * static_cast<float>(gain);
    // The gain is left out of the window sum, otherwise the normalisation would cancel it.
    window_sum_[i] += w;
  }
  if (hold) {
    // The hold reaches past the grain to the next centre, so the gap between them does not fade to
    // the dry signal; the cap keeps it from wrapping round the ring.
    const std::int64_t last = std::min(std::max(whole(std::floor(hold_end)), end), n_ + capacity - 2);
    for (std::int64_t j = start; j <= last; ++j) hold_[slot(j)] = 1.0f;
  }
}

}  // namespace kivo::dsp
