// One phase scheduled exactly as tarn-tests schedules it, keeping what its
// report throws away: where and why every transfer was placed, and which
// strategy produced the kept schedule.
//
// schedule_phase_with_placements takes the same steps, in the same order
// and with the same errors, as schedule_exchange_problem_with_priority, so
// its `phase` equals that call's result; it only copies the kept schedule's
// placements before the schedule is finished.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codegen/exchange/error.h"
#include "codegen/exchange/materialized_schedule.h"
#include "codegen/exchange/priority.h"
#include "codegen/exchange/snapshot.h"

namespace tarn_phase_svg {

struct ScheduledPhase {
  tarn_codegen::exchange::PhysicalExchangePhase phase;
  std::vector<std::optional<tarn_codegen::exchange::TransferPlacement>> placements;  // per transfer
  std::string_view strategy;                                                         // one of the kStrategy labels
};

[[nodiscard]] std::expected<ScheduledPhase, tarn_codegen::exchange::ExchangeLoweringError>
schedule_phase_with_placements(std::uint16_t tile_count, const tarn_codegen::exchange::ExchangeScheduleProblem& problem,
                               tarn_codegen::exchange::Priority priority);

// The critical chain, latest first: the transfer that completes last (the
// largest placement end, ties to the higher index), then its critical
// predecessor, and so on. Empty when nothing was placed.
[[nodiscard]] std::vector<std::uint32_t> critical_chain(
    std::span<const std::optional<tarn_codegen::exchange::TransferPlacement>> placements);

}  // namespace tarn_phase_svg
