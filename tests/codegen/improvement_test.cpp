// The endpoint-work lower bound of a phase, and the improvement loop: the
// matching-wave gate, the strict acceptance of candidates, when the repair
// passes stop, and what the result reports.
#include "codegen/exchange/improvement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "codegen/exchange/greedy.h"
#include "codegen/exchange/order/critical_neighborhood.h"
#include "codegen/exchange/order/matching_waves.h"
#include "pending_fixtures.h"
#include "scheduler_fixtures.h"
#include "tools/snapshot_gen/generator.h"

namespace {

using namespace tarn_codegen::exchange;
using problem_test::pending;
using scheduler_test::prepare;
using scheduler_test::as_vector;
using scheduler_test::transfer;

TEST(EndpointWorkLowerBound, BusiestSendOrReceiveSide) {
  // A paired 6-word transfer is 3 items on its source, its partner and each destination.
  const std::vector<PendingTransfer> paired = {
      pending(2, {0x0}, {{4, 0x0}, {5, 0x0}}, 6, ExchangeItemWidth::Paired64)};
  EXPECT_EQ(endpoint_work_lower_bound(paired, 8), 3u);
  const std::vector<PendingTransfer> ordinary = {pending(2, {0x0}, {{4, 0x0}}, 6)};
  EXPECT_EQ(endpoint_work_lower_bound(ordinary, 8), 6u);

  // Tile 0 sends 10 and receives 7: sending and receiving overlap, so 10, not 17.
  const std::vector<PendingTransfer> both = {
      pending(0, {0x0}, {{1, 0x0}}, 4), pending(0, {0x100}, {{2, 0x0}}, 6),
      pending(1, {0x0}, {{0, 0x400}}, 3), pending(2, {0x0}, {{0, 0x800}}, 4)};
  EXPECT_EQ(endpoint_work_lower_bound(both, 3), 10u);

  // Paired partner work counts as send work of the partner tile.
  const std::vector<PendingTransfer> partner_busiest = {
      pending(2, {0x0}, {{4, 0x0}}, 8, ExchangeItemWidth::Paired64),
      pending(3, {0x0}, {{5, 0x0}}, 2)};
  EXPECT_EQ(endpoint_work_lower_bound(partner_busiest, 8), 6u);

  EXPECT_EQ(endpoint_work_lower_bound({}, 0), 0u);
  EXPECT_EQ(endpoint_work_lower_bound({}, 4), 0u);
}


// ---------------------------------------------------------------------------
// The improvement loop.

using Order = std::vector<std::uint32_t>;

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize(const PreparedPhase& phase,
                                                                       std::span<const std::uint32_t> order) {
  return materialize_schedule_order(phase, order, false);
}

ImprovedSchedule improve(const PreparedPhase& phase, MaterializedSchedule initial) {
  return improve_pending_schedule(phase, std::move(initial));
}

MaterializedSchedule greedy(const PreparedPhase& phase) {
  return materialize_greedy_schedule_with_priority(phase, Priority::Combined)
      .value();
}

TEST(ImprovePendingSchedule, FewerThanTwoTransfersKeepTheHandedInSchedule) {
  const std::vector<std::pair<const char*, ExchangeScheduleProblem>> problems = {
      {"no transfer", {4, {}}},
      {"one transfer", {4, {transfer(0, {0x10000}, {{1, 0x50000}}, 40)}}},
      {"one multicast", {4, {transfer(0, {0x10000}, {{1, 0x50000}, {2, 0x50000}, {3, 0x50000}}, 40)}}},
  };
  for (const auto& [name, problem] : problems) {
    const PreparedPhase phase = prepare(problem, 4);
    const MaterializedSchedule initial = greedy(phase);
    const ImprovedSchedule improved = improve(phase, initial);
    EXPECT_EQ(improved.strategy, kStrategyFullDuplex) << name;
    EXPECT_EQ(improved.improvements, 0u) << name;
    EXPECT_EQ(as_vector(improved.schedule.order()), as_vector(initial.order())) << name;
    EXPECT_EQ(improved.schedule.horizon(), initial.horizon()) << name;
    EXPECT_EQ(as_vector(improved.schedule.placements()), as_vector(initial.placements())) << name;
    EXPECT_EQ(improved.initial_horizon, initial.horizon()) << name;
    EXPECT_EQ(improved.endpoint_lower_bound, endpoint_work_lower_bound(phase.transfers(), 4)) << name;
  }
}

// Two transfers on four distinct tiles: the wave order materializes to the
// handed-in horizon, and a candidate that is only as short is not taken.
TEST(ImprovePendingSchedule, EqualMatchingWaveCandidateIsRejected) {
  const ExchangeScheduleProblem problem{
      4, {transfer(0, {0x10000}, {{1, 0x50000}}, 40), transfer(2, {0x10000}, {{3, 0x50000}}, 40)}};
  const PreparedPhase phase = prepare(problem, 4);
  const MaterializedSchedule initial = greedy(phase);
  const auto waves = order::point_to_point_matching_wave_order(phase.problem(), initial.order());
  ASSERT_TRUE(waves);
  const auto candidate = materialize(phase, *waves);
  ASSERT_TRUE(candidate);
  ASSERT_EQ(candidate->horizon(), initial.horizon());

  const ImprovedSchedule improved = improve(phase, initial);
  EXPECT_EQ(improved.strategy, kStrategyFullDuplex);
  EXPECT_EQ(improved.improvements, 0u);
  EXPECT_EQ(improved.schedule.horizon(), initial.horizon());
  EXPECT_EQ(as_vector(improved.schedule.order()), as_vector(initial.order()));
}

// Single-destination transfers, given as (source, destination) tile pairs,
// with word counts and a handed-in order drawn from `seed`. Each transfer
// reads and writes its own buffer, so no order is constrained.
struct Drawn {
  ExchangeScheduleProblem problem;
  Order initial_order;
};

Drawn draw(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& edges, unsigned seed, bool widen_first) {
  std::mt19937 random(seed);
  Drawn drawn{{0, {}}, Order(edges.size())};
  for (std::uint32_t k = 0; k < edges.size(); ++k) {
    const auto [from, to] = edges[k];
    drawn.problem.transfers.push_back(
        transfer(from, {0x10000u + 0x1000u * k}, {{to, 0x50000u + 0x1000u * k}}, 1 + random() % 64));
  }
  // A second destination on a tile no other transfer uses.
  if (widen_first) drawn.problem.transfers[0].destinations.push_back({31, 0x50000});
  std::iota(drawn.initial_order.begin(), drawn.initial_order.end(), 0u);
  std::shuffle(drawn.initial_order.begin(), drawn.initial_order.end(), random);
  return drawn;
}

// `counts[i]` transfers from tile i (or to tile i, when `receiving`), the
// other end cycling through `others` tiles from 10 on.
std::vector<std::pair<std::uint16_t, std::uint16_t>> star_edges(std::vector<int> counts, int others, bool receiving) {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> edges;
  int k = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    for (int j = 0; j < counts[i]; ++j, ++k) {
      const auto hub = static_cast<std::uint16_t>(i);
      const auto other = static_cast<std::uint16_t>(10 + k % others);
      edges.push_back(receiving ? std::pair{other, hub} : std::pair{hub, other});
    }
  }
  return edges;
}

// The wave estimate is ceil(transfers / max(1, min(senders, receivers))); a
// tile whose send or receive degree exceeds twice the estimate blocks the
// attempt. Whether it ran shows on handed-in orders that the wave order
// beats: a run attempt keeps a schedule at least that short (and says
// "matching-waves" when no repair improves on it), a blocked one never
// mentions waves, and on some of those orders ends longer than the waves.
TEST(ImprovePendingSchedule, MatchingWaveGate) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> edges;
    bool widen_first;  // give the first transfer a second destination
    bool attempted;
  };
  const std::vector<Case> cases = {
      // 12 transfers, 3 senders, 6 receivers: estimate 4, limit 8.
      {"a sender of 9", star_edges({9, 2, 1}, 6, false), false, false},
      {"a sender of 8", star_edges({8, 2, 2}, 6, false), false, true},
      {"a receiver of 9", star_edges({9, 2, 1}, 6, true), false, false},
      {"a receiver of 8", star_edges({8, 2, 2}, 6, true), false, true},
      // 13 transfers over 3 senders: the estimate rounds up to 5, limit 10.
      {"a sender of 9 among 13", star_edges({9, 2, 2}, 6, false), false, true},
      {"one transfer to two tiles", star_edges({8, 2, 2}, 6, false), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int beaten = 0;
    int labelled = 0;
    int longer = 0;
    for (unsigned seed = 0; seed < 200; ++seed) {
      const Drawn drawn = draw(c.edges, seed, c.widen_first);
      const PreparedPhase phase = prepare(drawn.problem, 32);
      auto initial = materialize(phase, drawn.initial_order);
      if (!initial) continue;  // a drawn order that cannot be encoded
      // The wave order of the same transfers, all point-to-point.
      const Drawn plain = draw(c.edges, seed, false);
      const PreparedPhase plain_phase = prepare(plain.problem, 32);
      const auto waves = order::point_to_point_matching_wave_order(plain_phase.problem(), initial->order());
      ASSERT_TRUE(waves) << seed;
      const auto candidate = materialize(phase, *waves);
      const std::uint32_t initial_horizon = initial->horizon();
      const ImprovedSchedule improved = improve(phase, std::move(*initial));
      labelled += improved.strategy == kStrategyMatchingWaves;
      if (!candidate || candidate->horizon() >= initial_horizon) continue;
      ++beaten;
      if (c.attempted) {
        EXPECT_LE(improved.schedule.horizon(), candidate->horizon()) << seed;
        EXPECT_NE(improved.strategy, kStrategyFullDuplex) << seed;
      } else {
        longer += improved.schedule.horizon() > candidate->horizon();
      }
    }
    EXPECT_GT(beaten, 0) << "no handed-in order that the waves beat";
    if (c.attempted) {
      EXPECT_GT(labelled, 0);
    } else {
      EXPECT_EQ(labelled, 0);
      EXPECT_GT(longer, 0);
    }
  }
}

// The improvement loop written out plainly, with the reason the
// repair passes stopped.
enum class Stop { SameOrder, NotMaterialized, NotShorter };

struct Expected {
  ImprovedSchedule improved;
  Stop stop;
};

bool wave_gate(const SchedulingProblem& problem) {
  const auto& transfers = problem.transfers;
  if (transfers.size() < 2) return false;
  std::vector<std::uint64_t> sends(problem.tile_count), receives(problem.tile_count);
  for (const auto& t : transfers) {
    if (t.destinations.size() != 1) return false;
    ++sends[t.source];
    ++receives[t.destinations[0].tile];
  }
  const auto busy = [](const std::vector<std::uint64_t>& v) {
    return static_cast<std::uint64_t>(std::ranges::count_if(v, [](std::uint64_t d) { return d > 0; }));
  };
  const std::uint64_t m = std::max<std::uint64_t>(1, std::min(busy(sends), busy(receives)));
  const std::uint64_t estimate = (transfers.size() + m - 1) / m;
  return std::max(std::ranges::max(sends), std::ranges::max(receives)) <= 2 * estimate;
}

Expected expected_improvement(const PreparedPhase& phase, MaterializedSchedule initial) {
  ImprovedSchedule result{std::move(initial), kStrategyFullDuplex, 0, 0,
                          endpoint_work_lower_bound(phase.transfers(), phase.tile_count())};
  result.initial_horizon = result.schedule.horizon();
  if (wave_gate(phase.problem())) {
    if (const auto order = order::point_to_point_matching_wave_order(phase.problem(), result.schedule.order())) {
      auto candidate = materialize(phase, *order);
      if (candidate && candidate->horizon() < result.schedule.horizon()) {
        result.schedule = std::move(*candidate);
        result.strategy = kStrategyMatchingWaves;
      }
    }
  }
  while (true) {
    auto order = order::critical_neighborhood_order(phase.problem(), result.schedule, false);
    if (!order) order = order::critical_neighborhood_order(phase.problem(), result.schedule, true);
    if (std::ranges::equal(*order, result.schedule.order())) return {std::move(result), Stop::SameOrder};
    auto candidate = materialize(phase, *order);
    if (!candidate) return {std::move(result), Stop::NotMaterialized};
    if (candidate->horizon() >= result.schedule.horizon()) return {std::move(result), Stop::NotShorter};
    result.schedule = std::move(*candidate);
    ++result.improvements;
    result.strategy = kStrategyCriticalNeighborhood;
  }
}

bool is_topological_permutation(const SchedulingProblem& problem, const Order& order) {
  std::vector<bool> placed(problem.transfers.size(), false);
  if (order.size() != placed.size()) return false;
  for (const std::uint32_t t : order) {
    if (t >= placed.size() || placed[t]) return false;
    for (const std::uint32_t p : problem.predecessors[t]) {
      if (!placed[p]) return false;
    }
    placed[t] = true;
  }
  return true;
}

// On generated phases of every family: the improved schedule is a complete
// topological order, its horizon lies between the endpoint bound and the
// greedy horizon, and the loop ends exactly where the plain model ends.
TEST(ImprovePendingSchedule, GeneratedPhases) {
  int stops[3] = {0, 0, 0};
  int accepted = 0;
  for (const auto family : tarn_snapshot_gen::kFamilies) {
    for (const std::uint16_t tiles : {8, 24}) {
      const auto snapshot = tarn_snapshot_gen::generate_snapshot(
          {.family = family, .tile_count = tiles, .transfers_per_phase = 60, .phases = 3, .seed = 11});
      ASSERT_TRUE(snapshot);
      for (const auto& problem : snapshot->phases) {
        const std::string label =
            fmt::format("{} {} tiles phase {}", tarn_snapshot_gen::to_string(family), tiles, problem.phase);
        const PreparedPhase phase = prepare(problem, tiles);
        const MaterializedSchedule initial = greedy(phase);
        const ImprovedSchedule improved = improve(phase, initial);

        EXPECT_TRUE(is_topological_permutation(phase.problem(), as_vector(improved.schedule.order()))) << label;
        EXPECT_LE(improved.schedule.horizon(), initial.horizon()) << label;
        EXPECT_GE(improved.schedule.horizon(), improved.endpoint_lower_bound) << label;
        EXPECT_EQ(improved.initial_horizon, initial.horizon()) << label;
        EXPECT_EQ(improved.endpoint_lower_bound, endpoint_work_lower_bound(phase.transfers(), tiles)) << label;
        EXPECT_EQ(improved.improvements > 0, improved.strategy == kStrategyCriticalNeighborhood) << label;

        const Expected expected = expected_improvement(phase, initial);
        EXPECT_EQ(improved.strategy, expected.improved.strategy) << label;
        EXPECT_EQ(improved.improvements, expected.improved.improvements) << label;
        EXPECT_EQ(as_vector(improved.schedule.order()), as_vector(expected.improved.schedule.order())) << label;
        EXPECT_EQ(improved.schedule.horizon(), expected.improved.schedule.horizon()) << label;
        ++stops[static_cast<int>(expected.stop)];
        accepted += improved.strategy != kStrategyFullDuplex;
      }
    }
  }
  // The corpus shows accepted candidates, and passes ended by an unchanged
  // order, by a candidate that was not strictly shorter and by one that
  // could not be materialized.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(stops[static_cast<int>(Stop::SameOrder)], 0);
  EXPECT_GT(stops[static_cast<int>(Stop::NotShorter)], 0);
  EXPECT_GT(stops[static_cast<int>(Stop::NotMaterialized)], 0);
}

}  // namespace
