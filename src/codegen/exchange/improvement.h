// Schedule improvement and the endpoint-work lower bound of a phase.
//
// One item crosses the fabric per cycle, and a tile can send and receive at
// the same time, so no schedule of a phase can be shorter than the busiest
// tile's send work or receive work: a schedule that reaches the bound is
// optimal, and the gap to it is what improvement can still win.
//
// improve_pending_schedule searches over transfer orders: it materializes the
// matching-wave order (for phases of point-to-point transfers whose traffic
// no single tile dominates) and then critical-neighbourhood repairs, one
// pass after another, keeping a candidate only when its horizon is strictly
// shorter. It never fails: a candidate that cannot be materialized is
// dropped. Every accepted pass lowers a u32 horizon, so the search ends.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codegen/exchange/error.h"
#include "codegen/exchange/materialized_schedule.h"
#include "codegen/exchange/prepared_phase.h"
#include "codegen/exchange/problem.h"

namespace tarn_codegen::exchange {

// The largest per-tile send or receive work in items (TileLoads: a paired
// transfer counts on its source and on its partner), clamped to u32. Tiles
// at or above `tile_count` are not counted.
[[nodiscard]] std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers,
                                                      std::uint16_t tile_count);
[[nodiscard]] std::uint32_t endpoint_work_lower_bound(const TileLoads& loads);

// Whether the matching-wave order is tried: waves can be wide only when every
// transfer goes to one tile and no tile carries more than twice the transfers
// an even spread over the busier side would give it.
[[nodiscard]] bool matching_waves_worth_trying(const SchedulingProblem& problem);

// Improves `initial`, a complete schedule of `phase`.
[[nodiscard]] ImprovedSchedule improve_pending_schedule(const PreparedPhase& phase, MaterializedSchedule initial);

// The greedy schedule (priority combined) of the phase, improved. Fails only
// as the greedy scheduler does.
[[nodiscard]] std::expected<ImprovedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const PreparedPhase& phase);

// Everything needed to finish a phase later: the prepared phase (its
// transfers and their receive configuration) and the improved schedule.
struct ScheduledPending {
  PreparedPhase phase;
  ImprovedSchedule improved;
};

// optimize_pending_schedule on a phase the result takes over.
[[nodiscard]] std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(PreparedPhase phase);

}  // namespace tarn_codegen::exchange
