#pragma once
// Flushes denormal results and inputs to zero for the scope of one `process` call, so decaying
// envelopes and filter memories never fall onto the slow denormal path, and restores the
// caller's floating-point mode afterwards. Costs two control-register writes per block.

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace kivo::dsp {

class DenormalGuard {
 public:
#if defined(__SSE__)
  DenormalGuard() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero); }
  ~DenormalGuard() { _mm_setcsr(saved_); }
#else
  DenormalGuard() noexcept = default;
#endif
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;

 private:
#if defined(__SSE__)
  static constexpr unsigned kFlushToZero = 0x8000;
  static constexpr unsigned kDenormalsAreZero = 0x0040;
  unsigned saved_;
#endif
};

}  // namespace kivo::dsp
