/*
 * Builds and improves the transfer schedule of one exchange phase. optimize_owned_pending derives
 * the receive configuration of the owned transfers. optimize_pending_schedule then makes a greedy
 * schedule with combined priority, and improve_pending_schedule tries alternative orders on it:
 * the matching-wave order once, when matching_waves_worth_trying allows it, then
 * critical-neighbourhood repairs until one fails to shorten the horizon. Each candidate order is
 * materialized in full and kept only if its horizon is strictly shorter, so errors come only from
 * the receive configuration and the greedy schedule.
 */
#include "codegen/exchange/improvement.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include "codegen/exchange/greedy.h"
#include "codegen/exchange/order/critical_neighborhood.h"
#include "codegen/exchange/order/matching_waves.h"

namespace tarn_codegen::exchange {

using tarn_exchange::Topology;

bool matching_waves_worth_trying(const SchedulingProblem& problem) {
  const std::span<const PendingTransfer> transfers = problem.transfers;
  if (transfers.size() < 2) return false;
  if (!std::ranges::all_of(transfers, [](const PendingTransfer& t) { return t.destinations.size() == 1; })) {
    return false;
  }
  std::vector<std::uint64_t> send_degree(problem.tile_count, 0);
  std::vector<std::uint64_t> receive_degree(problem.tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    ++send_degree[transfer.source];
    ++receive_degree[transfer.destinations.front().tile];
  }
  const auto nonzero = [](const std::vector<std::uint64_t>& degrees) {
    return static_cast<std::uint64_t>(std::ranges::count_if(degrees, [](std::uint64_t d) { return d != 0; }));
  };
  // m is the number of active tiles on the sparser side, at least 1 so the division below never
  // divides by zero, and wave_estimate spreads the transfers evenly over them, rounded up.
  // Example: 7 transfers from 4 senders to 2 receivers give m 2 and wave_estimate 4, so the phase
  // qualifies only if no tile has more than 8 transfers.
  const std::uint64_t m = std::max<std::uint64_t>(1, std::min(nonzero(send_degree), nonzero(receive_degree)));
  const std::uint64_t wave_estimate = (transfers.size() + m - 1) / m;
  const std::uint64_t busiest = std::max(std::ranges::max(send_degree), std::ranges::max(receive_degree));
  return busiest <= 2 * wave_estimate;
}

// Sums items per tile on each side and takes the largest sum. A paired transfer adds its items to
// the send work of both source and partner, and each destination adds them to its own receive
// work. Example: tile 0 sending 5 and 3 items while tile 1 receives 5 gives 8.
std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  std::vector<std::uint64_t> send_work(tile_count, 0);
  std::vector<std::uint64_t> receive_work(tile_count, 0);
  const auto add = [tile_count](std::vector<std::uint64_t>& work, std::uint16_t tile, std::uint64_t items) {
    if (tile < tile_count) work[tile] += items;
  };
  for (const PendingTransfer& transfer : transfers) {
    const std::uint64_t items = transfer.item_count();
    add(send_work, transfer.source, items);
    if (transfer.partner) add(send_work, *transfer.partner, items);
    for (const auto& destination : transfer.destinations) add(receive_work, destination.tile, items);
  }
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) bound = std::max({bound, send_work[tile], receive_work[tile]});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, std::numeric_limits<std::uint32_t>::max()));
}

ImprovedSchedule improve_pending_schedule(const Topology& topology, const SchedulingProblem& problem,
                                          std::span<const std::uint32_t> incoming_bases,
                                          std::span<const std::uint64_t> receive_counts,
                                          MaterializedSchedule initial) {
  ImprovedSchedule result{std::move(initial), kStrategyFullDuplex, 0, 0,
                          endpoint_work_lower_bound(problem.transfers, problem.tile_count)};
  result.initial_horizon = result.schedule.horizon;

  // Alternatives are materialized as proposed (no incremental validation); one
  // that does not encode is dropped with its error.
  const auto materialize = [&](const std::vector<std::uint32_t>& order) {
    return materialize_schedule_order(topology, problem, incoming_bases, receive_counts, order, false);
  };

  // The matching-wave order is seeded with the current order and tried once; it replaces the
  // schedule only if it materializes and its horizon is strictly shorter.
  if (matching_waves_worth_trying(problem)) {
    if (const auto order = order::point_to_point_matching_wave_order(problem, result.schedule.order)) {
      auto candidate = materialize(*order);
      if (candidate && candidate->horizon < result.schedule.horizon) {
        result.schedule = std::move(*candidate);
        result.strategy = kStrategyMatchingWaves;
      }
    }
  }

  while (true) {
    // The broader repair runs first under its queue-work budget; when it gives up with no order,
    // the local repair, which has no budget, is asked instead.
    auto order = order::critical_neighborhood_order(problem, result.schedule, false);
    if (!order) order = order::critical_neighborhood_order(problem, result.schedule, true);
    if (!order) {
      // The local repair has no budget to exhaust; no order is a fault here.
      std::fputs("internal error: local repair has no work limit\n", stderr);
      std::abort();
    }
    // An unchanged order, a candidate that fails to materialize, or one no shorter than the kept
    // schedule ends the search, so each pass that continues has strictly lowered the horizon.
    if (*order == result.schedule.order) break;
    auto candidate = materialize(*order);
    if (!candidate || candidate->horizon >= result.schedule.horizon) break;
    result.schedule = std::move(*candidate);
    ++result.improvements;
    result.strategy = kStrategyCriticalNeighborhood;
  }
  return result;
}

std::expected<ImprovedSchedule, ExchangeLoweringError> optimize_pending_schedule(
    const Topology& topology, std::span<const PendingTransfer> transfers, std::span<const std::uint32_t> incoming_bases,
    std::span<const std::uint64_t> receive_counts, std::uint16_t tile_count) {
  const SchedulingProblem problem(transfers, tile_count);
  auto greedy =
      materialize_greedy_schedule_with_priority(topology, problem, incoming_bases, receive_counts, Priority::Combined);
  if (!greedy) return std::unexpected(std::move(greedy.error()));
  return improve_pending_schedule(topology, problem, incoming_bases, receive_counts, std::move(*greedy));
}

std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(const Topology& topology,
                                                                              std::vector<PendingTransfer> pending,
                                                                              std::uint16_t tile_count) {
  auto configuration = receive_configuration(pending, tile_count);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  auto improved = optimize_pending_schedule(topology, pending, configuration->incoming_bases,
                                            configuration->receive_counts, tile_count);
  if (!improved) return std::unexpected(std::move(improved.error()));
  // pending is moved into the result only here, after the scheduling above has finished reading it
  // through spans.
  return ScheduledPending{std::move(pending), std::move(configuration->receive_counts),
                          std::move(configuration->incoming_bases), std::move(*improved)};
}

}  // namespace tarn_codegen::exchange
