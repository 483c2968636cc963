#include "fft/real_fft.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>

#include <fftw3.h>

namespace kivo::dsp {

namespace {

// FFTW's planner keeps global state: making and destroying plans must not overlap between
// threads (running them may).
std::mutex& fftw_planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// std::complex<float> is specified as two adjacent floats (real, imaginary), the layout of
// fftwf_complex, so spans of either describe the same memory.
static_assert(sizeof(std::complex<float>) == sizeof(fftwf_complex));

// Plans are made once, with FFTW_ESTIMATE (no trial runs), on buffers of FFTW's own alignment.
// A transform runs straight on the caller's spans when they share that alignment (every vector
// the effects hold does) and through the buffers otherwise. The inverse always reads a copy of
// the bins: FFTW's complex-to-real transform overwrites its input, and the copy is where the
// imaginary parts of the first and last bin are cleared.
struct RealFft::Plans {
  struct AlignedFree {
    void operator()(void* memory) const noexcept { fftwf_free(memory); }
  };
  template <class T>
  using Aligned = std::unique_ptr<T[], AlignedFree>;

  template <class T>
  static Aligned<T> aligned_array(std::size_t count, std::size_t bytes_per_value) {
    Aligned<T> memory(static_cast<T*>(fftwf_malloc(count * bytes_per_value)));
    if (!memory) throw std::bad_alloc();
    return memory;
  }

  Plans(std::size_t size, std::size_t bins)
      : time(aligned_array<float>(size, sizeof(float))),
        spectrum(aligned_array<std::complex<float>>(bins, sizeof(fftwf_complex))) {
    std::fill_n(time.get(), size, 0.0f);
    std::fill_n(spectrum.get(), bins, std::complex<float>{});
    const int n = static_cast<int>(size);
    const std::lock_guard lock(fftw_planner_mutex());
    forward = fftwf_plan_dft_r2c_1d(n, time.get(), as_fftw(spectrum.get()), FFTW_ESTIMATE);
    inverse = fftwf_plan_dft_c2r_1d(n, as_fftw(spectrum.get()), time.get(), FFTW_ESTIMATE);
    if (forward == nullptr || inverse == nullptr) {
      release();
      throw std::bad_alloc();
    }
  }
  ~Plans() {
    const std::lock_guard lock(fftw_planner_mutex());
    release();
  }
  Plans(const Plans&) = delete;
  Plans& operator=(const Plans&) = delete;

  static fftwf_complex* as_fftw(std::complex<float>* values) noexcept {
    return reinterpret_cast<fftwf_complex*>(values);
  }

  // Whether FFTW may run a plan straight on `memory`.
  bool fits(const void* memory) const noexcept {
    return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(memory))) ==
           fftwf_alignment_of(time.get());
  }

  void release() noexcept {
    if (forward != nullptr) fftwf_destroy_plan(forward);
    if (inverse != nullptr) fftwf_destroy_plan(inverse);
    forward = nullptr;
    inverse = nullptr;
  }

  Aligned<float> time;
  Aligned<std::complex<float>> spectrum;
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
};

RealFft::RealFft(std::size_t size) : size_(size) {
  if (size == 0 || size % 2 != 0 || size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    std::abort();
  }
  plans_ = std::make_unique<Plans>(size, bins());
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::forward(std::span<const float> time, std::span<std::complex<float>> bins) noexcept {
  if (time.size() != size_ || bins.size() != this->bins()) std::abort();
  Plans& plans = *plans_;
  // The out-of-place real-to-complex transform leaves its input as it was.
  if (plans.fits(time.data()) && plans.fits(bins.data())) {
    fftwf_execute_dft_r2c(plans.forward, const_cast<float*>(time.data()), Plans::as_fftw(bins.data()));
    return;
  }
  std::copy(time.begin(), time.end(), plans.time.get());
  fftwf_execute(plans.forward);
  std::copy_n(plans.spectrum.get(), bins.size(), bins.begin());
}

void RealFft::inverse(std::span<const std::complex<float>> bins, std::span<float> time) noexcept {
  if (time.size() != size_ || bins.size() != this->bins()) std::abort();
  Plans& plans = *plans_;
  std::complex<float>* spectrum = plans.spectrum.get();
  std::copy(bins.begin(), bins.end(), spectrum);
  spectrum[0].imag(0.0f);
  spectrum[bins.size() - 1].imag(0.0f);
  if (plans.fits(time.data())) {
    fftwf_execute_dft_c2r(plans.inverse, Plans::as_fftw(spectrum), time.data());
    return;
  }
  fftwf_execute(plans.inverse);
  std::copy_n(plans.time.get(), time.size(), time.begin());
}

}  // namespace kivo::dsp
