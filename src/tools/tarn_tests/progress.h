// A one-line progress indicator for long runs, on standard error when that is
// a terminal: "tarn-tests: phase 3 of 12 (id 7), 4 of 11 runs done, 12 s",
// and while a run is under way "..., run 5 of 11: 31204 placements (20000
// transfers a pass), about 9 s left, 12 s".
//
// It first appears once the run has lasted a second (TARN_PROGRESS_DELAY_MS
// changes that), so short runs never show it, and is redrawn at most five
// times a second. It is erased before each line the run prints and when it
// is destroyed, which is before a failed run's error is printed. When
// standard error is not a terminal it writes nothing at all, so redirected
// output holds exactly the report; it also stays off when log lines could
// land on the same terminal line (logging on, standard output a terminal).
//
// When SIGINT or SIGTERM ends the run while the line is shown, it is erased
// first and the process still ends by that signal. TARN_PROGRESS_DELAY_MS
// set to anything but a whole number of milliseconds is warned about once,
// on the terminal where the line would appear, and the default is used.
//
// Updates read the clock and may write to the terminal: callers make them
// between runs, never inside a timed region. During a run, a thread of the
// line's own redraws it from the scheduler's placement count (a relaxed
// atomic read, core/placement_count.h); the running thread does nothing for
// it. The time left is the runs ahead at the mean time of those done, so it
// appears from the second run of a phase on.
#pragma once

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

namespace tarn_tests {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;

  // Decides from the process's standard streams and environment.
  [[nodiscard]] static ProgressLine for_standard_error();

  // Draws on `fd` when `enabled`, from `delay` after construction on.
  ProgressLine(int fd, bool enabled, Clock::duration delay);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine();

  // Phase `index` (from 0) of `count`, with phase id `id`, `transfers`
  // transfers and `runs` scheduling runs ahead (0 when it is not scheduled).
  void begin_phase(std::size_t index, std::size_t count, std::uint32_t id, std::size_t transfers,
                   std::size_t runs);
  // Called right before a run starts, outside its timed region.
  void begin_run();
  void run_done();
  // Takes the line off the terminal; the next update draws it again.
  void erase();

 private:
  void update();  // with mutex_ held
  void erase_line();  // with mutex_ held
  void write(std::string_view text) const;
  void redraw_during_runs(std::stop_token stop);

  int fd_;
  bool enabled_;
  Clock::time_point start_;
  Clock::time_point first_draw_;
  Clock::time_point last_draw_;
  bool shown_ = false;
  std::size_t phase_index_ = 0;
  std::size_t phase_count_ = 0;
  std::uint32_t phase_id_ = 0;
  std::size_t transfers_ = 0;
  std::size_t runs_ = 0;
  std::size_t runs_done_ = 0;
  Clock::time_point phase_start_;
  Clock::time_point run_start_;
  std::uint64_t placements_at_run_start_ = 0;
  bool in_run_ = false;
  struct sigaction previous_[2] {};  // the SIGINT and SIGTERM handlers before this line's

  std::mutex mutex_;  // every member above, and the terminal line
  std::condition_variable_any tick_;
  std::jthread redraw_;  // last: stopped and joined before the rest goes
};

}  // namespace tarn_tests
