// Shared pieces of the scheduler tests: snapshot transfers written inline and
// a phase prepared for the scheduler.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>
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

// A problem converted and prepared for scheduling; the problem must convert.
inline PreparedPhase prepare(const ExchangeScheduleProblem& snapshot_problem, std::uint16_t tiles) {
  auto converted = convert_phase(tiles, snapshot_problem).value();
  return PreparedPhase::create(std::move(converted.topology), std::move(converted.transfers)).value();
}

// A schedule's list, as a vector that tests can compare.
template <class T>
std::vector<T> as_vector(std::span<const T> values) {
  return {values.begin(), values.end()};
}

}  // namespace scheduler_test
