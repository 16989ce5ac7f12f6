/*
 * Schedules one phase in the chosen mode and replays each result against the problem actually
 * scheduled. Without width selection, the scheduler runs once with the mode's priority. With width
 * selection, a fresh recipe cache schedules the phase; with cache replay it is called twice, first
 * to fill the cache and then on the same or relocated problem. Each call gives one verdict.
 */
#include "tools/verify/verification.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "codegen/exchange/reuse/cache.h"
#include "codegen/exchange/scheduling.h"
#include "tools/tarn_tests/scheduling_runs.h"

namespace tarn_verify {
namespace {

namespace ex = tarn_codegen::exchange;
using tarn_runtime::ErrorChain;

// The transfer count comes from the problem passed in, which for cache runs is the cache's changed
// copy, not the caller's problem.
PhaseVerdict replayed(std::string run, std::uint16_t tile_count, const ex::ExchangeScheduleProblem& problem,
                      const ex::PhysicalExchangePhase& phase) {
  return PhaseVerdict{problem.phase, std::move(run), problem.transfers.size(),
                      ex::replay_exchange_phase(tile_count, problem, phase)};
}

}  // namespace

std::expected<std::vector<PhaseVerdict>, ErrorChain> verify_phase(const Mode& mode, std::uint16_t tile_count,
                                                                  const ex::ExchangeScheduleProblem& problem) {
  // Scheduler errors become run errors with the phase ID as context; replay failures never pass
  // through here.
  const auto failed = [&](const ex::ExchangeLoweringError& error) {
    return std::unexpected(ErrorChain(error.message()).context(fmt::format("schedule phase {}", problem.phase)));
  };
  std::vector<PhaseVerdict> verdicts;
  if (!mode.select_widths) {
    auto phase = ex::schedule_exchange_problem_with_priority(tile_count, problem, mode.priority);
    if (!phase) return failed(phase.error());
    verdicts.push_back(replayed("scheduled", tile_count, problem, *phase));
    return verdicts;
  }
  // A new cache per call, so with --replay-cache the first call fills it and the second call, on
  // the same or relocated problem, is the replay checked.
  ex::reuse::ExchangeScheduleCache cache;
  if (mode.replay_cache) {
    auto filled = cache.schedule_problem(tile_count, problem);
    if (!filled) return failed(filled.error());
    verdicts.push_back(replayed("cache-fill", tile_count, filled->first, filled->second));
  }
  std::optional<ex::ExchangeScheduleProblem> moved;
  // Zero means no move; main lets a nonzero value through only together with --replay-cache.
  if (mode.relocate_by != 0) {
    auto relocation = tarn_tests::relocated(problem, mode.relocate_by);
    if (!relocation) return std::unexpected(std::move(relocation.error()));
    moved = std::move(*relocation);
  }
  // Replay compares against scheduled->first, so a relocated run is checked at the moved
  // addresses.
  auto scheduled = cache.schedule_problem(tile_count, moved ? *moved : problem);
  if (!scheduled) return failed(scheduled.error());
  verdicts.push_back(
      replayed(mode.replay_cache ? "replayed" : "scheduled", tile_count, scheduled->first, scheduled->second));
  return verdicts;
}

}  // namespace tarn_verify
