// Timing helpers of the bench programs that print their own figures: a
// monotonic clock in milliseconds, and the median of repeated measurements.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace tarn_bench {

using Clock = std::chrono::steady_clock;

inline double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The time `f` takes, in milliseconds.
template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return milliseconds(Clock::now() - start);
}

}  // namespace tarn_bench
