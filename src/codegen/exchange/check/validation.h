// Independent validation of one scheduled standalone exchange phase.
//
// validate_exchange_schedule re-derives from the problem alone what every
// tile must show (which tiles are active, which activities each transfer
// produces, on which tile and at which address) and checks the scheduler's
// output against it: per-tile vector shapes, horizons, the decoded programs,
// every activity, bus and memory conflicts on each tile, and the activity
// counts per transfer. It shares no state with the scheduler and only reads.
// The first violated invariant is returned, as Invariant with a fixed
// message; decoder and partner-lookup errors come back as Exchange.
#pragma once

#include <cstdint>
#include <expected>

#include "codegen/exchange/error.h"
#include "codegen/exchange/core/materialized_schedule.h"
#include "codegen/exchange/input/snapshot.h"

namespace tarn_codegen::exchange {

// `tile_count` is the snapshot's; `problem` is the problem as scheduled.
[[nodiscard]] std::expected<void, ExchangeLoweringError> validate_exchange_schedule(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& phase);

}  // namespace tarn_codegen::exchange
