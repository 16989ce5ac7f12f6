// The scheduling entry point: one phase from its snapshot problem.
#include "codegen/exchange/scheduling.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "codegen/scheduler_fixtures.h"

namespace {

using namespace scheduler_test;

TEST(ScheduleExchangeProblem, TileCountOutsideTheBoard) {
  // 0 and 1473 lie just outside the range 1 to 1472, whose ends are accepted below.
  for (const std::uint16_t tiles : {0, 1473}) {
    // Phase 0 with no transfers, so only the tile count can fail.
    const auto phase = schedule_exchange_problem_with_priority(tiles, {0, {}}, Priority::Combined);
    ASSERT_FALSE(phase);
    EXPECT_EQ(phase.error(), invalid_snapshot(fmt::format("tile count {} is outside the S1472 topology", tiles)));
  }
  for (const std::uint16_t tiles : {1, 1472}) {
    EXPECT_TRUE(schedule_exchange_problem_with_priority(tiles, {0, {}}, Priority::Combined)) << tiles;
  }
}

TEST(ScheduleExchangeProblem, EmptyProblemLeavesEveryTileIdle) {
  const auto phase = schedule_exchange_problem_with_priority(4, {9, {}}, Priority::Directional);
  ASSERT_TRUE(phase);
  EXPECT_EQ(phase->phase, 9u);
  EXPECT_EQ(phase->active, std::vector<bool>(4, false));
  // Every idle tile gets the same one-word program, with no horizon and no incoming base.
  EXPECT_EQ(phase->programs, std::vector<std::vector<std::uint32_t>>(4, {0x43a00000}));
  EXPECT_EQ(phase->tile_horizons, std::vector<std::uint32_t>(4, 0));
  EXPECT_EQ(phase->incoming_bases, std::vector<std::uint32_t>(4, 0));
  EXPECT_EQ(phase->horizon, 0u);
  // A direct call is not marked reused and runs no improvement rounds.
  EXPECT_FALSE(phase->reused);
  EXPECT_EQ(phase->improvements, 0u);
}

TEST(ScheduleExchangeProblem, InvalidTransferFailsBeforeScheduling) {
  // A zero word count is caught while the snapshot is checked, and the message names both the
  // phase and the transfer index.
  const auto phase =
      schedule_exchange_problem_with_priority(4, {5, {transfer(0, {0x1000}, {{1, 0x2000}}, 0)}}, Priority::Combined);
  ASSERT_FALSE(phase);
  EXPECT_EQ(phase.error().message(), "invalid exchange-schedule snapshot: phase 5 transfer 0 has invalid word count 0");
}

TEST(ScheduleExchangeProblem, PairedTransferFromTheLastOfAnOddTileCount) {
  // Tile 2's partner would be tile 3, outside a 3-tile phase; validation
  // accepts the transfer, scheduling refuses it before building any table,
  // naming the tile that is out of range: the partner.
  const ExchangeScheduleProblem problem{
      0,
      {transfer(0, {0x1000}, {{1, 0x2000}}, 8),
       transfer(2, {0x1000}, {{0, 0x4000}, {1, 0x4000}}, 8, ExchangeItemWidth::Paired64),
       transfer(2, {0x3000}, {{0, 0x6000}, {1, 0x6000}}, 8, ExchangeItemWidth::Paired64)}};
  EXPECT_TRUE((ExchangeScheduleSnapshot{3, 3, {problem}}.validate()));
  const auto phase = schedule_exchange_problem_with_priority(3, problem, Priority::Combined);
  ASSERT_FALSE(phase);
  // 2 ^ 1 is 3, one past the last of three tiles.
  EXPECT_EQ(phase.error(), ExchangeLoweringError(tarn_exchange::tile_error(3)));
  EXPECT_EQ(phase.error().message(), "logical tile 3 is out of range");
}

TEST(ScheduleExchangeProblem, RepeatedCallsGiveEqualPhases) {
  const ExchangeScheduleProblem problem{
      3,
      {transfer(0, {0x1000}, {{1, 0x2000}, {2, 0x2000}}, 40), transfer(1, {0x2000}, {{3, 0x2000}}, 16),
       transfer(2, {0x1000}, {{0, 0x4000}, {1, 0x4000}}, 8, ExchangeItemWidth::Paired64),
       transfer(3, {0x1000, 0x1100}, {{0, 0x9000}}, 24)}};
  for (const Priority priority : {Priority::Combined, Priority::Directional, Priority::RemainingDirectional}) {
    const auto first = schedule_exchange_problem_with_priority(4, problem, priority);
    const auto second = schedule_exchange_problem_with_priority(4, problem, priority);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second);
    // Equal inputs give equal phases for every priority.
    EXPECT_EQ(*first, *second);
    EXPECT_GT(first->horizon, 0u);
    // Improvement here never lengthens the first schedule.
    EXPECT_LE(first->horizon, first->initial_horizon);
    // The result is never shorter than the bound the endpoints give.
    EXPECT_GE(first->horizon, first->endpoint_lower_bound);
  }
}

}  // namespace
