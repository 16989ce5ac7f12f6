/*
 * Builds the phase topology from the standard board's physical tiles and wraps converted transfers
 * into a PreparedPhase. convert_phase builds the topology and then converts the snapshot problem.
 * PreparedPhase::create checks each transfer's partner, then builds the receive configuration and
 * the scheduling problem that views the owned transfers.
 */
#include "codegen/exchange/prepared_phase.h"

#include <fmt/format.h>

#include <utility>

#include "runtime/contract.h"

namespace tarn_codegen::exchange {

std::expected<tarn_exchange::Topology, ExchangeLoweringError> phase_topology(std::uint16_t tile_count) {
  if (tile_count == 0 || tile_count > tarn_exchange::kStandardTileCount) {
    return std::unexpected(invalid_snapshot(fmt::format("tile count {} is outside the S1472 topology", tile_count)));
  }
  std::vector<std::uint16_t> tiles(tile_count);
  // Logical tile i maps to physical tile i of the standard board, so a phase uses a prefix of the
  // board.
  for (std::uint16_t i = 0; i < tile_count; ++i) tiles[i] = tarn_exchange::standard_physical_tile(i);
  auto topology = tarn_exchange::Topology::create(tiles);
  if (!topology) return std::unexpected(topology.error());
  return std::move(*topology);
}

std::expected<ConvertedPhase, ExchangeLoweringError> convert_phase(std::uint16_t tile_count,
                                                                   const ExchangeScheduleProblem& problem) {
  // The topology is built first, so a bad tile count is reported before any transfer error.
  auto topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(std::move(topology.error()));
  auto transfers = pending_from_problem(problem, tile_count);
  if (!transfers) return std::unexpected(std::move(transfers.error()));
  return ConvertedPhase{std::move(*topology), std::move(*transfers)};
}

std::expected<PreparedPhase, ExchangeLoweringError> PreparedPhase::create(tarn_exchange::Topology topology,
                                                                          std::vector<PendingTransfer> transfers) {
  const auto tile_count = static_cast<std::uint16_t>(topology.tile_count());
  for (const PendingTransfer& transfer : transfers) {
    // For the first transfer in index order whose partner lies outside the phase, the error is the
    // tile error of that transfer's source.
    if (transfer.partner && *transfer.partner >= tile_count) {
      return std::unexpected(tarn_exchange::tile_error(transfer.source));
    }
    // Scheduling reads the partner from the transfer alone.
    const bool paired = transfer.width == ExchangeItemWidth::Paired64;
    // Paired64 and a partner must go together, and the partner must be the topology's own pair
    // partner; otherwise the process stops through the contract check.
    tarn_runtime::expect(paired == transfer.partner.has_value() &&
                             (!paired || topology.paired_logical(transfer.source) == *transfer.partner),
                         "PreparedPhase: a Paired64 transfer, and only one, names its source's partner tile");
  }
  auto receive = receive_configuration(transfers, tile_count);
  if (!receive) return std::unexpected(std::move(receive.error()));
  return PreparedPhase(std::move(topology), std::move(transfers), std::move(*receive));
}

// problem_ views transfers_ after it has been moved into the member; this works because problem_
// is declared after transfers_ and members initialise in declaration order.
PreparedPhase::PreparedPhase(tarn_exchange::Topology topology, std::vector<PendingTransfer> transfers,
                             ReceiveConfiguration receive)
    : topology_(std::move(topology)),
      transfers_(std::move(transfers)),
      receive_(std::move(receive)),
      problem_(transfers_, static_cast<std::uint16_t>(topology_.tile_count())) {}

}  // namespace tarn_codegen::exchange
