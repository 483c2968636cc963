/*
 * Wraps two kiss_fftr configurations, one per direction, behind a movable object of fixed size.
 * The constructor builds both, and each transform then checks its span lengths and hands the
 * buffers to the library without copying, relying on the layout match asserted below.
 */
#include "fft/real_fft.h"

#include <cstdlib>
#include <limits>
#include <new>

#include <kiss_fftr.h>

namespace kivo::dsp {

// kiss_fftr's configuration is a single block from kiss_fftr_alloc, released with kiss_fftr_free.
struct RealFft::Plans {
  struct Deleter {
    void operator()(kiss_fftr_state* plan) const noexcept { kiss_fftr_free(plan); }
  };
  using Plan = std::unique_ptr<kiss_fftr_state, Deleter>;

  static Plan make(std::size_t size, bool inverse) {
    // An invalid size aborts as a caller's mistake, while a failed allocation throws. The upper
    // limit keeps the cast to int exact.
    if (size == 0 || size % 2 != 0 || size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      std::abort();
    }
    Plan plan(kiss_fftr_alloc(static_cast<int>(size), inverse ? 1 : 0, nullptr, nullptr));
    if (!plan) throw std::bad_alloc();
    return plan;
  }

  Plan forward;
  Plan inverse;
};

// std::complex<float> is specified as two adjacent floats (real, imaginary), the layout of
// kiss_fft_cpx, so spans of either describe the same memory.
static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx));
static_assert(alignof(std::complex<float>) >= alignof(kiss_fft_cpx));

// Should the second plan throw, the first is released by its own deleter.
RealFft::RealFft(std::size_t size)
    : size_(size), plans_(std::make_unique<Plans>(Plans{Plans::make(size, false), Plans::make(size, true)})) {}

// Defaulted here because unique_ptr can only destroy Plans where the type is complete.
RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::forward(std::span<const float> time, std::span<std::complex<float>> bins) noexcept {
  // For size 1024 the spans must hold 1024 samples and 513 bins.
  if (time.size() != size_ || bins.size() != this->bins()) std::abort();
  kiss_fftr(plans_->forward.get(), time.data(), reinterpret_cast<kiss_fft_cpx*>(bins.data()));
}

void RealFft::inverse(std::span<const std::complex<float>> bins, std::span<float> time) noexcept {
  if (time.size() != size_ || bins.size() != this->bins()) std::abort();
  kiss_fftri(plans_->inverse.get(), reinterpret_cast<const kiss_fft_cpx*>(bins.data()), time.data());
}

}  // namespace kivo::dsp
