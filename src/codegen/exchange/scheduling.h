// The scheduling entry point: one physical exchange phase from its snapshot
// problem to encoded tile programs.
//
// It builds the phase's tile topology, converts and checks the transfers,
// builds the scheduling problem, runs the greedy scheduler with the requested
// priority, lets the improvement step shorten the schedule and finishes it.
// Nothing survives a call but its result, so equal calls give equal results.
//
// A Paired64 transfer from the last tile of an odd tile count would borrow a
// partner tile outside the phase (the tile count itself). Snapshot validation
// accepts such a transfer; preparing the phase rejects it (prepared_phase.h)
// before any per-tile table is built.
#pragma once

#include <cstdint>
#include <expected>

#include "codegen/exchange/error.h"
#include "codegen/exchange/core/materialized_schedule.h"
#include "codegen/exchange/core/prepared_phase.h"
#include "codegen/exchange/core/priority.h"
#include "codegen/exchange/input/snapshot.h"

namespace tarn_codegen::exchange {

[[nodiscard]] std::expected<PhysicalExchangePhase, ExchangeLoweringError> schedule_exchange_problem_with_priority(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, Priority priority);


// The same call as schedule_exchange_problem_with_priority, keeping the
// placements and the strategy.
[[nodiscard]] std::expected<ScheduledPhase, ExchangeLoweringError> schedule_exchange_problem_with_placements(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, Priority priority);

}  // namespace tarn_codegen::exchange
