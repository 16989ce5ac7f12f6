// The schedule cache: the production entry for scheduling a phase with width
// selection, replaying the last recorded choices when only addresses moved.
//
// Per physical phase the cache keeps one immutable recipe of the schedule it
// last produced: each transfer's width, the order in which the transfers were
// placed, and the phase's program rows with every address field cleared. A
// phase scheduled again with transfers of the same shape (same tiles, word
// counts and list lengths; addresses free to differ) replays the recorded
// widths and order, and the replay is accepted only when its address-cleared
// rows equal the recorded ones; otherwise the full width selection runs and
// its recipe replaces the old one. No partial recipe is ever stored, and a
// failed call leaves the cache as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "codegen/exchange/error.h"
#include "codegen/exchange/improvement/improvement.h"
#include "codegen/exchange/core/materialized_schedule.h"
#include "codegen/exchange/core/problem.h"
#include "codegen/exchange/input/snapshot.h"
#include "exchange/topology.h"

namespace tarn_codegen::exchange::reuse {

using ExchangePhaseId = std::uint32_t;

// SipHash-1-3 under the all-zero key over the shape of a transfer list, all
// integers little-endian: the tile count (2 bytes), the number of transfers
// (8), then per transfer its source (2), words (4), number of source
// addresses (8), number of destinations (8) and each destination's tile (2).
[[nodiscard]] std::uint64_t shape_fingerprint(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);

// Every tile's finished program (the single Return word for an idle tile)
// with its address fields cleared. Finishes the schedule if it is not yet.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint32_t>>, ExchangeLoweringError> normalized_rows(
    MaterializedSchedule& schedule);

struct ScheduleRecipe {
  std::vector<ExchangeItemWidth> widths;        // per transfer
  std::vector<std::uint32_t> order;             // the placement order
  std::vector<std::vector<std::uint32_t>> rows;  // normalized rows, per tile
  std::uint64_t fingerprint = 0;                 // shape of the list it was made for

  // The recorded choices applied to `transfers`: the replayed schedule, none
  // when the recipe does not fit them, or an error of the attempt.
  [[nodiscard]] std::expected<std::optional<ScheduledPending>, ExchangeLoweringError> replay(
      const tarn_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
      std::uint16_t tile_count) const;
};

class ExchangeScheduleCache {
 public:
  // Converts and checks `problem` (every transfer must be Word32), selects or
  // replays its schedule and finishes it. Returns the problem as scheduled
  // (converted transfers appear as Paired64 with regrouped destinations;
  // indices are unchanged) and the phase.
  [[nodiscard]] std::expected<std::pair<ExchangeScheduleProblem, PhysicalExchangePhase>, ExchangeLoweringError>
  schedule_problem(std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

  // The same call, keeping the placements and the strategy of the schedule.
  [[nodiscard]] std::expected<std::pair<ExchangeScheduleProblem, ScheduledPhase>, ExchangeLoweringError>
  schedule_problem_with_placements(std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

  // The replayed schedule when phase `phase` has a recipe that fits, else
  // the full width selection, whose recipe is then stored.
  [[nodiscard]] std::expected<ScheduledPending, ExchangeLoweringError> select(ExchangePhaseId phase,
                                                                              ConvertedPhase converted);

  // Forgets every recipe.
  void clear() { recipes_.clear(); }

  [[nodiscard]] std::shared_ptr<const ScheduleRecipe> recipe(ExchangePhaseId phase) const {
    const auto found = recipes_.find(phase);
    return found == recipes_.end() ? nullptr : found->second;
  }

 private:
  std::map<ExchangePhaseId, std::shared_ptr<const ScheduleRecipe>> recipes_;
};

}  // namespace tarn_codegen::exchange::reuse
