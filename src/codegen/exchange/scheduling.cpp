/*
 * Schedules one phase without any cache or width selection: it converts the problem, prepares the
 * phase, runs the greedy materialization with the given priority, improves the result and finishes
 * it into a physical phase. The priority variant calls the placements variant and keeps only the
 * phase.
 */
#include "codegen/exchange/scheduling.h"

#include <utility>

#include "codegen/exchange/greedy.h"
#include "codegen/exchange/improvement.h"

namespace tarn_codegen::exchange {

std::expected<ScheduledPhase, ExchangeLoweringError> schedule_exchange_problem_with_placements(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, Priority priority) {
  auto converted = convert_phase(tile_count, problem);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // The converted topology and transfers are moved into the prepared phase; converted is not read
  // afterwards.
  auto prepared = PreparedPhase::create(std::move(converted->topology), std::move(converted->transfers));
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  auto greedy = materialize_greedy_schedule_with_priority(*prepared, priority);
  if (!greedy) return std::unexpected(std::move(greedy.error()));
  ImprovedSchedule improved = improve_pending_schedule(*prepared, std::move(*greedy));
  // Placements and strategy are taken from improved before improved is moved into
  // finish_exchange_run below.
  ScheduledPhase result{{}, std::move(improved.schedule).take_placements(), improved.strategy};
  // The prepared phase's incoming bases are copied into a vector for the finishing step.
  auto finished = finish_exchange_run(tile_count, problem.phase,
                                      {prepared->incoming_bases().begin(), prepared->incoming_bases().end()},
                                      std::move(improved));
  if (!finished) return std::unexpected(std::move(finished.error()));
  result.phase = std::move(*finished);
  return result;
}

std::expected<PhysicalExchangePhase, ExchangeLoweringError> schedule_exchange_problem_with_priority(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, Priority priority) {
  auto scheduled = schedule_exchange_problem_with_placements(tile_count, problem, priority);
  if (!scheduled) return std::unexpected(std::move(scheduled.error()));
  return std::move(scheduled->phase);
}

}  // namespace tarn_codegen::exchange
