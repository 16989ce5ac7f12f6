#include "tools/phase_svg/scheduled_phase.h"

#include "codegen/exchange/greedy.h"
#include "codegen/exchange/improvement.h"
#include "codegen/exchange/problem.h"
#include "codegen/exchange/scheduling.h"

namespace tarn_phase_svg {

namespace ex = tarn_codegen::exchange;

std::expected<ScheduledPhase, ex::ExchangeLoweringError> schedule_phase_with_placements(
    std::uint16_t tile_count, const ex::ExchangeScheduleProblem& problem, ex::Priority priority) {
  const auto topology = ex::phase_topology(tile_count);
  if (!topology) return std::unexpected(topology.error());
  auto transfers = ex::pending_from_problem(problem, tile_count);
  if (!transfers) return std::unexpected(std::move(transfers.error()));
  // The entry point rejects a Paired64 partner outside the phase here, with
  // the error of the topology's partner lookup.
  for (const ex::PendingTransfer& transfer : *transfers) {
    if (transfer.partner && *transfer.partner >= tile_count) {
      return std::unexpected(tarn_exchange::tile_error(transfer.source));
    }
  }
  auto configuration = ex::receive_configuration(*transfers, tile_count);
  if (!configuration) return std::unexpected(std::move(configuration.error()));

  std::optional<ex::ImprovedSchedule> improved;
  {
    const ex::SchedulingProblem scheduling(*transfers, tile_count);
    auto greedy = ex::materialize_greedy_schedule_with_priority(*topology, scheduling, configuration->incoming_bases,
                                                                configuration->receive_counts, priority);
    if (!greedy) return std::unexpected(std::move(greedy.error()));
    improved = ex::improve_pending_schedule(*topology, scheduling, configuration->incoming_bases,
                                            configuration->receive_counts, std::move(*greedy));
  }  // the problem refers to the transfers and goes first

  ScheduledPhase result{{}, improved->schedule.placements, improved->strategy};
  auto finished = ex::finish_exchange_run(tile_count, problem.phase, std::move(configuration->incoming_bases),
                                          std::move(*improved));
  if (!finished) return std::unexpected(std::move(finished.error()));
  result.phase = std::move(*finished);
  return result;
}

std::vector<std::uint32_t> critical_chain(std::span<const std::optional<ex::TransferPlacement>> placements) {
  std::optional<std::uint32_t> latest;
  for (std::uint32_t t = 0; t < placements.size(); ++t) {
    if (placements[t] && (!latest || placements[t]->end >= placements[*latest]->end)) latest = t;
  }
  std::vector<std::uint32_t> chain;
  std::vector<bool> seen(placements.size(), false);
  // Links point to earlier placements; the check only keeps a broken link from looping.
  for (std::optional<std::uint32_t> t = latest; t && *t < placements.size() && placements[*t] && !seen[*t];
       t = placements[*t]->critical_predecessor) {
    seen[*t] = true;
    chain.push_back(*t);
  }
  return chain;
}

}  // namespace tarn_phase_svg
