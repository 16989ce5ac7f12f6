// The greedy list scheduler: its queue against a plain reference, its
// tie-breaks, the faults it keeps reporting, and the placements it makes on
// generated phases.
#include "codegen/exchange/core/greedy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <tuple>

#include <fmt/format.h>

#include "codegen/exchange/core/hazards.h"
#include "codegen/scheduler_fixtures.h"
#include "tools/snapshot_gen/generator.h"

namespace {

using namespace scheduler_test;

constexpr Priority kPriorities[] = {Priority::Combined, Priority::Directional, Priority::RemainingDirectional};

// Puts the priority before the incremental flag and defaults the flag to false, so most tests call
// the implementation with a phase and a priority only.
std::expected<MaterializedSchedule, ExchangeLoweringError> greedy(const PreparedPhase& phase, Priority priority,
                                                                  bool incremental = false) {
  return materialize_greedy_schedule_impl(phase, incremental, priority);
}

// The selection rules of the greedy queue written the plain way: entries in
// an array scanned for the greatest, groups as arrays, the same stale-head
// and whole-queue refresh rules.
class ReferenceGreedy {
 public:
  // Pressure holds one counter per tile under Combined, or two per tile otherwise: the even one
  // for sending and the odd one for receiving. Each counter starts as the summed item count of
  // every transfer that touches it.
  ReferenceGreedy(const PreparedPhase& phase, Priority priority) : phase_(phase) {
    const auto& transfers = phase.transfers();
    directional_ = priority != Priority::Combined;
    pressure_.assign(phase.tile_count() * (directional_ ? 2 : 1), 0);
    for (const auto& t : transfers) {
      for_each_entry(t, [&](std::size_t e) { pressure_[e] += t.item_count(); });
    }
    // Keys can change only when pressure is decremented after a placement, and that happens only
    // when refresh_ is set. Otherwise each entry keeps the score it was given when it entered the
    // queue.
    refresh_ = priority == Priority::RemainingDirectional ||
               (priority == Priority::Combined &&
                std::ranges::any_of(transfers, [](const auto& t) { return t.destinations.size() > 1; }));
  }

  // Runs the greedy loop to completion and returns transfer indices in placement order. It stops
  // at the first error that schedule.append reports.
  std::expected<std::vector<std::uint32_t>, ExchangeLoweringError> order() {
    const auto& transfers = phase_.transfers();
    const std::size_t n = transfers.size();
    std::vector<std::size_t> remaining(n);
    std::vector<std::uint32_t> ready_at(n, 0);
    std::vector<int> group_of(n, -1);
    std::vector<std::vector<Entry>> groups;
    // A signature is the source, the partner and the destination tiles in their listed order.
    // Transfers ready at the start that share a signature share one group.
    std::map<std::tuple<std::uint16_t, std::optional<std::uint16_t>, std::vector<std::uint16_t>>, int> signatures;
    std::vector<Entry> queue;
    // Only transfers with no predecessors are grouped. Each group puts only its best entry in the
    // queue. Transfers that become ready later enter the queue one by one, with group_of left at
    // -1.
    for (std::uint32_t t = 0; t < n; ++t) {
      remaining[t] = phase_.problem().predecessors[t].size();
      if (remaining[t] != 0) continue;
      std::vector<std::uint16_t> tiles;
      for (const auto& d : transfers[t].destinations) tiles.push_back(d.tile);
      const auto [it, inserted] = signatures.try_emplace({transfers[t].source, transfers[t].partner, tiles},
                                                         static_cast<int>(groups.size()));
      if (inserted) groups.emplace_back();
      groups[it->second].push_back(entry(t, 0));
      group_of[t] = it->second;
    }
    for (const auto& group : groups) queue.push_back(group[best(group)]);

    MaterializedSchedule schedule = MaterializedSchedule::create(phase_);
    std::vector<TileLastUse> last_use(phase_.tile_count());
    while (!queue.empty()) {
      std::uint64_t revisits = 0;
      std::size_t head = 0;
      // Stale-head check: the best entry is accepted only if its ready time, and under refresh its
      // key, still match what the queue holds. Otherwise the entry is corrected and the search
      // repeats.
      while (true) {
        head = best(queue);
        Entry& h = queue[head];
        const std::uint32_t ready = current_ready(schedule, ready_at, h.transfer);
        const std::uint64_t key = refresh_ ? score(transfers[h.transfer]) : h.key;
        if (key == h.key && ready == h.ready) break;
        ++revisits;
        const std::uint64_t size = queue.size();
        // Below 128 entries only the head is corrected. From 128 up, the whole queue is refreshed
        // once revisits * (bit_width(size) - 1) * 4 reaches size. For example, at size 1024 that
        // product grows by 40 per revisit: the 25th revisit gives 1000 and corrects the head
        // alone, while the 26th gives 1040 and refreshes every entry.
        if (size < 128 || revisits * (std::bit_width(size) - 1) * 4 < size) {
          h.key = key;
          h.ready = ready;
        } else {
          for (Entry& e : queue) {
            e.ready = current_ready(schedule, ready_at, e.transfer);
            if (refresh_) e.key = score(transfers[e.transfer]);
          }
        }
      }
      // The entry is copied because queue[head] is overwritten or erased below.
      const Entry selected = queue[head];
      const std::uint32_t t = selected.transfer;
      if (group_of[t] >= 0) {
        auto& group = groups[group_of[t]];
        std::erase_if(group, [&](const Entry& e) { return e.transfer == t; });
        if (group.empty()) {
          queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(head));
        } else {
          // The group's next best entry takes the slot and starts from the selected entry's ready
          // time. The stale-head check corrects that time when the entry next comes up as best.
          queue[head] = group[best(group)];
          queue[head].ready = selected.ready;
        }
      } else {
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(head));
      }
      // ready_at[t] is the latest completion among t's predecessors. The returned value is t's
      // completion cycle, which its successors wait for.
      const auto completion = schedule.append(phase_, t, ready_at[t], false, last_use);
      if (!completion) return std::unexpected(completion.error());
      if (refresh_) {
        for_each_entry(transfers[t], [&](std::size_t e) {
          // Each of the placed transfer's counters drops by its item count, clamped at zero so the
          // unsigned value cannot wrap.
          pressure_[e] -= std::min<std::uint64_t>(pressure_[e], transfers[t].item_count());
        });
      }
      for (const std::uint32_t s : phase_.problem().successors[t]) {
        ready_at[s] = std::max(ready_at[s], *completion);
        // A successor is queued only when its last predecessor is placed. Its key is scored
        // against the pressure at that moment.
        if (--remaining[s] == 0) queue.push_back(entry(s, ready_at[s]));
      }
    }
    return scheduler_test::as_vector(schedule.order());
  }

 private:
  // key is the score at creation or at the last correction. ready is the ready time at the last
  // check. items, receivers and source serve only as tie-breaks.
  struct Entry {
    std::uint64_t key;
    std::uint32_t transfer;
    std::uint32_t ready;
    std::uint32_t items;
    std::uint16_t receivers;
    std::uint16_t source;
  };

  // The index of the greatest entry: earliest ready, largest key, most
  // receivers, most items, smallest source, smallest transfer.
  static std::size_t best(const std::vector<Entry>& entries) {
    // Ready time, source and transfer index are negated so that a lexicographically greater tuple
    // means earlier, smaller or lower. For example, an entry ready at 3 with key 2 beats one ready
    // at 5 with key 10.
    const auto rank = [](const Entry& e) {
      return std::make_tuple(-static_cast<std::int64_t>(e.ready), e.key, e.receivers, e.items, -e.source,
                             -static_cast<std::int64_t>(e.transfer));
    };
    std::size_t best = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (rank(entries[best]) < rank(entries[i])) best = i;
    }
    return best;
  }

  template <class F>
  void for_each_entry(const PendingTransfer& t, F&& f) const {
    const std::size_t sides = directional_ ? 2 : 1;
    f(sides * t.source);
    if (t.partner) f(sides * *t.partner);
    for (const auto& d : t.destinations) f(sides * d.tile + (directional_ ? 1 : 0));
  }

  // Under Combined, a tile that both sends and receives in one transfer contributes its counter
  // twice.
  std::uint64_t score(const PendingTransfer& t) const {
    std::uint64_t sum = 0;
    for_each_entry(t, [&](std::size_t e) { sum += pressure_[e]; });
    return sum;
  }

  Entry entry(std::uint32_t t, std::uint32_t ready) const {
    const auto& transfer = phase_.transfers()[t];
    return {score(transfer), t, ready, transfer.item_count(), static_cast<std::uint16_t>(transfer.destinations.size()),
            transfer.source};
  }

  // A transfer is ready once its predecessors are done, its source and partner can send, and every
  // destination can receive, as recorded in the schedule's tile_ready.
  std::uint32_t current_ready(const MaterializedSchedule& schedule, const std::vector<std::uint32_t>& ready_at,
                              std::uint32_t t) const {
    const auto& transfer = phase_.transfers()[t];
    std::uint32_t ready = std::max(ready_at[t], schedule.tile_ready()[transfer.source].send);
    if (transfer.partner) ready = std::max(ready, schedule.tile_ready()[*transfer.partner].send);
    for (const auto& d : transfer.destinations) ready = std::max(ready, schedule.tile_ready()[d.tile].receive);
    return ready;
  }

  // Held by reference, so the phase must outlive this object.
  const PreparedPhase& phase_;
  std::vector<std::uint64_t> pressure_;
  bool directional_ = false;
  bool refresh_ = false;
};

// Random phases with shared buffers (dependencies), repeated endpoints
// (groups), multicasts, loopbacks into separate memory and paired transfers.
ExchangeScheduleProblem random_problem(std::mt19937& random, std::uint16_t tiles, std::size_t count) {
  // Returns a value in [0, n).
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  ExchangeScheduleProblem problem{0, {}};
  for (std::size_t i = 0; i < count; ++i) {
    ExchangeScheduleTransfer t;
    t.source = static_cast<std::uint16_t>(pick(tiles));
    // Pairs need an even and an odd neighbour, so paired transfers appear only when the tile count
    // is even, about one time in six.
    const bool paired = tiles % 2 == 0 && pick(6) == 0;
    t.width = paired ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32;
    // Paired word counts are always even, from 6 to 96. Single-word transfers run from 1 to 120
    // words.
    t.words = paired ? 2 * (3 + pick(46)) : 1 + pick(120);  // a paired receive of 2 or 51+ items may never encode
    if (!paired && t.words >= 28 && t.words <= 29) t.words = 30;  // a loopback of these never encodes
    // Source addresses are multiples of 8 below 0x8000. One transfer in eight gets a second source
    // address.
    t.source_addresses.push_back(8 * pick(0x1000));
    if (pick(8) == 0) t.source_addresses.push_back(8 * pick(0x1000));
    if (paired) {
      // An even tile and the tile after it. Since the tile count is even here, first + 1 is always
      // a valid tile.
      const auto first = static_cast<std::uint16_t>(2 * pick(tiles / 2));
      t.destinations.push_back({first, 0x40000 + 8 * pick(0x800)});
      t.destinations.push_back({static_cast<std::uint16_t>(first + 1), 0x40000 + 8 * pick(0x800)});
    } else {
      // Asks for one destination three times in four, otherwise for one to four. Repeated tiles
      // are skipped, so a transfer can end up with fewer.
      const std::uint32_t wanted = 1 + (pick(4) == 0 ? pick(4) : 0);
      for (std::uint32_t k = 0; k < wanted; ++k) {
        const auto tile = static_cast<std::uint16_t>(pick(tiles));
        if (std::ranges::any_of(t.destinations, [&](const auto& d) { return d.tile == tile; })) continue;
        // The source may appear among its own destinations only when a multicast was asked for.
        if (tile == t.source && wanted < 2) continue;
        // A loopback writes the receive area, never the memory it sends from.
        t.destinations.push_back({tile, (tile == t.source ? 0x80000 : 0x40000) + 4 * pick(0x1000)});
      }
      // If every draw was skipped, the next tile round the ring receives at address 0. With at
      // least two tiles this is never the source itself.
      if (t.destinations.empty()) t.destinations.push_back({static_cast<std::uint16_t>((t.source + 1) % tiles), 0});
      // A multicast whose only surviving destination is its own source is redirected to the next
      // tile and keeps its drawn address.
      if (t.destinations.size() == 1 && t.destinations[0].tile == t.source) {
        t.destinations[0].tile = static_cast<std::uint16_t>((t.source + 1) % tiles);
      }
    }
    problem.transfers.push_back(std::move(t));
  }
  return problem;
}

TEST(GreedyScheduler, QueueMatchesAPlainReference) {
  // The fixed seed makes every round reproducible. Rounds use an even tile count from 2 to 48 and
  // 1 to 300 transfers.
  std::mt19937 random(20261212);
  int compared = 0;
  for (int round = 0; round < 24; ++round) {
    const auto tiles = static_cast<std::uint16_t>(2 * (1 + random() % 24));
    const std::size_t count = 1 + random() % 300;
    const ExchangeScheduleProblem snapshot_problem = random_problem(random, tiles, count);
    const PreparedPhase phase = prepare(snapshot_problem, tiles);
    for (const Priority priority : kPriorities) {
      const auto expected = ReferenceGreedy(phase, priority).order();
      const auto actual = greedy(phase, priority);
      // The implementation and the reference must agree on success, on the error they report and
      // on the full order.
      ASSERT_EQ(actual.has_value(), expected.has_value()) << "round " << round;
      if (!actual) {
        EXPECT_EQ(actual.error(), expected.error());
        continue;
      }
      ASSERT_EQ(scheduler_test::as_vector(actual->order()), *expected) << "round " << round << " priority " << to_string(priority);
      ++compared;
    }
  }
  // Out of the 72 runs, more than 60 must schedule, so the comparison does not pass by both sides
  // failing.
  EXPECT_GT(compared, 60);
}

TEST(GreedyScheduler, TieBreaks) {
  const auto first_order = [](const ExchangeScheduleProblem& problem, Priority priority) {
    const PreparedPhase phase = prepare(problem, 8);
    const auto schedule = greedy(phase, priority);
    EXPECT_TRUE(schedule) << schedule.error().message();
    return schedule ? scheduler_test::as_vector(schedule->order()) : std::vector<std::uint32_t>{};
  };
  // Same endpoints, same size: index order. Different sizes: the larger first.
  EXPECT_EQ(first_order({0, {transfer(0, {0x1000}, {{1, 0x2000}}, 8), transfer(0, {0x3000}, {{1, 0x4000}}, 8)}},
                        Priority::Combined),
            (std::vector<std::uint32_t>{0, 1}));
  // Both transfers fall in one group with an equal key of 24, since tiles 0 and 1 each carry 12
  // items. The item count then decides. In the first case every field ties, so the smaller index
  // wins.
  EXPECT_EQ(first_order({0, {transfer(0, {0x1000}, {{1, 0x2000}}, 4), transfer(0, {0x3000}, {{1, 0x4000}}, 8)}},
                        Priority::Combined),
            (std::vector<std::uint32_t>{1, 0}));

  // Transfer 2 reads what transfer 0 writes, so only 0 and 1 start ready.
  // Combined: transfer 0's tiles carry 116 items in all against 18 of
  // transfer 1. Directional: tile 0 sends 8 (the 50 it receives does not
  // count) and tile 1 receives 8, against 9 and 9.
  const ExchangeScheduleProblem sides{0,
                                      {transfer(0, {0x1000}, {{1, 0x2000}}, 8), transfer(2, {0x1000}, {{3, 0x2000}}, 9),
                                       transfer(1, {0x2000}, {{0, 0x6000}}, 50)}};
  EXPECT_EQ(first_order(sides, Priority::Combined).front(), 0u);
  // Transfer 0 scores 8 + 8 = 16 against 18 for transfer 1. RemainingDirectional agrees because
  // nothing has been placed when the first choice is made.
  EXPECT_EQ(first_order(sides, Priority::Directional).front(), 1u);
  EXPECT_EQ(first_order(sides, Priority::RemainingDirectional).front(), 1u);
}

// Faults no offset can avoid stay reported errors.
TEST(GreedyScheduler, UnencodableTransfersAreReported) {
  struct Case {
    ExchangeScheduleTransfer transfer;
    std::string message;  // empty: schedules
  };
  // A multicast that includes its sender puts the sender's own teardown on
  // the send's second cycle at exactly 28 words from a tile whose physical id
  // has bit 1 set (logical 1), 29 from one where it is clear (logical 0).
  const std::string initial = "exchange schedule is not encodable: unencodable initial send control";
  const std::vector<Case> cases = {
      {transfer(1, {0x1000}, {{1, 0x80000}, {2, 0x2000}}, 28), initial},
      {transfer(0, {0x1000}, {{0, 0x80000}, {2, 0x2000}}, 29), initial},
      {transfer(1, {0x1000}, {{1, 0x80000}, {2, 0x2000}}, 29), ""},
      {transfer(0, {0x1000}, {{0, 0x80000}, {2, 0x2000}}, 28), ""},
      {transfer(1, {0x1000}, {{1, 0x80000}, {2, 0x2000}}, 27), ""},
      // Two items of a paired receive always put two controls on one cycle.
      {transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 4, ExchangeItemWidth::Paired64),
       "exchange schedule is not encodable: paired receive coincident controls"},
      {transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x2000}}, 6, ExchangeItemWidth::Paired64), ""},
  };
  for (const Case& c : cases) {
    // Each case is scheduled alone on four tiles, through the public entry point with Combined
    // priority.
    const PreparedPhase phase = prepare({0, {c.transfer}}, 4);
    const auto schedule = materialize_greedy_schedule_with_priority(
        phase,
        Priority::Combined);
    if (c.message.empty()) {
      EXPECT_TRUE(schedule) << c.transfer.words << " words: " << schedule.error().message();
    } else {
      ASSERT_FALSE(schedule) << c.transfer.words << " words";
      EXPECT_EQ(schedule.error().message(), c.message) << c.transfer.words << " words";
    }
  }
}

// With no transfers the schedule must still succeed, with horizon 0 and an empty order.
TEST(GreedyScheduler, EmptyProblem) {
  const PreparedPhase phase = prepare({0, {}}, 4);
  const auto schedule = materialize_greedy_schedule_with_priority(
      phase,
      Priority::Combined);
  ASSERT_TRUE(schedule);
  EXPECT_EQ(schedule->horizon(), 0u);
  EXPECT_TRUE(schedule->order().empty());
}

// Every placement against its neighbours: one bus side carries one payload at
// a time, a send and a receive in flight together touch no common memory
// element, and a transfer starts once its predecessors have completed.
void expect_consistent_placements(const PreparedPhase& phase, const MaterializedSchedule& schedule,
                                  const std::string& label) {
  const auto& transfers = phase.transfers();
  // Every transfer must be placed exactly once before its neighbours are checked.
  ASSERT_EQ(schedule.order().size(), transfers.size()) << label;
  for (std::uint32_t t = 0; t < transfers.size(); ++t) {
    ASSERT_TRUE(schedule.placements()[t]) << label;
    for (const std::uint32_t p : phase.problem().predecessors[t]) {
      EXPECT_GE(schedule.placements()[t]->start, schedule.placements()[p]->end) << label << " transfer " << t;
    }
  }
  for (std::size_t tile = 0; tile < schedule.activities().size(); ++tile) {
    const auto& activities = schedule.activities()[tile];
    for (std::size_t i = 0; i < activities.size(); ++i) {
      const ExchangeActivity& a = activities[i];
      // Each activity's bus interval must lie within its whole interval.
      EXPECT_LE(a.start, a.bus_end);
      EXPECT_LE(a.bus_end, a.end);
      for (std::size_t j = i + 1; j < activities.size(); ++j) {
        const ExchangeActivity& b = activities[j];
        // Any kind other than Receive occupies the sending side. Two activities on one side may
        // touch but must not overlap on the bus.
        const bool a_sends = a.kind != ExchangeActivityKind::Receive;
        const bool b_sends = b.kind != ExchangeActivityKind::Receive;
        if (a_sends == b_sends) {
          EXPECT_TRUE(a.bus_end <= b.start || b.bus_end <= a.start)
              << label << " tile " << tile << ": transfers " << a.transfer << " and " << b.transfer;
          continue;
        }
        // Opposite sides interact only when their whole intervals overlap, and only a plain Send
        // is checked for memory.
        if (!(a.start < b.end && b.start < a.end)) continue;
        const ExchangeActivity& send = a_sends ? a : b;
        const ExchangeActivity& receive = a_sends ? b : a;
        if (send.kind != ExchangeActivityKind::Send) continue;
        for (const std::uint32_t address : transfers[send.transfer].source_addresses) {
          // Each source span of the send is checked against the receive's span for a shared memory
          // element.
          EXPECT_FALSE(spans_share_effective_memory_element(address, send.words, receive.address, receive.words))
              << label << " tile " << tile << ": transfers " << send.transfer << " and " << receive.transfer;
        }
      }
    }
  }
}

TEST(GreedyScheduler, PlacementsOnGeneratedPhasesAreConsistent) {
  // Each generator family is run with 48 tiles, 2 phases of 160 transfers and seed 7. Every
  // priority must schedule, place consistently and finish.
  for (const auto family : tarn_snapshot_gen::kFamilies) {
    tarn_snapshot_gen::GeneratorOptions options;
    options.family = family;
    options.tile_count = 48;
    options.transfers_per_phase = 160;
    options.phases = 2;
    options.seed = 7;
    const auto snapshot = tarn_snapshot_gen::generate_snapshot(options);
    ASSERT_TRUE(snapshot);
    for (const auto& problem : snapshot->phases) {
      const PreparedPhase phase = prepare(problem, snapshot->tile_count);
      for (const Priority priority : kPriorities) {
        const std::string label = fmt::format("{} phase {} {}", tarn_snapshot_gen::to_string(family), problem.phase,
                                              to_string(priority));
        auto schedule = materialize_greedy_schedule_with_priority(
            phase,
            priority);
        ASSERT_TRUE(schedule) << label << ": " << schedule.error().message();
        expect_consistent_placements(phase, *schedule, label);
        EXPECT_TRUE(schedule->finish()) << label;
      }
    }
  }
}

TEST(GreedyScheduler, IncrementalRunProvesEveryPlacement) {
  std::mt19937 random(99);
  for (int round = 0; round < 6; ++round) {
    const ExchangeScheduleProblem problem = random_problem(random, 16, 80);
    const PreparedPhase phase = prepare(problem, 16);
    // The incremental run is not compared with the reference. Only its placements and finish() are
    // checked.
    auto schedule = greedy(phase, Priority::Combined, true);
    ASSERT_TRUE(schedule) << schedule.error().message();
    expect_consistent_placements(phase, *schedule, "incremental");
    EXPECT_TRUE(schedule->finish());
  }
}

}  // namespace
