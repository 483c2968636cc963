/*
 * Counts values into buckets by upper bound with lock-free atomics, and copies the counts out as
 * plain fixed-size snapshots. A recording thread touches a single counter, while a reader goes
 * through the buckets one by one, so a snapshot taken during recording need not match a single
 * instant. The two free functions at the end are compare-and-swap loops for plain counters and
 * peaks.
 */
#include "kivo-audio/atomic_histogram.h"

#include <cstdlib>

namespace kivo::audio {

HistogramValues::HistogramValues(std::initializer_list<std::uint64_t> values)
    : HistogramValues(std::span<const std::uint64_t>(values.begin(), values.size())) {}

HistogramValues::HistogramValues(std::span<const std::uint64_t> values) : size_(values.size()) {
  if (values.size() > kMaxHistogramBuckets) std::abort();
  std::copy(values.begin(), values.end(), values_.begin());
}

HistogramValues::HistogramValues(const std::vector<std::uint64_t>& values)
    : HistogramValues(std::span<const std::uint64_t>(values)) {}

// Zeroes the buckets gained by growing, so that counts left from before a shrink do not come back.
void HistogramValues::resize(std::size_t size) noexcept {
  if (size > kMaxHistogramBuckets) std::abort();
  for (std::size_t i = size_; i < size; ++i) values_[i] = 0;
  size_ = size;
}

AtomicHistogram::AtomicHistogram(std::initializer_list<std::uint64_t> upper_bounds)
    : bounds_(upper_bounds), counts_(new std::atomic<std::uint64_t>[upper_bounds.size()]) {
  if (bounds_.size() > kMaxHistogramBuckets) std::abort();
  for (std::size_t i = 0; i < bounds_.size(); ++i) counts_[i].store(0);
}

// A bound belongs to its own bucket, and the last bucket also takes whatever lies above its bound.
// With bounds 10, 20 and 50, the value 20 goes to bucket 1, 21 to bucket 2 and 90 to bucket 2 as
// well. Needs at least one bound.
void AtomicHistogram::record(std::uint64_t value) noexcept {
  const std::size_t last = bounds_.size() - 1;
  std::size_t bucket = 0;
  while (bucket < last && value > bounds_[bucket]) ++bucket;
  counts_[bucket].fetch_add(1);
}

AtomicHistogramSnapshot AtomicHistogram::snapshot() const {
  AtomicHistogramSnapshot out{HistogramValues(std::span<const std::uint64_t>(bounds_)), {}};
  out.counts.resize(bounds_.size());
  for (std::size_t i = 0; i < bounds_.size(); ++i) out.counts[i] = counts_[i].load();
  return out;
}

// Reads and zeroes each bucket in one atomic exchange, so a concurrent record lands either in this
// result or in the next, never in both or neither.
AtomicHistogramSnapshot AtomicHistogram::take() {
  AtomicHistogramSnapshot out{HistogramValues(std::span<const std::uint64_t>(bounds_)), {}};
  out.counts.resize(bounds_.size());
  for (std::size_t i = 0; i < bounds_.size(); ++i) out.counts[i] = counts_[i].exchange(0);
  return out;
}

void AtomicHistogram::clear() noexcept {
  for (std::size_t i = 0; i < bounds_.size(); ++i) counts_[i].store(0);
}

void saturating_increment(std::atomic<std::uint64_t>& cell, std::uint64_t amount) noexcept {
  std::uint64_t current = cell.load();
  // A failed exchange reloads `current`, so the sum is worked out again from the newest value and
  // no other thread's increment is lost.
  while (!cell.compare_exchange_weak(current, saturating_add(current, amount))) {
  }
}

// Stops as soon as the cell holds `value` or more, so racing callers leave the largest value
// behind whatever their order.
void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t value) noexcept {
  std::uint64_t current = cell.load();
  while (current < value && !cell.compare_exchange_weak(current, value)) {
  }
}

}  // namespace kivo::audio
