// Placing transfers one by one: routes, addresses, memory hazards, the
// critical tile, the activities, and replaying a whole order.
#include "codegen/exchange/core/materialized_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "exchange/diagnostic.h"
#include "codegen/scheduler_fixtures.h"

namespace {

using namespace scheduler_test;
using tarn_exchange::IncomingControl;
using tarn_exchange::IncomingControlStream;

// Places `order` one transfer after the other, each ready at 0.
std::expected<MaterializedSchedule, ExchangeLoweringError> place(const PreparedPhase& phase,
                                                                 std::vector<std::uint32_t> order) {
  // One last_use entry per tile is shared by every append in the loop; the first failing append
  // returns its error at once, so complete is reached only when every transfer in the order was
  // placed.
  MaterializedSchedule schedule = MaterializedSchedule::create(phase);
  std::vector<TileLastUse> last_use(phase.tile_count());
  for (const std::uint32_t t : order) {
    auto placed = schedule.append(phase, t, 0, false, last_use);
    if (!placed) return std::unexpected(placed.error());
  }
  // complete must follow the last append: FinishExchangeRun.HorizonMustMatchTheRows shows that a
  // schedule left uncompleted still reports horizon 0.
  schedule.complete();
  return schedule;
}

// The PIC values of every incoming control in a tile's finished program.
std::vector<std::uint32_t> pic_values(const MaterializedSchedule& schedule, std::uint16_t tile) {
  // Each call finishes the builder again and decodes only the requested tile's program, so the
  // helper can be called once per tile and address being checked.
  const auto programs = schedule.builder().finish();
  EXPECT_TRUE(programs) << programs.error().message();
  const auto decoded = tarn_exchange::diagnose_plan_program(*programs->programs[tile], false, 0);
  EXPECT_TRUE(decoded);
  std::vector<std::uint32_t> values;
  const auto take = [&](const IncomingControl& control) {
    // Only PIC-stream controls are kept, cut to their low 18 bits, which hold a receive pointer as
    // address / 4; for example, a pointer to 0x2000 is collected as 0x800.
    if (control.stream == IncomingControlStream::Pic) values.push_back(control.value & 0x3ffff);
  };
  // Controls appear both as standalone instructions and attached to sends, so both variants are
  // scanned or a pointer set alongside a send would be missed.
  for (const auto& instruction : decoded->instructions) {
    if (const auto* control = std::get_if<IncomingControl>(&instruction.operation.value)) take(*control);
    if (const auto* send = std::get_if<tarn_exchange::PlanOperation::Send>(&instruction.operation.value)) {
      for (const auto& control : send->controls) take(control);
    }
  }
  return values;
}

bool sets_pointer_to(const MaterializedSchedule& schedule, std::uint16_t tile, std::uint32_t address) {
  const auto values = pic_values(schedule, tile);
  // Pointer values are word indices, so the byte address is divided by 4 before the search: 0x6000
  // is looked for as 0x1800.
  return std::ranges::find(values, address / 4) != values.end();
}

TEST(MaterializedSchedule, PointToPointOnlyForATilesOnlyReceiveAtItsIncomingBase) {
  {  // tile 1's only receive, at its incoming base: no receive pointer at all
    // A single destination, and tile 1's only receive, at 0x2000 makes that address tile 1's
    // incoming base, so the receive needs no pointer of its own.
    const PreparedPhase phase = prepare({0, {transfer(0, {0x1000}, {{1, 0x2000}}, 8)}}, 4);
    ASSERT_EQ(phase.incoming_bases()[1], 0x2000u);
    const auto schedule = place(phase, {0});
    ASSERT_TRUE(schedule) << schedule.error().message();
    EXPECT_FALSE(sets_pointer_to(*schedule, 1, 0x2000));
  }
  {  // tile 1 receives another transfer too
    const PreparedPhase phase = prepare(
        {0, {transfer(0, {0x1000}, {{1, 0x2000}}, 8), transfer(2, {0x1000}, {{1, 0x6000}}, 8)}}, 4);
    // Once tile 1 receives twice it has no incoming base, so each receive address must be set
    // through its own PIC value.
    const auto schedule = place(phase, {0, 1});
    ASSERT_TRUE(schedule) << schedule.error().message();
    EXPECT_TRUE(sets_pointer_to(*schedule, 1, 0x2000));
    EXPECT_TRUE(sets_pointer_to(*schedule, 1, 0x6000));
  }
}

TEST(MaterializedSchedule, ReceiveAddressesTheRowCannotHold) {
  // Above 0xFFFFC (the pointer holds address / 4 in 18 bits), or not a whole word.
  for (const std::uint32_t address : {0x100000u, 0x2002u}) {
    // Both destinations start at a valid address so prepare succeeds; the bad address is swapped
    // in only after conversion.
    const PreparedPhase phase = prepare({0, {transfer(0, {0x1000}, {{1, 0x8000}, {2, 0x8000}}, 8)}}, 4);
    std::vector<PendingTransfer> pending(phase.transfers().begin(), phase.transfers().end());
    pending[0].destinations[1].address = address;  // past conversion, which rejects the unaligned one
    // Re-creating the phase from the edited transfers keeps the bad address, so the rejection has
    // to come from append itself.
    const PreparedPhase changed = PreparedPhase::create(phase.topology(), std::move(pending)).value();
    MaterializedSchedule schedule = MaterializedSchedule::create(changed);
    std::vector<TileLastUse> last_use(4);
    const auto placed = schedule.append(changed, 0, 0, false, last_use);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error(), ExchangeLoweringError(tarn_exchange::address_error(address))) << address;
    // A rejected append leaves the order empty: a failed placement records nothing.
    EXPECT_TRUE(schedule.order().empty());
  }
}

TEST(MaterializedSchedule, SendAndReceiveOfOneMemoryElementNeverOverlap) {
  // A sends from tile 0 at 0x1000; B writes tile 0 at 0x2000 (or 0x6000):
  // other bytes, so no dependency, and a receive long enough to overlap A's
  // send if nothing stopped it.
  const auto phase_with = [](std::uint32_t receive_address) {
    // Transfer 0 sends 64 words from tile 0 at 0x1000; transfer 1 sends 300 words from tile 2 and
    // writes tile 0 at the given address, long enough to cover the whole send.
    return ExchangeScheduleProblem{
        0, {transfer(0, {0x1000}, {{1, 0x8000}}, 64), transfer(2, {0x1000}, {{0, receive_address}, {3, 0x8000}}, 300)}};
  };
  // The activities are compared as half-open spans: they overlap exactly when each starts before
  // the other ends, so send [0, 70) and receive [60, 400) overlap, while [0, 70) and [70, 400) do
  // not.
  const auto overlap = [](const MaterializedSchedule& s) {
    const auto& on_source = s.activities()[0];
    // Both lookups dereference the found activity, so tile 0 must hold one activity for each
    // transfer.
    const auto send = *std::ranges::find(on_source, 0u, &ExchangeActivity::transfer);
    const auto receive = *std::ranges::find(on_source, 1u, &ExchangeActivity::transfer);
    return send.start < receive.end && receive.start < send.end;
  };
  {  // the same 16 KiB element: whichever comes first, the other waits for it
    const PreparedPhase phase = prepare(phase_with(0x2000), 4);
    // No dependency edge links the two transfers, so only the memory-element check can keep the
    // send and the receive apart.
    ASSERT_TRUE(phase.problem().predecessors[1].empty());
    // Both orders are tried, so the separation holds whichever transfer is placed first.
    for (const std::vector<std::uint32_t>& order : {std::vector<std::uint32_t>{0, 1}, {1, 0}}) {
      const auto schedule = place(phase, order);
      ASSERT_TRUE(schedule) << schedule.error().message();
      EXPECT_FALSE(overlap(*schedule)) << order.front();
    }
  }
  {  // different elements: both run at once
    // 0x6000 falls in the element after the one holding 0x1000 (0x6000 / 0x4000 = 1, 0x1000 /
    // 0x4000 = 0), so nothing keeps the send and the receive from running together.
    const PreparedPhase phase = prepare(phase_with(0x6000), 4);
    for (const std::vector<std::uint32_t>& order : {std::vector<std::uint32_t>{0, 1}, {1, 0}}) {
      const auto schedule = place(phase, order);
      ASSERT_TRUE(schedule) << schedule.error().message();
      EXPECT_TRUE(overlap(*schedule)) << order.front();
    }
  }
}

TEST(MaterializedSchedule, ActivitiesOfAPairedTransfer) {
  // Logical 2 and 3 are one physical pair; tile 0 borrows its partner, tile 1.
  const PreparedPhase phase = prepare(
      {0, {transfer(0, {0x1000}, {{2, 0x2000}, {3, 0x3000}}, 8, ExchangeItemWidth::Paired64)}}, 4);
  // Paired64 moves two words per item, so the 8 words travel as 4 items to both destinations at
  // once.
  const auto schedule = place(phase, {0});
  ASSERT_TRUE(schedule) << schedule.error().message();
  ASSERT_EQ(schedule->activities()[0].size(), 1u);
  ASSERT_EQ(schedule->activities()[1].size(), 1u);
  const ExchangeActivity& send = schedule->activities()[0][0];
  const ExchangeActivity& partner = schedule->activities()[1][0];
  EXPECT_EQ(send.kind, ExchangeActivityKind::Send);
  EXPECT_EQ(partner.kind, ExchangeActivityKind::PartnerBusy);
  // The partner is busy for exactly the send's span and reports the send's source address.
  EXPECT_EQ(partner.start, send.start);
  EXPECT_EQ(partner.bus_end, partner.end);
  EXPECT_EQ(partner.end, send.end);
  EXPECT_EQ(partner.address, 0x1000u);
  for (const std::uint16_t tile : {2, 3}) {
    ASSERT_EQ(schedule->activities()[tile].size(), 1u);
    const ExchangeActivity& receive = schedule->activities()[tile][0];
    EXPECT_EQ(receive.kind, ExchangeActivityKind::Receive);
    EXPECT_EQ(receive.address, tile == 2 ? 0x2000u : 0x3000u);
    EXPECT_EQ(receive.bus_end - receive.start, 4u);  // 8 words travel as 4 items
    EXPECT_EQ(receive.width, ExchangeItemWidth::Paired64);
    EXPECT_EQ(receive.destination_count, 2u);
  }
  EXPECT_EQ(schedule->tile_ready()[1].send, send.end);  // the partner is lent until the row ends
  // The source tile can send again once its bus traffic ends, earlier than the partner, which
  // stays lent until the row ends.
  EXPECT_EQ(schedule->tile_ready()[0].send, send.bus_end);
}

TEST(MaterializedSchedule, CriticalTileAndItsPredecessor) {
  // Transfer 0 goes from tile 3 to tile 1, transfer 1 from tile 2 to tile 1, and transfer 2 from
  // tile 0 to tile 2.
  const PreparedPhase phase = prepare({0,
                             {transfer(3, {0x1000}, {{1, 0x2000}}, 8), transfer(2, {0x1000}, {{1, 0x4000}}, 8),
                              transfer(0, {0x1000}, {{2, 0x8000}}, 8)}},
                            4);
  const auto schedule = place(phase, {0, 1, 2});
  ASSERT_TRUE(schedule) << schedule.error().message();
  // Everything free and ready at 0: the smallest endpoint tile.
  EXPECT_EQ(schedule->placements()[0]->critical_tile, 1u);
  EXPECT_EQ(schedule->placements()[0]->critical_predecessor, std::nullopt);
  // Tile 1's receiving side frees last; transfer 0 used it.
  EXPECT_EQ(schedule->placements()[1]->critical_tile, 1u);
  EXPECT_EQ(schedule->placements()[1]->critical_predecessor, std::optional<std::uint32_t>(0));
  // Tile 2's receiving side was never used; its sending side was (transfer 1)
  // but only the receiving side counts for a destination; tile 0 is free.
  EXPECT_EQ(schedule->placements()[2]->critical_tile, 0u);
  EXPECT_EQ(as_vector(schedule->order()), (std::vector<std::uint32_t>{0, 1, 2}));
  // Each placed transfer spans a non-negative interval.
  for (const std::uint32_t t : schedule->order()) {
    EXPECT_GE(schedule->placements()[t]->end, schedule->placements()[t]->start);
  }
}

TEST(MaterializedSchedule, ReadyLaterThanEveryEndpointMakesTheSourceCritical) {
  const PreparedPhase phase = prepare({0, {transfer(3, {0x1000}, {{1, 0x2000}}, 8)}}, 4);
  MaterializedSchedule schedule = MaterializedSchedule::create(phase);
  std::vector<TileLastUse> last_use(4);
  // Ready at 500, later than every endpoint is free, the transfer's start is set by its readiness,
  // so the source tile 3 is the one reported as critical.
  ASSERT_TRUE(schedule.append(phase, 0, 500, false, last_use));
  EXPECT_EQ(schedule.placements()[0]->critical_tile, 3u);
  EXPECT_GE(schedule.placements()[0]->start, 500u);
}

TEST(MaterializedScheduleOrder, RejectsOrdersThatAreNotTopologicalPermutations) {
  // Transfer 1 reads on tile 1 what transfer 0 writes there.
  const PreparedPhase phase = prepare(
      {0, {transfer(0, {0x1000}, {{1, 0x2000}}, 8), transfer(1, {0x2000}, {{2, 0x2000}}, 8)}}, 4);
  // The single edge 0 -> 1 is what makes the order {1, 0} invalid.
  ASSERT_EQ(phase.problem().predecessors[1].size(), 1u);
  const auto materialize = [&](std::vector<std::uint32_t> order) {
    return materialize_schedule_order(phase, order, false);
  };
  const ExchangeLoweringError not_topological = invariant_failed("exchange order is not a topological permutation");
  // Reversed, repeated or out-of-range indices are reported as non-topological, while an order of
  // the wrong length (1 or 3 entries for 2 transfers) is reported as overflow.
  EXPECT_EQ(materialize({1, 0}).error(), not_topological);
  EXPECT_EQ(materialize({0, 0}).error(), not_topological);
  EXPECT_EQ(materialize({0, 2}).error(), not_topological);
  EXPECT_EQ(materialize({0}).error(), overflow_error());
  EXPECT_EQ(materialize({0, 1, 1}).error(), overflow_error());

  auto schedule = materialize({0, 1});
  ASSERT_TRUE(schedule) << schedule.error().message();
  // Transfer 1 starts once transfer 0 has completed.
  EXPECT_GE(schedule->placements()[1]->start, schedule->placements()[0]->end);
  // The schedule's horizon and the horizon of its finished result must agree.
  EXPECT_EQ(schedule->horizon(), schedule->finish()->horizon);
  EXPECT_GT(schedule->horizon(), 0u);
}

TEST(FinishExchangeRun, EmptyPhase) {
  // Phase 7 over 3 tiles with no transfers.
  const PreparedPhase phase = prepare({7, {}}, 3);
  auto schedule = materialize_schedule_order(phase, {}, false);
  ASSERT_TRUE(schedule);
  // Even with no transfer placed, each of the 3 tiles gets a one-word program, a zero horizon and
  // a repeat patch.
  const auto finished =
      finish_exchange_run(3, 7, as_vector(phase.incoming_bases()), ImprovedSchedule{std::move(*schedule)});
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->phase, 7u);
  EXPECT_EQ(finished->active, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(finished->programs, (std::vector<std::vector<std::uint32_t>>(3, {0x43a00000})));
  EXPECT_EQ(finished->tile_horizons, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(finished->horizon, 0u);
  EXPECT_EQ(finished->repeat_patches.size(), 3u);
  EXPECT_FALSE(finished->reused);
}

TEST(FinishExchangeRun, HorizonMustMatchTheRows) {
  // A schedule finished without being completed still has horizon 0.
  const PreparedPhase phase = prepare({7, {transfer(0, {0x1000}, {{1, 0x2000}}, 8)}}, 2);
  MaterializedSchedule schedule = MaterializedSchedule::create(phase);
  std::vector<TileLastUse> last_use(2);
  ASSERT_TRUE(schedule.append(phase, 0, 0, false, last_use));
  // One append already gives the builder nonzero event cycles, while the horizon stays 0 because
  // complete was never called, so finishing must refuse the mismatch.
  const std::uint32_t rows = schedule.builder().event_cycles();
  ASSERT_GT(rows, 0u);
  const auto finished = finish_exchange_run(2, 7, as_vector(phase.incoming_bases()),
                                            ImprovedSchedule{std::move(schedule), kStrategyReused});
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(),
            fmt::format("exchange-schedule invariant failed: phase 7 row horizon {} differs from scheduled horizon 0",
                        rows));
}

}  // namespace

TEST(CriticalChain, LatestCompletionBackAlongThePredecessorLinks) {
  // Builds a placed transfer from only an end time and a predecessor link, all other fields zero.
  const auto at = [](std::uint32_t end, std::optional<std::uint32_t> predecessor) {
    return std::optional<TransferPlacement>(TransferPlacement{predecessor, 0, end, 0});
  };
  const std::optional<TransferPlacement> none;
  struct Case {
    const char* name;
    std::vector<std::optional<TransferPlacement>> placements;
    std::vector<std::uint32_t> chain;
  };
  // The chain starts at the latest end and follows predecessor links; for "a chain of three" the
  // ends 5, 9, 12, 3 pick index 2, then 1, then 0, giving {2, 1, 0}, and in "a loop" the walk 1 ->
  // 0 -> 1 stops on the repeat, giving {1, 0}.
  const std::vector<Case> cases{
      {"nothing placed", {none, none}, {}},
      {"a chain of three", {at(5, std::nullopt), at(9, 0), at(12, 1), at(3, std::nullopt)}, {2, 1, 0}},
      {"equal ends: the higher index", {at(7, std::nullopt), at(7, std::nullopt)}, {1}},
      {"a link to an unplaced transfer ends it", {none, at(4, 0)}, {1}},
      {"a link out of range ends it", {at(4, 9)}, {0}},
      {"a loop ends it", {at(2, 1), at(4, 0)}, {1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(critical_chain(c.placements), c.chain) << c.name;
}
