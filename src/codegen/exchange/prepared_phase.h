// A phase ready to be scheduled: everything a scheduling run reads and none
// changes, built once.
//
// PreparedPhase owns the phase topology, the converted transfers, their
// receive configuration, the scheduling problem with its per-tile loads, and
// nothing else. The problem views the owned transfer list; no caller can
// reach that list to replace it, and moving the phase moves the list's
// storage with it, so the view stays valid for the phase's lifetime.
// Copying is not allowed.
//
// convert_phase is the prologue of every scheduling path: tile count,
// topology and conversion. The entry point prepares the converted transfers
// as they are; the schedule cache first refuses Paired64 captures and then
// prepares each width candidate.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codegen/exchange/error.h"
#include "codegen/exchange/problem.h"
#include "codegen/exchange/snapshot.h"
#include "exchange/topology.h"

namespace tarn_codegen::exchange {

// The phase topology: the first `tile_count` tiles of the standard board.
// `tile_count` 0 or above 1472 fails "tile count {n} is outside the S1472
// topology".
[[nodiscard]] std::expected<tarn_exchange::Topology, ExchangeLoweringError> phase_topology(std::uint16_t tile_count);

// A problem's transfers converted and checked, with the phase topology.
struct ConvertedPhase {
  tarn_exchange::Topology topology;
  std::vector<PendingTransfer> transfers;
};

// phase_topology, then pending_from_problem; the first error is returned.
[[nodiscard]] std::expected<ConvertedPhase, ExchangeLoweringError> convert_phase(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem);

class PreparedPhase {
 public:
  // Prepares `transfers` (converted for the tiles of `topology`). A Paired64
  // transfer from the last tile of an odd tile count would borrow a partner
  // outside the phase: the first such transfer, in index order, fails
  // "logical tile {source} is out of range", the error of the topology's own
  // partner lookup. Then fails as receive_configuration does. Every Paired64
  // transfer, and no other, must name its source's partner in `topology`
  // (conversion and width selection see to it); anything else is a broken
  // contract.
  [[nodiscard]] static std::expected<PreparedPhase, ExchangeLoweringError> create(
      tarn_exchange::Topology topology, std::vector<PendingTransfer> transfers);

  PreparedPhase(PreparedPhase&&) noexcept = default;
  PreparedPhase& operator=(PreparedPhase&&) noexcept = default;
  PreparedPhase(const PreparedPhase&) = delete;
  PreparedPhase& operator=(const PreparedPhase&) = delete;

  [[nodiscard]] const tarn_exchange::Topology& topology() const { return topology_; }
  [[nodiscard]] std::uint16_t tile_count() const { return problem_.tile_count; }
  [[nodiscard]] std::span<const PendingTransfer> transfers() const { return transfers_; }
  [[nodiscard]] const SchedulingProblem& problem() const { return problem_; }
  [[nodiscard]] const TileLoads& loads() const { return problem_.loads; }
  // Per tile: the address of its only receive when that transfer has a
  // single destination, else 0; and its receives over all transfers.
  [[nodiscard]] std::span<const std::uint32_t> incoming_bases() const { return receive_.incoming_bases; }
  [[nodiscard]] std::span<const std::uint64_t> receive_counts() const { return receive_.receive_counts; }

 private:
  PreparedPhase(tarn_exchange::Topology topology, std::vector<PendingTransfer> transfers,
                ReceiveConfiguration receive);

  tarn_exchange::Topology topology_;
  std::vector<PendingTransfer> transfers_;
  ReceiveConfiguration receive_;
  SchedulingProblem problem_;  // views transfers_, so it is built after it
};

}  // namespace tarn_codegen::exchange
