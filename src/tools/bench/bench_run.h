// A benchmark run: tarn-tests run as a child process per snapshot and
// repetition, and the results assembled.
//
// Repetitions are interleaved (every snapshot once, then every snapshot
// again), so that a burst of load on the machine spreads over all snapshots
// instead of falling on one. With several jobs, that many children run side
// by side, taking runs in the same order; their timings disturb each other
// and the results say so. Every deterministic field must be identical across
// a snapshot's repetitions, or the snapshot is recorded as inconsistent. A
// repetition that fails ends that snapshot's runs; the others go on. A
// usage error of tarn-tests ends the whole run, since every child would
// fail alike. Verification, when asked for, runs after every timed run has
// ended, so it never shares the machine with one.
//
// With a baseline (the reference build's tarn-tests), every repetition of a
// snapshot runs both programs back to back, in turns, so that a change of
// load between a run of one build and a run of the other falls on both:
// two results files, compared with tarn-report-diff, then differ only by
// what the builds do. Verification runs with the build under test only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error_chain.h"
#include "tools/bench/corpus.h"
#include "tools/report_diff/results.h"

namespace tarn_bench {

struct BenchSettings {
  std::string tarn_tests;            // the program
  std::optional<std::string> baseline;  // a second tarn-tests, run in turns with the first
  std::vector<std::string> options;  // passed to it before the snapshot
  std::vector<CorpusEntry> corpus;   // all of it; the shard picks the share run here
  Shard shard;
  std::uint64_t repetitions = 5;
  std::uint64_t jobs = 1;
  std::optional<std::string> verify_program;  // tarn-verify, when asked for
};

struct BenchFailure {
  int exit_status;  // 2 for a usage error of tarn-tests
  tarn_runtime::ErrorChain error;
};

// The results of `tarn_tests`, then of the baseline if there is one.
// `progress(done, total, current)` is called under a lock as runs start and
// end; `say(line)` writes a line for the user (standard error).
[[nodiscard]] std::expected<std::vector<tarn_report_diff::Results>, BenchFailure> run_bench(
    const BenchSettings& settings, const std::function<void(std::size_t, std::size_t, std::string_view)>& progress,
    const std::function<void(std::string_view)>& say);

// The options of tarn-tests that decide what is scheduled (not how often it
// is timed), in the order given: what tarn-verify takes after the snapshot.
[[nodiscard]] std::vector<std::string> mode_options(const std::vector<std::string>& options);

// True when every snapshot is complete and every verification passed.
[[nodiscard]] bool all_passed(const tarn_report_diff::Results& results);

}  // namespace tarn_bench
