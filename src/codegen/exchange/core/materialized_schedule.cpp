/*
 * Places a phase's transfers one at a time into a PhaseProgramBuilder and keeps per-tile records
 * of each placement. Each append runs four steps in a fixed order: critical_tile reads tile
 * readiness and last use, route_of checks the payload and builds the route rows, placement_offset
 * searches for an offset that the builder accepts and that has no memory hazard, and commit writes
 * the transfer into the builder, memory histories, activities, readiness, last use and placements.
 * materialize_schedule_order replays a full order through append, then completes and finishes the
 * schedule. finish_exchange_run turns a finished schedule into a PhysicalExchangePhase, and
 * critical_chain walks the placements' predecessor links back from the latest transfer.
 */
#include "codegen/exchange/core/materialized_schedule.h"

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "codegen/exchange/core/placement_count.h"
#include "exchange/words.h"

namespace tarn_codegen::exchange {
namespace {

using tarn_exchange::ExchangeError;
using tarn_exchange::MulticastPlan;
using tarn_exchange::PhaseTransferTiming;
using tarn_exchange::PreparedTransfer;
using tarn_exchange::Row;
using tarn_exchange::ScheduleFailure;
using tarn_exchange::Topology;
using tarn_exchange::TransferRequest;

// Lower bound for validation_budget, so a phase with little traffic still gets this budget.
constexpr std::uint64_t kMinimumValidationBudget = 0x20000000;

// The budget arithmetic uses this to clamp at the u64 maximum instead of wrapping, so huge traffic
// gives the largest budget rather than a small one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// Incremental validation re-encodes the changed suffix of every affected
// tile, which grows with the square of a tile's traffic; the budget follows.
// Traffic here counts transfers a tile sends from or receives into; a
// borrowed partner re-encodes nothing of its own.
std::uint64_t validation_budget(const PreparedPhase& phase) {
  // Each tile adds (s + r) * (s + 3r + 1), where s counts its sends and r its receives. For
  // example, s = 2 and r = 1 gives 3 * 6 = 18. The result is four times the sum, but never less
  // than the floor.
  const std::uint16_t tile_count = phase.tile_count();
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& transfer : phase.transfers()) {
    transfer.for_each_endpoint([&](std::uint16_t tile, EndpointRole role) {
      // Endpoints beyond the tile count are skipped so they cannot index past the vectors.
      // Partners are skipped because a partner re-encodes nothing of its own.
      if (tile >= tile_count || role == EndpointRole::Partner) return;
      ++(role == EndpointRole::Source ? sends : receives)[tile];
    });
  }
  std::uint64_t sum = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::uint64_t s = sends[tile];
    const std::uint64_t r = receives[tile];
    const std::uint64_t factor = saturating_add(saturating_add(s, saturating_mul(3, r)), 1);
    sum = saturating_add(sum, saturating_mul(s + r, factor));
  }
  return std::max(saturating_mul(4, sum), kMinimumValidationBudget);
}

// The rows of the transfer's route, addresses written in.
std::expected<MulticastPlan, ExchangeLoweringError> route_plan(const PreparedPhase& phase,
                                                              const PendingTransfer& transfer,
                                                              std::span<const std::uint16_t> receivers,
                                                              std::uint32_t items) {
  const Topology& topology = phase.topology();
  MulticastPlan plan;
  bool point_to_point = false;
  // Paired64 always takes the paired multicast, even with a single destination.
  if (transfer.width == ExchangeItemWidth::Paired64) {
    auto paired = topology.paired_multicast(transfer.source, receivers, items);
    if (!paired) return std::unexpected(paired.error());
    plan = std::move(*paired);
  } else if (const auto& only = transfer.destinations.front();
             transfer.destinations.size() == 1 && phase.receive_counts()[only.tile] == 1 &&
             phase.incoming_bases()[only.tile] == only.address) {
    // The only receive of the tile, landing at its incoming base: the receiver
    // row needs no pointer at all.
    auto route = topology.point_to_point(transfer.source, only.tile, items);
    // The point-to-point receiver row gets its final form from the source tile; no pointer is
    // patched into it later.
    if (!route) return std::unexpected(route.error());
    auto receiver = tarn_exchange::finalize_point_receiver(route->receiver, topology.tiles()[transfer.source]);
    if (!receiver) return std::unexpected(receiver.error());
    plan.sender = route->sender;
    plan.receivers.push_back(*receiver);
    point_to_point = true;
  } else {
    auto multicast = topology.multicast(transfer.source, receivers, items, 0);
    if (!multicast) return std::unexpected(multicast.error());
    plan = std::move(*multicast);
  }

  // Every plan gets the first source address patched into its sender row.
  auto sender = tarn_exchange::patch_sender_address(plan.sender, transfer.source_addresses.front());
  if (!sender) return std::unexpected(sender.error());
  plan.sender = *sender;
  // A point-to-point receiver row has no pointer, so only multicast and paired plans have their
  // receive pointers patched.
  if (!point_to_point) {
    // Receiver row k is assumed to belong to destination k, because the receivers were passed in
    // destination order.
    for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
      if (auto patched = tarn_exchange::patch_receive_pointer(plan.receivers[k], transfer.destinations[k].address);
          !patched) {
        return std::unexpected(patched.error());
      }
    }
  }
  return plan;
}

// The memory elements every destination writes, in destination order.
using DestinationElements = absl::InlinedVector<SpanElements, 2>;

// The payload checks a transfer must pass before it is routed, in this
// order: a payload (elements and words), a loopback destination that writes
// none of the elements it sends from, and whole pairs for Paired64.
std::expected<void, ExchangeLoweringError> check_payload(const PendingTransfer& transfer,
                                                         const DestinationElements& destination_elements) {
  // Only loopback destinations, those on the source tile, are checked.
  for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
    if (transfer.destinations[k].tile != transfer.source) continue;
    // A loopback that is the transfer's only destination is always rejected. A multicast loopback
    // is rejected only if one of its elements is found in source_elements; the binary search
    // requires that list to be sorted.
    const bool shares = transfer.destinations.size() == 1 ||
                        std::ranges::any_of(destination_elements[k], [&](const ExchangeMemoryElement& element) {
                          return std::ranges::binary_search(transfer.source_elements, element);
                        });
    if (shares) {
      return std::unexpected(
          invariant_failed("multicast loopback requires separate source and destination memory elements"));
    }
  }
  // A Paired64 transfer must move whole pairs, so for example 5 words fails here.
  if (transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 != 0) {
    return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
  }
  return {};
}

// The delay after which the send window [start, end) reads none of the
// source's memory elements while an earlier receive writes them.
std::uint32_t send_delay(const TileMemorySchedule& memory, const PendingTransfer& transfer, std::uint32_t start,
                         std::uint32_t end) {
  const auto conflict = memory.receives.conflict_end(transfer.source_elements, start, end);
  // Example: a receive recorded at [10, 30) and a send window [20, 40) give a conflict end of 30,
  // so the delay is 10. The comparison keeps the unsigned subtraction from wrapping.
  return conflict && *conflict > start ? *conflict - start : 0;
}

}  // namespace

// A transfer's route: its rows and the tiles that take part.
struct MaterializedSchedule::Route {
  PreparedTransfer prepared;
  // Holds at most the one partner of a Paired64 transfer; it is empty otherwise.
  absl::InlinedVector<std::uint16_t, 1> partners;  // the Paired64 partner
  absl::InlinedVector<std::uint16_t, 8> receivers;  // destination tiles, in order
  // Entry k holds the elements that destination k writes; placement_offset and commit index it in
  // step with the destinations.
  DestinationElements destination_elements;
  // The item count: words for Word32, pairs for Paired64.
  std::uint32_t items = 0;

  [[nodiscard]] TransferRequest request(const PendingTransfer& transfer) const {
    return {.sender = transfer.source, .partners = partners, .receivers = receivers, .prepared = prepared,
            .count = items};
  }
};

// Sizes every per-tile vector to the phase's tile count. Every placement starts as nullopt, so
// critical_chain can tell which transfers were never placed.
MaterializedSchedule MaterializedSchedule::create(const PreparedPhase& phase) {
  const std::uint16_t tile_count = phase.tile_count();
  MaterializedSchedule schedule;
  schedule.builder_ = tarn_exchange::PhaseProgramBuilder(tile_count).with_validation_budget(validation_budget(phase));
  schedule.tile_ready_.assign(tile_count, TileReady{});
  schedule.tile_memory_.resize(tile_count);
  schedule.activities_.resize(tile_count);
  schedule.sent_values_.resize(tile_count);
  schedule.order_.reserve(phase.transfers().size());
  schedule.placements_.assign(phase.transfers().size(), std::nullopt);
  return schedule;
}

std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::append(const PreparedPhase& phase,
                                                                                std::uint32_t index,
                                                                                std::uint32_t ready, bool incremental,
                                                                                std::span<TileLastUse> last_use) {
  const PendingTransfer& transfer = phase.transfers()[index];
  // The critical tile must be computed before commit, because commit overwrites the tile readiness
  // and last use that it reads.
  const CriticalTile critical = critical_tile(transfer, ready, last_use);
  auto route = route_of(phase, transfer);
  if (!route) return std::unexpected(std::move(route.error()));
  // Up to the commit, only timing_scratch_ and the builder's offset search are touched. The timing
  // left in the scratch is the one that commit reuses.
  const auto offset = placement_offset(transfer, *route, ready, incremental);
  if (!offset) return std::unexpected(offset.error());
  return commit(index, transfer, *route, *offset, critical, last_use);
}

MaterializedSchedule::CriticalTile MaterializedSchedule::critical_tile(const PendingTransfer& transfer,
                                                                       std::uint32_t ready,
                                                                       std::span<const TileLastUse> last_use) const {
  // The endpoint that frees up last (the smallest tile among equals), or the
  // source when the predecessors finish later still.
  std::uint16_t tile = transfer.source;
  // The source's send side is the starting candidate. Its other endpoints replace it only if they
  // become free strictly later, or at the same cycle with a smaller tile number.
  std::uint32_t latest = tile_ready_[transfer.source].send;
  transfer.for_each_endpoint([&](std::uint16_t endpoint, EndpointRole role) {
    if (role == EndpointRole::Source) return;
    // A partner waits on its send side and a destination on its receive side. Example: if the
    // source is free at 5 and destinations 4 and 2 are both free at 8, tile 2 wins.
    const std::uint32_t free_from = on_send_side(role) ? tile_ready_[endpoint].send : tile_ready_[endpoint].receive;
    if (free_from > latest || (free_from == latest && endpoint < tile)) {
      tile = endpoint;
      latest = free_from;
    }
  });
  // When the predecessors finish strictly later than every endpoint, they decided the start, and
  // the source is reported. On a tie, the endpoint stays.
  if (ready > latest) tile = transfer.source;
  // The side whose last user the placement waited for: a tile that sends in
  // this transfer (a loopback destination is the source) waited on its send side.
  const bool send_side = tile == transfer.source || (transfer.partner && tile == *transfer.partner);
  // The predecessor is the last user of the side this tile waited on; it is nullopt if that side
  // was never used.
  return {tile, send_side ? last_use[tile].send : last_use[tile].receive};
}

std::expected<MaterializedSchedule::Route, ExchangeLoweringError> MaterializedSchedule::route_of(
    const PreparedPhase& phase, const PendingTransfer& transfer) {
  // An empty element set or a zero word count is rejected before any route is built.
  if (transfer.source_elements.empty() || transfer.words == 0) {
    return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
  }
  Route route;
  route.destination_elements.reserve(transfer.destinations.size());
  for (const auto& destination : transfer.destinations) {
    route.destination_elements.push_back(span_elements(destination.address, transfer.words));
  }
  if (auto checked = check_payload(transfer, route.destination_elements); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const bool paired = transfer.width == ExchangeItemWidth::Paired64;
  // Example: 8 Paired64 words become 4 items.
  route.items = paired ? transfer.words / 2 : transfer.words;
  if (transfer.partner) route.partners.push_back(*transfer.partner);
  route.receivers.reserve(transfer.destinations.size());
  for (const auto& destination : transfer.destinations) route.receivers.push_back(destination.tile);

  auto plan = route_plan(phase, transfer, route.receivers, route.items);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // prepare consumes the plan, which is why the plan is moved into it.
  auto prepared = std::move(*plan).prepare();
  if (!prepared) return std::unexpected(prepared.error());
  route.prepared = std::move(*prepared);
  return route;
}

std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::placement_offset(
    const PendingTransfer& transfer, const Route& route, std::uint32_t ready, bool incremental) {
  const TransferRequest request = route.request(transfer);
  PhaseTransferTiming& timing = timing_scratch_;

  // The earliest offset the fabric allows, pushed later until no memory
  // element is read by this send while a receive writes it, or written by a
  // receive while a send reads it; every round starts from the delayed one.
  // The timing of the offset returned is left in the scratch.
  std::uint32_t offset = ready;
  while (true) {
    // The incremental flag selects the builder's search; both searches start from the current
    // offset.
    const auto found = incremental ? builder_.earliest_transfer_offset(request, offset)
                                   : builder_.earliest_transfer_offset_deferred(request, offset);
    if (!found) return std::unexpected(found.error());
    if (auto timed = builder_.transfer_timing_at(request, *found, timing); !timed) {
      return std::unexpected(timed.error());
    }

    // On the send side, the send's read window [send_start, sender_end) is checked against earlier
    // receives into the source tile.
    std::uint32_t delay = send_delay(tile_memory_[transfer.source], transfer, timing.send_start, timing.sender_end);
    for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
      // On each receive side, the write window [pointers[k], ends[k]) is checked against earlier
      // sends from destination k's tile.
      const auto conflict = tile_memory_[transfer.destinations[k].tile].sends.conflict_end(
          route.destination_elements[k], timing.pointers[k], timing.ends[k]);
      // The largest delay over the source and all destinations sets the next round's start, so one
      // round can clear every conflict found so far.
      if (conflict) delay = std::max(delay, *conflict > timing.pointers[k] ? *conflict - timing.pointers[k] : 0);
    }
    // Without a delay the offset found is final: a search from it would find
    // it again (the builder's search stops at a fixed point, and the eager
    // one has it staged, so it would draw nothing from the budget either).
    if (delay == 0) return *found;
    // Example: found 100 and delay 7 make the next search start at 107. A sum past u32 is reported
    // as an overflow error instead of wrapping.
    if (__builtin_add_overflow(*found, delay, &offset)) return std::unexpected(overflow_error());
  }
}

std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::commit(
    std::uint32_t index, const PendingTransfer& transfer, const Route& route, std::uint32_t offset,
    CriticalTile critical, std::span<TileLastUse> last_use) {
  PhaseTransferTiming& timing = timing_scratch_;
  // The append writes the same timing into the scratch that placement_offset computed for this
  // offset.
  if (auto appended = builder_.append_transfer_at(route.request(transfer), offset, timing); !appended) {
    return std::unexpected(appended.error());
  }
  // The transfer completes when the send's bus side ends or the last receive pointer ends,
  // whichever is later.
  std::uint32_t completion = timing.send_end;
  for (const std::uint32_t pointer_end : timing.pointer_ends) completion = std::max(completion, pointer_end);

  // The same windows that placement_offset checked are recorded here, so later placements see this
  // transfer.
  tile_memory_[transfer.source].sends.record(transfer.source_elements, timing.send_start, timing.sender_end);
  for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
    tile_memory_[transfer.destinations[k].tile].receives.record(route.destination_elements[k], timing.pointers[k],
                                                                timing.ends[k]);
  }
  sent_values_[transfer.source].emplace_back(transfer.value, transfer.value_part);

  const auto destination_count = static_cast<std::uint16_t>(transfer.destinations.size());
  const std::uint32_t first_address = transfer.source_addresses.front();
  const auto activity = [&](ExchangeActivityKind kind, std::uint32_t start, std::uint32_t bus_end, std::uint32_t end,
                            std::uint32_t address) {
    return ExchangeActivity{index, start, bus_end, end, address, transfer.words, destination_count, kind,
                            transfer.width};
  };
  // The Send activity has its bus_end at send_end and its end at sender_end.
  activities_[transfer.source].push_back(activity(ExchangeActivityKind::Send, timing.send_start, timing.send_end,
                                                  timing.sender_end, first_address));
  if (transfer.partner) {
    // The partner is busy for the whole sender window, so both its bus_end and its end are
    // sender_end.
    activities_[*transfer.partner].push_back(activity(ExchangeActivityKind::PartnerBusy, timing.send_start,
                                                      timing.sender_end, timing.sender_end, first_address));
  }
  for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
    activities_[transfer.destinations[k].tile].push_back(activity(ExchangeActivityKind::Receive, timing.pointers[k],
                                                                  timing.pointer_ends[k], timing.ends[k],
                                                                  transfer.destinations[k].address));
  }

  // The source's send side is free again at send_end, but the partner's only at sender_end. Each
  // destination's receive side is free at its pointer end.
  tile_ready_[transfer.source].send = timing.send_end;
  if (transfer.partner) tile_ready_[*transfer.partner].send = timing.sender_end;
  for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
    tile_ready_[transfer.destinations[k].tile].receive = timing.pointer_ends[k];
  }

  // These updates come after critical_tile has read last_use, so the next transfer links to this
  // one.
  if (transfer.partner) last_use[*transfer.partner].send = index;
  last_use[transfer.source].send = index;
  for (const auto& destination : transfer.destinations) last_use[destination.tile].receive = index;

  order_.push_back(index);
  // Stores the critical tile and predecessor chosen before the commit, together with the final
  // start and completion.
  placements_[index] = TransferPlacement{critical.predecessor, timing.send_start, completion, critical.tile};
  count_placement();
  return completion;
}

const std::expected<tarn_exchange::PhasePrograms, tarn_exchange::ExchangeError>& MaterializedSchedule::finish() {
  // Only the first call encodes; later calls return the stored result.
  if (!finished_) {
    // The builder is moved out to finish, then replaced with an empty one. The readiness, memory
    // and sent-value vectors are emptied to release their storage.
    finished_ = std::move(builder_).finish();
    builder_ = tarn_exchange::PhaseProgramBuilder(0);
    tile_ready_ = {};
    tile_memory_ = {};
    sent_values_ = {};
    timing_scratch_ = {};
  }
  return *finished_;
}

std::vector<std::uint32_t> critical_chain(std::span<const std::optional<TransferPlacement>> placements) {
  std::optional<std::uint32_t> latest;
  for (std::uint32_t t = 0; t < placements.size(); ++t) {
    // The >= comparison gives ties to the higher index. Example: ends of 9 at transfers 1 and 3
    // select 3.
    if (placements[t] && (!latest || placements[t]->end >= placements[*latest]->end)) latest = t;
  }
  std::vector<std::uint32_t> chain;
  std::vector<bool> on_chain(placements.size(), false);
  // The walk stops at a missing link, an out-of-range index, an unplaced transfer or a transfer
  // already on the chain, so a cycle of links cannot loop forever.
  for (std::optional<std::uint32_t> t = latest; t && *t < placements.size() && placements[*t] && !on_chain[*t];) {
    on_chain[*t] = true;
    chain.push_back(*t);
    t = placements[*t]->critical_predecessor;
  }
  return chain;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const PreparedPhase& phase, std::span<const std::uint32_t> order, bool incremental) {
  const SchedulingProblem& problem = phase.problem();
  const std::size_t n = problem.transfers.size();
  // A wrong length is reported as an overflow error, not as an order error.
  if (order.size() != n) return std::unexpected(overflow_error());

  MaterializedSchedule schedule = MaterializedSchedule::create(phase);
  std::vector<TileLastUse> last_use(problem.tile_count);
  std::vector<bool> placed(n, false);
  std::vector<std::uint32_t> ends(n, 0);
  for (const std::uint32_t t : order) {
    // An index that is out of range or placed twice fails before any of its predecessors are
    // looked at.
    if (t >= n || placed[t]) return std::unexpected(invariant_failed("exchange order is not a topological permutation"));
    std::uint32_t ready = 0;
    for (const std::uint32_t predecessor : problem.predecessors[t]) {
      if (!placed[predecessor]) {
        return std::unexpected(invariant_failed("exchange order is not a topological permutation"));
      }
      // The transfer becomes ready at the latest completion among its predecessors, or at 0 when
      // it has none.
      ready = std::max(ready, ends[predecessor]);
    }
    auto completion = schedule.append(phase, t, ready, incremental, last_use);
    if (!completion) return std::unexpected(std::move(completion.error()));
    placed[t] = true;
    ends[t] = *completion;
  }
  // complete must run after the last append. finish then proves the schedule encodable and stores
  // the result for later calls.
  schedule.complete();
  if (const auto& finished = schedule.finish(); !finished) return std::unexpected(finished.error());
  return schedule;
}

std::expected<PhysicalExchangePhase, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, std::uint32_t phase, std::vector<std::uint32_t> incoming_bases,
    ImprovedSchedule improved) {
  // If the schedule was finished before, this returns the stored result without encoding again.
  if (const auto& programs = improved.schedule.finish(); !programs) return std::unexpected(programs.error());
  // The horizon is read before take_programs moves the programs out.
  const std::uint32_t horizon = improved.schedule.horizon();
  tarn_exchange::PhasePrograms finished = std::move(improved.schedule).take_programs();
  // The encoded horizon must equal the horizon complete recorded; a difference fails the run.
  if (finished.horizon != horizon) {
    return std::unexpected(invariant_failed(
        fmt::format("phase {} row horizon {} differs from scheduled horizon {}", phase, finished.horizon, horizon)));
  }

  PhysicalExchangePhase result;
  result.phase = phase;
  result.active.reserve(finished.programs.size());
  result.programs.reserve(finished.programs.size());
  for (auto& program : finished.programs) {
    result.active.push_back(program.has_value());
    if (program) {
      result.programs.push_back(std::move(*program));
    } else {
      // A tile without a program gets the single Return word, and active marks it false.
      result.programs.push_back({tarn_exchange::kReturnWord});
    }
  }
  result.incoming_bases = std::move(incoming_bases);
  result.tile_horizons = std::move(finished.tile_horizons);
  result.horizon = horizon;
  // take_activities moves a different member than take_programs, so both can be called on the same
  // schedule.
  result.activities = std::move(improved.schedule).take_activities();
  result.repeat_patches.assign(tile_count, {});
  result.improvements = improved.improvements;
  result.initial_horizon = improved.initial_horizon;
  result.endpoint_lower_bound = improved.endpoint_lower_bound;
  // reused is true only when the strategy equals kStrategyReused.
  result.reused = improved.strategy == kStrategyReused;
  return result;
}

}  // namespace tarn_codegen::exchange
