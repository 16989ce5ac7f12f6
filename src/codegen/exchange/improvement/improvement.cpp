/*
 * Improves the transfer schedule of a prepared phase. optimize_owned_pending and
 * optimize_pending_schedule produce the greedy schedule with combined priority.
 * improve_pending_schedule then tries the matching-wave order once, when
 * matching_waves_worth_trying allows it, followed by critical-neighbourhood repairs, keeping each
 * candidate whose horizon is strictly shorter. The phase supplies the problem, the tile loads for
 * the lower bound and everything materialization needs, so callers pass only the phase.
 */
#include "codegen/exchange/improvement/improvement.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "codegen/exchange/core/greedy.h"
#include "codegen/exchange/improvement/order/critical_neighborhood.h"
#include "codegen/exchange/improvement/order/matching_waves.h"
#include "runtime/contract.h"

namespace tarn_codegen::exchange {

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
  // Example: 6 transfers from 3 senders to 2 receivers give m 2 and wave_estimate 3, so no tile
  // may carry more than 6 transfers.
  const std::uint64_t m = std::max<std::uint64_t>(1, std::min(nonzero(send_degree), nonzero(receive_degree)));
  const std::uint64_t wave_estimate = (transfers.size() + m - 1) / m;
  const std::uint64_t busiest = std::max(std::ranges::max(send_degree), std::ranges::max(receive_degree));
  return busiest <= 2 * wave_estimate;
}

std::uint32_t endpoint_work_lower_bound(std::span<const PendingTransfer> transfers, std::uint16_t tile_count) {
  const TileLoads loads = TileLoads::of(transfers, tile_count);
  return endpoint_work_lower_bound(loads);
}

// The largest send or receive load of any tile. Both loads.send and loads.receive are read at the
// same index, so loads.receive must be at least as long as loads.send.
std::uint32_t endpoint_work_lower_bound(const TileLoads& loads) {
  std::uint64_t bound = 0;
  for (std::size_t tile = 0; tile < loads.send.size(); ++tile) bound = std::max({bound, loads.send[tile], loads.receive[tile]});
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bound, std::numeric_limits<std::uint32_t>::max()));
}

ImprovedSchedule improve_pending_schedule(const PreparedPhase& phase, MaterializedSchedule initial) {
  const SchedulingProblem& problem = phase.problem();
  // initial_horizon keeps the horizon from before any candidate replaces the schedule; the lower
  // bound comes from the phase's precomputed tile loads.
  ImprovedSchedule result{std::move(initial), kStrategyFullDuplex, 0, 0, endpoint_work_lower_bound(phase.loads())};
  result.initial_horizon = result.schedule.horizon();
  // From here on the kept schedule is read only for its order, placements and
  // horizon. Finishing it now (its outcome waits for finish_exchange_run)
  // frees its tile schedules before a candidate builds its own.
  (void)result.schedule.finish();

  // Alternatives are materialized as proposed (no incremental validation); one
  // that does not encode is dropped with its error.
  const auto materialize = [&](const std::vector<std::uint32_t>& order) {
    return materialize_schedule_order(phase, order, false);
  };

  if (matching_waves_worth_trying(problem)) {
    if (const auto order = order::point_to_point_matching_wave_order(problem, result.schedule.order())) {
      auto candidate = materialize(*order);
      if (candidate && candidate->horizon() < result.schedule.horizon()) {
        result.schedule = std::move(*candidate);
        result.strategy = kStrategyMatchingWaves;
      }
    }
  }

  while (true) {
    // The broader repair gives up with no order once its queue-work budget is spent, and the local
    // repair is then run instead.
    auto order = order::critical_neighborhood_order(problem, result.schedule, false);
    if (!order) order = order::critical_neighborhood_order(problem, result.schedule, true);
    // The local repair has no budget to exhaust, so it always proposes an order.
    tarn_runtime::expect(order.has_value(), "local repair gave no order");
    // Stops when the repair returns the order already kept, when the candidate fails to
    // materialize, or when the candidate is not strictly shorter.
    if (std::ranges::equal(*order, result.schedule.order())) break;
    auto candidate = materialize(*order);
    if (!candidate || candidate->horizon() >= result.schedule.horizon()) break;
    result.schedule = std::move(*candidate);
    ++result.improvements;
    result.strategy = kStrategyCriticalNeighborhood;
  }
  return result;
}

std::expected<ImprovedSchedule, ExchangeLoweringError> optimize_pending_schedule(const PreparedPhase& phase) {
  auto greedy = materialize_greedy_schedule_with_priority(phase, Priority::Combined);
  if (!greedy) return std::unexpected(std::move(greedy.error()));
  return improve_pending_schedule(phase, std::move(*greedy));
}

// The phase is moved into the result only after scheduling, which reads it by reference, has
// finished.
std::expected<ScheduledPending, ExchangeLoweringError> optimize_owned_pending(PreparedPhase phase) {
  auto improved = optimize_pending_schedule(phase);
  if (!improved) return std::unexpected(std::move(improved.error()));
  return ScheduledPending{std::move(phase), std::move(*improved)};
}

}  // namespace tarn_codegen::exchange
