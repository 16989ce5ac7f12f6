// The scheduling runs that tarn-verify replays: each selected phase scheduled
// as tarn-tests schedules it in the chosen mode, and every result replayed
// over the fabric (codegen/exchange/check/replay.h).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "codegen/exchange/check/replay.h"
#include "codegen/exchange/core/priority.h"
#include "codegen/exchange/input/snapshot.h"
#include "runtime/error_chain.h"

namespace tarn_verify {

using tarn_codegen::exchange::Priority;

// The scheduling mode, as tarn-tests' options of the same names set it.
struct Mode {
  Priority priority = Priority::Combined;
  bool first_iteration_only = false;
  bool select_widths = false;
  bool replay_cache = false;          // needs select_widths
  std::uint32_t relocate_by = 0;      // needs replay_cache
};

// One scheduled result of a phase and its replay. With --replay-cache a phase
// has two: the run that fills the cache, then the replayed one.
struct PhaseVerdict {
  std::uint32_t phase = 0;
  std::string run;  // "scheduled", "cache-fill" or "replayed"
  std::size_t transfers = 0;
  std::expected<tarn_codegen::exchange::ReplaySummary, tarn_codegen::exchange::ReplayFailure> replay;
};

// Schedules `problem` in `mode` and replays every result. A scheduling
// failure is an error; a replay failure is a verdict.
[[nodiscard]] std::expected<std::vector<PhaseVerdict>, tarn_runtime::ErrorChain> verify_phase(
    const Mode& mode, std::uint16_t tile_count, const tarn_codegen::exchange::ExchangeScheduleProblem& problem);

}  // namespace tarn_verify
