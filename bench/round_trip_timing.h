#pragma once
// Timing of calls a page makes one after another: the time between two arrivals at the native
// side is one whole round trip. Main thread only.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace kivo::bench {

using RoundTripClock = std::chrono::steady_clock;

// Adds the round trips of one round (microseconds), after its first `warm_up` calls, and empties
// `arrivals`; false when the round had too few calls.
inline bool collect_round(std::vector<RoundTripClock::time_point>& arrivals, std::size_t warm_up,
                          std::vector<double>& times) {
  if (arrivals.size() <= warm_up + 1) return false;
  for (std::size_t i = warm_up + 1; i < arrivals.size(); ++i) {
    times.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
  }
  arrivals.clear();
  return true;
}

inline double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace kivo::bench
