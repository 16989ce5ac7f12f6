/*
 * Runs one program as a child process and collects how it ended, its peak memory and everything it
 * printed. Each call makes two anonymous in-memory files, uses them as the child's standard output
 * and error, spawns the program with standard input from /dev/null, and waits for that child.
 * After the wait it rewinds both files and reads them back. Descriptor closes the files on every
 * return path. All state is local to the call.
 */
#include "tools/bench/child_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarn_bench {
namespace {

using tarn_runtime::ErrorChain;

// Owns one file descriptor and closes it when destroyed; it cannot be copied, so no descriptor is
// closed twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Rewinds first, because the child wrote through a shared copy of this descriptor and left the
// file offset at the end. Reads in 64 KiB chunks, retries reads cut short by a signal, and stops
// at end of file.
std::expected<std::string, int> read_all(int fd) {
  if (lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(errno);
  std::string text;
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string ChildResult::ending() const {
  if (signal != 0) return fmt::format("killed by signal {} ({})", signal, strsignal(signal));
  return fmt::format("exit status {}", exit_status);
}

std::expected<ChildResult, ErrorChain> run_child(const std::string& program, const std::vector<std::string>& args) {
  const auto fail = [&](int error, std::string_view what) {
    return std::unexpected(ErrorChain(tarn_runtime::os_error_text(error)).context(fmt::format("{} {}", what, program)));
  };
  // Close-on-exec keeps these files out of children that other threads spawn at the same time.
  // dup2 in the child clears the flag only on its copies at 1 and 2.
  const Descriptor out(memfd_create("child-stdout", MFD_CLOEXEC));
  const Descriptor err(memfd_create("child-stderr", MFD_CLOEXEC));
  if (out.get() < 0 || err.get() < 0) return fail(errno, "capture the output of");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(spawned, "start");

  int status = 0;
  rusage usage{};
  // Retries a wait cut short by a signal. wait4 also fills in the child's resource usage.
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return fail(errno, "wait for");
  }
  ChildResult result;
  // A child that neither exited nor was signalled keeps exit_status -1 and signal 0.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.peak_rss_kib = usage.ru_maxrss;
  // Both files are read before either result is checked, so a failed read of standard error still
  // reports after standard output.
  auto out_text = read_all(out.get());
  auto err_text = read_all(err.get());
  if (!out_text) return fail(out_text.error(), "read the output of");
  if (!err_text) return fail(err_text.error(), "read the output of");
  result.out = std::move(*out_text);
  result.err = std::move(*err_text);
  return result;
}

}  // namespace tarn_bench
