// Shared pieces of the scheduler tests: snapshot transfers written inline and
// a phase converted into everything the scheduler takes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "codegen/exchange/problem.h"
#include "codegen/exchange/scheduling.h"
#include "codegen/exchange/snapshot.h"
#include "exchange/topology.h"

namespace scheduler_test {

using namespace tarn_codegen::exchange;

inline ExchangeScheduleTransfer transfer(std::uint16_t source, std::initializer_list<std::uint32_t> sources,
                                         std::initializer_list<ExchangeScheduleDestination> destinations,
                                         std::uint32_t words, ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  ExchangeScheduleTransfer t;
  t.source = source;
  t.source_addresses.assign(sources.begin(), sources.end());
  t.destinations.assign(destinations.begin(), destinations.end());
  t.words = words;
  t.width = width;
  return t;
}

// A problem converted for scheduling. Holds the transfers the scheduling
// problem refers to, so it stays where it was built.
struct PreparedPhase {
  PreparedPhase(const ExchangeScheduleProblem& snapshot_problem, std::uint16_t tiles)
      : tile_count(tiles),
        topology(phase_topology(tiles).value()),
        pending(pending_from_problem(snapshot_problem, tiles).value()),
        configuration(receive_configuration(pending, tiles).value()),
        problem(pending, tiles) {}
  PreparedPhase(const PreparedPhase&) = delete;
  PreparedPhase& operator=(const PreparedPhase&) = delete;

  std::uint16_t tile_count;
  tarn_exchange::Topology topology;
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration configuration;
  SchedulingProblem problem;
};

}  // namespace scheduler_test
