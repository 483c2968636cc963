#pragma once
// A bucket histogram shared between a device callback and its readers.
//
// Ascending u64 upper bounds, written once at creation, the last being the largest u64, and one
// atomic count per bound. A value counts in the first bucket whose bound it does not exceed.
// `record` is lock-free and allocation-free (device callbacks call it); `snapshot` and `take`
// allocate their copies and belong on other threads. `take` exchanges each count with 0, so no
// concurrent increment is lost.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

namespace kivo::audio {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

struct AtomicHistogramSnapshot {
  std::vector<std::uint64_t> bounds;
  std::vector<std::uint64_t> counts;

  friend bool operator==(const AtomicHistogramSnapshot&, const AtomicHistogramSnapshot&) = default;
};

class AtomicHistogram {
 public:
  explicit AtomicHistogram(std::initializer_list<std::uint64_t> upper_bounds);

  std::size_t size() const noexcept { return bounds_.size(); }
  const std::vector<std::uint64_t>& upper_bounds() const noexcept { return bounds_; }

  void record(std::uint64_t value) noexcept;
  std::uint64_t count(std::size_t bucket) const noexcept { return counts_[bucket].load(); }

  AtomicHistogramSnapshot snapshot() const;
  AtomicHistogramSnapshot take();
  // Every count back to 0 by plain stores (an increment racing with it may survive); allocates nothing.
  void clear() noexcept;

 private:
  std::vector<std::uint64_t> bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
};

// Saturating helpers on shared counters and positions.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > kU64Max - b ? kU64Max : a + b;
}
void saturating_increment(std::atomic<std::uint64_t>& cell, std::uint64_t amount = 1) noexcept;
void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t value) noexcept;

}  // namespace kivo::audio
