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

// The critical chain, latest first, as the repair order reads it.
using tarn_codegen::exchange::critical_chain;

}  // namespace tarn_phase_svg
