// The cost of replaying a scheduled phase's programs over the fabric
// (replay_exchange_phase) beside the scheduling call that made them
// (schedule_exchange_problem_with_priority, priority combined), and beside
// the schedule validation, on generated 1472-tile phases of the five
// families mix, halo, broadcast, hazard and all-to-all (seed 7).
// Usage: replay-bench [ROUNDS] [TRANSFERS]   (defaults 3 and 20000)
// Rounds interleave scheduling, validation and replay; times are medians
// over the rounds of this thread's CPU time.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/timing.h"
#include "codegen/exchange/check/replay.h"
#include "codegen/exchange/scheduling.h"
#include "codegen/exchange/check/validation.h"
#include "tools/snapshot_gen/generator.h"

namespace {

namespace ex = tarn_codegen::exchange;
using tarn_snapshot_gen::Family;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const auto transfers = static_cast<std::uint32_t>(argc > 2 ? std::atoi(argv[2]) : 20000);
  if (rounds < 1 || transfers < 1) {
    std::fprintf(stderr, "usage: replay-bench [ROUNDS] [TRANSFERS]\n");
    return 2;
  }
  std::printf("%-11s %12s %12s %12s %10s %10s\n", "family", "scheduleMs", "validateMs", "replayMs", "replay/sch",
              "words");
  for (const Family family : {Family::Mix, Family::Halo, Family::Broadcast, Family::Hazard, Family::AllToAll}) {
    tarn_snapshot_gen::GeneratorOptions options;
    options.family = family;
    options.tile_count = 1472;
    options.transfers_per_phase = transfers;
    options.seed = 7;
    const auto snapshot = tarn_snapshot_gen::generate_snapshot(options).value();
    const ex::ExchangeScheduleProblem& problem = snapshot.phases.front();
    std::vector<double> schedule_ms;
    std::vector<double> validate_ms;
    std::vector<double> replay_ms;
    std::uint64_t words = 0;
    for (int round = 0; round < rounds; ++round) {
      std::expected<ex::PhysicalExchangePhase, ex::ExchangeLoweringError> phase;
      schedule_ms.push_back(tarn_bench::cpu_time_ms([&] {
        phase = ex::schedule_exchange_problem_with_priority(snapshot.tile_count, problem, ex::Priority::Combined);
      }));
      if (!phase) {
        std::fprintf(stderr, "scheduling failed: %s\n", phase.error().message().c_str());
        return 1;
      }
      bool valid = false;
      validate_ms.push_back(tarn_bench::cpu_time_ms(
          [&] { valid = ex::validate_exchange_schedule(snapshot.tile_count, problem, *phase).has_value(); }));
      std::expected<ex::ReplaySummary, ex::ReplayFailure> replay;
      replay_ms.push_back(
          tarn_bench::cpu_time_ms([&] { replay = ex::replay_exchange_phase(snapshot.tile_count, problem, *phase); }));
      if (!valid || !replay) {
        std::fprintf(stderr, "%s: %s\n", std::string(tarn_snapshot_gen::to_string(family)).c_str(),
                     replay ? "validation failed" : replay.error().render().c_str());
        return 1;
      }
      words = replay->words_written;
    }
    const double schedule = tarn_bench::median(schedule_ms);
    const double replay = tarn_bench::median(replay_ms);
    std::printf("%-11s %12.1f %12.1f %12.1f %10.2f %10llu\n",
                std::string(tarn_snapshot_gen::to_string(family)).c_str(), schedule, tarn_bench::median(validate_ms),
                replay, replay / schedule, static_cast<unsigned long long>(words));
    std::fflush(stdout);
  }
  return 0;
}
