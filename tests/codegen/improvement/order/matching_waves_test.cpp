// Matching-wave order: the hand-made cases, the matching against a brute-force
// maximum, and the order against a literal model that rebuilds every wave.
#include "codegen/exchange/improvement/order/matching_waves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "codegen/exchange/improvement/order/ready_matching.h"

namespace {

using namespace tarn_codegen::exchange;
using order::point_to_point_matching_wave_order;

// One single-destination transfer: reads `read` on its source tile, writes
// `write` on its destination tile.
struct Edge {
  std::uint16_t source;
  std::uint16_t destination;
  std::uint32_t read;
  std::uint32_t write;
};

PendingTransfer pending(const Edge& edge, std::uint32_t words = 1,
                        ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  PendingTransfer t;
  t.source = edge.source;
  t.source_addresses.push_back(edge.read);
  t.destinations.push_back({edge.destination, edge.write});
  t.words = words;
  t.width = width;
  if (width == ExchangeItemWidth::Paired64) t.partner = static_cast<std::uint16_t>(edge.source ^ 1);
  t.refresh_source_elements();
  return t;
}

struct OrderCase {
  const char* name;
  std::vector<Edge> transfers;
  std::vector<std::uint32_t> current;
  std::vector<std::uint32_t> expected;
};

TEST(MatchingWaveOrder, HandMadeCases) {
  const std::vector<OrderCase> cases = {
      // Tile 0 first takes A; tile 3 finds tile 1 taken, and the next phase
      // re-routes tile 0 to B: waves {B, C}, {A}.
      {"worked example", {{0, 1, 0x0, 0x0}, {0, 2, 0x10, 0x0}, {3, 1, 0x0, 0x10}}, {0, 1, 2}, {1, 2, 0}},
      // Only the earlier of two transfers of one pair is a candidate.
      {"same pair, index order", {{0, 1, 0x0, 0x0}, {0, 1, 0x10, 0x10}, {2, 3, 0x0, 0x0}}, {0, 1, 2}, {0, 2, 1}},
      {"same pair, swapped order", {{0, 1, 0x0, 0x0}, {0, 1, 0x10, 0x10}, {2, 3, 0x0, 0x0}}, {1, 0, 2}, {1, 2, 0}},
      // 1 reads what 0 writes on tile 1. Both of its tiles are free in the
      // first wave, yet it joins only the second.
      {"released joins the next wave", {{0, 1, 0x0, 0x100}, {1, 2, 0x100, 0x0}, {3, 4, 0x0, 0x0}}, {0, 1, 2}, {0, 2, 1}},
      // 1 reads what 0 wrote and shares its pair with 2, which comes later:
      // 2 is the pair's candidate in the first wave, 1 follows.
      {"released ahead of its pair's candidate",
       {{0, 1, 0x0, 0x100}, {1, 2, 0x100, 0x0}, {1, 2, 0x0, 0x10}},
       {0, 1, 2},
       {0, 2, 1}},
      // A chain 0 -> 1 -> 2 beside two transfers of one pair: one of each per wave.
      {"chain",
       {{0, 1, 0x0, 0x100}, {1, 2, 0x100, 0x100}, {2, 3, 0x100, 0x0}, {5, 6, 0x0, 0x0}, {5, 6, 0x10, 0x10}},
       {0, 1, 2, 3, 4},
       {0, 3, 1, 4, 2}},
      // A free destination found by a deeper layer: tile 2's only candidate
      // goes to tile 10, already taken by tile 0, whose other candidate is free.
      {"augmenting path of two steps",
       {{0, 10, 0x0, 0x0}, {1, 11, 0x0, 0x0}, {0, 11, 0x10, 0x10}, {1, 12, 0x10, 0x10}, {2, 10, 0x0, 0x20}},
       {0, 1, 2, 3, 4},
       {2, 3, 4, 0, 1}},
      {"empty phase", {}, {}, {}},
  };
  for (const OrderCase& c : cases) {
    std::vector<PendingTransfer> transfers;
    for (const Edge& edge : c.transfers) transfers.push_back(pending(edge));
    const SchedulingProblem problem(transfers, 16);
    const auto result = point_to_point_matching_wave_order(problem, c.current);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(*result, c.expected) << c.name;
  }
}

TEST(MatchingWaveOrder, NoneForPayloadsThatCannotBeSent) {
  struct Case {
    std::uint32_t words;
    ExchangeItemWidth width;
    bool ordered;
  };
  const Case cases[] = {
      {0, ExchangeItemWidth::Word32, false},
      {0, ExchangeItemWidth::Paired64, false},
      {3, ExchangeItemWidth::Paired64, false},
      {3, ExchangeItemWidth::Word32, true},
      {4, ExchangeItemWidth::Paired64, true},
  };
  for (const Case& c : cases) {
    // The payload under test is the second transfer: every transfer is checked, not only the first.
    const std::vector<PendingTransfer> transfers = {pending({2, 3, 0x0, 0x0}), pending({4, 5, 0x0, 0x0}, c.words, c.width)};
    const SchedulingProblem problem(transfers, 8);
    const std::vector<std::uint32_t> current = {0, 1};
    EXPECT_EQ(point_to_point_matching_wave_order(problem, current).has_value(), c.ordered)
        << c.words << " words " << to_string(c.width);
  }
}

// Largest matching of sources to distinct destinations, by trying every choice.
std::size_t brute_force_matching(const std::vector<std::vector<std::uint16_t>>& destinations, std::size_t source,
                                 std::vector<bool>& used) {
  if (source == destinations.size()) return 0;
  std::size_t best = brute_force_matching(destinations, source + 1, used);
  for (const std::uint16_t d : destinations[source]) {
    if (used[d]) continue;
    used[d] = true;
    best = std::max(best, 1 + brute_force_matching(destinations, source + 1, used));
    used[d] = false;
  }
  return best;
}

TEST(ReadyMatching, FindsAMaximumMatching) {
  std::mt19937 random(5301);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  constexpr std::uint16_t kTiles = 8;
  order::ReadyMatching matching(kTiles);  // one instance: each call must start from an empty matching
  for (int round = 0; round < 3000; ++round) {
    // Sources are a random subset of the tiles in random order; each has
    // candidates to distinct destinations, numbered in one sequence.
    std::vector<std::uint16_t> sources(kTiles);
    for (std::uint16_t s = 0; s < kTiles; ++s) sources[s] = s;
    std::shuffle(sources.begin(), sources.end(), random);
    sources.resize(1 + pick(kTiles));
    std::vector<std::vector<std::uint32_t>> candidates(kTiles);
    std::vector<std::uint16_t> destination;
    std::vector<std::uint16_t> owner;
    std::vector<std::vector<std::uint16_t>> destinations_of;
    const std::uint32_t density = 1 + pick(4);
    for (const std::uint16_t s : sources) {
      std::vector<std::uint16_t> to;
      for (std::uint16_t d = 0; d < kTiles; ++d) {
        if (pick(8) < density) to.push_back(d);
      }
      if (to.empty()) to.push_back(static_cast<std::uint16_t>(pick(kTiles)));
      std::shuffle(to.begin(), to.end(), random);
      for (const std::uint16_t d : to) {
        candidates[s].push_back(static_cast<std::uint32_t>(destination.size()));
        destination.push_back(d);
        owner.push_back(s);
      }
      destinations_of.push_back(to);
    }

    // The distinct destinations, or a loose bound: the same maximum either way.
    const std::set<std::uint16_t> distinct(destination.begin(), destination.end());
    const std::size_t destination_count = round % 2 == 0 ? distinct.size() : kTiles;
    const auto matched = matching.match(sources, candidates, destination, destination_count);
    std::vector<bool> used(kTiles, false);
    ASSERT_EQ(matched.size(), brute_force_matching(destinations_of, 0, used)) << "round " << round;
    std::set<std::uint16_t> matched_sources;
    std::set<std::uint16_t> matched_destinations;
    for (const std::uint32_t c : matched) {
      ASSERT_LT(c, destination.size());
      matched_sources.insert(owner[c]);
      matched_destinations.insert(destination[c]);
    }
    EXPECT_EQ(matched_sources.size(), matched.size()) << "a source matched twice, round " << round;
    EXPECT_EQ(matched_destinations.size(), matched.size()) << "a destination matched twice, round " << round;
  }
}

// The order as the text states it: every wave rebuilds the candidates, the
// source order and the matching from scratch.
class LiteralWaves {
 public:
  LiteralWaves(const SchedulingProblem& problem, std::span<const std::uint32_t> current)
      : problem_(problem), current_(current) {}

  std::optional<std::vector<std::uint32_t>> run() {
    const auto transfers = problem_.transfers;
    const std::size_t n = transfers.size();
    const std::size_t tiles = problem_.tile_count;
    std::vector<std::uint32_t> position(n);
    for (std::uint32_t p = 0; p < n; ++p) position[current_[p]] = p;
    std::vector<std::size_t> remaining(n);
    for (std::uint32_t t = 0; t < n; ++t) remaining[t] = problem_.predecessors[t].size();
    std::vector<std::map<std::uint16_t, std::set<std::pair<std::uint32_t, std::uint32_t>>>> ready(tiles);
    const auto destination = [&](std::uint32_t t) { return transfers[t].destinations[0].tile; };
    for (std::uint32_t t = 0; t < n; ++t) {
      const PendingTransfer& transfer = transfers[t];
      if (transfer.words == 0 || (transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 != 0)) {
        return std::nullopt;
      }
      if (remaining[t] == 0) ready[transfer.source][destination(t)].insert({position[t], t});
    }
    std::vector<std::uint32_t> output;
    while (output.size() < n) {
      candidates_.assign(tiles, {});
      sources_.clear();
      for (std::uint16_t s = 0; s < tiles; ++s) {
        for (const auto& [d, set] : ready[s]) candidates_[s].push_back(set.begin()->second);
        std::sort(candidates_[s].begin(), candidates_[s].end(),
                  [&](std::uint32_t a, std::uint32_t b) { return position[a] < position[b]; });
        if (!candidates_[s].empty()) sources_.push_back(s);
      }
      std::sort(sources_.begin(), sources_.end(), [&](std::uint16_t a, std::uint16_t b) {
        return position[candidates_[a].front()] < position[candidates_[b].front()];
      });
      matched_transfer_.assign(tiles, std::nullopt);
      matched_source_.assign(tiles, std::nullopt);
      layer_.assign(tiles, std::nullopt);
      for (;;) {
        std::vector<std::uint16_t> queue;
        for (const std::uint16_t s : sources_) {
          if (matched_transfer_[s]) {
            layer_[s] = std::nullopt;
          } else {
            layer_[s] = 0;
            queue.push_back(s);
          }
        }
        bool free_found = false;
        for (std::size_t head = 0; head < queue.size(); ++head) {
          const std::uint16_t s = queue[head];
          for (const std::uint32_t t : candidates_[s]) {
            const auto s2 = matched_source_[destination(t)];
            if (s2 && !layer_[*s2]) {
              layer_[*s2] = *layer_[s] + 1;
              queue.push_back(*s2);
            }
            if (!s2) free_found = true;
          }
        }
        if (!free_found) break;
        bool any = false;
        for (const std::uint16_t s : sources_) {
          if (!matched_transfer_[s] && augment(s)) any = true;
        }
        if (!any) break;
      }
      std::vector<std::uint32_t> wave;
      for (std::uint16_t s = 0; s < tiles; ++s) {
        if (matched_transfer_[s]) wave.push_back(*matched_transfer_[s]);
      }
      if (wave.empty()) return std::nullopt;
      std::sort(wave.begin(), wave.end(), [&](std::uint32_t a, std::uint32_t b) { return position[a] < position[b]; });
      for (const std::uint32_t t : wave) {
        auto& by_destination = ready[transfers[t].source];
        auto& set = by_destination[destination(t)];
        set.erase({position[t], t});
        if (set.empty()) by_destination.erase(destination(t));
        output.push_back(t);
        for (const std::uint32_t u : problem_.successors[t]) {
          if (--remaining[u] == 0) ready[transfers[u].source][destination(u)].insert({position[u], u});
        }
      }
    }
    return output;
  }

 private:
  bool augment(std::uint16_t s) {
    for (const std::uint32_t t : candidates_[s]) {
      const std::uint16_t d = problem_.transfers[t].destinations[0].tile;
      const auto s2 = matched_source_[d];
      const bool take = s2 ? (layer_[*s2] && *layer_[*s2] == *layer_[s] + 1 && augment(*s2)) : true;
      if (take) {
        matched_transfer_[s] = t;
        matched_source_[d] = s;
        return true;
      }
    }
    layer_[s] = std::nullopt;
    return false;
  }

  const SchedulingProblem& problem_;
  std::span<const std::uint32_t> current_;
  std::vector<std::vector<std::uint32_t>> candidates_;
  std::vector<std::uint16_t> sources_;
  std::vector<std::optional<std::uint32_t>> matched_transfer_;
  std::vector<std::optional<std::uint16_t>> matched_source_;
  std::vector<std::optional<std::uint32_t>> layer_;
};

// Point-to-point transfers on few tiles and a small address pool, so that
// pairs repeat and reads and writes overlap into dependency chains.
ExchangeScheduleProblem random_problem(std::mt19937& random, std::uint16_t tiles, std::uint32_t count,
                                       std::uint32_t addresses) {
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  ExchangeScheduleProblem problem;
  for (std::uint32_t i = 0; i < count; ++i) {
    ExchangeScheduleTransfer transfer;
    transfer.source = static_cast<std::uint16_t>(pick(tiles));
    const auto destination = static_cast<std::uint16_t>((transfer.source + 1 + pick(tiles - 1)) % tiles);
    transfer.words = 1 + pick(4);
    transfer.source_addresses.push_back(16 * pick(addresses));
    transfer.destinations.push_back({destination, 16 * pick(addresses)});
    problem.transfers.push_back(transfer);
  }
  return problem;
}

// A random topological order: any ready transfer may come next.
std::vector<std::uint32_t> random_topological_order(const SchedulingProblem& problem, std::mt19937& random) {
  const std::size_t n = problem.transfers.size();
  std::vector<std::size_t> remaining(n);
  std::vector<std::uint32_t> ready;
  for (std::uint32_t t = 0; t < n; ++t) {
    remaining[t] = problem.predecessors[t].size();
    if (remaining[t] == 0) ready.push_back(t);
  }
  std::vector<std::uint32_t> result;
  while (!ready.empty()) {
    const std::size_t i = random() % ready.size();
    const std::uint32_t t = ready[i];
    ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(i));
    result.push_back(t);
    for (const std::uint32_t u : problem.successors[t]) {
      if (--remaining[u] == 0) ready.push_back(u);
    }
  }
  return result;
}

TEST(MatchingWaveOrder, EqualsTheLiteralModelOnRandomPhases) {
  struct Shape {
    std::uint16_t tiles;
    std::uint32_t max_transfers;
    std::uint32_t addresses;  // smaller pool: more dependencies
    int rounds;
  };
  const Shape shapes[] = {
      {2, 12, 2, 300}, {4, 30, 3, 600}, {6, 40, 8, 600}, {8, 60, 64, 300}, {40, 400, 6, 40}, {64, 600, 200, 20},
  };
  std::mt19937 random(530);
  for (const Shape& shape : shapes) {
    for (int round = 0; round < shape.rounds; ++round) {
      const auto snapshot =
          random_problem(random, shape.tiles, 1 + static_cast<std::uint32_t>(random() % shape.max_transfers), shape.addresses);
      const auto transfers = pending_from_problem(snapshot, shape.tiles);
      ASSERT_TRUE(transfers.has_value());
      const SchedulingProblem problem(*transfers, shape.tiles);
      const auto current = random_topological_order(problem, random);
      ASSERT_EQ(current.size(), transfers->size());

      const auto expected = LiteralWaves(problem, current).run();
      const auto result = point_to_point_matching_wave_order(problem, current);
      ASSERT_TRUE(expected.has_value());
      ASSERT_EQ(result, expected) << shape.tiles << " tiles, round " << round;

      // The order places every transfer once, after its predecessors.
      std::vector<std::size_t> at(result->size(), SIZE_MAX);
      for (std::size_t i = 0; i < result->size(); ++i) at[(*result)[i]] = i;
      for (std::uint32_t t = 0; t < at.size(); ++t) {
        ASSERT_NE(at[t], SIZE_MAX);
        for (const std::uint32_t p : problem.predecessors[t]) ASSERT_LT(at[p], at[t]);
      }
    }
  }
}

}  // namespace
