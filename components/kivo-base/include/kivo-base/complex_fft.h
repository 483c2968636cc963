#pragma once
// A complex FFT of one fixed length, planned once.
//
//   ComplexFft fft(1024);                 // allocates both plans and the scratch
//   fft.forward(bins);                    // X[k] = sum_n x[n] e^(-2 pi i k n / N)
//   fft.inverse(bins);                    // x[n] = sum_k X[k] e^(+2 pi i k n / N)
//
// Neither direction is normalised: forward then inverse multiplies by N, so callers apply their
// own 1/N where their formulas ask for it. Transforms run in place through a scratch area the
// object owns (kissfft itself would allocate for an in-place call), so after construction they
// allocate nothing and can run on the audio thread. One thread at a time per object.

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace kivo::base {

class ComplexFft {
 public:
  // size > 0. Plan allocation failure throws std::bad_alloc, like any other allocation.
  explicit ComplexFft(std::size_t size);
  ~ComplexFft();
  ComplexFft(ComplexFft&&) noexcept;
  ComplexFft& operator=(ComplexFft&&) noexcept;
  ComplexFft(const ComplexFft&) = delete;
  ComplexFft& operator=(const ComplexFft&) = delete;

  std::size_t size() const noexcept { return size_; }

  // data.size() must equal size().
  void forward(std::span<std::complex<float>> data) noexcept;
  void inverse(std::span<std::complex<float>> data) noexcept;

 private:
  struct Plans;

  std::size_t size_;
  std::unique_ptr<Plans> plans_;
  std::vector<std::complex<float>> scratch_;
};

}  // namespace kivo::base
