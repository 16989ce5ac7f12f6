/*
 * Places the transfers of one exchange phase, one at a time in a given order, into a phase program
 * builder, and keeps per-tile state that later placements read. MaterializedSchedule::create sizes
 * that state and sets the builder's validation budget. append routes a transfer (paired,
 * point-to-point or multicast), writes its addresses into the rows, searches for the earliest
 * offset free of memory conflicts, and records memory windows, activities, readiness, last use and
 * placement. materialize_schedule_order checks the order against the dependency graph and gives
 * each transfer the latest completion of its predecessors. finish_exchange_run finishes an
 * improved schedule and assembles the physical phase.
 */
#include "codegen/exchange/materialized_schedule.h"

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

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

constexpr std::uint64_t kMinimumValidationBudget = 0x20000000;

// Clamps to the largest value on overflow, so an oversized traffic count pushes the budget to the
// maximum instead of wrapping to a small number.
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
std::uint64_t validation_budget(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  std::vector<std::uint64_t> sends(tile_count, 0);
  std::vector<std::uint64_t> receives(tile_count, 0);
  for (const PendingTransfer& transfer : transfers) {
    // A source or destination at or above tile_count is not counted, so the per-tile vectors are
    // never indexed past their end.
    if (transfer.source < tile_count) ++sends[transfer.source];
    for (const auto& destination : transfer.destinations) {
      if (destination.tile < tile_count) ++receives[destination.tile];
    }
  }
  std::uint64_t sum = 0;
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const std::uint64_t s = sends[tile];
    const std::uint64_t r = receives[tile];
    // Each tile adds (s + r) * (s + 3r + 1): for 2 sends and 1 receive the factor is 2 + 3 + 1 = 6
    // and the term is 3 * 6 = 18.
    const std::uint64_t factor = saturating_add(saturating_add(s, saturating_mul(3, r)), 1);
    sum = saturating_add(sum, saturating_mul(s + r, factor));
  }
  // The total is scaled by 4 and never falls below kMinimumValidationBudget, so a sum of 18 yields
  // the minimum.
  return std::max(saturating_mul(4, sum), kMinimumValidationBudget);
}

// Writes the receive address into a multicast or paired receiver row: the
// first PIC pointer word (a PIC control with bit 18 clear), or the second word
// of the first SENDPICP that carries the pointer. A SENDPICP with a paired
// format (bit 27) carries no pointer and is skipped whole.
std::expected<void, ExchangeError> patch_receive_pointer(Row& row, std::uint32_t address) {
  // The pointer field holds an 18-bit word index: the address must be a multiple of 4 and at most
  // 0xFFFFC, whose quarter 0x3FFFF is the largest index.
  if (address % 4 != 0 || address > 0xFFFFC) return std::unexpected(tarn_exchange::address_error(address));
  std::size_t i = 0;
  while (i < row.size()) {
    const std::uint32_t word = row[i];
    // Words below 0xF0000000 are single-word controls; any other word starts a two-word SENDPICP.
    if (word < 0xF0000000u) {
      if ((word & 0xFC040000u) == 0x60000000u) {
        // Keeps the bits selected by 0x63F80000, clears the low 19 and writes the word index;
        // address 0x100 becomes index 0x40.
        row[i] = (word & 0x63F80000u) | (address / 4);
        return {};
      }
      ++i;
    } else if ((word & 0x08000000u) != 0) {
      // With bit 27 set, both words are stepped over unchanged.
      i += 2;
    } else {
      // A SENDPICP needs its second word; a row that ends right after the first word is reported
      // as truncated and is not read past its end.
      if (i + 1 >= row.size()) return tarn_exchange::schedule_failure(ScheduleFailure::TruncatedSendpicpPayload);
      row[i + 1] = (row[i + 1] & ~0x3FFFFu) | (address / 4);
      return {};
    }
  }
  // If the row holds no pointer word, the address itself is reported as the error.
  return std::unexpected(tarn_exchange::address_error(address));
}

// The rows of the transfer's route, addresses written in.
std::expected<MulticastPlan, ExchangeLoweringError> route_plan(const Topology& topology,
                                                              const PendingTransfer& transfer,
                                                              std::span<const std::uint16_t> receivers,
                                                              std::span<const std::uint32_t> incoming_bases,
                                                              std::span<const std::uint64_t> receive_counts,
                                                              std::uint32_t items) {
  MulticastPlan plan;
  bool point_to_point = false;
  if (transfer.width == ExchangeItemWidth::Paired64) {
    auto paired = topology.paired_multicast(transfer.source, receivers, items);
    if (!paired) return std::unexpected(paired.error());
    plan = std::move(*paired);
  } else if (const auto& only = transfer.destinations.front();
             transfer.destinations.size() == 1 && receive_counts[only.tile] == 1 &&
             incoming_bases[only.tile] == only.address) {
    // The only receive of the tile, landing at its incoming base: the receiver
    // row needs no pointer at all.
    auto route = topology.point_to_point(transfer.source, only.tile, items);
    if (!route) return std::unexpected(route.error());
    auto receiver = tarn_exchange::finalize_point_receiver(route->receiver, topology.tiles()[transfer.source]);
    if (!receiver) return std::unexpected(receiver.error());
    plan.sender = route->sender;
    plan.receivers.push_back(*receiver);
    point_to_point = true;
  } else {
    // Every remaining case gets a multicast route, and each of its receiver rows carries a
    // pointer.
    auto multicast = topology.multicast(transfer.source, receivers, items, 0);
    if (!multicast) return std::unexpected(multicast.error());
    plan = std::move(*multicast);
  }

  // The sender row gets the source address of the first repeat iteration.
  auto sender = tarn_exchange::patch_sender_address(plan.sender, transfer.source_addresses.front());
  if (!sender) return std::unexpected(sender.error());
  plan.sender = *sender;
  // Receiver row k is patched with the address of destination k, so the plan's receivers must
  // follow the destination order used to build `receivers`.
  if (!point_to_point) {
    for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
      if (auto patched = patch_receive_pointer(plan.receivers[k], transfer.destinations[k].address); !patched) {
        return std::unexpected(patched.error());
      }
    }
  }
  return plan;
}

// The delay after which the send window [start, end) reads none of the
// source's memory elements while an earlier receive writes them.
std::uint32_t send_delay(const TileMemorySchedule& memory, const PendingTransfer& transfer, std::uint32_t start,
                         std::uint32_t end) {
  // conflict_end gives the point where earlier receives into the source elements inside [start,
  // end) stop. With start 100 and a conflict ending at 130, the send waits 30 cycles; a conflict
  // ending at or before start costs nothing.
  const auto conflict = memory.receives.conflict_end(transfer.source_elements, start, end);
  return conflict && *conflict > start ? *conflict - start : 0;
}

}  // namespace

MaterializedSchedule MaterializedSchedule::create(std::uint16_t tile_count,
                                                  std::span<const PendingTransfer> transfers) {
  MaterializedSchedule schedule;
  // The budget is derived from the whole transfer list up front, before any transfer is appended.
  schedule.builder =
      tarn_exchange::PhaseProgramBuilder(tile_count).with_validation_budget(validation_budget(tile_count, transfers));
  schedule.tile_ready.assign(tile_count, TileReady{});
  schedule.tile_memory.resize(tile_count);
  schedule.activities.resize(tile_count);
  schedule.sent_values.resize(tile_count);
  schedule.order.reserve(transfers.size());
  // There is one placement slot per transfer index, empty until append fills it.
  schedule.placements.assign(transfers.size(), std::nullopt);
  return schedule;
}

std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::append(
    const Topology& topology, std::span<const PendingTransfer> transfers,
    std::span<const std::uint32_t> incoming_bases, std::span<const std::uint64_t> receive_counts,
    std::uint32_t index, std::uint32_t ready, bool incremental, std::span<TileLastUse> last_use) {
  const PendingTransfer& transfer = transfers[index];

  // The critical tile: the endpoint that frees up last (the smallest tile
  // among equals), or the source when the predecessors finish later still.
  std::uint16_t critical_tile = transfer.source;
  // Starts from the source's send readiness. The partner is compared on its send side and
  // destinations on their receive side. With the source ready at 10 and destinations 5 and 3 both
  // ready at 20, tile 3 wins the tie.
  std::uint32_t critical_ready = tile_ready[transfer.source].send;
  const auto consider = [&](std::uint16_t tile, std::uint32_t value) {
    if (value > critical_ready || (value == critical_ready && tile < critical_tile)) {
      critical_tile = tile;
      critical_ready = value;
    }
  };
  if (transfer.partner) consider(*transfer.partner, tile_ready[*transfer.partner].send);
  for (const auto& destination : transfer.destinations) consider(destination.tile, tile_ready[destination.tile].receive);
  // When the predecessors' completion `ready` is later than every endpoint, the source is named
  // critical instead.
  if (ready > critical_ready) critical_tile = transfer.source;
  const bool send_side = critical_tile == transfer.source || (transfer.partner && critical_tile == *transfer.partner);
  // This is read before last_use is updated below, so it names the transfer that last used the
  // critical tile's side before this one, or none.
  const std::optional<std::uint32_t> critical_predecessor =
      send_side ? last_use[critical_tile].send : last_use[critical_tile].receive;

  // A transfer that reads no memory or carries no words fails as an unaligned payload.
  if (transfer.source_elements.empty() || transfer.words == 0) return std::unexpected(ExchangeLoweringError::UnalignedPayload{});

  absl::InlinedVector<SpanElements, 2> destination_elements;
  destination_elements.reserve(transfer.destinations.size());
  // The elements written at destination k, kept by index for the loopback check, the conflict
  // search and the record of receives.
  for (const auto& destination : transfer.destinations) {
    destination_elements.push_back(span_elements(destination.address, transfer.words));
  }
  for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
    if (transfer.destinations[k].tile != transfer.source) continue;
    // A loopback destination is rejected when it is the only destination or when its elements meet
    // any source element; the binary search relies on source_elements being ascending.
    const bool shares = transfer.destinations.size() == 1 ||
                        std::ranges::any_of(destination_elements[k], [&](const ExchangeMemoryElement& element) {
                          return std::ranges::binary_search(transfer.source_elements, element);
                        });
    if (shares) {
      return std::unexpected(
          invariant_failed("multicast loopback requires separate source and destination memory elements"));
    }
  }

  const bool paired = transfer.width == ExchangeItemWidth::Paired64;
  // Paired64 moves word pairs, so an odd word count fails; 6 words give 3 items.
  if (paired && transfer.words % 2 != 0) return std::unexpected(ExchangeLoweringError::UnalignedPayload{});
  const std::uint32_t items = paired ? transfer.words / 2 : transfer.words;

  absl::InlinedVector<std::uint16_t, 1> partners;
  if (paired) {
    const auto partner = topology.paired_logical(transfer.source);
    if (!partner) return std::unexpected(partner.error());
    partners.push_back(*partner);
  }
  absl::InlinedVector<std::uint16_t, 8> receivers;
  receivers.reserve(transfer.destinations.size());
  for (const auto& destination : transfer.destinations) receivers.push_back(destination.tile);

  auto plan = route_plan(topology, transfer, receivers, incoming_bases, receive_counts, items);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // prepare consumes the plan, and only the prepared form goes into the request.
  auto prepared = std::move(*plan).prepare();
  if (!prepared) return std::unexpected(prepared.error());

  const TransferRequest request{
      .sender = transfer.source, .partners = partners, .receivers = receivers, .prepared = *prepared, .count = items};
  // A member reused across appends rather than a fresh object per call; it is passed to
  // transfer_timing_at on each round.
  PhaseTransferTiming& timing = timing_scratch;

  // The earliest offset the fabric allows, pushed later until no memory
  // element is read by this send while a receive writes it, or written by a
  // receive while a send reads it; every round starts from the candidate.
  std::uint32_t offset = ready;
  // Iterates to a fixed point. With ready 0 and the builder finding 40 with no delay, the loop
  // repeats from 40; finding 40 again with no delay ends it at offset 40. A memory delay moves the
  // next search start past the conflict.
  while (true) {
    const auto found = incremental ? builder.earliest_transfer_offset(request, offset)
                                   : builder.earliest_transfer_offset_deferred(request, offset);
    if (!found) return std::unexpected(found.error());
    if (auto timed = builder.transfer_timing_at(request, *found, timing); !timed) return std::unexpected(timed.error());

    std::uint32_t delay = send_delay(tile_memory[transfer.source], transfer, timing.send_start, timing.sender_end);
    for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
      // Destination k writes over [pointers[k], ends[k]), which is compared with earlier sends
      // that read the same elements on that tile.
      const auto conflict = tile_memory[transfer.destinations[k].tile].sends.conflict_end(
          destination_elements[k], timing.pointers[k], timing.ends[k]);
      if (conflict) delay = std::max(delay, *conflict > timing.pointers[k] ? *conflict - timing.pointers[k] : 0);
    }
    std::uint32_t candidate = 0;
    // A delay that overflows 32 bits fails the append rather than wrapping back to an earlier
    // offset.
    if (__builtin_add_overflow(*found, delay, &candidate)) return std::unexpected(overflow_error());
    if (candidate == offset) break;
    offset = candidate;
  }

  if (auto appended = builder.append_transfer_at(request, offset, timing); !appended) {
    return std::unexpected(appended.error());
  }
  // The transfer completes when the send and every receiver's pointer phase have ended; ends[k] is
  // not included.
  std::uint32_t completion = timing.send_end;
  for (const std::uint32_t pointer_end : timing.pointer_ends) completion = std::max(completion, pointer_end);

  // These recorded windows are what the conflict searches of later appends compare against, and
  // they are stored only after the builder has accepted the transfer.
  tile_memory[transfer.source].sends.record(transfer.source_elements, timing.send_start, timing.sender_end);
  for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
    tile_memory[transfer.destinations[k].tile].receives.record(destination_elements[k], timing.pointers[k],
                                                               timing.ends[k]);
  }
  sent_values[transfer.source].emplace_back(transfer.value, transfer.value_part);

  const auto destination_count = static_cast<std::uint16_t>(transfer.destinations.size());
  const std::uint32_t first_address = transfer.source_addresses.front();
  const auto activity = [&](ExchangeActivityKind kind, std::uint32_t start, std::uint32_t bus_end, std::uint32_t end,
                            std::uint32_t address) {
    return ExchangeActivity{index, start, bus_end, end, address, transfer.words, destination_count, kind,
                            transfer.width};
  };
  activities[transfer.source].push_back(activity(ExchangeActivityKind::Send, timing.send_start, timing.send_end,
                                                 timing.sender_end, first_address));
  if (paired) {
    // The partner shows as busy for the sender's whole window, under the sender's first address.
    activities[partners.front()].push_back(activity(ExchangeActivityKind::PartnerBusy, timing.send_start,
                                                    timing.sender_end, timing.sender_end, first_address));
  }
  for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
    activities[transfer.destinations[k].tile].push_back(activity(ExchangeActivityKind::Receive, timing.pointers[k],
                                                                 timing.pointer_ends[k], timing.ends[k],
                                                                 transfer.destinations[k].address));
  }

  // Readiness moves per side: the source's send side frees at send_end, the partner's at
  // sender_end, and each destination's receive side at its pointer end.
  tile_ready[transfer.source].send = timing.send_end;
  if (paired) tile_ready[partners.front()].send = timing.sender_end;
  for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
    tile_ready[transfer.destinations[k].tile].receive = timing.pointer_ends[k];
  }

  // Updated only after critical_predecessor was read, so the next transfer on these sides sees
  // this one.
  if (paired) last_use[partners.front()].send = index;
  last_use[transfer.source].send = index;
  for (const auto& destination : transfer.destinations) last_use[destination.tile].receive = index;

  order.push_back(index);
  placements[index] = TransferPlacement{critical_predecessor, timing.send_start, completion, critical_tile};
  // This completion becomes part of the ready time of dependent transfers in
  // materialize_schedule_order.
  return completion;
}

std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const Topology& topology, const SchedulingProblem& problem, std::span<const std::uint32_t> incoming_bases,
    std::span<const std::uint64_t> receive_counts, std::span<const std::uint32_t> order, bool incremental) {
  const std::size_t n = problem.transfers.size();
  // An order of the wrong length fails with overflow_error before anything is placed.
  if (order.size() != n) return std::unexpected(overflow_error());

  MaterializedSchedule schedule = MaterializedSchedule::create(problem.tile_count, problem.transfers);
  std::vector<TileLastUse> last_use(problem.tile_count);
  std::vector<bool> placed(n, false);
  std::vector<std::uint32_t> ends(n, 0);
  for (const std::uint32_t t : order) {
    // Each index must be in range and appear once, and each of its predecessors must already be
    // placed.
    if (t >= n || placed[t]) return std::unexpected(invariant_failed("exchange order is not a topological permutation"));
    std::uint32_t ready = 0;
    for (const std::uint32_t predecessor : problem.predecessors[t]) {
      if (!placed[predecessor]) {
        return std::unexpected(invariant_failed("exchange order is not a topological permutation"));
      }
      // A transfer may start no earlier than its latest predecessor completion: predecessors
      // ending at 12 and 30 give ready 30.
      ready = std::max(ready, ends[predecessor]);
    }
    auto completion = schedule.append(topology, problem.transfers, incoming_bases, receive_counts, t, ready,
                                      incremental, last_use);
    if (!completion) return std::unexpected(std::move(completion.error()));
    placed[t] = true;
    ends[t] = *completion;
  }
  // The horizon is taken from the builder's event cycles before finishing; finish_exchange_run
  // later checks the finished rows against it.
  schedule.horizon = schedule.builder.event_cycles();
  if (auto finished = schedule.builder.finish(); !finished) return std::unexpected(finished.error());
  return schedule;
}

std::expected<PhysicalExchangePhase, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, std::uint32_t phase, std::vector<std::uint32_t> incoming_bases,
    ImprovedSchedule improved) {
  auto finished = improved.schedule.builder.finish();
  if (!finished) return std::unexpected(finished.error());
  // The improved schedule's builder is finished again, and its row horizon must equal the horizon
  // recorded at scheduling time, or an invariant failure naming the phase is returned.
  if (finished->horizon != improved.schedule.horizon) {
    return std::unexpected(invariant_failed(fmt::format("phase {} row horizon {} differs from scheduled horizon {}",
                                                        phase, finished->horizon, improved.schedule.horizon)));
  }

  PhysicalExchangePhase result;
  result.phase = phase;
  result.active.reserve(finished->programs.size());
  result.programs.reserve(finished->programs.size());
  for (auto& program : finished->programs) {
    // Every program slot keeps one entry: an inactive one is marked false and given a program
    // holding only the return word.
    result.active.push_back(program.has_value());
    if (program) {
      result.programs.push_back(std::move(*program));
    } else {
      result.programs.push_back({tarn_exchange::kReturnWord});
    }
  }
  result.incoming_bases = std::move(incoming_bases);
  result.tile_horizons = std::move(finished->tile_horizons);
  result.horizon = improved.schedule.horizon;
  result.activities = std::move(improved.schedule.activities);
  // One empty repeat-patch list per tile.
  result.repeat_patches.assign(tile_count, {});
  result.improvements = improved.improvements;
  result.initial_horizon = improved.initial_horizon;
  result.endpoint_lower_bound = improved.endpoint_lower_bound;
  // reused is set only for the kStrategyReused strategy.
  result.reused = improved.strategy == kStrategyReused;
  return result;
}

}  // namespace tarn_codegen::exchange
