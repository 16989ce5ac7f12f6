// The critical chain of a phase scheduled as tarn-tests schedules it
// (schedule_exchange_problem_with_placements keeps the placements and the
// strategy that its report throws away).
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
#include "codegen/exchange/scheduling.h"
#include "codegen/exchange/snapshot.h"

namespace tarn_phase_svg {

using tarn_codegen::exchange::ScheduledPhase;

// The critical chain, latest first: the transfer that completes last (the
// largest placement end, ties to the higher index), then its critical
// predecessor, and so on. Empty when nothing was placed.
[[nodiscard]] std::vector<std::uint32_t> critical_chain(
    std::span<const std::optional<tarn_codegen::exchange::TransferPlacement>> placements);

}  // namespace tarn_phase_svg
