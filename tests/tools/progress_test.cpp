// The progress line of tarn-tests: nothing at all on a standard error that is
// not a terminal; on a terminal it appears, and it is erased when the run
// ends, before a failure's error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"

namespace {

using tarn_test_support::run_process;
using tarn_test_support::slurp;

const std::string kProgram = TARN_TESTS_BINARY;
const std::string kSourceDir = TARN_SOURCE_DIR;
const std::string kErase = "\r\x1b[K";
const std::string kShowAtOnce = "TARN_PROGRESS_DELAY_MS=0";

struct TerminalRun {
  int status = -1;       // exit status, or -1 when a signal ended the run
  int signal = 0;        // the signal that ended it
  std::string out;       // standard output, a file
  std::string terminal;  // what reached the terminal on standard error
};

// Runs tarn-tests in `kSourceDir` with standard error on a new pseudo-terminal
// and TARN_PROGRESS_DELAY_MS set to `delay`. With `interrupt_at`, sends
// SIGINT once that text has reached the terminal.
std::optional<TerminalRun> run_on_terminal(const std::vector<std::string>& args, const std::string& delay = "0",
                                           const std::string& interrupt_at = "") {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return std::nullopt;
  const std::string slave_name = ::ptsname(master);
  char out_path[] = "/tmp/tarn-progress-out-XXXXXX";
  const int out_fd = ::mkstemp(out_path);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int slave = ::open(slave_name.c_str(), O_RDWR);
    if (slave < 0 || ::chdir(kSourceDir.c_str()) != 0) _exit(126);
    ::dup2(out_fd, 1);
    ::dup2(slave, 2);
    ::setenv("TARN_PROGRESS_DELAY_MS", delay.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kProgram.c_str(), argv.data());
    _exit(127);
  }
  ::close(out_fd);
  // Read until the child has closed its end (EIO) so that it never blocks on a full terminal.
  TerminalRun run;
  bool interrupted = false;
  char buffer[4096];
  while (true) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    run.terminal.append(buffer, static_cast<std::size_t>(n));
    if (!interrupt_at.empty() && !interrupted && run.terminal.find(interrupt_at) != std::string::npos) {
      ::kill(pid, SIGINT);
      interrupted = true;
    }
  }
  if (!interrupt_at.empty() && !interrupted) ::kill(pid, SIGKILL);  // never left running
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  ::close(master);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
  run.out = slurp(out_path);
  std::remove(out_path);
  return run;
}

TEST(ProgressLine, NothingWhenStandardErrorIsNotATerminal) {
  auto result = run_process(kProgram, {"examples/halo-4x4.json"}, {kShowAtOnce}, kSourceDir);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  result = run_process(kProgram, {"--dump-tile", "99", "examples/halo-4x4.json"}, {kShowAtOnce}, kSourceDir);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: logical tile 99 is out of range\n");
}

TEST(ProgressLine, ShownOnATerminalAndErasedAtTheEnd) {
  const auto run = run_on_terminal({"--iterations", "2", "examples/halo-4x4.json"});
  if (!run) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_EQ(run->status, 0);
  EXPECT_NE(run->terminal.find("tarn-tests: phase 1 of 3 (id 1), 0 of 2 runs done"), std::string::npos)
      << run->terminal;
  EXPECT_TRUE(run->terminal.ends_with(kErase)) << run->terminal;
  // The report is untouched.
  EXPECT_EQ(run->out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(run->out.starts_with("snapshot=examples/halo-4x4.json tiles=16 phases=3 warmup=0 iterations=2"));
  EXPECT_NE(run->out.find("\ntotalMs="), std::string::npos);
}

TEST(ProgressLine, ErasedBeforeTheError) {
  const auto run = run_on_terminal({"--dump-tile", "99", "examples/halo-4x4.json"});
  if (!run) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_EQ(run->status, 1);
  const std::size_t last_erase = run->terminal.rfind(kErase);
  ASSERT_NE(last_erase, std::string::npos) << run->terminal;
  EXPECT_NE(run->terminal.find("tarn-tests: phase 1 of 3"), std::string::npos) << run->terminal;
  // The terminal turns the error's newline into CR LF.
  EXPECT_EQ(run->terminal.substr(last_erase + kErase.size()), "Error: logical tile 99 is out of range\r\n");
}

}  // namespace

namespace {

TEST(ProgressLine, ErasedWhenInterruptedAndTheRunStillEndsBySignal) {
  // Far more runs than the test waits for: only the interrupt ends it.
  const auto run = run_on_terminal({"--iterations", "100000000", "examples/mix-128x5.json"}, "0", "runs done");
  if (!run) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_EQ(run->signal, SIGINT);
  EXPECT_TRUE(run->terminal.ends_with(kErase)) << run->terminal;
  EXPECT_NE(run->terminal.find("tarn-tests: phase 1 of 5 (id 0), "), std::string::npos) << run->terminal;
}

TEST(ProgressLine, AnInvalidDelayIsWarnedAboutOnceOnTheTerminal) {
  const std::string warning =
      "tarn-tests: warning: TARN_PROGRESS_DELAY_MS=1s is not a whole number of milliseconds; using 1000";
  const auto run = run_on_terminal({"--iterations", "2", "examples/halo-4x4.json"}, "1s");
  if (!run) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_EQ(run->status, 0);
  EXPECT_TRUE(run->terminal.starts_with(warning + "\r\n")) << run->terminal;
  EXPECT_EQ(run->terminal.find(warning, 1), std::string::npos);
  EXPECT_EQ(run->out.find("warning"), std::string::npos);
  // Not where the line never appears either: redirected output stays the report alone.
  const auto redirected = run_process(kProgram, {"examples/halo-4x4.json"}, {"TARN_PROGRESS_DELAY_MS=1s"}, kSourceDir);
  EXPECT_EQ(redirected.status, 0);
  EXPECT_EQ(redirected.err, "");
}

}  // namespace

#ifdef TARN_SNAPSHOT_GEN_BINARY
namespace {

// One run of a large phase takes a while: the line counts its placements as
// it goes, drawn by the line's own thread while the run is timed.
TEST(ProgressLine, CountsPlacementsDuringALongRun) {
  char path[] = "/tmp/tarn-progress-phase-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto generated = run_process(TARN_SNAPSHOT_GEN_BINARY,
                                     {"--tiles", "1472", "--transfers", "20000", "--phases", "1", "--seed", "7",
                                      "--family", "mix", "-o", path},
                                     {}, kSourceDir);
  ASSERT_EQ(generated.status, 0) << generated.err;
  // Ended by the interrupt as soon as a run's count has been drawn.
  const auto run = run_on_terminal({"--iterations", "1000000", path}, "0", "transfers a pass)");
  std::remove(path);
  if (!run) GTEST_SKIP() << "no pseudo-terminal";
  EXPECT_EQ(run->signal, SIGINT);
  EXPECT_NE(run->terminal.find(" placements (20000 transfers a pass)"), std::string::npos) << run->terminal;
  EXPECT_NE(run->terminal.find(", run 1 of 1000000: "), std::string::npos) << run->terminal;
}

}  // namespace
#endif
