#pragma once
// Counts heap allocations made through operator new on the calling thread, for tests that prove a
// real-time path allocates nothing. The test binary replaces the global operator new (in
// alloc_counter.cpp); every other thread and every moment outside a counter's life is untouched.
//
//   AllocationCounter counter;
//   chain.process_in_place(block, 48000);
//   EXPECT_EQ(counter.count(), 0u);

#include <cstddef>

namespace kivo::dsp::testing {

class AllocationCounter {
 public:
  AllocationCounter() noexcept;
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  // Allocations on this thread since construction.
  std::size_t count() const noexcept;

 private:
  std::size_t start_;
};

}  // namespace kivo::dsp::testing
