// The matching-wave order on 1472-tile phases: wide waves (a 20,000-transfer
// halo and all-to-all), one transfer per wave (a 2,000-transfer gather into
// one tile, and dependency chains of N and 2N transfers, where the time per
// call should double, not grow with waves times tiles).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "codegen/exchange/improvement/order/matching_waves.h"
#include "codegen/exchange/core/problem.h"
#include "tools/snapshot_gen/generator.h"

namespace {

namespace ex = tarn_codegen::exchange;
using tarn_snapshot_gen::Family;

constexpr std::uint16_t kTiles = 1472;

struct Phase {
  std::vector<ex::PendingTransfer> transfers;
  std::unique_ptr<ex::SchedulingProblem> problem;
  std::vector<std::uint32_t> order;  // index order, always topological
};

std::unique_ptr<Phase> make_phase(const ex::ExchangeScheduleProblem& snapshot) {
  auto phase = std::make_unique<Phase>();
  auto pending = ex::pending_from_problem(snapshot, kTiles);
  if (!pending) std::abort();
  phase->transfers = std::move(*pending);
  phase->problem = std::make_unique<ex::SchedulingProblem>(phase->transfers, kTiles);
  phase->order.resize(phase->transfers.size());
  std::iota(phase->order.begin(), phase->order.end(), 0u);
  return phase;
}

ex::ExchangeScheduleProblem generated(Family family, std::uint32_t transfers) {
  tarn_snapshot_gen::GeneratorOptions options;
  options.family = family;
  options.tile_count = kTiles;
  options.transfers_per_phase = transfers;
  options.seed = 7;
  auto snapshot = tarn_snapshot_gen::generate_snapshot(options);
  if (!snapshot) std::abort();
  return std::move(snapshot->phases.front());
}

// Transfer i goes from tile i to tile i + 1 (mod the tile count) and reads
// the word its predecessor wrote there: one dependency chain round the tiles.
ex::ExchangeScheduleProblem chain(std::uint32_t transfers) {
  ex::ExchangeScheduleProblem problem;
  for (std::uint32_t i = 0; i < transfers; ++i) {
    ex::ExchangeScheduleTransfer t;
    t.source = static_cast<std::uint16_t>(i % kTiles);
    t.source_addresses.push_back(0x1000);
    t.destinations.push_back({static_cast<std::uint16_t>((i + 1) % kTiles), 0x1000});
    t.words = 1;
    problem.transfers.push_back(std::move(t));
  }
  return problem;
}

const Phase& cached(int key, ex::ExchangeScheduleProblem (*build)(std::int64_t), std::int64_t arg) {
  static std::map<std::pair<int, std::int64_t>, std::unique_ptr<Phase>> phases;
  auto& slot = phases[{key, arg}];
  if (!slot) slot = make_phase(build(arg));
  return *slot;
}

void run(benchmark::State& state, const Phase& phase) {
  for (auto _ : state) {
    auto order = tarn_codegen::exchange::order::point_to_point_matching_wave_order(*phase.problem, phase.order);
    if (!order) state.SkipWithError("no order");
    benchmark::DoNotOptimize(order);
  }
  state.counters["transfers"] = static_cast<double>(phase.transfers.size());
}

void BM_Halo(benchmark::State& state) {
  run(state, cached(0, [](std::int64_t n) { return generated(Family::Halo, static_cast<std::uint32_t>(n)); }, state.range(0)));
}
BENCHMARK(BM_Halo)->Arg(20'000)->Unit(benchmark::kMillisecond);

void BM_AllToAll(benchmark::State& state) {
  run(state, cached(1, [](std::int64_t n) { return generated(Family::AllToAll, static_cast<std::uint32_t>(n)); },
                    state.range(0)));
}
BENCHMARK(BM_AllToAll)->Arg(20'000)->Unit(benchmark::kMillisecond);

void BM_Gather(benchmark::State& state) {
  run(state, cached(2, [](std::int64_t n) { return generated(Family::Gather, static_cast<std::uint32_t>(n)); },
                    state.range(0)));
}
BENCHMARK(BM_Gather)->Arg(2'000)->Unit(benchmark::kMillisecond);

void BM_Chain(benchmark::State& state) {
  run(state, cached(3, [](std::int64_t n) { return chain(static_cast<std::uint32_t>(n)); }, state.range(0)));
}
BENCHMARK(BM_Chain)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
