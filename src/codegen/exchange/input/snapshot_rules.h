// The validity rules of one snapshot transfer.
//
// Snapshot validation applies them to every transfer without converting it;
// conversion for the scheduler applies the same function before it builds
// each pending transfer, so the two can never disagree. The first rule a
// transfer breaks is its error, in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "codegen/exchange/error.h"
#include "codegen/exchange/input/snapshot.h"

namespace tarn_codegen::exchange {

// Checks every rule transfer `index` of `problem` must meet, in a fixed order,
// and returns its pair partner on the standard board (for Paired64) or the
// first violation.
[[nodiscard]] std::expected<std::optional<std::uint16_t>, ExchangeLoweringError> check_snapshot_transfer(
    const ExchangeScheduleProblem& problem, std::size_t index, std::uint16_t tile_count);

}  // namespace tarn_codegen::exchange
