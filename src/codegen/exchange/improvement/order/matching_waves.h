// Matching-wave order for phases of point-to-point transfers.
//
// The order is a sequence of waves. A wave is a maximum matching (found with
// the Hopcroft–Karp method) between source tiles and destination tiles over
// the transfers that are ready (every predecessor already ordered), so a tile
// sends at most one and receives at most one transfer of a wave. Each source
// offers one candidate per destination: its ready transfer to that
// destination that comes first in the current order. A wave is ordered by
// position in the current order; transfers it releases join later waves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/core/problem.h"

namespace tarn_codegen::exchange::order {

// Every transfer must have exactly one destination (the caller's gate).
// None when a transfer has 0 words or an odd Paired64 payload, or when a wave
// comes out empty.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> current_order);

}  // namespace tarn_codegen::exchange::order
