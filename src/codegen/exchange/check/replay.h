// Replay of a scheduled phase's tile programs over the exchange fabric,
// proving that the programs deliver the transfers of the problem.
//
// replay_exchange_phase decodes every tile program, runs it from the
// phase-entry sync up to its Return, follows every sent word over the fabric
// and every receive control of every tile, and checks against the problem
// alone (never against the scheduler's activities or horizons):
// - every word of every transfer leaves its source address and is written at
//   every destination address, at its own position (word k at address + 4k,
//   whether it travels alone or in a 64-bit item); a repeated transfer's send words must serve that transfer alone,
//   so that relocating them to each repeat iteration's address moves exactly
//   its words;
// - no tile writes two received words in one cycle;
// - nothing is written that no transfer sent;
// - a tile lent as the partner of a paired send sends nothing of its own
//   meanwhile.
// The first violation is returned, naming the tile, the cycle, the program
// word (instruction) and the transfer concerned, as far as they are known.
//
// Fabric semantics, as the route rows and the timing model define them:
// - A send word of n items sends one item per cycle from its start: an
//   Explicit send or a SENDPICP with a non-zero send control from its operand
//   (in 8-byte units when bit 2 of the send control is set, else 4-byte
//   units), Offset and Pic sends continuing where the previous send stopped,
//   a Pic send with the send control of the send it continues.
// - An item sent by tile s at cycle g is at the multiplexer of tile r at
//   g + time_to_mux(s, r) + 1 when the send control has direction(s, r)'s
//   bit. The multiplexer takes it when its XPIC value then selects s (an
//   ordinary source at that cycle or earlier and no later control); the item
//   is written 2 * column(r) + 52 cycles later at the receive pointer, which
//   then advances by 4 bytes.
// - A paired item (send control bit 2) reaches each destination pair at the
//   cycles the paired rows of the transfer it is read for give (any transfer
//   with paired rows, whatever width the problem gives it): it passes the format stage
//   at the row's format start and is written two cycles later. A tile writes
//   one paired item per cycle of its paired format window (PIC format value 1
//   or 2, as the rows set it for that direction), 8 bytes each.
// - A PIC pointer control takes effect for writes at its cycle and later; its
//   byte address is the tile's incoming base plus 4 * value.
// Where these leave a program's meaning open, the replay refuses to certify it
// (Kind::Unverifiable) rather than guess: an Offset send with a non-zero
// operand, a Pic send before any addressed send, a change of item width
// within one send, Sync and unknown words, a program without Return, a
// receive before any receive pointer, a pointer value on a tile whose incoming
// base is not 0, a paired item reaching an ordinary receive, an ordinary
// receive during a paired format, and a format value other than 0, 1 and 2.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "codegen/exchange/materialized_schedule.h"
#include "codegen/exchange/snapshot.h"

namespace tarn_codegen::exchange {

struct ReplayFailure {
  enum class Kind : std::uint8_t {
    Wrong,         // the programs do not do what the transfers ask
    Unverifiable,  // the programs use something whose meaning is left open
  };
  Kind kind = Kind::Wrong;
  std::uint16_t tile = 0;
  std::uint32_t cycle = 0;
  std::optional<std::uint32_t> instruction;  // index of the instruction's first word in the tile program
  std::optional<std::uint32_t> transfer;
  std::string message;

  // "tile 5 cycle 130 word+7 transfer 3: {message}", the missing parts left
  // out, "cannot be verified: " before the message of an Unverifiable one.
  [[nodiscard]] std::string render() const;
};

struct ReplaySummary {
  std::uint64_t words_sent = 0;     // items the programs send
  std::uint64_t words_written = 0;  // items written at receivers
};

// `tile_count` is the snapshot's; `problem` is the problem as scheduled (the
// cache may have changed widths and destination order).
[[nodiscard]] std::expected<ReplaySummary, ReplayFailure> replay_exchange_phase(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, const PhysicalExchangePhase& phase);

}  // namespace tarn_codegen::exchange
