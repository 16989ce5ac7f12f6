// Timing helpers of the bench programs that print their own figures: a
// monotonic clock or the thread's CPU time in milliseconds, and the median of
// repeated measurements.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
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

// The CPU time of the calling thread, in milliseconds: on a machine shared
// with other work it counts only this thread's running time.
inline double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The CPU time `f` takes on this thread, in milliseconds.
template <class F>
double cpu_time_ms(F&& f) {
  const double start = thread_cpu_ms();
  f();
  return thread_cpu_ms() - start;
}

}  // namespace tarn_bench
