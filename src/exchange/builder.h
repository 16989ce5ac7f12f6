// The phase program builder: every tile's exchange program of one phase while
// the scheduler places transfers one by one.
//
// For a transfer whose rows and timing are prepared it tells the earliest
// phase offset at which the transfer fits, its timing at an offset, whether it
// can be placed there with every affected tile program still encodable, and
// places it. At the end it encodes, validates and hands out every program.
//
// Guarantees: the queries change nothing but the staged transfer and the
// validation budget (and fill encoding caches); a failed placement leaves every
// tile as it was. The eager search returns an offset whose placement it has
// encoded (on the builder's own tiles, then undone: nothing is copied); the
// deferred form returns the same candidate without proving it, never a later
// one. Builders copy cheaply (tile sequences share their chunks) and copies
// draw from one shared validation budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "exchange/error.h"
#include "exchange/schedule.h"
#include "exchange/timing.h"
#include "exchange/topology.h"
#include "exchange/words.h"

namespace tarn_exchange {

// Changed copies of tile schedules, by logical tile: the sender's first, then
// each distinct receiver tile in request order.
using TileScheduleCopies = std::vector<std::pair<std::uint16_t, TileProgramSchedule>>;

// One transfer as the scheduler asks for it, built with designated
// initializers. It only views its tile lists and prepared transfer, which must
// outlive the call it is passed to.
struct TransferRequest {
  std::uint16_t sender = 0;
  std::span<const std::uint16_t> partners;   // tiles lent without sending or receiving (the paired partner)
  std::span<const std::uint16_t> receivers;  // one per receiver row of `prepared`, in row order
  const PreparedTransfer& prepared;
  std::uint32_t count = 0;                   // elements the receivers take (words, or 64-bit pairs)
};

// The result of the last successful encodability check of the eager search,
// kept so that appending the same transfer at the same offset encodes nothing
// again.
struct StagedTransfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> receivers;
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
  Row sender_row{};               // the plan's rows the check was made with
  std::vector<Row> receiver_rows;
  // The encodings of the changed tiles with the transfer placed, in the
  // order of TileScheduleCopies.
  std::vector<std::pair<std::uint16_t, TileProgramSchedule::Encoding>> encodings;

  // True when this is the check of exactly that request at that offset.
  [[nodiscard]] bool matches(const TransferRequest& request, std::uint32_t request_offset) const;
};

// Every tile's finished program of one phase.
struct PhasePrograms {
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;  // none for an idle tile
  std::vector<std::uint32_t> tile_horizons;
  std::uint32_t horizon = 0;  // the largest tile horizon, 0 without tiles
};

// The schedules of `tiles` changed by placing the transfer at `offset`: a
// sender row on the sender, the receive controls of each receiver row on its
// receiver (the request's partners play no part). With `validate`, every
// changed copy is encoded and an encoding failure is returned. Changes nothing.
[[nodiscard]] std::expected<TileScheduleCopies, ExchangeError> prepare_transfer_at(
    std::span<const TileProgramSchedule> tiles, const TransferRequest& request, std::uint32_t offset, bool validate);

// How many offsets from `offset` on (at least 1) check alike: placed at any
// of them, the transfer fails as at `offset`, or every changed tile program
// differs from the one at `offset` only in the cycles its Delay words count.
// Far from everything else on its tiles a transfer keeps that for up to a
// Delay word's reach; elsewhere the answer is 1.
[[nodiscard]] std::uint64_t offsets_checked_alike(std::span<const TileProgramSchedule> tiles,
                                                  const TransferRequest& request, std::uint32_t offset);

class PhaseProgramBuilder {
 public:
  // `tile_count` empty schedules, nothing staged, no budget.
  explicit PhaseProgramBuilder(std::uint16_t tile_count);

  // This builder with a new shared validation budget of `budget` schedule
  // elements, replacing any earlier one. Copies made afterwards share it.
  [[nodiscard]] PhaseProgramBuilder with_validation_budget(std::uint64_t budget) const&;
  [[nodiscard]] PhaseProgramBuilder with_validation_budget(std::uint64_t budget) &&;

  [[nodiscard]] std::span<const TileProgramSchedule> tiles() const noexcept { return tiles_; }
  [[nodiscard]] const std::optional<StagedTransfer>& staged() const noexcept { return staged_; }
  // What is left of the validation budget; none without one.
  [[nodiscard]] std::optional<std::uint64_t> remaining_validation_budget() const noexcept;

  // The largest tile horizon, 0 without tiles.
  [[nodiscard]] std::uint32_t event_cycles() const noexcept;

  // The timing of the transfer at `offset`, written into `timing`. Its
  // vectors keep their capacity, so a caller that reuses one `timing` makes
  // this allocate nothing once they have grown; on failure `timing` holds
  // nothing meaningful. Changes nothing else.
  [[nodiscard]] std::expected<void, ExchangeError> transfer_timing_at(const TransferRequest& request,
                                                                      std::uint32_t offset,
                                                                      PhaseTransferTiming& timing) const;

  // The earliest offset from `start_offset` on at which the transfer fits,
  // proven by encoding every changed tile program; the proof is staged for
  // the append that follows. Each proof draws its cost from the budget. An
  // alignment failure moves the search on by one cycle, unless a tile the
  // transfer touches fails to encode even without it (after placements at
  // unproven offsets): the search then fails at once with that tile's error.
  // Offsets that check alike with a failed one are not encoded again, but
  // draw from the budget as if they were.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(const TransferRequest& request,
                                                                                     std::uint32_t start_offset);

  // The same candidate offset without proving that it encodes.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      const TransferRequest& request, std::uint32_t start_offset) const;

  // Places the transfer at `offset` and writes its timing into `timing` (as
  // transfer_timing_at does). The staged transfer is consumed once the timing
  // is known; on failure no tile changes.
  [[nodiscard]] std::expected<void, ExchangeError> append_transfer_at(const TransferRequest& request,
                                                                      std::uint32_t offset,
                                                                      PhaseTransferTiming& timing);

  // Encodes and validates every tile's program. Changes no schedule (it may
  // fill encoding caches), so it also serves as an encodability check.
  [[nodiscard]] std::expected<PhasePrograms, ExchangeError> finish() const&;
  // The same, emptying each tile as soon as its program is out, so that the
  // tile schedules and their encodings are never all alive beside the
  // programs. The builder is left with empty tiles.
  [[nodiscard]] std::expected<PhasePrograms, ExchangeError> finish() &&;

 private:
  // The candidate offset of one search: its constraints in turn until none moves it.
  [[nodiscard]] std::expected<std::uint32_t, ExchangeError> candidate_offset(const TransferRequest& request,
                                                                             std::uint32_t start_offset) const;
  // Whether every tile the transfer sends or receives on encodes as it is,
  // without the transfer; otherwise the first one's failure.
  [[nodiscard]] std::expected<void, ExchangeError> touched_tiles_encode(const TransferRequest& request) const;
  // Draws the cost of one encodability check from the budget, if any.
  [[nodiscard]] std::expected<void, ExchangeError> spend_validation_budget(const TransferRequest& request) const;

  // Starts loading the schedule objects of the request's receivers (and
  // sender): their tiles are far apart in memory, and asking for all of
  // them at once lets the cache misses overlap instead of queueing behind
  // each other as the tiles are visited one by one.
  void prefetch_tiles(const TransferRequest& request) const;
  // Places the transfer on the builder's own tiles, after every check, and
  // caches `encodings` (made by a trial of the same placement) on them.
  [[nodiscard]] std::expected<void, ExchangeError> place_in_place(
      const TransferRequest& request, std::uint32_t offset, std::uint32_t lent_until,
      std::span<const std::pair<std::uint16_t, TileProgramSchedule::Encoding>> encodings);
  // prepare_transfer_at with validation, made on the builder's own tiles
  // and undone: no tile is copied. On success `encodings` gets the encoding
  // of every changed tile with the transfer placed.
  [[nodiscard]] std::expected<void, ExchangeError> trial_placement(
      const TransferRequest& request, std::uint32_t offset,
      std::vector<std::pair<std::uint16_t, TileProgramSchedule::Encoding>>& encodings);
  // Undoes every change of the last trial, in reverse.
  void undo_trial();
  // The partners are distinct tiles of the builder, none of them the sender.
  [[nodiscard]] std::expected<void, ExchangeError> check_partners(const TransferRequest& request) const;
  // Lends `tile` until the cycle `until`.
  static void lend(TileProgramSchedule& tile, std::uint32_t until);

  // A change a trial made to one of the builder's tiles.
  struct TrialEdit {
    enum class Kind : std::uint8_t { SenderInserted, ReceiveInserted, ReceiveRemoved };
    Kind kind = Kind::SenderInserted;
    std::uint16_t tile = 0;
    std::size_t index = 0;
    ReceiveEvent event{};  // the control removed
  };
  // A tile as it was before a trial first changed it.
  struct TrialTile {
    std::uint16_t tile = 0;
    std::uint32_t horizon = 0;
    std::optional<TileReceiveState> receive_state;
    TileProgramSchedule::CacheState cache;
  };

  std::vector<TileProgramSchedule> tiles_;
  std::optional<StagedTransfer> staged_;
  // Scratch of trial_placement, kept so that trials do not allocate.
  std::vector<TrialEdit> trial_edits_;
  std::vector<TrialTile> trial_tiles_;
  std::shared_ptr<std::atomic<std::uint64_t>> budget_;
};

}  // namespace tarn_exchange
