#include "codegen/exchange/scheduling.h"

#include <fmt/format.h>

#include <vector>

#include "codegen/exchange/greedy.h"
#include "codegen/exchange/improvement.h"
#include "codegen/exchange/problem.h"

namespace tarn_codegen::exchange {
namespace {

// The first Paired64 transfer whose source has its partner outside the
// phase's tiles: its partner lookup in the phase topology fails.
std::expected<void, ExchangeLoweringError> check_partners_inside(const std::vector<PendingTransfer>& transfers,
                                                                 std::uint16_t tile_count) {
  for (const PendingTransfer& transfer : transfers) {
    if (transfer.partner && *transfer.partner >= tile_count) {
      return std::unexpected(tarn_exchange::tile_error(transfer.source));
    }
  }
  return {};
}

}  // namespace

std::expected<tarn_exchange::Topology, ExchangeLoweringError> phase_topology(std::uint16_t tile_count) {
  if (tile_count == 0 || tile_count > tarn_exchange::kStandardTileCount) {
    return std::unexpected(invalid_snapshot(fmt::format("tile count {} is outside the S1472 topology", tile_count)));
  }
  std::vector<std::uint16_t> tiles(tile_count);
  for (std::uint16_t i = 0; i < tile_count; ++i) tiles[i] = tarn_exchange::standard_physical_tile(i);
  auto topology = tarn_exchange::Topology::create(tiles);
  if (!topology) return std::unexpected(topology.error());
  return std::move(*topology);
}

std::expected<ScheduledPhase, ExchangeLoweringError> schedule_exchange_problem_with_placements(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, Priority priority) {
  const auto topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  auto transfers = pending_from_problem(problem, tile_count);
  if (!transfers) return std::unexpected(std::move(transfers.error()));
  if (auto inside = check_partners_inside(*transfers, tile_count); !inside) return std::unexpected(inside.error());
  auto configuration = receive_configuration(*transfers, tile_count);
  if (!configuration) return std::unexpected(std::move(configuration.error()));

  std::optional<ImprovedSchedule> improved;
  {
    const SchedulingProblem scheduling(*transfers, tile_count);
    auto greedy = materialize_greedy_schedule_with_priority(*topology, scheduling, configuration->incoming_bases,
                                                            configuration->receive_counts, priority);
    if (!greedy) return std::unexpected(std::move(greedy.error()));
    improved = improve_pending_schedule(*topology, scheduling, configuration->incoming_bases,
                                        configuration->receive_counts, std::move(*greedy));
  }  // the problem refers to the transfers and goes first
  ScheduledPhase result{{}, std::move(improved->schedule.placements), improved->strategy};
  auto finished = finish_exchange_run(tile_count, problem.phase, std::move(configuration->incoming_bases),
                                      std::move(*improved));
  if (!finished) return std::unexpected(std::move(finished.error()));
  result.phase = std::move(*finished);
  return result;
}

std::expected<PhysicalExchangePhase, ExchangeLoweringError> schedule_exchange_problem_with_priority(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, Priority priority) {
  auto scheduled = schedule_exchange_problem_with_placements(tile_count, problem, priority);
  if (!scheduled) return std::unexpected(std::move(scheduled.error()));
  return std::move(scheduled->phase);
}

}  // namespace tarn_codegen::exchange
