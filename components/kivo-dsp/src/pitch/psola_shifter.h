#pragma once
// The pitch engine of the second-generation pitch effects: time-domain pitch-synchronous
// overlap-add, one sample at a time.
//
//   kivo::dsp::PsolaShifter shifter;
//   shifter.set_rate(48000.0f);
//   auto [wet, dry] = shifter.process_sample(x, {.ratio = 1.26f});   // four semitones up
//
// The engine tracks the voice's period with its own `F0Tracker`, places pitch marks on the input
// (the first at the waveform's peak, each next one about a period later where the waveform best
// correlates with that around the previous mark) and overlap-adds Hann-windowed grains about two
// periods long, centred on the marks, at a new spacing. Grains are resampled while read (Catmull-Rom),
// which moves the formants independently of the pitch. Unvoiced input, silence and moments where no
// mark fits are rebuilt from short grains at their own time position. A transient detector fades
// to the dry signal around onsets while the engine is not following a pitch.
//
// The engine runs at a fixed latency of 2 x round(rate / 100) + 5 samples (965 at 48000 Hz) and
// returns with every processed sample the input delayed by that latency, so a user can mix the
// two without comb filtering.
//
// Every buffer is allocated at creation for the highest rate (192000 Hz); `set_rate`, `reset` and
// `process_sample` allocate nothing. One thread at a time.

#include <array>
#include <cstdint>
#include <vector>

#include "pitch/f0_tracker.h"

namespace kivo::dsp {

// What the user asks of one step.
struct PsolaControl {
  float ratio = 1.0f;               // output / input frequency, 0.25..4
  float target_hz = 0.0f;           // above 0: a fixed output frequency in Hz, 30..1500
  float formant_ratio = 1.0f;       // spectral-envelope factor, 0.5..2
  float transient_preserve = 0.0f;  // 0..1, how much of an onset is replaced by the dry signal
};

// The engine's copy of its tracker's latest result. Users see a new analysis when any field
// changed during a step.
struct PitchEstimate {
  float f0_hz = 0.0f;
  float confidence = 0.0f;
  float level_db = -120.0f;
  bool voiced = false;

  friend bool operator==(const PitchEstimate&, const PitchEstimate&) = default;
};

struct PsolaOutput {
  float wet;  // processed, aligned with `dry`
  float dry;  // the input `latency()` samples ago, 0 before that much input exists
};

class PsolaShifter {
 public:
  // Capacity of each buffer: what 192000 Hz needs.
  static constexpr std::size_t kBufferCapacity = 16384;
  static constexpr std::size_t kMarkRing = 64;

  PsolaShifter();

  // Derives the rate-dependent values and clears the running state as `reset` does. The buffers'
  // index span widens (and never narrows) when the rate needs more than the one in use.
  void set_rate(float rate) noexcept;
  void reset() noexcept;

  PsolaOutput process_sample(float x, const PsolaControl& control) noexcept;

  std::uint32_t latency() const noexcept { return latency_; }
  const PitchEstimate& estimate() const noexcept { return estimate_; }
  bool locked() const noexcept { return locked_; }
  float period() const noexcept { return period_; }
  // Index span of the buffers in use (8192, or 16384 once a rate above about 100 kHz was seen).
  std::size_t span() const noexcept { return span_; }

 private:
  float history(std::int64_t position) const noexcept;
  float correlation(std::int64_t a, std::int64_t b, std::int64_t half_width, std::int64_t stride) const noexcept;
  void add_grain(double centre_out, double centre_in, double half, double formant, double gain, bool hold,
                 double hold_end) noexcept;
  void detect_transient(float x, const PsolaControl& control) noexcept;
  void place_marks() noexcept;
  bool search_unlocked() noexcept;
  void track_locked() noexcept;
  void push_mark(std::int64_t position) noexcept;
  void synthesise(const PsolaControl& control) noexcept;
  std::size_t slot(std::int64_t position) const noexcept {
    return static_cast<std::size_t>(position) & (span_ - 1);
  }

  F0Tracker tracker_;
  PitchEstimate estimate_{};

  float rate_ = 48000.0f;
  std::uint32_t ten_ms_ = 480;
  std::uint32_t latency_ = 965;
  float fallback_half_ = 240.0f;
  std::size_t span_ = 8192;

  std::vector<float> input_;
  std::vector<float> output_;
  std::vector<float> window_sum_;
  std::vector<float> transient_weight_;
  std::vector<float> hold_;

  std::int64_t n_ = 0;
  float period_ = 320.0f;
  bool locked_ = false;
  bool first_mark_pending_ = false;
  float mark_confidence_ = 0.0f;

  std::array<std::int64_t, kMarkRing> marks_{};
  std::size_t mark_index_ = 0;
  std::size_t mark_count_ = 0;
  bool has_last_mark_ = false;
  std::int64_t last_mark_ = 0;
  std::uint32_t search_countdown_ = 0;

  double next_synthesis_ = 0.0;
  bool has_phase_anchor_ = false;
  double phase_anchor_ = 0.0;
  bool has_transient_limit_ = false;
  double transient_limit_ = 0.0;

  float previous_input_ = 0.0f;
  float fast_envelope_ = 0.0f;
  float slow_envelope_ = 0.0f;
  std::uint32_t holdoff_ = 0;
};

}  // namespace kivo::dsp
