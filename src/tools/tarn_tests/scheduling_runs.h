// The scheduling runs of one selected phase: warm-up and timed runs of the
// scheduler, every result validated, every timed result compared with the
// first, an optional tile dump, and the phase's report line.
//
// Only the scheduler call is inside a timed region (and, with width
// selection, the emptying of the phase's cache); validation is timed on its
// own, and comparison, copying, dumping and printing are not timed at all.
#pragma once

#include <cstdint>
#include <expected>

#include "codegen/exchange/snapshot.h"
#include "runtime/error_chain.h"
#include "tools/tarn_tests/arguments.h"

namespace tarn_tests {

[[nodiscard]] std::expected<void, tarn_runtime::ErrorChain> run_phase_scheduling(
    const Arguments& args, std::uint16_t tile_count, const tarn_codegen::exchange::ExchangeScheduleProblem& problem);

}  // namespace tarn_tests
