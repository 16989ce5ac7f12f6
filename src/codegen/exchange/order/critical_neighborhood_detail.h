// The pieces of the critical-neighbourhood repair that tests reach directly:
// the neighbourhood it concentrates on, and the broader repair's pop budget,
// which no small phase can use up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/materialized_schedule.h"
#include "codegen/exchange/problem.h"

namespace tarn_codegen::exchange::order::detail {

// Queue pops the broader repair may spend on `transfers` transfers: max(65536, 8n).
[[nodiscard]] std::uint64_t repair_queue_budget(std::size_t transfers);

// The neighbourhood members, ascending: the critical chain and, on every tile,
// the transfers within floor(sqrt(m)) places of a chain member in that tile's
// sequence of m occupants (current order).
[[nodiscard]] std::vector<std::uint32_t> repair_neighborhood(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
    std::span<const std::optional<TransferPlacement>> placements);

// critical_neighborhood_order with the broader repair's budget given.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> critical_neighborhood_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order,
    std::span<const std::optional<TransferPlacement>> placements, bool local, std::uint64_t budget);

}  // namespace tarn_codegen::exchange::order::detail
