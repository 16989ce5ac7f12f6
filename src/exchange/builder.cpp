#include "exchange/builder.h"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>

#include "exchange/checks.h"
#include "exchange/diagnostic.h"

namespace tarn_exchange {
namespace {

constexpr std::uint32_t kLastCycle = std::numeric_limits<std::uint32_t>::max();

[[nodiscard]] std::uint32_t floored_difference(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// The first of a tile's controls at or after `cycle` (from), or after it
// (after); the count of controls when there is none. Most questions are
// about cycles after every control, which the tile answers without reaching
// into its sequence, and most others about its last few controls (the ends
// of its last stream), which a search from the back finds first.
[[nodiscard]] std::size_t first_event_from(const TileProgramSchedule& tile, std::uint32_t cycle) {
  const auto last = tile.last_receive_cycle();
  if (!last || *last < cycle) return tile.receives().len();
  return gallop_partition_point_back(tile.receives(), [cycle](const ReceiveEvent& e) { return e.cycle < cycle; });
}

[[nodiscard]] std::size_t first_event_after(const TileProgramSchedule& tile, std::uint32_t cycle) {
  const auto last = tile.last_receive_cycle();
  if (!last || *last <= cycle) return tile.receives().len();
  return gallop_partition_point_back(tile.receives(), [cycle](const ReceiveEvent& e) { return e.cycle <= cycle; });
}

// The first of a tile's rows starting at or after `cycle`, searched as the
// controls are.
[[nodiscard]] std::size_t first_row_from(const TileProgramSchedule& tile, std::uint32_t cycle) {
  const auto last = tile.last_sender();
  if (!last || last->start < cycle) return tile.senders().len();
  return gallop_partition_point_back(tile.senders(), [cycle](const ScheduledSenderRow& r) { return r.start < cycle; });
}

// A control may not take effect on the first or second cycle of a send: the
// initial send word could not carry it.
[[nodiscard]] bool control_on_send_start(std::uint32_t control_cycle, std::uint32_t send_start) {
  return control_cycle >= send_start && control_cycle - send_start <= 1;
}

// The controls of a tile that a new receive window takes over from the tile's
// previous receive: the previous paired format end when the window continues
// that format, and the previous teardown when the new stream starts exactly
// where the previous one ended. Placing the window removes them, and the
// offset search ignores them: both must agree, so both ask this.
class SupersededControls {
 public:
  SupersededControls(const ScheduledReceiverWindow& window, const TileReceiveState& state, bool paired_row)
      : window_(window), state_(state), paired_row_(paired_row) {}

  [[nodiscard]] bool contains(const ReceiveEvent& e) const {
    if (window_.reuses_format && e.kind == ReceiveEventKind::PairedFormat && state_.format_end &&
        e.cycle == *state_.format_end) {
      return true;
    }
    if (window_.source != state_.source_end || e.cycle != state_.source_end) return false;
    if (paired_row_) {
      return window_.reuses_format && state_.paired && e.kind == ReceiveEventKind::PairedTeardown;
    }
    return !state_.paired && e.kind == ReceiveEventKind::Teardown;
  }

  // Every superseded control lies in [first_cycle(), last_cycle()].
  [[nodiscard]] std::uint32_t first_cycle() const {
    if (state_.format_end && *state_.format_end < state_.source_end) return *state_.format_end;
    return state_.source_end;
  }
  [[nodiscard]] std::uint32_t last_cycle() const {
    return state_.format_end ? std::max(*state_.format_end, state_.source_end) : state_.source_end;
  }

 private:
  const ScheduledReceiverWindow& window_;
  const TileReceiveState& state_;
  bool paired_row_;
};

// True when the window's controls cannot join the tile's at their cycles:
// they would share a cycle with a control they cannot pair with, or fall on
// the first two cycles of one of the tile's sends.
[[nodiscard]] bool window_conflicts(const TileProgramSchedule& tile, const ScheduledReceiverWindow& window,
                                    const SupersededControls* superseded) {
  // The window's controls come sorted by cycle, so after a first search
  // (which a window after everything on the tile, the usual case, answers
  // from the tile's last row and control) each starts where the one before
  // ended.
  bool first = true;
  std::size_t event = 0;
  std::size_t row = 0;
  for (const ReceiveEvent& e : window.events) {
    const auto before = [&e](const ReceiveEvent& x) { return x.cycle < e.cycle; };
    event = first ? first_event_from(tile, e.cycle) : gallop_partition_point(tile.receives(), event, before);
    for (std::size_t i = event; i < tile.receives().len() && tile.receives()[i].cycle == e.cycle; ++i) {
      const ReceiveEvent& existing = tile.receives()[i];
      if (superseded != nullptr && superseded->contains(existing)) continue;
      if (!may_share_cycle(e.kind, existing.kind)) return true;
    }
    const std::uint32_t earliest_start = e.cycle == 0 ? 0 : e.cycle - 1;
    const auto starts_before = [earliest_start](const ScheduledSenderRow& r) { return r.start < earliest_start; };
    row = first ? first_row_from(tile, earliest_start) : gallop_partition_point(tile.senders(), row, starts_before);
    first = false;
    if (row < tile.senders().len() && control_on_send_start(e.cycle, tile.senders()[row].start)) return true;
  }
  return false;
}

// Tracks which receivers of one request were seen, in request order. Wide
// requests mark a bit per tile in a map kept per thread, clear between uses:
// one request at a time per thread.
class SeenTiles {
 public:
  explicit SeenTiles(std::size_t expected) : wide_(expected > kLinearLimit) {}
  SeenTiles(const SeenTiles&) = delete;
  SeenTiles& operator=(const SeenTiles&) = delete;
  ~SeenTiles() {
    if (!wide_) return;
    Map& map = wide_map();
    for (const std::uint16_t tile : map.marked) map.bits[tile / 64] = 0;
    map.marked.clear();
  }

  // Marks `tile`; false when it was marked before.
  [[nodiscard]] bool mark(std::uint16_t tile) {
    if (!wide_) {
      if (std::find(listed_.begin(), listed_.begin() + static_cast<std::ptrdiff_t>(count_), tile) !=
          listed_.begin() + static_cast<std::ptrdiff_t>(count_)) {
        return false;
      }
      listed_[count_++] = tile;
      return true;
    }
    Map& map = wide_map();
    const std::uint64_t bit = std::uint64_t{1} << (tile % 64);
    if ((map.bits[tile / 64] & bit) != 0) return false;
    map.bits[tile / 64] |= bit;
    map.marked.push_back(tile);
    return true;
  }

 private:
  static constexpr std::size_t kLinearLimit = 32;
  struct Map {
    std::array<std::uint64_t, 65536 / 64> bits{};
    std::vector<std::uint16_t> marked;
  };
  static Map& wide_map() {
    thread_local Map map;
    return map;
  }

  bool wide_;
  std::array<std::uint16_t, kLinearLimit> listed_{};
  std::size_t count_ = 0;
};

[[nodiscard]] std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// An expensive check: the staged encodings must be those a fresh check of
// the same request at the same offset makes of `tiles` now.
[[maybe_unused]] void expect_fresh_check(std::span<const TileProgramSchedule> tiles, const StagedTransfer& staged,
                                         const TransferRequest& request) {
  const auto fresh = prepare_transfer_at(tiles, request, staged.offset, true);
  if (!fresh) expensive_check_failed("the staged transfer fails a fresh check: " + fresh.error().debug_string());
  bool same = fresh->size() == staged.encodings.size();
  for (std::size_t i = 0; same && i < fresh->size(); ++i) {
    const auto& [tile, copy] = (*fresh)[i];
    const auto& [staged_tile, staged_encoding] = staged.encodings[i];
    const auto& encoding = copy.cached_encoding();
    same = tile == staged_tile && encoding && staged_encoding && encoding->words == staged_encoding->words &&
           encoding->checkpoints == staged_encoding->checkpoints;
  }
  if (!same) expensive_check_failed("the staged transfer differs from a fresh check of the same request");
}

// An expensive check: an offset the search skips must fail alignment.
[[maybe_unused]] void expect_alignment_failure(std::span<const TileProgramSchedule> tiles,
                                               const TransferRequest& request, std::uint32_t offset) {
  const auto fresh = prepare_transfer_at(tiles, request, offset, true);
  if (fresh || !fresh.error().is_schedule(ScheduleFailure::SendpicpInstructionAlignment)) {
    expensive_check_failed("an offset the search skipped does not fail SENDPICP alignment");
  }
}

}  // namespace

bool StagedTransfer::matches(const TransferRequest& request, std::uint32_t request_offset) const {
  return sender == request.sender && offset == request_offset && count == request.count &&
         std::ranges::equal(receivers, request.receivers) && sender_row == request.prepared.plan.sender &&
         std::ranges::equal(receiver_rows, request.prepared.plan.receivers);
}

namespace {

// Where a send goes on its tile: checked against the tile, not yet applied.
struct SenderPlacement {
  std::size_t index = 0;  // position among the tile's sender rows
  ScheduledSenderRow row;
  std::uint32_t limit = 0;  // the row's end
};

std::expected<SenderPlacement, ExchangeError> place_sender(const TileProgramSchedule& tile,
                                                           const PreparedTransfer& prepared, std::uint32_t offset) {
  SenderPlacement placement;
  std::uint32_t send_start = 0;
  std::uint32_t send_end = 0;
  if (!checked_add(offset, prepared.end, placement.limit) || !checked_add(offset, prepared.send_start, send_start) ||
      !checked_add(offset, prepared.send_end, send_end)) {
    return schedule_failure(ScheduleFailure::SenderEventHorizonOverflow);
  }
  // Sends may touch but not overlap. A send after every row of the tile (the
  // usual case) is checked against the last one without a bisection.
  const std::size_t lo = first_row_from(tile, send_start);
  const auto last = tile.last_sender();
  const std::uint32_t end_before = lo == tile.senders().len() ? (last ? last->end : 0)
                                   : lo > 0                    ? tile.senders()[lo - 1].end
                                                               : 0;
  if (end_before > send_start || (lo < tile.senders().len() && tile.senders()[lo].start < send_end)) {
    return schedule_failure(ScheduleFailure::OverlappingOutgoingMessages);
  }
  const std::size_t first = first_event_from(tile, send_start);
  if (first < tile.receives().len() && control_on_send_start(tile.receives()[first].cycle, send_start)) {
    return schedule_failure(ScheduleFailure::UnencodableInitialSendControl);
  }
  placement.index = lo;
  placement.row = ScheduledSenderRow{prepared.plan.sender, send_start, send_end};
  return placement;
}

// What the apply functions report of their changes to a tile's sequences
// (a trial logs them to undo them); by default nothing.
struct IgnoreEdits {
  void sender_inserted(std::size_t) {}
  void receive_inserted(std::size_t) {}
  void receive_removed(std::size_t, const ReceiveEvent&) {}
};

template <class Edits = IgnoreEdits>
void apply_sender(TileProgramSchedule& tile, const SenderPlacement& placement, Edits&& edits = {}) {
  tile.set_horizon(std::max(tile.horizon(), placement.limit));
  tile.insert_sender(placement.index, placement.row);
  edits.sender_inserted(placement.index);
}

// One receiver's window on its tile and the receive state it leaves behind:
// checked against the tile, not yet applied.
struct ReceivePlacement {
  ScheduledReceiverWindow window;
  TileReceiveState state;
};

std::expected<void, ExchangeError> place_receive(const ReceiveRowTiming& row, std::uint32_t offset,
                                                 std::uint32_t count, const std::optional<TileReceiveState>& current,
                                                 ReceivePlacement& placement) {
  auto window = scheduled_receive_window(row, offset, count, current);
  if (!window) return std::unexpected(window.error());
  std::optional<std::uint32_t> next_address;
  if (window->address) {
    const std::uint64_t end = std::uint64_t{*window->address} + (row.paired ? 8u : 4u) * std::uint64_t{count};
    if (end > std::numeric_limits<std::uint32_t>::max()) return schedule_failure(ScheduleFailure::ReceiveAddressOverflow);
    next_address = static_cast<std::uint32_t>(end);
  }
  if (current && (window->source < current->source_end || window->pointer < current->pointer_end)) {
    return schedule_failure(ScheduleFailure::OverlappingReceiveStreams);
  }

  TileReceiveState state;
  if (row.format_start) {
    for (const ReceiveEvent& e : row.events) {
      if (e.kind == ReceiveEventKind::PairedFormat && e.cycle == *row.format_start) {
        state.format = e.word & 0x3ffffu;
        break;
      }
    }
  }
  if (row.format_end) {
    std::uint32_t format_end = 0;
    if (!checked_add(offset, *row.format_end, format_end)) return schedule_failure(ScheduleFailure::ReceiveOffsetOverflow);
    state.format_end = format_end;
  }
  state.next_address = next_address;
  state.source_end = window->source_end;
  state.pointer_end = window->pointer_end;
  state.paired = row.paired;
  placement.window = std::move(*window);
  placement.state = state;
  return {};
}

template <class Edits = IgnoreEdits>
void apply_receive(TileProgramSchedule& tile, const ReceivePlacement& placement, Edits&& edits = {}) {
  const ScheduledReceiverWindow& window = placement.window;
  if (tile.receive_state) {
    const SupersededControls superseded(window, *tile.receive_state, placement.state.paired);
    const std::uint32_t last = superseded.last_cycle();
    std::size_t at = first_event_from(tile, superseded.first_cycle());
    while (at < tile.receives().len() && tile.receives()[at].cycle <= last) {
      if (superseded.contains(tile.receives()[at])) {
        edits.receive_removed(at, tile.receives()[at]);
        tile.remove_receive(at);
      } else {
        ++at;
      }
    }
  }
  // After every control of the same or an earlier cycle.
  for (const ReceiveEvent& e : window.events) {
    const std::size_t at = first_event_after(tile, e.cycle);
    tile.insert_receive(at, e);
    edits.receive_inserted(at);
  }
  tile.set_horizon(std::max(tile.horizon(), window.end));
  tile.receive_state = placement.state;
}

// The request's shape against the tiles, before anything is placed.
std::expected<void, ExchangeError> check_request(std::size_t tile_count, const TransferRequest& request) {
  const PreparedTransfer& prepared = request.prepared;
  if (request.receivers.size() != prepared.receivers.size()) return schedule_failure(ScheduleFailure::ReceiverRowCount);
  if (request.sender >= tile_count) return std::unexpected(tile_error(request.sender));
  // The rows placed are the plan's: timings of other rows would misplace them.
  if (prepared.plan.receivers.size() != prepared.receivers.size()) {
    return schedule_failure(ScheduleFailure::ReceiverRowCount);
  }
  return {};
}

}  // namespace

namespace {

// Places the transfer at `offset` step by step and, with `validate`, encodes
// each tile it changes right after changing it, stopping at the first
// failure: the request's shape, the sender's row (its tile must encode with
// the row alone, before a loopback receive changes it again), then each
// receiver's controls in request order. `changed` says where the changes are
// made: `changed.tile(t)` is the tile to change for logical tile `t` (asked
// once per tile), `changed.edits(t)` what hears of the changes. A tile's own
// encoding is made first, so that the changed one resumes from it; its own
// failure is not this transfer's, the changed tile decides.
template <class ChangedTiles>
std::expected<void, ExchangeError> place_and_encode(ChangedTiles& changed, std::span<const TileProgramSchedule> tiles,
                                                    const TransferRequest& request, std::uint32_t offset,
                                                    bool validate) {
  const std::uint16_t sender = request.sender;
  const std::span<const std::uint16_t> receivers = request.receivers;
  const PreparedTransfer& prepared = request.prepared;
  if (auto valid = check_request(tiles.size(), request); !valid) return valid;
  if (validate) (void)tiles[sender].encoded();
  const auto sending = place_sender(tiles[sender], prepared, offset);
  if (!sending) return std::unexpected(sending.error());
  TileProgramSchedule& sender_tile = changed.tile(sender);
  apply_sender(sender_tile, *sending, changed.edits(sender));
  if (validate) {
    if (const auto encoded = sender_tile.encoded(); !encoded) return std::unexpected(encoded.error());
  }

  SeenTiles seen(receivers.size());
  ReceivePlacement receiving;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t receiver = receivers[i];
    if (!seen.mark(receiver)) return std::unexpected(duplicate_tile_error());
    TileProgramSchedule* tile = &sender_tile;
    if (receiver != sender) {
      if (receiver >= tiles.size()) return std::unexpected(tile_error(receiver));
      if (validate) (void)tiles[receiver].encoded();
      tile = &changed.tile(receiver);
    }
    if (auto placed = place_receive(prepared.receivers[i], offset, request.count, tile->receive_state, receiving);
        !placed) {
      return placed;
    }
    apply_receive(*tile, receiving, changed.edits(receiver));
    if (validate) {
      if (const auto encoded = tile->encoded(); !encoded) return std::unexpected(encoded.error());
    }
  }
  return {};
}

// Changes made on copies of the tiles, the sender's first.
struct CopiedTiles {
  std::span<const TileProgramSchedule> tiles;
  TileScheduleCopies copies;

  CopiedTiles(std::span<const TileProgramSchedule> all, std::size_t receivers) : tiles(all) {
    copies.reserve(1 + receivers);  // references to copies stay valid
  }
  TileProgramSchedule& tile(std::uint16_t index) { return copies.emplace_back(index, tiles[index]).second; }
  static IgnoreEdits edits(std::uint16_t) { return {}; }
};

}  // namespace

std::expected<TileScheduleCopies, ExchangeError> prepare_transfer_at(std::span<const TileProgramSchedule> tiles,
                                                                     const TransferRequest& request,
                                                                     std::uint32_t offset, bool validate) {
  CopiedTiles changed(tiles, request.receivers.size());
  if (auto placed = place_and_encode(changed, tiles, request, offset, validate); !placed) {
    return std::unexpected(placed.error());
  }
  return std::move(changed.copies);
}

PhaseProgramBuilder::PhaseProgramBuilder(std::uint16_t tile_count) : tiles_(tile_count) {}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) const& {
  PhaseProgramBuilder builder = *this;
  builder.budget_ = std::make_shared<std::atomic<std::uint64_t>>(budget);
  return builder;
}

PhaseProgramBuilder PhaseProgramBuilder::with_validation_budget(std::uint64_t budget) && {
  budget_ = std::make_shared<std::atomic<std::uint64_t>>(budget);
  return std::move(*this);
}

std::optional<std::uint64_t> PhaseProgramBuilder::remaining_validation_budget() const noexcept {
  if (!budget_) return std::nullopt;
  return budget_->load(std::memory_order_relaxed);
}

std::uint32_t PhaseProgramBuilder::event_cycles() const noexcept {
  std::uint32_t horizon = 0;
  for (const TileProgramSchedule& tile : tiles_) horizon = std::max(horizon, tile.horizon());
  return horizon;
}

std::expected<void, ExchangeError> PhaseProgramBuilder::transfer_timing_at(const TransferRequest& request,
                                                                           std::uint32_t offset,
                                                                           PhaseTransferTiming& timing) const {
  const PreparedTransfer& prepared = request.prepared;
  const std::span<const std::uint16_t> receivers = request.receivers;
  if (receivers.size() != prepared.receivers.size()) return schedule_failure(ScheduleFailure::ReceiverRowCount);
  if (request.sender >= tiles_.size()) return std::unexpected(tile_error(request.sender));
  if (!checked_add(offset, prepared.end, timing.sender_end) ||
      !checked_add(offset, prepared.send_start, timing.send_start) ||
      !checked_add(offset, prepared.send_end, timing.send_end)) {
    return schedule_failure(ScheduleFailure::SenderEventHorizonOverflow);
  }
  timing.end = timing.sender_end;
  // Cleared, not replaced: the placement loop calls this every round, and
  // the caller's buffers keep their capacity.
  timing.pointers.clear();
  timing.pointer_ends.clear();
  timing.ends.clear();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    if (receivers[i] >= tiles_.size()) return std::unexpected(tile_error(receivers[i]));
    const auto window =
        scheduled_receive_window(prepared.receivers[i], offset, request.count, tiles_[receivers[i]].receive_state);
    if (!window) return std::unexpected(window.error());
    timing.pointers.push_back(window->pointer);
    timing.pointer_ends.push_back(window->pointer_end);
    timing.ends.push_back(window->end);
    timing.end = std::max(timing.end, window->end);
  }
  return {};
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::candidate_offset(const TransferRequest& request,
                                                                                std::uint32_t start_offset) const {
  const std::uint16_t sender = request.sender;
  const std::span<const std::uint16_t> receivers = request.receivers;
  const PreparedTransfer& prepared = request.prepared;
  if (receivers.size() != prepared.receivers.size()) return schedule_failure(ScheduleFailure::ReceiverRowCount);
  if (sender >= tiles_.size()) return std::unexpected(tile_error(sender));
  const TileProgramSchedule& sender_tile = tiles_[sender];

  // Each constraint moves the offset to the first one from it on that it
  // allows: the sender's sends and controls, the partners, then each
  // receiver. They are taken in turn until every one of them has allowed
  // the offset without moving it, i.e. since the last one that moved it
  // (which allows where it moved to). A search that went on round after
  // round until a whole round moves nothing would take them in the same
  // order and only look again at the same offset, which succeeds the same.
  const std::size_t constraints = 2 + receivers.size();
  prefetch_tiles(request);
  std::uint32_t f = start_offset;
  std::size_t allowed = 0;  // consecutive constraints that did not move f
  for (std::size_t c = 0; allowed < constraints; c = c + 1 == constraints ? 0 : c + 1) {
    const std::uint32_t before = f;
    if (c == 0) {
      // The send must not overlap the tile's sends, nor start just before or
      // on one of its receive controls.
      f = std::max(f, floored_difference(sender_tile.busy_until, prepared.send_start));
      // The first row not over by the send's start. The sequence is searched
      // only when the send does not come after all of it: first from the
      // back, then on from the row found, as the send only moves later.
      std::optional<std::size_t> row;
      while (true) {
        std::uint32_t s = 0;
        std::uint32_t e = 0;
        if (!checked_add(f, prepared.send_start, s) || !checked_add(f, prepared.send_end, e)) {
          return schedule_failure(ScheduleFailure::SendOffsetOverflow);
        }
        const auto last_sender = sender_tile.last_sender();
        const auto over_by_start = [s](const ScheduledSenderRow& r) { return r.end <= s; };
        const std::size_t j = !last_sender || last_sender->end <= s
                                  ? sender_tile.senders().len()
                              : row ? gallop_partition_point(sender_tile.senders(), *row, over_by_start)
                                    : gallop_partition_point_back(sender_tile.senders(), over_by_start);
        row = j;
        if (j < sender_tile.senders().len() && sender_tile.senders()[j].start < e) {
          const std::uint32_t blocked_until = sender_tile.senders()[j].end;
          if (blocked_until < prepared.send_start) return schedule_failure(ScheduleFailure::SendOffsetOrder);
          f = blocked_until - prepared.send_start;
          continue;
        }
        const std::size_t k = first_event_from(sender_tile, s);
        if (k < sender_tile.receives().len() && control_on_send_start(sender_tile.receives()[k].cycle, s)) {
          if (f == kLastCycle) return schedule_failure(ScheduleFailure::SendOffsetOverflow);
          ++f;
          continue;
        }
        break;
      }
    } else if (c == 1) {
      // A partner is lent only after everything it already does.
      for (const std::uint16_t partner : request.partners) {
        if (partner >= tiles_.size()) return std::unexpected(tile_error(partner));
        const TileProgramSchedule& tile = tiles_[partner];
        f = std::max(f, tile.busy_until);
        if (const auto last_sender = tile.last_sender()) f = std::max(f, last_sender->end);
      }
    } else {
      const std::size_t i = c - 2;
      if (receivers[i] >= tiles_.size()) return std::unexpected(tile_error(receivers[i]));
      const TileProgramSchedule& tile = tiles_[receivers[i]];
      const ReceiveRowTiming& row = prepared.receivers[i];
      const std::optional<TileReceiveState>& state = tile.receive_state;
      // A receive stream starts after the tile's previous one.
      if (state) {
        if (!row.source && !row.format_start) return schedule_failure(ScheduleFailure::ReceiveSourceTiming);
        if (!row.pointer) return schedule_failure(ScheduleFailure::ReceivePointerEvent);
        const std::uint32_t source = row.source ? *row.source : *row.format_start;
        f = std::max({f, floored_difference(state->source_end, source),
                      floored_difference(state->pointer_end, *row.pointer)});
        if (!state->paired && row.format_start) f = std::max(f, floored_difference(state->pointer_end, *row.format_start));
      }
      while (true) {
        const auto window = scheduled_receive_window(row, f, request.count, state);
        if (!window) return std::unexpected(window.error());
        bool conflicts = false;
        if (state) {
          const SupersededControls superseded(*window, *state, row.paired);
          conflicts = window_conflicts(tile, *window, &superseded);
        } else {
          conflicts = window_conflicts(tile, *window, nullptr);
        }
        if (!conflicts) break;
        if (f == kLastCycle) return schedule_failure(ScheduleFailure::ReceiveOffsetOverflow);
        ++f;
      }
    }
    // A constraint that moved f allows where it moved it to.
    allowed = f == before ? allowed + 1 : 1;
  }
  return f;
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset_deferred(
    const TransferRequest& request, std::uint32_t start_offset) const {
  return candidate_offset(request, start_offset);
}

std::expected<void, ExchangeError> PhaseProgramBuilder::spend_validation_budget(const TransferRequest& request) const {
  if (!budget_) return {};
  const auto elements = [this](std::uint16_t tile) -> std::expected<std::uint64_t, ExchangeError> {
    if (tile >= tiles_.size()) return std::unexpected(tile_error(tile));
    return saturating_add(saturating_add(tiles_[tile].senders().len(), tiles_[tile].receives().len()), 1);
  };
  auto cost = elements(request.sender);
  if (!cost) return std::unexpected(cost.error());
  for (const std::uint16_t receiver : request.receivers) {
    const auto more = elements(receiver);
    if (!more) return std::unexpected(more.error());
    *cost = saturating_add(*cost, *more);
  }
  // Builders on other threads draw from the same counter: never below zero.
  std::uint64_t left = budget_->load(std::memory_order_relaxed);
  do {
    if (left < *cost) return std::unexpected(validation_budget_exceeded());
  } while (!budget_->compare_exchange_weak(left, left - *cost, std::memory_order_relaxed));
  return {};
}

std::expected<void, ExchangeError> PhaseProgramBuilder::touched_tiles_encode(const TransferRequest& request) const {
  // The check just made encoded these tiles, so each answer is a cache hit
  // unless the tile fails.
  if (request.sender < tiles_.size()) {
    if (const auto encoded = tiles_[request.sender].encoded(); !encoded) return std::unexpected(encoded.error());
  }
  for (const std::uint16_t receiver : request.receivers) {
    if (receiver >= tiles_.size()) continue;
    if (const auto encoded = tiles_[receiver].encoded(); !encoded) return std::unexpected(encoded.error());
  }
  return {};
}

namespace {

// Offsets that check alike.
//
// Placed well clear of everything else on each tile it touches (and of the
// phase entry), a transfer changes its tiles' programs with the offset only
// through the Delay words of the gap before it and of the gap after it, if
// anything follows: their values, and their number, which changes only when
// a gap crosses a multiple of one Delay word's reach. Every other decision of
// the encoder and of the placement compares cycles that lie less than
// kClearance apart (lead windows, SENDPICP lengths, alignment fillers, sends
// and controls that touch, a stream continuing the previous one). So until a
// gap may take another number of Delay words, or the transfer comes near
// what follows it, every offset encodes as this one does but for the Delay
// words' cycles: an alignment failure here is one there.
constexpr std::uint32_t kClearance = 16384;
constexpr std::uint32_t kLongestSendpicp = 64;  // cycles one SENDPICP covers at most

// The size of the group of equal cycle that starts (or ends) at index `at`,
// counted up to 3: the encoder refuses larger ones.
template <class Events>
[[nodiscard]] std::size_t group_from(const Events& events, std::size_t size, std::size_t at, bool forward) {
  std::size_t n = 1;
  while (n < 3) {
    const std::size_t next = forward ? at + n : at - n;
    if (forward ? next >= size : n > at) break;
    if (events[next].cycle != events[at].cycle) break;
    ++n;
  }
  return n;
}

// How many cycles before a control group the Delay words before it end: a
// SENDPICP is issued one cycle before its controls, a single control up to a
// lead window before it. None for what the encoder refuses.
[[nodiscard]] std::optional<std::uint32_t> delay_stops_before(const ReceiveEvent& first, std::size_t group) {
  if (group == 2) return 1;
  if (group != 1) return std::nullopt;
  switch (classify_word(first.word)) {
    case WordKind::PicControl: return kPicLeadWindow;
    case WordKind::XpicControl: return kXpicLeadWindow;
    default: return std::nullopt;
  }
}

// The cycle the encoder reaches after a control group at `cycle` when nothing
// follows within a SENDPICP's reach.
[[nodiscard]] std::optional<std::uint32_t> cycle_after_group(std::uint32_t cycle, std::size_t group) {
  if (group == 1) return cycle;
  if (group == 2) return cycle - 1 + kLongestSendpicp;
  return std::nullopt;
}

// What the transfer puts on one tile at the offset: its send row (on the
// sender), its controls (sorted by cycle), and every cycle of it that may be
// compared with the tile's own (also stream ends and the receive's end).
struct PlacedBlock {
  std::optional<ScheduledSenderRow> send;
  std::span<const ReceiveEvent> events;
  std::uint32_t lo = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t hi = 0;

  void extent(std::uint32_t cycle) {
    lo = std::min(lo, cycle);
    hi = std::max(hi, cycle);
  }
};

// Cycles over which a gap of `length` keeps its number of Delay words while
// it grows (or shrinks) by one a cycle.
[[nodiscard]] std::uint64_t steady_gap_cycles(std::uint64_t length, bool grows) {
  constexpr std::uint64_t reach = kMaximumDelayCycles;
  const std::uint64_t words = (length + reach - 1) / reach;
  return grows ? words * reach - length + 1 : length - (words - 1) * reach;
}

// The span on one tile; 0 when the block is not clear of the tile's rows,
// controls, horizon and receive stream ends, or of the phase entry.
[[nodiscard]] std::uint64_t steady_span_on(const TileProgramSchedule& tile, const PlacedBlock& block) {
  if (block.lo < kClearance || block.hi > std::numeric_limits<std::uint32_t>::max() - kClearance) return 0;
  const std::uint32_t near_lo = block.lo - kClearance;
  const std::uint32_t near_hi = block.hi + kClearance;
  const auto near = [&](std::uint32_t cycle) { return cycle >= near_lo && cycle <= near_hi; };
  // Until the block comes near what follows it, and without overflow.
  std::uint64_t span = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} - near_hi + 1;
  const auto keep_clear_of = [&](std::uint32_t cycle) { span = std::min<std::uint64_t>(span, cycle - near_hi); };

  // Rows never overlap, so their ends rise with their starts.
  const auto& rows = tile.senders();
  const std::size_t row = partition_point(rows, 0, [near_lo](const ScheduledSenderRow& r) { return r.end < near_lo; });
  if (row < rows.len() && rows[row].start <= near_hi) return 0;
  const auto& events = tile.receives();
  const std::size_t event = first_event_from(tile, near_lo);
  if (event < events.len() && events[event].cycle <= near_hi) return 0;
  if (near(tile.horizon())) return 0;
  if (row < rows.len()) keep_clear_of(rows[row].start);
  if (event < events.len()) keep_clear_of(events[event].cycle);
  if (tile.horizon() > near_hi) keep_clear_of(tile.horizon());
  if (const auto& state = tile.receive_state) {
    for (const auto cycle : {std::optional(state->source_end), std::optional(state->pointer_end), state->format_end}) {
      if (!cycle) continue;
      if (near(*cycle)) return 0;
      if (*cycle > near_hi) keep_clear_of(*cycle);
    }
  }

  // The gap before the block: from where the tile's earlier words end (a
  // control group after its last send, or that send) to where the block's
  // first step needs its Delay words to stop.
  std::uint32_t reached = 0;
  if (event > 0 && (row == 0 || events[event - 1].cycle > rows[row - 1].end)) {
    const auto after = cycle_after_group(events[event - 1].cycle, group_from(events, events.len(), event - 1, false));
    if (!after) return 0;
    reached = *after;
  } else if (row > 0) {
    reached = rows[row - 1].end;
  }
  std::uint32_t first_stop = 0;
  const auto& own = block.events;
  if (!own.empty() && (!block.send || own.front().cycle <= block.send->start)) {
    const auto lead = delay_stops_before(own.front(), group_from(own, own.size(), 0, true));
    if (!lead) return 0;
    first_stop = own.front().cycle - *lead;
  } else if (block.send) {
    first_stop = block.send->start;
  } else {
    return span;  // only the horizon moves, and nothing follows the last fill
  }
  span = std::min(span, steady_gap_cycles(first_stop - reached, true));

  // The gap after it, when the tile has more words: from where the block's
  // words end to where the next step of the tile's needs them to stop.
  std::uint32_t block_reached = 0;
  if (block.send && (own.empty() || own.back().cycle <= block.send->end)) {
    block_reached = block.send->end;
  } else {
    const auto after = cycle_after_group(own.back().cycle, group_from(own, own.size(), own.size() - 1, false));
    if (!after) return 0;
    block_reached = *after;
  }
  std::optional<std::uint32_t> next_stop;
  if (event < events.len() && (row == rows.len() || events[event].cycle <= rows[row].start)) {
    const auto lead = delay_stops_before(events[event], group_from(events, events.len(), event, true));
    if (!lead) return 0;
    next_stop = events[event].cycle - *lead;
  } else if (row < rows.len()) {
    next_stop = rows[row].start;
  } else if (tile.horizon() > near_hi) {
    next_stop = tile.horizon();
  }
  if (next_stop) {
    span = std::min(span, steady_gap_cycles(*next_stop - block_reached, false));
  }
  return span;
}

}  // namespace

std::uint64_t offsets_checked_alike(std::span<const TileProgramSchedule> tiles, const TransferRequest& request,
                                    std::uint32_t offset) {
  const PreparedTransfer& prepared = request.prepared;
  if (request.sender >= tiles.size() || request.receivers.size() != prepared.receivers.size()) return 1;
  ScheduledSenderRow row;
  std::uint32_t limit = 0;
  if (!checked_add(offset, prepared.send_start, row.start) || !checked_add(offset, prepared.send_end, row.end) ||
      !checked_add(offset, prepared.end, limit)) {
    return 1;
  }
  PlacedBlock send_alone;
  send_alone.send = row;
  send_alone.extent(row.start);
  send_alone.extent(row.end);
  send_alone.extent(limit);
  PlacedBlock sender = send_alone;

  std::uint64_t span = std::numeric_limits<std::uint64_t>::max();
  std::optional<ScheduledReceiverWindow> loopback;  // the sender's own receive joins its send
  for (std::size_t i = 0; i < request.receivers.size(); ++i) {
    const std::uint16_t receiver = request.receivers[i];
    if (receiver >= tiles.size()) return 1;
    const ReceiveRowTiming& timing = prepared.receivers[i];
    auto window = scheduled_receive_window(timing, offset, request.count, tiles[receiver].receive_state);
    if (!window) return 1;
    PlacedBlock own;
    PlacedBlock& block = receiver == request.sender ? sender : own;
    for (const std::uint32_t cycle : {window->source, window->source_end, window->pointer, window->pointer_end,
                                      window->end}) {
      block.extent(cycle);
    }
    for (const ReceiveEvent& e : window->events) block.extent(e.cycle);
    for (const auto relative : {timing.format_start, timing.format_end}) {
      std::uint32_t cycle = 0;
      if (!relative) continue;
      if (!checked_add(offset, *relative, cycle)) return 1;
      block.extent(cycle);
    }
    if (receiver == request.sender) {
      loopback = std::move(*window);
      sender.events = loopback->events.span();
    } else {
      own.events = window->events.span();
      span = std::min(span, steady_span_on(tiles[receiver], own));
    }
  }
  span = std::min(span, steady_span_on(tiles[request.sender], sender));
  // With a loopback the sender's program is encoded with the send alone first.
  if (loopback) span = std::min(span, steady_span_on(tiles[request.sender], send_alone));
  return std::max<std::uint64_t>(span, 1);
}

std::expected<std::uint32_t, ExchangeError> PhaseProgramBuilder::earliest_transfer_offset(
    const TransferRequest& request, std::uint32_t start_offset) {
  std::uint32_t f = start_offset;
  // Offsets below this fail SENDPICP alignment as the last one checked did.
  std::uint64_t failing_until = 0;
  while (true) {
    const auto candidate = candidate_offset(request, f);
    if (!candidate) return std::unexpected(candidate.error());
    f = *candidate;
    if (staged_ && staged_->matches(request, f)) {
      if constexpr (kExpensiveChecks) expect_fresh_check(tiles_, *staged_, request);
      return f;
    }
    if (const auto spent = spend_validation_budget(request); !spent) {
      return std::unexpected(spent.error());
    }
    staged_.reset();
    if (f < failing_until) {
      // Known to fail; the budget is drawn as for a check, so that a search
      // ends where checking every offset would have ended it.
      if constexpr (kExpensiveChecks) expect_alignment_failure(tiles_, request, f);
      if (f == kLastCycle) return schedule_failure(ScheduleFailure::ReceiveOffsetOverflow);
      ++f;
      continue;
    }
    std::vector<std::pair<std::uint16_t, TileProgramSchedule::Encoding>> encodings;
    auto tried = trial_placement(request, f, encodings);
    if (tried) {
      staged_ = StagedTransfer{request.sender,
                               std::vector<std::uint16_t>(request.receivers.begin(), request.receivers.end()),
                               f,
                               request.count,
                               request.prepared.plan.sender,
                               request.prepared.plan.receivers,
                               std::move(encodings)};
      return f;
    }
    // The encoder could not put a SENDPICP on an even word here; one cycle
    // later the words before it may differ.
    if (!tried.error().is_schedule(ScheduleFailure::SendpicpInstructionAlignment)) {
      return std::unexpected(tried.error());
    }
    // Unless a tile the transfer touches fails without it (placements made
    // at unproven offsets): then every offset fails, and the search would
    // creep towards 2^32 one cycle at a time.
    if (auto encoded = touched_tiles_encode(request); !encoded) return std::unexpected(encoded.error());
    // Far from everything else, the words before a SENDPICP keep their
    // number for up to a Delay word's reach: those offsets need no encoding.
    failing_until = std::uint64_t{f} + offsets_checked_alike(tiles_, request, f);
    if (f == kLastCycle) return schedule_failure(ScheduleFailure::ReceiveOffsetOverflow);
    ++f;
  }
}

std::expected<void, ExchangeError> PhaseProgramBuilder::append_transfer_at(const TransferRequest& request,
                                                                           std::uint32_t offset,
                                                                           PhaseTransferTiming& timing) {
  if (auto known = transfer_timing_at(request, offset, timing); !known) return known;

  std::optional<StagedTransfer> staged = std::exchange(staged_, std::nullopt);
  if (!staged || !staged->matches(request, offset)) return place_in_place(request, offset, timing.sender_end, {});
  if constexpr (kExpensiveChecks) expect_fresh_check(tiles_, *staged, request);
  // The trial checked everything but the partners: the placement cannot
  // fail before they are, and then repeats the trial's changes.
  return place_in_place(request, offset, timing.sender_end, staged->encodings);
}

std::expected<void, ExchangeError> PhaseProgramBuilder::trial_placement(
    const TransferRequest& request, std::uint32_t offset,
    std::vector<std::pair<std::uint16_t, TileProgramSchedule::Encoding>>& encodings) {
  trial_edits_.clear();
  trial_tiles_.clear();
  // Changes made on the builder's own tiles, each logged.
  struct LoggedTiles {
    PhaseProgramBuilder& builder;
    TileProgramSchedule& tile(std::uint16_t index) {
      TileProgramSchedule& tile = builder.tiles_[index];
      builder.trial_tiles_.push_back(TrialTile{index, tile.horizon(), tile.receive_state, tile.cache_state()});
      return tile;
    }
    struct Log {
      std::vector<TrialEdit>& edits;
      std::uint16_t tile;
      void sender_inserted(std::size_t at) { edits.push_back({TrialEdit::Kind::SenderInserted, tile, at, {}}); }
      void receive_inserted(std::size_t at) { edits.push_back({TrialEdit::Kind::ReceiveInserted, tile, at, {}}); }
      void receive_removed(std::size_t at, const ReceiveEvent& e) {
        edits.push_back({TrialEdit::Kind::ReceiveRemoved, tile, at, e});
      }
    };
    Log edits(std::uint16_t index) { return {builder.trial_edits_, index}; }
  };
  prefetch_tiles(request);
  LoggedTiles changed{*this};
  const auto outcome = place_and_encode(changed, tiles_, request, offset, true);
  if (outcome) {
    encodings.clear();
    for (const TrialTile& touched : trial_tiles_) {
      encodings.emplace_back(touched.tile, tiles_[touched.tile].cached_encoding());
    }
  }
  undo_trial();
  return outcome;
}

void PhaseProgramBuilder::undo_trial() {
  for (auto edit = trial_edits_.rbegin(); edit != trial_edits_.rend(); ++edit) {
    TileProgramSchedule& tile = tiles_[edit->tile];
    switch (edit->kind) {
      case TrialEdit::Kind::SenderInserted: tile.remove_sender(edit->index); break;
      case TrialEdit::Kind::ReceiveInserted: tile.remove_receive(edit->index); break;
      case TrialEdit::Kind::ReceiveRemoved: tile.insert_receive(edit->index, edit->event); break;
    }
  }
  for (auto touched = trial_tiles_.rbegin(); touched != trial_tiles_.rend(); ++touched) {
    TileProgramSchedule& tile = tiles_[touched->tile];
    tile.set_horizon(touched->horizon);
    tile.receive_state = touched->receive_state;
    tile.restore_cache_state(std::move(touched->cache));
  }
  trial_edits_.clear();
  trial_tiles_.clear();
}

void PhaseProgramBuilder::prefetch_tiles(const TransferRequest& request) const {
  const auto prefetch = [this](std::uint16_t index) {
    if (index >= tiles_.size()) return;
    const auto* bytes = reinterpret_cast<const char*>(&tiles_[index]);
    for (std::size_t line = 0; line < sizeof(TileProgramSchedule); line += 64) __builtin_prefetch(bytes + line);
  };
  prefetch(request.sender);
  for (const std::uint16_t receiver : request.receivers) prefetch(receiver);
}

std::expected<void, ExchangeError> PhaseProgramBuilder::check_partners(const TransferRequest& request) const {
  const std::span<const std::uint16_t> partners = request.partners;
  for (std::size_t i = 0; i < partners.size(); ++i) {
    const std::uint16_t partner = partners[i];
    const std::span<const std::uint16_t> earlier = partners.first(i);
    if (partner == request.sender || std::ranges::find(earlier, partner) != earlier.end()) {
      return std::unexpected(duplicate_tile_error());
    }
    if (partner >= tiles_.size()) return std::unexpected(tile_error(partner));
  }
  return {};
}

void PhaseProgramBuilder::lend(TileProgramSchedule& tile, std::uint32_t until) {
  tile.busy_until = std::max(tile.busy_until, until);
  // The program's last record fills up to the horizon; busy_until is not encoded.
  tile.set_horizon(std::max(tile.horizon(), until));
}

std::expected<void, ExchangeError> PhaseProgramBuilder::place_in_place(
    const TransferRequest& request, std::uint32_t offset, std::uint32_t lent_until,
    std::span<const std::pair<std::uint16_t, TileProgramSchedule::Encoding>> encodings) {
  // Every check of prepare_transfer_at (without validation), in its order,
  // then the partners', before any tile changes; then the same changes made
  // on the builder's own tiles, whose chunks are not shared, so nothing is
  // copied.
  const std::uint16_t sender = request.sender;
  const std::span<const std::uint16_t> receivers = request.receivers;
  if (auto valid = check_request(tiles_.size(), request); !valid) return valid;
  prefetch_tiles(request);
  const auto sending = place_sender(tiles_[sender], request.prepared, offset);
  if (!sending) return std::unexpected(sending.error());
  SeenTiles seen(receivers.size());
  // Reused from call to call: the list is not allocated anew for every transfer.
  thread_local std::vector<ReceivePlacement> placements;
  if (placements.size() < receivers.size()) placements.resize(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::uint16_t receiver = receivers[i];
    if (!seen.mark(receiver)) return std::unexpected(duplicate_tile_error());
    if (receiver >= tiles_.size()) return std::unexpected(tile_error(receiver));
    if (auto placed = place_receive(request.prepared.receivers[i], offset, request.count,
                                    tiles_[receiver].receive_state, placements[i]);
        !placed) {
      return placed;
    }
  }
  if (auto lendable = check_partners(request); !lendable) return lendable;

  apply_sender(tiles_[sender], *sending);
  for (std::size_t i = 0; i < receivers.size(); ++i) apply_receive(tiles_[receivers[i]], placements[i]);
  for (const auto& [tile, encoding] : encodings) tiles_[tile].adopt_encoding(encoding);
  // An encoded tile resumes from its own encoding: the one before is dead
  // weight in a builder that keeps every tile's programs alive.
  tiles_[sender].release_previous_encoding();
  for (const std::uint16_t receiver : receivers) tiles_[receiver].release_previous_encoding();
  for (const std::uint16_t partner : request.partners) {
    TileProgramSchedule& tile = tiles_[partner];
    if (tile.busy_until >= lent_until && tile.horizon() >= lent_until) continue;
    lend(tile, lent_until);
    tile.release_previous_encoding();
  }
  return {};
}

namespace {

// Every tile's program, in tile order; with mutable tiles each one is emptied
// once its program is out.
template <class Tile>
std::expected<PhasePrograms, ExchangeError> finish_tiles(std::span<Tile> tiles) {
  PhasePrograms result;
  result.tile_horizons.reserve(tiles.size());
  for (const TileProgramSchedule& tile : tiles) {
    result.tile_horizons.push_back(tile.horizon());
    result.horizon = std::max(result.horizon, tile.horizon());
  }
  result.programs.reserve(tiles.size());
  for (std::size_t index = 0; index < tiles.size(); ++index) {
    Tile& tile = tiles[index];
    if (tile.horizon() == 0) {
      result.programs.emplace_back(std::nullopt);
      continue;
    }
    const auto encoded = tile.encoded();
    if (!encoded) return std::unexpected(encoded.error());
    std::vector<std::uint32_t> words = (*encoded)->words.to_vector(0, (*encoded)->words.len());
    const auto valid = check_tile_program(index, tile, words);
    if (!valid) return std::unexpected(valid.error());
    result.programs.emplace_back(std::move(words));
    if constexpr (!std::is_const_v<Tile>) tile = TileProgramSchedule{};
  }
  return result;
}

}  // namespace

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() const& {
  return finish_tiles(std::span<const TileProgramSchedule>(tiles_));
}

std::expected<PhasePrograms, ExchangeError> PhaseProgramBuilder::finish() && {
  staged_.reset();
  auto finished = finish_tiles(std::span<TileProgramSchedule>(tiles_));
  tiles_.assign(tiles_.size(), TileProgramSchedule{});
  return finished;
}

}  // namespace tarn_exchange
