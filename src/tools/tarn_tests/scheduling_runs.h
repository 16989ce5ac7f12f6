// The scheduling runs of one selected phase: warm-up and timed runs of the
// scheduler, every result validated, every timed result compared with the
// first, an optional tile dump, and the phase's report line.
//
// Only the scheduler call is inside a timed region (and, with width
// selection, the emptying of the phase's cache); validation is timed on its
// own, and comparison, copying, dumping, printing and progress updates are
// not timed at all.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "codegen/exchange/error.h"
#include "codegen/exchange/materialized_schedule.h"
#include "codegen/exchange/snapshot.h"
#include "runtime/error_chain.h"
#include "tools/tarn_tests/arguments.h"
#include "tools/tarn_tests/progress.h"

namespace tarn_tests {

// The scheduling runs of `problem` as the arguments ask for them, each
// counted on `progress` when there is one.
[[nodiscard]] std::expected<void, tarn_runtime::ErrorChain> run_phase_scheduling(
    const Arguments& args, std::uint16_t tile_count, const tarn_codegen::exchange::ExchangeScheduleProblem& problem,
    ProgressLine* progress = nullptr);

// Every address of `problem` moved by `by` bytes: per transfer, its source
// addresses, then its destination addresses ("relocated address overflow"
// past the 32-bit range).
[[nodiscard]] std::expected<tarn_codegen::exchange::ExchangeScheduleProblem, tarn_runtime::ErrorChain> relocated(
    const tarn_codegen::exchange::ExchangeScheduleProblem& problem, std::uint32_t by);

// The output of one scheduling run and, when the run changed the problem it
// was given (the schedule cache's widths and destination order), the problem
// as scheduled.
struct ScheduledRun {
  std::optional<tarn_codegen::exchange::ExchangeScheduleProblem> changed_problem;
  tarn_codegen::exchange::PhysicalExchangePhase phase;
};
using SchedulingRun = std::function<std::expected<ScheduledRun, tarn_codegen::exchange::ExchangeLoweringError>()>;

// The warm-up and timed runs, checks, dump and report line of one phase,
// each scheduling run made by `schedule` for `problem`.
[[nodiscard]] std::expected<void, tarn_runtime::ErrorChain> run_scheduling_loop(
    const Arguments& args, std::uint16_t tile_count, const tarn_codegen::exchange::ExchangeScheduleProblem& problem,
    const SchedulingRun& schedule, ProgressLine* progress = nullptr);

}  // namespace tarn_tests
