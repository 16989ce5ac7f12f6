#include "tools/tarn_tests/progress.h"

#include "codegen/exchange/core/placement_count.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

namespace tarn_tests {
namespace {

constexpr auto kDefaultDelay = std::chrono::seconds(1);
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
constexpr std::string_view kErase = "\r\x1b[K";  // to the line's start, then clear to its end

// The delay TARN_PROGRESS_DELAY_MS asks for; none when it is set to
// something other than a whole number of milliseconds.
std::optional<ProgressLine::Clock::duration> delay_from_environment() {
  const char* value = std::getenv("TARN_PROGRESS_DELAY_MS");
  if (value == nullptr) return kDefaultDelay;
  const std::string_view text(value);
  std::uint32_t ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// The terminal to erase the line on when a signal ends the process, or -1
// when no line is shown. Set before the line is drawn and cleared after it is
// erased, so that a signal in between erases it at worst twice.
volatile std::sig_atomic_t shown_on = -1;

constexpr int kErasingSignals[] = {SIGINT, SIGTERM};

extern "C" void erase_and_end(int signal) {
  const int fd = shown_on;
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t ignored = ::write(fd, kErase.data(), kErase.size());
  }
  // The handler was reset on entry: the signal, delivered again when this
  // returns, ends the process as it would have without the line.
  ::raise(signal);
}

}  // namespace

ProgressLine ProgressLine::for_standard_error() {
  const bool logs_on_terminal = std::getenv("SPDLOG_LEVEL") != nullptr && ::isatty(STDOUT_FILENO) == 1;
  const bool enabled = ::isatty(STDERR_FILENO) == 1 && !logs_on_terminal;
  const auto delay = delay_from_environment();
  // Where the line would be drawn, and only there: redirected standard error
  // stays exactly as without the line.
  if (!delay && enabled) {
    const std::string warning = fmt::format(
        "tarn-tests: warning: TARN_PROGRESS_DELAY_MS={} is not a whole number of milliseconds; using {}\n",
        std::getenv("TARN_PROGRESS_DELAY_MS"), std::chrono::milliseconds(kDefaultDelay).count());
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, warning.data(), warning.size());
  }
  return ProgressLine(STDERR_FILENO, enabled, delay.value_or(kDefaultDelay));
}

ProgressLine::ProgressLine(int fd, bool enabled, Clock::duration delay)
    : fd_(fd), enabled_(enabled), start_(Clock::now()), first_draw_(start_ + delay),
      last_draw_(start_ - kRedrawInterval) {
  if (!enabled_) return;
  struct sigaction action {};
  action.sa_handler = erase_and_end;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kErasingSignals); ++i) {
    // A signal the process was started ignoring stays ignored.
    if (::sigaction(kErasingSignals[i], nullptr, &previous_[i]) == 0 && previous_[i].sa_handler != SIG_IGN) {
      ::sigaction(kErasingSignals[i], &action, nullptr);
    }
  }
  redraw_ = std::jthread([this](std::stop_token stop) { redraw_during_runs(std::move(stop)); });
}

void ProgressLine::redraw_during_runs(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    tick_.wait_for(lock, stop, kRedrawInterval, [] { return false; });
    if (in_run_ && !stop.stop_requested()) update();
  }
}

ProgressLine::~ProgressLine() {
  if (redraw_.joinable()) {
    redraw_.request_stop();
    redraw_.join();
  }
  erase();
  if (!enabled_) return;
  for (std::size_t i = 0; i < std::size(kErasingSignals); ++i) ::sigaction(kErasingSignals[i], &previous_[i], nullptr);
}

void ProgressLine::begin_phase(std::size_t index, std::size_t count, std::uint32_t id, std::size_t transfers,
                               std::size_t runs) {
  const std::lock_guard lock(mutex_);
  phase_index_ = index;
  phase_count_ = count;
  phase_id_ = id;
  transfers_ = transfers;
  runs_ = runs;
  runs_done_ = 0;
  phase_start_ = Clock::now();
  update();
}

void ProgressLine::begin_run() {
  const std::lock_guard lock(mutex_);
  run_start_ = Clock::now();
  placements_at_run_start_ = tarn_codegen::exchange::placements_so_far();
  in_run_ = true;
}

void ProgressLine::run_done() {
  const std::lock_guard lock(mutex_);
  in_run_ = false;
  ++runs_done_;
  update();
}

void ProgressLine::erase() {
  const std::lock_guard lock(mutex_);
  erase_line();
}

void ProgressLine::erase_line() {
  if (!shown_) return;
  write(kErase);
  shown_on = -1;
  shown_ = false;
}

void ProgressLine::update() {
  if (!enabled_) return;
  const auto now = Clock::now();
  // Also after an erase: a run of short phases would otherwise redraw at every report line.
  if (now < first_draw_ || now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  std::string text = fmt::format("tarn-tests: phase {} of {} (id {})", phase_index_ + 1, phase_count_, phase_id_);
  if (runs_ > 0) text += fmt::format(", {} of {} runs done", runs_done_, runs_);
  if (in_run_) {
    text += fmt::format(", run {} of {}: {} placements ({} transfers a pass)", runs_done_ + 1, runs_,
                        tarn_codegen::exchange::placements_so_far() - placements_at_run_start_, transfers_);
    if (runs_done_ > 0) {
      const auto runs_done = static_cast<Clock::rep>(runs_done_);
      const Clock::duration per_run = (run_start_ - phase_start_) / runs_done;
      const Clock::duration left = per_run * (static_cast<Clock::rep>(runs_) - runs_done) - (now - run_start_);
      text += fmt::format(", about {} s left",
                          std::chrono::duration_cast<std::chrono::seconds>(std::max(left, Clock::duration{})).count());
    }
  }
  text += fmt::format(", {} s", std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
  // A line wider than the terminal would wrap, and erasing would clear only its last part.
  winsize size{};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col) {
    text.resize(size.ws_col - 1u);
  }
  shown_on = fd_;
  write(std::string(kErase) + text);
  shown_ = true;
}

void ProgressLine::write(std::string_view text) const {
  // Best effort: a terminal that cannot be written to costs the run nothing.
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarn_tests
