// What the progress line's placement count costs the scheduler. Every
// placement adds one to a relaxed atomic counter; during a run the progress
// line's own thread reads it five times a second. The greedy run of a
// generated 1472-tile phase is timed with a thread reading the count every
// millisecond (two hundred times as often as the progress line does) and
// with no reader; the counter add is also timed on its own, to set beside the
// time of one placement (the run's time over its placements). Times are the
// scheduling thread's CPU time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "codegen/exchange/core/greedy.h"
#include "codegen/exchange/core/placement_count.h"
#include "codegen/exchange/core/prepared_phase.h"
#include "tools/snapshot_gen/generator.h"

namespace {

namespace ex = tarn_codegen::exchange;

const ex::PreparedPhase& phase() {
  static const ex::PreparedPhase prepared = [] {
    tarn_snapshot_gen::GeneratorOptions options;
    options.family = tarn_snapshot_gen::Family::Mix;
    options.tile_count = 1472;
    options.transfers_per_phase = 4000;
    options.phases = 1;
    options.seed = 7;
    auto snapshot = tarn_snapshot_gen::generate_snapshot(options);
    if (!snapshot) std::exit(1);
    auto converted = ex::convert_phase(snapshot->tile_count, snapshot->phases.front()).value();
    return ex::PreparedPhase::create(std::move(converted.topology), std::move(converted.transfers)).value();
  }();
  return prepared;
}

void BM_GreedyRun(benchmark::State& state) {
  const ex::PreparedPhase& prepared = phase();
  std::atomic<bool> stop{false};
  std::uint64_t reads = 0;
  std::thread reader;
  if (state.range(0) != 0) {
    reader = std::thread([&] {
      std::uint64_t seen = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        seen += ex::placements_so_far();
        ++reads;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      benchmark::DoNotOptimize(seen);
    });
  }
  const std::uint64_t before = ex::placements_so_far();
  for (auto _ : state) {
    auto schedule = ex::materialize_greedy_schedule_with_priority(prepared, ex::Priority::Combined);
    if (!schedule) state.SkipWithError("scheduling failed");
    benchmark::DoNotOptimize(schedule);
  }
  state.counters["placements_per_run"] =
      static_cast<double>(ex::placements_so_far() - before) / static_cast<double>(state.iterations());
  stop = true;
  if (reader.joinable()) reader.join();
  state.counters["reads"] = static_cast<double>(reads);
}
BENCHMARK(BM_GreedyRun)->ArgName("reader")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(9);

void BM_CountPlacement(benchmark::State& state) {
  for (auto _ : state) ex::count_placement();
}
BENCHMARK(BM_CountPlacement)->Repetitions(9);

}  // namespace

BENCHMARK_MAIN();
