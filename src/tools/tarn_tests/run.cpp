/*
 * Drives one benchmark over a snapshot. It reads and validates the snapshot, optionally cuts each
 * transfer to its first source address, and selects phases. It then prints a header line and, for
 * each selected phase, runs the storage estimator and, unless footprint-only, the timed scheduling
 * runs, ending with table totals and the total time. Every report line goes through print_line,
 * and the progress line is erased before the lines it could share a terminal line with. The first
 * failure returns at once as an ErrorChain, and lines already printed stay in place.
 */
#include "tools/tarn_tests/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "codegen/estimate/exchange_storage.h"
#include "codegen/exchange/error.h"
#include "codegen/exchange/input/snapshot_reader.h"
#include "tools/tarn_tests/progress.h"
#include "tools/tarn_tests/scheduling_runs.h"

namespace tarn_tests {
namespace {

using tarn_codegen::exchange::ExchangeScheduleProblem;
using tarn_codegen::exchange::ExchangeScheduleSnapshot;
using tarn_runtime::ErrorChain;
using Clock = std::chrono::steady_clock;

// Keeps only the first source address of every transfer: the behaviour before
// repeat-aware hazard checking.
void cut_to_first_iteration(ExchangeScheduleSnapshot& snapshot) {
  for (auto& problem : snapshot.phases) {
    for (auto& transfer : problem.transfers) {
      if (transfer.source_addresses.size() > 1) transfer.source_addresses.resize(1);
    }
  }
}

std::expected<std::vector<const ExchangeScheduleProblem*>, ErrorChain> select_problems(
    const ExchangeScheduleSnapshot& snapshot, const std::vector<std::uint32_t>& phase_ids) {
  // Comparing the set's size with the list's catches repeats: --phase 3,3 gives a set of one
  // against a list of two.
  const std::set<std::uint32_t> wanted(phase_ids.begin(), phase_ids.end());
  if (wanted.size() < phase_ids.size()) return std::unexpected(ErrorChain("--phase contains a duplicate phase ID"));
  // Every requested ID must exist before any is selected, so an unknown ID fails the run instead
  // of being dropped.
  for (const std::uint32_t id : wanted) {
    const bool present = std::any_of(snapshot.phases.begin(), snapshot.phases.end(),
                                     [id](const ExchangeScheduleProblem& p) { return p.phase == id; });
    if (!present) return std::unexpected(ErrorChain(fmt::format("snapshot does not contain phase {}", id)));
  }
  std::vector<const ExchangeScheduleProblem*> selected;
  // Walking the snapshot rather than the request keeps the snapshot's phase order whatever order
  // --phase gave. The pointers point into the snapshot, which must outlive the returned vector.
  for (const auto& problem : snapshot.phases) {
    if (wanted.empty() || wanted.contains(problem.phase)) selected.push_back(&problem);
  }
  return selected;
}

}  // namespace

std::expected<void, ErrorChain> print_line(std::string_view line) {
  // A failure in the write, the newline or the flush reports the errno left by that call, so a
  // closed or full standard output fails the run instead of losing lines.
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) != 0) {
    const int error = errno;
    return std::unexpected(ErrorChain(tarn_runtime::os_error_text(error)).context("write standard output"));
  }
  return {};
}

std::string format_milliseconds(std::chrono::nanoseconds duration) {
  // Whole seconds and the remaining nanoseconds are converted separately: 1234567 ns gives 0 s
  // plus 0.001234567 s, times 1000 is 1.234567, printed as 1.235.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = duration - seconds;
  const double ms = (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  return fmt::format("{:.3f}", ms);
}

std::expected<void, ErrorChain> run_benchmark(const Arguments& args) {
  // Checked before the snapshot is read. The scheduling loop reports from the first and last timed
  // run, so at least one must exist.
  if (args.iterations == 0) return std::unexpected(ErrorChain("--iterations must be nonzero"));

  auto snapshot = tarn_codegen::exchange::read_snapshot_file(args.snapshot);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (auto valid = snapshot->validate(); !valid) return std::unexpected(ErrorChain(valid.error().message()));

  // Done after validation and before selection, so the estimator and the scheduler both see only
  // the first addresses.
  if (args.first_iteration_only) cut_to_first_iteration(*snapshot);

  auto selected = select_problems(*snapshot, args.phases);
  if (!selected) return std::unexpected(std::move(selected.error()));

  if (auto printed = print_line(fmt::format("snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}",
                                            args.snapshot, snapshot->tile_count, selected->size(), args.warmup,
                                            args.iterations, !args.first_iteration_only));
      !printed) {
    return printed;
  }
  // Erased when this function returns, before a failure is printed.
  ProgressLine progress = ProgressLine::for_standard_error();
  // The clock starts after the snapshot is read and the header printed, so totalMs covers the
  // per-phase work and its output.
  const auto total_start = Clock::now();
  std::size_t runs = 0;
  // The count only feeds the progress line. Footprint-only leaves it 0, which begin_phase takes as
  // not scheduled, and a sum past SIZE_MAX is clamped instead of wrapping to a small number.
  if (!args.footprint_only && __builtin_add_overflow(args.warmup, args.iterations, &runs)) runs = SIZE_MAX;

  // One estimator is fed every selected phase in turn; its maximum_bytes after the loop becomes
  // estimatedMaximumTableBytes, while unshared_totals adds up each phase's per-tile row bytes
  // separately.
  tarn_codegen::estimate::ExchangeStorageEstimator estimator(snapshot->tile_count);
  std::vector<std::uint64_t> unshared_totals(snapshot->tile_count, 0);

  for (std::size_t index = 0; index < selected->size(); ++index) {
    const ExchangeScheduleProblem* problem = (*selected)[index];
    const auto footprint_start = Clock::now();
    // Only this call is timed for footprintMs.
    const std::vector<std::uint64_t> row_bytes = estimator.add_phase(*problem);
    const auto footprint_time = Clock::now() - footprint_start;
    // Stopping at the shorter list keeps a row list of another length than tile_count from
    // overrunning the totals.
    for (std::size_t tile = 0; tile < std::min(row_bytes.size(), unshared_totals.size()); ++tile) {
      unshared_totals[tile] += row_bytes[tile];
    }
    // An empty row list reports 0 instead of dereferencing an end iterator.
    const std::uint64_t phase_maximum = row_bytes.empty() ? 0 : *std::max_element(row_bytes.begin(), row_bytes.end());
    // The phase line must not land on the same terminal line as the progress text.
    progress.erase();
    if (auto printed = print_line(fmt::format("phase={} estimatedMaximumRowBytes={} footprintMs={}", problem->phase,
                                              phase_maximum, format_milliseconds(footprint_time)));
        !printed) {
      return printed;
    }
    // Called after the phase line, so the progress line names the phase whose runs follow; in
    // footprint-only mode it still shows which phase has been reached.
    progress.begin_phase(index, selected->size(), problem->phase, problem->transfers.size(), runs);
    if (args.footprint_only) continue;

    // The progress pointer lets each scheduling run mark its start and end, from which the line
    // redraws.
    if (auto scheduled = run_phase_scheduling(args, snapshot->tile_count, *problem, &progress); !scheduled) {
      return scheduled;
    }
  }
  // Erased before the closing lines, which are printed with no progress update in between.
  progress.erase();

  // The largest per-tile sum: tile totals {300, 500, 200} give 500.
  const std::uint64_t unshared_maximum =
      unshared_totals.empty() ? 0 : *std::max_element(unshared_totals.begin(), unshared_totals.end());
  if (auto printed = print_line(fmt::format("estimatedMaximumTableBytes={} unsharedMaximumTableBytes={}",
                                            estimator.maximum_bytes(), unshared_maximum));
      !printed) {
    return printed;
  }
  const auto total_time = Clock::now() - total_start;
  // The last line's print result is the run's result.
  return print_line(fmt::format("totalMs={}", format_milliseconds(total_time)));
}

}  // namespace tarn_tests
