// The scheduling loop of one phase, with the scheduler replaced where a
// test needs runs that differ.
#include "tools/tarn_tests/scheduling_runs.h"

#include <gtest/gtest.h>

#include "codegen/exchange/scheduling.h"

namespace {

namespace ex = tarn_codegen::exchange;
using tarn_tests::Arguments;
using tarn_tests::ScheduledRun;

ex::ExchangeScheduleProblem small_problem() {
  ex::ExchangeScheduleTransfer t;
  t.source = 0;
  t.source_addresses = {0x1000};
  t.destinations = {{1, 0x2000}, {2, 0x2000}};
  t.words = 12;
  return {4, {t}};
}

// Runs the loop on a scheduler whose output the test may change per run.
std::expected<void, tarn_runtime::ErrorChain> loop_with(
    std::size_t iterations, const std::function<void(std::size_t, ex::PhysicalExchangePhase&)>& change) {
  const ex::ExchangeScheduleProblem problem = small_problem();
  std::size_t runs = 0;
  Arguments args;
  args.iterations = iterations;
  return tarn_tests::run_scheduling_loop(args, 4, problem, [&]() -> std::expected<ScheduledRun, ex::ExchangeLoweringError> {
    auto phase = ex::schedule_exchange_problem_with_priority(4, problem, ex::Priority::Combined);
    if (!phase) return std::unexpected(phase.error());
    change(runs++, *phase);
    return ScheduledRun{std::nullopt, std::move(*phase)};
  });
}

TEST(SchedulingLoop, TimedRunsMustReproduceTheFirstOutput) {
  testing::internal::CaptureStdout();
  // Figures that are not part of the programs may differ.
  const auto figures = loop_with(3, [](std::size_t run, ex::PhysicalExchangePhase& phase) {
    phase.improvements = run;
    phase.reused = run == 2;
    phase.initial_horizon += static_cast<std::uint32_t>(run);
  });
  EXPECT_TRUE(figures) << figures.error().render();
  // Anything the tiles are given may not.
  const auto bases = loop_with(3, [](std::size_t run, ex::PhysicalExchangePhase& phase) {
    if (run == 2) phase.incoming_bases[3] = 0x40;
  });
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bases);
  EXPECT_EQ(bases.error().render(), "Error: phase 4 scheduler/codegen output changed between identical runs\n");
  // The successful loop printed its report line; the failed one printed nothing.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(out.rfind("phase=4 transfers=1 destinations=2 ", 0), 0u) << out;
}

TEST(SchedulingLoop, EveryRunIsValidated) {
  testing::internal::CaptureStdout();
  const auto result = loop_with(2, [](std::size_t run, ex::PhysicalExchangePhase& phase) {
    if (run == 1) phase.phase = 5;
  });
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(),
            "Error: exchange-schedule invariant failed: phase id 5 differs from snapshot phase 4\n");
}

}  // namespace
