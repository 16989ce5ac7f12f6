// One phase scheduled for a picture exactly as a tarn-tests run schedules it
// (by priority, with width selection, or replayed from the recipe cache,
// possibly relocated), with the placements and the strategy that its report
// throws away, and the critical chain of those placements.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codegen/exchange/core/materialized_schedule.h"
#include "codegen/exchange/core/priority.h"
#include "codegen/exchange/input/snapshot.h"
#include "codegen/exchange/scheduling.h"
#include "runtime/error_chain.h"

namespace tarn_phase_svg {

using tarn_codegen::exchange::ScheduledPhase;

// How the schedule is made, with tarn-tests' options of the same names.
struct ScheduleChoice {
  tarn_codegen::exchange::Priority priority = tarn_codegen::exchange::Priority::Combined;
  bool select_widths = false;  // one run through an emptied recipe cache
  bool replay_cache = false;   // the cache filled first, then the run replays it
  std::uint32_t relocate_by = 0;

  // "priority combined", "width selection", "cache replay" or "cache replay
  // relocated by N bytes".
  [[nodiscard]] std::string label() const;
};

// A phase as scheduled: the problem the scheduler saw (width selection may
// pair transfers and regroup their destinations, relocation moves addresses;
// transfer indices stay), its schedule and the critical chain.
struct PictureSchedule {
  tarn_codegen::exchange::ExchangeScheduleProblem problem;
  ScheduledPhase scheduled;
  std::vector<std::uint32_t> chain;   // critical_chain of the placements
  std::uint64_t row_fingerprint = 0;  // as tarn-tests reports it, so a picture can be matched to its report
};

// Fails as the tarn-tests run with the same choice fails.
[[nodiscard]] std::expected<PictureSchedule, tarn_runtime::ErrorChain> schedule_for_picture(
    std::uint16_t tile_count, const tarn_codegen::exchange::ExchangeScheduleProblem& problem,
    const ScheduleChoice& choice);

// The critical chain, latest first, as the repair order reads it.
using tarn_codegen::exchange::critical_chain;

}  // namespace tarn_phase_svg
