// A progress bar with an estimate of the time left, on standard error when
// that is a terminal: "[########......] 12/40 runs, 0:21 left".
//
// It is drawn only when a run starts or ends, never while the children's
// timed regions run on a timer of its own, and erased before any other line
// is written to standard error and when it is destroyed. When standard error
// is not a terminal it writes nothing, so logs of CI runs stay clean.
// Callers serialise calls (one mutex).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tarn_bench {

class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  [[nodiscard]] static bool standard_error_wanted();

  ProgressBar(int fd, bool enabled, std::size_t total);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar();

  void show(std::size_t done, std::string_view current);
  // Erases the bar, writes `line` (with its newline) and draws the bar again.
  void print(std::string_view line);
  void erase();

 private:
  int fd_;
  bool enabled_;
  std::size_t total_;
  std::size_t done_ = 0;
  Clock::time_point start_;
  bool drawn_ = false;
};

}  // namespace tarn_bench
