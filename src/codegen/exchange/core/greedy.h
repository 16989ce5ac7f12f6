// The greedy priority list scheduler: the first complete schedule of a phase.
//
// Transfers whose predecessors are all placed wait in a max-priority queue;
// the scheduler repeatedly takes the one that can start earliest given the
// current readiness of its endpoint tiles (among equals, the one on the most
// loaded tiles), appends it to a MaterializedSchedule and releases its
// successors. Transfers that are ready at the start and compete for exactly
// the same tile sides (same source, same partner, same destination tiles in
// the same order) wait in one group, of which only the best entry is queued.
// Every choice has a complete tie-break, so the schedule is deterministic.
//
// The queue is lazy, and its laziness decides results, not only speed: an
// entry's start and score are re-evaluated only when it reaches the head, and
// for large queues the whole queue is refreshed once stale heads keep turning
// up. A placement may fill a gap and make a tile free earlier than before, so
// a stale entry can rank lower than it would now and lose to the head. When
// and how entries are refreshed and the group rule are therefore part of what
// the schedule is. The queue's order is total, so how the heap arranges its
// entries is not (max_heap.h).
#pragma once

#include <cstdint>
#include <expected>

#include "codegen/exchange/error.h"
#include "codegen/exchange/core/materialized_schedule.h"
#include "codegen/exchange/core/prepared_phase.h"
#include "codegen/exchange/core/priority.h"

namespace tarn_codegen::exchange {

// One greedy run, placing transfers at offsets proven encodable as they go
// (`incremental`) or at the search's candidates, checked later.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const PreparedPhase& phase, bool incremental, Priority priority);

// A fast run whose programs are then checked to encode. A schedule that fails
// only on SENDPICP instruction alignment is built once more with incremental
// validation (two info events of target "tarn_codegen::exchange" tell of the
// retry); its result is returned as it is.
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_with_priority(
    const PreparedPhase& phase, Priority priority);

}  // namespace tarn_codegen::exchange
