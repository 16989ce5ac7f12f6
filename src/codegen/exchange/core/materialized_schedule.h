// A phase's schedule under construction, and the scheduler's output types.
//
// MaterializedSchedule places transfers one at a time, each at the earliest
// cycle offset at which the fabric can carry it and no memory hazard arises,
// writing it at once into the tile programs of its PhaseProgramBuilder. The
// caller chooses the order: the greedy list scheduler picks it on the fly,
// materialize_schedule_order replays a complete order. finish_exchange_run
// turns a complete schedule into the PhysicalExchangePhase, the scheduler's
// whole result: encoded programs, activities and the figures of the run.
//
// Transfer indices are u32 (conversion rejects a problem whose indices do not
// fit). Cycles are u32 from the phase-entry synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "codegen/exchange/error.h"
#include "codegen/exchange/core/hazards.h"
#include "codegen/exchange/core/prepared_phase.h"
#include "codegen/exchange/core/problem.h"
#include "codegen/exchange/input/snapshot.h"
#include "exchange/builder.h"
#include "exchange/timing.h"

namespace tarn_codegen::exchange {

enum class ExchangeActivityKind : std::uint8_t {
  Send,         // the source tile transmits
  Receive,      // a destination tile receives
  PartnerBusy,  // the partner tile of a Paired64 transfer is borrowed for the send
};

// "Send", "Receive" or "PartnerBusy".
[[nodiscard]] constexpr std::string_view to_string(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send: return "Send";
    case ExchangeActivityKind::Receive: return "Receive";
    case ExchangeActivityKind::PartnerBusy: return "PartnerBusy";
  }
  return "Send";
}

// What one transfer does on one tile. start <= bus_end <= end: the payload is
// on the tile's bus side in [start, bus_end), and the tile's part of the
// transfer, memory access included, lasts until end.
struct ExchangeActivity {
  std::uint32_t transfer = 0;
  std::uint32_t start = 0;
  std::uint32_t bus_end = 0;
  std::uint32_t end = 0;
  std::uint32_t address = 0;  // first source address (Send, PartnerBusy) or destination address (Receive)
  std::uint32_t words = 0;
  std::uint16_t destination_count = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

// A patch of a row's words for a structured repeat. The scheduler never
// makes one; a standalone phase must have none.
struct ExchangeRowPatch {
  std::uint32_t row = 0;
  std::vector<std::uint32_t> words;

  friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};

// Where and why a transfer was placed.
struct TransferPlacement {
  // The transfer that last used the critical tile's side before this one.
  std::optional<std::uint32_t> critical_predecessor;
  std::uint32_t start = 0;  // the transfer's send start
  std::uint32_t end = 0;    // its completion cycle
  std::uint16_t critical_tile = 0;

  friend bool operator==(const TransferPlacement&, const TransferPlacement&) = default;
};

// The last transfer that used each side of a tile. Owned by whoever drives
// the appends of one schedule, not by the schedule.
struct TileLastUse {
  std::optional<std::uint32_t> send;
  std::optional<std::uint32_t> receive;
};

// The cycle from which each side of a tile is free again.
struct TileReady {
  std::uint32_t send = 0;
  std::uint32_t receive = 0;

  friend bool operator==(const TileReady&, const TileReady&) = default;
};

// Labels of what produced a kept schedule.
inline constexpr std::string_view kStrategyFullDuplex = "full-duplex";
inline constexpr std::string_view kStrategyMatchingWaves = "matching-waves";
inline constexpr std::string_view kStrategyCriticalNeighborhood = "critical-neighborhood";
inline constexpr std::string_view kStrategyReused = "reused";

// A schedule under construction. Its state changes only by append, which
// keeps order, placements, activities, tile readiness, memory histories and
// sent values in step, and by complete, which sets the horizon once the last
// transfer is in.
class MaterializedSchedule {
 public:
  // An empty schedule for the phase's tiles whose builder's validation budget
  // grows with the square of each tile's traffic.
  [[nodiscard]] static MaterializedSchedule create(const PreparedPhase& phase);

  // Places transfer `index` of `phase` at the earliest offset from `ready` on
  // at which the builder can take it and no memory hazard arises, and returns
  // its completion cycle. An error before the commit leaves the schedule
  // unchanged; an error during the commit may leave it half updated, so a
  // caller drops a schedule after any failed append.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> append(const PreparedPhase& phase,
                                                                           std::uint32_t index, std::uint32_t ready,
                                                                           bool incremental,
                                                                           std::span<TileLastUse> last_use);

  // Sets the horizon to the builder's event cycles: called once, after the
  // last append.
  void complete() { horizon_ = builder_.event_cycles(); }

  // Encodes every tile program, once: later calls give what the first gave.
  // It then frees what only placement needs (the builder's tile schedules
  // with their encodings, the memory histories, tile readiness and sent
  // values) and keeps the programs, activities, order and placements, so
  // that a kept schedule waits through improvement at a fraction of its
  // size. Nothing is appended after it.
  [[nodiscard]] const std::expected<tarn_exchange::PhasePrograms, tarn_exchange::ExchangeError>& finish();

  // The tile schedules, tile readiness and memory histories are empty once finished.
  [[nodiscard]] const tarn_exchange::PhaseProgramBuilder& builder() const { return builder_; }
  [[nodiscard]] std::span<const TileReady> tile_ready() const { return tile_ready_; }
  [[nodiscard]] std::span<const TileMemorySchedule> tile_memory() const { return tile_memory_; }
  // Per tile, in append order.
  [[nodiscard]] std::span<const std::vector<ExchangeActivity>> activities() const { return activities_; }
  // Per tile, the (value, value part) of every transfer it sent, in append order.
  [[nodiscard]] std::span<const std::vector<std::pair<BlockValueId, std::uint32_t>>> sent_values() const {
    return sent_values_;
  }
  // Transfer indices in append order.
  [[nodiscard]] std::span<const std::uint32_t> order() const { return order_; }
  // Per transfer.
  [[nodiscard]] std::span<const std::optional<TransferPlacement>> placements() const { return placements_; }
  // 0 until complete, then the builder's event cycles.
  [[nodiscard]] std::uint32_t horizon() const { return horizon_; }

  // The activities and the placements, moved out for the finished phase; the
  // schedule keeps everything else.
  [[nodiscard]] std::vector<std::vector<ExchangeActivity>> take_activities() && { return std::move(activities_); }
  [[nodiscard]] std::vector<std::optional<TransferPlacement>> take_placements() && {
    return std::move(placements_);
  }
  // The programs of a successful finish, moved out for the finished phase.
  [[nodiscard]] tarn_exchange::PhasePrograms take_programs() && { return std::move(finished_->value()); }

 private:
  struct Route;
  // The endpoint that decided the start, and the transfer that last used
  // the side of it this transfer waited for.
  struct CriticalTile {
    std::uint16_t tile = 0;
    std::optional<std::uint32_t> predecessor;
  };

  [[nodiscard]] CriticalTile critical_tile(const PendingTransfer& transfer, std::uint32_t ready,
                                           std::span<const TileLastUse> last_use) const;
  // The payload checks, then the transfer's rows with its addresses written in.
  [[nodiscard]] static std::expected<Route, ExchangeLoweringError> route_of(const PreparedPhase& phase,
                                                                            const PendingTransfer& transfer);
  // The earliest offset from `ready` on that the builder takes and no memory
  // hazard delays; its timing is left in timing_scratch_.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> placement_offset(const PendingTransfer& transfer,
                                                                                     const Route& route,
                                                                                     std::uint32_t ready,
                                                                                     bool incremental);
  // Appends the transfer at `offset` and records it everywhere the schedule
  // keeps it; returns its completion cycle.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeLoweringError> commit(std::uint32_t index,
                                                                           const PendingTransfer& transfer,
                                                                           const Route& route, std::uint32_t offset,
                                                                           CriticalTile critical,
                                                                           std::span<TileLastUse> last_use);

  tarn_exchange::PhaseProgramBuilder builder_{0};
  std::vector<TileReady> tile_ready_;
  std::vector<TileMemorySchedule> tile_memory_;
  std::vector<std::vector<ExchangeActivity>> activities_;
  std::vector<std::vector<std::pair<BlockValueId, std::uint32_t>>> sent_values_;
  std::vector<std::uint32_t> order_;
  std::vector<std::optional<TransferPlacement>> placements_;
  std::uint32_t horizon_ = 0;
  std::optional<std::expected<tarn_exchange::PhasePrograms, tarn_exchange::ExchangeError>> finished_;

  // Reused by every round of every placement, so the offset search does not
  // allocate once it has grown. Holds nothing of meaning between appends.
  tarn_exchange::PhaseTransferTiming timing_scratch_;
};

// The critical chain of a schedule, latest first: the transfer that completes
// last (the largest placement end, ties to the higher index), then its
// critical predecessor, and so on while the links lead to placed transfers.
// Empty when nothing was placed.
[[nodiscard]] std::vector<std::uint32_t> critical_chain(std::span<const std::optional<TransferPlacement>> placements);

// A complete schedule and how it was obtained.
struct ImprovedSchedule {
  MaterializedSchedule schedule;
  std::string_view strategy = kStrategyFullDuplex;  // one of the kStrategy labels
  std::uint64_t improvements = 0;       // accepted improvement passes
  std::uint32_t initial_horizon = 0;    // horizon before improvement
  std::uint32_t endpoint_lower_bound = 0;
};

// The scheduler's result for one phase. Per-tile lists have one entry per tile.
struct PhysicalExchangePhase {
  std::uint32_t phase = 0;
  std::vector<bool> active;                           // the tile has a program
  std::vector<std::vector<std::uint32_t>> programs;   // an idle tile holds the single Return word
  std::vector<std::uint32_t> incoming_bases;
  std::vector<std::uint32_t> tile_horizons;
  std::uint32_t horizon = 0;
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::vector<ExchangeRowPatch>> repeat_patches;  // all empty
  std::uint64_t improvements = 0;
  std::uint32_t initial_horizon = 0;
  std::uint32_t endpoint_lower_bound = 0;
  bool reused = false;  // replayed from the recipe cache

  friend bool operator==(const PhysicalExchangePhase&, const PhysicalExchangePhase&) = default;
};

// A scheduled phase with what its report leaves out: where and why every
// transfer of the kept schedule was placed, and what produced it.
struct ScheduledPhase {
  PhysicalExchangePhase phase;
  std::vector<std::optional<TransferPlacement>> placements;  // per transfer
  std::string_view strategy;                                 // one of the kStrategy labels
};

// Appends `order` (a permutation of every transfer index that respects the
// dependency graph) to a new schedule, each transfer ready at the latest
// completion of its predecessors, and proves the result encodable. A wrong
// length fails Overflow; an index out of range, repeated or placed before a
// predecessor fails "exchange order is not a topological permutation".
[[nodiscard]] std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const PreparedPhase& phase, std::span<const std::uint32_t> order, bool incremental);

// Encodes every tile program of the complete schedule and assembles the phase.
[[nodiscard]] std::expected<PhysicalExchangePhase, ExchangeLoweringError> finish_exchange_run(
    std::uint16_t tile_count, std::uint32_t phase, std::vector<std::uint32_t> incoming_bases,
    ImprovedSchedule improved);

}  // namespace tarn_codegen::exchange
