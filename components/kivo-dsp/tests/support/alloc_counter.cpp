/*
 * Replaces the global allocation operators so that each request handled here adds one to a
 * thread-local tally before memory is taken from the C heap. An AllocationCounter stores the tally
 * at construction and count() subtracts that start, so nested counters work independently. Frees
 * leave the tally alone.
 */
#include "support/alloc_counter.h"

#include <cstdlib>
#include <new>

namespace kivo::dsp::alloc_counter {

thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
  ++allocations;
  // malloc(0) may return null, which would read here as out of memory, so a zero-size request
  // takes one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  ++allocations;
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds up to a multiple of the alignment for aligned_alloc: 100 bytes at 64 give 163 / 64 * 64
  // = 128. Size 0 stays 0 and takes one alignment unit below.
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace kivo::dsp::alloc_counter

void* operator new(std::size_t size) { return kivo::dsp::alloc_counter::allocate(size); }
void* operator new[](std::size_t size) { return kivo::dsp::alloc_counter::allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return kivo::dsp::alloc_counter::allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return kivo::dsp::alloc_counter::allocate_aligned(size, alignment);
}
// Reports failure as null, so it calls malloc directly: a throw from allocate() would terminate
// inside noexcept.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++kivo::dsp::alloc_counter::allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++kivo::dsp::alloc_counter::allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace kivo::dsp::testing {

AllocationCounter::AllocationCounter() noexcept : start_(alloc_counter::allocations) {}
AllocationCounter::~AllocationCounter() = default;
std::size_t AllocationCounter::count() const noexcept { return alloc_counter::allocations - start_; }

}  // namespace kivo::dsp::testing
