/*
 * Runs one phase's scheduling repeatedly and reports on it. run_phase_scheduling chooses how a run
 * schedules: directly with the chosen priority, or through a schedule cache that is either cleared
 * before each run or filled once beforehand for replay, optionally on a relocated copy of the
 * problem. It wraps that choice in a callable, and run_scheduling_loop calls it for the untimed
 * warmup runs and then for the timed ones. Every run is validated, every timed output must match
 * the first apart from how it was obtained, the first can be dumped for one tile, and the last
 * feeds the report line.
 */
#include "tools/tarn_tests/scheduling_runs.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codegen/exchange/core/materialized_schedule.h"
#include "codegen/exchange/reuse/cache.h"
#include "codegen/exchange/scheduling.h"
#include "codegen/exchange/check/validation.h"
#include "exchange/diagnostic.h"
#include "tools/tarn_tests/report.h"
#include "tools/tarn_tests/run.h"

namespace tarn_tests {
namespace {

namespace ex = tarn_codegen::exchange;
using tarn_runtime::ErrorChain;
using Clock = std::chrono::steady_clock;
using Durations = std::vector<std::chrono::nanoseconds>;

// The lists are reserved up front so that appending never allocates inside
// the timed loop, but a huge --iterations must not make the reservation fail.
constexpr std::size_t kMaximumReservedDurations = std::size_t{1} << 20;

// Only the message is kept; every scheduler and validation error becomes the run's error this way.
ErrorChain lowering_failure(const ex::ExchangeLoweringError& error) { return ErrorChain(error.message()); }

// Whether identical runs reproduced the output: the whole value, but for the
// figures of how a run obtained it, which a replay from the recipe cache
// legitimately changes. A field added to the output is compared unless it is
// named here. `b` is left as it was.
bool same_output(const ex::PhysicalExchangePhase& a, ex::PhysicalExchangePhase& b) {
  // std::tie yields references, so assigning to how_obtained(b) overwrites those four fields of b
  // in place.
  const auto how_obtained = [](auto& phase) {
    return std::tie(phase.improvements, phase.initial_horizon, phase.endpoint_lower_bound, phase.reused);
  };
  // These are copies, not references: the next line overwrites b's fields, and these copies put
  // them back afterwards.
  const auto own = std::tuple(b.improvements, b.initial_horizon, b.endpoint_lower_bound, b.reused);
  how_obtained(b) = how_obtained(a);
  // With those four fields made equal, operator== compares everything else: two runs that differ
  // only in reused still count as the same.
  const bool same = a == b;
  how_obtained(b) = own;
  return same;
}

std::expected<void, ErrorChain> dump_tile(const ex::PhysicalExchangePhase& output, std::size_t tile) {
  // Both lists must reach the tile, since the tile's activities and its program are each printed.
  if (tile >= output.programs.size() || tile >= output.activities.size()) {
    return std::unexpected(ErrorChain(fmt::format("logical tile {} is out of range", tile)));
  }
  // One line per activity, in stored order, ahead of the program's diagnostic.
  for (const ex::ExchangeActivity& a : output.activities[tile]) {
    auto printed = print_line(fmt::format(
        "phase={} logicalTile={} transfer={} {} cycles={}..{} memoryEnd={} address=0x{:x} words={}", output.phase,
        tile, a.transfer, ex::to_string(a.kind), a.start, a.bus_end, a.end, a.address, a.words));
    if (!printed) return printed;
  }
  const auto diagnostic = tarn_exchange::diagnose_plan_program(output.programs[tile], false, 0);
  if (!diagnostic) return std::unexpected(ErrorChain(diagnostic.error().message()));
  // The heading and the rendered diagnostic go out in one print_line call, separated by a newline.
  return print_line(fmt::format("phase={} logicalTile={}\n{}", output.phase, tile, diagnostic->render()));
}

std::expected<void, ErrorChain> print_report(const ex::ExchangeScheduleProblem& scheduled,
                                             const ex::PhysicalExchangePhase& output, Durations& schedule_times,
                                             Durations& validation_times) {
  // Sorting in place is why the lists are taken by non-const reference; front, back and
  // nearest_rank all need ascending order.
  std::ranges::sort(schedule_times);
  std::ranges::sort(validation_times);
  std::uint64_t destinations = 0;
  // Counts every destination of every transfer, so one transfer to three tiles adds 3.
  for (const auto& transfer : scheduled.transfers) destinations += transfer.destinations.size();
  std::uint64_t row_words = 0;
  std::uint64_t maximum_row_words = 0;
  for (const auto& program : output.programs) {
    row_words += program.size();
    maximum_row_words = std::max<std::uint64_t>(maximum_row_words, program.size());
  }
  // Clamped at 0 so the unsigned difference cannot wrap: horizon 90 against bound 100 gives 0, and
  // 120 against 100 gives 20.
  const std::uint32_t gap = output.horizon > output.endpoint_lower_bound ? output.horizon - output.endpoint_lower_bound : 0;
  // Minimum and maximum are the sorted ends, median and P95 are nearest ranks, and only the
  // validation median is printed. invariants=PASS is fixed text that is reached only when every
  // run validated and matched.
  return print_line(fmt::format(
      "phase={} transfers={} destinations={} initialHorizonCycles={} horizonCycles={} endpointLowerBoundCycles={} "
      "lowerBoundGapCycles={} neighborhoodImprovements={} rowWords={} maximumRowWords={} scheduleCodegenMinMs={} "
      "scheduleCodegenMedianMs={} scheduleCodegenP95Ms={} scheduleCodegenMaxMs={} validationMedianMs={} reused={} "
      "rowFingerprint={:016x} invariants=PASS",
      scheduled.phase, scheduled.transfers.size(), destinations, output.initial_horizon, output.horizon,
      output.endpoint_lower_bound, gap, output.improvements, row_words, maximum_row_words,
      format_milliseconds(schedule_times.front()), format_milliseconds(nearest_rank(schedule_times, 50)),
      format_milliseconds(nearest_rank(schedule_times, 95)), format_milliseconds(schedule_times.back()),
      format_milliseconds(nearest_rank(validation_times, 50)), output.reused, row_fingerprint(output.programs)));
}

}  // namespace

std::expected<ex::ExchangeScheduleProblem, ErrorChain> relocated(const ex::ExchangeScheduleProblem& problem,
                                                                std::uint32_t by) {
  // Works on a copy, so the caller's problem stays as read.
  ex::ExchangeScheduleProblem moved = problem;
  // Shifts the address in place and reports whether it fit; any overflow discards the whole copy.
  // With by = 16, address 0xFFFFFFF8 overflows.
  const auto move = [by](std::uint32_t& address) { return !__builtin_add_overflow(address, by, &address); };
  for (auto& transfer : moved.transfers) {
    for (auto& address : transfer.source_addresses) {
      if (!move(address)) return std::unexpected(ErrorChain("relocated address overflow"));
    }
    for (auto& destination : transfer.destinations) {
      if (!move(destination.address)) return std::unexpected(ErrorChain("relocated address overflow"));
    }
  }
  return moved;
}

std::expected<void, ErrorChain> run_phase_scheduling(const Arguments& args, std::uint16_t tile_count,
                                                     const ex::ExchangeScheduleProblem& problem,
                                                     ProgressLine* progress) {
  // With width selection every run goes through the phase's schedule cache;
  // with replay the cache is filled once, untimed, from the problem as read,
  // and the runs may then see the problem relocated.
  std::optional<ex::reuse::ExchangeScheduleCache> cache;
  std::optional<ex::ExchangeScheduleProblem> moved;
  // Without --select-widths, neither the replay nor the relocation applies, and the problem is
  // scheduled directly as read.
  if (args.select_widths) {
    cache.emplace();
    if (args.replay_cache) {
      // The fill is neither timed nor counted as a run, but it is validated, so a bad stored
      // schedule fails here before any timed run replays it.
      auto filled = cache->schedule_problem(tile_count, problem);
      if (!filled) return std::unexpected(lowering_failure(filled.error()));
      if (auto valid = ex::validate_exchange_schedule(tile_count, filled->first, filled->second); !valid) {
        return std::unexpected(lowering_failure(valid.error()));
      }
    }
    if (args.relocate_by != 0) {
      auto relocation = relocated(problem, args.relocate_by);
      if (!relocation) return std::unexpected(std::move(relocation.error()));
      moved = std::move(*relocation);
    }
  }
  // A reference to whichever problem the runs schedule; moved lives to the end of this function,
  // past the loop that uses it.
  const ex::ExchangeScheduleProblem& to_schedule = moved ? *moved : problem;

  // Besides the phase, the cache path returns the problem it actually scheduled, which validation
  // and the report must check against.
  const SchedulingRun schedule = [&]() -> std::expected<ScheduledRun, ex::ExchangeLoweringError> {
    if (!cache) {
      auto phase = ex::schedule_exchange_problem_with_priority(tile_count, to_schedule, args.priority);
      if (!phase) return std::unexpected(std::move(phase.error()));
      return ScheduledRun{std::nullopt, std::move(*phase)};
    }
    // Clearing before every run makes each run schedule through an empty cache; with replay, what
    // the fill stored is kept for the runs to reuse.
    if (!args.replay_cache) cache->clear();
    auto scheduled = cache->schedule_problem(tile_count, to_schedule);
    if (!scheduled) return std::unexpected(std::move(scheduled.error()));
    return ScheduledRun{std::move(scheduled->first), std::move(scheduled->second)};
  };
  return run_scheduling_loop(args, tile_count, to_schedule, schedule, progress);
}

std::expected<void, ErrorChain> run_scheduling_loop(const Arguments& args, std::uint16_t tile_count,
                                                    const ex::ExchangeScheduleProblem& to_schedule,
                                                    const SchedulingRun& schedule, ProgressLine* progress) {
  // The cache's changed problem when it gave one, otherwise to_schedule.
  const auto scheduled_problem = [&](const ScheduledRun& output) -> const ex::ExchangeScheduleProblem& {
    return output.changed_problem ? *output.changed_problem : to_schedule;
  };
  // A null progress pointer turns these helpers into no-ops, so the loop runs the same without a
  // progress line.
  const auto begin_run = [progress] {
    if (progress != nullptr) progress->begin_run();
  };
  const auto run_done = [progress] {
    if (progress != nullptr) progress->run_done();
  };
  const auto erase_progress = [progress] {
    if (progress != nullptr) progress->erase();
  };

  // Warmup runs are scheduled and validated like timed ones but record no time and are neither
  // compared nor reported.
  for (std::size_t run = 0; run < args.warmup; ++run) {
    begin_run();
    auto output = schedule();
    if (!output) return std::unexpected(lowering_failure(output.error()));
    if (auto valid = ex::validate_exchange_schedule(tile_count, scheduled_problem(*output), output->phase); !valid) {
      return std::unexpected(lowering_failure(valid.error()));
    }
    run_done();
  }

  Durations schedule_times;
  Durations validation_times;
  // For 5,000,000 iterations only 1,048,576 slots are reserved; pushes beyond that can allocate
  // inside the loop.
  schedule_times.reserve(std::min(args.iterations, kMaximumReservedDurations));
  validation_times.reserve(std::min(args.iterations, kMaximumReservedDurations));
  std::optional<ex::PhysicalExchangePhase> first;
  std::optional<ScheduledRun> last;
  for (std::size_t run = 0; run < args.iterations; ++run) {
    // Called before the clock is read, so the progress bookkeeping stays out of the measured time.
    begin_run();
    const auto schedule_start = Clock::now();
    auto output = schedule();
    // Only the schedule call lies between the two clock reads; validation gets its own
    // measurement.
    schedule_times.push_back(Clock::now() - schedule_start);
    if (!output) return std::unexpected(lowering_failure(output.error()));

    const auto validation_start = Clock::now();
    auto valid = ex::validate_exchange_schedule(tile_count, scheduled_problem(*output), output->phase);
    validation_times.push_back(Clock::now() - validation_start);
    if (!valid) return std::unexpected(lowering_failure(valid.error()));

    // Every later run is compared with the first, not with the previous one, so any drift shows up
    // against the same reference.
    if (first) {
      if (!same_output(*first, output->phase)) {
        return std::unexpected(ErrorChain(
            fmt::format("phase {} scheduler/codegen output changed between identical runs", output->phase.phase)));
      }
    } else {
      // A copy, because output is moved into last below.
      first = output->phase;
      if (args.dump_tile) {
        // Erased so the dump lines do not share the terminal line with the progress text.
        erase_progress();
        if (auto dumped = dump_tile(output->phase, *args.dump_tile); !dumped) return dumped;
      }
    }
    // At the end, last is dereferenced, which needs at least one timed run; run_benchmark refuses
    // --iterations 0.
    last = std::move(*output);
    run_done();
  }
  erase_progress();
  // The report takes the last run's problem and output, so reused and the improvement figures are
  // those of the last run.
  return print_report(scheduled_problem(*last), last->phase, schedule_times, validation_times);
}

}  // namespace tarn_tests
