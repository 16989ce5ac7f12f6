#include "codegen/exchange/check/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "codegen/exchange/input/memory_elements.h"
#include "exchange/diagnostic.h"
#include "exchange/topology.h"

namespace tarn_codegen::exchange {
namespace {

using tarn_exchange::Topology;

// One table for every partner lookup: the standard table is the same for
// every call, and building it costs more than the lookup.
const Topology& standard_topology() {
  static const Topology topology = Topology::standard_1472();
  return topology;
}

// Snapshot validation guarantees a first source address; without one
// nothing matches it.
bool is_first_source(const ExchangeScheduleTransfer& transfer, std::uint32_t address) {
  return !transfer.source_addresses.empty() && transfer.source_addresses.front() == address;
}

std::unexpected<ExchangeLoweringError> invariant(std::string message) {
  return std::unexpected(invariant_failed(std::move(message)));
}

// Every destination of the problem, grouped by tile, with the number of
// Receive activities that found it. On the tile being checked, a Receive
// finds its transfer's destinations in constant time: without scanning the
// transfer's whole list (a broadcast has one destination per tile), without
// searching the tile's list (a hub tile has thousands), and without reaching
// into the problem's lists at random.
class DestinationIndex {
 public:
  DestinationIndex(std::uint16_t tile_count, std::span<const ExchangeScheduleTransfer> transfers)
      : tile_begin_(std::size_t{tile_count} + 1, 0), on_tile_(transfers.size()) {
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      for (const ExchangeScheduleDestination& destination : transfers[t].destinations) {
        if (destination.tile < tile_count) {
          ++tile_begin_[destination.tile + 1];
        } else if (!first_unreachable_) {
          // No Receive can ever find it.
          first_unreachable_ = static_cast<std::uint32_t>(t);
        }
      }
    }
    for (std::size_t tile = 0; tile < tile_count; ++tile) tile_begin_[tile + 1] += tile_begin_[tile];
    entries_.resize(tile_begin_.back());
    std::vector<std::size_t> next(tile_begin_.begin(), tile_begin_.end() - 1);
    // Filled in transfer and destination order, so each tile's entries are
    // sorted by transfer, then destination position.
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      for (const ExchangeScheduleDestination& destination : transfers[t].destinations) {
        if (destination.tile < tile_count) {
          entries_[next[destination.tile]++] = {static_cast<std::uint32_t>(t), destination.address, 0};
        }
      }
    }
  }

  // Makes `tile` the tile that receive() looks at. Tiles come in any order,
  // each once or more.
  void enter(std::uint16_t tile) {
    tile_ = tile;
    // Backwards, so that each transfer ends up with its first entry.
    for (std::size_t i = tile_begin_[tile + 1]; i > tile_begin_[tile]; --i) {
      on_tile_[entries_[i - 1].transfer] = {tile + 1u, static_cast<std::uint32_t>(i - 1)};
    }
  }

  // Counts a Receive of `transfer` at `address` on the entered tile for the
  // first such destination in destination order; false when there is none.
  bool receive(std::uint32_t transfer, std::uint32_t address) {
    const FirstEntry first = on_tile_[transfer];
    if (first.tile_mark != tile_ + 1u) return false;
    const std::size_t end = tile_begin_[tile_ + 1];
    for (std::size_t i = first.entry; i < end && entries_[i].transfer == transfer; ++i) {
      if (entries_[i].address == address) {
        ++entries_[i].receives;
        return true;
      }
    }
    return false;
  }

  // The lowest transfer with a destination not received exactly once: the
  // first one that a walk over transfers and their destinations would meet.
  std::optional<std::uint32_t> first_transfer_not_received_once() const {
    std::optional<std::uint32_t> first = first_unreachable_;
    for (const Entry& entry : entries_) {
      if (entry.receives != 1 && (!first || entry.transfer < *first)) first = entry.transfer;
    }
    return first;
  }

 private:
  struct Entry {
    std::uint32_t transfer = 0;
    std::uint32_t address = 0;
    std::uint32_t receives = 0;
  };

  // A transfer's first entry on the tile `tile_mark` - 1 (0: none yet).
  struct FirstEntry {
    std::uint32_t tile_mark = 0;
    std::uint32_t entry = 0;
  };

  std::vector<std::size_t> tile_begin_;  // per tile, then the entry count
  std::vector<Entry> entries_;           // by tile, then transfer, then destination position
  std::optional<std::uint32_t> first_unreachable_;  // the first transfer with a destination outside the tiles
  std::vector<FirstEntry> on_tile_;      // per transfer, valid where tile_mark is the entered tile's
  std::uint16_t tile_ = 0;
};

// What the bus and memory checks need of one activity that passed its own
// checks.
struct TimedActivity {
  std::uint32_t start = 0;
  std::uint32_t bus_end = 0;
  std::uint32_t end = 0;
  std::uint32_t transfer = 0;
  // The element ranges the activity touches, in the tile's range list: one
  // per non-empty source span of a Send, the destination span of a Receive,
  // none for a PartnerBusy.
  std::uint32_t ranges_begin = 0;
  std::uint32_t ranges_end = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
};

// Whether the activities of `kind` in `sorted` (by start, then bus end) have
// a bus interval starting before the previous one ends. Once every earlier
// pair passed, bus ends rise with the starts, so the previous end is the
// latest one.
bool bus_intervals_overlap(std::span<const TimedActivity> sorted, ExchangeActivityKind kind) {
  std::optional<std::uint32_t> previous_end;
  for (const TimedActivity& activity : sorted) {
    if (activity.kind != kind) continue;
    if (previous_end && activity.start < *previous_end) return true;
    previous_end = activity.bus_end;
  }
  return false;
}

// Whether two of the activities of `sorted` (by start) that `take` selects
// overlap in time as a.start < end_of(b) and b.start < end_of(a), and
// `conflict` holds for them. A sweep: `open` holds the earlier activities that
// may still overlap a later one, which on a real tile are a handful, since the
// bus serialises each side.
template <class Take, class EndOf, class Conflict>
bool any_overlapping_pair(std::span<const TimedActivity> sorted, std::vector<const TimedActivity*>& open, Take take,
                          EndOf end_of, Conflict conflict) {
  open.clear();
  for (const TimedActivity& activity : sorted) {
    if (!take(activity)) continue;
    // Nothing that ends by this start overlaps this activity or any later one.
    std::erase_if(open, [&](const TimedActivity* earlier) { return end_of(*earlier) <= activity.start; });
    for (const TimedActivity* earlier : open) {
      // earlier->start <= activity.start: only an empty activity starting
      // exactly with an earlier one fails this half.
      if (earlier->start < end_of(activity) && conflict(*earlier, activity)) return true;
    }
    open.push_back(&activity);
  }
  return false;
}

// Per-tile scratch, kept across tiles so that its capacity is reused.
struct TileScratch {
  std::vector<TimedActivity> timed;
  std::vector<ElementRange> ranges;
  std::vector<const TimedActivity*> open;

  // Empty, with room for `activities` activities: reserving on an empty
  // vector copies nothing, where growing it would.
  void clear(std::size_t activities) {
    timed.clear();
    timed.reserve(activities);
    ranges.clear();
  }

  void add_range(std::uint32_t address, std::uint32_t words) {
    if (const auto range = span_element_range(address, words)) ranges.push_back(*range);
  }

  std::span<const ElementRange> ranges_of(const TimedActivity& activity) const {
    return std::span(ranges).subspan(activity.ranges_begin, activity.ranges_end - activity.ranges_begin);
  }

  // Whether a Send and a Receive among the two touch a common element.
  bool share_element(const TimedActivity& a, const TimedActivity& b) const {
    if (a.kind == b.kind) return false;
    for (const ElementRange& x : ranges_of(a)) {
      for (const ElementRange& y : ranges_of(b)) {
        if (x.meets(y)) return true;
      }
    }
    return false;
  }
};

// Per transfer: its word count, which every activity compares, kept apart
// from the problem's larger records so that it stays in cache while a tile's
// activities name transfers in any order; and its activity counts.
struct TransferTally {
  std::uint32_t words = 0;
  std::uint32_t sends = 0;
  std::uint32_t partner_busy = 0;
};

}  // namespace

std::expected<void, ExchangeLoweringError> validate_exchange_schedule(std::uint16_t tile_count,
                                                                      const ExchangeScheduleProblem& problem,
                                                                      const PhysicalExchangePhase& phase) {
  const std::uint32_t id = problem.phase;
  if (phase.phase != id) {
    return invariant(fmt::format("phase id {} differs from snapshot phase {}", phase.phase, id));
  }

  const std::pair<std::size_t, std::string_view> lengths[] = {
      {phase.active.size(), "active"},
      {phase.programs.size(), "programs"},
      {phase.incoming_bases.size(), "incoming bases"},
      {phase.tile_horizons.size(), "tile horizons"},
      {phase.activities.size(), "activities"},
      {phase.repeat_patches.size(), "repeat patches"},
  };
  for (const auto& [length, label] : lengths) {
    if (length != tile_count) {
      return invariant(fmt::format("phase {} has {} {} entries for {} tiles", id, length, label, tile_count));
    }
  }
  if (std::ranges::any_of(phase.repeat_patches, [](const auto& patches) { return !patches.empty(); })) {
    return invariant(fmt::format("standalone phase {} unexpectedly contains repeat patches", id));
  }
  const std::uint32_t maximum = phase.tile_horizons.empty() ? 0 : std::ranges::max(phase.tile_horizons);
  if (phase.horizon != maximum) {
    return invariant(
        fmt::format("phase {} horizon {} differs from maximum tile horizon {}", id, phase.horizon, maximum));
  }

  const std::span<const ExchangeScheduleTransfer> transfers = problem.transfers;
  std::vector<TransferTally> tallies;
  tallies.reserve(transfers.size());
  // A partner at or past the tile count has no tile to check, so it is not kept.
  std::vector<bool> partner_tiles(tile_count, false);
  for (const ExchangeScheduleTransfer& transfer : transfers) {
    tallies.push_back({transfer.words, 0, 0});
    if (transfer.width != ExchangeItemWidth::Paired64) continue;
    const auto partner = standard_topology().paired_logical(transfer.source);
    if (!partner) return std::unexpected(partner.error());
    if (*partner < tile_count) partner_tiles[*partner] = true;
  }

  DestinationIndex destinations(tile_count, transfers);
  TileScratch scratch;

  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    // Only the decoded horizon is compared, so the instructions are not built.
    const auto decoded = tarn_exchange::decoded_program_horizon(phase.programs[tile]);
    if (!decoded) return std::unexpected(decoded.error());
    const std::uint32_t tile_horizon = phase.tile_horizons[tile];
    if (*decoded != tile_horizon) {
      return invariant(
          fmt::format("phase {} tile {} decoded horizon {} differs from {}", id, tile, *decoded, tile_horizon));
    }
    const std::vector<ExchangeActivity>& activities = phase.activities[tile];
    const bool active = phase.active[tile];
    if (active != (!activities.empty() || partner_tiles[tile]) || active != (tile_horizon != 0)) {
      return invariant(fmt::format("phase {} tile {} has inconsistent active state", id, tile));
    }

    scratch.clear(activities.size());
    destinations.enter(tile);
    for (const ExchangeActivity& activity : activities) {
      if (activity.start > activity.bus_end || activity.bus_end > activity.end || activity.end > tile_horizon) {
        return invariant(
            fmt::format("phase {} tile {} transfer {} has invalid cycle interval", id, tile, activity.transfer));
      }
      if (activity.transfer >= transfers.size()) {
        return invariant(fmt::format("phase {} tile {} references missing transfer {}", id, tile, activity.transfer));
      }
      TransferTally& tally = tallies[activity.transfer];
      if (activity.words != tally.words) {
        return invariant(
            fmt::format("phase {} tile {} transfer {} has wrong word count", id, tile, activity.transfer));
      }
      const auto ranges_begin = static_cast<std::uint32_t>(scratch.ranges.size());
      switch (activity.kind) {
        case ExchangeActivityKind::Send: {
          const ExchangeScheduleTransfer& transfer = transfers[activity.transfer];
          if (transfer.source != tile || !is_first_source(transfer, activity.address)) {
            return invariant(
                fmt::format("phase {} transfer {} has a mismatched send activity", id, activity.transfer));
          }
          ++tally.sends;
          for (const std::uint32_t address : transfer.source_addresses) scratch.add_range(address, activity.words);
          break;
        }
        case ExchangeActivityKind::Receive:
          if (!destinations.receive(activity.transfer, activity.address)) {
            return invariant(fmt::format("phase {} transfer {} has an unexpected receive activity on tile {}", id,
                                         activity.transfer, tile));
          }
          scratch.add_range(activity.address, activity.words);
          break;
        case ExchangeActivityKind::PartnerBusy: {
          const ExchangeScheduleTransfer& transfer = transfers[activity.transfer];
          const auto mismatched = [&] {
            return invariant(
                fmt::format("phase {} transfer {} has a mismatched partner-busy activity", id, activity.transfer));
          };
          if (transfer.width != ExchangeItemWidth::Paired64) return mismatched();
          const auto partner = standard_topology().paired_logical(transfer.source);
          if (!partner) return std::unexpected(partner.error());
          if (*partner != tile || !is_first_source(transfer, activity.address)) return mismatched();
          ++tally.partner_busy;
          break;
        }
      }
      scratch.timed.push_back({activity.start, activity.bus_end, activity.end, activity.transfer, ranges_begin,
                               static_cast<std::uint32_t>(scratch.ranges.size()), activity.kind});
    }

    // One sort serves every check below: each kind's activities stay sorted
    // by start, then bus end, among the others.
    std::ranges::sort(scratch.timed, [](const TimedActivity& a, const TimedActivity& b) {
      return std::pair(a.start, a.bus_end) < std::pair(b.start, b.bus_end);
    });
    for (const ExchangeActivityKind kind : {ExchangeActivityKind::Send, ExchangeActivityKind::Receive}) {
      if (bus_intervals_overlap(scratch.timed, kind)) {
        return invariant(fmt::format("phase {} tile {} has overlapping {} bus intervals", id, tile, to_string(kind)));
      }
    }

    // A send reads its source spans while a receive writes its destination
    // span, for as long as each activity lasts.
    const bool memory_overlap = any_overlapping_pair(
        scratch.timed, scratch.open, [](const TimedActivity& a) { return a.kind != ExchangeActivityKind::PartnerBusy; },
        [](const TimedActivity& a) { return a.end; },
        [&](const TimedActivity& a, const TimedActivity& b) { return scratch.share_element(a, b); });
    if (memory_overlap) {
      return invariant(fmt::format("phase {} tile {} overlaps send/receive access to one SRAM element", id, tile));
    }

    // A borrowed tile transmits for its partner, so its own sends and other
    // borrowings must keep off the bus meanwhile.
    const bool borrowed_overlap = any_overlapping_pair(
        scratch.timed, scratch.open, [](const TimedActivity& a) { return a.kind != ExchangeActivityKind::Receive; },
        [](const TimedActivity& a) { return a.bus_end; },
        [](const TimedActivity& a, const TimedActivity& b) {
          return (a.kind == ExchangeActivityKind::PartnerBusy || b.kind == ExchangeActivityKind::PartnerBusy) &&
                 a.transfer != b.transfer;
        });
    if (borrowed_overlap) {
      return invariant(fmt::format("phase {} tile {} overlaps borrowed and local transmit intervals", id, tile));
    }
  }

  for (std::size_t t = 0; t < tallies.size(); ++t) {
    if (tallies[t].sends != 1) {
      return invariant(fmt::format("phase {} transfer {} has {} send activities", id, t, tallies[t].sends));
    }
  }
  for (std::size_t t = 0; t < tallies.size(); ++t) {
    const std::uint32_t expected = transfers[t].width == ExchangeItemWidth::Paired64 ? 1 : 0;
    if (tallies[t].partner_busy != expected) {
      return invariant(fmt::format("phase {} transfer {} has {} partner-busy activities, expected {}", id, t,
                                   tallies[t].partner_busy, expected));
    }
  }
  if (const auto transfer = destinations.first_transfer_not_received_once()) {
    return invariant(
        fmt::format("phase {} transfer {} does not have exactly one activity per destination", id, *transfer));
  }
  return {};
}

}  // namespace tarn_codegen::exchange
