#pragma once
// Source-filter synthesis of the acoustic graph's frames: a pulse train that follows the frame
// pitch, each pulse shaped by the frame's impulse response, plus white noise shaped by the frame's
// aperiodicity, both through the frame's post-filter; 240 output samples (10 ms at 24 kHz) per
// frame. Everything that crosses a call (pulse phase, overlap tails, noise history, the output
// queue) lives in `SynthState`, so consecutive calls join without seams.
//
// Arrays are row after row with the frames contiguous: value (row i, frame k) of a K-frame call
// sits at K·i + k.
//   ir            512 rows: natural-log magnitudes of bins 0..256 of a 512-point spectrum, then
//                 the phases of bins 1..255
//   aperiodicity  240 rows: the gain of noise bin r + 1 of a 480-point spectrum
//   post_filter   512 rows: tap i of the frame's FIR filter
//   pitch_hz      K values; ir_window 512 values applied to every pulse
//
// Values that are not finite are taken as 0 (a pitch below 0 too), and a phase or tail that still
// comes out non-finite (an impulse response whose exp overflows) starts again from zero, so one bad
// frame cannot silence or poison every later call. Finite frames are untouched by this.
//
// The state is created at load with all plans and buffers sized for four frames; a call with four
// frames allocates nothing once `out` has room. One thread at a time.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kivo-beatrice/error.h"
#include "kivo-base/complex_fft.h"

namespace kivo::beatrice {

inline constexpr std::size_t kFrameOutputSamples = 240;
inline constexpr std::size_t kIrRows = 512;
inline constexpr std::size_t kAperiodicityRows = 240;
inline constexpr std::size_t kPostFilterRows = 512;
inline constexpr std::size_t kIrWindowLength = 512;
// Output samples the synthesis keeps back after every call.
inline constexpr std::size_t kHeldBackSamples = 120;

struct SynthState {
  explicit SynthState(std::size_t frames = 4);

  std::vector<float> pulse_tail;         // 512
  std::vector<float> noise_history;      // empty until the first call, then 240
  std::vector<float> noise_tail;         // 240
  std::vector<float> voiced_post_tail;   // 528
  std::vector<float> noise_post_tail;    // 528
  std::vector<float> output_queue;       // the newest samples not yet released (at most 120 between calls)
  base::ComplexFft fft480;
  base::ComplexFft fft512;
  base::ComplexFft fft768;
  std::uint64_t noise_state;             // "KIVOBEAT", most significant byte first
  float phase = 0.0f;
  bool phase_drawn = false;

  // Work areas, reused from call to call.
  std::vector<float> voiced;             // n + 512
  std::vector<float> noise;              // n + 240
  std::vector<float> sequence;           // 240 + n
  std::vector<float> filtered;           // n + 528
  std::vector<float> filtered_noise;     // n + 528
  std::vector<std::complex<float>> bins512;
  std::vector<std::complex<float>> bins480;
  std::vector<std::complex<float>> signal768;
  std::vector<std::complex<float>> taps768;
  std::vector<float> phase_track;        // n

  // One step of the noise generator: a value in [0, 1).
  float draw() noexcept;
};

// Synthesises `frames` frames and appends the samples the output queue releases to `out`: the
// first call after creation releases 240·frames − 120, every later one 240·frames. Shape errors
// ("invalid IR shape", "invalid aperiodicity shape", "invalid post-filter shape", "invalid pitch
// shape", "invalid IR window shape") are checked before anything in the state changes.
Result<void> synthesize_frames(SynthState& state, std::span<const float> ir, std::span<const float> aperiodicity,
                               std::span<const float> post_filter, std::span<const float> pitch_hz,
                               std::span<const float> ir_window, std::size_t frames, std::vector<float>& out);

}  // namespace kivo::beatrice
