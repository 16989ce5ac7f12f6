/*
 * Keeps a one-line progress bar with a time-left estimate on a terminal by rewriting the current
 * line. show redraws the line from a carriage return and clears what was left after it. print
 * erases the bar, writes a line, then redraws the bar at the last count. erase, which the
 * destructor also calls, clears the line. drawn_ records whether a bar is on screen, so erase
 * writes only when there is something to clear and print redraws only a bar that was showing.
 */
#include "tools/bench/progress_bar.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarn_bench {
namespace {

constexpr std::size_t kWidth = 30;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return;  // a terminal that went away loses the bar, nothing else
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool ProgressBar::standard_error_wanted() {
  const char* term = std::getenv("TERM");
  return isatty(STDERR_FILENO) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

ProgressBar::ProgressBar(int fd, bool enabled, std::size_t total)
    : fd_(fd), enabled_(enabled), total_(total), start_(Clock::now()) {}

ProgressBar::~ProgressBar() { erase(); }

void ProgressBar::show(std::size_t done, std::string_view current) {
  done_ = done;
  if (!enabled_ || total_ == 0) return;
  const std::size_t filled = kWidth * done / total_;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  std::string left = "estimating";
  if (done > 0) {
    // The estimate is the mean time per finished run times the runs left: 40 seconds for 10 of 40
    // runs gives 4 * 30 = 120 seconds, shown as "2:00 left".
    const auto seconds = static_cast<long long>(elapsed / static_cast<double>(done) * static_cast<double>(total_ - done));
    left = fmt::format("{}:{:02} left", seconds / 60, seconds % 60);
  }
  write_all(fd_, fmt::format("\r[{}{}] {}/{} runs, {}  {}\x1b[K", std::string(filled, '#'),
                             std::string(kWidth - filled, '.'), done, total_, left, current));
  drawn_ = true;
}

void ProgressBar::print(std::string_view line) {
  const bool was_drawn = drawn_;
  erase();
  write_all(fd_, line);
  if (was_drawn) show(done_, "");
}

void ProgressBar::erase() {
  if (!drawn_) return;
  write_all(fd_, "\r\x1b[K");
  drawn_ = false;
}

}  // namespace tarn_bench
