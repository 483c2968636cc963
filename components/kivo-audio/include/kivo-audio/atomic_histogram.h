#pragma once
// A bucket histogram shared between a device callback and its readers.
//
// Ascending u64 upper bounds, written once at creation, the last being the largest u64, and one
// atomic count per bound. A value counts in the first bucket whose bound it does not exceed.
// `record` is lock-free and allocation-free (device callbacks call it); `snapshot` and `take` copy
// into fixed-capacity lists and allocate nothing either, so the audio-passthrough thread may take
// them between blocks. `take` exchanges each count with 0, so no concurrent increment is lost.
// A histogram has at most kMaxHistogramBuckets buckets.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace kivo::audio {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

inline constexpr std::size_t kMaxHistogramBuckets = 16;

// Up to kMaxHistogramBuckets values held in place: a snapshot's bounds or counts.
class HistogramValues {
 public:
  using value_type = std::uint64_t;
  using iterator = std::uint64_t*;
  using const_iterator = const std::uint64_t*;

  HistogramValues() = default;
  // More than kMaxHistogramBuckets values is a broken invariant (the process aborts).
  HistogramValues(std::initializer_list<std::uint64_t> values);
  explicit HistogramValues(std::span<const std::uint64_t> values);
  HistogramValues(const std::vector<std::uint64_t>& values);  // NOLINT: a list from a plain vector

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Grows with zeros or shrinks; at most kMaxHistogramBuckets.
  void resize(std::size_t size) noexcept;
  std::uint64_t& operator[](std::size_t i) noexcept { return values_[i]; }
  std::uint64_t operator[](std::size_t i) const noexcept { return values_[i]; }
  std::uint64_t back() const noexcept { return values_[size_ - 1]; }
  const std::uint64_t* begin() const noexcept { return values_.data(); }
  const std::uint64_t* end() const noexcept { return values_.data() + size_; }
  std::uint64_t* begin() noexcept { return values_.data(); }
  std::uint64_t* end() noexcept { return values_.data() + size_; }

  friend bool operator==(const HistogramValues& a, const HistogramValues& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const HistogramValues& a, const std::vector<std::uint64_t>& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<std::uint64_t, kMaxHistogramBuckets> values_{};
  std::size_t size_ = 0;
};

struct AtomicHistogramSnapshot {
  HistogramValues bounds;
  HistogramValues counts;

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
