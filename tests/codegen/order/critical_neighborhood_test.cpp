// Critical-neighbourhood repair order: neighbourhood, ranking, queue work,
// and a differential check against a plain model of the repair rules.
#include "codegen/exchange/order/critical_neighborhood.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "captured_log.h"
#include "codegen/exchange/order/critical_neighborhood_detail.h"

namespace {

using namespace tarn_codegen::exchange;
namespace order = tarn_codegen::exchange::order;
using Order = std::vector<std::uint32_t>;
using Placements = std::vector<std::optional<TransferPlacement>>;

constexpr std::uint64_t kNoBudget = std::numeric_limits<std::uint64_t>::max();

// A transfer built directly, without the snapshot checks, so that payloads
// beyond the snapshot limits can be tried. Destinations are (tile, address).
PendingTransfer make(std::uint16_t source, std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations,
                     std::uint32_t words, std::uint32_t source_address = 0x40000) {
  PendingTransfer transfer;
  transfer.source = source;
  transfer.words = words;
  transfer.source_addresses.push_back(source_address);
  for (const auto& [tile, address] : destinations) transfer.destinations.push_back({tile, address});
  return transfer;
}

// Transfers and the problem that views them; pinned in place for that view.
struct Phase {
  Phase(std::vector<PendingTransfer> list, std::uint16_t tiles)
      : transfers(std::move(list)), problem(transfers, tiles) {}
  Phase(const Phase&) = delete;
  Phase& operator=(const Phase&) = delete;

  std::vector<PendingTransfer> transfers;
  SchedulingProblem problem;
};

// Every transfer placed, ends rising along `current`, each one's critical
// predecessor the one before it: the whole order is the critical chain.
Placements chain_along(const Order& current) {
  Placements placements(current.size());
  for (std::size_t i = 0; i < current.size(); ++i) {
    TransferPlacement placement;
    placement.end = static_cast<std::uint32_t>(i + 1);
    if (i > 0) placement.critical_predecessor = current[i - 1];
    placements[current[i]] = placement;
  }
  return placements;
}

// Placements by (transfer, end, critical predecessor); the others unplaced.
using Placed = std::tuple<std::uint32_t, std::uint32_t, std::optional<std::uint32_t>>;
Placements placed(std::size_t n, std::vector<Placed> list) {
  Placements placements(n);
  for (const auto& [t, end, predecessor] : list) placements[t] = TransferPlacement{predecessor, 0, end, 0};
  return placements;
}

using test_support::CapturedLog;
constexpr std::string_view kRepairEvents = "tarn_codegen::exchange::order=debug";

std::string event(std::string_view message, std::string_view fields) {
  return std::string(R"("target":"tarn_codegen::exchange::order","message":")") + std::string(message) +
         R"(","fields":{)" + std::string(fields) + "}}";
}

// ---------------------------------------------------------------------------
// The neighbourhood.

struct NeighborhoodCase {
  const char* name;
  std::vector<PendingTransfer> transfers;
  std::uint16_t tiles;
  Order current;
  Placements placements;
  Order members;
};

// Ten transfers from tile 0, each to its own tile: tile 0's sequence has ten
// occupants (radius 3), every other tile one.
std::vector<PendingTransfer> ten_from_one_tile() {
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t i = 0; i < 10; ++i) transfers.push_back(make(0, {{static_cast<std::uint16_t>(i + 1), 0}}, 1));
  return transfers;
}

TEST(RepairNeighborhood, ChainAndRadius) {
  const Order identity10 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Order shuffled10 = {9, 8, 7, 6, 5, 0, 1, 2, 3, 4};
  const std::vector<NeighborhoodCase> cases = {
      {"radius 3 around index 5", ten_from_one_tile(), 11, identity10, placed(10, {{5, 7, {}}}), {2, 3, 4, 5, 6, 7, 8}},
      {"radius 3 around index 1, clipped", ten_from_one_tile(), 11, identity10, placed(10, {{1, 7, {}}}),
       {0, 1, 2, 3, 4}},
      // Places count in the current order, not by index: index 5 of the
      // sequence is transfer 0.
      {"sequence in current order", ten_from_one_tile(), 11, shuffled10, placed(10, {{0, 7, {}}}),
       {0, 1, 2, 3, 5, 6, 7}},
      // The chain runs from 5 to its critical predecessor 2; both grow.
      {"chain of two", ten_from_one_tile(), 11, identity10, placed(10, {{5, 9, 2}, {2, 3, {}}}),
       {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"tie on the latest end goes to the higher index", ten_from_one_tile(), 11, identity10,
       placed(10, {{1, 9, {}}, {8, 9, {}}, {3, 2, {}}}), {5, 6, 7, 8, 9}},
      // The chain follows critical predecessors and stops at an unplaced one.
      {"chain stops at an unplaced predecessor", ten_from_one_tile(), 11, identity10,
       placed(10, {{9, 9, 0}, {0, 1, 7}}), {0, 1, 2, 3, 6, 7, 8, 9}},
      // A cycle of predecessors stops where it comes back to a marked transfer.
      {"chain stops at a marked transfer", ten_from_one_tile(), 11, identity10,
       placed(10, {{9, 9, 0}, {0, 1, 9}}), {0, 1, 2, 3, 6, 7, 8, 9}},
      {"no placed transfer", ten_from_one_tile(), 11, identity10, Placements(10), {}},
      // The loopback lists transfer 1 twice on tile 0: five occupants, radius
      // 2, so transfer 0 at index 0 reaches index 2, the second listing of 1.
      {"a transfer listed once per occurrence",
       {make(0, {{1, 0}}, 1), make(0, {{0, 0x100}, {2, 0}}, 1), make(0, {{3, 0}}, 1), make(0, {{4, 0}}, 1)},
       5, {0, 1, 2, 3}, placed(4, {{0, 9, {}}}), {0, 1}},
  };
  for (const auto& c : cases) {
    const Phase phase(c.transfers, c.tiles);
    EXPECT_EQ(order::detail::repair_neighborhood(phase.problem, c.current, c.placements), c.members) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Orders of hand-made phases, both modes.

struct OrderCase {
  const char* name;
  std::vector<PendingTransfer> transfers;
  std::uint16_t tiles;
  Order current;
  Placements placements;
  Order broader;
  Order local;
};

// A long transfer and a short one from tile 0, and a short one elsewhere: the
// broader repair moves the free one ahead of the one waiting for tile 0.
std::vector<PendingTransfer> waiting_on_tile_0() {
  return {make(0, {{1, 0}}, 8), make(0, {{2, 0}}, 1), make(3, {{4, 0}}, 1)};
}

// Five payloads of 2^30 - 1 words from tile 0 and one small transfer: the
// fifth large one would end beyond the u32 cycle range.
std::vector<PendingTransfer> five_large_from_tile_0(std::uint32_t words) {
  std::vector<PendingTransfer> transfers;
  for (std::uint16_t i = 1; i <= 5; ++i) transfers.push_back(make(0, {{i, 0}}, words));
  transfers.push_back(make(6, {{7, 0}}, 1));
  return transfers;
}

TEST(CriticalNeighborhoodOrder, HandMadePhases) {
  constexpr std::uint32_t kLarge = (1u << 30) - 1;
  const std::vector<OrderCase> cases = {
      {"one transfer", {make(0, {{1, 0}}, 1)}, 2, {0}, chain_along({0}), {0}, {0}},
      {"no transfer", {}, 2, {}, {}, {}, {}},
      {"no placed transfer: copy", waiting_on_tile_0(), 5, {0, 1, 2}, Placements(3), {0, 1, 2}, {0, 1, 2}},
      // Transfer 2 alone on its tiles is the whole neighbourhood.
      {"neighbourhood of one: copy", waiting_on_tile_0(), 5, {0, 1, 2}, placed(3, {{2, 9, {}}}), {0, 1, 2}, {0, 1, 2}},
      {"repair", waiting_on_tile_0(), 5, {0, 1, 2}, chain_along({0, 1, 2}), {0, 2, 1}, {0, 1, 2}},
      // Transfers 1 and 2 end last together; the chain starts at 2, alone on
      // its tiles, so nothing changes.
      {"latest-end tie to the higher index: copy", waiting_on_tile_0(), 5, {0, 1, 2},
       placed(3, {{1, 9, {}}, {2, 9, {}}}), {0, 1, 2}, {0, 1, 2}},
      // Now the higher index is transfer 1, next to 0 on tile 0.
      {"latest-end tie to the higher index: repair",
       {make(3, {{4, 0}}, 1), make(0, {{1, 0}}, 8), make(0, {{2, 0}}, 1)}, 5, {1, 2, 0},
       placed(3, {{0, 9, {}}, {2, 9, {}}}), {1, 0, 2}, {1, 2, 0}},
      {"end cycle beyond u32: copy", five_large_from_tile_0(kLarge), 8, {0, 1, 2, 3, 4, 5},
       chain_along({0, 1, 2, 3, 4, 5}), {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}},
      {"end cycle within u32", five_large_from_tile_0(kLarge / 2), 8, {0, 1, 2, 3, 4, 5},
       chain_along({0, 1, 2, 3, 4, 5}), {0, 5, 1, 2, 3, 4}, {0, 1, 2, 3, 5, 4}},
      {"payload bytes beyond u32: copy", {make(0, {{1, 0}}, 1u << 30), make(0, {{2, 0}}, 1), make(3, {{4, 0}}, 1)}, 5,
       {0, 1, 2}, chain_along({0, 1, 2}), {0, 1, 2}, {0, 1, 2}},
      // Transfer 2 continues transfer 0's stream on tile 1 and overtakes the
      // head of its group, 1, in the same window (n = 4: windows of 2).
      {"stream continuation beats the head",
       {make(0, {{1, 0x0}}, 4), make(0, {{1, 0x40}}, 4), make(0, {{1, 0x10}}, 4), make(2, {{3, 0}}, 1)}, 4,
       {0, 3, 1, 2}, chain_along({0, 3, 1, 2}), {0, 3, 2, 1}, {0, 3, 2, 1}},
      // 2 continues 0 on tiles 1 and 2, the head 1 only on tile 3.
      {"more continuations win",
       {make(0, {{1, 0x0}, {2, 0x0}, {3, 0x0}}, 4), make(0, {{1, 0x200}, {2, 0x200}, {3, 0x10}}, 4),
        make(0, {{1, 0x10}, {2, 0x10}, {3, 0x300}}, 4), make(4, {{5, 0}}, 1)},
       6, {0, 3, 1, 2}, chain_along({0, 3, 1, 2}), {0, 3, 2, 1}, {0, 3, 2, 1}},
      // 0's stream on tile 1 ends at 2^32: it continues nowhere, not at 0.
      {"stream end beyond u32",
       {make(0, {{1, 0xFFFFFFF0}}, 4), make(0, {{1, 0x40}}, 4), make(0, {{1, 0x0}}, 4), make(2, {{3, 0}}, 1)}, 4,
       {0, 3, 1, 2}, chain_along({0, 3, 1, 2}), {0, 3, 1, 2}, {0, 3, 1, 2}},
      // The same continuation one window later is not offered.
      {"continuation in another window",
       {make(0, {{1, 0x0}}, 4), make(0, {{1, 0x40}}, 4), make(0, {{1, 0x10}}, 4), make(2, {{3, 0}}, 1),
        make(4, {{5, 0}}, 1)},
       6, {0, 3, 1, 4, 2}, chain_along({0, 3, 1, 4, 2}), {0, 3, 4, 1, 2}, {0, 3, 4, 1, 2}},
      // Equal start, window and continuations: the neighbourhood member 1
      // beats 0, which comes first and has as much pressure. Only 1 and 3
      // (beside it on tile 2) are in the neighbourhood.
      {"neighbourhood member wins a tie",
       {make(0, {{1, 0}}, 1), make(2, {{3, 0}}, 1), make(0, {{5, 0}}, 1), make(2, {{4, 0}}, 1)}, 6, {0, 1, 2, 3},
       placed(4, {{1, 9, {}}}), {1, 0, 3, 2}, {1, 0, 3, 2}},
      // Neither 0 nor 1 in the neighbourhood (3 and 4 are): 1's tiles carry
      // more remaining pressure.
      {"busier tiles win a tie",
       {make(0, {{1, 0}}, 1), make(2, {{3, 0}}, 1), make(2, {{4, 0}}, 1), make(5, {{6, 0}}, 1), make(5, {{7, 0}}, 1)},
       8, {0, 1, 2, 3, 4}, placed(5, {{4, 9, {}}}), {1, 0, 3, 2, 4}, {1, 0, 3, 2, 4}},
  };
  for (const auto& c : cases) {
    const Phase phase(c.transfers, c.tiles);
    EXPECT_EQ(order::critical_neighborhood_order(phase.problem, c.current, c.placements, false), c.broader) << c.name;
    EXPECT_EQ(order::critical_neighborhood_order(phase.problem, c.current, c.placements, true), c.local) << c.name;
  }
}

// With 100 transfers the windows are 10 positions wide. Transfers 0..9 queue
// on tile 0 (10 cycles each); 10..99 are free from the start.
TEST(CriticalNeighborhoodOrder, WindowsOfTenAmongHundredTransfers) {
  std::vector<PendingTransfer> transfers;
  for (std::uint32_t i = 0; i < 10; ++i) transfers.push_back(make(0, {{1, 0x100 * i}}, 10));
  for (std::uint16_t i = 10; i < 100; ++i) {
    transfers.push_back(make(2 * i, {{static_cast<std::uint16_t>(2 * i + 1), 0}}, 1));
  }
  const Phase phase(std::move(transfers), 200);
  Order current(100);
  std::iota(current.begin(), current.end(), 0u);
  const Placements placements = chain_along(current);

  // Local: all of window 0, though 1..9 start late, before window 1.
  EXPECT_EQ(order::critical_neighborhood_order(phase.problem, current, placements, true), current);
  // Broader: earliest start first, so 10..99 overtake 1..9.
  Order broader = {0};
  for (std::uint32_t t = 10; t < 100; ++t) broader.push_back(t);
  for (std::uint32_t t = 1; t < 10; ++t) broader.push_back(t);
  EXPECT_EQ(order::critical_neighborhood_order(phase.problem, current, placements, false), broader);
}

// ---------------------------------------------------------------------------
// Queue work: every pop counts, stale and changed entries included.

struct VisitCase {
  const char* name;
  std::vector<PendingTransfer> transfers;
  std::uint16_t tiles;
  Order current;
  bool local;
  Order expected;
  std::uint64_t visits;
};

TEST(CriticalNeighborhoodOrder, QueueWork) {
  // 1 writes tile 1 where 2 writes: 2 waits for 1. 0 and 2 share a group.
  const std::vector<PendingTransfer> stale = {make(0, {{1, 0x0}}, 4), make(2, {{1, 0x100}}, 1),
                                              make(0, {{1, 0x100}}, 1)};
  const std::vector<VisitCase> cases = {
      // 0 placed; 1's entry (start 0) pops after tile 0 moved on and goes
      // back with start 8, the same version; 2 placed; 1 placed when it
      // surfaces again unchanged.
      {"changed entry re-queued", waiting_on_tile_0(), 5, {0, 1, 2}, false, {0, 2, 1}, 4},
      {"changed entry re-queued, local", waiting_on_tile_0(), 5, {0, 1, 2}, true, {0, 1, 2}, 4},
      // 1 placed first releases 2 into 0's group, which is touched while its
      // entry for 0 is queued: that entry pops stale and is dropped.
      {"stale entry dropped", stale, 3, {1, 0, 2}, false, {1, 0, 2}, 4},
  };
  for (const auto& c : cases) {
    const Phase phase(c.transfers, c.tiles);
    const Placements placements = chain_along(c.current);
    const CapturedLog log(kRepairEvents);
    EXPECT_EQ(order::critical_neighborhood_order(phase.problem, c.current, placements, c.local), c.expected) << c.name;
    const std::string fields = "\"transfers\":" + std::to_string(c.transfers.size()) + ",\"visits\":" +
                               std::to_string(c.visits) + ",\"local\":" + (c.local ? "true" : "false");
    EXPECT_NE(log.text().find(event("finished exchange repair ordering", fields)), std::string::npos)
        << c.name << "\n" << log.text();
  }
}

TEST(CriticalNeighborhoodOrder, BudgetIsMaxOf65536AndEightPerTransfer) {
  const std::vector<std::pair<std::size_t, std::uint64_t>> budgets = {
      {0, 65536}, {100, 65536}, {8192, 65536}, {8193, 65544}, {20000, 160000}};
  for (const auto& [transfers, budget] : budgets) {
    EXPECT_EQ(order::detail::repair_queue_budget(transfers), budget) << transfers;
  }
}

// No phase of 100 transfers makes 65537 pops (each placement re-ranks each
// group at most once), so the giving up is shown on a small budget: the
// phase above needs 4 pops; with 3 allowed the 4th gives up.
TEST(CriticalNeighborhoodOrder, BroaderRepairGivesUpOnThePopBeyondItsBudget) {
  const Phase phase(waiting_on_tile_0(), 5);
  const Order current = {0, 1, 2};
  const Placements placements = chain_along(current);
  {
    const CapturedLog log(kRepairEvents);
    EXPECT_EQ(order::detail::critical_neighborhood_order(phase.problem, current, placements, false, 3), std::nullopt);
    EXPECT_NE(log.text().find(event("broader exchange repair reached its queue-work budget",
                                    R"("transfers":3,"visits":4)")),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("finished exchange repair ordering"), std::string::npos);
  }
  EXPECT_EQ(order::detail::critical_neighborhood_order(phase.problem, current, placements, false, 4), (Order{0, 2, 1}));
  // The local repair has no budget.
  EXPECT_EQ(order::detail::critical_neighborhood_order(phase.problem, current, placements, true, 0), current);
}

// ---------------------------------------------------------------------------
// Random phases.

// A small random phase: converted snapshot records with paired transfers,
// shared addresses (dependencies, stream continuations) and, in some phases,
// one hot tile that most transfers send to or from.
struct RandomPhase {
  std::unique_ptr<Phase> phase;
  Order current;
  Placements placements;
};

RandomPhase random_phase(std::mt19937_64& random, std::size_t max_transfers) {
  const auto below = [&](std::uint64_t bound) { return static_cast<std::uint32_t>(random() % bound); };
  const auto tiles = static_cast<std::uint16_t>(2 * (1 + below(4)));
  const auto hot = static_cast<std::uint16_t>(below(tiles));
  const std::uint32_t hot_percent = below(2) == 0 ? 0 : 60 + below(40);
  ExchangeScheduleProblem records;
  const std::size_t n = 2 + below(max_transfers - 1);
  for (std::size_t i = 0; i < n; ++i) {
    ExchangeScheduleTransfer t;
    const bool paired = below(5) == 0;
    t.width = paired ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32;
    t.words = paired ? 2u << below(3) : std::array<std::uint32_t, 5>{1, 2, 4, 4, 8}[below(5)];
    const bool gather = below(100) < hot_percent;
    t.source = static_cast<std::uint16_t>(below(tiles));
    if (gather && t.source == hot) t.source = static_cast<std::uint16_t>((hot + 1 + below(tiles - 1)) % tiles);
    for (std::uint32_t a = 0, count = 1 + below(2); a < count; ++a) t.source_addresses.push_back(16 * below(16));
    if (gather) t.destinations.push_back({hot, 16 * below(12)});
    for (std::uint32_t d = 0, extra = below(3); d < extra; ++d) {
      const auto tile = static_cast<std::uint16_t>(below(tiles));
      const bool taken = std::any_of(t.destinations.begin(), t.destinations.end(),
                                     [&](const ExchangeScheduleDestination& x) { return x.tile == tile; });
      if (tile != t.source && !taken) t.destinations.push_back({tile, 16 * below(12)});
    }
    if (t.destinations.empty()) {
      t.destinations.push_back({static_cast<std::uint16_t>((t.source + 1) % tiles), 16 * below(12)});
    }
    records.transfers.push_back(t);
  }
  auto converted = pending_from_problem(records, tiles);
  EXPECT_TRUE(converted) << converted.error().message();
  RandomPhase result{std::make_unique<Phase>(std::move(*converted), tiles), {}, Placements(n)};

  // A random topological order.
  const SchedulingProblem& problem = result.phase->problem;
  std::vector<std::uint32_t> waiting(n);
  std::vector<std::uint32_t> ready;
  for (std::uint32_t t = 0; t < n; ++t) {
    waiting[t] = static_cast<std::uint32_t>(problem.predecessors[t].size());
    if (waiting[t] == 0) ready.push_back(t);
  }
  while (!ready.empty()) {
    std::swap(ready[below(ready.size())], ready.back());
    const std::uint32_t t = ready.back();
    ready.pop_back();
    result.current.push_back(t);
    for (const std::uint32_t s : problem.successors[t]) {
      if (--waiting[s] == 0) ready.push_back(s);
    }
  }
  // Random placements: ties on the latest end, predecessors that are
  // unplaced, the transfer itself or a cycle.
  for (std::uint32_t t = 0; t < n; ++t) {
    if (below(8) == 0) continue;
    TransferPlacement placement;
    placement.end = below(static_cast<std::uint32_t>(n / 2 + 2));
    if (below(4) != 0) placement.critical_predecessor = below(n);
    result.placements[t] = placement;
  }
  return result;
}

bool topological_permutation(const SchedulingProblem& problem, const Order& proposed) {
  const std::size_t n = problem.transfers.size();
  if (proposed.size() != n) return false;
  std::vector<bool> done(n, false);
  for (const std::uint32_t t : proposed) {
    if (t >= n || done[t]) return false;
    for (const std::uint32_t p : problem.predecessors[t]) {
      if (!done[p]) return false;
    }
    done[t] = true;
  }
  return true;
}

TEST(CriticalNeighborhoodOrder, RandomPhasesGiveTopologicalPermutations) {
  std::mt19937_64 random(0x5eed0001);
  for (int round = 0; round < 300; ++round) {
    const RandomPhase r = random_phase(random, round < 250 ? 40 : 800);
    for (const bool local : {false, true}) {
      const auto proposed = order::critical_neighborhood_order(r.phase->problem, r.current, r.placements, local);
      ASSERT_TRUE(proposed) << "round " << round;
      EXPECT_TRUE(topological_permutation(r.phase->problem, *proposed)) << "round " << round << " local " << local;
    }
  }
}

// ---------------------------------------------------------------------------
// The reference: the repair rules taken literally, with plain containers and
// full scans.

struct ReferenceReady {
  std::size_t local_window;
  std::uint32_t start;
  std::size_t window;
  std::size_t continuations;
  bool in_neighborhood;
  std::uint64_t pressure;
  std::size_t position;
  std::size_t transfer;
};

// Greater is better; complementing the fields where smaller is better.
auto rank(const ReferenceReady& r) {
  return std::tuple(~r.local_window, ~r.start, ~r.window, r.continuations, r.in_neighborhood, r.pressure, ~r.position,
                    ~r.transfer);
}

struct Worse {
  bool operator()(const ReferenceReady& a, const ReferenceReady& b) const { return rank(a) < rank(b); }
};

struct ReferenceGroup {
  std::set<ReferenceReady, Worse> ready;
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::uint32_t>> by_destination;
  std::uint64_t version = 0;
};

struct ReferenceResult {
  std::optional<Order> order;
  std::uint64_t visits = 0;
};

ReferenceResult reference_order(const SchedulingProblem& problem, const Order& current, const Placements& placements,
                                bool local, std::uint64_t budget) {
  const std::size_t n = problem.transfers.size();
  const ReferenceResult copy{current, 0};
  if (n < 2) return copy;
  const auto root = [](std::size_t m) {
    std::size_t r = 0;
    while ((r + 1) * (r + 1) <= m) ++r;
    return r;
  };

  std::vector<bool> critical(n, false);
  std::optional<std::uint32_t> start;
  for (std::uint32_t t = 0; t < n; ++t) {
    if (placements[t] && (!start || placements[t]->end >= placements[*start]->end)) start = t;
  }
  if (start) {
    std::uint32_t t = *start;
    critical[t] = true;
    while (placements[t]->critical_predecessor) {
      const std::uint32_t p = *placements[t]->critical_predecessor;
      if (!placements[p] || critical[p]) break;
      critical[p] = true;
      t = p;
    }
  }
  std::vector<Order> sequences(problem.tile_count);
  for (const std::uint32_t t : current) {
    for (const std::uint16_t tile : problem.transfers[t].pressure_resources()) sequences[tile].push_back(t);
  }
  std::vector<bool> in_neighborhood = critical;
  for (const Order& sequence : sequences) {
    const std::size_t m = sequence.size();
    const std::size_t r = root(m);
    for (std::size_t i = 0; i < m; ++i) {
      if (!critical[sequence[i]]) continue;
      for (std::size_t j = i >= r ? i - r : 0; j <= std::min(m - 1, i + r); ++j) in_neighborhood[sequence[j]] = true;
    }
  }
  if (std::count(in_neighborhood.begin(), in_neighborhood.end(), true) <= 1) return copy;

  std::vector<std::size_t> position(n);
  for (std::size_t i = 0; i < current.size(); ++i) position[current[i]] = i;
  const std::size_t s = root(n);
  const auto window = [&](std::uint32_t t) { return position[t] / s; };
  std::vector<std::size_t> remaining(n);
  for (std::uint32_t t = 0; t < n; ++t) remaining[t] = problem.predecessors[t].size();
  std::vector<std::uint32_t> send_free(problem.tile_count, 0);
  std::vector<std::uint32_t> receive_free(problem.tile_count, 0);
  std::vector<std::optional<std::uint32_t>> next_receive_address(problem.tile_count);
  std::vector<std::uint64_t> pressure = problem.pressure;

  const auto static_key = [&](std::uint32_t t) {
    return ReferenceReady{window(t), 0, window(t), 0, in_neighborhood[t], 0, position[t], t};
  };
  const auto repair_ready = [&](std::uint32_t t) {
    const PendingTransfer& x = problem.transfers[t];
    ReferenceReady key = static_key(t);
    key.start = send_free[x.source];
    key.pressure = pressure[x.source];
    if (x.partner) {
      key.start = std::max(key.start, send_free[*x.partner]);
      key.pressure += pressure[*x.partner];
    }
    for (const auto& d : x.destinations) {
      key.start = std::max(key.start, receive_free[d.tile]);
      key.pressure += pressure[d.tile];
      if (next_receive_address[d.tile] == d.address) ++key.continuations;
    }
    return key;
  };

  std::map<std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>, std::size_t> ids;
  std::vector<ReferenceGroup> groups;
  std::vector<std::size_t> group_of(n);
  for (std::uint32_t t = 0; t < n; ++t) {
    const PendingTransfer& x = problem.transfers[t];
    std::vector<std::uint16_t> tiles;
    for (const auto& d : x.destinations) tiles.push_back(d.tile);
    std::sort(tiles.begin(), tiles.end());
    const auto [it, created] = ids.emplace(std::tuple(x.source, x.partner, tiles), groups.size());
    if (created) groups.emplace_back();
    group_of[t] = it->second;
    ReferenceGroup& group = groups[it->second];
    for (const auto& d : x.destinations) group.by_destination[{d.tile, d.address}].push_back(t);
    if (remaining[t] == 0) group.ready.insert(static_key(t));
  }
  const auto best = [&](const ReferenceGroup& group) -> std::optional<ReferenceReady> {
    if (group.ready.empty()) return std::nullopt;
    const auto head = static_cast<std::uint32_t>(group.ready.rbegin()->transfer);
    ReferenceReady candidate = repair_ready(head);
    if (!local) candidate.local_window = 0;
    for (const auto& d : problem.transfers[head].destinations) {
      if (!next_receive_address[d.tile]) continue;
      const auto listed = group.by_destination.find({d.tile, *next_receive_address[d.tile]});
      if (listed == group.by_destination.end()) continue;
      for (const std::uint32_t c : listed->second) {
        if (window(c) != candidate.window || !group.ready.contains(static_key(c))) continue;
        ReferenceReady other = repair_ready(c);
        if (!local) other.local_window = 0;
        if (!Worse{}(other, candidate)) candidate = other;
      }
    }
    return candidate;
  };

  using Entry = std::tuple<ReferenceReady, std::size_t, std::uint64_t>;
  const auto entry_less = [](const Entry& a, const Entry& b) {
    return std::tuple(rank(std::get<0>(a)), std::get<1>(a), std::get<2>(a)) <
           std::tuple(rank(std::get<0>(b)), std::get<1>(b), std::get<2>(b));
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(entry_less)> queue(entry_less);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (const auto candidate = best(groups[g])) queue.emplace(*candidate, g, 0);
  }
  Order result;
  std::uint64_t visits = 0;
  while (!queue.empty()) {
    const auto [key, g, version] = queue.top();
    queue.pop();
    ++visits;
    if (!local && visits > budget) return {std::nullopt, visits};
    if (version != groups[g].version) continue;
    const auto candidate = best(groups[g]);
    if (!candidate) continue;
    if (rank(*candidate) != rank(key)) {
      queue.emplace(*candidate, g, version);
      continue;
    }
    const auto t = static_cast<std::uint32_t>(candidate->transfer);
    const PendingTransfer& x = problem.transfers[t];
    groups[g].ready.erase(static_key(t));
    const std::uint32_t w = x.item_count();
    const std::uint32_t end = candidate->start + w;
    if (end < candidate->start) return copy;
    send_free[x.source] = end;
    if (x.partner) send_free[*x.partner] = end;
    if (x.words > 0x3FFFFFFF) return copy;
    for (const auto& d : x.destinations) {
      receive_free[d.tile] = end;
      const std::uint64_t next = std::uint64_t{d.address} + 4 * x.words;
      next_receive_address[d.tile] =
          next <= 0xFFFFFFFF ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(next)) : std::nullopt;
    }
    for (const std::uint16_t tile : x.pressure_resources()) {
      pressure[tile] = pressure[tile] > w ? pressure[tile] - w : 0;
    }
    result.push_back(t);
    std::vector<std::size_t> touched = {g};
    for (const std::uint32_t successor : problem.successors[t]) {
      if (--remaining[successor] == 0) {
        groups[group_of[successor]].ready.insert(static_key(successor));
        touched.push_back(group_of[successor]);
      }
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (const std::size_t h : touched) {
      ++groups[h].version;
      if (const auto next = best(groups[h])) queue.emplace(*next, h, groups[h].version);
    }
  }
  if (result.size() != n) return {current, visits};
  return {result, visits};
}

TEST(CriticalNeighborhoodOrder, MatchesTheReferenceOnRandomPhases) {
  std::mt19937_64 random(0x5eed0002);
  for (int round = 0; round < 400; ++round) {
    const RandomPhase r = random_phase(random, round % 4 == 0 ? 300 : 60);
    const SchedulingProblem& problem = r.phase->problem;
    for (const bool local : {false, true}) {
      const ReferenceResult expected = reference_order(problem, r.current, r.placements, local, kNoBudget);
      ASSERT_EQ(order::detail::critical_neighborhood_order(problem, r.current, r.placements, local, kNoBudget),
                expected.order)
          << "round " << round << " local " << local;
      ASSERT_EQ(order::critical_neighborhood_order(problem, r.current, r.placements, local),
                reference_order(problem, r.current, r.placements, local,
                                order::detail::repair_queue_budget(problem.transfers.size()))
                    .order)
          << "round " << round << " local " << local;
      if (local || expected.visits == 0) continue;
      // The broader repair gives up exactly when the reference does: on the
      // pop beyond its budget.
      const std::uint64_t some = random() % expected.visits;
      for (const std::uint64_t budget : {expected.visits - 1, expected.visits, some}) {
        ASSERT_EQ(order::detail::critical_neighborhood_order(problem, r.current, r.placements, false, budget),
                  reference_order(problem, r.current, r.placements, false, budget).order)
            << "round " << round << " budget " << budget << " of " << expected.visits;
      }
    }
  }
}

}  // namespace

namespace {

// The queue compares packed keys; the ranking is defined on RepairReady. On
// random keys, drawn from a few values per field so that ties reach every
// later field, and at the extremes each field may take, both orders agree.
TEST(RepairRanking, PackedKeysOrderAsTheRankingDoes) {
  using order::detail::RepairReady;
  std::mt19937_64 random(20261213);
  const auto draw = [&](std::uint64_t limit) {
    const std::uint64_t pick = random() % 4;
    if (pick == 0) return std::uint64_t{0};
    if (pick == 1) return limit;
    return random() % 3 + (pick == 3 ? limit - 2 : 0);
  };
  const auto key = [&] {
    const std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
    RepairReady k;
    k.local_window = draw(u32);
    k.start = static_cast<std::uint32_t>(draw(u32));
    k.window = draw(u32);
    k.continuations = draw(0xFFFF);
    k.in_neighborhood = random() % 2 == 0;
    k.pressure = draw(std::numeric_limits<std::uint64_t>::max());
    k.position = draw(u32);
    k.transfer = draw(u32);
    return k;
  };
  for (int round = 0; round < 200000; ++round) {
    const RepairReady a = key();
    const RepairReady b = random() % 8 == 0 ? a : key();
    const auto ranked = a <=> b;
    const int packed = order::detail::compare(order::detail::pack(a), order::detail::pack(b));
    ASSERT_EQ(packed < 0, ranked < 0) << round;
    ASSERT_EQ(packed == 0, ranked == 0) << round;
  }
}

}  // namespace
