// One critical-neighbourhood repair call on a generated 1472-tile phase, in
// both modes. The schedule it repairs is a stand-in: transfers placed in index
// order at the earliest cycle their tiles and predecessors allow, each
// recording the last user of its critical tile side, as the real one does.
//
// Counters: gave_up (the broader repair ran out of queue-work budget) and
// moved (share of positions whose transfer changed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "codegen/exchange/improvement/order/critical_neighborhood.h"
#include "codegen/exchange/core/problem.h"
#include "tools/snapshot_gen/generator.h"

namespace {

namespace ex = tarn_codegen::exchange;
using tarn_snapshot_gen::Family;

struct Fixture {
  std::vector<ex::PendingTransfer> transfers;
  std::unique_ptr<ex::SchedulingProblem> problem;
  std::vector<std::uint32_t> order;
  std::vector<std::optional<ex::TransferPlacement>> placements;
};

// Index order, each transfer at the earliest cycle its tiles' send and
// receive sides and its predecessors allow.
void place_in_index_order(Fixture& f, std::uint16_t tiles) {
  const std::size_t n = f.transfers.size();
  struct Side {
    std::uint32_t free = 0;
    std::optional<std::uint32_t> last;
  };
  std::vector<Side> send(tiles);
  std::vector<Side> receive(tiles);
  std::vector<std::uint32_t> end(n, 0);
  f.placements.assign(n, std::nullopt);
  for (std::uint32_t t = 0; t < n; ++t) {
    const ex::PendingTransfer& x = f.transfers[t];
    std::uint32_t ready = 0;
    for (const std::uint32_t p : f.problem->predecessors[t]) ready = std::max(ready, end[p]);
    Side* critical = &send[x.source];
    const auto consider = [&](Side& side) {
      if (side.free > critical->free) critical = &side;
    };
    if (x.partner) consider(send[*x.partner]);
    for (const auto& d : x.destinations) consider(receive[d.tile]);
    if (ready > critical->free) critical = &send[x.source];
    std::uint32_t start = std::max(ready, send[x.source].free);
    if (x.partner) start = std::max(start, send[*x.partner].free);
    for (const auto& d : x.destinations) start = std::max(start, receive[d.tile].free);
    end[t] = start + x.item_count();
    f.placements[t] = ex::TransferPlacement{critical->last, start, end[t], 0};
    send[x.source] = {end[t], t};
    if (x.partner) send[*x.partner] = {end[t], t};
    for (const auto& d : x.destinations) receive[d.tile] = {end[t], t};
    f.order.push_back(t);
  }
}

const Fixture& fixture(Family family, std::uint32_t transfers) {
  static std::map<std::pair<Family, std::uint32_t>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{family, transfers}];
  if (slot) return *slot;
  tarn_snapshot_gen::GeneratorOptions options;
  options.family = family;
  options.transfers_per_phase = transfers;
  auto snapshot = tarn_snapshot_gen::generate_snapshot(options);
  if (!snapshot) {
    std::fprintf(stderr, "generator: %s\n", snapshot.error().message.c_str());
    std::exit(1);
  }
  auto converted = ex::pending_from_problem(snapshot->phases.front(), snapshot->tile_count);
  if (!converted) {
    std::fprintf(stderr, "conversion failed\n");
    std::exit(1);
  }
  slot = std::make_unique<Fixture>();
  slot->transfers = std::move(*converted);
  slot->problem = std::make_unique<ex::SchedulingProblem>(slot->transfers, snapshot->tile_count);
  place_in_index_order(*slot, snapshot->tile_count);
  return *slot;
}

void BM_RepairOrder(benchmark::State& state, Family family, bool local) {
  const Fixture& f = fixture(family, static_cast<std::uint32_t>(state.range(0)));
  std::optional<std::vector<std::uint32_t>> result;
  for (auto _ : state) {
    result = tarn_codegen::exchange::order::critical_neighborhood_order(*f.problem, f.order, f.placements, local);
    benchmark::DoNotOptimize(result);
  }
  state.counters["gave_up"] = result ? 0 : 1;
  std::size_t moved = 0;
  if (result) {
    for (std::size_t i = 0; i < result->size(); ++i) moved += (*result)[i] != f.order[i];
  }
  state.counters["moved"] = static_cast<double>(moved) / static_cast<double>(f.order.size());
}

}  // namespace

using benchmark::kMillisecond;

BENCHMARK_CAPTURE(BM_RepairOrder, mix_broader, Family::Mix, false)->Arg(10000)->Arg(20000)->Unit(kMillisecond);
BENCHMARK_CAPTURE(BM_RepairOrder, mix_local, Family::Mix, true)->Arg(10000)->Arg(20000)->Unit(kMillisecond);
BENCHMARK_CAPTURE(BM_RepairOrder, halo_broader, Family::Halo, false)->Arg(20000)->Unit(kMillisecond);
BENCHMARK_CAPTURE(BM_RepairOrder, halo_local, Family::Halo, true)->Arg(20000)->Unit(kMillisecond);
BENCHMARK_CAPTURE(BM_RepairOrder, broadcast_broader, Family::Broadcast, false)->Arg(20000)->Unit(kMillisecond);
BENCHMARK_CAPTURE(BM_RepairOrder, broadcast_local, Family::Broadcast, true)->Arg(20000)->Unit(kMillisecond);
// Every group shares the hot tile: the broader repair spends its whole budget.
BENCHMARK_CAPTURE(BM_RepairOrder, gather_broader, Family::Gather, false)->Arg(20000)->Unit(kMillisecond);
BENCHMARK_CAPTURE(BM_RepairOrder, gather_local, Family::Gather, true)->Arg(20000)->Unit(kMillisecond);

BENCHMARK_MAIN();
