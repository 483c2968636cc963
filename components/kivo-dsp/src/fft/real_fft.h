#pragma once
// A real-input FFT of one fixed even length, planned once: half the work of a complex transform
// of the same length, and only the bins a real signal has on its own.
//
//   RealFft fft(1024);                    // allocates the plans and their scratch
//   fft.forward(samples, bins);           // 1024 samples -> bins 0..512
//   fft.inverse(bins, samples);           // bins 0..512 -> 1024 samples, times 1024
//
// forward: X[k] = sum_n x[n] e^(-2 pi i k n / N) for k = 0..N/2. inverse: the real signal whose
// spectrum is X on bins 0..N/2 and its complex conjugate mirrored on N/2+1..N-1, unnormalised
// (forward then inverse multiplies by N); the imaginary parts of bins 0 and N/2 are ignored.
// Transforms read one buffer and write another (they may not overlap) and allocate nothing, so
// they can run on the audio thread. The plans keep scratch of their own: one thread at a time per
// object.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace kivo::dsp {

class RealFft {
 public:
  // size even and > 0. Plan allocation failure throws std::bad_alloc, like any other allocation.
  explicit RealFft(std::size_t size);
  ~RealFft();
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const noexcept { return size_; }
  std::size_t bins() const noexcept { return size_ / 2 + 1; }

  // time.size() == size(), bins.size() == bins().
  void forward(std::span<const float> time, std::span<std::complex<float>> bins) noexcept;
  void inverse(std::span<const std::complex<float>> bins, std::span<float> time) noexcept;

 private:
  struct Plans;

  std::size_t size_;
  std::unique_ptr<Plans> plans_;
};

}  // namespace kivo::dsp
