// Runs a program as a child process and waits for it, with standard input
// from /dev/null and its standard output and error captured in memory
// (anonymous files, so a child that prints much never blocks on a pipe).
// Safe to call from several threads at once.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "runtime/error_chain.h"

namespace tarn_bench {

struct ChildResult {
  int exit_status = -1;  // -1 when it did not exit normally
  int signal = 0;        // the signal that ended it, if one did
  // Its peak resident memory (ru_maxrss). The child runs in the caller's
  // memory until it starts the program, so this is at least the caller's peak.
  long peak_rss_kib = 0;
  std::string out;
  std::string err;

  [[nodiscard]] bool succeeded() const { return exit_status == 0; }
  // "exit status 3" or "killed by signal 11 (Segmentation fault)".
  [[nodiscard]] std::string ending() const;
};

// Fails only when the child cannot be started or its output not read back.
[[nodiscard]] std::expected<ChildResult, tarn_runtime::ErrorChain> run_child(const std::string& program,
                                                                             const std::vector<std::string>& args);

}  // namespace tarn_bench
