// The scheduling problem: conversion, dependency graph, pressure and receive configuration.
#include "codegen/exchange/core/problem.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <type_traits>

#include "codegen/pending_fixtures.h"

namespace {

using namespace tarn_codegen::exchange;
using problem_test::pending;

using Edges = std::set<std::pair<std::uint32_t, std::uint32_t>>;

// Edges are collected from both the predecessor and the successor lists, and the two must match,
// so every test using this also checks that the graph's two views mirror each other.
Edges edges_of(const SchedulingProblem& problem) {
  Edges edges;
  for (std::uint32_t to = 0; to < problem.predecessors.size(); ++to) {
    for (const std::uint32_t from : problem.predecessors[to]) edges.emplace(from, to);
  }
  Edges forward;
  for (std::uint32_t from = 0; from < problem.successors.size(); ++from) {
    for (const std::uint32_t to : problem.successors[from]) forward.emplace(from, to);
  }
  EXPECT_EQ(edges, forward) << "predecessor and successor lists disagree";
  return edges;
}

// b must follow a (a < b) when both touch one byte of one tile, at least one
// of them writes it, and no third transfer writes that byte in between.
Edges brute_force_edges(std::span<const PendingTransfer> transfers) {
  // tile -> byte -> accesses (transfer, write) in transfer order
  std::map<std::uint16_t, std::map<std::uint64_t, std::vector<std::pair<std::uint32_t, bool>>>> bytes;
  // Each byte is recorded in transfer order, 4 bytes per word: source spans count as reads on the
  // source tile, destination spans as writes on their tiles, and 4ull keeps the span end from
  // wrapping near the top of the 32-bit range.
  for (std::uint32_t t = 0; t < transfers.size(); ++t) {
    const auto& transfer = transfers[t];
    for (const std::uint32_t a : transfer.source_addresses) {
      for (std::uint64_t b = a; b < a + 4ull * transfer.words; ++b) bytes[transfer.source][b].emplace_back(t, false);
    }
    for (const auto& d : transfer.destinations) {
      for (std::uint64_t b = d.address; b < d.address + 4ull * transfer.words; ++b) bytes[d.tile][b].emplace_back(t, true);
    }
  }
  Edges edges;
  for (const auto& [tile, per_byte] : bytes) {
    for (const auto& [byte, accesses] : per_byte) {
      for (std::size_t i = 0; i < accesses.size(); ++i) {
        for (std::size_t j = i + 1; j < accesses.size(); ++j) {
          const auto [a, a_writes] = accesses[i];
          const auto [b, b_writes] = accesses[j];
          // Two reads never conflict, and a transfer's own read and write of one byte need no
          // edge.
          if (a == b || !(a_writes || b_writes)) continue;
          bool written_between = false;
          // A write by a third transfer between the pair hides the older access; only reads in
          // between do not, so W0, W1, R2 gives 0->1 and 1->2 but not 0->2, while R0, R4, W5 gives
          // both 0->5 and 4->5.
          for (std::size_t k = i + 1; k < j; ++k) {
            if (accesses[k].second && accesses[k].first != a && accesses[k].first != b) written_between = true;
          }
          if (!written_between) edges.emplace(a, b);
        }
      }
    }
  }
  return edges;
}

TEST(SchedulingProblem, DependencyGraphMatchesPairwiseModel) {
  // A fixed seed keeps every round reproducible when a mismatch is reported.
  std::mt19937 random(20261211);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  for (int round = 0; round < 400; ++round) {
    // Few tiles, word-aligned addresses below 48 and at most 5 words keep the spans small enough
    // that they often overlap.
    const std::uint16_t tiles = static_cast<std::uint16_t>(2 + pick(3));
    std::vector<PendingTransfer> transfers;
    const std::uint32_t count = 1 + pick(8);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto source = static_cast<std::uint16_t>(pick(tiles));
      std::vector<std::uint32_t> sources;
      for (std::uint32_t s = 0, n = 1 + pick(2); s < n; ++s) sources.push_back(4 * pick(12));
      std::vector<ExchangeScheduleDestination> destinations;
      for (std::uint16_t d = 0; d < tiles; ++d) {
        if (d != source && pick(2) == 0) destinations.push_back({d, 4 * pick(12)});
      }
      // When no destination was drawn, the next tile receives at 0, so every transfer has at least
      // one.
      if (destinations.empty()) destinations.push_back({static_cast<std::uint16_t>((source + 1) % tiles), 0});
      transfers.push_back(pending(source, sources, destinations, 1 + pick(5)));
    }
    const SchedulingProblem problem(transfers, tiles);
    const Edges edges = edges_of(problem);
    ASSERT_EQ(edges, brute_force_edges(transfers)) << "round " << round;
    for (std::uint32_t t = 0; t < problem.predecessors.size(); ++t) {
      const auto list = problem.predecessors[t];
      // Predecessor lists must come out sorted.
      EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
      for (const std::uint32_t from : list) EXPECT_LT(from, t);  // no self-edges, always forward
    }
  }
}

TEST(SchedulingProblem, EdgesOfTheBasicHazards) {
  const std::vector<PendingTransfer> transfers = {
      pending(0, {0x100}, {{1, 0x2000}}, 4),  // 0 writes tile 1 [0x2000, 0x2010)
      pending(2, {0x100}, {{1, 0x2000}}, 4),  // 1 writes the same bytes: after 0
      pending(1, {0x2004}, {{3, 0x0}}, 1),    // 2 reads them: after 1 only
      pending(1, {0x2010}, {{3, 0x40}}, 1),   // 3 reads right after them: merely touching
      pending(0, {0x100}, {{2, 0x0}}, 4),     // 4 reads what 0 and 1 read on tile 0 and 2: no edge
      pending(3, {0x0}, {{0, 0x100}}, 1),     // 5 writes what 0 and 4 read on tile 0: after 0 and 4
  };
  const SchedulingProblem problem(transfers, 4);
  // Transfer 2 writes tile 3 [0, 4) before 5 reads it, giving 2->5; transfer 3 writes tile 3 at
  // 0x40 and touches nothing later transfers use, so it has no edge.
  EXPECT_EQ(edges_of(problem), (Edges{{0, 1}, {1, 2}, {0, 5}, {4, 5}, {2, 5}}));
}

TEST(SchedulingProblem, PressureCountsItemsPerOccupiedTile) {
  const std::vector<PendingTransfer> transfers = {
      pending(2, {0x100}, {{5, 0x0}, {6, 0x0}}, 8, ExchangeItemWidth::Paired64),  // 4 items on 2, 3, 5, 6
      pending(0, {0x100}, {{5, 0x800}}, 8),                                      // 8 items on 0, 5
  };
  const SchedulingProblem problem(transfers, 8);
  // Transfer 0 counts its 4 paired items on source 2, partner 3 and destinations 5 and 6; transfer
  // 1 counts 8 items on 0 and 5, so tile 5 totals 4 + 8 = 12.
  EXPECT_EQ(problem.pressure, (std::vector<std::uint64_t>{8, 0, 4, 4, 0, 12, 4, 0}));
}

TEST(SchedulingProblem, EmptyProblem) {
  const std::vector<PendingTransfer> none;
  const SchedulingProblem problem(none, 3);
  EXPECT_EQ(problem.predecessors.size(), 0u);
  EXPECT_EQ(problem.pressure, (std::vector<std::uint64_t>{0, 0, 0}));
  // With no transfers every tile has zero receives and zero base, one entry per tile.
  EXPECT_EQ(receive_configuration(none, 3), (ReceiveConfiguration{{0, 0, 0}, {0, 0, 0}}));
}

// A problem views its transfer list, so a temporary list is refused.
static_assert(std::is_constructible_v<SchedulingProblem, std::vector<PendingTransfer>&, std::uint16_t>);
static_assert(std::is_constructible_v<SchedulingProblem, const std::vector<PendingTransfer>&, std::uint16_t>);
static_assert(std::is_constructible_v<SchedulingProblem, std::span<const PendingTransfer>, std::uint16_t>);
static_assert(!std::is_constructible_v<SchedulingProblem, std::vector<PendingTransfer>, std::uint16_t>);
static_assert(!std::is_constructible_v<SchedulingProblem, const std::vector<PendingTransfer>, std::uint16_t>);

// A tile outside the phase would index past the per-tile tables; validation
// lets one through (the partner of the last tile of an odd tile count), so
// the constructor stops the process in every build.
TEST(SchedulingProblemDeathTest, TileOutsideThePhaseStopsTheProcess) {
  // The valid transfer comes first, so the bad one is always reported as transfer 1.
  const PendingTransfer valid = pending(0, {0x0}, {{1, 0x100}}, 2);
  const struct {
    const char* name;
    PendingTransfer transfer;
    const char* message;
  } cases[] = {
      {"paired from the last tile of an odd count", pending(2, {0x0}, {{0, 0x100}}, 4, ExchangeItemWidth::Paired64),
       "SchedulingProblem: transfer 1 names partner tile 3, but the phase has 3 tiles"},
      {"source", pending(3, {0x0}, {{0, 0x100}}, 1),
       "SchedulingProblem: transfer 1 names source tile 3, but the phase has 3 tiles"},
      {"destination", pending(0, {0x0}, {{1, 0x100}, {7, 0x100}}, 1),
       "SchedulingProblem: transfer 1 names destination tile 7, but the phase has 3 tiles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PendingTransfer> transfers = {valid, c.transfer};
    // Each case must end the process with its own message, naming the kind of tile out of range.
    EXPECT_DEATH(SchedulingProblem(transfers, 3), c.message);
  }
}

TEST(SchedulingProblem, ReceiveConfiguration) {
  const std::vector<PendingTransfer> transfers = {
      pending(0, {0x0}, {{1, 0x2000}}, 1),               // tile 1's only receive
      pending(0, {0x0}, {{2, 0x3000}, {3, 0x3000}}, 1),  // two destinations: no base
      pending(0, {0x0}, {{4, 0x4000}}, 1),
      pending(1, {0x0}, {{4, 0x5000}}, 1),               // tile 4 receives twice: no base
  };
  EXPECT_EQ(receive_configuration(transfers, 5),
            (ReceiveConfiguration{{0, 1, 1, 1, 2}, {0, 0x2000, 0, 0, 0}}));
  // With only 4 tiles, destination tile 4 is out of range, so the call returns InvalidDestination
  // instead of a configuration.
  EXPECT_EQ(receive_configuration(transfers, 4).error(), ExchangeLoweringError(ExchangeLoweringError::InvalidDestination{}));
}

TEST(PendingTransfer, ConversionCarriesEverythingAndCollectsSourceElements) {
  ExchangeScheduleProblem problem{3, {}};
  ExchangeScheduleTransfer t;
  t.source = 4;
  // Three source addresses mean three iterations, and each iteration's span contributes its memory
  // elements.
  t.source_addresses = {0x7FFF8, 0x0, 0x3FF8};
  t.destinations = {{0, 0x100}, {9, 0x200}};
  t.words = 4;
  t.width = ExchangeItemWidth::Paired64;
  problem.transfers = {t, t};
  problem.transfers[1].width = ExchangeItemWidth::Word32;
  problem.transfers[1].source_addresses = {0x10};
  const auto converted = pending_from_problem(problem, 10);
  ASSERT_TRUE(converted) << converted.error().message();
  ASSERT_EQ(converted->size(), 2u);
  const PendingTransfer& first = (*converted)[0];
  // The paired transfer from tile 4 gets partner 5; value carries each transfer's index in the
  // problem.
  EXPECT_EQ(first.partner, std::optional<std::uint16_t>(5));
  EXPECT_EQ(first.value, 0u);
  EXPECT_EQ((*converted)[1].value, 1u);
  EXPECT_EQ((*converted)[1].partner, std::nullopt);
  // 4 words make 2 paired items but 4 single-word items.
  EXPECT_EQ(first.item_count(), 2u);
  EXPECT_EQ((*converted)[1].item_count(), 4u);
  // Every iteration's span counts: 0x7FFF8 crosses into region 1, 0x3FF8 into element 1.
  EXPECT_EQ(first.source_elements,
            (SpanElements{ExchangeMemoryElement{0, 0}, ExchangeMemoryElement{0, 1}, ExchangeMemoryElement{0, 31},
                          ExchangeMemoryElement{1, 0}}));
  // Pressure falls on the source, then the partner, then each destination in order: 4, 5, 0, 9.
  EXPECT_EQ(first.pressure_resources(), (absl::InlinedVector<std::uint16_t, 4>{4, 5, 0, 9}));
}

}  // namespace
