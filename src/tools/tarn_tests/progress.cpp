#include "tools/tarn_tests/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

namespace tarn_tests {
namespace {

constexpr auto kDefaultDelay = std::chrono::seconds(1);
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
constexpr std::string_view kErase = "\r\x1b[K";  // to the line's start, then clear to its end

ProgressLine::Clock::duration delay_from_environment() {
  const char* value = std::getenv("TARN_PROGRESS_DELAY_MS");
  if (value == nullptr) return kDefaultDelay;
  const std::string_view text(value);
  std::uint32_t ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return kDefaultDelay;
  return std::chrono::milliseconds(ms);
}

}  // namespace

ProgressLine ProgressLine::for_standard_error() {
  const bool logs_on_terminal = std::getenv("SPDLOG_LEVEL") != nullptr && ::isatty(STDOUT_FILENO) == 1;
  return ProgressLine(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1 && !logs_on_terminal, delay_from_environment());
}

ProgressLine::ProgressLine(int fd, bool enabled, Clock::duration delay)
    : fd_(fd), enabled_(enabled), start_(Clock::now()), first_draw_(start_ + delay),
      last_draw_(start_ - kRedrawInterval) {}

ProgressLine::~ProgressLine() { erase(); }

void ProgressLine::begin_phase(std::size_t index, std::size_t count, std::uint32_t id, std::size_t runs) {
  phase_index_ = index;
  phase_count_ = count;
  phase_id_ = id;
  runs_ = runs;
  runs_done_ = 0;
  update();
}

void ProgressLine::run_done() {
  ++runs_done_;
  update();
}

void ProgressLine::erase() {
  if (!shown_) return;
  write(kErase);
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
  text += fmt::format(", {} s", std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
  // A line wider than the terminal would wrap, and erasing would clear only its last part.
  winsize size{};
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col) {
    text.resize(size.ws_col - 1u);
  }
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
