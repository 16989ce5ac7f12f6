// Critical-neighbourhood repair: a new transfer order for a materialized
// schedule, concentrated on the transfers that set its horizon.
//
// The critical chain runs from the latest completion back along the
// critical-predecessor links; the neighbourhood widens it to the transfers
// near the chain on the tiles they share. A list-scheduling simulation over
// the whole dependency graph (each tile one send port and one receive port)
// then places the best ready transfer again and again, neighbourhood members
// winning ties. The order is only a proposal: the caller materializes it and
// keeps it only when the real horizon is shorter.
//
// The broader repair (local off) ranks by earliest start and gives up, with
// no order, once its queue work exceeds max(65536, 8n) pops. The local repair
// ranks by window of the current order first, has no budget and always gives
// an order. A copy of the current order means "no change proposed".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/core/materialized_schedule.h"
#include "codegen/exchange/core/problem.h"

namespace tarn_codegen::exchange::order {

[[nodiscard]] std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, const MaterializedSchedule& schedule, bool local);

// The same, from the schedule's order and placements alone.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
    std::span<const std::optional<TransferPlacement>> placements, bool local);

}  // namespace tarn_codegen::exchange::order
