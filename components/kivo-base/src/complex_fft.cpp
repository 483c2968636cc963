#include "kivo-base/complex_fft.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

#include <kiss_fft.h>

namespace kivo::base {

// Not file-local: ComplexFft::Plans, a member of a class every user of the header sees, holds its
// plans through it.
struct KissFftPlanFree {
  void operator()(kiss_fft_state* plan) const noexcept { kiss_fft_free(plan); }
};

namespace {

// std::complex<float> is specified as two adjacent floats (real, imaginary), the layout of
// kiss_fft_cpx, so spans of either describe the same memory.
static_assert(sizeof(std::complex<float>) == sizeof(kiss_fft_cpx));
static_assert(alignof(std::complex<float>) >= alignof(kiss_fft_cpx));

using Plan = std::unique_ptr<kiss_fft_state, KissFftPlanFree>;

Plan make_plan(std::size_t size, bool inverse) {
  if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<int>::max())) std::abort();
  Plan plan(kiss_fft_alloc(static_cast<int>(size), inverse ? 1 : 0, nullptr, nullptr));
  if (!plan) throw std::bad_alloc();
  return plan;
}

void run(kiss_fft_state* plan, std::span<std::complex<float>> data,
         std::vector<std::complex<float>>& scratch) noexcept {
  std::copy(data.begin(), data.end(), scratch.begin());
  kiss_fft(plan, reinterpret_cast<const kiss_fft_cpx*>(scratch.data()),
           reinterpret_cast<kiss_fft_cpx*>(data.data()));
}

}  // namespace

struct ComplexFft::Plans {
  Plan forward;
  Plan inverse;
};

ComplexFft::ComplexFft(std::size_t size)
    : size_(size),
      plans_(std::make_unique<Plans>(Plans{make_plan(size, false), make_plan(size, true)})),
      scratch_(size) {
}

ComplexFft::~ComplexFft() = default;
ComplexFft::ComplexFft(ComplexFft&&) noexcept = default;
ComplexFft& ComplexFft::operator=(ComplexFft&&) noexcept = default;

void ComplexFft::forward(std::span<std::complex<float>> data) noexcept {
  if (data.size() != size_) std::abort();
  run(plans_->forward.get(), data, scratch_);
}

void ComplexFft::inverse(std::span<std::complex<float>> data) noexcept {
  if (data.size() != size_) std::abort();
  run(plans_->inverse.get(), data, scratch_);
}

}  // namespace kivo::base
